// The process-wide interpreter lock: a recursive mutex with the calling thread's
// depth kept beside it, so that a blocking library call can free every level the
// thread holds and take them back afterwards. The outermost acquisitions are timed
// (wait and hold) into two rings for the benchmark.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "gui/lua/internal.h"

namespace {

// take and drop move the mutex's recursion count and t_depth by the same number, so t_depth tells
// a thread whether it is the owner without asking the mutex. A hold is measured from t_since, set
// when the depth leaves zero, until drop brings it back to zero; a t_since of zero marks a hold
// that isn't measured.
pthread_mutex_t g_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
thread_local int t_depth = 0;
thread_local int64_t t_since = 0;

constexpr int k_ring = 1 << 14;
struct Ring {
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> samples[k_ring];
  void add(int64_t ns) {
    uint32_t us = (uint32_t)std::min<int64_t>(ns / 1000, 0xffffffff);
    // The ring size divides 2^32, so the slot order stays unbroken when the counter wraps.
    samples[next.fetch_add(1, std::memory_order_relaxed) % k_ring].store(us, std::memory_order_relaxed);
  }
  double pct(double p) {
    uint32_t n = std::min<uint32_t>(next.load(), k_ring);
    if (!n) return 0;
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = samples[i].load(std::memory_order_relaxed);
    std::sort(v.begin(), v.end());
    // The rank is cut down, not rounded: with 5 samples, p = 99 gives 3.96 and so index 3, not the
    // largest.
    size_t i = (size_t)(p / 100.0 * (n - 1));
    return v[std::min<size_t>(i, n - 1)];
  }
};
Ring g_hold, g_wait;
std::atomic<bool> g_timing{false};

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void take(int levels) {
  if (levels <= 0) return;
  bool timing = t_depth == 0 && g_timing.load(std::memory_order_relaxed);
  int64_t t0 = timing ? now_ns() : 0;
  for (int i = 0; i < levels; ++i) pthread_mutex_lock(&g_mutex);
  if (t_depth == 0) t_since = timing ? now_ns() : 0;
  if (timing) g_wait.add(t_since - t0);
  t_depth += levels;
}

void drop(int levels) {
  // An unlock without a matching lock is cut to nothing here.
  if (levels > t_depth) levels = t_depth;
  if (levels <= 0) return;
  t_depth -= levels;
  if (t_depth == 0 && t_since && g_timing.load(std::memory_order_relaxed)) g_hold.add(now_ns() - t_since);
  for (int i = 0; i < levels; ++i) pthread_mutex_unlock(&g_mutex);
}

}  // namespace

namespace lgre {

bool lock_within(int ms) {
  if (t_depth > 0) {
    take(1);
    return true;
  }
  timespec until;
  // pthread_mutex_timedlock takes an absolute CLOCK_REALTIME deadline, unlike the monotonic clock
  // used for timing.
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (long)(ms % 1000) * 1000000;
  // Nanoseconds must stay below one second: 1.7 s plus 500 ms carries to 2 s and 200000000 ns.
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  if (pthread_mutex_timedlock(&g_mutex, &until) != 0) return false;
  // Keeps drop from recording this hold.
  t_since = 0;
  t_depth = 1;
  return true;
}

}  // namespace lgre

extern "C" {

void qv_lua_lock(lua_State*) { take(1); }
void qv_lua_unlock(lua_State*) { drop(1); }

int qv_lua_release_all(void) {
  // Gives 0 when the thread holds nothing, and reacquiring 0 levels does nothing.
  int d = t_depth;
  drop(d);
  return d;
}

void qv_lua_reacquire(int depth) { take(depth); }

void qv_lua_lock_stats_reset(void) {
  g_hold.next = 0;
  g_wait.next = 0;
  g_timing = true;
}
double qv_lua_lock_hold_us(double p) { return g_hold.pct(p); }
double qv_lua_lock_wait_us(double p) { return g_wait.pct(p); }

}  // extern "C"
