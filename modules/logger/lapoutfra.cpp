// Lap, outing and fragment counters (see lapoutfra.h).
//
// Lock order: LapOutFraSem, then the lap stack's own mutex (a new outing resets the
// history with LapOutFraSem held). NV writes of element 0 happen after the release.
#include "modules/logger/lapoutfra.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/error_mgr/error_mgr.h"
#include "modules/lap/lap.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/shell/ryn_shell.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "modules/util/util.h"
#include "platform/rtos/rtos.h"

// Keeps the lap, outing, fragment and absolute-lap counters that make measurement file names
// unique, and carries them across restarts in NV memory. LapOutFra_init loads them, then
// LapOutFra_initLapOutCnt sets the starting lap and outing, moves on to a free name and marks the
// state valid. After that, lap and fragment triggers advance the counters under LapOutFraSem, copy
// them to the signal page, release the semaphore and store them through persist(). Atomic copies
// serve readers that must not wait for the semaphore.
#define LOF_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define LOF_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define LOF_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

#define LOF_ERR_PATH_SYSTEM 498
#define LOF_ERR_TYPE_LAPTRIGGER_MASTER 20

static LapOutFraState_t LapOutFraState;
static SEM_ID LapOutFraSem = SEM_ID_NULL;
static uint16_t LapOutFra[3];          // image of NV element 0: fragment, outing, lap
static uint16_t LapOutFraAbsLapCnt;    // image of NV element 261
// The three atomics mirror fields of LapOutFraState, so they can be read without LapOutFraSem. A
// change to one of those fields has to update its mirror as well.
static std::atomic<uint8_t> lofValid{0};
static std::atomic<uint32_t> lofTimeStamp{0};
static std::atomic<uint16_t> lofAbsLap{0};
static uint8_t testbenchResetPrev;

// ------------------------------------------------------------------ NV and signals

// Stores only what changed: the counters are written back at every start and lap.
static void writeChecked(const nvram_elem_t& elem, const void* data, uint32_t len) {
  // A failed write is only logged. The counters in RAM stay in force, but the next start reads
  // whatever NV still holds.
  if (nvram_dbs_update(elem.id, 0, data, len) != (int)len)
    SYSLOGX_FLOOD(LOF_ERR, "lapOutFra_update() nvram_dbs_write of element %u failed", (unsigned)elem.id);
}

// Sets the field and its atomic mirror together, because LapOutFra_genFilename reads the mirror
// and would otherwise build names with the previous absolute lap.
static void setAbsLapLocked(uint16_t absLap) {
  LapOutFraState.absLap = absLap;
  lofAbsLap.store(absLap);
}

// Next absolute lap (16-bit wrap), written to element 261 at once.
static void incAbsLapLocked(void) {
  // The sum is computed as int and cut back to 16 bits, so 0xFFFF is followed by 0.
  setAbsLapLocked((uint16_t)(LapOutFraState.absLap + 1u));
  LapOutFraAbsLapCnt = LapOutFraState.absLap;
  writeChecked(nvram_LapOutFra_AbsLapCnt, &LapOutFraAbsLapCnt, sizeof(LapOutFraAbsLapCnt));
}

// Lap, outing and fragment go out as their low byte, the same part that the file names carry: lap
// 300 appears as 44. The absolute lap keeps its full 16 bits.
static void writeSignalsLocked(void) {
  seramSignalPage.lapctr = (uint16_t)(LapOutFraState.lap & 0xFFu);
  seramSignalPage.outctr = (uint16_t)(LapOutFraState.outing & 0xFFu);
  seramSignalPage.fractr = (uint16_t)(LapOutFraState.fragment & 0xFFu);
  seramSignalPage.abslap = LapOutFraState.absLap;
}

// Takes LapOutFraSem itself, so the callers release it first. The values are copied to locals
// under the semaphore and written from there, since another task may change the shared state once
// it is released.
static void persist(void) {
  if (semTake(LapOutFraSem, WAIT_FOREVER) != OK) {
    SYSLOGX_FLOOD(LOF_ERR, "lapOutFra_update() semTake failed errno 0x%X", (unsigned)errno);
    return;
  }
  // The order fragment, outing, lap is the stored layout; LapOutFra_init reads the element back by
  // the same indices.
  uint16_t elem0[3] = {LapOutFraState.fragment, LapOutFraState.outing, LapOutFraState.lap};
  memcpy(LapOutFra, elem0, sizeof(LapOutFra));
  LapOutFraAbsLapCnt = LapOutFraState.absLap;
  uint16_t absLap = LapOutFraAbsLapCnt;
  semGive(LapOutFraSem);
  writeChecked(nvram_LapOutFra_Elem, elem0, sizeof(elem0));
  writeChecked(nvram_LapOutFra_AbsLapCnt, &absLap, sizeof(absLap));
}

// ------------------------------------------------------------------ names

int LapOutFra_genFilenameAbsLap(char* buf, uint32_t size, uint8_t kind, uint8_t outing, uint8_t lap,
                                uint8_t fragment, uint16_t absLap) {
  if (buf == nullptr || size == 0 || kind >= 3) {
    syslogx(LOF_ERR, "LapOutFra_genFilename() illegal argument: buffer %d, size %d, idx %d", buf != nullptr ? 1 : 0,
            (int)size, (int)kind);
    return -1;
  }
  // Kind 1 has no generated name: the buffer becomes an empty string and the result is -1, without
  // a log entry.
  if (kind == 1) {
    buf[0] = '\0';
    return -1;
  }
  // The absolute lap is split around the dot, three hex digits before it and one after. Kind 0,
  // outing 1, lap 2, absolute lap 0x123 and fragment 1 give "A0102012.301", which is 12
  // characters.
  int n = snprintf(buf, size, "%c%02x%02x%03x.%1x%02x", kind == 0 ? 'A' : 'B', outing, lap, (unsigned)(absLap >> 4),
                   (unsigned)(absLap & 0xFu), fragment);
  // A truncated name returns size - 1, not a negative value, so a caller that needs a complete
  // name has to compare the length with 12.
  if (n < 0 || (uint32_t)n >= size) {
    syslogx(LOF_ERR, "LapOutFra_genFilename() insufficient space in filename output buffer - filename corrupt");
    return (int)(size - 1);
  }
  return n;
}

int LapOutFra_genFilename(char* buf, uint32_t size, uint8_t kind, uint8_t outing, uint8_t lap, uint8_t fragment) {
  return LapOutFra_genFilenameAbsLap(buf, size, kind, outing, lap, fragment, lofAbsLap.load());
}

// Whether "<target of kind>/<name of kind>" exists, for the kinds that write files.
// -1 when a name cannot be generated.
static int nameTaken(uint16_t absLap) {
  // Both kinds build their names from the same counters, so a hit on either drive rules out the
  // whole combination.
  static const uint8_t kFileKinds[] = {0, 2};
  for (uint8_t kind : kFileKinds) {
    const char* drive = cfg_meas_getTargetPartition(kind);
    char name[64];
    int n = LapOutFra_genFilenameAbsLap(name, sizeof(name), kind, (uint8_t)LapOutFraState.outing,
                                        (uint8_t)LapOutFraState.lap, (uint8_t)LapOutFraState.fragment, absLap);
    if (n != 12) return -1;
    char path[CFG_MEAS_TEXT_LEN + 80];
    snprintf(path, sizeof(path), "%s/%s", drive, name);
    if (fexist(path)) return 1;
  }
  return 0;
}

// Accepts lower-case digits only, matching the %x output of the name generator; a name with
// upper-case hex digits is therefore not counted as a measurement file.
static int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Absolute lap of a measurement file name ("A0101012.301" -> 0x123), or -1.
static long absLapOfName(const char* name) {
  if (strlen(name) != 12 || (name[0] != 'A' && name[0] != 'B') || name[8] != '.') return -1;
  long v = 0;
  for (int i = 1; i < 12; i++) {
    if (i == 8) continue;
    if (hexDigit(name[i]) < 0) return -1;
  }
  // Positions 5 to 7 hold the upper three digits and position 9 the lowest: "012" gives 0x12, and
  // the 3 after the dot makes it 0x123. The last two digits are the fragment and are only checked
  // for form.
  for (int i = 5; i < 8; i++) v = v * 16 + hexDigit(name[i]);
  return v * 16 + hexDigit(name[9]);
}

// Highest absolute lap in the names on the target drives of kinds 0 and 2, or -1.
static long highestAbsLapOnDrives(void) {
  long best = -1;
  const char* drives[2] = {cfg_meas_getTargetPartition(0), cfg_meas_getTargetPartition(2)};
  for (int k = 0; k < 2; k++) {
    // When both kinds share a target drive, the second pass is skipped, as it would read the same
    // directory again.
    if (drives[k] == nullptr || (k == 1 && drives[0] != nullptr && strcmp(drives[0], drives[1]) == 0)) continue;
    DIR* d = rtosOpendir(drives[k]);
    if (d == nullptr) continue;
    while (struct dirent* e = readdir(d)) {
      long v = absLapOfName(e->d_name);
      if (v > best) best = v;
    }
    closedir(d);
  }
  return best;
}

// ------------------------------------------------------------------ operations

int LapOutFra_init(void) {
  uint16_t elem0[3];
  if (nvram_dbs_read(nvram_LapOutFra_Elem.id, 0, elem0, sizeof(elem0)) != (int)sizeof(elem0)) {
    // Without stored counters the run begins at fragment 1, outing 1, lap 1.
    elem0[0] = elem0[1] = elem0[2] = 1;
    syslogx(LOF_ERR, "intLapOutFra_init() calling nvram_dbs_read failed ");
  }
  memcpy(LapOutFra, elem0, sizeof(LapOutFra));
  uint16_t absLap;
  if (nvram_dbs_read(nvram_LapOutFra_AbsLapCnt.id, 0, &absLap, sizeof(absLap)) != (int)sizeof(absLap)) {
    // Lost counter: restart above every absolute lap already used in file names, so
    // that later names of this run do not repeat names on the drives.
    long highest = highestAbsLapOnDrives();
    // With 0x123 as the highest lap found, counting restarts at 0x124. The cast turns 0xFFFF + 1
    // into 0, and drives without matching names also give 0.
    absLap = highest < 0 ? 0 : (uint16_t)(highest + 1);
    syslogx(LOF_ERR, "intLapOutFra_init() calling nvram_dbs_read LapOutFraAbsLapCnt failed ");
  } else {
    // Each start uses up one absolute lap, so a stored 0x123 becomes 0x124 and the new run does
    // not continue under the number of the previous one.
    absLap = (uint16_t)(absLap + 1u);
  }
  LapOutFraAbsLapCnt = absLap;
  writeChecked(nvram_LapOutFra_AbsLapCnt, &LapOutFraAbsLapCnt, sizeof(LapOutFraAbsLapCnt));

  LapOutFraState = LapOutFraState_t{};
  LapOutFraState.fragment = elem0[0];
  LapOutFraState.outing = elem0[1];
  LapOutFraState.lap = elem0[2];
  setAbsLapLocked(absLap);
  // The loaded counters do not count as valid yet; only LapOutFra_initLapOutCnt sets the flag.
  lofValid.store(0);
  lofTimeStamp.store(0);

  // A repeated init keeps the existing semaphore. Until the first one has created it, the semTake
  // calls in the other functions fail and those functions return without touching the counters.
  if (LapOutFraSem == SEM_ID_NULL) LapOutFraSem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (LapOutFraSem == SEM_ID_NULL) {
    syslogx(LOF_ERR, "LapOutFra_init() semaphore create failed");
    syslogx(LOF_ERR, "LapOutFra_init() failed %u", 1u);
    return 1;
  }
  return 0;
}

void LapOutFra_initLapOutCnt(uint16_t lap, uint16_t outing) {
  if (semTake(LapOutFraSem, WAIT_FOREVER) != OK) {
    SYSLOGX_FLOOD(LOF_ERR, "LapOutFra_initLapOutCnt() semTake errors errno 0x%X", (unsigned)errno);
    return;
  }
  // Compared before the new values are stored. Restarting with the same lap and outing keeps the
  // lap history, the absolute lap and the fragment, and only the name search below may move them
  // on.
  if (lap != LapOutFraState.lap || outing != LapOutFraState.outing) {
    sb_lapstack_reset_history();
    incAbsLapLocked();
    LapOutFraState.fragment = 1;
  }
  LapOutFraState.lap = lap;
  LapOutFraState.outing = outing;

  // Skip names already present for either file-writing kind, until one is free on
  // both target drives; after a whole turn of the absolute lap counter give up.
  const uint16_t firstAbsLap = LapOutFraState.absLap;
  for (;;) {
    int taken = nameTaken(LapOutFraState.absLap);
    if (taken < 0) {
      syslogx(LOF_ERR, "LapOutFra_initLapOutCnt(): Error LapOutFra_genFilename()");
      break;
    }
    if (taken == 0) break;
    // The name has two hex digits for the fragment, so 255 is the last usable value. If fragment
    // 255 is taken, the search goes on with the next absolute lap at fragment 1.
    if ((LapOutFraState.fragment & 0xFFu) < 255u) {
      LapOutFraState.fragment++;
      continue;
    }
    incAbsLapLocked();
    LapOutFraState.fragment = 1;
    if (LapOutFraState.absLap == firstAbsLap) {
      syslogx(LOF_ERR, "LapOutFra_initLapOutCnt(): no free file name in a whole turn of the absolute lap counter");
      break;
    }
  }
  // This name is only for the log line; if it cannot be built, the log shows an empty one.
  char name[64];
  if (LapOutFra_genFilenameAbsLap(name, sizeof(name), 0, (uint8_t)LapOutFraState.outing, (uint8_t)LapOutFraState.lap,
                                  (uint8_t)LapOutFraState.fragment, LapOutFraState.absLap) < 0)
    name[0] = '\0';
  LapOutFraState.valid = 1;
  lofValid.store(1);
  syslogx(LOF_INFO, "LapOutFra_initLapOutCnt(): Starting with file: %s", name);
  writeSignalsLocked();
  semGive(LapOutFraSem);
  persist();
}

void LapOutFra_setLapOutCnt(uint16_t lap, uint16_t outing, uint32_t timeStamp) {
  if (semTake(LapOutFraSem, WAIT_FOREVER) != OK) {
    if (errno == S_objLib_OBJ_ID_ERROR)
      SYSLOGX_FLOOD(LOF_WARN, "LapOutFra_setLapOutCnt() semTake error: semID invalid (comint before init?)");
    else
      SYSLOGX_FLOOD(LOF_ERR, "LapOutFra_setLapOutCnt() semTake errors errno 0x%X", (unsigned)errno);
    return;
  }
  // Every call uses a new absolute lap, even when lap and outing are unchanged, which is why the
  // fragment can restart at 1.
  incAbsLapLocked();
  // Has to come before the new outing is stored, or the comparison would never see a change. A new
  // lap within the same outing keeps the history.
  if (outing != LapOutFraState.outing) sb_lapstack_reset_history();
  LapOutFraState.lap = lap;
  LapOutFraState.outing = outing;
  LapOutFraState.fragment = 1;
  LapOutFraState.trigTimeStamp = timeStamp;
  lofTimeStamp.store(timeStamp);
  writeSignalsLocked();
  semGive(LapOutFraSem);
  persist();
  // Runs after the semaphore is released and the counters are stored, so LapOutFraSem is not held
  // during the call.
  meas_app_clearsegmentation();
}

void LapOutFra_setFragmentTrig(uint32_t timeStamp) {
  if (semTake(LapOutFraSem, WAIT_FOREVER) != OK) {
    SYSLOGX_FLOOD(LOF_ERR, "LapOutFra_setFragmentTrig() semTake failed errno 0x%X", (unsigned)errno);
    return;
  }
  // Fragments run from 1 to 255. The trigger after 255 moves to the next absolute lap and starts
  // again at 1, so the pair of absolute lap and fragment still changes. Lap and outing stay as
  // they are, so their signals are not rewritten.
  if (LapOutFraState.fragment < 255u) {
    LapOutFraState.fragment++;
  } else {
    incAbsLapLocked();
    seramSignalPage.abslap = LapOutFraState.absLap;
    LapOutFraState.fragment = 1;
  }
  LapOutFraState.trigTimeStamp = timeStamp;
  lofTimeStamp.store(timeStamp);
  seramSignalPage.fractr = (uint16_t)(LapOutFraState.fragment & 0xFFu);
  semGive(LapOutFraSem);
  persist();
}

// Copies the whole state under the semaphore, so the fields belong together. If the semaphore
// cannot be taken, only valid is written, as 0.
void LapOutFra_getState(LapOutFraState_t* state) {
  if (state == nullptr) return;
  if (semTake(LapOutFraSem, WAIT_FOREVER) != OK) {
    SYSLOGX_FLOOD(LOF_ERR, "LapOutFra_getState() semTake errors errno %X", (unsigned)errno);
    state->valid = 0;
    return;
  }
  *state = LapOutFraState;
  semGive(LapOutFraSem);
}

uint8_t LapOutFra_isValid(void) { return lofValid.load(); }
uint32_t LapOutFra_getTimeStamp(void) { return lofTimeStamp.load(); }

// ------------------------------------------------------------------ external master

void LapOutFra_checkExtLaptrgInit(void) {
  // The master is asked only while the state is not valid, so calling this again after the
  // counters have been initialised does nothing.
  if (cfg_system.extLapTrgMaster == 1 && cfg_system.loggingEnabled == 1 && !LapOutFra_isValid())
    laptrigger_get_info_req(cfg_system.lapTrgMasterPID);
}

int LapOutFra_queryLapOutCntTask(void) {
  LapOutFra_checkExtLaptrgInit();
  // sysClkRateGet gives ticks per second, so the wait is 30 seconds at whatever clock rate is set.
  taskDelay(30 * sysClkRateGet());
  if (!LapOutFra_isValid()) {
    error_mgr_set(LOF_ERR_PATH_SYSTEM, LOF_ERR_TYPE_LAPTRIGGER_MASTER, 0);
    syslogx(LOF_ERR, "LapOutFra_queryLapOutCntTask() no laptrigger master found via comint");
  }
  return 0;
}

void LapOutFra_checkTestbenchReset(void) {
  if (seramDataPage.OUTINGCTR_MODE != 1) {
    // Forgetting the previous level outside mode 1 means that a reset signal already at 1 when the
    // mode is entered counts as a new edge.
    testbenchResetPrev = 0;
    return;
  }
  uint8_t now = seramActivePage().OUTINGCTR_MODE_TESTBENCH_RESET;
  // Acts on the change from 0 to 1 only: the samples 0, 1, 1, 0, 1 reset the counters at the
  // second and the fifth. A signal held at 1 does not reset them on each call.
  if (testbenchResetPrev == 0 && now == 1) {
    LapOutFraState_t st;
    LapOutFra_getState(&st);
    syslogx(LOF_INFO, "Testbenchmode, resetting counters from Lap/Out %d/%d to 1/1", st.lap, st.outing);
    LapOutFra_setLapOutCnt(1, 1, time_getTimestamp());
  }
  testbenchResetPrev = now;
}

// ------------------------------------------------------------------ shell

static void printState(void) {
  LapOutFraState_t st;
  LapOutFra_getState(&st);
  printf("Valid: \t\t\t%d\n", st.valid);
  printf("Lap counter: \t\t%d\n", st.lap);
  printf("Outing counter: \t%d\n", st.outing);
  printf("Fragment counter: \t%d\n", st.fragment);
  printf("Timestamp: \t\t%d\n", (int)st.trigTimeStamp);
  printf("Absolute lap counter: \t%d (0x%X)\n", st.absLap, st.absLap);
}

static int cmdSet(int argc, char** argv) {
  if (argc != 3) {
    printf("usage: lof_set lapcnt outcnt\n");
    return 0;
  }
  // Goes through the start path, so it also searches for a free name and marks the state valid,
  // which the trigger commands do not. The casts keep the low 16 bits, so 70000 becomes 4464, and
  // text that is not a number becomes 0.
  LapOutFra_initLapOutCnt((uint16_t)strtol(argv[1], nullptr, 10), (uint16_t)strtol(argv[2], nullptr, 10));
  printState();
  return 0;
}

static int cmdLapTrig(int, char**) {
  LapOutFraState_t st;
  LapOutFra_getState(&st);
  LapOutFra_setLapOutCnt((uint16_t)(st.lap + 1u), st.outing, time_getTimestamp());
  printState();
  return 0;
}

static int cmdOutTrig(int, char**) {
  LapOutFraState_t st;
  LapOutFra_getState(&st);
  // The changed outing makes LapOutFra_setLapOutCnt reset the lap history as well, while the lap
  // number stays the same.
  LapOutFra_setLapOutCnt(st.lap, (uint16_t)(st.outing + 1u), time_getTimestamp());
  printState();
  return 0;
}

static int cmdFraTrig(int, char**) {
  LapOutFra_setFragmentTrig(time_getTimestamp());
  printState();
  return 0;
}

static int cmdGet(int, char**) {
  printState();
  return 0;
}

// Stops at the first command that cannot be added and returns -1; the ones added before it stay
// registered.
int LapOutFra_cmds_init(void) {
  if (!ryn_shellAddCommand("lof_set", cmdSet)) return -1;
  if (!ryn_shellAddCommand("lof_laptrig", cmdLapTrig)) return -1;
  if (!ryn_shellAddCommand("lof_outtrig", cmdOutTrig)) return -1;
  if (!ryn_shellAddCommand("lof_fratrig", cmdFraTrig)) return -1;
  if (!ryn_shellAddCommand("lof_get", cmdGet)) return -1;
  return 0;
}

void LapOutFra_resetForTest(void) {
  // Deleting the semaphore makes the next LapOutFra_init create a fresh one. The NV images are
  // left alone, since init overwrites them.
  if (LapOutFraSem != SEM_ID_NULL) semDelete(LapOutFraSem);
  LapOutFraSem = SEM_ID_NULL;
  LapOutFraState = LapOutFraState_t{};
  lofValid.store(0);
  lofTimeStamp.store(0);
  lofAbsLap.store(0);
  testbenchResetPrev = 0;
}
