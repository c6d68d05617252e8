// XCP data acquisition: dynamic DAQ lists, their allocation commands and the sampling
// of the event channels by the rasters. The configuration is guarded by the DAQ mutex
// of the connection record; the sampling path allocates nothing.
//
// A DTO that does not fit in the transmit queue is lost, but not silently: it is
// counted per list in the signal xcp_daq_lost, and the first loss of an episode (a
// sampling of the list that lost DTOs after one that lost none) is logged and told to
// the master with EV_DAQ_OVERLOAD. An event channel serves one list; binding a second
// list to it is refused with OUT_OF_RANGE.
#include <string.h>

#include <new>

#include "modules/time/time_sync.h"
#include "modules/xcp/xcp_impl.h"

// Turns DAQ command packets into a set of lists, ODTs and entries, and turns that set into DTO
// packets when an event channel fires. xcpDaqCommand decodes each command and uses allocStep to
// enforce the order: free, lists, ODTs, entries. WRITE_DAQ then fills entries at a movable
// pointer, SET_DAQ_LIST_MODE binds a list to a channel, and a start command sets the list's state
// to 1. xcpSendCpDAQ samples only lists in state 1, copying each entry through its measurement
// handle into a packet for the transmit queue. Commands and sampling share the lists and the
// channels' daqList pointers, so changes to them are made with the mutex held.
static inline uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
// The casts come before the shifts because a byte of 0x80 or more shifted left by 24 as a plain
// int would run into the sign bit.
static inline uint32_t rd32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void wr16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
// Writes the low byte first whatever the host's byte order, so 0x12345678 becomes 78 56 34 12.
// Writing single bytes also allows unaligned targets such as the timestamp at p + 3.
static inline void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Channels 0, 1 and 2 have a cycle of 1 in units 8, 7 and 6, which are 100 ms, 10 ms and 1 ms;
// channel 3 has cycle 0, so no fixed rate. The copy also sets each daqList to null, so lists have
// to be bound again afterwards.
void xcpDaqInitEvents(xcpHandle_t* h) {
  static const XCP_EVENT init[XCP_MAX_EVENT] = {{0x04, 1, 0, 1, 8, 0x0C, nullptr},
                                                {0x04, 1, 0, 1, 7, 0x0D, nullptr},
                                                {0x04, 1, 0, 1, 6, 0x0E, nullptr},
                                                {0x04, 1, 0, 0, 0, 0x0F, nullptr}};
  for (unsigned i = 0; i < XCP_MAX_EVENT; i++) h->events[i] = init[i];
}

// Mutex helpers: the operation's name goes in front of the log text.
static bool daqTake(xcpHandle_t* h, const char* who) {
  // On false the caller does not hold the mutex and must return without touching the lists and
  // without calling daqGive.
  if (semTake(h->daqMutex, WAIT_FOREVER) != OK) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "%s: could not take daq semaphore (%s)", who, rtosErrnoText(errno));
    return false;
  }
  return true;
}
// A failure here does not undo the caller's changes; the commands then answer XCP_ERR_GENERIC in
// place of their own result.
static bool daqGive(xcpHandle_t* h, const char* who) {
  if (semGive(h->daqMutex) != OK) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "%s: could not give daq semaphore (%s)", who, rtosErrnoText(errno));
    return false;
  }
  return true;
}

// Empties one ODT but leaves o.used alone, so a caller that keeps the ODT must reset it. The total
// is reduced before clear(), because the entry count is 0 afterwards.
static void freeOdtHandles(xcpHandle_t* h, xcpOdt& o) {
  for (auto& e : o.entries) seramMeasFreeMeas(&e.handle);
  h->entriesTotal -= (uint32_t)o.entries.size();
  o.entries.clear();
  o.entries.shrink_to_fit();
}

// Releases the whole configuration; the mutex is held by the caller.
static void freeLocked(xcpHandle_t* h) {
  // The channels hold plain pointers to the lists, so they are detached before the lists are
  // deleted; otherwise the next sampling would follow a dangling pointer.
  for (auto& ev : h->events) {
    if (ev.daqList) ev.daqList->state = 0;
    ev.daqList = nullptr;
  }
  for (auto& d : h->daq) {
    if (!d) continue;
    for (auto& o : d->odts) freeOdtHandles(h, o);
    delete d;
    d = nullptr;
  }
  h->entriesTotal = 0;
  h->daqCount = 0;
  h->allocStep = 0;
}

// Accepted at every allocation step. It brings allocStep back to 0, which ALLOC_DAQ requires.
uint8_t xcpFreeDAQ(xcpHandle_t* h) {
  if (!daqTake(h, "xcpFreeDAQ")) return XCP_ERR_GENERIC;
  freeLocked(h);
  return daqGive(h, "xcpFreeDAQ") ? XCP_OK : XCP_ERR_GENERIC;
}

// The count is only checked against the limit; the loop creates the full set of XCP_MAX_DAQ lists
// in any case.
static uint8_t xcpAllocDAQ(xcpHandle_t* h, uint16_t count) {
  if (count > XCP_MAX_DAQ) return XCP_ERR_OUT_OF_RANGE;
  if (!daqTake(h, "xcpAllocDAQ")) return XCP_ERR_GENERIC;
  // A protocol reset leaves the old lists in place: release them before new ones.
  freeLocked(h);
  memset(seramSignalPage.xcp_daq_lost, 0, sizeof seramSignalPage.xcp_daq_lost);
  uint8_t r = XCP_OK;
  for (uint16_t i = 0; i < XCP_MAX_DAQ; i++) {
    // The nothrow form yields null instead of an exception, so the mutex is still given back.
    // freeLocked has nulled every slot, so a failed one stays null while the rest are filled; this
    // is why users of h->daq test the pointer as well as daqCount.
    xcpDaqList* d = rtosFailPoint("xcp.alloc") ? nullptr : new (std::nothrow) xcpDaqList();
    if (!d) {
      SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpAllocDAQ: could not alloc DAQ (%s)", rtosErrnoText(ENOMEM));
      r = XCP_ERR_MEMORY_OVERFLOW;
      continue;
    }
    d->number = i;
    d->state = 0;
    d->overload = false;
    h->daq[i] = d;
  }
  h->daqCount = XCP_MAX_DAQ;
  h->allocStep = 1;
  if (!daqGive(h, "xcpAllocDAQ")) return XCP_ERR_GENERIC;
  return r;
}

// Replaces all ODTs of one list. Repeating the command for a list discards its earlier ODTs
// together with their entries.
static uint8_t xcpAllocODT(xcpHandle_t* h, uint16_t list, uint8_t count) {
  if (list >= h->daqCount || !h->daq[list]) return XCP_ERR_OUT_OF_RANGE;
  if (!daqTake(h, "xcpAllocODT")) return XCP_ERR_GENERIC;
  xcpDaqList* d = h->daq[list];
  // Must precede clear(): dropping the ODTs alone would leave their entries counted in
  // entriesTotal and use up the budget for later allocations.
  for (auto& o : d->odts) freeOdtHandles(h, o);
  d->odts.clear();
  uint8_t r = XCP_OK;
  // resize() reports lack of memory by throwing; catching it here keeps the exception from
  // skipping daqGive and leaving the mutex taken.
  try {
    d->odts.resize(count);
    for (uint8_t i = 0; i < count; i++) d->odts[i].number = i, d->odts[i].used = 0;
  } catch (const std::bad_alloc&) {
    d->odts.clear();
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpAllocODT: could not alloc ODT_List (%s)", rtosErrnoText(ENOMEM));
    r = XCP_ERR_MEMORY_OVERFLOW;
  }
  if (r == XCP_OK) h->allocStep = 2;
  if (!daqGive(h, "xcpAllocODT")) return XCP_ERR_GENERIC;
  return r;
}

static uint8_t xcpAllocODTEntry(xcpHandle_t* h, uint16_t list, uint8_t odt, uint8_t count) {
  if (list >= h->daqCount || !h->daq[list] || odt >= h->daq[list]->odts.size()) return XCP_ERR_OUT_OF_RANGE;
  if (!daqTake(h, "xcpAllocODTEntry")) return XCP_ERR_GENERIC;
  xcpOdt& o = h->daq[list]->odts[odt];
  // The old entries go first, so only the difference counts: changing an ODT from 5 entries to 8
  // raises entriesTotal by 3. If the budget check then fails, the ODT stays empty.
  freeOdtHandles(h, o);
  o.used = 0;
  uint8_t r = XCP_OK;
  if (h->entriesTotal + count > XCP_MAX_ODT_ENTRIES_TOTAL) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpAllocODT: could not alloc ODT_List (%s)", rtosErrnoText(ENOMEM));
    r = XCP_ERR_MEMORY_OVERFLOW;
  } else {
    try {
      o.entries.resize(count);
      for (uint8_t i = 0; i < count; i++) {
        o.entries[i] = xcpOdtEntry{};
        o.entries[i].number = i;
        o.entries[i].bitOffset = 0xFF;
      }
      h->entriesTotal += count;
    } catch (const std::bad_alloc&) {
      o.entries.clear();
      SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpAllocODT: could not alloc ODT_List (%s)", rtosErrnoText(ENOMEM));
      r = XCP_ERR_MEMORY_OVERFLOW;
    }
  }
  if (r == XCP_OK) h->allocStep = 3;
  if (!daqGive(h, "xcpAllocODTEntry")) return XCP_ERR_GENERIC;
  return r;
}

// Each test guards the index used by the next one, so their order matters. Call it with the mutex
// held.
static bool ptrValid(xcpHandle_t* h, uint16_t list, uint8_t odt, uint8_t entry) {
  return list < h->daqCount && h->daq[list] && odt < h->daq[list]->odts.size() &&
         entry < h->daq[list]->odts[odt].entries.size();
}

static uint8_t xcpSetDAQPtr(xcpHandle_t* h, uint16_t list, uint8_t odt, uint8_t entry) {
  if (!daqTake(h, "xcpSetDAQPtr")) return XCP_ERR_GENERIC;
  uint8_t r = XCP_ERR_OUT_OF_RANGE;
  // A rejected position leaves the previous pointer in place.
  if (ptrValid(h, list, odt, entry)) {
    h->ptrList = list;
    h->ptrOdt = odt;
    h->ptrEntry = entry;
    r = XCP_OK;
  }
  if (!daqGive(h, "xcpSetDAQPtr")) return XCP_ERR_GENERIC;
  return r;
}

// Fills the entry under the DAQ pointer and moves the pointer on, so a master can write
// consecutive entries after one SET_DAQ_PTR. All checks come before the first change, so a refused
// write keeps the old entry and its size.
static uint8_t xcpWriteDAQ(xcpHandle_t* h, uint8_t bitOffset, uint8_t size, uint8_t ext, uint32_t addr) {
  uint8_t r = xcpValidateMTA_Address(ext, addr);
  if (r != XCP_OK) return r;
  // 0xFF means the entry is a whole element; selecting a single bit is not supported.
  if (bitOffset != 0xFF) return XCP_ERR_OUT_OF_RANGE;
  if (!daqTake(h, "xcpWriteDAQ")) return XCP_ERR_GENERIC;
  r = XCP_OK;
  // Checked again here because freeing or reallocating lists does not reset the pointer, and
  // because it stands one past the end after the last entry of an ODT was written.
  if (!ptrValid(h, h->ptrList, h->ptrOdt, h->ptrEntry)) {
    r = XCP_ERR_OUT_OF_RANGE;
  } else {
    xcpOdt& o = h->daq[h->ptrList]->odts[h->ptrOdt];
    xcpOdtEntry& e = o.entries[h->ptrEntry];
    // The header is ODT number (1 byte) and list number (2), plus a timestamp (4) in ODT 0. These
    // sizes must match what xcpSendCpDAQ writes.
    uint32_t header = h->ptrOdt == 0 ? 7u : 3u;
    // Rewriting an entry replaces its size in the sum.
    uint32_t used = o.used - e.size;
    // Example for ODT 0 with used 12, where a 4-byte entry is rewritten with 2 bytes: 12 - 4 = 8,
    // the check sees 8 + 2 + 7 = 17, and used becomes 10.
    if (used + size + header > XCP_MAX_DTO) {
      r = XCP_ERR_MEMORY_OVERFLOW;
    } else {
      o.used = (uint16_t)(used + size);
      // The handle of an earlier write is released before the new setup overwrites it.
      seramMeasFreeMeas(&e.handle);
      seramMeasSetupMeas(addr, 3, &e.handle, size);
      e.number = h->ptrEntry;
      e.address = addr;
      e.ext = ext;
      e.size = size;
      e.bitOffset = bitOffset;
      h->ptrEntry++;
    }
  }
  if (!daqGive(h, "xcpWriteDAQ")) return XCP_ERR_GENERIC;
  return r;
}

static uint8_t xcpSetDAQListMode(xcpHandle_t* h, uint8_t mode, uint16_t list, uint16_t ch, uint8_t prescaler,
                                 uint8_t priority) {
  if (ch >= XCP_MAX_EVENT || list >= h->daqCount || !h->daq[list]) return XCP_ERR_OUT_OF_RANGE;
  if (!daqTake(h, "xcpSetDAQListMode")) return XCP_ERR_GENERIC;
  xcpDaqList* d = h->daq[list];
  // A channel samples one list (its MAX_DAQ_LIST is 1): another list bound there keeps
  // it, and this binding is refused rather than silently stopping that list.
  if (h->events[ch].daqList != nullptr && h->events[ch].daqList != d) {
    return daqGive(h, "xcpSetDAQListMode") ? XCP_ERR_OUT_OF_RANGE : XCP_ERR_GENERIC;
  }
  // A list is sampled on one channel only.
  for (auto& ev : h->events)
    if (ev.daqList == d) ev.daqList = nullptr;
  h->events[ch].daqList = d;
  d->number = list;
  d->priority = priority;
  d->mode = mode;
  d->prescaler = prescaler;
  // Binding always leaves the list stopped, even if it was running on the same channel; it needs a
  // new start command.
  d->state = 0;
  if (!daqGive(h, "xcpSetDAQListMode")) return XCP_ERR_GENERIC;
  return XCP_OK;
}

// The mode is stored directly as the list's state: 0 stopped, 1 running, 2 selected for a later
// START_STOP_SYNCH.
static uint8_t xcpStartStopDAQList(xcpHandle_t* h, uint8_t mode, uint16_t list) {
  if (mode > 2) return XCP_ERR_MODE_NOT_VALID;
  if (list >= h->daqCount || !h->daq[list]) return XCP_ERR_OUT_OF_RANGE;
  if (!daqTake(h, "xcpStartStopDAQList")) return XCP_ERR_GENERIC;
  h->daq[list]->state = mode;
  h->daq[list]->prescalerCtr = 0;
  h->daq[list]->overload = false;  // a new start is a new episode
  if (!daqGive(h, "xcpStartStopDAQList")) return XCP_ERR_GENERIC;
  return XCP_OK;
}

// Mode 0 stops every list, mode 1 starts the selected ones and mode 2 stops the selected ones.
// Modes 1 and 2 leave lists that are not in state 2 untouched.
uint8_t xcpStartStopSynch(xcpHandle_t* h, uint8_t mode) {
  if (mode > 2) return XCP_ERR_OUT_OF_RANGE;
  if (!daqTake(h, "xcpStartStopSynch")) return XCP_ERR_GENERIC;
  bool changed = false, flush = false;
  for (auto d : h->daq) {
    if (!d) continue;
    if (mode == 0) {
      d->state = 0;
    } else if (d->state == 2) {
      d->state = mode == 1 ? 1u : 0u;
      d->overload = false;
      changed = true;
    }
  }
  if (mode == 0) {
    h->sessionStatus &= (uint8_t)~0x40u;
    flush = true;
  } else if (mode == 1 && changed) {
    h->sessionStatus |= 0x40;
  } else if (mode == 2) {
    if (changed) h->sessionStatus &= (uint8_t)~0x40u;
    flush = true;
  }
  bool ok = daqGive(h, "xcpStartStopSynch");
  // Done after the mutex is given back, so sampling does not have to wait for the flush.
  if (flush) xcpEthDtoFlush(h);
  return ok ? XCP_OK : XCP_ERR_GENERIC;
}

// Handlers fill the answer from a[1] on and set *al only when they return data, so a[0] and the
// default length are the caller's job. The packet length is not used: cases read up to p[7], so
// the command length must have been checked before.
uint8_t xcpDaqCommand(xcpHandle_t* h, const uint8_t* p, uint32_t, uint8_t* a, uint32_t* al) {
  switch (p[0]) {
    case 0xDA:  // GET_DAQ_PROCESSOR_INFO
      a[1] = XCP_DAQ_PROPERTIES;
      wr16(a + 2, XCP_MAX_DAQ);
      wr16(a + 4, XCP_MAX_EVENT);
      a[6] = 0;
      // Announces DTOs that start with an ODT number relative to the list and a 16-bit list
      // number, the layout built in xcpSendCpDAQ; the two must change together.
      a[7] = 0x80;
      *al = 8;
      return XCP_OK;
    case 0xD9:  // GET_DAQ_RESOLUTION_INFO
      a[1] = 1;
      a[2] = 0xFC;
      a[3] = 1;
      a[4] = 0xFC;
      a[5] = 0x5C;
      wr16(a + 6, 1);
      *al = 8;
      return XCP_OK;
    case 0xD8:  // GET_DAQ_LIST_INFO
      // Compared with the fixed limit, not daqCount, so the query also works before any list is
      // allocated.
      if (rd16(p + 2) >= XCP_MAX_DAQ) return XCP_ERR_OUT_OF_RANGE;
      a[1] = 0x06;
      a[2] = 1;
      a[3] = 0xFF;
      wr16(a + 4, 0);
      *al = 6;
      return XCP_OK;
    case 0xD7: {  // GET_DAQ_EVENT_INFO
      uint16_t ch = rd16(p + 2);
      if (ch >= XCP_MAX_EVENT) return XCP_ERR_OUT_OF_RANGE;
      const XCP_EVENT& e = h->events[ch];
      a[1] = e.properties;
      a[2] = e.maxDaqList;
      a[3] = e.nameLength;
      a[4] = e.timeCycle;
      a[5] = e.timeUnit;
      a[6] = e.priority;
      *al = 7;
      return XCP_OK;
    }
    case 0xDC:  // GET_DAQ_CLOCK
      a[1] = a[2] = a[3] = 0;
      wr32(a + 4, time_getTimestamp());
      *al = 8;
      return XCP_OK;
    case 0xD6:
      return xcpFreeDAQ(h);
    case 0xD5:
      // Steps are 0 for freed, 1 for lists, 2 for ODTs and 3 for entries. A second ALLOC_DAQ
      // without a FREE_DAQ between is therefore refused.
      if (h->allocStep != 0) return XCP_ERR_SEQUENCE;
      return xcpAllocDAQ(h, rd16(p + 2));
    case 0xD4:
      // Steps 2 and 3 are allowed too, so ODTs can be allocated list by list, even after entries
      // of another list.
      if (h->allocStep < 1 || h->allocStep > 3) return XCP_ERR_SEQUENCE;
      return xcpAllocODT(h, rd16(p + 2), p[4]);
    case 0xD3:
      if (h->allocStep != 2 && h->allocStep != 3) return XCP_ERR_SEQUENCE;
      return xcpAllocODTEntry(h, rd16(p + 2), p[4], p[5]);
    case 0xE2:
      return xcpSetDAQPtr(h, rd16(p + 2), p[4], p[5]);
    case 0xE1:
      return xcpWriteDAQ(h, p[1], p[2], p[3], rd32(p + 4));
    case 0xE0:
      return xcpSetDAQListMode(h, p[1], rd16(p + 2), rd16(p + 4), p[6], p[7]);
    case 0xDE: {
      uint8_t r = xcpStartStopDAQList(h, p[1], rd16(p + 2));
      if (r == XCP_OK) {
        // Zero fits every list, since a DTO names its list explicitly and its ODT numbers start at
        // 0 in each.
        a[1] = 0;  // FIRST_PID
        *al = 2;
      }
      return r;
    }
    case 0xDD:
      return xcpStartStopSynch(h, p[1]);
    default:
      return XCP_ERR_CMD_UNKNOWN;
  }
}

// Samples the list bound to one channel. The mutex is held for the whole sampling, so no command
// can free or rewrite entries while DTOs are built from them.
void xcpSendCpDAQ(xcpHandle_t* h, uint8_t ch) {
  if (h->daqMutex == SEM_ID_NULL) return;
  if (semTake(h->daqMutex, WAIT_FOREVER) != OK) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpSendCpDAQ: could not take daq semaphore (%s)", rtosErrnoText(errno));
    return;
  }
  xcpDaqList* d = ch < XCP_MAX_EVENT ? h->events[ch].daqList : nullptr;
  if (d && d->state == 1) {
    bool send = true;
    // Prescaler 0 or 1 samples on every event. With 3, the counter reaches 1 and 2 without
    // sending, then 3 sends and resets it.
    if (d->prescaler > 1) {
      d->prescalerCtr++;
      if (d->prescalerCtr < d->prescaler)
        send = false;
      else
        d->prescalerCtr = 0;
    }
    if (send) {
      // Read once per sampling; ODT 0 carries it on behalf of all DTOs of this sampling.
      uint32_t ts = time_getTimestamp();
      uint32_t lost = 0;
      int firstErr = 0;
      xcpTxMsg m;
      m.kind = XCP_TX_DTO;
      for (auto& o : d->odts) {
        // The first ODT without entries ends the sampling, so ODTs behind it are not sent even if
        // they have entries.
        if (o.entries.empty()) break;
        uint8_t* p = m.packet;
        p[0] = o.number;
        wr16(p + 1, d->number);
        uint32_t n = 3;
        if (o.number == 0) {
          wr32(p + 3, ts);
          n = 7;
        }
        for (auto& e : o.entries) {
          if (n + e.size > XCP_MAX_DTO) break;  // cannot happen: WRITE_DAQ keeps the sum in bounds
          seramMeasCopy(p + n, e.size, &e.handle);
          n += e.size;
        }
        m.length = n;
        if (!xcpTxQueue(h, &m, XCP_TXMSG_HEAD + n)) {
          // Keeps the errno of the first loss, since later calls may overwrite it before the log
          // line is written.
          if (lost++ == 0) firstErr = errno;
        }
      }
      if (lost > 0) {
        seramSignalPage.xcp_daq_lost[d->number % XCP_MAX_DAQ] += lost;
        if (!d->overload) {
          SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpSendCpDAQ(): msgQSend Error (%s): DAQ list %u loses DTOs",
                        rtosErrnoText(firstErr), (unsigned)d->number);
          xcpEthDaqOverload(h);
        }
      }
      d->overload = lost > 0;
    }
  }
  if (semGive(h->daqMutex) != OK)
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpSendCpDAQ: could not give daq semaphore (%s)", rtosErrnoText(errno));
}
