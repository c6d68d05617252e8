// Shared block with the sibling process (see applcomm.h).
#include "modules/apal/applcomm.h"

#include <cerrno>
#include <cstring>

#include "modules/apal/can.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

// Mirrors a shared memory block into applComm_local, publishes its loads as signals and turns CAN
// node codes into error entries. applComm_ini must succeed before applComm_10ms copies anything;
// the hook then runs copy, publish and error handling in that order. applComm_setBlink changes
// only the local copy, and the next copy run carries the word to the sibling.
#define AC_LOG (SYSLOG_LOCAL2 + SYSLOG_ERR)
#define AC_LOG3 (SYSLOG_LOCAL3 + SYSLOG_ERR)
#define AC_PATH_CAN0 423
#define AC_PATH_CAN1 424
#define AC_TYPE_BASE 24
#define AC_CODE_MAX 5  // 5 = "CANID(Rx) maximum reached"; higher codes have no type

applComm_data_t applComm_local;

static SEM_ID acShmSem = SEM_ID_NULL;  // "/ApplComSem", the sibling's
static SEM_ID acMutex = SEM_ID_NULL;   // guards applComm_local
static applComm_data_t* acShared = nullptr;
static bool acReady = false;  // every step of applComm_ini succeeded
// Code handled last per node. It starts at 0, so a code already present when the start delay ends
// counts as a change.
static uint8_t acLastErr[2];
static uint32_t acStartDelay = APPLCOMM_START_DELAY;

// Tests each handle, so it can be called after any failed step of applComm_ini and more than once.
// It takes no lock: no other task may be copying or setting the blink word meanwhile.
static void closeAll(void) {
  if (acShared != nullptr) shmClose(acShared, APPLCOMM_SIZE);
  acShared = nullptr;
  if (acShmSem != SEM_ID_NULL) semClose(acShmSem);
  acShmSem = SEM_ID_NULL;
  if (acMutex != SEM_ID_NULL) semDelete(acMutex);
  acMutex = SEM_ID_NULL;
  acReady = false;
}

int applComm_ini(void) {
  closeAll();
  acShmSem = semOpen(APPLCOMM_SEM_NAME, SEM_TYPE_MUTEX, SEM_FULL, SEM_Q_PRIORITY, 0, nullptr);
  if (acShmSem == SEM_ID_NULL) {
    SYSLOGX_FLOOD(AC_LOG3, "applComm_ini(): semOpen failed : %s", rtosErrnoText(errno));
    return 0;
  }
  acMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (acMutex == SEM_ID_NULL) {
    SYSLOGX_FLOOD(AC_LOG3, "applComm_ini(): semMCreate failed : %s", rtosErrnoText(errno));
    closeAll();
    return 0;
  }
  acShared = static_cast<applComm_data_t*>(shmOpen(APPLCOMM_SHM_NAME, APPLCOMM_SIZE, false));
  if (acShared == nullptr) {
    // Saved at once, because later calls may change errno before it is logged.
    int err = errno;
    if (err == EINVAL)  // the block exists but is too small to map
      SYSLOGX_FLOOD(AC_LOG, "applComm: could not map shared memory (%s)", rtosErrnoText(err));
    else
      SYSLOGX_FLOOD(AC_LOG, "applComm: could not open shared memory (%s)", rtosErrnoText(err));
    closeAll();
    return 0;
  }
  acReady = true;
  // Fills the local copy before the first 10 ms run; a failed copy here does not change the result
  // 1.
  applComm_copySharedMem();
  return 1;
}

void applComm_copySharedMem(void) {
  // Only a fully opened block is copied: the semaphore alone says nothing about the
  // mapping.
  if (!acReady) return;
  if (semTake(acMutex, WAIT_FOREVER) != OK) {
    SYSLOGX_FLOOD(AC_LOG, "applComm_10ms: could not take access semaphore (%s)", rtosErrnoText(errno));
    return;
  }
  // Waits without limit while holding acMutex, so a sibling that keeps its semaphore blocks
  // applComm_setBlink too.
  if (semTake(acShmSem, WAIT_FOREVER) != OK) {
    SYSLOGX_FLOOD(AC_LOG, "applComm_10ms: could not take shared memory semaphore (%s)", rtosErrnoText(errno));
    // Without this give, other tasks would wait forever for acMutex.
    semGive(acMutex);
    return;
  }
  // Stops at byte 95, just before blink, so the copy cannot overwrite the local request that the
  // next line sends out.
  memcpy(&applComm_local, acShared, APPLCOMM_SIBLING_BYTES);
  acShared->blink[0] = applComm_local.blink[0];
  if (semGive(acShmSem) != OK)
    SYSLOGX_FLOOD(AC_LOG, "applComm_10ms: could not give shared memory semaphore (%s)", rtosErrnoText(errno));
  if (semGive(acMutex) != OK)
    SYSLOGX_FLOOD(AC_LOG, "applComm_10ms: could not give access semaphore (%s)", rtosErrnoText(errno));
}

void applComm_copyMeasVars(void) {
  for (int i = 0; i < 2; i++) {
    seramSignalPage.cpu_load[i] = applComm_local.cpu_load[i];
    seramSignalPage.cpu_load_10ms[i] = applComm_local.cpu_load_10ms[i];
    seramSignalPage.cpu_load_100ms[i] = applComm_local.cpu_load_100ms[i];
  }
  seramSignalPage.prf_timestamp = applComm_local.prf_timestamp;
  seramSignalPage.prf_baserate = applComm_local.prf_baserate;
  for (int i = 0; i < 4; i++) {
    seramSignalPage.prf_mon_meas_tid[i] = applComm_local.prf_mon_meas_tid[i];
    seramSignalPage.cpu_task_load[i] = applComm_local.cpu_task_load[i];
  }
}

void applComm_processErrFlags(void) {
  // Runs 1 to 500 only count down, and run 501 is the first to look at the codes.
  if (acStartDelay > 0) {
    acStartDelay--;
    return;
  }
  for (uint32_t node = 0; node < 2; node++) {
    uint8_t code = applComm_local.can_err[node];
    uint32_t path = node == 0 ? AC_PATH_CAN0 : AC_PATH_CAN1;
    if (code != acLastErr[node]) {
      if (code == 0) {
        error_mgr_clear(path);
      } else if (code <= AC_CODE_MAX) {
        // Code 3 gives type 24 + 3 = 27.
        error_mgr_set(path, AC_TYPE_BASE + code, 0);
      } else {
        // No type text exists for it (24 plus the code would name another fault or
        // none); the code still reaches the CAN layer below.
        SYSLOGX_FLOOD(AC_LOG, "applComm: unknown error code %u of CAN node %u", (unsigned)code, (unsigned)node);
      }
    }
    // Called for changed and unchanged codes alike, unlike the error entries above.
    RtpManUsrCan_ReportNodeStatus(node, code);
    // Stored for unknown codes as well, so such a code is logged when it appears and not on every
    // run.
    acLastErr[node] = code;
  }
}

void applComm_10ms(void) {
  applComm_copySharedMem();
  applComm_copyMeasVars();
  applComm_processErrFlags();
}

void applComm_setBlink(uint8_t appId, uint32_t pattern) {
  if (semTake(acMutex, WAIT_FOREVER) != OK) {
    SYSLOGX_FLOOD(AC_LOG, "applComm_setBlink: could not take access semaphore (%s)", rtosErrnoText(errno));
    return;
  }
  if (appId > 0) {
    SYSLOGX_FLOOD(AC_LOG, "applComm_setBlink() wrong appID %d", (int)appId);
  } else if (applComm_local.blink[0] != APPLCOMM_BLINK_SHUTDOWN) {
    // Reached only while the local word is not 13, so in this file nothing but
    // applComm_resetForTest lifts a shutdown request.
    applComm_local.blink[0] = pattern;
  }
  if (semGive(acMutex) != OK)
    SYSLOGX_FLOOD(AC_LOG, "applComm_setBlink: could not give access semaphore (%s)", rtosErrnoText(errno));
}

uint32_t applComm_getUsb_mediastate(void) { return applComm_local.usb_mediastate; }
uint16_t applComm_getUsb_errcnt(void) { return applComm_local.usb_errcnt; }
uint8_t applComm_getLaptrigPID(void) { return applComm_local.laptrig_pid; }
uint8_t applComm_getFuelconsPID(void) { return applComm_local.fuelcons_pid; }
uint32_t applComm_getCardSize(void) { return applComm_local.card_size; }

void applComm_resetForTest(void) {
  closeAll();
  memset(&applComm_local, 0, sizeof applComm_local);
  acLastErr[0] = acLastErr[1] = 0;
  acStartDelay = APPLCOMM_START_DELAY;
}
