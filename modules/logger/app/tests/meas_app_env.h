// The logging application in the test process, for its tests and benchmarks: a fresh
// NV medium and store, the ViviDiro client's test double answering every list, the
// time-sync model frozen at full synchronisation, logging enabled; and one millisecond
// of the storing raster driven by hand.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

#include "modules/logger/cfg_system.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/store/tests/store_test_env.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "modules/time/time_sync.h"

namespace measapptest {

// Everything as after start-up with logging enabled, the clock at ts; false when the
// counters cannot be set up.
inline bool setUp(uint32_t ts) {
  storetest::freshStore();
  for (auto& m : meas) {  // the application loads its own configurations
    m.cfg = nullptr;
    m.cfgImage = nullptr;
    m.cfgImageLen = 0;
  }
  gw_double_reset();
  gw_double_setStartReply(true, GW_ST_OK, 0);
  gw_double_serveOwnNode(false);
  tsyn_freeze(true);
  tsyn_setState(3, false);
  tsyn_setTimestamp(ts);
  MeasAppStore_resetForTest();
  cfg_system.loggingEnabled = 1;
  if (LapOutFra_init() != 0) return false;
  LapOutFra_initLapOutCnt(1, 1);
  return true;
}

inline void tearDown() {
  meas_app_resetForTest();
  MeasAppStore_resetForTest();
  storetest::dropStores();
  gw_double_reset();
  cfg_system.loggingEnabled = 0;
  meas_app_set_remotestop_active_for_test(0);
  tsyn_freeze(false);
}

// One millisecond of the storing raster: the step and every drain.
inline void step(int n = 1) {
  for (int i = 0; i < n; i++) {
    meas_app_main();
    for (uint32_t r = 0; r <= 12; r++) meas_app_saveblock(r);
    MeasAppStore_checkForFlush();
  }
}

// A configuration of kind 0 with `channels` four-byte channels of node 0x30 at 1 ms, in
// blocks of at most 100 channels.
inline std::string oneMsConfig(int channels) {
  int blocks = (channels + 99) / 100;
  std::string s = "<AcqInfo ident=\"bench\" num_blocks=\"" + std::to_string(blocks) +
                  "\" num_conditions=\"0\" version=\"3\" protocol=\"1\">";
  char buf[64];
  for (int b = 0; b < blocks; b++) {
    int n = std::min(100, channels - 100 * b);
    s += "<Block name=\"b\" idx=\"" + std::to_string(b) +
         "\" num_seqs=\"1\" true_div=\"1\" false_div=\"1\" Raster=\"R1ms\"><CopySeq align=\"4\" size=\"4\" num=\"" +
         std::to_string(n) + "\" idx=\"0\">";
    for (int c = 0; c < n; c++) {
      snprintf(buf, sizeof buf, "<adr adr=\"%X\" idx=\"%d\"/>", 0x30000000u | (uint32_t)(0x10000 * b + 4 * c), c);
      s += buf;
    }
    s += "</CopySeq></Block>";
  }
  return s + "</AcqInfo>";
}

}  // namespace measapptest
