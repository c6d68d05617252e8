// Display data channels (see display_data.h).
#include "modules/display/display_data.h"

#include <cmath>
#include <cstring>

#include "modules/channels/chan_element.h"
#include "modules/syslog/syslog.h"

namespace {
// Subscribes channels for cyclic measurement and converts the raw values that come back. Channels
// are filed in lists by PID and raster; then createMeaslists() lays out the requests and
// startMeasurement() hands them over, each with the address of its list. The callbacks get that
// address back and pass the answer to the list's manager. Incoming data is stored raw, and the
// conversion waits until a value is asked for. A list takes data only while its state is 1,
// between a good start answer and the stop.
uint16_t c2cpp_readCyclic(uint32_t status, const void* data, uintptr_t ctx) {
  CDataList* l = reinterpret_cast<CDataList*>(ctx);
  if (l == nullptr || l->man == nullptr) return 0;
  return l->man->readCyclic(l, status, static_cast<const uint8_t*>(data));
}
uint16_t c2cpp_stopMeas(uint32_t status, const void*, uintptr_t ctx) {
  CDataList* l = reinterpret_cast<CDataList*>(ctx);
  if (l != nullptr && l->man != nullptr) l->man->replyStop(l, status);
  return 0;
}
uint16_t c2cpp_startMeas(uint32_t status, const void*, uintptr_t ctx) {
  CDataList* l = reinterpret_cast<CDataList*>(ctx);
  if (l != nullptr && l->man != nullptr) l->man->replyStart(l, status);
  return 0;
}
const gw_callback_list_t cdataman_callbacks = {{{nullptr, 0},
                                                {c2cpp_readCyclic, 100},
                                                {c2cpp_stopMeas, 100},
                                                {c2cpp_startMeas, 100},
                                                {nullptr, 0},
                                                {nullptr, 0}}};

// The shift is the position of the lowest set bit, 4 for mask 0xF0. A zero mask has no such bit
// and would keep the loop from ending, so it is left out.
void setShift(DisplayData& d) {
  d.shift = 0;
  if (d.mask != 0)
    while (!(d.mask & (1u << d.shift))) d.shift++;
}

// head is a reference, so each chain ends up null and a second call, by the destructor after a
// stop answer, finds nothing to delete.
void freeChains(CDataList* l) {
  for (DisplayData*& head : l->chain) {
    while (head != nullptr) {
      DisplayData* n = head->next;
      delete head;
      head = n;
    }
  }
}
}  // namespace

// Up to code 5 the even codes are signed and the odd ones unsigned, and 6 is float: input 5 gives
// 5, input 6 gives 4. 0xFF has size 0 and marks a channel that is off.
uint32_t DisplayData::convDataType(int32_t t) {
  static const uint32_t codes[] = {1, 0, 3, 2, 5, 4, 6, 7};
  return (t >= 1 && t <= 8) ? codes[t - 1] : 0xFF;
}

uint32_t DisplayData::convDataTypeMeasCalInfo(int32_t t) {
  static const uint32_t codes[] = {1, 0, 3, 2, 5, 4, 6};
  return (t >= 0 && t <= 6) ? codes[t] : 0xFF;
}

DisplayData::DisplayData(XmlScan* scan) {
  if (scan == nullptr) return;
  chan_element_t el;
  chan_element_read(scan, nullptr, false, &el);  // the node is part of the address
  address = el.adr;
  mask = el.mask;
  a = el.a, b = el.b, c = el.c, d = el.d, e = el.e, f = el.f;
  memcpy(name, el.name, sizeof name);
  memcpy(vtab, el.vtab, sizeof vtab);
  int32_t typeEnum = el.typeEnum;
  setShift(*this);
  type = convDataType(typeEnum);
  // The conversion divides by b: a channel with b = 0 (or a coefficient that is no
  // number) would only ever give infinite or undefined values, so it stays off.
  if (!(b != 0.0f) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(f)) {
    syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "DisplayData: channel 0x%08X '%s' has unusable coefficients (b %g), channel off",
            address, name, (double)b);
    type = 0xFF;
  }
}

DisplayData::DisplayData(uint32_t address_, uint32_t mask_, uint32_t type_, float b_, float c_)
    : address(address_), mask(mask_), type(type_), a(0), b(b_), c(c_), d(0), e(0), f(1) {
  setShift(*this);
  if (!(b != 0.0f) || !std::isfinite(b)) type = 0xFF;
}

int DisplayData::size() const {
  switch (type) {
    case 4: case 5: case 6: return 4;
    case 2: case 3: return 2;
    case 0: case 1: case 7: return 1;
    default: return 0;
  }
}

// Bytes arrive most significant first: 01 02 is 258. Clearing converted makes the next
// getQuantData() calculate anew.
void DisplayData::putData(const void* data) {
  // Only the channel's own bytes are read: the slot ends with the last value.
  const uint8_t* p = static_cast<const uint8_t*>(data);
  auto be16 = [p] { return (uint16_t)((p[0] << 8) | p[1]); };
  auto be32 = [p] { return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]; };
  switch (type) {
    case 0: rawS = (int8_t)p[0]; break;
    case 1: case 7: rawU = p[0]; break;
    case 2: rawS = (int16_t)be16(); break;
    case 3: rawU = be16(); break;
    case 4: rawS = (int32_t)be32(); break;
    case 5: rawU = be32(); break;
    case 6: {
      uint32_t v32 = be32();
      float fl;
      memcpy(&fl, &v32, 4);
      rawF = fl;
      break;
    }
    default: return;
  }
  converted = 0;
  update = 1;
}

// Signed values are shifted with their sign, unsigned ones are masked first: 0x95 with mask 0xF0
// gives 9, and with f 1, c 1 and b 2 the result is (9 - 1) / 2 = 4.
void DisplayData::updateData() {
  double x;
  switch (type) {
    case 0: case 2: case 4: x = (double)(rawS >> shift); break;
    case 6: x = rawF; break;
    case 1: case 3: case 5: case 7: x = (double)(mask != 0 ? (rawU & mask) >> shift : rawU); break;
    default: x = 0.0;
  }
  quant = ((double)f * x - (double)c) / (double)b;
  converted = 1;
}

void DisplayData::getQuantData(double& v) {
  if (!converted) updateData();
  v = quant;
}
void DisplayData::getQuantData(int32_t& v) {
  double q;
  getQuantData(q);
  v = (std::isfinite(q) && q > -2147483648.0 && q < 2147483648.0) ? (int32_t)q : 0;
}
void DisplayData::getQuantData(uint32_t& v) {
  double q;
  getQuantData(q);
  v = (std::isfinite(q) && q > -1.0 && q < 4294967296.0) ? (uint32_t)q : 0;
}

DisplayDataManager::DisplayDataManager() { m_gw = gw_connect(&cdataman_callbacks); }

DisplayDataManager::~DisplayDataManager() {
  // Disconnected first, since the callbacks carry the addresses of the lists deleted next.
  if (m_gw != nullptr) gw_disconnect(m_gw);
  while (m_lists != nullptr) {
    CDataList* n = m_lists->next;
    freeList(m_lists);
    m_lists = n;
  }
}

void DisplayDataManager::freeList(CDataList* l) {
  freeChains(l);
  delete l;
}

// Takes over d and may delete it at once, so the caller must not rely on it afterwards without
// checking its size first. The top byte of the address is the PID: 0x05001234 belongs to PID 5.
void DisplayDataManager::addData(DisplayData* d, uint16_t raster) {
  if (d == nullptr) return;
  int sz = d->size();
  if (sz == 0) {
    delete d;  // not filed: the manager owns what it is given
    return;
  }
  int ci = sz == 4 ? 0 : sz == 2 ? 1 : 2;
  uint16_t pid = (uint16_t)(d->address >> 24);
  CDataList* l = m_lists;
  // A list has room while its request words stay below the capacity; the request
  // array holds the at most 118 words plus the final one this allows.
  for (; l != nullptr; l = l->next)
    if (l->pid == pid && l->raster == raster && l->capacity > l->reqLen * 4) break;
  if (l == nullptr) {
    l = new CDataList();
    l->pid = pid;
    l->raster = raster;
    l->man = this;
    l->next = m_lists;
    m_lists = l;
    m_count++;
  }
  // The first channel of a size adds the size word and the closing 0, and each channel adds its
  // address: one 4-byte channel makes 3 words, a second one 4.
  if (l->chain[ci] == nullptr) l->reqLen = (uint16_t)(l->reqLen + 2);
  l->reqLen++;
  d->next = l->chain[ci];
  l->chain[ci] = d;
  l->count[ci]++;
}

// One 4-byte, one 2-byte and two 1-byte channels give a slot of 4 + 4 + 2 + 2 = 12 bytes and 11
// request words. reqLen counts words up to here and becomes 44 bytes, so addData() must not
// follow.
void DisplayDataManager::createMeaslists() {
  static const uint32_t sizeWord[3] = {(uint32_t)-4, (uint32_t)-2, (uint32_t)-1};
  for (CDataList* l = m_lists; l != nullptr; l = l->next) {
    if (l->pid == 0) continue;
    l->slotSize = (uint16_t)(4 + 4 * l->count[0] + 2 * l->count[1] + l->count[2]);
    uint16_t w = 0;
    for (int ci = 0; ci < 3; ci++) {
      if (l->chain[ci] == nullptr) continue;
      l->request[w++] = sizeWord[ci];
      for (DisplayData* d = l->chain[ci]; d != nullptr; d = d->next) l->request[w++] = d->address & 0xFFFFFFu;
      l->request[w++] = 0;
    }
    l->request[w++] = 0;
    l->reqLen = (uint16_t)(w * 4);  // the request words and the final word
  }
}

void DisplayDataManager::startMeasurement() {
  for (CDataList* l = m_lists; l != nullptr; l = l->next) {
    if (l->pid == 0) continue;
    l->magic = gw_setup_list(m_gw, l->request, reinterpret_cast<uintptr_t>(l), l->reqLen, l->raster, l->pid, 0, 0, 1,
                             4, l->slotSize, 5);
  }
  gw_start_all(m_gw);
}

void DisplayDataManager::stopMeasurement() {
  CDataList** pp = &m_lists;
  while (*pp != nullptr) {
    CDataList* l = *pp;
    // Set before the kill call, because replyStop() accepts an answer only in state 2. A list of
    // PID 0 was not requested, so it is freed here.
    l->state = 2;
    if (l->pid == 0) {
      *pp = l->next;
      freeList(l);
      m_count--;
    } else {
      pp = &l->next;
    }
  }
  gw_kill_all_lists(m_gw);
  // The remaining lists are released by their stop answers (or by the destructor).
}

void DisplayDataManager::replyStart(CDataList* l, uint32_t status) {
  if (status == GW_ST_OK) l->state = 1;
}

void DisplayDataManager::replyStop(CDataList* l, uint32_t status) {
  if (status != GW_ST_OK || l->state != 2) return;
  l->state = 3;
  // Only the channels go; the list itself stays linked until the destructor.
  freeChains(l);
}

uint16_t DisplayDataManager::readCyclic(CDataList* l, uint32_t status, const uint8_t* slot) {
  if (l->state != 1) return 1;
  auto clearAll = [l]() {
    for (DisplayData* head : l->chain)
      for (DisplayData* d = head; d != nullptr; d = d->next) d->setTimeout();
    l->valid = 0;
  };
  if (status == GW_ST_OK) {
    if (slot == nullptr) return 1;
    l->consecTimeouts = 0;
    l->valid = 1;
    // The values follow a 4-byte head in the order of the request, because both walk the chains
    // the same way: in the example of createMeaslists() at offsets 4, 8, 10 and 11.
    const uint8_t* p = slot + 4;
    for (DisplayData* head : l->chain)
      for (DisplayData* d = head; d != nullptr; d = d->next) {
        d->putData(p);
        p += d->size();
      }
  } else if (status == GW_ST_NODATA) {
    if (m_timeouts < 0xFFFF) m_timeouts++;
    if (l->timeouts < 0xFFFF) l->timeouts++;
    if (l->consecTimeouts < 0xFFFF) l->consecTimeouts++;
    // PIDs below 10 share bit 0 and those from 10 to 31 bit 1; then 32 gives bit 2, 40 gives bit
    // 10, and from 61 on they share bit 31.
    int bit = l->pid < 10 ? 0 : l->pid < 32 ? 1 : (l->pid - 30 > 31 ? 31 : l->pid - 30);
    m_nodeErrors |= 1u << bit;
    // Up to four misses in a row keep the last values and the fifth clears them; another error
    // status clears at once.
    if (l->consecTimeouts >= 5) clearAll();
  } else {
    clearAll();
  }
  return 1;
}

void DisplayDataManager::getStatus(bool* allValid, bool* anyValid, uint16_t* minTimeouts, uint16_t* maxTimeouts,
                                   uint32_t* timeouts, uint32_t* nodeErrors) const {
  bool all = true, any = false;
  uint16_t mn = 0xFFFF, mx = 0;
  for (CDataList* l = m_lists; l != nullptr; l = l->next) {
    all = all && l->valid;
    any = any || l->valid;
    if (l->timeouts < mn) mn = l->timeouts;
    if (l->timeouts > mx) mx = l->timeouts;
  }
  // Without lists the lowest count would stay at its start value 0xFFFF. In that case all is
  // reported true and any false.
  if (m_lists == nullptr) mn = 0;
  if (allValid) *allValid = all;
  if (anyValid) *anyValid = any;
  if (minTimeouts) *minTimeouts = mn;
  if (maxTimeouts) *maxTimeouts = mx;
  if (timeouts) *timeouts = m_timeouts;
  if (nodeErrors) *nodeErrors = m_nodeErrors;
}
