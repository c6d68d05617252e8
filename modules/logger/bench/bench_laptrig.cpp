// The storing step around a lap trigger: kind 0 records N four-byte channels at 1 ms in
// real time onto "meas:" (one step per millisecond of wall time, the status block woken
// once a second as by the 1000 ms raster), and after 2 s another task (the shell's
// "lof_laptrig" or "lof_outtrig", the lap function) triggers:
//   outing      a new outing (LapOutFra_setLapOutCnt with the outing + 1): the counters
//               empty the lap history while they hold their lock;
//   lap         a lap (the lap + 1) on a device that has logged before (a full history
//               of 256 laps in NV): the file closes and its status block is built;
//   lap-fresh   a lap on a device whose lap history was never written (its first run):
//               the status block's read of the history finds it unwritten and
//               initialises it (sb_lapstack_get -> sb_lapstack_check_read -> reset).
// Reported per run and over the runs: the worst storing step in the 2 s after the
// trigger, beside the p99 and worst step of the 2 s before it, and the time the
// trigger call itself took in its task. "sync" stores every NV write in its caller, as
// without the logger's NV task (meas_nv.h), for a comparison in one run.
//
//   bench_laptrig [channels] [runs] [outing|lap|lap-fresh] [sync]
//                 (defaults 2000, 10, outing)
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "modules/logger/app/tests/meas_app_env.h"
#include "modules/logger/bench/realtime_recorder.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/logger/sblk.h"
#include "platform/testsupport/wox_proc.h"

namespace {

struct Run {
  double beforeP99 = 0, beforeMax = 0, afterMax = 0, afterMaxCpu = 0, triggerMs = 0;
  int beforeMaxAt = 0, afterMaxAt = 0;  // ms after the start of the window
};

bool oneRun(int channels, const std::string& what, bool sync, Run* out) {
  benchrec::Recorder rec;
  if (!measapptest::setUp(rec.now)) return false;
  if (what != "lap-fresh") {
    sb_lapstack_reset_history();
    for (int i = 0; i < 256; i++) sb_lapstack_add_entry((uint32_t)i + 1, 9000u + (uint32_t)i, 2.5f);
  }
  sb_testSetConnected(1, 0);
  sblk_testReset();
  rtosMkdir("cfg:", 0755);
  if (!benchrec::writeFile("cfg:/m01.xml", measapptest::oneMsConfig(channels))) return false;
  if (!rec.start(sync)) return false;
  std::vector<double> before, after, afterCpu;
  for (int i = 0; i < 2000; i++) {
    rec.tick();
    before.push_back(rec.lastStepUs);
  }
  std::atomic<bool> triggered{false};
  std::thread trigger([&] {
    LapOutFraState_t st{};
    LapOutFra_getState(&st);
    auto t0 = std::chrono::steady_clock::now();
    if (what == "outing") LapOutFra_setLapOutCnt(st.lap, (uint16_t)(st.outing + 1u), time_getTimestamp());
    else LapOutFra_setLapOutCnt((uint16_t)(st.lap + 1u), st.outing, time_getTimestamp());
    out->triggerMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    triggered = true;
  });
  for (int i = 0; i < 2000 || !triggered.load(); i++) {
    rec.tick();
    if (i < 2000) {
      after.push_back(rec.lastStepUs);
      afterCpu.push_back(rec.lastStepCpuUs);
    }
  }
  trigger.join();
  std::vector<double> b = before;
  std::sort(b.begin(), b.end());
  out->beforeP99 = b[b.size() * 99 / 100];
  out->beforeMax = b.back();
  out->beforeMaxAt = (int)(std::max_element(before.begin(), before.end()) - before.begin());
  auto m = std::max_element(after.begin(), after.end());
  out->afterMax = *m;
  out->afterMaxCpu = afterCpu[(size_t)(m - after.begin())];
  out->afterMaxAt = (int)(m - after.begin());
  meas_app_resetForTest();
  storetest::dropStores();
  measapptest::tearDown();
  return true;
}

void report(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  printf("%-46s p50 %8.1f %s  p99 %8.1f %s  max %8.1f %s\n", what, v[v.size() / 2], unit, v[(v.size() * 99) / 100],
         unit, v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  int channels = argc > 1 ? atoi(argv[1]) : 2000;
  int runs = argc > 2 ? atoi(argv[2]) : 10;
  std::string what = argc > 3 ? argv[3] : "outing";
  const bool sync = argc > 4 && strcmp(argv[4], "sync") == 0;
  if (channels < 1 || channels > 8000 || runs < 1 || (what != "outing" && what != "lap" && what != "lap-fresh") ||
      (argc > 4 && !sync)) {
    fprintf(stderr, "usage: bench_laptrig [channels 1..8000] [runs] [outing|lap|lap-fresh] [sync]\n");
    return 2;
  }
  const std::string dir = woxMakeDeviceDir("bench_laptrig");
  if (dir.empty()) return 1;
  woxJoinNamespace("benchlt");
  std::vector<double> beforeP99, beforeMax, afterMax, afterMaxCpu, trig;
  for (int r = 0; r < runs; r++) {
    Run run;
    if (!oneRun(channels, what, sync, &run)) return 1;
    printf("run %d: before the trigger step p99 %.0f us, max %.0f us (%d ms before); after it max %.0f us (%.0f us "
           "CPU, %d ms after); trigger call %.1f ms\n",
           r, run.beforeP99, run.beforeMax, 2000 - run.beforeMaxAt, run.afterMax, run.afterMaxCpu, run.afterMaxAt,
           run.triggerMs);
    fflush(stdout);
    beforeP99.push_back(run.beforeP99 / 1000.0);
    beforeMax.push_back(run.beforeMax / 1000.0);
    afterMax.push_back(run.afterMax / 1000.0);
    afterMaxCpu.push_back(run.afterMaxCpu / 1000.0);
    trig.push_back(run.triggerMs);
  }
  printf("storing step, %d channels at 1 ms, %d runs, trigger '%s', NV writes %s:\n", channels, runs, what.c_str(),
         sync ? "stored by their callers" : "queued for the NV task");
  report("p99 step in the 2 s before the trigger", beforeP99, "ms");
  report("worst step in the 2 s before the trigger", beforeMax, "ms");
  report("worst step in the 2 s after the trigger", afterMax, "ms");
  report("CPU time of that step (without preemption)", afterMaxCpu, "ms");
  report("the trigger call in its own task", trig, "ms");
  std::filesystem::remove_all(dir);
  return 0;
}
