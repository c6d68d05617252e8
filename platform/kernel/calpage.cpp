// The kernel's calibration page store on an image file (see calpage.h).
#include "platform/kernel/calpage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

namespace {

// Serves two system calls that save a block of caller memory to an image file and read it back,
// with one mutex making the calls take turns. calStore hands the write to calPageWriteFile, while
// calLoad reads the file itself; both get the location from calPagePath, which caches it in g_path
// until calReset clears it. A successful store can also set g_restartPending, which has no effect
// until the process exits and the handler installed by calpage_register runs.
std::mutex g_mutex;
char g_path[1024];
std::atomic<uint64_t> g_stores, g_loads;
std::atomic<uint32_t> g_lastStoreSize;
std::atomic<bool> g_restartPending;

// After a stored calibration the application manager starts the process again, so that
// the stored data set becomes the running one: the same program with the same
// arguments replaces the ending process (same process id, fresh state).
void restartAfterStore(void) {
  if (!g_restartPending) return;
  static char cmdline[4096];
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, cmdline, sizeof cmdline - 1);
  close(fd);
  if (n <= 0) return;
  cmdline[n] = '\0';
  char* argv[16];
  int argc = 0;
  // Arguments lie back to back, each ended by a zero byte, so argv can point into the static
  // buffer. With "prog" and "-v", n is 8: i goes 0, 5, 8 and argc ends at 2. Stopping at 15 keeps
  // the last element for the null pointer execv needs.
  for (ssize_t i = 0; i < n && argc < 15; i += (ssize_t)strlen(cmdline + i) + 1) argv[argc++] = cmdline + i;
  argv[argc] = nullptr;
  fprintf(stderr, "kernel: calibration stored, starting the process again\n");
  // execv discards the stdio buffers, so pending output has to be written first.
  fflush(nullptr);
  // The new program opens its sockets and files afresh: nothing but the standard
  // streams passes over.
  long maxFd = sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  for (int f = 3; f < maxFd; f++) close(f);
  execv("/proc/self/exe", argv);
  fprintf(stderr, "kernel: restart after the store failed: %s\n", strerror(errno));
}

bool argsOk(const kword_t a[8]) {
  return a[0] == 1 && a[1] != 0 && a[2] > 0 && (uint64_t)a[2] <= CALPAGE_MAX_BYTES;
}

// a0 1, a1 source, a2 count.
long calStore(const kword_t a[8]) {
  if (!argsOk(a)) return kernelFail(EINVAL);
  std::lock_guard<std::mutex> lock(g_mutex);
  // The temporary file is named after the process id only, so two threads storing at once would
  // share it; the lock held here prevents that.
  if (calPageWriteFile(calPagePath(), (const void*)a[1], (size_t)a[2]) != 0) return kernelFail(EIO);
  g_stores++;
  g_lastStoreSize = (uint32_t)a[2];
  g_restartPending = kernelSettingRange("appman.restart_after_store", 0, 0, 1) == 1;
  kernelLog("calibration page stored: %u bytes", (unsigned)a[2]);
  return 0;
}

// a0 1, a1 destination, a2 count.
long calLoad(const kword_t a[8]) {
  if (!argsOk(a)) return kernelFail(EINVAL);
  std::lock_guard<std::mutex> lock(g_mutex);
  int fd = open(calPagePath(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kernelFail(errno == ENOENT ? ENOENT : EIO);
  struct stat st;
  // The size is compared before a byte is copied, so a refusal here leaves the caller's buffer
  // untouched. A read error further down can leave it partly filled.
  if (fstat(fd, &st) != 0 || (uint64_t)st.st_size != (uint64_t)a[2]) {
    close(fd);
    kernelLog("calibration page load refused: image of %lld bytes, %ld asked for", (long long)st.st_size,
              (long)a[2]);
    return kernelFail(EIO);
  }
  uint8_t* dst = (uint8_t*)a[1];
  size_t len = (size_t)a[2], done = 0;
  while (done < len) {
    ssize_t n = pread(fd, dst + done, len - done, (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return kernelFail(EIO);
    }
    done += (size_t)n;
  }
  close(fd);
  g_loads++;
  return 0;
}

// Dropping the cached path makes the next call resolve the device folder and the setting again.
// Clearing the flag also cancels a restart that was still waiting for the exit.
void calReset(void) {
  g_stores = 0;
  g_loads = 0;
  g_lastStoreSize = 0;
  g_restartPending = false;
  g_path[0] = '\0';
}

}  // namespace

bool calPagePathFor(const char* deviceDir, char* out, size_t size) {
  const char* file = rtosSetting("calpage.file", "calpage.bin");
  int n = file[0] == '/' ? snprintf(out, size, "%s", file) : snprintf(out, size, "%s/%s", deviceDir, file);
  // snprintf returns the full length without the terminator, so a path of exactly size characters
  // was cut and counts as too long.
  return n >= 0 && (size_t)n < size;
}

const char* calPagePath(void) {
  if (g_path[0] == '\0' && !calPagePathFor(rtosDeviceDir(), g_path, sizeof g_path)) g_path[0] = '\0';
  return g_path;
}

int calPageWriteFile(const char* path, const void* data, size_t length) {
  char tmp[1100];
  if (snprintf(tmp, sizeof tmp, "%s.tmp%d", path, (int)getpid()) >= (int)sizeof tmp) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const uint8_t* p = (const uint8_t*)data;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  int err = done == length ? 0 : (errno ? errno : EIO);
  // Syncing before the rename keeps the final name from pointing at data that has not reached the
  // disk. The first error is kept, and the rename happens only when there was none.
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp, path) != 0) err = errno;
  if (err) {
    unlink(tmp);
    // unlink may change errno, so the saved error is put back after it.
    errno = err;
    return -1;
  }
  return 0;
}

uint64_t calPageStoreCount(void) { return g_stores; }
uint64_t calPageLoadCount(void) { return g_loads; }
uint32_t calPageLastStoreSize(void) { return g_lastStoreSize; }

void calpage_register(void) {
  kernelRegister(2688, calStore);
  kernelRegister(2689, calLoad);
  kernelOnReset(calReset);
  static bool atexitDone = false;
  if (!atexitDone) {
    atexitDone = true;
    atexit(restartAfterStore);
  }
}
