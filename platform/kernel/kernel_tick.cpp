// The 1 ms base tick "/BASETICK0".
//
// The kernel creates the named semaphore afresh at start (a stale one left by an
// earlier process of the same name scope is unlinked first, so its leftover count
// cannot replay old ticks) and, in real mode, gives it from a host thread that sleeps
// to absolute deadlines on CLOCK_MONOTONIC: a late wake-up shortens the next sleep,
// so the rate never drifts. It is a counting semaphore, so ticks given while the
// dispatcher is late are kept as count. After a stall of more than a second (a host
// suspended or stopped in a debugger) the schedule starts again from now instead of
// giving the whole backlog at once; the skipped ticks are noted.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr long PERIOD_NS = 1000000;
constexpr uint64_t RESYNC_NS = 1000000000ull;

std::mutex g_mutex;  // start and stop
SEM_ID g_sem = SEM_ID_NULL;
bool g_manual;
bool g_threadRunning;
pthread_t g_thread;
std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_lastDeadlineNs{0};
bool g_atexitDone;

uint64_t toNs(const struct timespec& ts) { return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec; }

void* tickThread(void*) {
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!g_stop.load(std::memory_order_relaxed)) {
    next.tv_nsec += PERIOD_NS;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      next.tv_sec++;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    if (g_stop.load(std::memory_order_relaxed)) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t behind = toNs(now) - toNs(next);
    if (toNs(now) > toNs(next) && behind > RESYNC_NS) {
      kernelLog("tick: stalled for %" PRIu64 " ms, %" PRIu64 " ticks skipped", (uint64_t)(behind / 1000000u),
                (uint64_t)(behind / (uint64_t)PERIOD_NS));
      next = now;
    }
    g_lastDeadlineNs.store(toNs(next), std::memory_order_relaxed);
    semGive(g_sem);
    g_count.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

void stopThreadLocked(void) {
  if (!g_threadRunning) return;
  g_stop.store(true);
  pthread_join(g_thread, nullptr);
  g_threadRunning = false;
  g_stop.store(false);
}

// At process exit: stop giving and take the name away, so /dev/shm keeps no stale
// tick; the semaphore itself stays mapped for tasks that still pend on it.
void atExit(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  stopThreadLocked();
  if (g_sem != SEM_ID_NULL) semUnlink(KERNEL_TICK_NAME);
}

}  // namespace

void kernelTickStart(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_sem != SEM_ID_NULL) return;
  g_count.store(0);
  g_lastDeadlineNs.store(0);
  const char* mode = rtosSetting("tick.mode", "real");
  if (mode == nullptr || *mode == '\0' || strcmp(mode, "real") == 0) {
    g_manual = false;
  } else if (strcmp(mode, "manual") == 0) {
    g_manual = true;
  } else {
    fprintf(stderr, "kernel: setting tick.mode refused (neither 'real' nor 'manual'): '%s'\n", mode);
    kernelLog("setting tick.mode refused (neither 'real' nor 'manual'): '%s'", mode);
    g_manual = false;
  }
  semUnlink(KERNEL_TICK_NAME);
  g_sem = semOpen(KERNEL_TICK_NAME, SEM_TYPE_COUNTING, 0, OM_CREATE | OM_EXCL, 0600, nullptr);
  if (g_sem == SEM_ID_NULL) {
    // Another process of the same name scope made it between unlink and create.
    g_sem = semOpen(KERNEL_TICK_NAME, SEM_TYPE_COUNTING, 0, OM_CREATE, 0600, nullptr);
  }
  if (g_sem == SEM_ID_NULL) {
    int err = errno;
    fprintf(stderr, "kernel: cannot create %s: %s\n", KERNEL_TICK_NAME, rtosErrnoText(err));
    kernelLog("tick: cannot create %s: %s", KERNEL_TICK_NAME, rtosErrnoText(err));
    return;
  }
  if (!g_atexitDone) {
    atexit(atExit);
    g_atexitDone = true;
  }
  kernelLog("tick: %s created, %s mode", KERNEL_TICK_NAME, g_manual ? "manual" : "real");
  if (g_manual) return;
  g_stop.store(false);
  if (pthread_create(&g_thread, nullptr, tickThread, nullptr) == 0) {
    pthread_setname_np(g_thread, "kernelTick");
    g_threadRunning = true;
  } else {
    kernelLog("tick: thread could not be started: %s", strerror(errno));
  }
}

bool kernelTickManual(void) {
  kernelInit();
  std::lock_guard<std::mutex> l(g_mutex);
  return g_manual;
}

void kernelTickGive(int n) {
  kernelInit();
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_sem == SEM_ID_NULL) return;
  for (int i = 0; i < n; i++) {
    semGive(g_sem);
    g_count.fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t kernelTickCount(void) { return g_count.load(std::memory_order_relaxed); }

uint64_t kernelTickLastDeadlineNs(void) { return g_lastDeadlineNs.load(std::memory_order_relaxed); }

void kernelTickStop(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  stopThreadLocked();
  if (g_sem != SEM_ID_NULL) {
    semClose(g_sem);
    semUnlink(KERNEL_TICK_NAME);
    g_sem = SEM_ID_NULL;
  }
}
