// The kernel's NV media on a file (see nv_media.h).
#include "platform/kernel/nv_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

static std::mutex nvMutex;
static int nvFd = -1;
static char nvPath[1024];
static uint64_t nvSize;
static bool nvSync = true;
static bool nvUnusable;  // the medium could not be opened: said once, not tried again
static std::atomic<uint64_t> nvStores, nvSyncs;

// Opens the medium on first use; nvMutex is held. A medium that cannot be used (a
// missing folder, a folder instead of a file, no permission) is reported with one line
// and not tried again until the next kernel start.
static int mediumFd(void) {
  if (nvFd >= 0 || nvUnusable) return nvFd;
  const char* file = rtosSetting("nv.file", "nvram.bin");
  int n = file[0] == '/' ? snprintf(nvPath, sizeof nvPath, "%s", file)
                         : snprintf(nvPath, sizeof nvPath, "%s/%s", rtosDeviceDir(), file);
  nvSize = (uint64_t)kernelSettingRange("nv.size", 0x80000, 1, 0x7FFFFFFFL);
  nvSync = kernelSettingRange("nv.sync", 1, 0, 1) != 0;
  const char* why = nullptr;
  if (*file == '\0') {
    why = "no file named";
  } else if (n < 0 || (size_t)n >= sizeof nvPath) {
    why = "path too long";
  } else {
    nvFd = open(nvPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (nvFd < 0) {
      why = strerror(errno);
    } else if (fstat(nvFd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = "not a regular file";
      close(nvFd);
      nvFd = -1;
    }
  }
  if (why != nullptr) {
    nvUnusable = true;
    fprintf(stderr, "kernel: NV medium %s (setting nv.file) cannot be used: %s\n", nvPath, why);
    kernelLog("NV medium %s cannot be used: %s", nvPath, why);
  }
  return nvFd;
}

static bool rangeOk(const kword_t a[8]) {
  uint64_t len = (uint64_t)a[1], off = (uint64_t)a[2];
  return a[0] != 0 && a[1] >= 0 && a[2] >= 0 && off <= nvSize && len <= nvSize - off;
}

// The medium for a call on the range (buffer, length, offset) in a[0..2], lock held:
// its descriptor, or -1 with errno EIO (no medium) or EINVAL (range outside it).
static int mediumForRange(const kword_t a[8]) {
  int fd = mediumFd();
  if (fd < 0) {
    errno = ENODEV;
    return -1;
  }
  if (!rangeOk(a)) {
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Writes len bytes at off, resuming after short writes; false (errno EIO) on failure.
static bool writeAll(int fd, const uint8_t* src, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, src + done, len - done, off + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errno = EIO;
      return false;
    }
    done += (size_t)n;
  }
  return true;
}

static long nvMap(const kword_t a[8]) {
  std::lock_guard<std::mutex> lock(nvMutex);
  int fd = mediumForRange(a);
  if (fd < 0) return -1;
  uint8_t* dst = (uint8_t*)a[0];
  size_t len = (size_t)a[1], done = 0;
  off_t off = (off_t)a[2];
  while (done < len) {
    ssize_t n = pread(fd, dst + done, len - done, off + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errno = EIO;
      return -1;
    }
    if (n == 0) break;  // past the end of the file: never written
    done += (size_t)n;
  }
  memset(dst + done, 0xFF, len - done);
  return 0;
}

static long nvStore(const kword_t a[8]) {
  std::lock_guard<std::mutex> lock(nvMutex);
  int fd = mediumForRange(a);
  if (fd < 0) return -1;
  const uint8_t* src = (const uint8_t*)a[0];
  size_t len = (size_t)a[1];
  off_t off = (off_t)a[2];
  // Bytes of the file between its old end and this range must read as erased.
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size < off) {
    uint8_t ff[4096];
    memset(ff, 0xFF, sizeof ff);
    for (off_t p = st.st_size; p < off;) {
      size_t chunk = (size_t)(off - p) < sizeof ff ? (size_t)(off - p) : sizeof ff;
      if (!writeAll(fd, ff, chunk, p)) return -1;
      p += (off_t)chunk;
    }
  }
  if (!writeAll(fd, src, len, off)) return -1;
  nvStores++;
  if (nvSync) {
    if (fdatasync(fd) != 0) {
      errno = EIO;
      return -1;
    }
    nvSyncs++;
  }
  return 0;
}

void nv_media_register(void) {
  nvMediaClose();  // a kernel (re)start opens the medium of the current device folder
  kernelRegister(2693, nvMap);
  kernelRegister(2692, nvStore);
  kernelRegister(2701, nvStore);
}

void nvMediaClose(void) {
  std::lock_guard<std::mutex> lock(nvMutex);
  if (nvFd >= 0) close(nvFd);
  nvFd = -1;
  nvUnusable = false;
}

const char* nvMediaPath(void) {
  std::lock_guard<std::mutex> lock(nvMutex);
  mediumFd();
  return nvPath;
}

uint64_t nvMediaStoreCount(void) { return nvStores.load(); }
uint64_t nvMediaSyncCount(void) { return nvSyncs.load(); }
