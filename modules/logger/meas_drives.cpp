// Logger drives (see meas_drives.h).
#include "modules/logger/meas_drives.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "modules/apal/led.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/meas_app.h"
#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "modules/util/util.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

#define DRV_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define DRV_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define DRV_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define DRV_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

#define SYSCALL_DRIVE_AVAILABLE 2694
#define MEAS_STATUS_DISKS_READY 0x8000u
#define COPY_CHUNK 65536

cfg_meas_drv2Hw_t cfg_meas_drv2Hw[CFG_MEAS_DEVICES] = {
    {"cfg:", 0, nullptr, nullptr, 1, 0},
    {"meas:", 0, &seramDataPage.MEAS_MAXFILECNT_PART1, &seramSignalPage.meas_maxFileCnt_part1, 1, 1},
    {"meas2:", 0, &seramDataPage.MEAS_MAXFILECNT_PART2, &seramSignalPage.meas_maxFileCnt_part2, 1, 1},
    {"usb_meas:", 1, nullptr, nullptr, 0, 0},
};

// Hardware records; each guarded by its own mutex, since the readiness check, the
// start-up, the count task, the copy tasks and the writers all ask.
struct DevHwInfo {
  uint32_t debounceMs;
  uint32_t value;
  uint64_t appearMs;
  uint8_t lastPresent;
  uint32_t stateWord;
  std::mutex lock;
};
static DevHwInfo devHwInfo[CFG_MEAS_HW_RECORDS] = {{0, 0x20, 0, 0, 0, {}}, {3000, 3, 0, 0, 0, {}}};
static std::atomic<uint64_t (*)(void)> debounceClock{nullptr};

// ------------------------------------------------------------------ look-ups

int cfg_meas_getDevIdxFromDrvName(const char* drive) {
  if (drive == nullptr) {
    syslogx(DRV_ERR, "cfg_meas_getDevIdxFromDrvName() drv NULL");
    return -1;
  }
  for (int i = 0; i < CFG_MEAS_DEVICES; i++)
    if (strcmp(cfg_meas_drv2Hw[i].drive, drive) == 0) return i;
  return -1;
}

int cfg_meas_getHwIdxFromDrvName(const char* drive) {
  if (drive == nullptr) {
    syslogx(DRV_ERR, "cfg_meas_getHwIdxFromDrvName() drv NULL");
    return -1;
  }
  for (int i = 0; i < CFG_MEAS_DEVICES; i++)
    if (strcmp(cfg_meas_drv2Hw[i].drive, drive) == 0) return (int)cfg_meas_drv2Hw[i].hwIdx;
  return -1;
}

int meas_app_filenameGetDrive(const char* path, char* drive, const char** colon) {
  const char* pos = nullptr;
  if (path != nullptr)
    for (size_t i = 0; i < CFG_MEAS_TEXT_LEN && path[i]; i++)
      if (path[i] == ':') pos = path + i;
  if (pos == nullptr) {
    syslogx(DRV_ERR, "meas_app_filenameGetDrive():posTerminator %u could not find terminator char ':' in %s",
            (unsigned)CFG_MEAS_TEXT_LEN, path ? path : "(null)");
    return -1;
  }
  if (drive != nullptr) {
    size_t n = (size_t)(pos - path) + 1;
    memcpy(drive, path, n);
    drive[n] = '\0';
  }
  if (colon != nullptr) *colon = pos;
  return 0;
}

// ------------------------------------------------------------------ presence

int meas_app_driveAvailable(const char* drive, uint8_t drvArg, uint32_t* stateWord) {
  long r = kernelSyscall((kword_t)drive, (kword_t)drvArg, (kword_t)stateWord, 0, 0, 0, 0, 0, SYSCALL_DRIVE_AVAILABLE);
  return r == 1 ? 0 : -1;
}

int meas_app_driveAvailableService(const char* drive) {
  int dev = cfg_meas_getDevIdxFromDrvName(drive);
  if (dev < 0) return -1;
  DevHwInfo& hw = devHwInfo[cfg_meas_drv2Hw[dev].hwIdx];
  return meas_app_driveAvailable(drive, cfg_meas_drv2Hw[dev].drvArg, hw.debounceMs ? &hw.stateWord : nullptr);
}

static int nowMs(uint64_t* out) {
  uint64_t (*fake)(void) = debounceClock.load();
  if (fake != nullptr) {
    *out = fake();
    return 0;
  }
  struct timespec ts;
  int r = rtosClockGettime(CLOCK_MONOTONIC, &ts);
  if (r != 0) return r;
  *out = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
  return 0;
}

bool meas_app_driveCopyOff(const char* drive) {
  int dev = cfg_meas_getDevIdxFromDrvName(drive);
  if (dev < 0) return true;
  DevHwInfo& hw = devHwInfo[cfg_meas_drv2Hw[dev].hwIdx];
  std::lock_guard<std::mutex> g(hw.lock);
  return (hw.stateWord & MEAS_DRIVE_COPY_OFF) != 0;
}

int meas_app_driveAvDebounce(const char* drive) {
  int dev = cfg_meas_getDevIdxFromDrvName(drive);
  if (dev < 0) return -1;
  DevHwInfo& hw = devHwInfo[cfg_meas_drv2Hw[dev].hwIdx];
  if (hw.debounceMs == 0) return meas_app_driveAvailable(drive, cfg_meas_drv2Hw[dev].drvArg, nullptr) == 0 ? 0 : -1;
  std::lock_guard<std::mutex> g(hw.lock);
  bool present = meas_app_driveAvailable(drive, cfg_meas_drv2Hw[dev].drvArg, &hw.stateWord) == 0;
  uint64_t now = 0;
  if (present) {
    int r = nowMs(&now);
    if (r != 0) {
      syslogx(DRV_ERR, "meas_app_driveAvDebounce() could not read system time, ret %d", r);
      return -1;
    }
    if (!hw.lastPresent) hw.appearMs = now;
  }
  hw.lastPresent = present ? 1 : 0;
  if (!present) return -1;
  uint64_t elapsed = now - hw.appearMs;
  return elapsed < hw.debounceMs ? (int)(hw.debounceMs - elapsed) : 0;
}

void meas_app_setDebounceClockForTest(uint64_t (*clockMs)(void)) {
  debounceClock.store(clockMs);
  for (DevHwInfo& hw : devHwInfo) {
    std::lock_guard<std::mutex> g(hw.lock);
    hw.lastPresent = 0;
    hw.appearMs = 0;
  }
}

// ------------------------------------------------------------------ readiness

static bool dirSettled(const char* path) {
  if (path == nullptr || path[0] == '\0') return true;
  char dir[CFG_MEAS_TEXT_LEN + 1], file[CFG_MEAS_TEXT_LEN + 1];
  measPathSplitn(path, dir, file, CFG_MEAS_TEXT_LEN);
  return dir[0] == '\0' || meas_app_driveAvDebounce(dir) == 0;
}

int meas_app_DiskReady(uint32_t kind) {
  if (kind >= CFG_MEAS_KINDS) return -1;
  const cfg_meas_t& k = cfg_meas[kind];
  if (k.targetIsNoDrive == 1 || k.targetIsNoDrive == 5) return 0;
  if (meas_app_driveAvDebounce(k.target) != 0) return -1;
  return dirSettled(k.blob) && dirSettled(k.binCfg) ? 0 : -1;
}

int meas_app_DisksReady(void) {
  for (uint32_t kind = 0; kind < CFG_MEAS_KINDS; kind++) {
    if (meas_app_DiskReady(kind) != 0) {
      meas_led_clr_status(MEAS_STATUS_DISKS_READY);
      return -1;
    }
  }
  meas_led_set_status(MEAS_STATUS_DISKS_READY);
  return 0;
}

// ------------------------------------------------------------------ file counts

int cfg_meas_getQlfFileCounts(const char* drive, uint32_t* fileCount, uint32_t* capacity) {
  if (drive == nullptr) {
    syslogx(DRV_ERR, "cfg_meas_getQlfFileCounts() missing drive name");
    return -1;
  }
  int fd = rtosOpen(drive, O_RDONLY, 0);
  if (fd < 0) {
    SYSLOGX_FLOOD(DRV_ERR, "cfg_meas_getQlfFileCounts(%s) could not read drive", drive);
    if (fileCount) *fileCount = 0;
    if (capacity) *capacity = 0xFFFFFFFFu;
    return -1;
  }
  RtosFsStat st;
  int r = rtosIoctl(fd, FIOFSSTAT, (intptr_t)&st);
  uint32_t count = 0, cap = 0xFFFFFFFFu;
  if (r != 0) {
    syslogx(DRV_ERR, "cfg_meas_getQlfFileCounts(%s) ioctl failed", drive);
  } else {
    count = st.files;
    cap = st.files + st.freeFiles;
  }
  rtosClose(fd);
  if (fileCount) *fileCount = count;
  if (capacity) *capacity = cap;
  return r;
}

static SEM_ID formatInfoBusy = SEM_ID_NULL;
static SEM_ID startFormatInfo = SEM_ID_NULL;
static std::once_flag formatInfoOnce;
static std::atomic<bool> formatInfoTaskUp{false};
static int formatInfoGiveFailures;

static void formatInfosQuery(void) {
  if (semTake(formatInfoBusy, WAIT_FOREVER) != OK) {
    syslogx(DRV_ERR, "cfg_meas_formatInfos_int(): error taking mutex.");
    return;
  }
  uint32_t n, cap;
  if (meas_app_driveAvDebounce("meas:") == 0) {
    cfg_meas_getQlfFileCounts("meas:", &n, &cap);
    seramSignalPage.meas_fileCnt_part1 = n;
    seramSignalPage.meas_maxFileCnt_part1 = cap;
  }
  if (meas_app_driveAvDebounce("meas2:") == 0) {
    cfg_meas_getQlfFileCounts("meas2:", &n, &cap);
    seramSignalPage.meas_fileCnt_part2 = n;
    seramSignalPage.meas_maxFileCnt_part2 = cap;
  }
  if (semGive(formatInfoBusy) != OK) syslogx(DRV_ERR, "cfg_meas_formatInfos_int(): Task return of mutex failed.");
}

static int formatInfoTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                          _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  for (;;) {
    if (semTake(startFormatInfo, WAIT_FOREVER) != OK) {
      syslogx(DRV_ERR, "cfg_meas_formatInfos_task(): error taking binary semaphore");
      taskDelay(sysClkRateGet());
      continue;
    }
    formatInfosQuery();
  }
  return 0;
}

void cfg_meas_formatInfos_1s(void) {
  std::call_once(formatInfoOnce, [] {
    formatInfoBusy = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (formatInfoBusy == SEM_ID_NULL) syslogx(DRV_ERR, "cfg_meas_formatInfos_int(1): semaphore creation failed.");
    startFormatInfo = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    if (startFormatInfo == SEM_ID_NULL) syslogx(DRV_ERR, "cfg_meas_formatInfos_int(2): semaphore creation failed.");
  });
  if (formatInfoBusy == SEM_ID_NULL || startFormatInfo == SEM_ID_NULL) return;
  if (!formatInfoTaskUp.load()) {
    if (taskSpawn("r_CfgMeasFrmtInfo", 162, 0, 50000, formatInfoTask) == TASK_ID_NULL) {
      syslogx(DRV_ERR, "cfg_meas_formatInfos_int(): start of query task failed!");
      if (semGive(formatInfoBusy) != OK)
        syslogx(DRV_ERR, "cfg_meas_formatInfos_int(): returning semaphore due to failed task failed!");
      return;
    }
    formatInfoTaskUp.store(true);
  }
  if (semGive(startFormatInfo) != OK) {
    if (++formatInfoGiveFailures >= 10)
      SYSLOGX_FLOOD(DRV_ERR, "cfg_meas_formatInfos_int(): unable to complete. Task busy for >= 10 sec.");
  } else {
    formatInfoGiveFailures = 0;
  }
}

void cfg_meas_formatInfos(void) {
  std::call_once(formatInfoOnce, [] {
    formatInfoBusy = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    startFormatInfo = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  });
  if (formatInfoBusy != SEM_ID_NULL) formatInfosQuery();
}

// ------------------------------------------------------------------ drive preparation

static int formatRequest(int dev) {
  if (dev < 0 || dev >= CFG_MEAS_DEVICES || cfg_meas_drv2Hw[dev].maxFileCnt == nullptr) {
    syslogx(DRV_ERR, "meas_app_BootPrepareDisks() devIdx invalid @ '%s' ",
            dev >= 0 && dev < CFG_MEAS_DEVICES ? cfg_meas_drv2Hw[dev].drive : "");
    return -1;
  }
  MSG_Q_ID tx = msgQOpen("/MeasAppFormat", 0, MEAS_FORMAT_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
  if (tx == MSG_Q_ID_NULL) {
    syslogx(DRV_ERR, "meas_app_BootPrepareDisks_format() msgQTx open failed: %s", rtosErrnoText(errno));
    return -1;
  }
  MSG_Q_ID rx = msgQOpen("/MeasAppFormatAck", 0, MEAS_FORMAT_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
  if (rx == MSG_Q_ID_NULL) {
    syslogx(DRV_ERR, "meas_app_BootPrepareDisks_format() msgQRx open failed: %s", rtosErrnoText(errno));
    msgQClose(tx);
    return -1;
  }
  char msg[MEAS_FORMAT_MSG_LEN] = {0};
  msg[0] = (char)(uint8_t)((*cfg_meas_drv2Hw[dev].maxFileCnt + 340u) / 340u);
  // 16 characters, zero-padded, not necessarily terminated
  size_t len = strnlen(cfg_meas_drv2Hw[dev].drive, MEAS_FORMAT_MSG_LEN - 1);
  memcpy(msg + 1, cfg_meas_drv2Hw[dev].drive, len);
  if (msgQSend(tx, msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL) != OK)
    syslogx(DRV_ERR, "meas_app_BootPrepareDisks_format() error sending format request, %s", rtosErrnoText(errno));
  msgQClose(tx);
  char ack[MEAS_FORMAT_MSG_LEN];
  ssize_t n = msgQReceive(rx, ack, sizeof ack, 2 * sysClkRateGet());
  int err = errno;
  msgQClose(rx);
  if (n != MEAS_FORMAT_MSG_LEN) {
    syslogx(DRV_ERR, "meas_app_BootPrepareDisks_format() error receiving format request, %s %d %d", rtosErrnoText(err),
            err, (int)n);
    return -1;
  }
  return 0;
}

int meas_app_BootPrepareDisks(uint32_t pollTicks, long timeoutTicks) {
  meas_led_clr_status(MEAS_STATUS_DISKS_READY);
  const long second = sysClkRateGet();
  long t = (timeoutTicks == -1 || timeoutTicks > 10 * second || timeoutTicks < 0) ? 10 * second : timeoutTicks;
  long p = pollTicks < 1 ? 1 : (long)pollTicks;
  if (p > t) p = t;
  if (p > second) p = second;
  if (p < 1) p = 1;

  uint32_t collected = 0;
  for (uint32_t kind = 0; kind < CFG_MEAS_KINDS; kind++) {
    for (const char* d : {cfg_meas_getTargetPartition(kind), cfg_meas_getCfgPartition(kind)}) {
      int dev = -1;
      for (int i = 0; i < CFG_MEAS_DEVICES && d; i++)
        if (strcmp(cfg_meas_drv2Hw[i].drive, d) == 0) dev = i;
      if (dev >= 0) collected |= 1u << dev;
    }
  }
  uint32_t pending = collected;
  for (;;) {
    for (int dev = 0; dev < CFG_MEAS_DEVICES; dev++)
      if ((pending & (1u << dev)) && meas_app_driveAvDebounce(cfg_meas_drv2Hw[dev].drive) == 0) pending &= ~(1u << dev);
    if (pending == 0 || t <= 0) break;
    long wait = p < t ? p : t;
    taskDelay((_Vx_ticks_t)wait);
    t -= wait;
  }
  if (pending != 0) {
    syslogx(DRV_ERR, "meas_app_BootPrepareDisks() timeout checking mask '0x%02X' ", (unsigned)pending);
    return -1;
  }
  for (int dev = 0; dev < CFG_MEAS_DEVICES; dev++) {
    const cfg_meas_drv2Hw_t& row = cfg_meas_drv2Hw[dev];
    if (!(collected & (1u << dev)) || row.maxFileCnt == nullptr || row.capacity == nullptr) continue;
    uint32_t cap;
    if (cfg_meas_getQlfFileCounts(row.drive, nullptr, &cap) != 0) {
      syslogx(DRV_ERR, "meas_app_BootPrepareDisks_checkDir(%s) failed to read file count", row.drive);
      continue;
    }
    *row.capacity = cap;
    uint32_t configured = *row.maxFileCnt;
    if (cap != 0xFFFFFFFFu && configured != 0xFFFFFFFFu && cap != configured) {
      syslogx(DRV_WARN, "meas_app_BootPrepareDisks_checkDir(%s) should be reformated NOW: directory size %d -> %d ",
              row.drive, (int)cap, (int)configured);
      formatRequest(dev);
    }
  }
  meas_led_set_status(MEAS_STATUS_DISKS_READY);
  return 0;
}

// ------------------------------------------------------------------ file copy

static bool copyChunks(int in, int out, const char* dest, const char* destDrive) {
  static thread_local char buf[COPY_CHUNK];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      syslogx(DRV_ERR, "meas_app_copyLastFile() err fread '%s'", dest);
      return false;
    }
    if (n == 0) return true;
    if (meas_app_driveAvDebounce(destDrive) != 0) {
      syslogx(DRV_ERR, "meas_app_copyLastFile() err fwrite '%s', USB removed", dest);
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = rtosWrite(out, buf + done, (size_t)(n - done));
      if (w <= 0) {
        syslogx(DRV_ERR, "meas_app_copyLastFile() err fwrite '%s'", dest);
        return false;
      }
      done += w;
    }
  }
}

void meas_app_copyFile(uint8_t outing, uint8_t lap, uint16_t absLap, uint8_t fragment, uint8_t kind,
                       const char* destDrive) {
  const char* target = cfg_meas_getTargetPartition(kind);
  char name[64];
  if (target == nullptr || destDrive == nullptr ||
      LapOutFra_genFilenameAbsLap(name, sizeof name, kind, outing, lap, fragment, absLap) != 12) {
    syslogx(DRV_ERR, "meas_app_copyLastFile() failed, from file invalid %s", target ? target : "");
    return;
  }
  char src[CFG_MEAS_TEXT_LEN + 80], dest[CFG_MEAS_TEXT_LEN + 80], tmp[CFG_MEAS_TEXT_LEN + 80];
  snprintf(src, sizeof src, "%s/%s", target, name);
  if (!fexist(src)) {
    syslogx(DRV_ERR, "meas_app_copyLastFile() failed, does not exist %s", src);
    return;
  }
  const char* slash = strchr(src, '/');
  if (slash == nullptr) {
    syslogx(DRV_ERR, "meas_app_copyLastFile() failed, from file invalid %s", src);
    return;
  }
  snprintf(dest, sizeof dest, "%s%s", destDrive, slash);
  // The temporary name starts with '~', which no measurement file name has.
  snprintf(tmp, sizeof tmp, "%s/~%s", destDrive, name + 1);

  int in = -1;
  for (int attempt = 0; attempt < 10; attempt++) {
    if (attempt > 0) taskDelay(sysClkRateGet());
    in = rtosOpen(src, O_RDONLY, 0);
    if (in < 0) {
      syslogx(DRV_ERR, "meas_app_copyLastFile() open file '%s' failed, '%s'", src, rtosErrnoText(errno));
      continue;
    }
    struct stat st;
    if (fstat(in, &st) == 0 && st.st_size > 0) break;
    rtosClose(in);
    in = -1;
  }
  if (in < 0) {
    syslogx(DRV_ERR, "meas_app_copyLastFile() timeout open '%s'", src);
    return;
  }
  if (meas_app_driveAvDebounce(destDrive) != 0) {
    syslogx(DRV_ERR, "meas_app_copyLastFile() err open '%s', usb not available", dest);
    rtosClose(in);
    return;
  }
  int out = rtosOpen(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    syslogx(DRV_ERR, "meas_app_copyLastFile() err open '%s', '%s'", dest, rtosErrnoText(errno));
    rtosClose(in);
    return;
  }
  bool ok = copyChunks(in, out, dest, destDrive);
  if (ok && rtosIoctl(out, FIOFLUSH, 0) != 0) {
    syslogx(DRV_ERR, "meas_app_copyLastFile() err fwrite '%s'", dest);
    ok = false;
  }
  if (ok) {
    RtosFileStat st;
    if (rtosIoctl(in, FIOFSTATGET, (intptr_t)&st) != 0) {
      syslogx(DRV_ERR, "meas_app_copyLastFile() FIOFSTATGET @ %s failed", src);
      ok = false;
    } else {
      st.attrib |= RTOS_ATTR_READONLY;
      if (rtosIoctl(out, FIOFSTATSET, (intptr_t)&st) != 0) {
        syslogx(DRV_ERR, "meas_app_copyLastFile() FIOFSTATGET @ %s failed", dest);
        ok = false;
      }
    }
  }
  rtosClose(out);
  rtosClose(in);
  if (ok && rtosRename(tmp, dest) != 0) {
    syslogx(DRV_ERR, "meas_app_copyLastFile() err fwrite '%s'", dest);
    ok = false;
  }
  if (!ok) {
    rtosUnlink(tmp);
    return;
  }
  measFlushDir(dest);
  syslogx(DRV_INFO, "meas_app_copyLastFile() copy success from '%s' to '%s'", src, dest);
}

void meas_app_copyFileTask(uint8_t outing, uint8_t lap, uint16_t absLap, uint8_t fragment, uint8_t kind,
                           char* destDrive, uint32_t freeDest) {
  taskDelay(5 * sysClkRateGet());
  meas_app_copyFile(outing, lap, absLap, fragment, kind, destDrive);
  if (freeDest) free(destDrive);
}

int meas_app_copyFileTaskEntry(intptr_t outing, intptr_t lap, intptr_t absLap, intptr_t fragment, intptr_t kind,
                               intptr_t dest, intptr_t freeDest, intptr_t, intptr_t, intptr_t) {
  meas_app_copyFileTask((uint8_t)outing, (uint8_t)lap, (uint16_t)absLap, (uint8_t)fragment, (uint8_t)kind,
                        (char*)dest, (uint32_t)freeDest);
  return 0;
}

void meas_app_copyLastFileTask(void) {
  LapOutFraState_t st;
  LapOutFra_getState(&st);
  static char usb[] = "usb_meas:";
  if (taskSpawn("r_FileCpy_4tst", 160, 0, 20480, meas_app_copyFileTaskEntry, st.outing, st.lap, st.absLap,
                (uint8_t)(st.fragment - 1u), 0, (_Vx_usr_arg_t)usb, 0) == TASK_ID_NULL)
    syslogx(DRV_ERR, "meas_app_copyLastFileTask(): start of r_FileCpy_4tst task failed!");
}
