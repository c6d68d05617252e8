// Logging application: the request flags and the 1 ms step, building a kind from its
// configuration, the start and stop of the kinds and their blocks, the ViviDiro
// callbacks, the drain of the raster lists into the file queue, the fast stop of the
// shutdown, fragmentation, and the shell output (see modules/logger/meas_app.h).
#include "modules/logger/meas_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "modules/apal/led.h"
#include "modules/logger/app/meas_app_int.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/fifo/meas_fifo.h"
#include "modules/logger/format/measformat.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/meas_drives.h"
#include "modules/logger/meas_nv.h"
#include "modules/logger/meascfg/meascfg.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/logger/sblk.h"
#include "modules/meas/seram.h"
#include "modules/ryncom/dynkomm/dynkomm.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/tele/tele_app.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"

#define MA_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define MA_WARN (SYSLOG_LOCAL3 | SYSLOG_WARNING)
#define MA_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)
#define MA_DEBUG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

namespace measapp {

// The request flags are atomic and may be read without this mutex. It is held where several of
// them change together, for example when the step clears reinitreq and sets hstinitreq, so that
// another holder never sees the state in between.
std::mutex reqMx;
std::atomic<uint8_t> startreq, stopreq, faststopreq, blkstopreq, reinitreq, destroyreq, running, hstinitreq,
    remoteread, powerdown, remotestopActive;
std::atomic<uint8_t> globcond[3];
// Recursive because the drain holds it while it stops an empty block, and that stop takes it again
// to unlink the block and to complete the measurement stop.
std::recursive_mutex listMx;
// Guards the configuration and blocks of one kind. Where a kind's mutex and listMx are both held
// here, the kind's mutex is taken first. Keep that order, or two tasks can block each other.
std::recursive_mutex kindMx[3];
// Not recursive: a holder may call unlinkCondLocked but not blockStopCore, which locks it for a
// condition block.
std::mutex condMx[3];
// These lists use the same rasterNext, rasterPrev and linked fields as the raster lists, so a
// block can be in a condition list or in a raster list, but not in both.
MeasBlock_t* condList[3];
PidEntry* pidList;
std::mutex pidMx;

bool enabled(void) { return cfg_system.loggingEnabled != 0; }

// A 64-bit start mask is kept as two 32-bit words. Both zero means that there is no start
// condition.
bool hasMask(const uint32_t m[2]) { return (m[0] | m[1]) != 0; }

// The tests run from the most specific type to the least, since a block may carry several type
// bits. A block with none of the first three is reported as telemetry.
const char* typeName(const MeasBlock_t* b) {
  if (b->type & MEASBLK_COND) return "COND";
  if (b->type & MEASBLK_FIFOCOND) return "FIFOCOND";
  if (b->type & MEASBLK_DATA) return "DATA";
  return "TELE";
}

const char* rasterName(const MeasBlock_t* b, char* buf, size_t size) {
  return convraster2ascii(b->blkinfo ? b->blkinfo->raster : 19, buf, size);
}

float pretriggerTime(const MeasState_t& m) { return m.cfg ? m.cfg->pretriggerTime : 0.0f; }

}  // namespace measapp

using namespace measapp;

namespace {

uint8_t stopstart;           // 0 idle, 3 stop requested by a time-stamp reset, 4 restart pending
// Stays set until the restart sequence is idle again, so a second time-stamp reset during a
// restart leads to another restart afterwards instead of being lost.
bool tsResetFlag;
std::atomic<uint8_t> timestamp_valid;  // read by the setters of other tasks
uint32_t lastValidTs;
std::atomic<uint8_t> telemetry_block_initialized;
std::atomic<uint8_t> datatimeout;  // a record was stored since the last check
// The next free data fifo number, shared by the kinds. It advances only when a fifo was granted
// and goes back to 0 when a stop completes.
uint16_t int_measfifoid;
uint16_t int_globalblockid;

uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// A request flag set under the setters' mutex (the step consumes under it too).
void setFlag(std::atomic<uint8_t>& f, uint8_t v) {
  std::lock_guard<std::mutex> g(reqMx);
  f.store(v);
}

bool isLapRaster(uint32_t r) { return r >= 11 && r <= 13; }

MeasStoreHandle storeOf(uint32_t k) { return k < 3 ? static_cast<MeasStoreHandle>(meas[k].store) : nullptr; }

// ---------------------------------------------------------------- raster lists

void linkRaster(MeasBlock_t* b) {
  std::lock_guard<std::recursive_mutex> g(listMx);
  if (b->linked) return;
  uint32_t r = b->blkinfo->raster < 20 ? b->blkinfo->raster : 19;
  // Appended, so a raster's blocks drain in configuration order.
  b->rasterNext = nullptr;
  b->rasterPrev = nullptr;
  // p points at the link to be written, first the list head and then each rasterNext. An empty
  // list and the end of a longer one therefore need no separate case.
  MeasBlock_t** p = &meas_blockList[r];
  while (*p) {
    b->rasterPrev = *p;
    p = &(*p)->rasterNext;
  }
  *p = b;
  b->linked = 1;
}

// Clears the block's own links, so a loop that may stop a block has to read rasterNext before it
// does so.
void unlinkRaster(MeasBlock_t* b) {
  std::lock_guard<std::recursive_mutex> g(listMx);
  if (!b->linked) return;
  uint32_t r = b->blkinfo->raster < 20 ? b->blkinfo->raster : 19;
  if (b->rasterPrev) b->rasterPrev->rasterNext = b->rasterNext;
  else meas_blockList[r] = b->rasterNext;
  if (b->rasterNext) b->rasterNext->rasterPrev = b->rasterPrev;
  b->rasterNext = b->rasterPrev = nullptr;
  b->linked = 0;
}

// Puts the block at the head, unlike the raster lists. The stop takes blocks from the head as
// well, until the list is empty.
void linkCond(MeasBlock_t* b) {
  std::lock_guard<std::mutex> g(condMx[b->kind]);
  if (b->linked) return;
  b->rasterPrev = nullptr;
  b->rasterNext = condList[b->kind];
  if (b->rasterNext) b->rasterNext->rasterPrev = b;
  condList[b->kind] = b;
  b->linked = 1;
}

// Caller holds condMx of the block's kind.
void unlinkCondLocked(MeasBlock_t* b) {
  if (!b->linked) return;
  if (b->rasterPrev) b->rasterPrev->rasterNext = b->rasterNext;
  else condList[b->kind] = b->rasterNext;
  if (b->rasterNext) b->rasterNext->rasterPrev = b->rasterPrev;
  b->rasterNext = b->rasterPrev = nullptr;
  b->linked = 0;
}

void releaseFifo(MeasBlock_t* b) {
  // The read callback must no longer find the number before the fifo goes.
  uint16_t f = b->dataFifo.exchange(0xFFFF);
  if (f != 0xFFFF) fifo_data_release(f);
}

// ---------------------------------------------------------------- ViviDiro callbacks

uint16_t readCb(uint32_t status, const void* data, uintptr_t ctx) {
  MeasBlock_t* b = reinterpret_cast<MeasBlock_t*>(ctx);
  if (status != GW_ST_OK || data == nullptr || b == nullptr) return 0;
  const uint8_t* slot = static_cast<const uint8_t*>(data);
  if (b->type & MEASBLK_COND) {
    // The stop frees condBuf under the same mutex. Without it, the copy could write into a buffer
    // that has just been released.
    std::lock_guard<std::mutex> g(condMx[b->kind]);
    if (b->condBuf == nullptr) return 0;
    memcpy(b->condBuf, slot, b->blkinfo->slotSize);
    // Replaces the -128 that marks a condition block without a sample.
    b->condState.store(1);
    return 1;
  }
  if (b->type & MEASBLK_TELE) {
    if (b->teleBuf == nullptr) return 0;
    memcpy(b->teleBuf, slot, b->teleLen);
    return 1;
  }
  uint16_t fifo = b->dataFifo;
  if (fifo == 0xFFFF) return 0;
  // The step sets the fifos' current time once per 1 ms; while a step takes longer (a
  // file switch), slots of now would look more than 100 ms ahead and be refused.
  fifo_data_advance_curr_ts(time_getTimestamp());
  fifo_data_put(fifo, slot);
  return 1;
}

uint16_t stopCb(uint32_t, const void*, uintptr_t) { return 0; }

std::atomic<uint32_t> pendingLinks;

// Handles the answer to a list start. Replies of every status count in replyCnt, and a status that
// is neither OK nor offline also counts in replyErrCnt. Offline clears RUNNING but keeps SETUP, so
// the block can still be stopped in full.
uint16_t startCb(uint32_t status, const void*, uintptr_t ctx) {
  MeasBlock_t* b = reinterpret_cast<MeasBlock_t*>(ctx);
  if (b == nullptr || b->owner == nullptr) return 0;
  MeasState_t& m = *b->owner;
  m.replyCnt.fetch_add(1);
  if (status == GW_ST_OK) {
    // The old bits show whether this is the block's first successful answer. A node that comes
    // back after being offline answers again, and without this check its status block would be
    // counted twice.
    uint16_t old = b->runState.fetch_or(MEASRUN_SETUP | MEASRUN_RUNNING);
    b->runState.fetch_and((uint16_t)~(MEASRUN_OFFLINE | MEASRUN_ERROR));
    if (!(old & MEASRUN_SETUP) && (b->type & MEASBLK_SB)) {
      if (b->blkinfo->raster == 12) {
        m.sbBlkCnt.fetch_add(1);
        if (b->pid >= 1 && b->pid <= 256) {
          // PIDs 1 to 256 map to bits 0 to 255 of the kind's bitmap. PID 40, for example, is bit
          // 39, which is bit 7 of word 1. Other PIDs are counted but get no bit.
          uint32_t bit = (uint32_t)b->pid - 1u;
          ALL_SBLK_CONTROLLERS.words[b->kind][bit / 32] |= 1u << (bit % 32);
        }
      } else if (b->blkinfo->raster == 11) {
        m.lrBlkCnt.fetch_add(1);
      }
    }
    // Linked by the rMeas task (linkPending): the client holds its own lock while it
    // calls back, and the drain holds the list lock while it kills lists.
    if ((b->type & MEASBLK_DATA) && !(b->type & (MEASBLK_COND | MEASBLK_TELE)) && !b->linked &&
        !b->linkPending.exchange(1))
      pendingLinks.fetch_add(1);
  } else if (status == GW_ST_OFFLINE || status == GW_ST_PIDLOST) {
    b->runState.fetch_or(MEASRUN_OFFLINE);
    b->runState.fetch_and((uint16_t)~MEASRUN_RUNNING);
  } else {
    b->runState.fetch_or(MEASRUN_ERROR);
    m.replyErrCnt.fetch_add(1);
  }
  return 0;
}

// Links the blocks whose start was answered into the lists of their rasters.
void linkPending(void) {
  if (pendingLinks.load() == 0) return;
  // Cleared before the scan, not after it. startCb marks the block first and then raises the
  // counter, so an answer that arrives behind the scan position leaves the counter nonzero and is
  // picked up by the next call.
  pendingLinks.store(0);
  for (uint32_t k = 0; k < 3; k++)
    for (uint32_t i = 0; meas[k].blocks && i < meas[k].blockTotal; i++) {
      MeasBlock_t* b = &meas[k].blocks[i];
      // SETUP is checked again because a block may have been stopped between its answer and this
      // scan. Such a block must not enter a list.
      if (b->linkPending.exchange(0) && (b->runState.load() & MEASRUN_SETUP)) linkRaster(b);
    }
}

// ---------------------------------------------------------------- building a kind

uint32_t dataTimeout(uint32_t r) {
  static const uint16_t t[13] = {500, 250, 100, 50, 25, 10, 5, 3, 2, 2, 0, 0, 0};
  if (r < 13) return t[r];
  if (r >= 14 && r <= 18) return 500;
  return 2;
}

// Also cleans up a half-built kind, so every resource may be absent. The client is disconnected
// first, because its callbacks carry block pointers. The blocks go before the configuration,
// because their blkinfo points into it.
void releaseKind(uint32_t k) {
  MeasState_t& m = meas[k];
  if (m.gw) gw_disconnect(m.gw);
  m.gw = nullptr;
  for (uint32_t i = 0; m.blocks && i < m.blockTotal; i++) {
    MeasBlock_t& b = m.blocks[i];
    // A refused block has no usable frame store, since it was turned away before its store was
    // built or because building it failed.
    if ((b.type & MEASBLK_DATA) && !(b.type & MEASBLK_REFUSED)) MeasAppStore_deinitData(&b.store);
    releaseFifo(&b);
    if (b.sbBuf) sb_per_buffer_release(b.sbBuf);
    buffer_release(b.condBuf);
    buffer_release(b.teleBuf);
  }
  delete[] m.blocks;
  m.blocks = nullptr;
  m.blockTotal = 0;
  if (m.cfg) meas_app_free_MEASConfiguration(m.cfg);
  m.cfg = nullptr;
  free(const_cast<uint8_t*>(m.cfgImage));
  m.cfgImage = nullptr;
  m.cfgImageLen = 0;
  m.storedFrames = 0;
  m.state.fetch_and((uint16_t)~1u);
  if (m.hst) meas_app_hst_stop((int)k);
  m.hst = nullptr;
  if (m.store) meas_app_PreTrigDelete(storeOf(k));
  m.store = nullptr;
  memset(ALL_SBLK_CONTROLLERS.words[k], 0, sizeof ALL_SBLK_CONTROLLERS.words[k]);
}

// The blocks come zeroed from the allocation, so only other values are set here. The block keeps
// pointers to its kind and to its configuration entry, and both must outlive it. No fifo is
// 0xFFFF, no condition sample is -128, and no lap stamp is all ones.
void initBlock(MeasState_t& m, uint32_t k, MeasBlock_t& b, const BlkInfo_t* bi, uint16_t no, uint8_t type) {
  b.blkNo = no;
  b.kind = (uint8_t)k;
  b.type = type;
  b.blkinfo = bi;
  b.recordSize = bi->slotSize;
  b.owner = &m;
  b.startMask[0] = (uint32_t)bi->startMask;
  b.startMask[1] = (uint32_t)(bi->startMask >> 32);
  b.pid = bi->pid;
  b.dataFifo = 0xFFFF;
  b.condState.store(-128);
  b.fileLapTs = 0xFFFFFFFFu;
}

// Why a block of kind k cannot be built (null: it can); *valSize gets the value size the
// reason names. Its values go through a data fifo (and, on a sub-millisecond raster,
// the index table of the frame), its slots through a data path.
const char* blockRefusal(const BlkInfo_t* bi, uint8_t type, char* buf, size_t size, uint32_t* valSize) {
  uint32_t bytes = 0;
  for (uint32_t c = 0; c < bi->chanCount && c < MEAS_REQ_WORDS; c++) {
    uint32_t v = bi->valSize[c];
    bytes += v;
    if ((type & MEASBLK_DATA) && v != 1 && v != 2 && v != 4) {
      *valSize = v;
      return meas_app_isHighSpeedRaster(bi->raster)
                 ? "the high-speed index table takes only 4-, 2- and 1-byte values"
                 : "the data fifo takes only 1-, 2- and 4-byte values";
    }
  }
  *valSize = bytes;
  const uint32_t slots = (type & MEASBLK_DATA) ? meas_app_getslotnum(bi->raster) : 4;
  if (bi->raster != MEAS_RASTER_NONE && dynkomm_check_geometry(slots, bi->slotSize) == 0) {
    if (bi->slotSize > DYNKOMM_SLOT_MAX)
      snprintf(buf, size, "slot of %u bytes (%u samples) above the data path's limit of %u bytes",
               (unsigned)bi->slotSize, (unsigned)bi->samplesPerSlot, (unsigned)DYNKOMM_SLOT_MAX);
    else
      snprintf(buf, size, "%u slots of %u bytes refused by the data path", (unsigned)slots, (unsigned)bi->slotSize);
    return buf;
  }
  return nullptr;
}

// A block that cannot be built is left out alone: it is never started, and the line
// names it, its raster, the value size and the reason.
void refuseBlock(uint32_t k, MeasBlock_t& b, uint32_t valSize, const char* why) {
  const BlkInfo_t* bi = b.blkinfo;
  b.type |= MEASBLK_REFUSED;
  syslogx(MA_ERR, "meas_app_measinit(): m0%u BLK #%u '%s' raster %s, value size %u: refused, %s", (unsigned)k + 1,
          (unsigned)b.blkNo, bi->name, meas_app_rasterXmlName(bi->raster), (unsigned)valSize, why);
}

// Loads and builds kind k; false leaves it unconfigured.
bool buildKind(uint32_t k) {
  MeasState_t& m = meas[k];
  uint32_t len = 0;
  MeasConfiguration_t* cfg = meas_app_get_MEASConfiguration(k, &len);
  if (cfg == nullptr) return false;
  uint32_t imgLen = 0;
  char* img = k != 1 ? meas_app_get_QFSConfiguration(k, &imgLen) : nullptr;
  uint32_t n = (uint32_t)cfg->blockCount + cfg->condCount;
  // The empty parentheses zero every block, which initBlock relies on. The nothrow form gives null
  // instead of an exception, so the failure can be logged and the configuration freed.
  MeasBlock_t* blocks = n ? new (std::nothrow) MeasBlock_t[n]() : nullptr;
  if (n && blocks == nullptr) {
    syslogx(MA_ERR, "meas_app_measinit(): m0%u no memory for %u blocks", (unsigned)k + 1, (unsigned)n);
    meas_app_free_MEASConfiguration(cfg);
    free(img);
    return false;
  }
  m.cfg = cfg;
  m.cfgImage = reinterpret_cast<const uint8_t*>(img);
  m.cfgImageLen = img ? imgLen : 0;
  m.blocks = blocks;
  m.blockTotal = n;
  m.startMask[0] = (uint32_t)cfg->globStartMask;
  m.startMask[1] = (uint32_t)(cfg->globStartMask >> 32);
  m.chanCount = 0;
  m.fastestRaster = 19;
  m.blkCnt[0] = cfg->blockCount;
  m.blkCnt[1] = m.blkCnt[2] = 0;
  bool ok = true;
  uint32_t refused = 0;
  for (uint32_t i = 0; i < cfg->blockCount; i++) {
    const BlkInfo_t* bi = &cfg->blocks[i];
    uint8_t type = k == 1 ? MEASBLK_TELE : MEASBLK_DATA;
    // Rasters 11 and 12 carry status blocks. Their records take a separate path in the drain and
    // need the buffer requested below.
    if (k != 1 && (bi->raster == 11 || bi->raster == 12)) type |= MEASBLK_SB;
    MeasBlock_t& b = blocks[i];
    initBlock(m, k, b, bi, (uint16_t)(i + 1), type);
    char why[128];
    uint32_t valSize = 0;
    if (const char* r = blockRefusal(bi, type, why, sizeof why, &valSize)) {
      refuseBlock(k, b, valSize, r);
      refused++;
      continue;
    }
    if (type & MEASBLK_SB) {
      b.sbBuf = sb_per_buffer_request(bi->slotSize);
      if (b.sbBuf == nullptr) {
        refuseBlock(k, b, valSize, "no memory for its status-block buffer");
        refused++;
        continue;
      }
    }
    if (type & MEASBLK_DATA) {
      uint32_t slot = bi->slotSize ? bi->slotSize : 1;
      // The number of slots in a 4096-byte frame, capped at 255. Slots of 100 bytes give 40 per
      // frame, while slots of 8 bytes would give 512 and are limited to 255.
      uint32_t perFrame = 4096 / slot;
      if (perFrame > 255) perFrame = 255;
      if (MeasAppStore_initData(&b.store, perFrame, 4096, slot, bi->samplesPerSlot, bi->adrCount[0],
                                bi->adrCount[1], bi->adrCount[2]) != 0) {
        refuseBlock(k, b, valSize, "its frame could not be built");
        if (b.sbBuf) sb_per_buffer_release(b.sbBuf);
        b.sbBuf = nullptr;
        refused++;
        continue;
      }
      MeasFrame_setPhase(b.store.frame, i);  // the blocks' frames fill in different steps
    }
    // Reached only by blocks that were built, so refused ones add neither channels nor a raster to
    // the kind's figures.
    m.chanCount += bi->chanCount;
    if (bi->raster < m.fastestRaster) m.fastestRaster = bi->raster;
  }
  // Condition blocks follow the data blocks in the same array and continue their numbering. With
  // 10 data blocks, the first condition block has index 10 and number 11.
  for (uint32_t i = 0; i < cfg->condCount; i++)
    initBlock(m, k, blocks[cfg->blockCount + i], &cfg->conds[i], (uint16_t)(cfg->blockCount + i + 1), MEASBLK_COND);
  gw_callback_list_t cbl{};
  cbl.rec[GW_CB_READ] = {readCb, 100};
  cbl.rec[GW_CB_STOP] = {stopCb, 100};
  cbl.rec[GW_CB_START] = {startCb, 100};
  m.gw = gw_connect(&cbl);
  if (m.gw == nullptr) ok = false;
  if (ok && (k == 0 || k == 2)) {
    // A kind without a global start condition is never armed or triggered: its store
    // must not buffer.
    float pt = hasMask(m.startMask) ? cfg->pretriggerTime : 0.0f;
    m.store = meas_app_PreTrigInit((int)k, pt > 0 ? pt : 0.0f);
    if (m.store == nullptr) {
      syslogx(MA_ERR, "meas_app_measinit(): m0%u no store, measurement not configured", (unsigned)k + 1);
      ok = false;
    }
  }
  if (!ok) {
    syslogx(MA_ERR, "meas_app_measinit(): m0%u could not be built", (unsigned)k + 1);
    releaseKind(k);
    return false;
  }
  m.state.fetch_or(1u);
  syslogx(MA_INFO, "meas_app_measinit(): m0%u configured, %u blocks, %u condition blocks", (unsigned)k + 1,
          (unsigned)cfg->blockCount, (unsigned)cfg->condCount);
  if (refused)
    syslogx(MA_WARN, "meas_app_measinit(): m0%u records without %u refused blocks", (unsigned)k + 1, (unsigned)refused);
  return true;
}

// ---------------------------------------------------------------- stopping

// Steps 1 to 6 of a block stop. False: the block was never set up (only logged).
bool blockStopCore(MeasBlock_t* b, bool force) {
  // The list is killed before the fifo and buffers are released, so that the source of new slots
  // is shut off first.
  if (b->runState.load() & MEASRUN_REQUESTED) {
    gw_kill_list(b->listHandle);
    b->listHandle = 0;
    b->runState.fetch_and((uint16_t)~MEASRUN_REQUESTED);
  }
  char rb[16];
  unsigned ch = b->blkinfo ? b->blkinfo->chanCount : 0;
  if (!(b->runState.load() & MEASRUN_SETUP) && !(b->type & MEASBLK_COND) && !force) {
    syslogx(MA_ERR,
            "<meas_app_blockstop> blockstop RETURNED!: m0%d PID: 0x%X, Type: %s, BLK #%d, Ch #%d, Raster: %s, "
            "blk_setup %d",
            b->kind + 1, b->pid, typeName(b), b->blkNo, ch, rasterName(b, rb, sizeof rb), 0);
    // Its list is gone; the fifo it got for the list goes too, or the next start could
    // not have it again.
    releaseFifo(b);
    return false;
  }
  // Clears all run bits in one step and keeps the old ones, which decide below whether the block
  // had been counted in startCb.
  uint16_t old = b->runState.exchange(0);
  b->linkPending.store(0);
  MeasState_t& m = *b->owner;
  if (b->type & MEASBLK_DATA) releaseFifo(b);
  if (b->type & MEASBLK_FIFOCOND) fifo_condition_release(b->condFifo);
  if (b->type & MEASBLK_SB) {
    b->sbFlags &= ~3u;
    if (old & MEASRUN_SETUP) {
      std::atomic<uint32_t>& c = b->blkinfo->raster == 12 ? m.sbBlkCnt : m.lrBlkCnt;
      uint32_t v = c.load();
      // Lowers the counter by one but never below zero. A plain subtraction could wrap to a huge
      // count if a new start had reset the counter in between.
      while (v > 0 && !c.compare_exchange_weak(v, v - 1)) {
      }
    }
  }
  if (b->type & MEASBLK_COND) {
    std::lock_guard<std::mutex> g(condMx[b->kind]);
    unlinkCondLocked(b);
    buffer_release(b->condBuf);
    b->condBuf = nullptr;
    b->condState.store(-128);
    b->condCnt = 0;
  }
  if (b->type & MEASBLK_TELE) {
    buffer_release(b->teleBuf);
    b->teleBuf = nullptr;
  } else if (!(b->type & MEASBLK_COND)) {
    unlinkRaster(b);
  }
  if (seramActivePage().MEAS_APP_DEBUG == 1)
    syslogx(MA_DEBUG, "<meas_app_blockstop> blockstop: m0%d PID: 0x%X, Type: %s, BLK #%d, Ch #%d, Raster: %s",
            b->kind + 1, b->pid, typeName(b), b->blkNo, ch, rasterName(b, rb, sizeof rb));
  // The file is closed last, after the block has left its list, so the drain no longer finds the
  // block there and stores nothing more into that file.
  if ((b->type & MEASBLK_DATA) && b->store.file) meas_app_close_file(b, MEAS_CLOSE_PERIOD);
  return true;
}

// Kills what is left of a stopped kind: its lists, fifos of blocks whose node never
// answered, the started mode.
void finishKind(uint32_t k) {
  MeasState_t& m = meas[k];
  if (m.gw) gw_kill_all_lists(m.gw);
  for (uint32_t i = 0; m.blocks && i < m.blockTotal; i++) {
    MeasBlock_t& b = m.blocks[i];
    // A block still linked at this point is left alone. The caller gets here only once the raster
    // lists are empty, so this concerns condition blocks.
    if (b.linked) continue;
    releaseFifo(&b);
    b.listHandle = 0;
    b.runState.store(0);
  }
}

// Completion of a measurement stop (fromBlock false) or of a block stop.
uint16_t completeStop(uint8_t keepTele, bool fromBlock) {
  std::lock_guard<std::recursive_mutex> g(listMx);
  bool main = false, lap = false;
  // Lap rasters 11 to 13 are looked at separately from the others, because status blocks may
  // outlast the normal blocks.
  for (uint32_t r = 0; r < 20; r++)
    if (meas_blockList[r]) (isLapRaster(r) ? lap : main) = true;
  if (main) {
    blkstopreq.store(1);
    return 0xFFFF;
  }
  if (lap) {
    // Bit 2 of sbFlags keeps drainList from stopping a status block. It is dropped for kinds that
    // have written no file, so the next drain can stop those blocks.
    for (uint32_t r = 11; r <= 13; r++)
      for (MeasBlock_t* b = meas_blockList[r]; b; b = b->rasterNext)
        if (b->owner && !b->owner->fileWritten.load()) b->sbFlags &= ~2u;
    blkstopreq.store(1);
    syslogx(MA_ERR, "meas_app_measstop RETURN all_special_blk_stopped, blkstopreq!!");
    return 0xFFFF;
  }
  if (fromBlock) {
    bool any = false;
    for (uint32_t k = 0; k < 3; k++)
      if (meas[k].fileWritten.exchange(0)) any = true;
    if (any) LapOutFra_setFragmentTrig(0);
  }
  for (uint32_t k = 0; k < 3; k++) {
    // Telemetry runs on when the caller keeps it, and also when the stop is completed by a single
    // block, so its lists and mode stay untouched.
    if (k == 1 && (keepTele || fromBlock)) continue;
    finishKind(k);
    meas[k].mode.fetch_and(~3u);
  }
  meas_app_PreTrigMeasStop(fromBlock ? 0 : keepTele);
  int_measfifoid = 0;
  blkstopreq.store(0);
  meas_led_clr_status(0x400000);
  return 0xFFFF;
}

// ---------------------------------------------------------------- external node list

PidEntry* add2pidlist(MeasBlock_t* b, uint16_t pid) {
  PidEntry* e = static_cast<PidEntry*>(calloc(1, sizeof(PidEntry)));
  if (e == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(pidMx);
  e->blk = b;
  e->pid = pid;
  e->next = pidList;
  if (pidList) pidList->prev = e;
  pidList = e;
  return e;
}

// Frees the entries, except telemetry ones when keepTele is set, and relinks the survivors in
// their old order. The entries point at blocks, so this has to happen before the blocks of a kind
// are deleted.
void pidlistDelete(uint8_t keepTele) {
  std::lock_guard<std::mutex> g(pidMx);
  PidEntry* keep = nullptr;
  PidEntry* last = nullptr;
  for (PidEntry* e = pidList; e;) {
    PidEntry* next = e->next;
    if (e->blk && !(keepTele && (e->blk->type & MEASBLK_TELE))) {
      free(e);
    } else {
      e->prev = last;
      e->next = nullptr;
      if (last) last->next = e;
      else keep = e;
      last = e;
    }
    e = next;
  }
  pidList = keep;
}

// ---------------------------------------------------------------- drain

void drainList(uint32_t r) {
  std::lock_guard<std::recursive_mutex> g(listMx);
  const bool lap = r == 11 || r == 12;
  uint8_t buf[4100];
  for (MeasBlock_t* b = meas_blockList[r]; b;) {
    // Read in advance, because stopping b below clears its links.
    MeasBlock_t* next = b->rasterNext;
    if (b->dataFifo == 0xFFFF) {
      b = next;
      continue;
    }
    MeasState_t& m = *b->owner;
    int res;
    for (;;) {
      uint32_t t = 0;
      res = fifo_data_get(b->dataFifo, buf, sizeof buf, lap ? 0 : 1, lap ? nullptr : &t);
      if (res < 1) break;
      // On rasters 11 and 12 the time stamp is the first four bytes of the slot itself, most
      // significant first. On the others the fifo delivers it separately.
      if (lap) t = be32(buf);
      b->dataTs = t;
      uint32_t zero = 0;
      // Only the first record with a nonzero stamp replaces the 0, so the start line appears once
      // per measurement even though several blocks compete for it.
      if (t != 0 && m.firstDataTs.compare_exchange_strong(zero, t))
        syslogx(MA_INFO, "meas_app_saveblock(): starting measurement m0%d with timestamp: %d", b->kind + 1, (int)t);
      // Checked for every record, so a shutdown does not wait until all fifos are empty. The next
      // call of meas_app_saveblock carries out the fast stop.
      if (faststopreq.load()) return;
      if (b->type & MEASBLK_SB) {
        meas_app_store_block_sb(b, buf);
      } else {
        b->fileLapTs = LapOutFra_getTimeStamp();
        meas_app_store_block(b, buf);
      }
      m.storedFrames.fetch_add(1);
      datatimeout.store(1);
    }
    // Not due means that the fifo still holds records for later, so the block must stay. Any other
    // result below 1 ends the block if its kind is stopping, except a status block whose hold bit
    // is set.
    if (res == MF_ERR_NOT_DUE) {
      if (b->store.file) meas_app_store_block_close_check_only(b);
    } else if (m.mode.load() & 2u) {
      if (!(b->type & MEASBLK_SB) || !(b->sbFlags & 2u)) meas_app_blockstop(b);
    }
    b = next;
  }
}

}  // namespace

// ---------------------------------------------------------------- public

void* buffer_request(uint16_t size) {
  if (size == 0) return nullptr;
  void* p = calloc(1, size);
  if (p == nullptr) syslogx(MA_ERR, "buffer_request malloc failed");
  return p;
}

void buffer_release(void* p) { free(p); }

// Bits 0 to 6 are the pending requests and bit 7 is running, so a mask of 0x7F asks whether any
// request is open regardless of a running measurement. A start request while running reads 0x88.
uint32_t meas_app_get_flags(void) {
  return (uint32_t)stopreq.load() | (uint32_t)reinitreq.load() << 1 | (uint32_t)destroyreq.load() << 2 |
         (uint32_t)startreq.load() << 3 | (uint32_t)blkstopreq.load() << 4 | (uint32_t)faststopreq.load() << 5 |
         (uint32_t)hstinitreq.load() << 6 | (uint32_t)running.load() << 7 |
         (uint32_t)(meas_app_get_remotectrl_remotestart_lock() ? 1 : 0) << 8 |
         (uint32_t)(meas_app_get_remotestop_active() ? 1 : 0) << 9 | (uint32_t)(remoteread.load() ? 1 : 0) << 10;
}

uint8_t meas_app_get_blkstopreq(void) { return blkstopreq.load(); }
uint8_t meas_app_get_powerdown(void) { return powerdown.load(); }

void meas_app_ini(void) {
  meas_nv_start();  // the counters' and the lap history's NV writes leave their callers' paths
  // The lap history from NV now, not at the first status block (a lap trigger or the
  // fast stop): a device's first run initialises it here, long before anything waits
  // for its 257 stores.
  sb_lapstack_check_read();
  cfg_meas_setPartition();
  MeasAppStore_init();
  {
    std::lock_guard<std::mutex> g(reqMx);
    powerdown = 0;
    stopstart = 0;
    startreq = stopreq = faststopreq = blkstopreq = destroyreq = running = hstinitreq = 0;
    // Sets off the whole start-up. The step turns this request into hstinitreq and then startreq,
    // so with logging disabled nothing is built or started.
    reinitreq = enabled() ? 1 : 0;
  }
  if (cfg_system.id1 == 0) meas_led_set_status(0x800000);
  meas_fifo_data_init_load_vars();
  meas_app_remote_ini();
}

// A start request is not dropped while a condition is missing. It stays set and is checked again
// in every step, until the lap state and the time stamp are valid too.
uint8_t meas_app_startreq_condition(void) {
  // Not while blocks of the last stop still drain: they would be requested twice.
  return startreq.load() == 1 && blkstopreq.load() == 0 && LapOutFra_isValid() && timestamp_valid == 1 ? 1 : 0;
}

void meas_app_measinit(void) {
  bool anyConfigured = false;
  for (uint32_t k = 0; k < 3; k++)
    if (meas[k].state.load() & 1u) anyConfigured = true;
  // Numbers restart only if no kind keeps its configuration, since the blocks of a kept kind may
  // still hold fifos.
  if (!anyConfigured) int_measfifoid = 0;
  int_globalblockid = 0;
  memset(&ALL_SBLK_CONTROLLERS, 0, sizeof ALL_SBLK_CONTROLLERS);
  for (uint32_t k = 0; k < 3; k++) {
    std::lock_guard<std::recursive_mutex> g(kindMx[k]);
    if (meas[k].state.load() & 1u) continue;  // keeps its configuration, store and handles
    meas[k].hst = nullptr;
    meas[k].store = nullptr;
    if (enabled()) buildKind(k);
  }
}

uint8_t meas_app_hstinit(void) { return 1; }

// Returns 0xFFFF when the list was requested and 0 when the block was left out or refused. The
// list does not run yet: meas_app_measstart starts the lists of a kind together, and startCb
// receives the answers.
uint16_t meas_app_blockstart(MeasBlock_t* b) {
  const BlkInfo_t* bi = b->blkinfo;
  if ((b->type & MEASBLK_REFUSED) || bi->reqLen == 0 || bi->reqLen == 4) return 0;
  b->runState.store(0);
  if (bi->raster == 19) return 0;
  MeasState_t& m = *b->owner;
  uint16_t listType, divisor, slots;
  if (b->type & (MEASBLK_COND | MEASBLK_TELE)) {
    listType = 0;
    divisor = 1;
    slots = 4;
    if (b->type & MEASBLK_COND) {
      b->condCnt = 0;
      b->condState.store(-128);
      {
        // The old buffer is exchanged under the mutex, because readCb may be copying into it.
        std::lock_guard<std::mutex> g(condMx[b->kind]);
        buffer_release(b->condBuf);
        b->condBuf = static_cast<uint8_t*>(buffer_request((uint16_t)bi->slotSize));
      }
      linkCond(b);
    } else {
      buffer_release(b->teleBuf);
      b->teleLen = bi->slotSize;
      b->teleBuf = static_cast<uint8_t*>(buffer_request((uint16_t)bi->slotSize));
    }
  } else {
    listType = 3;
    // A block that follows the global start condition runs from its start unless the
    // check starts it (its kind is held without a pretrigger); a block with its own
    // mask waits for the check.
    bool held = (m.state.load() & 2u) != 0 && pretriggerTime(m) <= 0;
    // 1 runs the list from its start, 0 sets it up halted. A block with its own mask gets 0. A
    // block without one gets 0 only while its kind waits for the global condition with no
    // pretrigger time. With a pretrigger time it must run, so that there is data from before the
    // trigger.
    divisor = !hasMask(b->startMask) && !held ? 1 : 0;
    slots = meas_app_getslotnum(bi->raster);
  }
  if (b->type & MEASBLK_FIFOCOND) divisor = 1;
  if (b->type & MEASBLK_SB) {
    if (bi->raster == 12) {
      // Raster 12 runs from the start whatever the masks say, and its list type becomes 3 + 4 = 7.
      divisor = 1;
      listType += 4;
      b->runState.fetch_or(MEASRUN_LAPSB);
    }
    b->sbFlags &= ~3u;
  }
  // Keeps the run state in line with the divisor, as meas_app_set_blockspeed does for later
  // changes.
  if (divisor == 0) b->runState.fetch_or(MEASRUN_HALTED);
  char rb[16];
  if (b->type & MEASBLK_DATA) {
    // The fifo is requested before the list, so that the first slot already finds a place to go.
    // Without a fifo no list is requested.
    fifo_data_request_t req{};
    req.fifoNum = int_measfifoid;
    req.chanCount = (uint16_t)(bi->chanCount < MF_MAX_CHANNELS ? bi->chanCount : MF_MAX_CHANNELS);
    for (uint16_t c = 0; c < req.chanCount; c++) req.elemSize[c] = bi->valSize[c];
    req.rasterIndex = (uint16_t)bi->raster;
    req.divFalse = req.divTrue = 1;
    req.pid = b->pid;
    req.blkNum = b->blkNo;
    int r = fifo_data_request(&req);
    if (r != 0) {
      syslogx(MA_ERR, "meas_app_blockstart(): m0%d BLK #%d PID 0x%X Raster %s: data fifo #%u refused (%d)",
              b->kind + 1, b->blkNo, b->pid, rasterName(b, rb, sizeof rb), (unsigned)req.fifoNum, r);
      b->runState.store(0);
      return 0;
    }
    // The number is used up only on success. After a refusal, the next block tries the same
    // number.
    b->dataFifo = int_measfifoid++;
  }
  magicNumber_t h = gw_setup_list(m.gw, reinterpret_cast<const uint32_t*>(bi->req), reinterpret_cast<uintptr_t>(b),
                                  (uint16_t)bi->reqLen, (uint16_t)bi->raster, b->pid, 1, listType, divisor, slots,
                                  (uint16_t)bi->slotSize, dataTimeout(bi->raster));
  if (h == 0) {
    syslogx(MA_ERR, "meas_app_blockstart(): m0%d BLK #%d PID 0x%X Raster %s: list request failed", b->kind + 1,
            b->blkNo, b->pid, rasterName(b, rb, sizeof rb));
    // Undoes what was done for the block before the failed request, so it neither holds a fifo nor
    // stays in the condition list.
    releaseFifo(b);
    if (b->type & MEASBLK_COND) {
      std::lock_guard<std::mutex> g(condMx[b->kind]);
      unlinkCondLocked(b);
    }
    b->runState.store(0);
    return 0;
  }
  b->listHandle = h;
  b->runState.fetch_or(MEASRUN_REQUESTED);
  m.reqCnt.fetch_add(1);
  return 0xFFFF;
}

uint16_t meas_app_measstart(void) {
  // A file that the writers wrote after the last stop's look at the counters (late data
  // of a stopped or destroyed measurement) holds the current fragment's name: the new
  // measurement starts the next fragment rather than find its file names taken.
  bool written = false;
  for (uint32_t k = 0; k < 3; k++)
    if (meas[k].fileWritten.exchange(0)) written = true;
  if (written) LapOutFra_setFragmentTrig(0);
  MeasAppStore_forgetClosedNames();
  LapOutFraState_t s{};
  LapOutFra_getState(&s);
  syslogx(MA_INFO, "Measstart with Outing %d (0x%X), Lap %d (0x%X), AbsLap %d (0x%X), Frag %d (0x%X)", s.outing,
          s.outing, s.lap, s.lap, s.absLap, s.absLap, s.fragment, s.fragment);
  fifo_condition_init();
  // Read before the loops, because the flag is set at the end. Telemetry survives a normal stop,
  // and starting it again would request its lists twice.
  const bool teleRunning = telemetry_block_initialized.load() != 0;
  for (uint32_t k = 0; k < 3; k++) {
    std::lock_guard<std::recursive_mutex> g(kindMx[k]);
    MeasState_t& m = meas[k];
    if (m.cfg == nullptr || (k == 1 && teleRunning)) continue;
    m.mode.fetch_and(~2u);
    m.storedFrames = m.reqCnt = m.replyCnt = m.replyErrCnt = 0;
    m.condStopped = m.fifoCondStopped = 0;
    for (auto& f : m.further) f = 0;
    m.sbBlkCnt = m.lrBlkCnt = 0;
    m.condBits[0] = m.condBits[1] = 0;
    m.fileWritten = 0;
    // With a global start mask the kind begins in the waiting state, bit 2. Without one, its
    // global condition counts as met at once, except for kind 1, which has no such flag here.
    if (hasMask(m.startMask)) {
      m.state.fetch_or(2u);
    } else {
      m.state.fetch_and((uint16_t)~2u);
      if (k != 1) globcond[k] = 1;
    }
    char rb[16];
    for (uint32_t i = 0; i < m.blockTotal; i++) {
      MeasBlock_t* b = &m.blocks[i];
      if (seramActivePage().MEAS_APP_DEBUG == 1)
        syslogx(MA_DEBUG, "<meas_app_measstart> blockstart: m0%d PID: 0x%X, Type: %s, BLK #%d, Ch #%d, Raster: %s",
                (int)k + 1, b->pid, typeName(b), b->blkNo, (int)b->blkinfo->chanCount, rasterName(b, rb, sizeof rb));
      if (b->type & MEASBLK_REFUSED) continue;
      // Nothing on this board copies a sub-millisecond raster: such a list is served,
      // but no slot ever comes.
      if (meas_app_isHighSpeedRaster(b->blkinfo->raster))
        syslogx(MA_WARN, "meas_app_measstart(): m0%d BLK #%d '%s' PID 0x%X raster %s: this device samples no "
                "sub-millisecond raster, the block gets no record", (int)k + 1, b->blkNo, b->blkinfo->name, b->pid,
                meas_app_rasterXmlName(b->blkinfo->raster));
      // Entered before the start, so a block whose node never answers appears in the PID error
      // output.
      add2pidlist(b, b->pid);
      meas_app_blockstart(b);
    }
    // Kind 1's frame telemetry is started by the telemetry test piece (tele_seam.h)
    // until telemetry takes its block table from this configuration.
    m.mode.fetch_or(1u);
    m.firstDataTs = 0;
  }
  for (uint32_t k = 0; k < 3; k++) {
    if (meas[k].gw == nullptr || (k == 1 && teleRunning)) continue;
    // Called after all blocks of all kinds have requested their lists, not after each block.
    gw_start_all(meas[k].gw);
    meas_led_set_status(0x400000);
  }
  // Picks up answers that have already arrived, so those blocks can be drained without waiting for
  // the next step.
  linkPending();
  telemetry_block_initialized = 1;
  return 0xFFFF;
}

uint8_t meas_app_set_blockspeed(MeasBlock_t* b, uint16_t speed) {
  uint8_t r = gw_list_speed(b->owner ? b->owner->gw : nullptr, b->listHandle, speed);
  if (speed == 0) b->runState.fetch_or(MEASRUN_HALTED);
  else b->runState.fetch_and((uint16_t)~MEASRUN_HALTED);
  return r;
}

// Called by the drain for a block that has run empty. If it was the last one in the raster lists,
// this also completes the measurement stop, with telemetry kept.
uint16_t meas_app_blockstop(MeasBlock_t* b) {
  if (!blockStopCore(b, false)) return 0xFFFF;
  return completeStop(1, true);
}

// A nonzero k keeps telemetry running; k is not a kind. Condition blocks stop at once, whereas
// data blocks are only halted here so that the drain can store what their fifos still hold.
// completeStop then decides whether the stop is finished or stays pending.
uint16_t meas_app_measstop(uint8_t k) {
  pidlistDelete(k);
  for (uint32_t kind = 0; kind < 3; kind++) {
    if (kind == 1 && k) continue;
    std::lock_guard<std::recursive_mutex> g(kindMx[kind]);
    MeasState_t& m = meas[kind];
    m.reqCnt = m.replyCnt = m.replyErrCnt = 0;
    for (;;) {
      MeasBlock_t* b;
      {
        // The lock covers just the look at the head, because blockStopCore takes the same
        // non-recursive mutex. The loop ends since each stop removes that head.
        std::lock_guard<std::mutex> cg(condMx[kind]);
        b = condList[kind];
      }
      if (b == nullptr) break;
      blockStopCore(b, true);
      m.condStopped.fetch_add(1);
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(listMx);
    for (int r = 19; r >= 0; r--) {
      for (MeasBlock_t* b = meas_blockList[r]; b;) {
        MeasBlock_t* next = b->rasterNext;
        if (k && (b->type & MEASBLK_TELE)) {
          b = next;
          continue;
        }
        // A block that is offline or in error is stopped right away, since no halt needs to be
        // sent. A status block still goes through the drain, held by its bit 2.
        if (b->runState.load() & (MEASRUN_OFFLINE | MEASRUN_ERROR)) {
          if (b->type & MEASBLK_SB) {
            b->sbFlags |= 2u;
            b->owner->mode.fetch_or(2u);
          } else {
            blockStopCore(b, false);
          }
        } else {
          if (meas_app_set_blockspeed(b, 0) != 0)
            syslogx(MA_WARN, "m0%d, BLK#%d failed to stop data blk, before killing. PID %X, Raster %d", b->kind + 1,
                    b->blkNo, b->pid, r);
          if (b->type & MEASBLK_SB) b->sbFlags |= 2u;
          // Bit 2 of the mode tells drainList to stop the kind's blocks as soon as their fifos are
          // empty. Without it they would stay linked, and blkstopreq would never clear.
          b->owner->mode.fetch_or(2u);
        }
        b = next;
      }
    }
  }
  globcond[0] = 0;
  globcond[2] = 0;
  if (!k && meas[1].cfg) {
    std::lock_guard<std::recursive_mutex> g(kindMx[1]);
    tele_app_stop();
    for (uint32_t i = 0; i < meas[1].blockTotal; i++) {
      MeasBlock_t* b = &meas[1].blocks[i];
      if (!(b->type & MEASBLK_TELE) || b->runState.load() == 0) continue;
      blockStopCore(b, true);
    }
    meas[1].mode.fetch_and(~1u);
  }
  return completeStop(k, false);
}

// Does not wait for the drain: blocks in use are stopped by force, which gives up whatever their
// fifos still hold. Then the kind is released. The step calls a full measstop first, which also
// removes the PID entries that point at these blocks.
uint16_t meas_app_measdestroy(void) {
  for (uint32_t k = 0; k < 3; k++) {
    std::lock_guard<std::recursive_mutex> g(kindMx[k]);
    MeasState_t& m = meas[k];
    if (m.cfg == nullptr) continue;
    // Blocks still draining leave with the kind: nothing may point at them afterwards.
    for (uint32_t i = 0; i < m.blockTotal; i++) {
      MeasBlock_t* b = &m.blocks[i];
      if (b->linked || b->runState.load() != 0 || b->dataFifo != 0xFFFF) blockStopCore(b, true);
    }
    releaseKind(k);
    m.mode = 0;
    m.state = 0;
  }
  {
    std::lock_guard<std::recursive_mutex> g(listMx);
    bool empty = true;
    for (auto* l : meas_blockList)
      if (l) empty = false;
    // No drain is left to clear the flag, and while it is set no new measurement may start.
    if (empty) blkstopreq = 0;
  }
  std::lock_guard<std::mutex> g(reqMx);
  destroyreq = 0;
  // Telemetry went with its kind, so the next start must set it up again.
  telemetry_block_initialized = 0;
  running = 0;  // nothing runs any more: a later start must not find it "already running"
  return 1;
}

// Drains one raster. A fast stop takes precedence over storing, and nothing is taken from the
// fifos while the lap state is invalid or after power-down.
void meas_app_saveblock(uint32_t r) {
  if (faststopreq.load()) {
    meas_app_fastmeasstop();
    return;
  }
  if (!LapOutFra_isValid() || powerdown.load()) return;
  if (r >= 20) return;
  linkPending();
  drainList(r);
  // The sub-millisecond rasters deliver a slot every millisecond.
  if (r == 0)
    for (uint32_t s = 14; s <= 18; s++) drainList(s);
}

// Closes the files without draining the fifos, which keeps the shutdown short.
void meas_app_fastmeasstop(void) {
  MeasAppStore_closeAllFilesFast();
  bool any = false;
  for (uint32_t k = 0; k < 3; k++)
    if (meas[k].fileWritten.load()) any = true;
  if (any) LapOutFra_setFragmentTrig(0);
  // Set before faststopreq is cleared. In the reverse order, a call of meas_app_saveblock could
  // pass both checks in between and write to files again.
  powerdown = 1;
  setFlag(faststopreq, 0);
}

void meas_app_timeout_close(uint32_t r) {
  if (r != 11 && r != 12) return;
  if (meas_app_get_flags() & (MEAS_FLAG_STOP | MEAS_FLAG_REINIT | MEAS_FLAG_DESTROY | MEAS_FLAG_START |
                              MEAS_FLAG_BLKSTOP | MEAS_FLAG_HSTINIT))
    return;
  LapOutFraState_t s{};
  LapOutFra_getState(&s);
  uint32_t now = time_getTimestamp();
  // The signed difference stays correct across the 32-bit wrap. More than 10000 units must have
  // passed since the lap trigger, so exactly 10000 still waits.
  if ((int32_t)(now - s.trigTimeStamp) <= 10000) return;
  std::lock_guard<std::recursive_mutex> g(listMx);
  for (MeasBlock_t* b = meas_blockList[r]; b; b = b->rasterNext) {
    // Skips blocks that have no lap stamp and those whose records already belong to the current
    // lap. What remains is a file from an earlier lap that got no further record to close it.
    if (b->fileLapTs == 0xFFFFFFFFu || b->fileLapTs == s.trigTimeStamp) continue;
    syslogx(MA_INFO, "meas_app_timeout_close pMblk #%d time %u", b->blkinfo->blockId, (unsigned)now);
    meas_app_close_file(b, MEAS_CLOSE_LAPTRIG);
    b->fileLapTs = 0xFFFFFFFFu;
  }
}

void meas_app_clearsegmentation(void) {
  if (MeasStoreHandle h = storeOf(0)) meas_app_PreTrigTriggerFragment(h);
  if (MeasStoreHandle h = storeOf(2)) meas_app_PreTrigTriggerFragment(h);
}

void meas_app_setForcedFrag(int kind) {
  if (kind >= 0 && kind < 3) meas_app_forcedFragment[kind].store(1);
}

// Kind 2 is asked only if kind 0 is not due, but either one fragments both, so their files keep
// the same fragment number. A result of 1 means the size limit, any other nonzero result the time
// limit.
void meas_app_checksegmentation(void) {
  int due = 0;
  if (MeasStoreHandle h = storeOf(0)) due = meas_app_PreTrigCheckFragment(h);
  if (due == 0)
    if (MeasStoreHandle h = storeOf(2)) due = meas_app_PreTrigCheckFragment(h);
  if (due == 0) return;
  meas_app_setForcedFrag(0);
  meas_app_setForcedFrag(2);
  meas_app_clearsegmentation();
  LapOutFra_setFragmentTrig(time_getTimestamp());
  if (due == 1)
    syslogx(MA_INFO, "meas_app: Fragmentation because of size (%d kbytes)",
            (int)seramDataPage.FILEFRAGMENTATION_SIZE * 1024);
  else
    syslogx(MA_INFO, "meas_app: Fragmentation because of time (%d s)", (int)seramDataPage.FILEFRAGMENTATION_TIME);
}

void meas_app_check_datatimeout(void) {
  // Reading the mark also clears it, so the LED shows whether a record was stored since the
  // previous call, not since the start.
  if (datatimeout.exchange(0)) meas_led_set_status(0x20000);
  else meas_led_clr_status(0x20000);
}

// Despite the name, this gives state bit 2 as 0 or 1, the bit that the start sets for a kind with
// a global start condition.
uint16_t meas_app_getMeasStopped(uint32_t kind) { return kind < 3 ? (meas[kind].state.load() & 2u) >> 1 : 0; }
uint16_t meas_app_get_meas_state_sb(void) { return meas[0].state.load() & 1u; }
uint32_t meas_app_get_sbblkcnt(uint32_t kind) { return kind < 3 ? meas[kind].sbBlkCnt.load() : 0; }
uint32_t meas_app_get_lrblkcnt(uint32_t kind) { return kind < 3 ? meas[kind].lrBlkCnt.load() : 0; }
void meas_app_saveblock_lap(void) {}

void meas_app_store_block_sb(MeasBlock_t* b, const uint8_t* slot) {
  sb_store_block_dyn(b, slot);
  datatimeout.store(1);
}

namespace {

void publish(void) {
  seram_signalPage_t& s = seramSignalPage;
  s.meas_app_startreq = startreq.load();
  s.meas_app_stopreq = stopreq.load();
  s.meas_app_faststopreq = faststopreq.load();
  s.meas_app_blkstopreq = blkstopreq.load();
  s.meas_app_reinitreq = reinitreq.load();
  s.meas_app_destroyreq = destroyreq.load();
  s.meas_app_running = running.load();
  s.meas_app_hstinitreq = hstinitreq.load();
  s.meas_app_remoteread = remoteread.load();
  s.meas_globcond_m01 = globcond[0].load();
  s.meas_globcond_m03 = globcond[2].load();
  s.meas_cnt_ecu = meas[0].storedFrames.load();
  s.meas_cnt_fde = meas[2].storedFrames.load();
  // The page has 8 bits for these counters, so they wrap: 300 requests show as 44.
  s.meas_cnt_m01request = (uint8_t)meas[0].reqCnt.load();
  s.meas_cnt_m01reply = (uint8_t)meas[0].replyCnt.load();
  s.meas_cnt_m02request = (uint8_t)meas[1].reqCnt.load();
  s.meas_cnt_m02reply = (uint8_t)meas[1].replyCnt.load();
  s.meas_cnt_m03request = (uint8_t)meas[2].reqCnt.load();
  s.meas_cnt_m03reply = (uint8_t)meas[2].replyCnt.load();
  meas_cnt_update();
  struct Out {
    uint32_t *cnt, *cntMax;
    uint16_t *size, *sizeMax;
  } out[2] = {{&s.meas_backend_buf_cnt_ecu, &s.meas_backend_buf_cnt_ecu_max, &s.meas_backend_buf_size_ecu,
               &s.meas_backend_buf_size_ecu_max},
              {&s.meas_backend_buf_cnt_fde, &s.meas_backend_buf_cnt_fde_max, &s.meas_backend_buf_size_fde,
               &s.meas_backend_buf_size_fde_max}};
  for (int i = 0; i < 2; i++) {
    MeasStoreHandle h = storeOf(i == 0 ? 0 : 2);
    if (h == nullptr) {
      *out[i].cnt = *out[i].cntMax = 0;
      *out[i].size = *out[i].sizeMax = 0;
      continue;
    }
    // The sizes are published in steps of 1/200 MiB: 524288 bytes are 512 KiB, and 512 * 200 /
    // 1024 gives 100. Dividing by 1024 first keeps the product within 32 bits.
    uint32_t bytes = 0, maxBytes = 0, cnt = 0, cntMax = 0;
    meas_app_PreTrigGetMeasVarsBE(h, &bytes, &maxBytes, &cnt, &cntMax);
    *out[i].cnt = cnt;
    *out[i].cntMax = cntMax;
    *out[i].size = (uint16_t)(((bytes / 1024) * 200) / 1024);
    *out[i].sizeMax = (uint16_t)(((maxBytes / 1024) * 200) / 1024);
  }
}

// Current lap and outing: a restart must neither erase the lap history nor jump the
// counters.
void reinitCounters(void) {
  LapOutFraState_t s{};
  LapOutFra_getState(&s);
  LapOutFra_initLapOutCnt(s.lap, s.outing);
}

}  // namespace

// One step of the state machine. Requests are handled in the order stop, destroy, init, start, so
// a chain such as init to start can complete within one step. The restart after a time-stamp reset
// uses the same request flags.
void meas_app_main(void) {
  uint32_t now = time_getTimestamp();
  fifo_data_set_curr_ts(now);
  fifo_cond_set_curr_ts(now);
  // Uses the validity from the previous step, so the two stamps compared were both taken as valid.
  // A step from 5000 to 200 is negative and counts as a reset, while the wrap from 0xFFFFFFF0 to
  // 0x10 is +32 and does not.
  if (timestamp_valid == 1 && (int32_t)(now - lastValidTs) < 0) {
    tsResetFlag = true;
    fifo_data_time_resync(1);
    syslogx(MA_WARN, "meas_app_main(): timestamp reset detected: restarting measurement");
  }
  if (timestamp_valid == 1) lastValidTs = now;
  timestamp_valid = time_getSyncState() == 3 ? 1 : 0;
  linkPending();

  switch (stopstart) {
    case 0:
      if (tsResetFlag) {
        stopstart = 3;
        tsResetFlag = false;
      }
      break;
    case 3:
      // The restart waits until no request is open. The mask leaves out the running bit, as the
      // measurement is normally still running here.
      if (meas_app_get_flags() & 0x7Fu) break;
      // While a remote stop is active there is nothing to restart, so only the counters are set up
      // again.
      if (!meas_app_get_remotestop_active()) {
        setFlag(stopreq, 1);
        stopstart = 4;
      } else {
        reinitCounters();
        stopstart = 0;
      }
      break;
    case 4:
      // The stop requested in state 3 is carried out later in that same step. This state then
      // waits for later steps until the blocks have drained and blkstopreq is clear, so the new
      // measurement does not overlap the old one.
      if (meas_app_get_flags() & 0x7Fu) break;
      reinitCounters();
      fifo_data_time_resync(0);
      setFlag(startreq, 1);
      stopstart = 0;
      break;
    default:
      stopstart = 0;
  }

  if (stopreq.load() == 1) {
    syslogx(MA_INFO, "Stopping measurement");
    meas_app_measstop(1);
    syslogx(MA_INFO, "Measurement stopped, meas_app_get_flags %03X", (unsigned)meas_app_get_flags());
    // The request is cleared only after the work, together with running, so anyone who waits for
    // it sees the stop as carried out.
    std::lock_guard<std::mutex> g(reqMx);
    stopreq = 0;
    running = 0;
  }
  // A pending stop or drain goes first, so stored records reach their files before the blocks are
  // deleted.
  if (destroyreq.load() == 1 && stopreq.load() == 0 && blkstopreq.load() == 0) {
    meas_app_measstop(0);
    meas_app_measdestroy();
  }
  // The request stays open until the disks are ready, which is reported as 0.
  if (reinitreq.load() == 1 && meas_app_DisksReady() == 0) {
    syslogx(MA_INFO, "Init new measurement");
    meas_app_measinit();
    syslogx(MA_INFO, "New measurement initialized");
    {
      std::lock_guard<std::mutex> g(reqMx);
      reinitreq = 0;
      hstinitreq = 1;
    }
    meas_app_hstinit();
  }
  if (hstinitreq.load() == 1 && meas_app_hstinit() != 0) {
    std::lock_guard<std::mutex> g(reqMx);
    hstinitreq = 0;
    if (!running.load()) startreq = 1;  // a running measurement is not started twice
  }
  if (meas_app_startreq_condition() == 1) {
    syslogx(MA_INFO, "Start new measurement");
    for (uint32_t k = 0; k < 3; k++)
      if (!(cfg_meas[k].targetIsNoDrive & 1u) && meas[k].cfg)
        MeasAppStore_driveCheckDirectoryFlags(cfg_meas_getTargetPartition(k));
    meas_app_clearsegmentation();
    meas_app_measstart();
    syslogx(MA_INFO, "New measurement started");
    std::lock_guard<std::mutex> g(reqMx);
    startreq = 0;
    running = 1;
  }
  // Published after the requests were handled, so the signal page shows the state this step has
  // led to.
  publish();
  meas_app_checksegmentation();
}

// ---------------------------------------------------------------- USB insertion

void meas_app_checkFragmentTrigOnUSBEvent(void) {
  static const char* const kDrive = "usb_meas:";
  static int last = -2;  // -2: first call
  static bool insertedSinceStart = false;
  if (cfg_meas_getDevIdxFromDrvName(kDrive) < 0) {
    SYSLOGX_FLOOD(MA_ERR, "LapOutFra_checkFragmentTrigOnUSBEvent() could not map drive %s", kDrive);
    return;
  }
  int present = meas_app_driveAvDebounce(kDrive) == 0 ? 1 : 0;
  // The first call only notes whether the drive is there. A stick that was plugged in before is
  // not taken for an insertion.
  if (last == -2) {
    last = present;
    return;
  }
  bool plugged = last == 0 && present == 1;
  last = present;
  if (!plugged) return;
  MeasAppStore_driveCheckDirectoryFlags(kDrive);
  // With no measurement running, or none that has received data, there is no fragment to close and
  // nothing to copy.
  if (!running.load() || (meas[0].firstDataTs.load() == 0 && meas[2].firstDataTs.load() == 0)) return;
  // Read before the fragment trigger below, so the numbers passed to the copy request are those
  // from before the new fragment.
  LapOutFraState_t s{};
  LapOutFra_getState(&s);
  meas_app_setForcedFrag(0);
  meas_app_setForcedFrag(2);
  meas_app_clearsegmentation();
  LapOutFra_setFragmentTrig(time_getTimestamp());
  bool first = !insertedSinceStart;
  insertedSinceStart = true;
  // The first insertion since the program started ends with the new fragment. A copy is requested
  // from the second one on, unless copying is switched off for the drive.
  if (first || meas_app_driveCopyOff(kDrive)) return;
  if (!s.valid) {
    syslogx(MA_WARN, "LapOutFra_checkFragmentTrigOnUSBEvent() lapoutfra invalid, skip file copy");
    return;
  }
  for (uint32_t k = 0; k < 3; k += 2) {
    if (k == 2 && strcmp(cfg_meas_getTargetPartition(2), "meas:") != 0) continue;
    MeasStoreHandle h = storeOf(k);
    if (h == nullptr) continue;
    char* name = strdup(kDrive);
    if (name == nullptr) continue;
    // Two 16-bit numbers share each word: outing 3 and lap 7 become 0x00030007. The name is a heap
    // copy that goes out with the request and is not freed here.
    CopyFile_t c{(uint32_t)s.outing << 16 | s.lap, (uint32_t)s.absLap << 16 | s.fragment, name, 1};
    meas_app_PreTrigCopyFile(h, &c);
  }
}

// ---------------------------------------------------------------- shell

void meas_app_print_measstate(void) {
  printf("meas_app_startreq          = %i \n", startreq.load());
  printf("meas_app_stopreq           = %i \n", stopreq.load());
  printf("meas_app_blkstopreq        = %i \n", blkstopreq.load());
  printf("meas_app_reinitreq         = %i \n", reinitreq.load());
  printf("meas_app_destroyreq        = %i \n", destroyreq.load());
  printf("meas_app_running           = %i \n", running.load());
  printf("meas_app_hstinitreq        = %i \n", hstinitreq.load());
  printf("meas_app_lapstate_ok       = %i \n", LapOutFra_isValid());
  printf("remotectrl_remotestart_lock = %i \n\n", meas_app_get_remotectrl_remotestart_lock());
  static const char* const missing[3] = {"MEASURE SG not found \n\n", "MEASURE TELE not found \n\n",
                                         "MEASURE FDE not found \n\n"};
  for (uint32_t k = 0; k < 3; k++) {
    std::lock_guard<std::recursive_mutex> g(kindMx[k]);
    MeasState_t& m = meas[k];
    if (m.cfg == nullptr) {
      printf("%s", missing[k]);
      continue;
    }
    const char* loaded = (m.state.load() & 1u) ? "YES" : "NO";
    const char* started = (m.mode.load() & 1u) ? "YES" : "NO";
    // Bit 2 means that the kind still waits for its global start condition, hence the reversed
    // answer.
    const char* condValid = (m.state.load() & 2u) ? "NO" : "YES";
    int total = (int)m.blockTotal;
    if (k == 1) {
      printf("MEASURE TELE : loaded = %s, configured blks (incl. cond.) = %i, started = %s\n --> start_cnt            = "
             "%i\n --> reply_cnt            = %i\n --> reply_errcnt         = %i\n --> TELE configured      = %s\n "
             "--> TELE condition valid = %s\n\n",
             loaded, total, started, (int)m.reqCnt.load(), (int)m.replyCnt.load(), (int)m.replyErrCnt.load(),
             m.cfg->tele ? "YES" : "NO", (m.mode.load() & 1u) ? "YES" : "NO");
    } else {
      printf("%s: loaded = %s, configured (incl. cond.) = %i, started = %s\n --> start_cnt       = %i\n --> "
             "reply_cnt       = %i\n --> reply_errcnt    = %i\n --> condition valid = %s\n --> blkcount        = "
             "%i\n\n",
             k == 0 ? "MEASURE SG   " : "MEASURE FDE  ", loaded, total, started, (int)m.reqCnt.load(),
             (int)m.replyCnt.load(), (int)m.replyErrCnt.load(), condValid, (int)m.storedFrames.load());
    }
    int engine = m.blkCnt[1], engineCond = m.blkCnt[2];
    printf("ENGINE blks:%i w/ cond blks:%i, CHASSIS blks :%i w/ cond blks: %i\n\n", engine, engineCond,
           (int)m.cfg->blockCount - engine, (int)m.cfg->condCount - engineCond);
  }
  if (blkstopreq.load()) {
    printf("Blockstoprequest not finished\n");
    // Taken after the kind mutexes of the loop above are released. Blocks still listed here are
    // waiting for the drain to empty their fifos.
    std::lock_guard<std::recursive_mutex> g(listMx);
    char rb[16];
    for (int r = 19; r >= 0; r--) {
      if (meas_blockList[r] == nullptr) continue;
      printf("\n");
      for (MeasBlock_t* b = meas_blockList[r]; b; b = b->rasterNext)
        printf(" Block not stopped! m0%d PID: 0x%X, Type: %s, BLK #%d, Ch #%d, Raster: %s\n", b->kind + 1, b->pid,
               typeName(b), b->blkNo, (int)b->blkinfo->chanCount, rasterName(b, rb, sizeof rb));
    }
  }
  fflush(stdout);
}

void meas_app_print_errorPIDS(void) {
  bool any = false;
  char rb[16];
  std::lock_guard<std::mutex> g(pidMx);  // the rMeas task adds and removes entries
  for (PidEntry* e = pidList; e; e = e->next) {
    MeasBlock_t* b = e->blk;
    if (b == nullptr) continue;
    uint16_t rs = b->runState.load();
    // Leaves out blocks that were never requested and those that run. The rest are offline, in
    // error or without an answer, and offline is reported first if several bits are set.
    if (!(rs & MEASRUN_REQUESTED) || (rs & MEASRUN_RUNNING)) continue;
    any = true;
    const char* rn = rasterName(b, rb, sizeof rb);
    if (rs & MEASRUN_OFFLINE) printf("-->pid %i [0x%X] rate %s is offline!\n", e->pid, e->pid, rn);
    else if (rs & MEASRUN_ERROR) printf("-->pid %i [0x%X] rate %s replied with error!  0x%x\n", e->pid, e->pid, rn, rs);
    else printf("-->pid %i [0x%X] rate %s not replied!  0x%x\n", e->pid, e->pid, rn, rs);
  }
  if (!any) printf("no error found ! \n");
  printf("\n");
  fflush(stdout);
}

// The requests are cleared first and the kinds are then stopped and destroyed by the normal
// routes, so their resources are freed. Only after that are the list heads and static values
// reset, because clearing them earlier would hide blocks that still need stopping.
void meas_app_resetForTest(void) {
  {
    std::lock_guard<std::mutex> g(reqMx);
    startreq = stopreq = faststopreq = blkstopreq = reinitreq = destroyreq = running = hstinitreq = 0;
  }
  meas_app_measstop(0);
  meas_app_measdestroy();
  pidlistDelete(0);
  {
    std::lock_guard<std::recursive_mutex> g(listMx);
    for (auto& l : meas_blockList) l = nullptr;
  }
  for (auto& c : condList) c = nullptr;
  globcond[0] = globcond[1] = globcond[2] = 0;
  powerdown = 0;
  meas_app_remote_resetForTest();
  stopstart = 0;
  tsResetFlag = false;
  timestamp_valid = 0;
  lastValidTs = 0;
  telemetry_block_initialized = 0;
  datatimeout = 0;
  int_measfifoid = 0;
  int_globalblockid = 0;
  meas_nv_stop();  // what a test queued is stored before the next one wipes the medium
}
