// Start conditions: every 10 ms the condition blocks' last slots set and clear the
// condition bits of their kind; the global start mask then runs and halts the kind's
// blocks, or arms and triggers its pretrigger store. Data blocks with a mask of their
// own run while one of their bits is set.
#include <cstring>
#include <ctime>

#include "modules/apal/led.h"
#include "modules/logger/app/meas_app_int.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/tele_seam.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "modules/time/time_util.h"

#define MC_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define MC_WARN (SYSLOG_LOCAL3 | SYSLOG_WARNING)
#define MC_DEBUG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

using namespace measapp;

namespace {

// Evaluates one condition block; -1 leaves its bit as it is.
int evaluate(MeasBlock_t* b, uint32_t now) {
  // A condState of -1 is never changed here, so the start-up branch runs on each pass until other
  // code stores a new state. A positive state marks a slot still to be read.
  int8_t st = b->condState.load();
  if (st == -1) {
    if (powerdown.load()) return -1;
    // Counting from 0, 201 passes leave the bit alone, about 2 s at 10 ms each. After that the
    // condition counts as true once the application clock has reached 2 s as well.
    if (b->condCnt <= 200) {
      b->condCnt++;
      return -1;
    }
    struct timespec ts {};
    clock_appltime(&ts);
    return ts.tv_sec >= 2 ? 1 : -1;
  }
  if (st <= 0 || b->condBuf == nullptr) return -1;
  const uint8_t* p = b->condBuf;
  uint32_t t = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  // The signed difference survives counter wrap: t = 5 with now = 0xFFFFFFFE gives 7 and passes.
  // Only stamps more than 1000 ticks ahead are rejected; older ones are accepted.
  if ((int32_t)(t - now) > 1000) {
    syslogx(MC_DEBUG, "meas_app_check_measconditions: Illegal condition timestamp! m0%d, BLK #%d, PID 0x%X, %u >> %u",
            b->kind + 1, b->blkNo, b->pid, (unsigned)t, (unsigned)now);
    return -1;
  }
  uint32_t size = b->blkinfo->valSize[0];
  // A slot is a 4-byte time stamp followed by the value, so a 2-byte value needs a slotSize of at
  // least 6.
  if (b->blkinfo->slotSize < 4 + size) return -1;
  uint32_t v;
  switch (size) {
    case 1: v = p[4]; break;
    case 2: v = (uint32_t)p[4] << 8 | p[5]; break;
    case 4: v = (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7]; break;
    default: return -1;
  }
  // Marks the slot as used, so it is evaluated once. The error returns above skip this and look at
  // the same slot again on the next pass.
  b->condState.store(0);
  return v != 0 ? 1 : 0;
}

void setSpeed(MeasBlock_t* b, bool run) {
  if (run) {
    if (meas_app_set_blockspeed(b, 1) == 0) syslogx(MC_DEBUG, "m0%d, BLK #%d started", b->kind + 1, b->blkNo);
    else syslogx(MC_WARN, "m0%d, BLK#%d start returned error.", b->kind + 1, b->blkNo);
  } else {
    if (meas_app_set_blockspeed(b, 0) == 0) syslogx(MC_DEBUG, "m0%d, BLK #%d stopped", b->kind + 1, b->blkNo);
    else syslogx(MC_WARN, "m0%d, BLK#%d stop returned error.", b->kind + 1, b->blkNo);
  }
}

bool isRequestedData(const MeasBlock_t& b) {
  return (b.type & MEASBLK_DATA) && (b.runState.load() & MEASRUN_REQUESTED);
}

void checkKind(uint32_t k, uint32_t now) {
  std::lock_guard<std::recursive_mutex> kg(kindMx[k]);
  MeasState_t& m = meas[k];
  if (m.cfg == nullptr || !(m.state.load() & 1u)) return;
  {
    // condMx is taken inside kindMx and released before any block speed is changed.
    std::lock_guard<std::mutex> g(condMx[k]);
    if (condList[k] == nullptr) return;
    for (MeasBlock_t* b = condList[k]; b; b = b->rasterNext) {
      int v = evaluate(b, now);
      if (v < 0) continue;
      for (int w = 0; w < 2; w++) {
        if (v) m.condBits[w].fetch_or(b->startMask[w]);
        else m.condBits[w].fetch_and(~b->startMask[w]);
      }
    }
  }
  // One snapshot, so the blocks' own masks and the global mask are judged on the same bits.
  const uint32_t bits[2] = {m.condBits[0].load(), m.condBits[1].load()};
  // Blocks with a mask of their own follow their bits.
  for (uint32_t i = 0; i < m.blockTotal; i++) {
    MeasBlock_t& b = m.blocks[i];
    if (!isRequestedData(b) || !hasMask(b.startMask)) continue;
    bool run = (bits[0] & b.startMask[0]) || (bits[1] & b.startMask[1]);
    bool halted = b.runState.load() & MEASRUN_HALTED;
    // Acts only on a mismatch: run with halted starts the block, neither stops it. The other two
    // pairs are already as wanted.
    if (run == halted) setSpeed(&b, run);
  }
  if (!hasMask(m.startMask)) return;
  const bool value = (bits[0] & m.startMask[0]) || (bits[1] & m.startMask[1]);
  if (value) m.state.fetch_or(4u);
  else m.state.fetch_and((uint16_t)~4u);
  if (pretriggerTime(m) <= 0) {
    if (k != 1) globcond[k] = value ? 1 : 0;
    // State bit 2 means held. Equal values call for a change: true while held starts the blocks,
    // false while running halts them, and the toggle below records it.
    const bool held = (m.state.load() & 2u) != 0;
    if (value != held) return;
    for (uint32_t i = 0; i < m.blockTotal; i++) {
      MeasBlock_t& b = m.blocks[i];
      // Condition blocks must keep sampling, or a halted kind would never see its condition rise
      // again.
      if (hasMask(b.startMask) || (b.type & MEASBLK_COND)) continue;
      if ((b.type & MEASBLK_SB) && b.blkinfo->raster == 12) continue;
      if (!(b.runState.load() & MEASRUN_REQUESTED)) continue;
      setSpeed(&b, held);
    }
    m.state.fetch_xor(2u);
  } else if (k != 1) {
    MeasStoreHandle h = static_cast<MeasStoreHandle>(m.store);
    // globcond still holds the previous pass's value here, so only edges act: 0 to 1 triggers the
    // store, 1 to 0 arms it again. The blocks themselves keep running.
    const bool sig = globcond[k].load() != 0;
    if (!sig && value) {
      meas_app_PreTrigTrigger(h);
      m.state.fetch_and((uint16_t)~2u);
    } else if (sig && !value) {
      meas_app_PreTrigArm(h);
      m.state.fetch_or(2u);
    }
    globcond[k] = value ? 1 : 0;
  }
}

}  // namespace

void meas_app_check_measconditions(void) {
  const uint32_t now = time_getTimestamp();
  for (uint32_t k = 0; k < 3; k++) checkKind(k, now);
  // The status bit is cleared while kind 0 or kind 2 is held; kind 1 has no influence.
  if ((meas[0].state.load() & 2u) || (meas[2].state.load() & 2u)) meas_led_clr_status(0x10000);
  else meas_led_set_status(0x10000);
  LapOutFra_checkTestbenchReset();
  tele_seam_check();
}
