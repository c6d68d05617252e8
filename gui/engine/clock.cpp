// Clock seam of the GUI engine: every time the engine reads (event stamps, log
// lines, timer deadlines) comes from here. The default is the monotonic clock, so
// that setting the wall clock neither stalls nor bursts the engine's timers. Tests
// install a manual clock that stands still until they advance it; waits on it poll
// the manual time every millisecond of real time.
#include <atomic>
#include <cerrno>
#include <ctime>

#include "gui/engine/engine.h"

namespace {

int64_t mono_now_ns(void*) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct timespec to_timespec(int64_t ns) {
  struct timespec ts;
  if (ns < 0) ns = 0;
  ts.tv_sec = (time_t)(ns / 1000000000LL);
  ts.tv_nsec = (long)(ns % 1000000000LL);
  return ts;
}

int mono_wait_until(void*, pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns) {
  struct timespec ts = to_timespec(deadline_ns);
  int rc = pthread_cond_timedwait(cond, mutex, &ts);
  if (rc == ETIMEDOUT && mono_now_ns(nullptr) < deadline_ns) return 0;
  return rc == ETIMEDOUT ? ETIMEDOUT : 0;
}

std::atomic<int64_t> g_manual_ns{0};

int64_t manual_now_ns(void*) { return g_manual_ns.load(std::memory_order_acquire); }

int manual_wait_until(void*, pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns) {
  if (manual_now_ns(nullptr) >= deadline_ns) return ETIMEDOUT;
  struct timespec ts = to_timespec(mono_now_ns(nullptr) + 1000000LL);
  pthread_cond_timedwait(cond, mutex, &ts);
  return manual_now_ns(nullptr) >= deadline_ns ? ETIMEDOUT : 0;
}

const gr_clock_ops_t k_monotonic = {mono_now_ns, mono_wait_until, nullptr};
const gr_clock_ops_t k_manual = {manual_now_ns, manual_wait_until, nullptr};
std::atomic<const gr_clock_ops_t*> g_clock{&k_monotonic};

}  // namespace

extern "C" {

void gr_clock_set(const gr_clock_ops_t* ops) { g_clock.store(ops ? ops : &k_monotonic, std::memory_order_release); }

int64_t gr_clock_now_ns(void) {
  const gr_clock_ops_t* c = g_clock.load(std::memory_order_acquire);
  return c->now_ns(c->ctx);
}

int gr_clock_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns) {
  const gr_clock_ops_t* c = g_clock.load(std::memory_order_acquire);
  return c->wait_until(c->ctx, cond, mutex, deadline_ns);
}

int gr_cond_init(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return -1;
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc == 0 ? 0 : -1;
}

void gr_clock_use_manual(int64_t start_ns) {
  g_manual_ns.store(start_ns, std::memory_order_release);
  gr_clock_set(&k_manual);
}

void gr_clock_manual_advance_ns(int64_t delta_ns) { g_manual_ns.fetch_add(delta_ns, std::memory_order_acq_rel); }

void gr_clock_manual_advance_ms(int64_t delta_ms) { gr_clock_manual_advance_ns(delta_ms * 1000000LL); }

int64_t gr_snapshot_time(void) { return gr_clock_now_ns() / 1000000LL; }

int64_t gr_snapshot_app_time(gr_application_t* app) {
  return gr_snapshot_time() - (app ? app->start_time : 0);
}

}  // extern "C"
