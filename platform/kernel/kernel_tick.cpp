// The 1 ms base tick "/BASETICK0".
//
// The program opens "/BASETICK0" as a binary semaphore, so that is what the kernel
// creates. A binary semaphore keeps at most one tick, and a tick given while the
// previous one is still untaken would be lost; the kernel therefore counts due ticks
// as pending and hands them over one at a time: a tick is given only when the
// semaphore is empty, and while ticks are pending and the dispatcher has not taken
// the last one, the kernel looks again every 200 us. A late dispatcher thus gets
// every tick, in a quick burst, and the count of ticks is exact in both modes. When
// nobody takes the tick at all (a process without dispatcher), the quick look stops
// after a few tries and at most PENDING_MAX ticks are kept; older ones are dropped and
// counted.
//
// Real mode: the kernel thread sleeps to absolute deadlines on CLOCK_MONOTONIC, one
// per millisecond; a late wake-up shortens the next sleep, so the rate never drifts.
// After a stall of more than a second (a host suspended or stopped in a debugger)
// the schedule starts again from now instead of queueing the whole backlog; the
// skipped ticks are noted. Manual mode: ticks become pending only by kernelTickGive.
//
// With the setting rtos.realtime = 1 (the one that makes the program's task priorities
// real) the tick thread runs SCHED_FIFO at the top priority, above every task, as the
// tick's interrupt is on the device; refused without privileges, it runs as it is.
//
// The hot path of a tick is one wake-up. The semaphore has the tick as its source of
// gives (rtosSemSetSource): a task of this process that waits on it sleeps until the
// next deadline on its own timer and, woken there, makes the tick due and takes it
// itself, as cyclictest's thread wakes on its own timer; no second thread has to run
// first and wake it from another core. While such a waiter takes the ticks, the tick
// thread looks half a period after each deadline only, as the backstop for a waiter
// that is late or gone. A give, by either, looks at and gives the semaphore under its
// one lock and wakes a sleeper with one futex wake after the lock is let go.
//
// The semaphore is made afresh at start (a leftover of an earlier process of the same
// name scope is unlinked first, so an old tick cannot be replayed) and its name is
// unlinked again at exit.
#include <pthread.h>
#include <sched.h>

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

constexpr uint64_t PERIOD_NS = 1000000;
constexpr uint64_t POLL_NS = 200000;
constexpr uint64_t RESYNC_NS = 1000000000ull;
constexpr uint64_t PENDING_MAX = 1000;
constexpr int QUICK_LOOKS = 10;
constexpr uint64_t MANUAL_SLOW_LOOK_NS = 10000000;

std::mutex g_startMutex;  // start and stop
SEM_ID g_sem = SEM_ID_NULL;
bool g_manual;
bool g_threadRunning;
pthread_t g_thread;
bool g_atexitDone;

// Shared with the thread.
pthread_mutex_t g_m = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cv;
bool g_cvReady;
bool g_stop;
uint64_t g_pending;
uint64_t g_nextDeadlineNs;  // real mode: the instant of the next tick
int g_fullLooks;            // looks in a row that found the last tick untaken
uint64_t g_dropped;
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_lastDeadlineNs{0};
// Read without g_m by the semaphore's waiters (tickNextDueNs).
std::atomic<uint64_t> g_nextDueNs{0};       // real mode: the next deadline; 0 otherwise
std::atomic<uint64_t> g_pendingNow{0};      // g_pending as last set
std::atomic<uint64_t> g_waiterGaveAtNs{0};  // when a waiter last made a tick due itself

struct timespec toTs(uint64_t ns) {
  struct timespec ts;
  ts.tv_sec = (time_t)(ns / 1000000000ull);
  ts.tv_nsec = (long)(ns % 1000000000ull);
  return ts;
}

// Called with g_m held: gives one pending tick when the last one was taken.
void deliver(void) {
  if (g_pending > PENDING_MAX) {
    if (g_dropped == 0) kernelLog("tick: nobody takes %s, ticks beyond %" PRIu64 " dropped", KERNEL_TICK_NAME, PENDING_MAX);
    g_dropped += g_pending - PENDING_MAX;
    g_pending = PENDING_MAX;
    g_pendingNow.store(g_pending, std::memory_order_relaxed);
  }
  if (g_pending == 0) return;
  // One look and the give under the semaphore's lock, one futex wake of the
  // dispatcher after it (rtosSemGiveIfEmpty); a failed give counts as still full.
  if (rtosSemGiveIfEmpty(g_sem) != 1) {
    if (g_fullLooks < QUICK_LOOKS) g_fullLooks++;
    return;
  }
  g_fullLooks = 0;
  if (!g_manual) g_lastDeadlineNs.store(g_nextDeadlineNs - g_pending * PERIOD_NS, std::memory_order_relaxed);
  g_pending--;
  g_pendingNow.store(g_pending, std::memory_order_relaxed);
  g_count.fetch_add(1, std::memory_order_relaxed);
}

// Called with g_m held in real mode: every deadline that has passed makes a tick due.
void catchUpLocked(uint64_t now) {
  if (now > g_nextDeadlineNs + RESYNC_NS) {
    uint64_t behind = now - g_nextDeadlineNs;
    kernelLog("tick: stalled for %" PRIu64 " ms, %" PRIu64 " ticks skipped", (uint64_t)(behind / 1000000u),
              (uint64_t)(behind / PERIOD_NS));
    g_nextDeadlineNs = now;
  }
  while (now >= g_nextDeadlineNs) {
    g_pending++;
    g_nextDeadlineNs += PERIOD_NS;
  }
  g_pendingNow.store(g_pending, std::memory_order_relaxed);
  g_nextDueNs.store(g_nextDeadlineNs, std::memory_order_release);
}

// The semaphore's source of gives (see the top of the file).
uint64_t tickNextDueNs(void) {
  uint64_t next = g_nextDueNs.load(std::memory_order_acquire);
  if (next == 0) return 0;
  return g_pendingNow.load(std::memory_order_relaxed) > 0 ? 1 : next;
}

void tickDue(void) {
  pthread_mutex_lock(&g_m);
  if (!g_manual && !g_stop && g_sem != SEM_ID_NULL) {
    uint64_t now = rtosMonotonicNs();
    catchUpLocked(now);
    uint64_t before = g_count.load(std::memory_order_relaxed);
    deliver();
    if (g_count.load(std::memory_order_relaxed) != before) g_waiterGaveAtNs.store(now, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&g_m);
}

const rtos_sem_source_t g_source = {tickNextDueNs, tickDue};

void* tickThread(void*) {
  rtosUnbindSelf();  // not the binding of the thread that made it
  pthread_mutex_lock(&g_m);
  g_nextDeadlineNs = rtosMonotonicNs() + PERIOD_NS;
  if (!g_manual) g_nextDueNs.store(g_nextDeadlineNs, std::memory_order_release);
  while (!g_stop) {
    if (g_manual) {
      if (g_pending == 0) {
        pthread_cond_wait(&g_cv, &g_m);
      } else {
        struct timespec ts = toTs(rtosMonotonicNs() + (g_fullLooks < QUICK_LOOKS ? POLL_NS : MANUAL_SLOW_LOOK_NS));
        pthread_cond_timedwait(&g_cv, &g_m, &ts);
      }
    } else {
      uint64_t wake = g_nextDeadlineNs;
      // A waiter that makes the ticks due itself needs this thread only as a backstop.
      uint64_t waiterGave = g_waiterGaveAtNs.load(std::memory_order_relaxed);
      if (waiterGave != 0 && waiterGave + 2 * PERIOD_NS > rtosMonotonicNs()) wake += PERIOD_NS / 2;
      if (g_pending > 0 && g_fullLooks < QUICK_LOOKS) {
        uint64_t poll = rtosMonotonicNs() + POLL_NS;
        if (poll < wake) wake = poll;
      }
      pthread_mutex_unlock(&g_m);
      struct timespec ts = toTs(wake);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      pthread_mutex_lock(&g_m);
      catchUpLocked(rtosMonotonicNs());
    }
    if (g_stop) break;
    deliver();
  }
  pthread_mutex_unlock(&g_m);
  return nullptr;
}

void stopThreadLocked(void) {
  if (!g_threadRunning) return;
  pthread_mutex_lock(&g_m);
  g_stop = true;
  g_nextDueNs.store(0, std::memory_order_release);
  pthread_cond_signal(&g_cv);
  pthread_mutex_unlock(&g_m);
  pthread_join(g_thread, nullptr);
  g_threadRunning = false;
}

// At process exit: stop giving and take the name away, so /dev/shm keeps no stale
// tick; the semaphore itself stays mapped for tasks that still pend on it.
void atExit(void) {
  std::lock_guard<std::mutex> l(g_startMutex);
  stopThreadLocked();
  if (g_sem != SEM_ID_NULL) semUnlink(KERNEL_TICK_NAME);
}

}  // namespace

void kernelTickStart(void) {
  std::lock_guard<std::mutex> l(g_startMutex);
  if (g_sem != SEM_ID_NULL) return;
  if (!g_cvReady) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cv, &ca);
    pthread_condattr_destroy(&ca);
    g_cvReady = true;
  }
  static const char* const modes[] = {"real", "manual", nullptr};
  bool manual = kernelSettingWord("tick.mode", 0, modes) == 1;
  semUnlink(KERNEL_TICK_NAME);
  SEM_ID sem = semOpen(KERNEL_TICK_NAME, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY | OM_CREATE | OM_EXCL, 0600,
                       nullptr);
  if (sem == SEM_ID_NULL) {
    // Another process of the same name scope made it between unlink and create.
    sem = semOpen(KERNEL_TICK_NAME, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY | OM_CREATE, 0600, nullptr);
  }
  if (sem == SEM_ID_NULL) {
    int err = errno;
    fprintf(stderr, "kernel: cannot create %s: %s\n", KERNEL_TICK_NAME, rtosErrnoText(err));
    kernelLog("tick: cannot create %s: %s", KERNEL_TICK_NAME, rtosErrnoText(err));
    return;
  }
  if (!g_atexitDone) {
    atexit(atExit);
    g_atexitDone = true;
  }
  pthread_mutex_lock(&g_m);
  g_sem = sem;
  g_manual = manual;
  g_stop = false;
  g_pending = 0;
  g_fullLooks = 0;
  g_dropped = 0;
  g_count.store(0);
  g_lastDeadlineNs.store(0);
  g_nextDueNs.store(0);
  g_pendingNow.store(0);
  g_waiterGaveAtNs.store(0);
  pthread_mutex_unlock(&g_m);
  if (!manual && rtosSemSetSource(sem, &g_source) != OK)
    kernelLog("tick: waiters of %s are woken by the tick thread (%s)", KERNEL_TICK_NAME, rtosErrnoText(errno));
  kernelLog("tick: %s created, %s mode", KERNEL_TICK_NAME, manual ? "manual" : "real");
  if (pthread_create(&g_thread, nullptr, tickThread, nullptr) == 0) {
    pthread_setname_np(g_thread, "kernelTick");
    g_threadRunning = true;
    if (rtosSettingRange("rtos", "rtos.realtime", 0, 0, 1) == 1) {
      struct sched_param sp;
      sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
      int err = pthread_setschedparam(g_thread, SCHED_FIFO, &sp);
      kernelLog("tick: real-time priority %s", err == 0 ? "applied" : strerror(err));
    }
  } else {
    kernelLog("tick: thread could not be started: %s", strerror(errno));
  }
}

bool kernelTickManual(void) {
  kernelInit();
  pthread_mutex_lock(&g_m);
  bool manual = g_manual;
  pthread_mutex_unlock(&g_m);
  return manual;
}

void kernelTickGive(int n) {
  kernelInit();
  if (n <= 0) return;
  pthread_mutex_lock(&g_m);
  if (g_sem != SEM_ID_NULL) {
    g_pending += (uint64_t)n;
    g_fullLooks = 0;
    deliver();
    pthread_cond_signal(&g_cv);
  }
  pthread_mutex_unlock(&g_m);
}

uint64_t kernelTickCount(void) { return g_count.load(std::memory_order_relaxed); }

uint64_t kernelTickPending(void) {
  pthread_mutex_lock(&g_m);
  uint64_t n = g_pending;
  pthread_mutex_unlock(&g_m);
  return n;
}

uint64_t kernelTickLastDeadlineNs(void) { return g_lastDeadlineNs.load(std::memory_order_relaxed); }

void kernelTickUnlinkName(void) {
  pthread_mutex_lock(&g_m);
  bool made = g_sem != SEM_ID_NULL;
  pthread_mutex_unlock(&g_m);
  if (made) semUnlink(KERNEL_TICK_NAME);
}

void kernelTickStop(void) {
  std::lock_guard<std::mutex> l(g_startMutex);
  stopThreadLocked();
  pthread_mutex_lock(&g_m);
  SEM_ID sem = g_sem;
  g_sem = SEM_ID_NULL;
  g_pending = 0;
  pthread_mutex_unlock(&g_m);
  if (sem != SEM_ID_NULL) {
    rtosSemSetSource(sem, nullptr);
    semClose(sem);
    semUnlink(KERNEL_TICK_NAME);
  }
}
