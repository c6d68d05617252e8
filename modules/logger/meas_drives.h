// Logger drives: the drive table, presence with a debounce time for the USB drive,
// readiness of the measurement kinds, the file counts of the internal partitions, the
// drive preparation at start-up and the copy of a finished file to another drive.
//
// Devices 0 to 3 are "cfg:", "meas:", "meas2:", "usb_meas:"; hardware record 0 is the
// internal memory (no debounce), 1 the USB drive (3000 ms). The drive-format service
// is a sibling process reached over "/MeasAppFormat" and "/MeasAppFormatAck"; it is
// asked only when a partition's directory size differs from its configured maximum.
#pragma once
#include <cstdint>

#define CFG_MEAS_DEVICES 4
#define CFG_MEAS_HW_RECORDS 2
#define MEAS_FORMAT_MSG_LEN 17

struct cfg_meas_drv2Hw_t {
  char drive[40];
  uint32_t hwIdx;
  const volatile uint32_t* maxFileCnt;  // configured maximum (parameter), or null
  volatile uint32_t* capacity;          // measured directory capacity (signal), or null
  uint8_t drvArg;                       // argument of the drive call
  uint8_t enabled;
};
extern cfg_meas_drv2Hw_t cfg_meas_drv2Hw[CFG_MEAS_DEVICES];

int cfg_meas_getDevIdxFromDrvName(const char* drive);  // 0..3, -1
int cfg_meas_getHwIdxFromDrvName(const char* drive);   // 0..1, -1
int meas_app_driveAvailable(const char* drive, uint8_t drvArg, uint32_t* stateWord);  // 0 present, -1
int meas_app_driveAvailableService(const char* drive);
// -1 absent or unknown; else ms still to wait until the drive is settled (0 = settled).
int meas_app_driveAvDebounce(const char* drive);
// Bit of a hardware record's state word (set by the drive call) that switches the
// automatic copy of finished files to that drive off.
#define MEAS_DRIVE_COPY_OFF 0x10000u
// True when the drive's hardware record has the automatic copy switched off (or the
// drive is unknown).
bool meas_app_driveCopyOff(const char* drive);
int meas_app_DiskReady(uint32_t kind);  // 0 ready, -1
int meas_app_DisksReady(void);          // 0 all kinds ready (status bit 0x8000), -1
int cfg_meas_getQlfFileCounts(const char* drive, uint32_t* fileCount, uint32_t* capacity);
void cfg_meas_formatInfos(void);
// Copies the file of the counters from the kind's target to destDrive (what the copy
// task does after its 5 s wait).
void meas_app_copyFile(uint8_t outing, uint8_t lap, uint16_t absLap, uint8_t fragment, uint8_t kind,
                       const char* destDrive);
// Task body: waits 5 s, copies, frees destDrive when freeDest is non-zero.
void meas_app_copyFileTask(uint8_t outing, uint8_t lap, uint16_t absLap, uint8_t fragment, uint8_t kind,
                           char* destDrive, uint32_t freeDest);
// The same as a task entry (the arguments in the order above, as task arguments).
int meas_app_copyFileTaskEntry(intptr_t outing, intptr_t lap, intptr_t absLap, intptr_t fragment, intptr_t kind,
                               intptr_t dest, intptr_t freeDest, intptr_t, intptr_t, intptr_t);
void meas_app_copyLastFileTask(void);
// The drive of a path ("meas:/A0101000.001" -> "meas:", at most 40 characters into
// drive[41]) and the position of its ':' : 0, or -1.
int meas_app_filenameGetDrive(const char* path, char* drive, const char** colon);

// Monotonic milliseconds the debounce reads, for tests (null: the real clock); the
// debounce records back to their start.
void meas_app_setDebounceClockForTest(uint64_t (*clockMs)(void));
