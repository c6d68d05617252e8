// Lap stack: ring of the laps of the outing, kept in NV (see sb_lapstack.h).
#include "modules/logger/sb_lapstack.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "modules/logger/meas_nv.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/syslog/syslog.h"

// Keeps the lap ring in lapStack and passes additions and resets on to NV through meas_nv_write.
// Functions that touch the ring take lapStackLock once and leave shared work to the Locked
// helpers. sb_lapstack_add_entry and sb_lapstack_get first run checkReadLocked, which reloads RAM
// from NV unless writes are still queued, and repairs or clears counters that do not fit. The
// power-down flag makes the next reset freeze the ring in lapStackPd, which sb_lapstack_get then
// prefers.
#define LS_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define LS_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

// Not recursive: the Locked helpers expect the caller to hold it, and would deadlock if they
// called a public function that takes it.
static std::mutex lapStackLock;
static tLapStack lapStack;
static tLapStack lapStackPd;
static std::atomic<uint8_t> lapStackPdValid{0};
static std::atomic<uint8_t> lapStackPdOccurred{0};

static void writeCounters(void) {
  uint16_t cnt[2] = {lapStack.started, lapStack.completed};
  meas_nv_write(nvram_lapStackCnt.id, 0, cnt, sizeof(cnt));
}

static void resetLocked(void) {
  // Only the first reset after the power-down call takes the copy; later ones find lapStackPdValid
  // set and must not replace it with an emptied ring.
  if (lapStackPdOccurred.load() && !lapStackPdValid.load()) {
    lapStackPd = lapStack;
    lapStackPdValid.store(1);
  }
  memset(&lapStack, 0, sizeof(lapStack));
  writeCounters();
  for (uint32_t i = 0; i < SB_LAPSTACK_ENTRIES; i++)
    meas_nv_write(nvram_lapStack.id, i, lapStack.entries[i], SB_LAPSTACK_ENTRY_LEN);
}

static void checkReadLocked(void) {
  // While writes of the history are still queued, NV is behind the RAM state, which is
  // what NV will hold once they are stored: nothing to check against yet.
  if (meas_nv_pending(nvram_lapStackCnt.id) != 0 || meas_nv_pending(nvram_lapStack.id) != 0) return;
  uint16_t cnt[2] = {0, 0};
  int n = nvram_dbs_read(nvram_lapStackCnt.id, 0, cnt, sizeof(cnt));
  if (n < (int)sizeof(cnt)) {
    syslogx(LS_ERR, "sb_lapstack_check_read: error reading lapstack entry, num %u != %u; initializing",
            (unsigned)n, 6u);
    resetLocked();
    return;
  }
  lapStack.started = cnt[0];
  lapStack.completed = cnt[1];
  for (uint32_t i = 0; i < SB_LAPSTACK_ENTRIES; i++) {
    n = nvram_dbs_read(nvram_lapStack.id, i, lapStack.entries[i], SB_LAPSTACK_ENTRY_LEN);
    if (n != SB_LAPSTACK_ENTRY_LEN) {
      syslogx(LS_ERR, "sb_lapstack_check_read: error reading lapstack cnt %u, num %u != %u; initializing",
              (unsigned)i, (unsigned)n, 6u);
      resetLocked();
      return;
    }
  }
  if (lapStack.completed != lapStack.started) {
    // The cast keeps the test right across the 16-bit wrap: started 0 with completed 65535 still
    // counts as one interrupted entry. Any other mismatch cannot be repaired and clears the ring.
    if (lapStack.started == (uint16_t)(lapStack.completed + 1)) {
      syslogx(LS_ERR, "sb_lapstack_check_read: last entry not written correctly, deleting last entry");
      lapStack.started = lapStack.completed;
      writeCounters();
    } else {
      syslogx(LS_ERR, "sb_lapstack_check_read: lapstack corrupt, deleting...");
      resetLocked();
    }
  }
}

static void add2histLocked(const uint8_t* entry) {
  // Uses started before it is incremented: 300 gives slot 44. As 65536 is a multiple of 256, the
  // slots run on without a jump when the counter wraps.
  uint32_t slot = lapStack.started % SB_LAPSTACK_ENTRIES;
  lapStack.started++;
  writeCounters();
  memcpy(lapStack.entries[slot], entry, SB_LAPSTACK_ENTRY_LEN);
  meas_nv_write(nvram_lapStack.id, slot, entry, SB_LAPSTACK_ENTRY_LEN);
  lapStack.completed++;
  writeCounters();
}

// Lap value x 100, rounded half away from zero; 0 and below (and NaN) give 0, and a
// value too large for 32 bits saturates at 0xFFFF instead of being undefined.
static uint16_t lapValueWord(float v) {
  double w = (double)v * 100.0;
  // Written as a negation because a comparison with NaN is false, so NaN leaves here too.
  if (!(w > 0.0)) return 0;
  w += 0.5;
  if (w >= 4294967296.0) return 0xFFFF;
  return (uint16_t)(uint32_t)w;
}

void sb_lapstack_build_entry(uint32_t lap, uint32_t t, float v, uint8_t* entry) {
  // A lap time of 9125 gives s = 91, stored as 1 minute, 31 seconds and 25 hundredths.
  uint32_t s = t / 100u;
  entry[0] = (uint8_t)lap;
  entry[1] = (uint8_t)(s / 60u);
  entry[2] = (uint8_t)(s % 60u);
  entry[3] = (uint8_t)(t % 100u);
  uint16_t w = lapValueWord(v);
  memcpy(entry + 4, &w, sizeof(w));
}

void sb_lapstack_add_entry(uint32_t lap, uint32_t t, float v) {
  uint8_t entry[SB_LAPSTACK_ENTRY_LEN];
  sb_lapstack_build_entry(lap, t, v, entry);
  std::lock_guard<std::mutex> g(lapStackLock);
  checkReadLocked();
  add2histLocked(entry);
}

int sb_lapstack_add2hist(const uint8_t* entry) {
  if (entry == nullptr) return 0;
  std::lock_guard<std::mutex> g(lapStackLock);
  add2histLocked(entry);
  return 0;
}

void sb_lapstack_check_read(void) {
  std::lock_guard<std::mutex> g(lapStackLock);
  checkReadLocked();
}

int sb_lapstack_reset_history(void) {
  std::lock_guard<std::mutex> g(lapStackLock);
  resetLocked();
  return 0;
}

void sb_lapstack_power_down(void) { lapStackPdOccurred.store(1); }

int sb_lapstack_get(uint8_t* dest, int room) {
  std::lock_guard<std::mutex> g(lapStackLock);
  // Must run before src is chosen: the check can end in resetLocked, which may only then make the
  // power-down copy valid.
  checkReadLocked();
  const tLapStack& src = lapStackPdValid.load() ? lapStackPd : lapStack;
  if (dest == nullptr || room < 2) return 0;
  uint32_t count = src.completed;
  uint32_t slot = 0;
  if (count >= SB_LAPSTACK_ENTRIES) {
    // In a full ring the next slot to be written holds the oldest lap: completed 300 starts at
    // slot 44 and runs through all 256.
    slot = count % SB_LAPSTACK_ENTRIES;
    count = SB_LAPSTACK_ENTRIES;
  }
  int copied = 0;
  for (uint32_t i = 0; i < count; i++) {
    int used = 2 + SB_LAPSTACK_ENTRY_LEN * copied;
    // Entries are copied whole or not at all, and the newest are dropped first: room 100 leaves a
    // limit of 98, which 16 entries fill exactly.
    if (used + SB_LAPSTACK_ENTRY_LEN > room - 2) {
      syslogx(LS_DEBUG,
              "sb_lapstack_get(): canceled copy of LapStack to SB. Size error. alloc. remsize: %d, size: %d ",
              room - 2, used + SB_LAPSTACK_ENTRY_LEN);
      break;
    }
    uint8_t* e = dest + used;
    memcpy(e, src.entries[slot], SB_LAPSTACK_ENTRY_LEN);
    uint16_t w;
    memcpy(&w, src.entries[slot] + 4, sizeof(w));
    e[4] = (uint8_t)(w >> 8);
    e[5] = (uint8_t)w;
    copied++;
    slot = (slot + 1) % SB_LAPSTACK_ENTRIES;
  }
  dest[0] = (uint8_t)(copied >> 8);
  dest[1] = (uint8_t)copied;
  return 2 + SB_LAPSTACK_ENTRY_LEN * copied;
}

void sb_lapstack_snapshot(tLapStack* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> g(lapStackLock);
  *out = lapStack;
}

void sb_lapstack_resetForTest(void) {
  std::lock_guard<std::mutex> g(lapStackLock);
  memset(&lapStack, 0, sizeof(lapStack));
  memset(&lapStackPd, 0, sizeof(lapStackPd));
  lapStackPdValid.store(0);
  lapStackPdOccurred.store(0);
}
