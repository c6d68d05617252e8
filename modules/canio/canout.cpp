// CAN output: messages built from values of any node, constants, a message counter,
// multiplexed rows and a checksum, sent in a raster or on an event edge.
//
// Each message owns a range of plain channels and a range of rows (each row a
// multiplexer channel followed by its fields). Gateway values arrive through ViviDiro
// lists, one per (PID, raster) of at most 101 members; a list's read callback copies its
// slot under a sequence lock, so a build reads each value from one whole slot. Builds
// alternate between two payload buffers: the buffer of build count mod 2 is the latest
// complete payload, and a send only ever sends the latest one. A rate-limited interface
// sends from its priority list (arbitration order) in the 1 ms call.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/apal/can.h"
#include "modules/apal/gpio.h"
#include "modules/canio/canio.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/raster/framework.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/gw_client.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_util.h"

// Compiles the output tables into messages, channels, rows and gateway lists, all kept in the one
// State g, and then runs from those alone except for the start delays. CanOut_init checks the
// tables, counts, allocates, builds, sets up the gateway and clears the stopped flag last. From
// then on the gateway callbacks fill the list buffers, CanOut_send_message builds and sends per
// raster, and CanOut_event_message does so on edges. A new CanOut_init first sets stopped and
// releases the previous set-up.
#define CANOUT_ERRPATH 495u  // "CAN-OUT"
#define CANOUT_ERRTYPE_NOT_CONFIGURED 15u
#define CANOUT_RASTERS 20
// Limits the top byte of a gateway address; CanOut_init rejects larger values because that byte
// indexes State::lists.
#define CANOUT_PIDS 64
#define CANOUT_LIST_MAX 101
#define CANOUT_GW_MAX 400
#define CANOUT_EVENTS_MAX 128

namespace {

struct MeasList;

struct OutCh {
  int16_t src;  // >= 0 gateway record, -1 constant, -2 counter, -3 checksum
  // False sends the raw bits unchanged, without type interpretation, scaling or clamping.
  bool conv;
  uint8_t firstByte;   // frame byte of window byte 0 (the least significant)
  int8_t step;         // frame-byte step per window byte: +1 Intel, -1 Motorola
  uint8_t nBytes;
  uint8_t lsbPos;      // bit of the field's least significant bit in window byte 0
  // Applied to the converted value before it is placed in the field.
  uint8_t rshift;
  uint64_t fieldMask;  // the field's bits in the window
  // The source mask moved down to bit 0, and the distance it was moved.
  uint32_t valShift, valMask;
  float fact, offs;
  // Limits an integer field can hold; float output does not use them.
  double mn, mx;
  uint16_t dataType;
  uint16_t outType;  // 4 signed, 5 unsigned, 6 float
  // In the multiplexer channel of a row this is also the row's key.
  uint32_t constant;
};

struct OutRow {
  // Half-open range of State::ch, starting with the row's multiplexer channel.
  uint32_t first, end;
};

struct GwRec {
  // One record per distinct address, raster and size, shared by all channels that read the same
  // value.
  meas_addr_t addr;
  uint32_t raster;
  uint32_t size;
  // Byte position in the list's slot, known only once the request has been laid out.
  uint32_t offset;
  MeasList* list;
};

struct MeasList {
  // 0 when the gateway list could not be set up; freeAll then has nothing to kill.
  magicNumber_t magic;
  uint8_t* buf;
  uint32_t slotSize;
  uint32_t raster;
  uint32_t pid;
  uint32_t members;
  // False until the first good read and again after a failed one; channels of the list then
  // contribute no bits.
  std::atomic<bool> valid;
  bool event;
  // Odd while cbRead is writing the slot, even when it is complete.
  std::atomic<uint32_t> seq;
  MeasList* next;  // next list of the same PID
};

struct OutMsg {
  uint32_t canId, intf, length, dlc;
  uint8_t fd, brs;
  int32_t handle;
  int32_t timeGrid;
  uint8_t buf[2][64];
  // Count of payloads built, and the count reached at the last send. Equal values mean there is
  // nothing new to send.
  std::atomic<uint32_t> built, sent;
  uint32_t chFirst, chEnd;
  // rowCur is the row the next build will use.
  uint32_t rowFirst, rowEnd, rowCur;
  bool chk;
  uint32_t chkType;
  uint64_t chkMask;
  uint32_t chkPos;
  uint32_t cnt, cntStart, cntEnd;
  // A message is in at most one raster list but also in its interface's priority list, so it needs
  // two separate links.
  OutMsg* nextRaster;
  OutMsg* nextPrio;
};

struct EvRec {
  meas_addr_t addr;
  uint32_t mask, shift;
  uint32_t dataType;
  uint32_t edge;  // 1 rising, 2 falling, 3 both
  // prevActive counts only when prevValid is set, which keeps the first sample from looking like
  // an edge.
  bool prevActive, prevValid;
  MeasList* list;
  uint32_t offset;
  OutMsg* msg;
};

struct State {
  // A fixed array, so the message pointers held by the lists and event records stay valid.
  OutMsg msgs[CANOUT_MAILBOXES];
  uint32_t nMsgs = 0;
  OutCh* ch = nullptr;
  uint32_t nCh = 0, chAlloc = 0;
  OutRow* rows = nullptr;
  uint32_t nRows = 0, rowAlloc = 0;
  GwRec gw[CANOUT_GW_MAX];
  uint32_t nGw = 0;
  EvRec ev[CANOUT_EVENTS_MAX];
  uint32_t nEv = 0;
  MeasList* lists[CANOUT_PIDS] = {};
  OutMsg* rasterList[CANOUT_RASTERS] = {};
  OutMsg* prio[2] = {};
  // Both in tenths of a message, so fractional rates work without floating point; rate 0 means no
  // limit.
  uint8_t budget[2] = {}, rate[2] = {};
  std::atomic<uint32_t> sentCount[2] = {};
  uint32_t startErrors = 0;
  std::atomic<bool> stopped{true};
  gw_handle_t gwh = nullptr;
  uint8_t crc1D[256], crc2F[256];
};
State g;

// Remainder of each byte after eight shifts, highest bit first. For i = 1 the bit reaches the top
// after seven shifts and the eighth applies the polynomial, so t[1] equals poly.
void crcTable(uint8_t* t, uint8_t poly) {
  for (int i = 0; i < 256; i++) {
    uint8_t c = (uint8_t)i;
    for (int b = 0; b < 8; b++) c = (uint8_t)((c & 0x80) ? (c << 1) ^ poly : c << 1);
    t[i] = c;
  }
}

// Arbitration order key: every 11-bit identifier before every 29-bit one.
uint64_t arbKey(uint32_t canId) {
  // Bit 31 marks a 29-bit identifier. Moving the mark to bit 32 puts such keys above all others:
  // 0x80000001 becomes 0x100000001, while an 11-bit key is at most 0x7FF.
  return (canId & 0x80000000u) ? (1ull << 32) | (canId & 0x1FFFFFFFu) : (canId & 0x7FFu);
}

// Inserts in front of the first member of equal or later order, except behind a head
// of equal order.
void insertOrdered(OutMsg** head, OutMsg* m, bool prio) {
  auto next = [prio](OutMsg* x) -> OutMsg*& { return prio ? x->nextPrio : x->nextRaster; };
  uint64_t k = arbKey(m->canId);
  OutMsg** at = head;
  // With equal keys the head keeps its place and later ones go right behind it: A, B, C inserted
  // in turn end up as A, C, B.
  if (*at && arbKey((*at)->canId) == k) at = &next(*at);
  while (*at && arbKey((*at)->canId) < k) at = &next(*at);
  next(m) = *at;
  *at = m;
}

uint32_t valueSize(uint32_t dataType) { return dataType <= 1 ? 1u : dataType <= 3 ? 2u : 4u; }

// Splits a mask into shift and low-aligned mask: 0x0FF0 gives shift 4 and mask 0xFF. Mask 0 gives
// 0, so the value read through it is 0 too.
void normaliseMask(uint32_t mask, uint32_t* norm, uint32_t* shift) {
  *shift = 0;
  if (mask == 0) {
    *norm = 0;
    return;
  }
  // Ends because a nonzero mask has a set bit; for 0 it would run forever, hence the early return
  // above.
  while (!(mask & 1u)) {
    mask >>= 1;
    (*shift)++;
  }
  *norm = mask;
}

uint32_t nowMs(void) {
  struct timespec ts;
  clock_appltime(&ts);
  return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

// Compared with the application clock itself, so the delay counts from that clock's zero and not
// from CanOut_init.
bool delayPassed(uint32_t intf, uint32_t now) { return now >= CanOutIntfConf[intf].startDelay; }

// Reads n value bytes of a list's slot (big-endian) under its sequence lock.
uint32_t readMember(MeasList* l, uint32_t offset, uint32_t n) {
  // Assembles most significant byte first: 0x12, 0x34 gives 0x1234. Waits by spinning, so it
  // relies on the writer finishing its slot.
  uint32_t v;
  for (;;) {
    uint32_t s1 = l->seq.load(std::memory_order_acquire);
    if (s1 & 1u) continue;
    v = 0;
    for (uint32_t i = 0; i < n; i++) v = (v << 8) | __atomic_load_n(&l->buf[offset + i], __ATOMIC_RELAXED);
    // Keeps the byte reads ahead of the second look at seq; an unchanged even number then proves
    // that no write came in between.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (l->seq.load(std::memory_order_relaxed) == s1) return v;
  }
}

// The channel's field value, or false when its source has no valid value.
bool channelValue(const OutMsg& m, const OutCh& c, uint64_t* out) {
  uint64_t v;
  if (c.src == -2) {
    v = m.cnt;
  } else if (c.src == -1) {
    v = c.constant;
  } else {
    const GwRec& r = g.gw[c.src];
    // The caller leaves the field at zero in this case.
    if (!r.list->valid.load(std::memory_order_acquire)) return false;
    uint32_t raw = readMember(r.list, r.offset, r.size);
    // With shift 4 and mask 0xFF, raw 0x1234 gives 0x23.
    v = (uint32_t)((raw >> c.valShift) & c.valMask);
  }
  if (!c.conv) {
    *out = v;
    return true;
  }
  uint32_t u = (uint32_t)v;
  double x;
  switch (c.dataType) {
    case 0: x = (int8_t)u; break;
    // The narrow casts restore the sign: 0xFF as type 0 becomes -1, as type 1 it stays 255.
    case 1: x = (uint8_t)u; break;
    case 2: x = (int16_t)u; break;
    case 3: x = (uint16_t)u; break;
    case 4: x = (int32_t)u; break;
    case 6: {
      float f;
      memcpy(&f, &u, 4);
      x = f;
      break;
    }
    default: x = u; break;
  }
  double phys = (double)c.offs + x * (double)c.fact;
  // Float output puts the IEEE 754 single bits into the field and is not clamped.
  if (c.outType == 6) {
    float f = (float)phys;
    uint32_t b;
    memcpy(&b, &f, 4);
    *out = b;
    return true;
  }
  *out = canOut_physToRaw(phys, c.mn, c.mx, c.outType == 4);
  return true;
}

void insertChannel(const OutMsg& m, const OutCh& c, uint8_t* buf) {
  // The checksum covers the other bytes, so buildMsg writes it after all channels.
  if (c.src == -3) return;
  uint64_t v;
  if (!channelValue(m, c, &v)) return;
  // A 12-bit Intel field at bit 4 has lsbPos 4 and fieldMask 0xFFF0. Value 0xABC becomes 0xABC0,
  // which puts 0xC0 into byte 0 and 0xAB into byte 1.
  uint64_t w = ((v >> c.rshift) << c.lsbPos) & c.fieldMask;
  int idx = c.firstByte;
  for (uint32_t j = 0; j < c.nBytes; j++, idx += c.step) {
    uint8_t mk = (uint8_t)(c.fieldMask >> (8 * j));
    // Bits outside the field are kept, because fields may share a byte.
    buf[idx] = (uint8_t)((buf[idx] & ~mk) | ((uint8_t)(w >> (8 * j)) & mk));
  }
}

void buildMsg(OutMsg& m) {
  uint32_t b = m.built.load(std::memory_order_relaxed);
  // The latest payload is in buf[b % 2], so the new one goes into the other buffer and a send of
  // the latest is not disturbed.
  uint8_t* buf = m.buf[(b + 1) % 2];
  // Both buffers are reused; without clearing, a field whose source is invalid would show an old
  // value.
  memset(buf, 0, 64);
  for (uint32_t i = m.chFirst; i < m.chEnd; i++) insertChannel(m, g.ch[i], buf);
  if (m.rowEnd > m.rowFirst) {
    const OutRow& r = g.rows[m.rowCur];
    for (uint32_t i = r.first; i < r.end; i++) insertChannel(m, g.ch[i], buf);
    // Each build carries one row and moves to the next, wrapping at the last. Three rows therefore
    // need three builds to go out.
    m.rowCur = m.rowCur + 1 < m.rowEnd ? m.rowCur + 1 : m.rowFirst;
  }
  // Advanced after the channels are in, so the frame carries the value before the step. With
  // limits 0 and 3 the sequence is 0, 1, 2, 3, 0.
  m.cnt = m.cnt < m.cntEnd ? m.cnt + 1 : m.cntStart;
  // Last, so that counter and row fields are covered.
  if (m.chk) buf[m.chkPos] = canOut_calcChksum(m.chkType, m.chkMask, m.length, buf);
  // Publishes the payload: the release order makes its bytes visible to whoever reads the new
  // count.
  m.built.store(b + 1, std::memory_order_release);
}

bool sendBuff(OutMsg& m) {
  uint32_t b = m.built.load(std::memory_order_acquire);
  // Each build goes out at most once; of several builds since the last send only the latest is
  // sent.
  if (m.sent.load(std::memory_order_relaxed) == b) return false;
  uint32_t len = m.length;
  if (!m.fd && len > 8) len = 8;  // classic CAN: DLC 9 to 15 mean 8 bytes
  canTxMsg((uint32_t)m.handle, len, m.buf[b % 2]);
  g.sentCount[m.intf].fetch_add(1, std::memory_order_relaxed);
  m.sent.store(b, std::memory_order_relaxed);
  return true;
}

// ---- ViviDiro callbacks
uint16_t cbRead(uint32_t status, const void* data, uintptr_t ctx) {
  MeasList* l = reinterpret_cast<MeasList*>(ctx);
  if (l == nullptr) return 1;
  if (status == GW_ST_OK && data != nullptr) {
    // Skips four bytes in front of the slot; CanOut_init requests slotSize + 4 bytes to match.
    const uint8_t* slot = static_cast<const uint8_t*>(data) + 4;
    // Plain load and store instead of an atomic increment: this holds only with one writer per
    // list at a time.
    uint32_t s = l->seq.load(std::memory_order_relaxed);
    l->seq.store(s + 1, std::memory_order_relaxed);
    // Keeps the byte stores behind the odd number, so a reader that sees new bytes also notices
    // the write.
    std::atomic_thread_fence(std::memory_order_release);
    for (uint32_t i = 0; i < l->slotSize; i++) __atomic_store_n(&l->buf[i], slot[i], __ATOMIC_RELAXED);
    l->seq.store(s + 2, std::memory_order_release);
    l->valid.store(true, std::memory_order_release);
  } else {
    // The bytes stay as they were; only the flag stops channels from using them.
    l->valid.store(false, std::memory_order_release);
  }
  return 1;
}

uint16_t cbStartStop(uint32_t status, const void*, uintptr_t) {
  if (status != 0) g.startErrors++;
  return status == 0;
}

// Reports only. It leaves the valid flag alone, which is cbRead's business.
uint16_t cbTimeout(uint32_t state, const void* data, uintptr_t ctx) {
  const MeasList* l = reinterpret_cast<const MeasList*>(ctx);
  if (l == nullptr) {
    syslogx(SYSLOG_ERR, "CanOut_man_meas_tout: invalid arguments, errorstate %d ,data 0x%08X, cont. 0x%08X ",
            (int)state, (unsigned)(uintptr_t)data, (unsigned)ctx);
    return 1;
  }
  const char* kind = l->event ? "EVENT" : "DATA";
  if (state == 6)
    syslogx(SYSLOG_ERR, "CanOut_man_meas_tout: PID:0x%X timeout, %s, %d", (unsigned)l->pid, kind, (int)l->raster);
  else if (state == 0)
    syslogx(SYSLOG_WARNING, "CanOut_man_meas_tout: PID:0x%X back online, %s, %d", (unsigned)l->pid, kind,
            (int)l->raster);
  else
    syslogx(SYSLOG_WARNING, "CanOut_man_meas_tout: PID:0x%X errorstate %d, %s, %d", (unsigned)l->pid, (int)state,
            kind, (int)l->raster);
  return 1;
}

const gw_callback_list_t canout_man_callbacks = {
    {{nullptr, 0}, {cbRead, 0}, {cbStartStop, 0}, {cbStartStop, 0}, {nullptr, 0}, {cbTimeout, 0}}};

// Joins a list of (pid, raster), opening a new one at the head when none exists or the
// found one is full.
MeasList* joinList(uint32_t pid, uint32_t raster, bool event) {
  // Lists are opened at the head, so the search meets the newest of a raster first and a full one
  // is hidden by its successor. 150 values of one PID and raster give lists of 101 and 49. Event
  // and data members may share a list, whose event flag is that of the member that opened it.
  MeasList* l = g.lists[pid];
  while (l && l->raster != raster) l = l->next;
  if (l == nullptr || l->members >= CANOUT_LIST_MAX) {
    l = new MeasList();
    l->pid = pid;
    l->raster = raster;
    l->event = event;
    l->next = g.lists[pid];
    g.lists[pid] = l;
  }
  l->members++;
  return l;
}

// Lays out one field of a message.
OutCh layout(const CanOutSignal_t& e) {
  OutCh c{};
  // Start bit 4 and length 12 end at bit 15 and touch 2 bytes. Intel starts in byte 0 with lsbPos
  // 4. Motorola counts bits from the top of byte 0, so its lowest bit is bit 0 of byte 1 and the
  // field runs back to byte 0. Length 0 would wrap here, which badLayout excludes.
  uint32_t s = e.startBit, n = e.bitLen, last = s + n - 1;
  c.nBytes = (uint8_t)(last / 8 - s / 8 + 1);
  c.rshift = (uint8_t)e.rightShift;
  if (!e.bigEndian) {
    c.firstByte = (uint8_t)(s / 8);
    c.step = 1;
    c.lsbPos = (uint8_t)(s % 8);
  } else {
    c.firstByte = (uint8_t)(last / 8);
    c.step = -1;
    c.lsbPos = (uint8_t)(7 - last % 8);
  }
  // A shift by 64 would be undefined, so the full width is a case of its own.
  uint64_t bits = n >= 64 ? ~0ull : ((1ull << n) - 1);
  c.fieldMask = bits << c.lsbPos;
  normaliseMask(e.mask, &c.valMask, &c.valShift);
  c.fact = e.fact;
  c.offs = e.offs;
  c.dataType = (uint16_t)e.dataType;
  // Factor 0 with offset 0 stands for no conversion, since as a scale it would turn every value
  // into 0.
  c.conv = !(e.fact == 0.0f && e.offs == 0.0f);
  if (e.isFloat) {
    c.outType = 6;
  } else if (e.isSigned) {
    c.outType = 4;
    // For 8 bits the limits are -128 and 127.
    c.mn = -std::ldexp(1.0, (int)n - 1);
    c.mx = std::ldexp(1.0, (int)n - 1) - 1.0;
  } else {
    c.outType = 5;
    c.mn = 0;
    c.mx = std::ldexp(1.0, (int)n) - 1.0;
  }
  return c;
}

// The field has to lie within 64 frame bytes and its window within 64 bits. Start 4 with length 60
// just fits, start 5 does not.
bool badLayout(const CanOutSignal_t& e) {
  return e.bitLen == 0 || e.startBit + e.bitLen > 512 || (e.startBit % 8) + e.bitLen > 64 || e.rightShift >= 64;
}

uint32_t rasterPeriodTimeout(uint32_t raster) {
  int32_t p = raster2rate(raster);
  if (p <= 0) return 5;
  // Short periods get a larger count: 1 gives 50, 2 gives 25, 5 gives 10; from 10 on it stays 5.
  return 5 * p < 50 ? (uint32_t)(50 / p) : 5u;
}

// Always returns 1, so a check can log and leave in one statement. The format must take exactly
// one int.
int fail(const char* fmt, int i) {
  syslogx(SYSLOG_ERR, fmt, i);
  return 1;
}

// Lists are killed at the gateway before their memory goes, because the callbacks receive the list
// pointers, and the connection is closed after them. Cleared pointers make a second call harmless.
void freeAll(void) {
  free(g.ch);
  free(g.rows);
  g.ch = nullptr;
  g.rows = nullptr;
  for (MeasList*& h : g.lists) {
    while (h) {
      MeasList* n = h->next;
      if (h->magic) gw_kill_list(h->magic);
      free(h->buf);
      delete h;
      h = n;
    }
  }
  if (g.gwh) gw_disconnect(g.gwh);
  g.gwh = nullptr;
}

}  // namespace

uint64_t canOut_physToRaw(double phys, double mn, double mx, bool isSigned) {
  if (std::isnan(phys)) return 0;
  if (phys < mn) phys = mn;
  if (phys > mx) phys = mx;
  double r = std::round(phys);  // half away from zero
  if (isSigned) {
    // The largest s64 has no exact double and becomes 2^63, which must not reach the cast.
    if (r >= 9223372036854775807.0) return (uint64_t)INT64_MAX;
    if (r <= -9223372036854775808.0) return (uint64_t)INT64_MIN;
    return (uint64_t)(int64_t)r;
  }
  if (r <= 0) return 0;
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return (uint64_t)r;
}

// Bit i of mask selects byte i. Types 1 and 2 are XOR, 10 to 12 sums, 20 and 21 table CRCs
// starting at 0xFF; 2, 11, 20 and 21 return the inverted result. An unknown type gives 0. The CRC
// types need the tables that CanOut_init fills.
uint8_t canOut_calcChksum(uint32_t type, uint64_t mask, uint32_t length, const uint8_t* p) {
  uint32_t acc = (type == 20 || type == 21) ? 0xFFu : 0u;
  const uint8_t* t = type == 20 ? g.crc1D : g.crc2F;
  if (length > 64) length = 64;
  for (uint32_t i = 0; i < length; i++) {
    if (!((mask >> i) & 1u)) continue;
    switch (type) {
      case 1:
      case 2: acc ^= p[i]; break;
      case 10:
      case 11:
      case 12: acc += p[i]; break;
      case 20:
      case 21: acc = t[(acc ^ p[i]) & 0xFFu]; break;
      default: return 0;
    }
  }
  switch (type) {
    case 2:
    case 11:
    case 20:
    case 21: return (uint8_t)(acc ^ 0xFFu);
    // Adds the carries back in: 0xF0 + 0x20 = 0x110 becomes 0x10 + 1 = 0x11, where type 10 would
    // return 0x10.
    case 12:
      while (acc > 0xFF) acc = (acc & 0xFFu) + (acc >> 8);
      return (uint8_t)acc;
    case 1:
    case 10: return (uint8_t)acc;
    default: return 0;
  }
}

void canOut_reset(void) {
  // Set before anything is freed, so that calls arriving from now on return at once.
  g.stopped.store(true, std::memory_order_release);
  freeAll();
  for (OutMsg& m : g.msgs) {
    m.canId = CANIO_FREE_ID;
    m.built.store(0);
    m.sent.store(0);
    m.nextPrio = m.nextRaster = nullptr;
  }
  g.nMsgs = g.nCh = g.chAlloc = g.nRows = g.rowAlloc = g.nGw = g.nEv = 0;
  for (OutMsg*& r : g.rasterList) r = nullptr;
  g.prio[0] = g.prio[1] = nullptr;
  g.budget[0] = g.budget[1] = g.rate[0] = g.rate[1] = 0;
  g.sentCount[0].store(0);
  g.sentCount[1].store(0);
  g.startErrors = 0;
}

uint32_t canOut_sentCount(uint32_t intf) { return intf < 2 ? g.sentCount[intf].load() : 0; }

// Returns 1 on a bad configuration or lack of memory, with output still stopped. Gateway trouble
// is only logged: the messages still run, with their unavailable values left at zero.
int CanOut_init(void) {
  // 1. reset
  canOut_reset();
  crcTable(g.crc1D, 0x1D);
  crcTable(g.crc2F, 0x2F);
  const uint32_t maxIntf = pinConfig_getCANmaxIntf();
  // 2. checking pass
  uint32_t notConfigured = 0, nMsgs = 0, nCh = 0, nRows = 0;
  int64_t prevMb = -1;
  bool mux = false, rowSeen = false;
  uint32_t prevRow = 0;
  // A message owns one unbroken range of channels, so the entries of a mailbox must stand
  // together.
  bool seenMb[CANOUT_MAILBOXES] = {};
  for (int i = 0; i < CANOUT_SIGNALS; i++) {
    const CanOutSignal_t& e = CanOutSignalConf[i];
    if (e.msgIdx == CANIO_FREE_IDX) continue;
    if (e.msgIdx >= CANOUT_MAILBOXES) return fail("CanOut_man: invalid mailbox index (%d)", i);
    const CanOutMailBox_t& mb = CanOutMailBoxConf[e.msgIdx];
    // Signals on an interface without pins are counted for the final report and skipped; the build
    // pass must skip by the same condition or the counts would not match.
    if (mb.intf >= maxIntf) {
      notConfigured++;
      continue;
    }
    if ((int64_t)e.msgIdx != prevMb) {
      if (seenMb[e.msgIdx]) return fail("CanOut_man: message entries not consecutive (%d)", i);
      seenMb[e.msgIdx] = true;
      prevMb = e.msgIdx;
      mux = rowSeen = false;
      if (++nMsgs > CANOUT_MAILBOXES) {
        syslogx(SYSLOG_ERR, "CanOut_man: too many mailboxes used, wrong config");
        return 1;
      }
      if (mb.timeGrid > 19) return fail("CanOut_man: invalid time grid (%d)", i);
      // Logged but not fatal: the message is kept, yet gets no event record.
      if (mb.timeGrid < 0 && (mb.evAddr == 0 || mb.evAddr == 0xFFFFFFFFu))
        syslogx(SYSLOG_ERR, "CanOut_man: invalid event data (%d)", i);
      if (mb.timeGrid < 0 && (mb.evAddr >> 24) >= CANOUT_PIDS && mb.evAddr != 0xFFFFFFFFu)
        return fail("CanOut_man: invalid event PID (%d)", i);
    }
    if (e.kind <= 6 && badLayout(e)) return fail("CanOut_man: invalid bit layout (%d)", i);
    if ((e.kind == 0 || e.kind == 2) && (e.gwAddr >> 24) >= CANOUT_PIDS)
      return fail("CanOut_man: invalid PID (%d)", i);
    switch (e.kind) {
      case 0:
      case 3:
      case 4:
      case 5:
        // Plain channels form the range chFirst to chEnd; one placed after the rows would pull
        // their channels into it.
        if (mux || rowSeen) return fail("CanOut_man: plain signal after multiplexed signals (%d)", i);
        nCh++;
        break;
      // The multiplexer makes no channel here; each row gets its own copy, counted below.
      case 1:
        if (mux) return fail("CanOut_man: found double multiplexer (%d)", i);
        mux = true;
        break;
      case 2:
      case 6:
        if (!mux) return fail("CanOut_man: found multiplexed signal without multiplexer (%d)", i);
        if (rowSeen && e.rzValue < prevRow) return fail("CanOut_man: found unsorted multiplexer (%d)", i);
        // A higher value opens a row, an equal one joins it. Values 0, 0, 1 give two rows and five
        // channels: three fields and two multiplexer channels.
        if (!rowSeen || e.rzValue > prevRow) {
          nRows++;
          nCh++;  // the row's multiplexer channel
        }
        rowSeen = true;
        prevRow = e.rzValue;
        nCh++;
        break;
      default: return fail("CanOut_man: found illegal multiplexer type(%d)", i);
    }
  }
  // 3. allocation, one spare each
  g.chAlloc = nCh + 1;
  // With the spare the count is never 0, so a null from calloc really means lack of memory.
  g.rowAlloc = nRows + 1;
  g.ch = (OutCh*)calloc(g.chAlloc, sizeof(OutCh));
  g.rows = (OutRow*)calloc(g.rowAlloc, sizeof(OutRow));
  if (!g.ch || !g.rows) {
    syslogx(SYSLOG_ERR, "CanOut_man: out of memory error");
    freeAll();
    return 1;
  }
  // 4. build pass
  prevMb = -1;
  OutMsg* m = nullptr;
  const CanOutSignal_t* muxEntry = nullptr;
  for (int i = 0; i < CANOUT_SIGNALS; i++) {
    const CanOutSignal_t& e = CanOutSignalConf[i];
    if (e.msgIdx == CANIO_FREE_IDX || CanOutMailBoxConf[e.msgIdx].intf >= maxIntf) continue;
    const CanOutMailBox_t& mb = CanOutMailBoxConf[e.msgIdx];
    if ((int64_t)e.msgIdx != prevMb) {
      prevMb = e.msgIdx;
      m = &g.msgs[g.nMsgs++];
      m->canId = mb.canId;
      m->intf = mb.intf;
      // The payload buffers hold 64 bytes.
      m->length = mb.length > 64 ? 64 : mb.length;
      m->dlc = mb.dlc;
      m->fd = mb.fd;
      m->brs = mb.brs;
      m->timeGrid = mb.timeGrid;
      m->chFirst = m->chEnd = g.nCh;
      m->rowFirst = m->rowEnd = m->rowCur = g.nRows;
      m->chk = false;
      m->cnt = m->cntStart = m->cntEnd = 0;
      m->handle = -1;
      muxEntry = nullptr;
      if (mb.timeGrid >= 0) {
        insertOrdered(&g.rasterList[mb.timeGrid], m, false);
        if (mb.timeGrid >= 10)
          syslogx(SYSLOG_INFO, "CanOut_Init: message 0x%X on time grid %d is never sent", (unsigned)mb.canId,
                  (int)mb.timeGrid);
      } else if (mb.evAddr != 0 && mb.evAddr != 0xFFFFFFFFu) {
        EvRec& ev = g.ev[g.nEv++];
        ev = EvRec{};
        ev.addr = mb.evAddr;
        normaliseMask(mb.evMask, &ev.mask, &ev.shift);
        ev.dataType = mb.evDataType;
        // Turns the codes 0, 1, 2 into bits: 1 rising, 2 falling, 3 both.
        ev.edge = mb.edge + 1;
        ev.msg = m;
      }
    }
    // Event messages have no raster of their own; their values are fetched in raster 3, the same
    // as the event values.
    uint32_t raster = mb.timeGrid >= 0 ? (uint32_t)mb.timeGrid : 3u;
    auto addChannel = [&](const CanOutSignal_t& se) {
      OutCh c = layout(se);
      if (se.kind == 3) {
        c.src = -2;
        c.conv = false;
      } else if (se.kind == 4) {
        c.src = -3;
        c.conv = false;
        c.dataType = 1;
      } else if (se.gwAddr == 0 || se.kind == 5 || se.kind == 6) {
        c.src = -1;
        c.constant = se.constant;
        c.outType = 5;
        c.conv = false;
      } else {
        uint32_t size = valueSize(se.dataType);
        uint32_t k = 0;
        while (k < g.nGw && !(g.gw[k].addr == se.gwAddr && g.gw[k].size == size && g.gw[k].raster == raster)) k++;
        if (k == g.nGw) g.gw[g.nGw++] = GwRec{se.gwAddr, raster, size, 0, nullptr};
        c.src = (int16_t)k;
      }
      g.ch[g.nCh++] = c;
    };
    switch (e.kind) {
      case 3:
        m->cntStart = e.cntStart;
        m->cntEnd = e.cntEnd;
        addChannel(e);
        m->chEnd = g.nCh;
        break;
      case 4: {
        m->chkType = e.chksumType;
        addChannel(e);
        const OutCh& c = g.ch[g.nCh - 1];
        m->chkPos = c.firstByte;
        m->chk = true;
        // The checksum byte never enters its own sum.
        m->chkMask = e.chksumMask & ~(1ull << m->chkPos);
        m->chEnd = g.nCh;
        break;
      }
      case 0:
      case 5:
        addChannel(e);
        m->chEnd = g.nCh;
        break;
      case 1: muxEntry = &e; break;
      default: {  // 2, 6
        // A row's key is the constant of its leading multiplexer channel.
        bool open = m->rowEnd == m->rowFirst || g.ch[g.rows[m->rowEnd - 1].first].constant != e.rzValue;
        if (open) {
          // Takes over the multiplexer's field layout and turns it into a constant holding the
          // row's key.
          CanOutSignal_t mx = *muxEntry;
          mx.fact = mx.offs = 0;
          mx.dataType = 5;
          mx.constant = e.rzValue;
          mx.kind = 5;
          OutRow& r = g.rows[g.nRows++];
          r.first = g.nCh;
          addChannel(mx);
          r.end = g.nCh;
          m->rowEnd = g.nRows;
        }
        addChannel(e);
        // Each further field with the same key extends the open row by one channel.
        g.rows[m->rowEnd - 1].end = g.nCh;
        break;
      }
    }
  }
  // 5. ViviDiro set-up
  g.gwh = gw_connect(&canout_man_callbacks);
  if (g.gwh == nullptr) syslogx(SYSLOG_ERR, "CanOut_man: could not get handle from measgateway");
  // All members must have joined before the requests are written, as each list asks for everything
  // in one go.
  for (uint32_t k = 0; k < g.nGw; k++) g.gw[k].list = joinList(g.gw[k].addr >> 24, g.gw[k].raster, false);
  for (uint32_t k = 0; k < g.nEv; k++) g.ev[k].list = joinList(g.ev[k].addr >> 24, 3, true);
  for (uint32_t pid = 0; pid < CANOUT_PIDS; pid++) {
    for (MeasList* l = g.lists[pid]; l; l = l->next) {
      uint32_t req[4 * CANOUT_LIST_MAX + 8];
      uint32_t nw = 0, off = 0;
      // Largest sizes first keep each value aligned. One member of each size gets offsets 0, 4 and
      // 6; the 7 bytes used are rounded up to a slot of 8.
      for (uint32_t size : {4u, 2u, 1u}) {
        uint32_t start = nw;
        // A group is the negated size, its addresses and a 0; one more 0 ends the request.
        req[nw++] = (uint32_t)-(int32_t)size;
        for (uint32_t k = 0; k < g.nGw; k++)
          if (g.gw[k].list == l && g.gw[k].size == size) {
            // Without the PID byte, which is passed to gw_setup_list separately.
            req[nw++] = g.gw[k].addr & 0xFFFFFFu;
            g.gw[k].offset = off;
            off += size;
          }
        if (size == 1)
          for (uint32_t k = 0; k < g.nEv; k++)
            if (g.ev[k].list == l) {
              // An event value is one byte, whatever its data type.
              req[nw++] = g.ev[k].addr & 0xFFFFFFu;
              g.ev[k].offset = off;
              off += 1;
            }
        if (nw == start + 1)
          nw = start;  // empty group left out
        else
          req[nw++] = 0;
      }
      req[nw++] = 0;
      if (l->members == 0) continue;
      l->slotSize = (off + 3u) & ~3u;
      l->buf = (uint8_t*)calloc(l->slotSize, 1);
      if (l->buf == nullptr) {
        syslogx(SYSLOG_ERR, "CanOut_man: out of memory");
        freeAll();
        return 1;
      }
      // PID 0 in an address names the own node.
      uint16_t node = pid == 0 ? app_pid : (uint16_t)pid;
      l->magic = gw_setup_list(g.gwh, req, reinterpret_cast<uintptr_t>(l), (uint16_t)(nw * 4), (uint16_t)l->raster,
                               node, 0, 0, 1, 4, (uint16_t)(l->slotSize + 4),
                               rasterPeriodTimeout(l->raster));
      if (l->magic == 0)
        syslogx(SYSLOG_ERR, "CanOut_man_setup_gw_meas(): Error gw_setup_list");
      else
        gw_start_list(l->magic);
    }
  }
  // 6. transmission set-up
  for (uint32_t k = 0; k < g.nMsgs; k++) {
    OutMsg& om = g.msgs[k];
    bool ext = (om.canId & 0x80000000u) != 0;
    om.handle = canRegisterTxFunc(om.intf, ext ? 0xFF : 0, ext ? (om.canId & 0x1FFFFFFFu) : (om.canId & 0x7FFu),
                                  (uint8_t)om.dlc, om.fd);
    insertOrdered(&g.prio[om.intf], &om, true);
  }
  for (int i = 0; i < 2; i++) {
    float r = CanOutIntfConf[i].rateLimit;
    if (!(r > 0)) r = 0;  // NaN too
    // At most 80 tenths; with up to 9 left over from the last call the sum stays small.
    if (r > 8) r = 8;
    g.rate[i] = (uint8_t)std::lround(r * 10.0f);
    g.budget[i] = 0;
  }
  // 7. report
  if (notConfigured > 0) {
    error_mgr_set(CANOUT_ERRPATH, CANOUT_ERRTYPE_NOT_CONFIGURED, 0);
    syslogx(SYSLOG_ERR, "CanOut_Init: CanOut configured %d signals on CANs that are not configured (Pins)!!(%d)",
            (int)notConfigured, (int)maxIntf);
  } else {
    error_mgr_clear(CANOUT_ERRPATH);
    syslogx(SYSLOG_INFO, "CanOut_Init: CanOut configured %d signals in %d messages", (int)g.nCh, (int)g.nMsgs);
  }
  // Last step: the release order lets a sender that sees the flag cleared also see everything
  // built above.
  g.stopped.store(false, std::memory_order_release);
  return 0;
}

// Builds all messages of raster k whose start delay has passed, then sends. Without a rate limit
// they go out here; with one they wait for the call with k = 0.
void CanOut_send_message(uint32_t k) {
  if (g.stopped.load(std::memory_order_acquire) || k >= CANOUT_RASTERS) return;
  uint32_t now = nowMs();
  for (OutMsg* m = g.rasterList[k]; m; m = m->nextRaster)
    if (delayPassed(m->intf, now)) buildMsg(*m);
  for (uint32_t i = 0; i < 2; i++) {
    if (g.rate[i] == 0) {
      for (OutMsg* m = g.rasterList[k]; m; m = m->nextRaster)
        if (m->intf == i) sendBuff(*m);
    } else if (k == 0 && delayPassed(i, now)) {
      // Rate 25 means 2.5 messages per call: 25 sends two and keeps 5, the next call has 30 and
      // sends three. A message with nothing new costs no budget.
      uint32_t b = g.budget[i] + g.rate[i];
      for (OutMsg* m = g.prio[i]; m && b >= 10; m = m->nextPrio)
        if (sendBuff(*m)) b -= 10;
      // Whole messages left unused are dropped, so a quiet interface cannot save up for a burst.
      g.budget[i] = (uint8_t)(b % 10);
    }
  }
}

void CanOut_event_message(void) {
  if (g.stopped.load(std::memory_order_acquire)) return;
  uint32_t now = nowMs();
  for (uint32_t k = 0; k < g.nEv; k++) {
    EvRec& e = g.ev[k];
    uint32_t v = readMember(e.list, e.offset, 1);
    // Active means any masked bit is set. With mask 0x0C a change from 4 to 8 is therefore no
    // edge.
    bool active = ((v >> e.shift) & e.mask) != 0;
    bool valid = e.list->valid.load(std::memory_order_acquire);
    // The previous state is not updated during the delay, so the first pass after it only takes a
    // starting point.
    if (!delayPassed(e.msg->intf, now)) continue;
    if (e.prevValid) {
      bool fire = (!e.prevActive && active && (e.edge & 1u)) || (e.prevActive && !active && (e.edge & 2u));
      if (fire) {
        buildMsg(*e.msg);
        // On a rate-limited interface the payload waits for the priority list in the 1 ms call.
        if (g.rate[e.msg->intf] == 0) sendBuff(*e.msg);
      }
    }
    e.prevActive = active;
    e.prevValid = valid;
  }
}

// Only blocks the send calls; lists, memory and connection stay until CanOut_init resets them.
void CanOut_stop(void) {
  g.stopped.store(true, std::memory_order_release);
  syslogx(SYSLOG_INFO, "CanOut_stop called");
}

// Clearing the handle keeps freeAll from disconnecting a second time.
void CanOut_shutdown_all(void) {
  if (g.gwh) gw_disconnect(g.gwh);
  g.gwh = nullptr;
}
