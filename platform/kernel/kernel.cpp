// System-call dispatch of the simulated kernel.
//
// The table is indexed by call number, so a call costs one load. A slot holds the
// handler and, for the groups that pass one, the interface word the dispatcher checks
// before the handler sees the call. Slots are written under the init mutex and read
// without a lock (atomics), because calls come from every task at any rate.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

namespace {

struct Slot {
  std::atomic<kernel_handler_t> handler{nullptr};
  std::atomic<uint32_t> ifw{0};
  std::atomic<bool> hasIfw{false};
};

Slot g_slots[KERNEL_NUM_MAX];
std::recursive_mutex g_initMutex;
std::atomic<bool> g_ready{false};

constexpr int RESET_HOOKS = 32;
void (*g_resetHooks[RESET_HOOKS])(void);
int g_resetHookCount;

// Notable events, for tests and for a person reading a failure.
constexpr int LOG_LINES = 256;
constexpr int LOG_WIDTH = 160;
std::mutex g_logMutex;
char g_log[LOG_LINES][LOG_WIDTH];
uint64_t g_logTotal;
FILE* g_logFile;
bool g_logFileTried;

// Appends the decimal text of v at p; returns the end.
char* putDecimal(char* p, long v) {
  char digits[24];
  int n = 0;
  unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *p++ = '-';
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
  return p;
}

}  // namespace

void kernelRegister(int num, kernel_handler_t handler) {
  if (num < 0 || num >= KERNEL_NUM_MAX) return;
  std::lock_guard<std::recursive_mutex> lock(g_initMutex);
  g_slots[num].hasIfw.store(false, std::memory_order_relaxed);
  g_slots[num].handler.store(handler, std::memory_order_release);
}

void kernelRegisterIfw(int num, uint32_t ifw, kernel_handler_t handler) {
  if (num < 0 || num >= KERNEL_NUM_MAX) return;
  std::lock_guard<std::recursive_mutex> lock(g_initMutex);
  g_slots[num].ifw.store(ifw, std::memory_order_relaxed);
  g_slots[num].hasIfw.store(true, std::memory_order_relaxed);
  g_slots[num].handler.store(handler, std::memory_order_release);
}

long kernelCompatCheck(const kword_t a[8]) {
  (void)a;
  return 0;
}

long kernelFail(int err) {
  errno = err;
  return -1;
}

bool kernelInputWord(const kword_t a[8], int i, kword_t* out) {
  if (i < 0 || a[4] <= i || a[5] == 0) return false;
  *out = reinterpret_cast<const kword_t*>(a[5])[i];
  return true;
}

bool kernelCopyText(char* dst, size_t size, const char* src) {
  if (src == nullptr || size == 0) return false;
  size_t n = strnlen(src, size);
  if (n >= size) return false;
  memcpy(dst, src, n + 1);
  return true;
}

void kernelInit(void) {
  if (g_ready.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> lock(g_initMutex);
  if (g_ready.load(std::memory_order_relaxed)) return;
  rtosDriveReset();  // the drives as the settings say, at every start of the kernel
  kernelAppmanLoad();
  kernelRegisterGroups();
  kernelTickStart();
  g_ready.store(true, std::memory_order_release);
}

void kernelOnReset(void (*hook)(void)) {
  std::lock_guard<std::recursive_mutex> lock(g_initMutex);
  for (int i = 0; i < g_resetHookCount; i++)
    if (g_resetHooks[i] == hook) return;
  if (hook != nullptr && g_resetHookCount < RESET_HOOKS) g_resetHooks[g_resetHookCount++] = hook;
}

void kernelResetForTest(void) {
  std::lock_guard<std::recursive_mutex> lock(g_initMutex);
  for (int i = 0; i < g_resetHookCount; i++) g_resetHooks[i]();
  g_resetHookCount = 0;
  kernelTickStop();
  kernelAppmanReset();
  kernelMiscReset();
  kernelRtcReset();
  for (Slot& s : g_slots) {
    s.handler.store(nullptr, std::memory_order_relaxed);
    s.hasIfw.store(false, std::memory_order_relaxed);
  }
  {
    std::lock_guard<std::mutex> l(g_logMutex);
    g_logTotal = 0;
    if (g_logFile != nullptr) fclose(g_logFile);
    g_logFile = nullptr;
    g_logFileTried = false;  // the device folder may be another one now
  }
  g_ready.store(false, std::memory_order_release);
}

long kernelSyscall(kword_t a0, kword_t a1, kword_t a2, kword_t a3, kword_t a4, kword_t a5, kword_t a6,
                   kword_t a7, int num) {
  kernelInit();
  // The fail point names, "syscall.<num>" and "syscall.<num>.<func>", are made by hand:
  // this runs on every call (every CAN frame, every NV write).
  char point[48] = "syscall.";
  char* end = putDecimal(point + 8, num);
  if (rtosFailPoint(point)) return kernelFail(EIO);
  if (num < 0 || num >= KERNEL_NUM_MAX) return kernelFail(ENOSYS);
  Slot& s = g_slots[num];
  kernel_handler_t h = s.handler.load(std::memory_order_acquire);
  if (h == nullptr) return kernelFail(ENOSYS);
  if (s.hasIfw.load(std::memory_order_relaxed)) {
    *end = '.';
    putDecimal(end + 1, (long)a2);
    if (rtosFailPoint(point)) return kernelFail(EIO);
    // The word is 32 bits: a word with any higher bit set is another interface.
    if ((uintptr_t)a1 != (uintptr_t)s.ifw.load(std::memory_order_relaxed)) return kernelFail(EINVAL);
  }
  const kword_t a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
  return h(a);
}

// ------------------------------------------------------------ notable events

void kernelLog(const char* fmt, ...) {
  char line[LOG_WIDTH];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> l(g_logMutex);
  memcpy(g_log[g_logTotal % LOG_LINES], line, sizeof(line));
  g_logTotal++;
  // The same lines go to "<device folder>/kernel.log", for a person and for tests that
  // run the program as a child process.
  if (!g_logFileTried) {
    g_logFileTried = true;
    char path[4096];
    snprintf(path, sizeof(path), "%s/kernel.log", rtosDeviceDir());
    // Kept small across many runs: a file past 1 MiB becomes kernel.log.1.
    struct stat st;
    if (stat(path, &st) == 0 && st.st_size > (1 << 20)) {
      char old[4100];
      snprintf(old, sizeof(old), "%s.1", path);
      rename(path, old);
    }
    g_logFile = fopen(path, "a");
    if (g_logFile != nullptr) setvbuf(g_logFile, nullptr, _IOLBF, 0);
  }
  if (g_logFile != nullptr) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    fprintf(g_logFile, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%d] %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000, (int)getpid(), line);
  }
}

int kernelLogCount(void) {
  std::lock_guard<std::mutex> l(g_logMutex);
  return g_logTotal < LOG_LINES ? (int)g_logTotal : LOG_LINES;
}

const char* kernelLogLine(int i) {
  // A copy per thread, so a line being overwritten by a new one is never torn.
  thread_local char copy[LOG_WIDTH];
  std::lock_guard<std::mutex> l(g_logMutex);
  int kept = g_logTotal < LOG_LINES ? (int)g_logTotal : LOG_LINES;
  if (i < 0 || i >= kept) return nullptr;
  uint64_t first = g_logTotal - (uint64_t)kept;
  memcpy(copy, g_log[(first + (uint64_t)i) % LOG_LINES], sizeof(copy));
  return copy;
}
