// Soak of the whole process on real ticks: runs the process frame (start-up, all
// rasters, soft scheduler) for a while, then reports the worst backlog of every raster
// and whether the process watchdog was ever starved, and shuts down in order.
//
//   soak_raster [seconds, default 600]
// Exit status 0 when no raster exceeded its limit and the watchdog was never starved.
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "modules/raster/raster.h"
#include "modules/raster/softsched.h"
#include "modules/rtp/rtp.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 600;
  if (seconds <= 0) seconds = 600;
  if (getenv("WOX_NAMESPACE") == nullptr) {
    char ns[64];
    snprintf(ns, sizeof ns, "soakraster%d", (int)getpid());
    setenv("WOX_NAMESPACE", ns, 1);
  }
  setenv("WOX_TICK_MODE", "real", 1);
  // The process shell redirects standard output into its pipe: keep the real one.
  FILE* out = fdopen(dup(1), "w");
  if (out == nullptr) out = stderr;
  setvbuf(out, nullptr, _IOLBF, 0);
  int status = 0;
  std::thread proc([&] {
    char arg0[] = "wox", arg1[] = "0";
    char* args[] = {arg0, arg1, nullptr};
    status = rtpMain(2, args);
  });
  // Wait for start-up to enable the rasters.
  for (int i = 0; i < 300 && !raster_startEnabled(); i++) usleep(100000);
  if (!raster_startEnabled()) {
    fprintf(stderr, "soak: the process did not start its rasters\n");
    startPostrun();
    proc.join();
    return 2;
  }
  raster_clearTaskMax();
  kernel_watchdog_t w0;
  kernelWatchdogGet(&w0);
  uint64_t withheld0 = raster_feedsWithheld();
  for (int s = 0; s < seconds; s++) {
    sleep(1);
    if (s % 60 == 59) {
      fprintf(stderr, "soak: %d s, %llu feeds withheld\n", s + 1,
              (unsigned long long)(raster_feedsWithheld() - withheld0));
    }
  }
  kernel_watchdog_t w;
  kernelWatchdogGet(&w);
  uint64_t withheld = raster_feedsWithheld() - withheld0;
  bool exceeded = false;
  fprintf(out, "soak of %d s on real ticks\n%-24s %6s %8s %10s\n", seconds, "raster", "rate", "limit", "worst");
  for (int i = 0; i < RASTER_MAX_TASKS && rasterTaskList[i].sem != SEM_ID_NULL; i++) {
    const rasterTask_t& r = rasterTaskList[i];
    fprintf(out, "%-24s %6d %8d %10u\n", completeTaskNames[i], (int)r.rate, (int)r.wdogLimit, rasterPerf[i].semMax);
    if (r.wdogLimit > 0 && (int64_t)rasterPerf[i].semMax > r.wdogLimit) exceeded = true;
  }
  fprintf(out, "soft scheduler: %u samples skipped, ss_delay now %u\n", ss_skipped, (unsigned)ss_delay);
  fprintf(out, "watchdog: %llu feeds, %llu withheld, %llu starves, %llu expiries, largest gap %llu ms\n",
         (unsigned long long)(w.feeds - w0.feeds), (unsigned long long)withheld,
         (unsigned long long)(w.starves - w0.starves), (unsigned long long)(w.expiries - w0.expiries),
         (unsigned long long)w.maxGapMs);
  bool starved = withheld > 0 || w.expiries > w0.expiries;
  fprintf(out, "verdict: %s\n", !exceeded && !starved ? "no raster above its limit, watchdog never starved"
                                                 : "a raster exceeded its limit or the watchdog was starved");
  startPostrun();
  proc.join();
  fprintf(out, "process ended with status %d\n", status);
  return !exceeded && !starved ? 0 : 1;
}
