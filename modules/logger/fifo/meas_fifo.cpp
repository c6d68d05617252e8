// Data and condition fifos (see meas_fifo.h).
#include "modules/logger/fifo/meas_fifo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/logger/meascfg/meascfg.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

// Buffers measured records between their delivery and their storage, and thins them out on the way
// by a condition. Records enter a data fifo through put; get takes them out in order, holds them
// back for the data delay, and asks a condition fifo which of two rates applied at the record's
// time. Each fifo has its own mutex, and a table of atomic pointers finds it by number. The
// current times must be kept up to date from outside, since both put and get judge time stamps
// against them. Load and overflow figures collect in atomics until a separate step publishes them.
#define MF_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define MF_CRIT (SYSLOG_LOCAL2 | SYSLOG_CRIT)
#define MF_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define MF_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

#define MF_LOAD_RASTERS 20
// Times count in ticks of 0.1 ms: a record may lie at most 1000 ticks (100 ms) ahead of the
// current time.
#define MF_FUTURE_TICKS 1000
#define MF_COND_STALE_TICKS 2000
#define MF_COND_PERIOD_TICKS 50

namespace {

// The signed difference keeps the order right across the 32-bit wrap: tsDiff(5, 0xFFFFFFFB) is 10.
// It holds for times less than half the range apart.
inline int32_t tsDiff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

// One channel element (its value size times the samples per slot): copies of a fixed size
// compile to single moves, where a copy of a variable size is a library call per element.
inline void copyElem(uint8_t* dst, const uint8_t* src, uint16_t size) {
  switch (size) {
    case 4: memcpy(dst, src, 4); break;
    case 2: memcpy(dst, src, 2); break;
    default: memcpy(dst, src, size); break;
  }
}

// Records carry their time stamp big-endian, while the fifos keep it in host order.
inline uint32_t getBE32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void putBE32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// One allocation, buf, holds the time stamps and then the values, so ts and vals must not be freed
// themselves. The mutex guards the indexes, counters and slots; the sizes and periods are fixed
// before the fifo is published.
struct DataFifo {
  fifo_data_request_t req;
  SEM_ID mutex;
  // Set with each time stamp error and cleared once meas_fifo_data_syslog has reported it.
  uint8_t newError;
  uint32_t tsErrCnt;
  uint32_t fullCnt;
  uint16_t elemBytes[MF_MAX_CHANNELS];
  uint32_t chanOffset[MF_MAX_CHANNELS];  // offset of each channel's value in a slot's values
  uint8_t* buf;
  uint8_t* vals;        // the slots' values behind the time stamps, valueBytes per slot
  uint32_t valueBytes;  // recordSize - 4
  uint16_t slots;
  uint32_t* ts;  // slots entries at the start of buf
  uint32_t lastTs;
  uint32_t writeIdx;
  // Slots ready for reading. With latencies, the newest slots that still wait for delayed values
  // are not in it; latencyFill counts those.
  uint32_t count;
  uint32_t readIdx;
  uint32_t latencyMode;
  uint16_t maxLatency;
  uint16_t latencyFill;
  uint16_t smallerDiv;
  uint16_t largerDiv;
  uint16_t syncCounter;
  uint32_t basePeriod;  // periods in ticks; u32 so that a large divisor cannot wrap
  uint32_t periodFalse;
  uint32_t periodTrue;
  uint32_t recordSize;
  // Means something only once hasStored is set, as 0 is a possible time.
  uint32_t lastStored;
  bool hasStored;
  uint8_t condControlled;
  // Tells which condition state has the base (faster) rate, for records close to a transition.
  uint8_t baseIsTrue;
  uint32_t loadRaster;
};

struct CondSlot {
  uint32_t ts;
  // 0 or 1 as measured, or 2 for an entry shortly before a change of state.
  uint8_t state;
};

struct CondFifo {
  fifo_cond_request_t req;
  SEM_ID mutex;
  uint16_t valueSize;
  CondSlot slots[MF_COND_SLOTS];
  uint32_t writeIdx;
  uint32_t readIdx;
  uint32_t count;
  uint32_t marginTicks;
  uint32_t offsetActive;
  uint16_t offset;
  uint16_t periodTicks;
};

// A null entry is a free number. Fifos are entered by compare-exchange, so of two requests for the
// same number one wins.
std::atomic<DataFifo*> data_mem[MF_DATA_FIFOS];
std::atomic<CondFifo*> cond_mem[MF_COND_FIFOS];
std::atomic<uint32_t> ui32_data_mem_count{0};
std::atomic<uint32_t> ui32_cond_mem_count{0};
std::atomic<uint8_t> fifo_condition_invalid_state[MF_COND_FIFOS];
std::atomic<uint32_t> dataCurrTs{0};
std::atomic<uint32_t> condCurrTs{0};
std::atomic<uint8_t> timerserv_resynced{0};
std::atomic<uint32_t> invalidPutCalls{0};

// Highest load per raster index since the last publication, and whether it was raised.
std::atomic<uint8_t> loadMax[MF_LOAD_RASTERS];
// Set on every report, even one that does not raise the maximum, so that a low load gets published
// too.
std::atomic<uint8_t> loadUpdated[MF_LOAD_RASTERS];
std::atomic<uint16_t> fullCtr{0};

// Period scale (ticks per divisor unit) of a raster index; 0 for the lists without a
// period (sync, lap, status-block lap); -1 refused.
int periodScale(uint32_t idx) {
  // Index 0 is 1 ms (10 ticks) and index 9 is 1 s, so divisor 5 at index 0 gives a period of 50
  // ticks, or 5 ms.
  static const int scale[10] = {10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
  if (idx <= 9) return scale[idx];
  if (idx >= 10 && idx <= 12) return 0;
  if (idx >= 14 && idx <= 18) return 10;
  return -1;
}

void raiseLoad(uint32_t raster, uint32_t load) {
  if (raster >= MF_LOAD_RASTERS) return;
  if (load > 100) load = 100;
  // A failed exchange reloads cur, so the loop ends either with this load entered or with an equal
  // or higher one from another thread.
  uint8_t cur = loadMax[raster].load();
  while (load > cur && !loadMax[raster].compare_exchange_weak(cur, (uint8_t)load)) {
  }
  loadUpdated[raster].store(1);
}

void countFull(DataFifo* f) {
  // The caller holds the fifo's mutex, which protects fullCnt; the total over all fifos is atomic
  // instead.
  f->fullCnt++;
  fullCtr.fetch_add(1);  // published by the 100 ms statistics step
  raiseLoad(f->loadRaster, 100);
}

void tsError(DataFifo* f, uint32_t t) {
  // Called with the mutex held and before lastTs moves on, so that the message shows both times.
  f->tsErrCnt++;
  f->newError = 1;
  SYSLOGX_FLOOD(MF_WARN, "TS-Err BLK #%d, Fifo #%d, Cnt: %d PID: 0x%X Curr: %d Last: %d Rast: %d Lat: %d",
                f->req.blkNum, f->req.fifoNum, (int)f->tsErrCnt, f->req.pid, (int)t, (int)f->lastTs,
                (int)f->basePeriod, (int)f->maxLatency);
}

const char* rasterName(uint32_t idx, char* buf, size_t size) { return convraster2ascii(idx, buf, size); }

// ------------------------------------------------------------ rate decision

// Condition state of a data record's time: 0 or 1, or a negative code.
int check_conditions(DataFifo* f, uint32_t t) {
  // The condition number counts from 1, with 0 for none: condNum 1 asks condition fifo 0.
  if (f->req.condNum == 0) return MF_ERR_COND_EMPTY;
  // Takes the condition fifo's mutex while fifo_data_get holds the data fifo's. Code that needs
  // both must keep this order, or the two can block each other.
  int s = fifo_condition_check((uint8_t)(f->req.condNum - 1), t);
  if (s < 0) return s;
  if (s == 2) return f->baseIsTrue ? 1 : 0;  // near a transition the faster rate wins
  return s;
}

// 1 when the record of time t is stored at the rate of condition state c.
int check_data(DataFifo* f, uint32_t t, int c) {
  c = c != 0 ? 1 : 0;
  // The sync list has no period in time, so it is decided by its divisors and a count of records,
  // not by the time stamp.
  if (f->req.rasterIndex == 10) {
    uint16_t div = c ? f->req.divTrue : f->req.divFalse;
    if (div == f->smallerDiv) return 1;
    if (f->syncCounter == 1) {
      f->syncCounter = 0;
      return 1;
    }
    if (f->syncCounter == 0) {
      f->syncCounter = f->largerDiv;
      return 0;
    }
    f->syncCounter--;
    return 0;
  }
  uint32_t p = c ? f->periodTrue : f->periodFalse;
  uint32_t base = f->basePeriod;
  int store = 0;
  // Also true for the lap lists, where both periods are 0: each of their records is stored.
  if (p == base) {
    store = 1;
  } else if (p == 0) {
    return 0;
  } else if (f->latencyMode) {
    // Time stamps step by exactly one base period here, so the phase alone decides. With base 10
    // and period 100, t = 1003 is stored (3 < 10), 1013 is not, and 1103 is the next.
    store = (t % p) < base;
  } else {
    uint32_t m = t % p;
    // Before anything is stored each gap counts as passed, so the first record is stored whatever
    // its phase.
    auto after = [&](uint32_t gap) { return !f->hasStored || tsDiff(t, f->lastStored + gap) > 0; };
    // Time stamps may jitter here, so three tests widen step by step: close to a multiple of p; up
    // to one base away once more than p has passed; at any phase after more than p + base. With
    // base 10, p 100 and the last stored at 1000, a record at 1094 fails them all, while 1107
    // passes the second.
    if (after(base) && (m <= base / 2 || m >= p - base / 2))
      store = 1;
    else if (after(p) && (m <= base || m >= p - base))
      store = 1;
    else if (after(p + base))
      store = 1;
  }
  if (store) {
    // Both condition states share this time, so after a change of rate the gap counts from the
    // last record stored at either rate.
    f->lastStored = t;
    f->hasStored = true;
  }
  return store;
}

// The published load signals of raster indexes 0 to 12.
uint8_t* loadSignal(int i) {
  // The index is not checked; callers stay within 0 to 12.
  static uint8_t* const sig[13] = {&seramSignalPage.fifo_load_max_R1ms,   &seramSignalPage.fifo_load_max_R2ms,
                                   &seramSignalPage.fifo_load_max_R5ms,   &seramSignalPage.fifo_load_max_R10ms,
                                   &seramSignalPage.fifo_load_max_R20ms,  &seramSignalPage.fifo_load_max_R50ms,
                                   &seramSignalPage.fifo_load_max_R100ms, &seramSignalPage.fifo_load_max_R200ms,
                                   &seramSignalPage.fifo_load_max_R500ms, &seramSignalPage.fifo_load_max_R1s,
                                   &seramSignalPage.fifo_load_max_Rsync,  &seramSignalPage.fifo_load_max_Rlap,
                                   &seramSignalPage.fifo_load_max_Rlap_sb};
  return sig[i];
}

void freeData(DataFifo* f) {
  // Also frees a fifo whose buffer was never allocated, since buf is then null. The mutex must
  // exist, and the fifo must no longer be in data_mem.
  free(f->buf);
  semDelete(f->mutex);
  delete f;
}

}  // namespace

// ------------------------------------------------------------ data fifos

uint16_t meas_app_getslotnum(uint32_t idx) {
  // Base depth per raster, which fifo_data_request multiplies by four: 1 ms gets 2048 slots, about
  // 2 s, and 1 s gets 8.
  static const uint16_t slots[13] = {512, 256, 128, 64, 32, 16, 8, 4, 4, 2, 512, 2, 2};
  if (idx <= 12) return slots[idx];
  if (idx >= 14 && idx <= 18) return 512;
  return 2;
}

int fifo_data_request(const fifo_data_request_t* r) {
  if (r == nullptr || r->fifoNum >= MF_DATA_FIFOS) return MF_ERR_FIFO_INVALID;
  // An early answer only; the compare-exchange at the end settles who gets the number.
  if (data_mem[r->fifoNum].load() != nullptr) {
    syslogx(MF_ERR, "fifo_data_request BLK #%d for Fifo #%d: MF_ERR_FIFO_IN_USE.", r->blkNum, r->fifoNum);
    return MF_ERR_FIFO_IN_USE;
  }
  // The per-channel arrays of DataFifo have MF_MAX_CHANNELS entries.
  if (r->chanCount > MF_MAX_CHANNELS) return MF_ERR_TYPE;
  for (uint16_t c = 0; c < r->chanCount; c++)
    if (r->elemSize[c] != 1 && r->elemSize[c] != 2 && r->elemSize[c] != 4) return MF_ERR_TYPE;

  DataFifo* f = new (std::nothrow) DataFifo();
  if (f != nullptr) f->mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (f == nullptr || f->mutex == SEM_ID_NULL) {
    syslogx(MF_WARN, "fifo_data_request BLK #%d for Fifo #%d: MF_ERR_MEM_ALLOC.", r->blkNum, r->fifoNum);
    // Without a mutex freeData cannot be used; deleting a null pointer does nothing.
    delete f;
    return MF_ERR_MEM_ALLOC;
  }
  // Logs why the request is refused and frees what was built.
  auto refuse = [&](int code) {
    if (code == MF_ERR_RASTER)
      syslogx(MF_ERR, "fifo_data_request BLK #%d for Fifo #%d: MF_ERR_RASTER 0x%X.", r->blkNum, r->fifoNum,
              (unsigned)r->rasterIndex);
    else
      syslogx(MF_WARN, "fifo_data_request BLK #%d for Fifo #%d: MF_ERR_MEM_ALLOC.", r->blkNum, r->fifoNum);
    freeData(f);
    return code;
  };
  // Put and get later read the latencies, divisors and condition number from this copy.
  f->req = *r;
  f->lastTs = MF_TS_EMPTY;
  for (uint16_t c = 0; c < r->chanCount; c++)
    if (r->latency[c] > f->maxLatency) f->maxLatency = r->latency[c];
  f->latencyMode = f->maxLatency != 0;

  int scale = periodScale(r->rasterIndex);
  // Latencies count in periods, so a list without a period cannot have them.
  if (scale < 0 || (scale == 0 && f->latencyMode)) {
    return refuse(MF_ERR_RASTER);
  }
  f->periodFalse = (uint32_t)r->divFalse * (uint32_t)scale;
  f->periodTrue = (uint32_t)r->divTrue * (uint32_t)scale;
  uint32_t smallP = f->periodFalse < f->periodTrue ? f->periodFalse : f->periodTrue;
  uint32_t largeP = f->periodFalse < f->periodTrue ? f->periodTrue : f->periodFalse;
  f->smallerDiv = r->divFalse < r->divTrue ? r->divFalse : r->divTrue;
  f->largerDiv = r->divFalse < r->divTrue ? r->divTrue : r->divFalse;
  // A divisor of 0 switches storing off for its state. At 1 ms with divFalse 0 and divTrue 10, the
  // base period becomes 100 ticks, and check_data stores nothing while the condition is false.
  if (smallP != 0) {
    f->basePeriod = smallP;
  } else {
    f->basePeriod = largeP;
    f->smallerDiv = f->largerDiv;
    f->largerDiv = 0;
  }
  f->baseIsTrue = f->basePeriod == f->periodTrue;
  f->condControlled = r->condNum != 0;
  f->loadRaster = r->rasterIndex;

  // The caller sees success, yet later puts to this number return MF_ERR_FIFO_INVALID.
  if (r->chanCount == 0) {  // nothing to carry: nothing is created
    freeData(f);
    return 0;
  }

  uint32_t slots = 4u * meas_app_getslotnum(r->rasterIndex);
  // More than twice the largest latency, so a delayed value cannot reach back around the whole
  // ring: latency 20 gives 31 * 2 + 2 = 64 slots.
  uint32_t latSlots = ((uint32_t)(f->maxLatency | 15u)) * 2u + 2u;
  if (latSlots > slots) slots = latSlots;
  uint32_t delay = (uint32_t)seramDataPage.DATADELAY * 10u;
  // Lists without a period are sized as if the sync list ran at 1 ms and the lap lists at 1 s.
  uint32_t p = r->rasterIndex == 10 ? 10u : (r->rasterIndex == 11 || r->rasterIndex == 12) ? 10000u : f->basePeriod;
  if (p == 0) {  // both divisors 0: no period to size the fifo by
    return refuse(MF_ERR_RASTER);
  }
  // A delayed get leaves records in place for the data delay, so the fifo must hold twice that
  // time. At 1 ms, 2048 slots span 20480 ticks; a delay of 2000 ms needs 40000, so the depth
  // doubles to 4096. The product is formed in 64 bits because a long period times the depth can
  // exceed 32.
  if ((uint64_t)p * slots < 2ull * delay) {
    syslogx(MF_WARN, "BLK #%d, Fifo #%d was not deep enough for Laptrigger delay (2 x %d ms)", r->blkNum,
            r->fifoNum, (int)seramDataPage.DATADELAY);
    syslogx(MF_WARN, "Old depth: %d for %d ms", (int)slots, (int)((uint64_t)p * slots / 10));
    while ((uint64_t)p * slots < 2ull * delay && slots <= 0xFFFFu) slots *= 2;
    // The depth must fit the 16-bit slots field.
    if (slots > 0xFFFFu) {
      return refuse(MF_ERR_MEM_ALLOC);
    }
    syslogx(MF_WARN, "New depth: %d for %d ms", (int)slots, (int)((uint64_t)p * slots / 10));
  }
  if (slots > 0xFFFFu) {
    return refuse(MF_ERR_MEM_ALLOC);
  }
  f->slots = (uint16_t)slots;
  char rn[16];
  if (seramActivePage().MEAS_APP_DEBUG == 1)
    syslogx(MF_INFO, "BLK #%d, Fifo #%d, Raster %s, PID 0x%X, Latency_max %d, %d deep for %d ms", r->blkNum,
            r->fifoNum, rasterName(r->rasterIndex, rn, sizeof rn), r->pid, (int)f->maxLatency, (int)slots,
            (int)((uint64_t)p * slots / 10));

  // Slot by slot, each slot's values in channel order as the record holds them: a
  // record goes in and out in one move, and only a channel with a latency is placed
  // by itself.
  uint16_t mult = meas_app_samplesPerSlot(r->rasterIndex);
  f->valueBytes = 0;
  // With one sample per slot, channels of 4 and 2 bytes get offsets 0 and 4, and recordSize
  // becomes 4 + 6 = 10.
  for (uint16_t c = 0; c < r->chanCount; c++) {
    f->elemBytes[c] = (uint16_t)(r->elemSize[c] * mult);
    f->chanOffset[c] = f->valueBytes;
    f->valueBytes += f->elemBytes[c];
  }
  f->recordSize = 4 + f->valueBytes;
  const uint32_t off = slots * (4u + f->valueBytes);
  f->buf = static_cast<uint8_t*>(malloc(off));
  if (f->buf == nullptr) {
    return refuse(MF_ERR_MEM_ALLOC);
  }
  memset(f->buf, 0, off);
  // The time stamps come first because the start of a malloc block is aligned for them, which the
  // end of the values need not be.
  f->ts = reinterpret_cast<uint32_t*>(f->buf);
  f->vals = f->buf + slots * 4u;
  // The zeroed buffer would read as time 0, which is a valid time, so unused slots need their own
  // mark.
  for (uint32_t i = 0; i < slots; i++) f->ts[i] = MF_TS_EMPTY;
  DataFifo* expected = nullptr;
  // The fifo becomes visible to put and get only here, fully built. A request that loses the
  // number frees its own copy.
  if (!data_mem[r->fifoNum].compare_exchange_strong(expected, f)) {
    syslogx(MF_ERR, "fifo_data_request BLK #%d for Fifo #%d: MF_ERR_FIFO_IN_USE.", r->blkNum, r->fifoNum);
    freeData(f);
    return MF_ERR_FIFO_IN_USE;
  }
  ui32_data_mem_count.fetch_add(1);
  return 0;
}

// Takes a record of a big-endian time stamp and the values in channel order. Its length is not
// passed, so the caller must supply recordSize bytes. A full fifo refuses the new record and keeps
// the old ones.
int fifo_data_put(uint16_t n, const uint8_t* rec) {
  DataFifo* f = n < MF_DATA_FIFOS ? data_mem[n].load() : nullptr;
  if (f == nullptr || rec == nullptr) {
    SYSLOGX_FLOOD(MF_ERR, "fifo_data_put Fifo #%d: MF_ERR_FIFO_INVALID.", n);
    // The count runs over all fifo numbers, and every 1000th such call is logged as critical.
    uint32_t calls = invalidPutCalls.fetch_add(1) + 1;
    if (calls % 1000 == 0) syslogx(MF_CRIT, "fifo_data_put, tried to access invalid fifo %u times.", calls);
    return MF_ERR_FIFO_INVALID;
  }
  uint32_t t = getBE32(rec);
  semTake(f->mutex, WAIT_FOREVER);
  // The refused time is counted but not taken into lastTs, so the next record is compared with the
  // last accepted one.
  if (t == MF_TS_EMPTY || tsDiff(t, dataCurrTs.load()) > MF_FUTURE_TICKS) {
    f->tsErrCnt++;
    f->newError = 1;
    semGive(f->mutex);
    return MF_ERR_TS_INVALID;
  }
  const uint8_t* val = rec + 4;
  if (f->latencyMode) {
    if (f->lastTs != MF_TS_EMPTY) {
      // Count leaves out the waiting slots, so only the indexes show a full ring. They are also
      // equal before the first record, which the check of lastTs rules out; afterwards at least
      // one slot is waiting.
      if (f->writeIdx == f->readIdx) {
        countFull(f);
        semGive(f->mutex);
        return MF_ERR_FULL;
      }
      // Each record must follow by exactly one base period, because a delayed value finds its slot
      // by counting back. With base 100, after 5000 only 5100 fits; a repeated 5000 is counted as
      // an error and dropped.
      if (t - f->basePeriod != f->lastTs) {
        tsError(f, t);
        if (t == f->lastTs) {
          semGive(f->mutex);
          return 0;
        }
        // A gap: the slots still waiting for delayed values never get them.
        uint16_t k = f->maxLatency < f->latencyFill ? f->maxLatency : f->latencyFill;
        for (uint16_t i = 1; i <= k; i++) f->ts[(f->writeIdx + f->slots - i) % f->slots] = MF_TS_EMPTY;
        f->latencyFill = 0;
        // With nothing left to read, the reader jumps over the emptied slots; otherwise
        // fifo_data_get skips them when it gets there.
        if (f->count == 0) f->readIdx = f->writeIdx;
      }
    }
    f->ts[f->writeIdx] = t;
    for (uint16_t c = 0; c < f->req.chanCount; c++) {
      // A value with latency L belongs to the record L periods earlier. With 64 slots, writeIdx 2
      // and latency 5 it goes to slot (2 + 64 - 5) % 64 = 61.
      uint32_t slot = (f->writeIdx + f->slots - (f->req.latency[c] % f->slots)) % f->slots;
      copyElem(f->vals + slot * f->valueBytes + f->chanOffset[c], val, f->elemBytes[c]);
      val += f->elemBytes[c];
    }
    f->writeIdx = (f->writeIdx + 1) % f->slots;
    f->lastTs = t;
    // With a largest latency of 3 the first three puts only fill; the fourth completes the first
    // slot and makes count 1.
    if (f->latencyFill < f->maxLatency)
      f->latencyFill++;
    else
      f->count++;
  } else {
    // A repeated time is dropped without an error. An earlier one is counted and logged, but its
    // record is still stored and lastTs follows it back.
    if (t != 0 && f->lastTs != MF_TS_EMPTY && tsDiff(t, f->lastTs) <= 0) {
      if (t == f->lastTs) {
        semGive(f->mutex);
        return 0;
      }
      tsError(f, t);
    }
    if (f->count >= f->slots) {
      countFull(f);
      semGive(f->mutex);
      return MF_ERR_FULL;
    }
    f->ts[f->writeIdx] = t;
    memcpy(f->vals + f->writeIdx * f->valueBytes, val, f->valueBytes);
    f->writeIdx = (f->writeIdx + 1) % f->slots;
    f->lastTs = t;
    f->count++;
  }
  // In percent of the depth: 512 of 2048 slots report 25.
  raiseLoad(f->loadRaster, f->count * 100u / f->slots);
  semGive(f->mutex);
  return 0;
}

// Returns the size of the oldest due record that the rate keeps, or an MF_ERR code. Records the
// rate drops are consumed on the way, so one call can remove several. The time in tOut is that of
// the last record looked at, even if it stays in the fifo.
int fifo_data_get(uint16_t n, uint8_t* dest, size_t destSize, uint8_t delay, uint32_t* tOut) {
  if (dest == nullptr) {
    SYSLOGX_FLOOD(MF_ERR, "fifo_data_get Fifo #%d: MF_ERR_MEM_DEST.", n);
    return MF_ERR_MEM_DEST;
  }
  DataFifo* f = n < MF_DATA_FIFOS ? data_mem[n].load() : nullptr;
  if (f == nullptr) {
    SYSLOGX_FLOOD(MF_ERR, "fifo_data_get Fifo #%d: MF_ERR_FIFO_INVALID.", n);
    return MF_ERR_FIFO_INVALID;
  }
  // Needs no lock, as the record size does not change after the request.
  if (f->recordSize > destSize) {
    SYSLOGX_FLOOD(MF_ERR, "fifo_data_get Fifo #%d: MF_ERR_MEM_DEST.", n);
    return MF_ERR_MEM_DEST;
  }
  uint32_t curr = dataCurrTs.load();
  uint32_t delayTicks = (uint32_t)seramDataPage.DATADELAY * 10u;
  int result = MF_ERR_NOTHING;
  semTake(f->mutex, WAIT_FOREVER);
  while (f->count > 0 && result == MF_ERR_NOTHING) {
    if (f->ts[f->readIdx] == MF_TS_EMPTY) {
      f->readIdx = (f->readIdx + 1) % f->slots;
      // In latency mode the slots emptied by a gap were never counted, so only the index moves.
      if (!f->latencyMode) {
        f->count--;
        if (f->count == 0) result = MF_ERR_TS_INVALID;
      }
      continue;
    }
    uint32_t t = f->ts[f->readIdx];
    if (tOut != nullptr) *tOut = t;
    // Put accepts records slightly ahead of the current time; they wait here. The message is held
    // back while the resync flag is set.
    if (tsDiff(t, curr) > 0) {
      if (!timerserv_resynced.load())
        SYSLOGX_FLOOD(MF_ERR, "Localtime is older than datatime BLK #%d, Fifo #%d! Localtime: %d, Daten: %d, Diff: %d.",
                      f->req.blkNum, f->req.fifoNum, (int)curr, (int)t, (int)tsDiff(t, curr));
      result = MF_ERR_NOT_DUE;
      break;
    }
    // The delay must be exceeded, not just reached: with 20000 delay ticks, a record of time 1000
    // leaves at 21001 at the earliest.
    if (delay && tsDiff(curr, t) <= (int32_t)delayTicks) {
      result = MF_ERR_NOT_DUE;
      break;
    }
    int store = 1;
    if (f->condControlled) {
      int s = check_conditions(f, t);
      if (s == MF_ERR_NOT_DUE) {
        result = MF_ERR_COND_WAIT;  // the condition is not known yet: the record stays
        break;
      }
      // For other condition errors the state with the larger divisor is taken, the slower rate:
      // divFalse 10 and divTrue 1 give state 0. A divisor of 0 loses this comparison, so storing
      // is not switched off by an unknown condition.
      if (s < 0) s = f->req.divFalse > f->req.divTrue ? 0 : 1;
      // Must run once per record, since it moves lastStored or the sync counter; that is why a
      // waiting condition leaves the loop before it.
      store = check_data(f, t, s);
    }
    if (store) {
      putBE32(dest, t);
      memcpy(dest + 4, f->vals + f->readIdx * f->valueBytes, f->valueBytes);
      result = (int)f->recordSize;
    }
    // Stored or dropped, the record leaves the fifo; after a drop the loop goes on with the next
    // one.
    f->ts[f->readIdx] = MF_TS_EMPTY;
    f->readIdx = (f->readIdx + 1) % f->slots;
    f->count--;
  }
  semGive(f->mutex);
  return result;
}

// Takes the pointer out of the table before freeing, so later lookups find null and the number can
// be requested again.
int fifo_data_release(uint16_t n) {
  DataFifo* f = n < MF_DATA_FIFOS ? data_mem[n].load() : nullptr;
  if (f == nullptr) return MF_ERR_NOT_ALLOCATED;
  semTake(f->mutex, WAIT_FOREVER);
  DataFifo* expected = f;
  bool mine = data_mem[n].compare_exchange_strong(expected, nullptr);
  semGive(f->mutex);
  if (!mine) return MF_ERR_NOT_ALLOCATED;
  char rn[16];
  if (seramActivePage().MEAS_APP_DEBUG == 1)
    syslogx(MF_INFO, "BLK #%d, Fifo #%d released, Raster %s, PID 0x%X", f->req.blkNum, f->req.fifoNum,
            rasterName(f->req.rasterIndex, rn, sizeof rn), f->req.pid);
  ui32_data_mem_count.fetch_sub(1);
  freeData(f);
  return 0;
}

int fifo_data_release_all(void) {
  for (uint16_t n = 0; n < MF_DATA_FIFOS; n++)
    if (data_mem[n].load() != nullptr) fifo_data_release(n);
  ui32_data_mem_count.store(0);
  // Otherwise the signals would go on showing the load of fifos that are gone.
  meas_fifo_data_init_load_vars();
  return 0;
}

// Sets any time, earlier ones included; fifo_data_advance_curr_ts only ever moves the time
// forward.
void fifo_data_set_curr_ts(uint32_t ts) { dataCurrTs.store(ts); }
void fifo_data_advance_curr_ts(uint32_t ts) {
  uint32_t cur = dataCurrTs.load();
  while (tsDiff(ts, cur) > 0 && !dataCurrTs.compare_exchange_weak(cur, ts)) {
  }
}
// The condition fifos have a current time of their own, used for their future limit and for the
// age of their newest entry.
void fifo_cond_set_curr_ts(uint32_t ts) { condCurrTs.store(ts); }
void fifo_data_time_resync(uint8_t flag) { timerserv_resynced.store(flag); }

uint32_t fifo_data_record_size(uint16_t n) {
  DataFifo* f = n < MF_DATA_FIFOS ? data_mem[n].load() : nullptr;
  return f != nullptr ? f->recordSize : 0;
}

bool fifo_data_fill(uint16_t n, uint32_t* count, uint32_t* slots) {
  DataFifo* f = n < MF_DATA_FIFOS ? data_mem[n].load() : nullptr;
  if (f == nullptr) return false;
  semTake(f->mutex, WAIT_FOREVER);
  // With latencies this leaves out the slots still waiting for delayed values.
  if (count != nullptr) *count = f->count;
  if (slots != nullptr) *slots = f->slots;
  semGive(f->mutex);
  return true;
}

// ------------------------------------------------------------ condition fifos

void fifo_condition_init(void) {
  // Lets a missing condition fifo be reported anew.
  for (auto& s : fifo_condition_invalid_state) s.store(0);
}

int fifo_condition_request(const fifo_cond_request_t* r) {
  if (r == nullptr) return MF_ERR_COND_NUM;
  if (r->condNum >= MF_COND_FIFOS) {
    syslogx(MF_ERR, "fifo_cond_request BLK #%d for Fifo #%d: MF_ERR_COND_NUM.", r->blkNum, r->condNum);
    return MF_ERR_COND_NUM;
  }
  if (cond_mem[r->condNum].load() != nullptr) {
    syslogx(MF_ERR, "fifo_cond_request BLK #%d for Fifo#%d: MF_ERR_FIFO_IN_USE.", r->blkNum, r->condNum);
    return MF_ERR_FIFO_IN_USE;
  }
  if (r->valueSize != 1 && r->valueSize != 2 && r->valueSize != 4) {
    syslogx(MF_ERR, "fifo_cond_request BLK #%d for Fifo #%d: MF_ERR_TYPE.", r->blkNum, r->condNum);
    return MF_ERR_TYPE;
  }
  CondFifo* f = new (std::nothrow) CondFifo();
  if (f != nullptr) f->mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (f == nullptr || f->mutex == SEM_ID_NULL) {
    syslogx(MF_ERR, "fifo_cond_request BLK #%d for Fifo #%d: MF_ERR_MEM_ALLOC.", r->blkNum, r->condNum);
    delete f;
    return MF_ERR_MEM_ALLOC;
  }
  // Conditions come only from the 5 ms raster, which is what the fixed period of 50 ticks relies
  // on.
  if (r->rasterIndex != 2) {
    syslogx(MF_ERR, "fifo_cond_request BLK #%d for Fifo #%d: MF_ERR_RASTER.", r->blkNum, r->condNum);
    semDelete(f->mutex);
    delete f;
    return MF_ERR_RASTER;
  }
  f->req = *r;
  f->valueSize = r->valueSize;
  for (auto& s : f->slots) s = CondSlot{MF_TS_EMPTY, 0};
  // A margin of 100 ms becomes 1000 + 400 = 1400 ticks, or 1200 when the signal comes from this
  // process. With marginMs 0 the put marks nothing at all, despite the extra ticks.
  f->marginTicks = (uint32_t)r->marginMs * 10u + (r->pid == app_pid ? 200u : 400u);
  f->offsetActive = r->offsetMs != 0;
  f->offset = r->offsetMs;
  f->periodTicks = MF_COND_PERIOD_TICKS;
  char rn[16];
  if (seramActivePage().MEAS_APP_DEBUG == 1)
    syslogx(MF_INFO, "Condition BLK #%d, Fifo #%d, Raster %s, PID 0x%X, %d deep for %d ms", r->blkNum, r->condNum,
            rasterName(r->rasterIndex, rn, sizeof rn), r->pid, MF_COND_SLOTS,
            MF_COND_SLOTS * MF_COND_PERIOD_TICKS / 10);
  CondFifo* expected = nullptr;
  if (!cond_mem[r->condNum].compare_exchange_strong(expected, f)) {
    syslogx(MF_ERR, "fifo_cond_request BLK #%d for Fifo#%d: MF_ERR_FIFO_IN_USE.", r->blkNum, r->condNum);
    semDelete(f->mutex);
    delete f;
    return MF_ERR_FIFO_IN_USE;
  }
  ui32_cond_mem_count.fetch_add(1);
  return 0;
}

int fifo_condition_put(uint8_t n, const uint8_t* rec) {
  if (n >= MF_COND_FIFOS) {
    SYSLOGX_FLOOD(MF_ERR, "fifo_condition_put Fifo #%d: MF_ERR_COND_NUM.", n);
    return MF_ERR_COND_NUM;
  }
  CondFifo* f = cond_mem[n].load();
  if (f == nullptr || rec == nullptr) {
    SYSLOGX_FLOOD(MF_ERR, "fifo_condition_put Fifo #%d: MF_ERR_FIFO_INVALID.", n);
    return MF_ERR_FIFO_INVALID;
  }
  uint32_t t = getBE32(rec);
  uint32_t v = 0;
  // The condition is true if any byte is nonzero, so the byte order of the value does not matter.
  for (uint16_t i = 0; i < f->valueSize; i++) v |= rec[4 + i];
  semTake(f->mutex, WAIT_FOREVER);
  if (t == MF_TS_EMPTY || tsDiff(t, condCurrTs.load()) > MF_FUTURE_TICKS) {
    semGive(f->mutex);
    return MF_ERR_TS_INVALID;
  }
  // Unlike a data fifo, which refuses the new record.
  if (f->count == MF_COND_SLOTS) {  // full: the oldest entry goes
    f->slots[f->readIdx].ts = MF_TS_EMPTY;
    f->readIdx = (f->readIdx + 1) % MF_COND_SLOTS;
    f->count--;
  }
  // The offset dates the state back: 20 ms turns t into t - 200. A time smaller than the offset
  // would wrap around, so that entry is left out.
  if (f->offsetActive) {
    uint32_t off = (uint32_t)f->offset * 10u;
    if (t < off) {
      semGive(f->mutex);
      return 0;
    }
    t -= off;
  }
  uint8_t state = v != 0 ? 1 : 0;
  // On a change of state the entries before it within the margin become 2, so check_conditions
  // picks the faster rate ahead of the transition. With 1400 ticks and a change at 10000, entries
  // from 8600 on are marked. The new entry keeps its own state, so the newest one is never 2.
  if (f->count > 0 && f->req.marginMs != 0) {
    uint32_t prev = (f->writeIdx + MF_COND_SLOTS - 1) % MF_COND_SLOTS;
    if (f->slots[prev].state != state) {
      uint32_t k = f->marginTicks / 10u + 1u;
      if (k > f->count) k = f->count;
      for (uint32_t i = 1; i <= k; i++) {
        CondSlot& s = f->slots[(f->writeIdx + MF_COND_SLOTS - i) % MF_COND_SLOTS];
        if (tsDiff(s.ts, t - f->marginTicks) < 0) break;
        s.state = 2;
      }
    }
  }
  f->slots[f->writeIdx] = CondSlot{t, state};
  f->writeIdx = (f->writeIdx + 1) % MF_COND_SLOTS;
  f->count++;
  semGive(f->mutex);
  return 0;
}

// Returns the state in force at time t (0, 1 or 2) or an MF_ERR code. Only MF_ERR_NOT_DUE makes
// fifo_data_get wait; the other codes let it go on at the slower rate.
int fifo_condition_check(uint8_t n, uint32_t t) {
  if (n >= MF_COND_FIFOS) {
    SYSLOGX_FLOOD(MF_ERR, "fifo_condition_check Fifo #%d: MF_ERR_COND_NUM.", n);
    return MF_ERR_COND_NUM;
  }
  if (t == MF_TS_EMPTY) {
    SYSLOGX_FLOOD(MF_ERR, "fifo_condition_check Fifo #%d: MF_ERR_TS_INVALID.", n);
    return MF_ERR_TS_INVALID;
  }
  CondFifo* f = cond_mem[n].load();
  if (f == nullptr) {
    // The flag limits the message to one per outage; while blocks are being stopped a missing fifo
    // is expected and not noted.
    if (!meas_app_get_blkstopreq() && fifo_condition_invalid_state[n].exchange(1) == 0)
      syslogx(MF_ERR, "fifo_condition_check Fifo #%d: MF_ERR_FIFO_INVALID.", n);
    return MF_ERR_FIFO_INVALID;
  }
  if (fifo_condition_invalid_state[n].exchange(0) != 0)
    syslogx(MF_INFO, "fifo_condition_check Fifo #%d: reset MF_ERR_FIFO_INVALID. error healed ", n);
  semTake(f->mutex, WAIT_FOREVER);
  int result;
  if (f->count == 0) {
    result = MF_ERR_COND_EMPTY;
  } else {
    uint32_t oldest = f->readIdx;
    uint32_t newest = (f->writeIdx + MF_COND_SLOTS - 1) % MF_COND_SLOTS;
    uint32_t tNew = f->slots[newest].ts;
    if (tsDiff(t, f->slots[oldest].ts) < 0) {
      result = MF_ERR_COND_BEFORE;
    } else if (tsDiff(t, tNew) > 0) {
      // The newest entry is older than t. Up to 200 ms behind the current time a further entry may
      // still come, so the caller waits; beyond that the condition counts as stale and no longer
      // holds up the data.
      int32_t age = tsDiff(condCurrTs.load(), tNew);
      result = age <= 0 ? MF_ERR_TS_INVALID : age < MF_COND_STALE_TICKS ? MF_ERR_NOT_DUE : MF_ERR_COND_STALE;
    } else {
      // Estimate the position from the raster period, then walk to the latest entry at
      // or before t.
      uint32_t back = (uint32_t)tsDiff(tNew, t) / f->periodTicks;
      // The limit also keeps pos from falling below 0. With 100 entries, the newest at 10000 and t
      // = 9880, back is 2 and pos 97 (time 9900), and the walk ends at 96 (time 9850).
      if (back > f->count / 2) back = f->count / 2;
      uint32_t pos = f->count - 1 - back;  // position counted from the oldest entry
      auto at = [&](uint32_t p) -> CondSlot& { return f->slots[(oldest + p) % MF_COND_SLOTS]; };
      while (pos + 1 < f->count && tsDiff(at(pos).ts, t) < 0) pos++;
      while (pos > 0 && tsDiff(at(pos).ts, t) > 0) pos--;
      result = at(pos).state;
    }
  }
  semGive(f->mutex);
  return result;
}

int fifo_condition_release(uint8_t n) {
  if (n >= MF_COND_FIFOS) {
    syslogx(MF_ERR, "fifo_cond_release Fifo #%d: MF_ERR_COND_NUM.", n);
    return MF_ERR_COND_NUM;
  }
  CondFifo* f = cond_mem[n].load();
  if (f == nullptr) return MF_ERR_NOT_ALLOCATED;
  semTake(f->mutex, WAIT_FOREVER);
  CondFifo* expected = f;
  bool mine = cond_mem[n].compare_exchange_strong(expected, nullptr);
  semGive(f->mutex);
  if (!mine) return MF_ERR_NOT_ALLOCATED;
  ui32_cond_mem_count.fetch_sub(1);
  semDelete(f->mutex);
  delete f;
  return 0;
}

void fifo_condition_release_all(void) {
  for (uint16_t n = 0; n < MF_COND_FIFOS; n++)
    if (cond_mem[n].load() != nullptr) fifo_condition_release((uint8_t)n);
  ui32_cond_mem_count.store(0);
}

// ------------------------------------------------------------ statistics

void meas_fifo_data_init_load_vars(void) {
  // Loads are collected for 20 raster indexes, but only the first 13 have a signal.
  for (int i = 0; i < 13; i++) *loadSignal(i) = 0;
  fullCtr.store(0);
  seramSignalPage.fifo_full_ctr = 0;
  for (int i = 0; i < MF_LOAD_RASTERS; i++) {
    loadMax[i].store(0);
    loadUpdated[i].store(0);
  }
}

void meas_fifo_data_update_load_vars(void) {
  for (int i = 0; i < 13; i++) {
    // A raster without a report since the last call keeps its published value. Taking the maximum
    // with exchange starts the next interval at 0.
    if (loadUpdated[i].exchange(0) == 0) continue;
    *loadSignal(i) = loadMax[i].exchange(0);
  }
  // The overflow counter is not restarted here; it runs on until the load variables are
  // initialised.
  seramSignalPage.fifo_full_ctr = fullCtr.load();
}

void meas_fifo_data_syslog(void) {
  if (ui32_data_mem_count.load() == 0) return;
  for (uint16_t n = 0; n < MF_DATA_FIFOS; n++) {
    DataFifo* f = data_mem[n].load();
    if (f == nullptr) continue;
    semTake(f->mutex, WAIT_FOREVER);
    // Only time stamp errors set this flag. A fifo that merely ran full is not reported by itself;
    // its overflow count appears beside the next time stamp error.
    if (f->newError) {
      f->newError = 0;
      syslogx(MF_WARN, "New error BLK #%d, Fifo #%d, PID 0x%X, Raster %d, type '%s': FullCnt %d, TS ErrCnt %d, LastTS %u CurTs %u",
              f->req.blkNum, f->req.fifoNum, f->req.pid, (int)f->basePeriod, f->latencyMode ? "LATENCY" : "NO_LATENCY",
              (int)f->fullCnt, (int)f->tsErrCnt, f->lastTs, dataCurrTs.load());
    }
    semGive(f->mutex);
  }
}
