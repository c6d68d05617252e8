// CPU time of one backlight pass (it runs every 1 ms tick): a configured switch
// channel that delivers an unchanged position, the everyday case.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "modules/display/display.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Runs the set-up once per process: the static holds the lambda's result, so when the library
// calls the benchmark again to settle its iteration count, neither the kernel nor the
// configuration is set up twice. A failed set-up stays failed.
bool setUp() {
  static bool ok = [] {
    std::string dir = woxMakeDeviceDir("bench-display");
    if (dir.empty()) return false;
    woxJoinNamespace("benchdisplay");
    // Set ahead of the settings reload and kernelInit, so that both run with it in place.
    setenv("WOX_TICK_MODE", "manual", 1);
    rtosSettingsReload();
    kernelInit();
    if (nvram_dbs_init() != 1) return false;
    gw_double_setStartReply(true, GW_ST_OK, 0);
    std::string path = dir + "/display.xml";
    std::ofstream(path) << "<Display version=\"1\"><BrightnessInput type=\"UINT8\" adr=\"30001000\" mask=\"0\" "
                           "a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/><Brightness><perc value=\"10\"/>"
                           "<perc value=\"50\"/></Brightness></Display>";
    displayCtrl_readConfig(path.c_str());
    auto s = gw_double_setups();
    // Without a subscription there is no s[0] to deliver to.
    if (s.empty()) return false;
    // Four time stamp bytes, then the UINT8 element: with b=1 and c=0 the raw 2 converts to 2.
    const uint8_t slot[] = {0, 0, 0, 0, 2};
    gw_double_deliver(s[0].magic, GW_ST_OK, slot);
    displayCtrl_start();
    // One untimed pass follows the only delivery, so the timed passes get no new slot.
    displayCtrl_pass();
    return true;
  }();
  return ok;
}

void BM_BacklightPass(benchmark::State& state) {
  if (!setUp()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) displayCtrl_pass();
}
BENCHMARK(BM_BacklightPass);

}  // namespace

BENCHMARK_MAIN();
