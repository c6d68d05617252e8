// libFuzzer target: arbitrary calibration parameters CfgMat_VC_config (the input, cut
// or padded with zeros to 65532 bytes) through validation, instantiation, a run of
// every queue and a measurement of every sub-channel of every VC. Validation also
// runs over a heap copy of exactly the parameter's size, so a read outside the
// parameter is caught. Nothing may crash, leak or read outside.
#include <cstring>
#include <vector>

#include "modules/awm/awm_man.h"
#include "modules/meas/seram.h"

namespace {

awm_services_t services() {
  awm_services_t s = awm_default_services;
  // No hardware: the set-up calls and getters are quiet stand-ins.
  s.errSet = [](uint32_t, uint32_t, uint8_t) { return 0; };
  s.errClear = [](uint32_t) { return 0; };
  s.anaUnfil = s.anaFilt = s.anaAvg10 = s.frq = [](uint16_t) { return 0.0f; };
  s.digital = [](uint32_t) { return (uint8_t)0; };
  s.anaEnabled = s.revEnabled = [](uint16_t) { return (uint8_t)1; };
  s.pullupSet = [](uint8_t, uint8_t, uint8_t) {};
  s.rangemonIni = [](uint16_t, uint16_t, uint16_t, float, float) {};
  s.rangemonEnable = s.rangemonDisable = [] {};
  s.diagnosticIni = [](uint16_t, uint16_t, uint16_t, uint8_t, uint8_t, uint8_t) {};
  s.wait4PullUp = [](uint32_t) {};
  s.revInitChan = [](uint8_t, float, float, float, uint8_t, uint8_t, uint8_t) {};
  s.revSetType = [](uint8_t, uint8_t) {};
  s.clkRate = [] { return 1000; };
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const awm_services_t svc = services();
  std::vector<uint8_t> exact(AWM_CHAIN_BYTES, 0);
  memcpy(exact.data(), data, size < exact.size() ? size : exact.size());
  awm_engine_t& e = *awm_engine_restart(&svc);
  uint32_t n = 0;
  int ok = awm_man_validate(exact.data(), (uint32_t)exact.size(), e.tab, &n);
  memcpy(seramDataPage.CfgMat_VC_config, exact.data(), exact.size());
  if (awm_man_ini() != ok) __builtin_trap();
  for (uint32_t r = 0; r < 10; r++) awm_sched_call(r, r);
  for (uint32_t vc = 0; vc < AWM_VC_MAX; vc++) {
    if (!ok && awm_man_get_cfg_by_chan((uint16_t)vc)->dataset != nullptr) __builtin_trap();  // no VC at all
    for (uint32_t sub = 0; sub < 256; sub++) {
      uintptr_t v = 0;
      uintptr_t h = awm_man_AWM_setupMeasure((0x1Fu << 18) | (vc << 8) | sub, 3, &v);
      if (h != 0) awm_man_AWM_shutdownMeasure(h);
    }
  }
  awm_man_shutdown();
  awm_engine_discard();
  return 0;
}
