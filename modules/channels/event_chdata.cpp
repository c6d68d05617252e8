// The trigger channels of the event channels and their measurement lists (see
// event_channels.h).
#include <cstring>

#include "modules/channels/chan_element.h"
#include "modules/channels/event_channels.h"
#include "modules/syslog/syslog.h"

// Groups trigger channels into lists per node and raster, writes each list's request and copies
// received slots back into the channels. Channels are added first, then createMeaslists fixes the
// requests, then startMeasurement subscribes them. The client's callbacks carry the list pointer
// as context and reach the manager through it. Request and slot share one layout, the chains in
// size order, so a chain must not change once its request is written. Slots count only while the
// list is in STARTED.
#define EVCH_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

namespace {

// Returns the element by value so that m_ch can be built in the initialiser list; a throw from the
// reader ends the construction there.
chan_element_t readTrigger(XmlScan* scan, XmlTok_t* tok) {
  chan_element_t el;
  chan_element_read(scan, tok, false, &el);
  return el;
}

// Chain index of an element size: 0 for 4 bytes, 1 for 2, 2 for 1; -1 for none.
int chainOf(int size) { return size == 4 ? 0 : size == 2 ? 1 : size == 1 ? 2 : -1; }
// Indexed like chainOf; this is also the order of the groups in request and slot.
const int kChainSize[3] = {4, 2, 1};

const gw_callback_list_t evch_callbacks = {{
    {nullptr, 0},
    {&c2cpp_readCyclic, 100},
    {&c2cpp_stopMeas, 100},
    {&c2cpp_startMeas, 100},
    {nullptr, 0},
    {nullptr, 0},
}};

// Load and store are separate steps, so the count is exact only with one writer at a time. At
// 65535 it stays there instead of wrapping to 0.
void saturatingInc(std::atomic<uint16_t>& c) {
  uint16_t v = c.load(std::memory_order_relaxed);
  if (v < 0xFFFF) c.store((uint16_t)(v + 1), std::memory_order_relaxed);
}

void clearUpdates(CEvDataList* l) {
  for (EventChData* ch : l->chain)
    for (; ch != nullptr; ch = ch->next) ch->setTimeout();
  l->dataValid.store(0, std::memory_order_release);
}

}  // namespace

EventChData::EventChData(XmlScan* scan, XmlTok_t* tok) : m_ch(readTrigger(scan, tok)) {}

// ---------------------------------------------------------------- manager

EventChDataManager::EventChDataManager() {
  // Without a client the manager still takes channels and builds requests; startMeasurement then
  // returns at once.
  m_client = gw_connect(&evch_callbacks);
  if (m_client == nullptr) syslogx(EVCH_ERR, "EventChDataManager(): no ViviDiro client");
}

EventChDataManager::~EventChDataManager() {
  // The client's subscriptions go with it, so no callback reaches a freed list.
  if (m_client != nullptr) gw_disconnect(m_client);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  while (m_lists != nullptr) {
    CEvDataList* n = m_lists->next;
    freeList(m_lists);
    m_lists = n;
  }
  m_listCount = 0;
}

// Touches neither m_lists nor m_listCount, so the caller has to take the list out of the chain. A
// list without a request is fine, as delete[] accepts null.
void EventChDataManager::freeList(CEvDataList* l) {
  for (EventChData*& head : l->chain) {
    while (head != nullptr) {
      EventChData* n = head->next;
      delete head;
      head = n;
    }
  }
  delete[] l->request;
  delete l;
}

void EventChDataManager::unlinkAndFree(CEvDataList* l) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // p points at the link, not the list, so the head needs no special case.
  for (CEvDataList** p = &m_lists; *p != nullptr; p = &(*p)->next) {
    if (*p == l) {
      *p = l->next;
      m_listCount--;
      freeList(l);
      return;
    }
  }
}

EventChData* EventChDataManager::addData(EventChData* ch, uint16_t raster) {
  int c = chainOf(ch->elementSize());
  if (c < 0) {  // a type without an element size is never measured
    delete ch;
    return nullptr;
  }
  uint16_t pid = (uint16_t)(ch->address() >> 24);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  CEvDataList* l = m_lists;
  // requestLen must still be in words here, so channels are added before createMeaslists. The
  // limit is tested before adding: 113 channels of 4 bytes make 115 words, 460 bytes, so one more
  // fits and makes 464; the next opens a new list.
  for (; l != nullptr; l = l->next)
    if (l->pid == pid && l->raster == raster && (uint32_t)l->requestLen * 4u < l->maxRequest) break;
  if (l == nullptr) {
    l = new CEvDataList();
    l->pid = pid;
    l->raster = raster;
    l->manager = this;
    l->next = m_lists;
    m_lists = l;
    m_listCount++;
  }
  if (l->chain[c] == nullptr) l->requestLen = (uint16_t)(l->requestLen + 2);  // size word and group end
  l->requestLen++;
  ch->next = l->chain[c];
  l->chain[c] = ch;
  l->count[c]++;
  return ch;
}

void EventChDataManager::createMeaslists() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (CEvDataList* l = m_lists; l != nullptr; l = l->next) {
    // A list that has its request is skipped, because its requestLen is already in bytes.
    if (l->pid == 0 || l->request != nullptr) continue;
    uint16_t words = (uint16_t)(l->requestLen + 1);  // the final 0
    l->request = new uint32_t[words];
    uint16_t w = 0;
    for (int c = 0; c < 3; c++) {
      if (l->chain[c] == nullptr) continue;
      // A group opens with its negated element size, 0xFFFFFFFC for 4 bytes, and ends with a 0.
      l->request[w++] = (uint32_t)-kChainSize[c];
      for (EventChData* ch = l->chain[c]; ch != nullptr; ch = ch->next) l->request[w++] = ch->address() & 0xFFFFFFu;
      l->request[w++] = 0;
    }
    l->request[w++] = 0;
    // Two 4-byte, one 2-byte and two 1-byte channels give 4 + 3 + 4 + 1 = 12 words, so 48 bytes,
    // and a block of 4 + 8 + 2 + 2 = 16 bytes.
    l->requestLen = (uint16_t)(w * 4);
    l->blockSize = (uint16_t)(4 + 4 * l->count[0] + 2 * l->count[1] + l->count[2]);
  }
}

void EventChDataManager::startMeasurement() {
  if (m_client == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (CEvDataList* l = m_lists; l != nullptr; l = l->next) {
      if (l->pid == 0 || l->request == nullptr) continue;  // node 0 is never subscribed
      // The list's address becomes the callback context, so the list must live as long as its
      // subscription.
      l->handle = gw_setup_list(m_client, l->request, (uintptr_t)l, l->requestLen, l->raster, l->pid, 0, 0, 1, 4,
                                l->blockSize, 5);
      if (l->handle == 0)
        syslogx(EVCH_ERR, "EventChDataManager::startMeasurement(): list of PID 0x%X not set up", l->pid);
    }
  }
  gw_start_all(m_client);
}

void EventChDataManager::stopMeasurement() {
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    CEvDataList** p = &m_lists;
    while (*p != nullptr) {
      CEvDataList* l = *p;
      // Set before the kill below, since replyStop frees only lists in STOPPING; from here
      // readCyclic drops their slots too.
      l->state.store(CEvDataList::STOPPING, std::memory_order_release);
      if (l->pid == 0) {  // never subscribed: no stop callback will come
        *p = l->next;
        m_listCount--;
        freeList(l);
      } else {
        p = &l->next;
      }
    }
  }
  // Called after the walk is over, because stop replies arriving inside it unlink and free lists.
  if (m_client != nullptr) gw_kill_all_lists(m_client);
}

uint16_t EventChDataManager::readCyclic(uint32_t status, const uint8_t* slot, CEvDataList* l) {
  if (l->state.load(std::memory_order_acquire) != CEvDataList::STARTED) return 1;
  if (status == GW_ST_OK) {
    if (slot == nullptr) return 1;
    l->noDataConsecutive.store(0, std::memory_order_relaxed);
    l->dataValid.store(1, std::memory_order_release);
    const uint8_t* p = slot + 4;  // behind the time stamp
    for (int c = 0; c < 3; c++)
      for (EventChData* ch = l->chain[c]; ch != nullptr; ch = ch->next) {
        // With two 4-byte, one 2-byte and two 1-byte channels the values lie at offsets 4, 8, 12,
        // 14 and 15.
        ch->putData(p);
        p += kChainSize[c];
      }
  } else if (status == GW_ST_NODATA) {
    uint32_t n = m_noDataCount.load(std::memory_order_relaxed);
    if (n < 0xFFFF) m_noDataCount.store(n + 1, std::memory_order_relaxed);
    saturatingInc(l->noDataCount);
    // Nodes below 10 share bit 0, nodes 10 to 31 bit 1; node 32 gets bit 2, node 60 bit 30, and
    // all from 61 on share bit 31.
    uint32_t bit = l->pid < 10 ? 0 : l->pid < 32 ? 1 : (l->pid - 30u < 31u ? l->pid - 30u : 31u);
    m_nodeGroupMask.fetch_or(1u << bit, std::memory_order_relaxed);
    uint16_t consecutive = l->noDataConsecutive.load(std::memory_order_relaxed);
    // Four reports in a row are tolerated. The fifth finds the counter at 4 and clears the flags,
    // as does each later one until data resets it.
    if (consecutive < 4)
      l->noDataConsecutive.store((uint16_t)(consecutive + 1), std::memory_order_relaxed);
    else
      clearUpdates(l);
  } else {
    clearUpdates(l);
  }
  return 1;
}

void EventChDataManager::replyStart(uint32_t status, CEvDataList* l) {
  if (status == GW_ST_OK) {
    uint16_t made = CEvDataList::MADE;
    // Only a list still in MADE starts, so a late start reply cannot revive one that is stopping.
    l->state.compare_exchange_strong(made, CEvDataList::STARTED, std::memory_order_acq_rel);
  }
}

void EventChDataManager::replyStop(uint32_t status, CEvDataList* l) {
  // A failed stop leaves the list allocated until the destructor frees it.
  if (status != GW_ST_OK || l->state.load(std::memory_order_acquire) != CEvDataList::STOPPING) return;
  l->state.store(CEvDataList::STOPPED, std::memory_order_release);
  unlinkAndFree(l);
}

void EventChDataManager::getStatus(evch_status_t* out) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // No lists means not valid. A node 0 list never receives data, so allValid stays false while one
  // exists.
  out->allValid = m_lists != nullptr;
  out->anyValid = false;
  // Without lists the minimum stays 65535 and the maximum 0.
  out->minNoData = 0xFFFF;
  out->maxNoData = 0;
  for (CEvDataList* l = m_lists; l != nullptr; l = l->next) {
    bool valid = l->dataValid.load(std::memory_order_acquire) != 0;
    out->allValid = out->allValid && valid;
    out->anyValid = out->anyValid || valid;
    uint16_t n = l->noDataCount.load(std::memory_order_relaxed);
    if (n < out->minNoData) out->minNoData = n;
    if (n > out->maxNoData) out->maxNoData = n;
  }
  out->noDataCount = m_noDataCount.load(std::memory_order_relaxed);
  out->nodeGroupMask = m_nodeGroupMask.load(std::memory_order_relaxed);
}

uint32_t EventChDataManager::listCount() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_listCount;
}

// ---------------------------------------------------------------- callbacks

uint16_t c2cpp_readCyclic(uint32_t status, const void* slot, uintptr_t list) {
  CEvDataList* l = reinterpret_cast<CEvDataList*>(list);
  if (l == nullptr || l->manager == nullptr) return 0;
  return l->manager->readCyclic(status, static_cast<const uint8_t*>(slot), l);
}

uint16_t c2cpp_startMeas(uint32_t status, const void*, uintptr_t list) {
  CEvDataList* l = reinterpret_cast<CEvDataList*>(list);
  if (l != nullptr && l->manager != nullptr) l->manager->replyStart(status, l);
  return 0;
}

uint16_t c2cpp_stopMeas(uint32_t status, const void*, uintptr_t list) {
  CEvDataList* l = reinterpret_cast<CEvDataList*>(list);
  // The list may be freed when this returns, so it must not be used afterwards.
  if (l != nullptr && l->manager != nullptr) l->manager->replyStop(status, l);
  return 0;
}
