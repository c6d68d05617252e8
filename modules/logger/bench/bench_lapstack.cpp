// Microseconds per lap-stack addition (check of the 257 NV instances from the RAM
// mirror, then three NV writes) and per reset (257 NV writes), beside one NV element
// write, with and without the medium's fdatasync.
//
//   bench_lapstack [additions [resets]]     (defaults 1000 additions, 20 resets)
//
// Runs in a temporary device folder and its own namespace.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/logger/sb_lapstack.h"
#include "modules/nvram/nvram_dbs.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

static double nowUs(void) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void report(const char* what, bool sync, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  printf("%-22s %-8s n=%-5zu mean %10.1f us  p50 %10.1f us  p99 %10.1f us\n", what, sync ? "sync" : "no sync",
         us.size(), sum / us.size(), us[us.size() / 2], us[us.size() * 99 / 100]);
}

template <typename F>
static std::vector<double> timed(int n, F f) {
  std::vector<double> us;
  for (int i = 0; i < n; i++) {
    double t0 = nowUs();
    f(i);
    us.push_back(nowUs() - t0);
  }
  return us;
}

int main(int argc, char** argv) {
  int adds = argc > 1 ? atoi(argv[1]) : 1000;
  int resets = argc > 2 ? atoi(argv[2]) : 20;
  char dir[] = "/tmp/wox_bench_lapstack_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchls" + std::to_string(getpid())).c_str(), 1);
  for (bool sync : {false, true}) {
    setenv("WOX_NV_SYNC", sync ? "1" : "0", 1);
    rtosSettingsReload();
    kernelResetForTest();
    kernelInit();
    if (nvram_dbs_init() != 1) {
      fprintf(stderr, "nvram_dbs_init failed\n");
      return 1;
    }
    sb_lapstack_reset_history();
    uint8_t e[6] = {1, 2, 3, 4, 5, 6};
    std::vector<double> w = timed(adds, [&](int i) {
      e[0] = (uint8_t)i;
      nvram_dbs_write(nvram_lapStack.id, (uint32_t)i % 256u, e, sizeof e);
    });
    report("NV element write", sync, w);
    std::vector<double> a = timed(adds, [](int i) { sb_lapstack_add_entry((uint32_t)i, 6000, 1.5f); });
    report("lap-stack addition", sync, a);
    std::vector<double> r = timed(resets, [](int) { sb_lapstack_reset_history(); });
    report("lap-stack reset", sync, r);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
