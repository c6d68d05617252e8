// The lap function's cyclic step with model step 1 (plain, with a lap event, with a lap
// that copies the 100-entry segment arrays), model steps 0 and 2, against their raster
// periods; and the NV cost of the 10 ms lap-distance write while the car moves, with
// and without the medium's sync. Last, from a 10 ms raster on real base ticks with the
// medium synced (nv.sync = 1, the default): the lap function's step while the car moves
// (its lap-distance write in every step) and one more NV write of 40 bytes, each timed
// inside the raster's hook, once on a quiet disk (and there also with nv.sync = 0) and
// once beside a writer that syncs a file of the device folder as fast as it can.
//
//   bench_lap [iterations [raster seconds]] [--realtime]     (defaults 20000 and 5)
//
// --realtime runs the raster with its priority as SCHED_FIFO (setting rtos.realtime;
// needs the privilege), so other work on the machine does not preempt the timed step.
//
// Runs in a temporary device folder and its own namespace.
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "modules/awm/awm_man.h"
#include "modules/lap/bench/bench_timing.h"
#include "modules/lap/lap.h"
#include "modules/model/simulink.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/raster/raster.h"
#include "modules/ryncom/comint_test.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/nv_media.h"
#include "platform/rtos/rtos.h"

namespace {

using lapbench::nowUs;
using lapbench::report;

uint8_t g_trigger = 0;
float g_speed = 50.0f;
const model_inputs_t kInputs = {[] { return g_trigger; }, [] { return (uint8_t)0; }, [] { return g_speed; },
                                [] { return (uint8_t)0; }, [] { return (uint16_t)0; }, [] { return (uint8_t)0; },
                                [] { return 1000.0f; },    [] { return (uint8_t)0; }};

uint8_t g_ds[1196];
void put16(uint32_t o, uint16_t v) { memcpy(g_ds + o, &v, 2); }
void putf(uint32_t o, float v) { memcpy(g_ds + o, &v, 4); }

// The 10 ms raster's hook: the lap function's step, then one NV write, each timed.
void* g_inst = nullptr;
std::atomic<bool> g_rasterOn{false};
std::vector<double> g_rasterStep, g_rasterWrite;
std::atomic<size_t> g_rasterRuns{0};
void lapRasterHook(int) {
  if (!g_rasterOn.load(std::memory_order_acquire)) return;
  size_t i = g_rasterRuns.load(std::memory_order_relaxed);
  if (i >= g_rasterStep.size()) return;
  uint8_t words[40];
  memset(words, (int)(i & 0xFF), sizeof words);
  double t0 = nowUs();
  application_wox_step1();
  awm_0x08_lapfunc_cyclicCall(g_inst, 0);
  double t1 = nowUs();
  nvram_dbs_write(21, 0, words, sizeof words);
  double t2 = nowUs();
  g_rasterStep[i] = t1 - t0;
  g_rasterWrite[i] = t2 - t1;
  g_rasterRuns.store(i + 1, std::memory_order_release);
}

// Runs the raster for the given number of runs and reports both timings.
void rasterPhase(const char* label, size_t runs) {
  g_rasterStep.assign(runs, 0.0);
  g_rasterWrite.assign(runs, 0.0);
  uint64_t stores = nvMediaStoreCount();
  g_rasterRuns = 0;
  g_rasterOn = true;
  while (g_rasterRuns.load(std::memory_order_acquire) < runs) taskDelay(20);
  g_rasterOn = false;
  uint64_t perRun = (nvMediaStoreCount() - stores) / runs;
  char what[96];
  snprintf(what, sizeof what, "raster, %s: lap step (10 ms)", label);
  report(what, g_rasterStep, 10000.0);
  snprintf(what, sizeof what, "raster, %s: NV write (10 ms)", label);
  report(what, g_rasterWrite, 10000.0);
  printf("  (%llu NV stores per run: the lap distance and the timed write)\n", (unsigned long long)perRun);
}

// A writer that syncs 64 KiB of a file again and again, as other work on the disk does.
std::atomic<bool> g_diskOn{false};
void diskWriter(std::string path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static char block[65536];
  for (uint64_t k = 0; g_diskOn.load(); k++) {
    memset(block, (int)(k & 0xFF), sizeof block);
    if (pwrite(fd, block, sizeof block, (off_t)((k % 64) * sizeof block)) < 0) break;
    fdatasync(fd);
  }
  close(fd);
  unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool realtime = false;
  std::vector<int> nums;
  for (int a = 1; a < argc; a++) {
    if (strcmp(argv[a], "--realtime") == 0)
      realtime = true;
    else
      nums.push_back(atoi(argv[a]));
  }
  int n = nums.size() > 0 ? nums[0] : 20000;
  int rasterSeconds = nums.size() > 1 ? nums[1] : 5;
  char dir[] = "/tmp/wox-bench-lap-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchlap" + std::to_string(getpid())).c_str(), 1);
  setenv("WOX_TICK_MODE", "manual", 1);
  setenv("WOX_NV_SYNC", "0", 1);
  rtosSettingsReload();
  kernelResetForTest();
  kernelInit();
  if (nvram_dbs_init() != 1) fprintf(stderr, "nvram_dbs_init failed: NV writes are not measured\n");
  awm_engine_restart(nullptr);
  comint_testReset();

  // A dataset with a distance table of 100 segments over a 2000 m track.
  memcpy(g_ds, "SD", 2);
  put16(2, 1196);
  put16(4, 8);
  putf(0x100, 2000.0f);
  putf(0x110, 10.0f);
  putf(0x118, 100.0f);
  put16(0x454, 1);
  put16(0x45A, 2);
  put16(0x49E, 1);
  memcpy(g_ds + 1194, "BE", 2);
  uint16_t raster;
  void* inst = awm_0x08_lapfunc_ini(g_ds, 0, &raster);
  awm_0x08_lapfunc_ini_lof();
  model_setInputs(&kInputs);
  application_wox_initialize(1);

  std::vector<double> plain, event, copy, s0, s2;
  for (int i = 0; i < n; i++) {
    double t0 = nowUs();
    application_wox_step0();
    s0.push_back(nowUs() - t0);
  }
  // plain steps: no lap event
  comint_testClear();
  for (int i = 0; i < n; i++) {
    double t0 = nowUs();
    application_wox_step1();
    awm_0x08_lapfunc_cyclicCall(inst, 0);
    plain.push_back(nowUs() - t0);
  }
  // lap events by the manual trigger (after the 0.4 s pulse); every second one valid,
  // so the segment arrays are copied into the last (and best) lap
  for (int i = 0; i < n / 50 && i < 400; i++) {  // lap events, ~0.46 s apart
    for (int k = 0; k < 45; k++) {
      application_wox_step1();
      awm_0x08_lapfunc_cyclicCall(inst, 0);
    }
    mdl.MACRO_LAPTRG_SET = 1;
    double t0 = nowUs();
    application_wox_step1();
    awm_0x08_lapfunc_cyclicCall(inst, 0);
    double dt = nowUs() - t0;
    (i == 0 ? event : copy).push_back(dt);  // the first lap is not valid: nothing copied
    mdl.MACRO_LAPTRG_SET = 0;
    comint_testClear();
  }
  for (int i = 0; i < n / 10; i++) {
    double t0 = nowUs();
    application_wox_step2();
    s2.push_back(nowUs() - t0);
  }
  report("step 0 (1 ms)", s0, 1000.0);
  report("step 1 + cyclic, no lap event (10 ms)", plain, 10000.0);
  report("step 1 + cyclic, first lap event (10 ms)", event, 10000.0);
  report("step 1 + cyclic, lap copying segments (10 ms)", copy, 10000.0);
  report("step 2 (100 ms)", s2, 100000.0);

  // NV cost of the lap-distance write every 10 ms while moving
  for (int sync = 0; sync < 2; sync++) {
    setenv("WOX_NV_SYNC", sync ? "1" : "0", 1);
    rtosSettingsReload();
    kernelResetForTest();
    kernelInit();
    if (nvram_dbs_init() != 1) break;
    std::vector<double> us;
    float d = 0.0f;
    int writes = sync ? std::min(n / 20, 500) : std::min(n, 5000);
    for (int i = 0; i < writes; i++) {
      d += 0.5f;
      double t0 = nowUs();
      nvram_dbs_write(4, 0, &d, 4);
      us.push_back(nowUs() - t0);
    }
    report(sync ? "lap-distance NV write, nv.sync 1 (10 ms)" : "lap-distance NV write, nv.sync 0 (10 ms)", us,
           10000.0);
  }

  // From a 10 ms raster on real ticks, the medium synced; the car keeps moving at
  // 50 m/s, so every step writes the lap distance.
  if (rasterSeconds > 0) {
    setenv("WOX_NV_SYNC", "1", 1);
    setenv("WOX_TICK_MODE", "real", 1);
    setenv("WOX_WATCHDOG_EXPIRY", "log", 1);
    if (realtime) setenv("WOX_RTOS_REALTIME", "1", 1);
    rtosSettingsReload();
    kernelResetForTest();
    kernelInit();
    g_inst = inst;
    if (nvram_dbs_init() != 1 || raster_initializeStep0() != 1 ||
        raster_hookFunction("lapbench", 30, 10, lapRasterHook, 65536, -1, 30) != 1 || raster_initializeStep1() != 1) {
      fprintf(stderr, "raster set-up failed\n");
    } else {
      size_t runs = (size_t)rasterSeconds * 100;
      rasterPhase("quiet disk", runs);
      // The same without the medium's sync, for what the sync costs the raster.
      setenv("WOX_NV_SYNC", "0", 1);
      rtosSettingsReload();
      nvMediaClose();
      rasterPhase("quiet disk, nv.sync 0", runs);
      setenv("WOX_NV_SYNC", "1", 1);
      rtosSettingsReload();
      nvMediaClose();
      g_diskOn = true;
      std::thread disk(diskWriter, std::string(dir) + "/diskload.bin");
      rasterPhase("disk writer beside", runs);
      g_diskOn = false;
      disk.join();
      raster_shutdown();
    }
  }
  model_setInputs(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
