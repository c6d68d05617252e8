// System-call dispatch of the simulated kernel.
//
// The table is indexed by call number, so a call costs one load. A slot holds the
// handler and, for the groups that pass one, the interface word the dispatcher checks
// before the handler sees the call. Slots are written under the init mutex and read
// without a lock (atomics), because calls come from every task at any rate.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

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
struct timespec g_logTime[LOG_LINES];  // when each line was noted
uint64_t g_logTotal;
// The lines also go to "<device folder>/kernel.log", appended by a writer thread of
// their own: a line appended to a busy file system can take milliseconds, and the
// kernel notes several while the process starts. The writer has written every line
// noted before a kernel reset or the end of the process before those go on. The file
// and the writer's state are guarded by g_fileMutex (taken after g_logMutex, never
// while holding it the other way round).
std::mutex g_fileMutex;
FILE* g_logFile;
bool g_logFileTried;
// The file's path, settled by the first line noted after a start or a kernel reset (in
// the noting thread, under g_logMutex), so the writer never reads the settings.
char g_logPath[4096];
uint64_t g_logWritten;  // lines handed to the file so far (g_logMutex)
std::condition_variable* g_logNoted = new std::condition_variable;   // never destroyed:
std::condition_variable* g_logFlushed = new std::condition_variable;  // a waiter may be left at exit
bool g_writerStarted;
void drainLog(std::unique_lock<std::mutex>& lock);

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
    std::unique_lock<std::mutex> l(g_logMutex);
    drainLog(l);  // the lines noted so far go to the file of the folder they belong to
    g_logTotal = 0;
    g_logWritten = 0;
    std::lock_guard<std::mutex> f(g_fileMutex);
    if (g_logFile != nullptr) fclose(g_logFile);
    g_logFile = nullptr;
    g_logFileTried = false;  // the device folder may be another one now
    g_logPath[0] = 0;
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

namespace {

// Opens the file on first use (g_fileMutex held). Kept small across many runs: a file
// past 1 MiB becomes kernel.log.1.
void openLogFile(const char* path) {
  if (g_logFileTried) return;
  g_logFileTried = true;
  struct stat st;
  if (stat(path, &st) == 0 && st.st_size > (1 << 20)) {
    char old[4100];
    snprintf(old, sizeof(old), "%s.1", path);
    rename(path, old);
  }
  g_logFile = fopen(path, "a");
}

// "YYYY-MM-DD hh:mm:ss.mmm" of a UTC time, by calendar arithmetic alone. Not gmtime_r:
// its first use in a process reads TZ from the environment, and another thread may be
// changing the environment meanwhile (setenv may free the array being read).
void utcText(const struct timespec& t, char* out, size_t size) {
  using namespace std::chrono;
  sys_seconds s{seconds{t.tv_sec}};
  sys_days day = floor<days>(s);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{s - day};
  snprintf(out, size, "%04d-%02u-%02u %02ld:%02ld:%02ld.%03ld", (int)ymd.year(), (unsigned)ymd.month(),
           (unsigned)ymd.day(), (long)hms.hours().count(), (long)hms.minutes().count(),
           (long)hms.seconds().count(), t.tv_nsec / 1000000);
}

void writerMain(void) {
  rtosUnbindSelf();
  std::unique_lock<std::mutex> lock(g_logMutex);
  static char text[LOG_LINES][LOG_WIDTH + 96];  // the stamp, the pid and the line
  for (;;) {
    g_logNoted->wait(lock, [] { return g_logWritten < g_logTotal; });
    // Lines overwritten in the ring before the writer came to them are named as lost.
    uint64_t lost = g_logTotal - g_logWritten > LOG_LINES ? g_logTotal - g_logWritten - LOG_LINES : 0;
    g_logWritten += lost;
    int n = 0;
    for (; g_logWritten + (uint64_t)n < g_logTotal; n++) {
      int i = (int)((g_logWritten + (uint64_t)n) % LOG_LINES);
      char when[64];
      utcText(g_logTime[i], when, sizeof when);
      snprintf(text[n], sizeof text[n], "%s [%d] %s\n", when, (int)getpid(), g_log[i]);
    }
    uint64_t upTo = g_logWritten + (uint64_t)n;
    char path[sizeof g_logPath];
    memcpy(path, g_logPath, sizeof path);
    lock.unlock();
    {
      std::lock_guard<std::mutex> f(g_fileMutex);
      openLogFile(path);
      if (g_logFile != nullptr) {
        if (lost > 0) fprintf(g_logFile, "(%llu lines not written: noted faster than written)\n", (unsigned long long)lost);
        for (int k = 0; k < n; k++) fputs(text[k], g_logFile);
        fflush(g_logFile);
      }
    }
    lock.lock();
    g_logWritten = upTo;
    g_logFlushed->notify_all();
  }
}

// Waits until the writer has written every line noted so far (g_logMutex held).
void drainLog(std::unique_lock<std::mutex>& lock) {
  g_logFlushed->wait(lock, [] { return !g_writerStarted || g_logWritten >= g_logTotal; });
}

void drainLogAtExit(void) { kernelLogSync(); }

}  // namespace

void kernelLogSync(void) {
  std::unique_lock<std::mutex> lock(g_logMutex);
  drainLog(lock);
}

void kernelLog(const char* fmt, ...) {
  char line[LOG_WIDTH];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> l(g_logMutex);
  int i = (int)(g_logTotal % LOG_LINES);
  memcpy(g_log[i], line, sizeof(line));
  clock_gettime(CLOCK_REALTIME, &g_logTime[i]);
  g_logTotal++;
  if (g_logPath[0] == 0) snprintf(g_logPath, sizeof g_logPath, "%s/kernel.log", rtosDeviceDir());
  if (!g_writerStarted) {
    g_writerStarted = true;
    std::thread(writerMain).detach();
    atexit(drainLogAtExit);
  }
  g_logNoted->notify_one();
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
