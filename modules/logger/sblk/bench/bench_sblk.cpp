// Microseconds per status-block record build with a full lap history (256 entries,
// written into no file), beside one reload of the lap history from its 257 NV
// elements.
//
//   bench_sblk [builds]     (default 2000)
//
// Runs in a temporary device folder and its own namespace.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/logger/filequeue/meas_filequeue.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/logger/sblk.h"
#include "modules/nvram/nvram_dbs.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

// Fills the lap history with 256 laps, times repeated sb_create calls and history reloads, and
// prints mean, p50 and p99 of both series through report. The WOX_ variables have to be set before
// rtosSettingsReload and the kernel and NV start-up, so that the run uses its own folder, which a
// full run removes at the end.
static double nowUs(void) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sorts the caller's samples in place and picks percentiles by index: of 2000, p50 is us[1000] and
// p99 us[1980]. The list must not be empty.
static void report(const char* what, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  printf("%-34s n=%-5zu mean %8.1f us  p50 %8.1f us  p99 %8.1f us\n", what, us.size(), sum / us.size(),
         us[us.size() / 2], us[us.size() * 99 / 100]);
}

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 2000;
  // Text that atoi cannot read gives 0 and becomes one build, so report always gets samples.
  if (n < 1) n = 1;
  char dir[] = "/tmp/wox_bench_sblk_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchsb" + std::to_string(getpid())).c_str(), 1);
  setenv("WOX_NV_SYNC", "0", 1);
  rtosSettingsReload();
  kernelResetForTest();
  kernelInit();
  if (nvram_dbs_init() != 1) {
    fprintf(stderr, "nvram_dbs_init failed\n");
    return 1;
  }
  sb_lapstack_resetForTest();
  for (uint32_t i = 0; i < 256; i++) sb_lapstack_add_entry(i, 9000 + i, 2.5f);
  sblk_testReset();
  MeasAppStore_SbRequest_s q{};
  // With index -1 createFile queues and closes nothing, so the timing covers the build alone.
  q.vfIdx = (uint32_t)-1;
  snprintf(q.fileName, sizeof q.fileName, "A0101000.001");
  std::vector<double> build, reload;
  for (int i = 0; i < n; i++) {
    double t0 = nowUs();
    sb_create(&q, MEAS_CLOSE_PERIOD, 0);
    build.push_back(nowUs() - t0);
  }
  uint8_t rec[4212];
  printf("record: %d bytes\n", sb_record(0, rec, sizeof rec));
  for (int i = 0; i < n / 10 + 1; i++) {
    double t0 = nowUs();
    sb_lapstack_check_read();
    reload.push_back(nowUs() - t0);
  }
  report("record build, 256 laps", build);
  report("lap history reload (257 NV)", reload);
  std::string cmd = std::string("rm -rf ") + dir;
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
