// Measures how late a task waiting on "/BASETICK0" wakes after the instant of each
// real 1 ms tick, over a run of some seconds (default 10; argument 1: seconds), and
// prints p50, p99 and max in microseconds, plus the ticks that found the waiter late
// (ticks still pending in the kernel after its take). The first 200 ms, while the
// waiter takes over the ticks that fell due during start, are not counted.
//
// With WOX_RTOS_REALTIME=1 the kernel's tick thread runs SCHED_FIFO at the top
// priority and the waiter at the real-time priority of the raster dispatcher (task
// priority 21), where the OS allows it.
//
//   bench_kernel_tick [seconds]
//   WOX_RTOS_REALTIME=1 bench_kernel_tick 10
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

static uint64_t nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  if (seconds <= 0 || seconds > 3600) {
    fprintf(stderr, "usage: bench_kernel_tick [seconds 1..3600]\n");
    return 2;
  }
  std::string ns = "benchtick" + std::to_string(getpid());
  setenv("WOX_NAMESPACE", ns.c_str(), 1);
  setenv("WOX_TICK_MODE", "real", 1);
  bool realtime = rtosSettingInt("rtos.realtime", 0) == 1;
  if (realtime) {
    struct sched_param sp;
    sp.sched_priority = 99 - (21 * 98) / 255;  // the rtos layer's mapping of priority 21
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) realtime = false;
  }
  kernelInit();
  SEM_ID tick = semOpen(KERNEL_TICK_NAME, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, 0, nullptr);
  if (tick == SEM_ID_NULL) {
    fprintf(stderr, "cannot open %s\n", KERNEL_TICK_NAME);
    return 1;
  }
  std::vector<double> lateUs;
  lateUs.reserve((size_t)seconds * 1000 + 100);
  uint64_t warm = nowNs() + 200000000ull;
  while (nowNs() < warm) semTake(tick, 1000);
  uint64_t end = nowNs() + (uint64_t)seconds * 1000000000ull;
  long backlog = 0;
  while (nowNs() < end) {
    if (semTake(tick, 1000) != OK) {
      fprintf(stderr, "no tick within 1 s\n");
      return 1;
    }
    uint64_t woke = nowNs();
    uint64_t deadline = kernelTickLastDeadlineNs();
    if (deadline != 0 && woke >= deadline) lateUs.push_back((double)(woke - deadline) / 1000.0);
    if (kernelTickPending() > 0) backlog++;
  }
  kernelTickStop();
  if (lateUs.empty()) return 1;
  std::sort(lateUs.begin(), lateUs.end());
  auto pct = [&](double p) { return lateUs[(size_t)(p * (double)(lateUs.size() - 1))]; };
  printf("tick-to-wake-up latency (%s) over %d s, %zu ticks: p50 %.1f us, p99 %.1f us, max %.1f us; "
         "waiter late (backlog) on %ld ticks\n",
         realtime ? "SCHED_FIFO" : "normal scheduling", seconds, lateUs.size(), pct(0.50), pct(0.99),
         lateUs.back(), backlog);
  semClose(tick);
  return 0;
}
