// Channel adapter: parsing of the channel description element, the subscription and
// the value conversion (see chan_data.h).
#include "modules/channels/chan_data.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "modules/channels/chan_element.h"
#include "modules/syslog/syslog.h"

// Turns big-endian elements received through the client into raw and physical values that other
// tasks can poll. A channel is built from its attributes, setup() subscribes it with the object
// itself as callback context, and readCyclic() hands a good slot to putData(), which decodes,
// converts and publishes it. The getters work on one consistent copy taken by read(). All channels
// share one client and one setup lock, and the chan_meas_ functions wrap a channel for callers
// that may hold a null pointer.
#define CHAN_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

namespace {

// One ViviDiro client for all channels, made on the first subscription. The mutex
// also serialises the setups of channels, which users call on their own tasks.
std::mutex& setupLock() {
  // Made with new and not deleted, so the lock still exists when a channel with static lifetime is
  // destroyed at program end.
  static std::mutex* m = new std::mutex();
  return *m;
}
gw_handle_t g_client = nullptr;

const gw_callback_list_t chan_meas_callbacks = {{
    {nullptr, 0},
    {&ChanData::readCyclic, 100},
    {nullptr, 100},
    {nullptr, 100},
    {nullptr, 0},
    {nullptr, 0},
}};

// The atomics hold doubles as 64-bit patterns; memcpy moves the bits without breaking the aliasing
// rules.
uint64_t bitsOf(double v) {
  uint64_t u;
  memcpy(&u, &v, sizeof u);
  return u;
}
double doubleOf(uint64_t u) {
  double v;
  memcpy(&v, &u, sizeof v);
  return v;
}

// Truncation of a double to a 32-bit integer, saturated (NaN gives 0): a plain cast
// outside the range is undefined.
uint32_t toU32(double v) {
  // Written as a negation so that NaN, for which v > 0 is false, also ends here. 3.9 gives 3 and
  // -2.0 gives 0.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return (uint32_t)v;
}
int32_t toS32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return (int32_t)v;
}

bool isSigned(uint32_t t) { return t == CHAN_SINT8 || t == CHAN_SINT16 || t == CHAN_SINT32; }

}  // namespace

// The element's codes put the unsigned type first, the internal ones the signed type: 1 becomes
// CHAN_UINT8 (1), 2 becomes CHAN_SINT8 (0). An unlisted code gives 255, for which elementSize() is
// 0, so setup() does not subscribe.
uint32_t ChanData::convDataType(int32_t t) {
  switch (t) {
    case 1: return CHAN_UINT8;
    case 2: return CHAN_SINT8;
    case 3: return CHAN_UINT16;
    case 4: return CHAN_SINT16;
    case 5: return CHAN_UINT32;
    case 6: return CHAN_SINT32;
    case 7: return CHAN_FLOAT;
    case 8: return CHAN_BOOL;
    default: return 255;
  }
}

int ChanData::elementSize(uint32_t t) {
  switch (t) {
    case CHAN_SINT8:
    case CHAN_UINT8:
    case CHAN_BOOL: return 1;
    case CHAN_SINT16:
    case CHAN_UINT16: return 2;
    case CHAN_SINT32:
    case CHAN_UINT32:
    case CHAN_FLOAT: return 4;
    default: return 0;
  }
}

namespace {
chan_element_t readElement(XmlScan* scan, XmlTok_t* tok) {
  chan_element_t el;
  chan_element_read(scan, tok, true, &el);
  return el;
}
}  // namespace

ChanData::ChanData(XmlScan* scan, XmlTok_t* tok) : ChanData(readElement(scan, tok)) {}

ChanData::ChanData(const chan_element_t& el) {
  mask = el.mask;
  a = el.a, b = el.b, c = el.c, d = el.d, e = el.e, f = el.f;
  memcpy(name, el.name, sizeof name);
  memcpy(vtab, el.vtab, sizeof vtab);
  uint32_t adr = el.adr, pid = el.pid;
  int32_t typeEnum = el.typeEnum;
  // The pid lands in the top byte, where setup() picks it out again: adr 0x1234 with pid 3 gives
  // 0x03001234.
  address = adr + pid * 0x1000000u;
  shift = 0;
  // A zero mask would never end the loop. Mask 0x0FF0 gives shift 4.
  if (mask != 0)
    while (!(mask & (1u << shift))) shift++;
  type = convDataType(typeEnum);
}

ChanData::~ChanData() {
  // The read callback's context is this object: end the subscription before it goes.
  std::lock_guard<std::mutex> lk(setupLock());
  magicNumber_t h = m_handle.exchange(0);
  if (h != 0) gw_kill_list(h);
}

void ChanData::setup(uint16_t raster, uint16_t timeout) {
  int size = elementSize(type);
  if (size == 0) return;
  std::lock_guard<std::mutex> lk(setupLock());
  // A repeated call with the same raster also leaves the old time-out in place. After a failed
  // setup the handle is 0, so the next call tries again.
  magicNumber_t old = m_handle.load();
  if (old != 0) {
    if (m_raster == raster) return;  // subscribed once
    m_handle.store(0);
    gw_kill_list(old);
  }
  if (g_client == nullptr) g_client = gw_connect(&chan_meas_callbacks);
  if (g_client == nullptr) {
    syslogx(CHAN_ERR, "ChanData::setup(): no ViviDiro client for channel %s", name);
    return;
  }
  // The size goes in negated, 0xFFFFFFFE for two bytes. The slot is four bytes longer than the
  // element, and readCyclic() steps over those four.
  uint32_t request[4] = {(uint32_t)-size, address & 0xFFFFFFu, 0, 0};
  magicNumber_t m = gw_setup_list(g_client, request, (uintptr_t)this, sizeof request, raster,
                                  (uint16_t)(address >> 24), 0, 0, 1, 4, (uint16_t)(size + 4), timeout);
  m_raster = raster;
  m_handle.store(m);
  if (m != 0) gw_start_list(m);
}

// Example for an unsigned type with mask 0x0FF0, shift 4, f 10, c 50 and b 2: raw 0x1234 masks to
// 0x0230, shifts to 35 and gives (350 - 50) / 2 = 150. A FLOAT uses neither mask nor shift.
double ChanData::convert(int64_t raw, double fraw) const {
  double x;
  if (type == CHAN_FLOAT) {
    x = fraw;
  } else if (type > CHAN_BOOL) {
    x = 0;
  } else if (isSigned(type)) {
    x = (double)(raw >> shift);  // sign kept, mask not applied
  } else {
    uint32_t u = (uint32_t)raw;
    x = mask != 0 ? (double)((u & mask) >> shift) : (double)u;
  }
  return ((double)f * x - (double)c) / (double)b;
}

void ChanData::putData(const uint8_t* p) {
  int size = elementSize(type);
  int64_t raw = 0;
  double fraw = 0;
  uint32_t bytes = 0;
  // The first byte goes to the top whatever the size, so a UINT8 of 0x12 is kept as 0x12000000 and
  // getNewestBytes() can unpack every type from the top.
  for (int i = 0; i < size; i++) bytes |= (uint32_t)p[i] << (24 - 8 * i);
  switch (type) {
    case CHAN_SINT8: raw = (int8_t)p[0]; break;
    case CHAN_UINT8:
    case CHAN_BOOL: raw = p[0]; break;
    // The bytes FF FE join to 0xFFFE, which the signed 16-bit cast turns into -2.
    case CHAN_SINT16: raw = (int16_t)(uint16_t)(p[0] << 8 | p[1]); break;
    case CHAN_UINT16: raw = (uint16_t)(p[0] << 8 | p[1]); break;
    case CHAN_SINT32: raw = (int32_t)(bytes); break;
    case CHAN_UINT32: raw = bytes; break;
    case CHAN_FLOAT: {
      float v;
      memcpy(&v, &bytes, sizeof v);
      fraw = v;
      break;
    }
    default: break;
  }
  double phys = convert(raw, fraw);
  // Sequence lock, single writer: odd while the fields change.
  uint32_t s = m_seq.load(std::memory_order_relaxed);
  // The fence keeps the field stores from showing before the odd count, and the release store of
  // the even count publishes them together.
  m_seq.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  m_raw.store(raw, std::memory_order_relaxed);
  m_fraw.store(bitsOf(fraw), std::memory_order_relaxed);
  m_phys.store(bitsOf(phys), std::memory_order_relaxed);
  m_bytes.store(bytes, std::memory_order_relaxed);
  m_have.store(1, std::memory_order_relaxed);
  m_seq.store(s + 2, std::memory_order_release);
  // Set last, so a task that takes the flag finds this value or a newer one.
  m_update.store(1, std::memory_order_release);
}

ChanData::Snapshot ChanData::read() const {
  Snapshot v;
  // A copy counts only if the counter was even before it and unchanged after it; otherwise a write
  // overlapped and the fields may be mixed.
  for (;;) {
    uint32_t s1 = m_seq.load(std::memory_order_acquire);
    if (s1 & 1u) continue;
    v.raw = m_raw.load(std::memory_order_relaxed);
    v.fraw = doubleOf(m_fraw.load(std::memory_order_relaxed));
    v.phys = doubleOf(m_phys.load(std::memory_order_relaxed));
    v.bytes = m_bytes.load(std::memory_order_relaxed);
    v.have = m_have.load(std::memory_order_relaxed) != 0;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (m_seq.load(std::memory_order_relaxed) == s1) return v;
  }
}

// Raw values come without mask and shift. A negative one wraps here: -1 gives 0xFFFFFFFF.
void ChanData::getRawData(uint32_t& v) const {
  Snapshot s = read();
  v = type == CHAN_FLOAT ? toU32(s.fraw) : type > CHAN_BOOL ? 0 : (uint32_t)s.raw;
}
void ChanData::getRawData(int32_t& v) const {
  Snapshot s = read();
  v = type == CHAN_FLOAT ? toS32(s.fraw) : type > CHAN_BOOL ? 0 : (int32_t)s.raw;
}
void ChanData::getRawData(double& v) const {
  Snapshot s = read();
  v = type == CHAN_FLOAT ? s.fraw : type > CHAN_BOOL ? 0 : (double)s.raw;
}

// Before the first value this copies bytes of value 0 and still returns their count, while
// getNewestBytes() returns 0. With n = 1 a UINT16 of 0x1234 yields 0x34 here and 0x12 there.
int ChanData::getRawData(void* dst, int n) const {
  int size = elementSize(type);
  if (dst == nullptr || n <= 0 || size == 0) return 0;
  if (n > size) n = size;
  Snapshot s = read();
  uint8_t buf[4];
  if (type == CHAN_FLOAT) {
    float fv = (float)s.fraw;
    memcpy(buf, &fv, 4);
  } else {
    // The element's bytes in host order (little-endian host: the low bytes first).
    uint32_t u = (uint32_t)s.raw;
    if (size == 1) buf[0] = (uint8_t)u;
    else if (size == 2) {
      uint16_t h = (uint16_t)u;
      memcpy(buf, &h, 2);
    } else memcpy(buf, &u, 4);
  }
  memcpy(dst, buf, (size_t)n);
  return n;
}

void ChanData::getQuantData(uint32_t& v) const { v = toU32(read().phys); }
void ChanData::getQuantData(int32_t& v) const { v = toS32(read().phys); }
void ChanData::getQuantData(double& v) const { v = read().phys; }

int ChanData::getNewestBytes(uint8_t* dst, int n) const {
  int size = elementSize(type);
  if (dst == nullptr || n <= 0) return 0;
  Snapshot s = read();
  if (!s.have) return 0;
  if (n > size) n = size;
  for (int i = 0; i < n; i++) dst[i] = (uint8_t)(s.bytes >> (24 - 8 * i));
  return n;
}

uint16_t ChanData::readCyclic(uint32_t status, const void* slot, uintptr_t context) {
  ChanData* ch = reinterpret_cast<ChanData*>(context);
  if (ch == nullptr) return 1;
  // The last values and the update flag stay untouched; the no-data flag alone marks the gap.
  if (status != GW_ST_OK) {
    ch->m_noData.store(1, std::memory_order_release);
    return 1;
  }
  if (slot == nullptr) return 1;
  ch->m_noData.store(0, std::memory_order_release);
  ch->putData(static_cast<const uint8_t*>(slot) + 4);
  return 1;
}

// The order of timeout and raster is the reverse of setup()'s.
void chan_meas_setup(ChanData* ch, uint16_t timeout, uint16_t raster) {
  if (ch != nullptr) ch->setup(raster, timeout);
}

uint8_t chan_meas_getValue(ChanData* ch, double* value, uint32_t* noData) {
  if (ch == nullptr) return 0;
  if (noData != nullptr) *noData = ch->noData();
  if (value != nullptr) ch->getQuantData(*value);
  // Taking the flag clears it for all users of the channel, so a second caller gets 0 until the
  // next element arrives.
  return ch->takeUpdate();
}

uint8_t chan_meas_getRawData(ChanData* ch, void* dst, int max, uint32_t* noData) {
  if (ch == nullptr) return 0;
  if (noData != nullptr) *noData = ch->noData();
  ch->getRawData(dst, max);
  return ch->takeUpdate();
}
