// Shared block with the sibling process: loads, drive and CAN node states in, LED blink
// request out.
//
// The sibling (the shared-block partner) creates the 4096-byte shared memory
// "/shm/ApplComm" and the named mutex "/ApplComSem". Every 10 ms this module copies the
// sibling's first 96 bytes into a local copy and writes its one word back, the LED
// blink request at offset 96, both under "/ApplComSem" (the local mutex first: it
// alone guards the local copy against applComm_setBlink on other tasks). It then
// publishes the loads as signals and, after a start delay of 500 runs, turns changes
// of the CAN node error codes into error-memory entries (paths 423 and 424, type 24
// plus the code for the codes 1 to 5) and reports every code to the CAN layer.
// Pattern 13 (shutdown) is final: later blink requests do not replace it.
//
// Nothing is copied unless applComm_ini fully succeeded; the getters read the local
// copy without a lock.
#pragma once
#include <cstddef>
#include <cstdint>

#define APPLCOMM_SEM_NAME "/ApplComSem"
#define APPLCOMM_SHM_NAME "/shm/ApplComm"
#define APPLCOMM_SIZE 4096
#define APPLCOMM_SIBLING_BYTES 96
#define APPLCOMM_START_DELAY 500
#define APPLCOMM_BLINK_SHUTDOWN 13

// The block's layout (processor byte order).
struct applComm_data_t {
  uint32_t usb_mediastate;    // 0
  uint16_t usb_errcnt;        // 4
  uint8_t res6[3];            // 6
  uint8_t can_err[2];         // 9: error code of CAN node 0 and 1
  uint8_t res11;              // 11
  float cpu_load[2];          // 12
  float cpu_load_10ms[2];     // 20
  float cpu_load_100ms[2];    // 28
  uint32_t prf_timestamp;     // 36
  uint32_t prf_baserate;      // 40
  uint32_t prf_mon_meas_tid[4];  // 44
  float cpu_task_load[4];     // 60
  uint8_t res76[4];           // 76
  uint32_t card_size;         // 80
  uint8_t res84[8];           // 84
  uint8_t laptrig_pid;        // 92
  uint8_t fuelcons_pid;       // 93
  uint8_t res94[2];           // 94
  uint32_t blink[1];          // 96: LED blink request, application id 0
  uint8_t rest[APPLCOMM_SIZE - 100];
};
static_assert(sizeof(applComm_data_t) == APPLCOMM_SIZE, "shared block size");
static_assert(offsetof(applComm_data_t, can_err) == 9 && offsetof(applComm_data_t, cpu_load) == 12 &&
                  offsetof(applComm_data_t, prf_mon_meas_tid) == 44 && offsetof(applComm_data_t, card_size) == 80 &&
                  offsetof(applComm_data_t, laptrig_pid) == 92 && offsetof(applComm_data_t, blink) == 96,
              "shared block layout");

int applComm_ini(void);
void applComm_setBlink(uint8_t appId, uint32_t pattern);
uint32_t applComm_getUsb_mediastate(void);
uint16_t applComm_getUsb_errcnt(void);
uint8_t applComm_getLaptrigPID(void);
uint8_t applComm_getFuelconsPID(void);
uint32_t applComm_getCardSize(void);

// Steps of the 10 ms hook, in the order it runs them.
void applComm_copySharedMem(void);
void applComm_copyMeasVars(void);
void applComm_processErrFlags(void);

// The local copy (read by tests and the shell).
extern applComm_data_t applComm_local;

// Tests: unmaps the block, closes the semaphores and starts the delay again.
void applComm_resetForTest(void);

// Raster hooks and calls of the rasters and the soft scheduler.
void applComm_10ms(void);
