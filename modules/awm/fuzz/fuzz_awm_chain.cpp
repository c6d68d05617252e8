// libFuzzer target: arbitrary calibration parameters CfgMat_VC_config (the input, cut
// or padded with zeros to 65532 bytes) through validation, instantiation, a run of
// every queue and, at two raster indexes of 0 to 19 that the input's last two bytes
// pick, measurements of every sub-channel of every VC that run some cycles and end. NV element 7 answers with records taken
// from the input, every VC has a record, and the adjustment cycle runs with the
// request words of the datasets. Every gateway subscription gets values (or errors) from
// the input in every cycle, power is good, and NV elements 14 and 262 answer with input
// bytes too, so the logic types run their formulas, state machines and timers on any
// values. Validation also runs over a heap copy of exactly the
// parameter's size, so a read outside the parameter is caught. Nothing may crash, leak
// or read outside.
#include <cstring>
#include <vector>

#include "modules/awm/awm_man.h"
#include "modules/awm/modules/input/awm_input.h"
#include "modules/meas/seram.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"

namespace {

const uint8_t* g_data;
size_t g_size;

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
  s.appltime = [](struct timespec* t) {
    static uint64_t ms = 0;
    ms += 10;
    t->tv_sec = (time_t)(ms / 1000);
    t->tv_nsec = (long)(ms % 1000) * 1000000L;
  };
  s.pwrGood = [] { return (uint8_t)1; };
  s.rtc = [](struct timespec* t) {
    static uint64_t ms = 0;
    ms += 10;
    t->tv_sec = (time_t)(1700000000u + ms / 1000);
    t->tv_nsec = (long)(ms % 1000) * 1000000L;
  };
  s.ledSet = [](uint32_t, uint8_t, float, float, float) {};
  // NV records (element 7's 32 bytes, the toggle's byte, the time entries) from the
  // input's bytes; writes are accepted and dropped.
  s.nvRead = [](uint32_t, uint32_t index, void* buf, uint32_t len) {
    if (g_size < 64 || len > 32 || (g_data[index % g_size] & 3) == 0) return -1;
    for (uint32_t i = 0; i < len; i++) ((uint8_t*)buf)[i] = g_data[(index * 37 + i) % g_size];
    return (int)len;
  };
  s.nvWrite = [](uint32_t, uint32_t, const void*, uint32_t len) { return (int)len; };
  return s;
}

// One value per subscription from the input bytes: a slot of the request's width, or a
// status other than 0 now and then. `magics` are the subscriptions made so far (the
// double's record of every set-up, taken once per raster: it is a copy).
void deliverAll(uint32_t round, const std::vector<magicNumber_t>& magics) {
  if (g_size == 0) return;
  uint32_t k = round * 131, n = 0;
  for (magicNumber_t m : magics) {
    if (++n > 600) break;  // ended subscriptions stay listed: bound the work per round
    uint8_t slot[8] = {};
    for (uint32_t i = 0; i < 8; i++) slot[i] = g_data[(k++) % g_size];
    uint32_t status = (slot[0] & 0x0F) == 0x0F ? 6 : 0;
    gw_double_deliver(m, status, slot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const awm_services_t svc = services();
  std::vector<uint8_t> exact(AWM_CHAIN_BYTES, 0);
  memcpy(exact.data(), data, size < exact.size() ? size : exact.size());
  gw_double_reset();
  awm_engine_t& e = *awm_engine_restart(&svc);
  uint32_t n = 0;
  int ok = awm_man_validate(exact.data(), (uint32_t)exact.size(), e.tab, &n);
  memcpy(seramDataPage.CfgMat_VC_config, exact.data(), exact.size());
  g_data = data;
  g_size = size;
  // Every VC has a record and a board channel of some kind taken from the input.
  for (uint32_t i = 0; i < AWM_VC_MAX; i++) {
    seramDataPage.CfgMat_AdjIndex[i] = (uint16_t)i;
    uint8_t k = size ? data[(i * 7) % size] : 0, c = size ? data[(i * 13) % size] : 0;
    seramDataPage.CfgMat_Board_Channel[i] = (uint16_t)(((k % 11) << 8) | (c % 18));
  }
  if (awm_man_ini() != ok) __builtin_trap();
  for (uint32_t r = 0; r < 10; r++) awm_sched_call(r, r);
  std::vector<uintptr_t> hs;
  std::vector<magicNumber_t> magics;
  const uint32_t rasters[2] = {size > 0 ? data[size - 1] % 20u : 0u, size > 1 ? data[size - 2] % 20u : 19u};
  for (uint32_t raster : rasters) {
    for (uint32_t vc = 0; vc < AWM_VC_MAX; vc++) {
      if (!ok && awm_man_get_cfg_by_chan((uint16_t)vc)->dataset != nullptr) __builtin_trap();  // no VC at all
      if (awm_man_get_cfg_by_chan((uint16_t)vc)->dataset == nullptr) continue;
      for (uint32_t sub = 0; sub < 256; sub++) {
        uintptr_t v = 0;
        uintptr_t h = awm_man_AWM_setupMeasure((0x1Fu << 18) | (vc << 8) | sub, (uint16_t)raster, &v);
        if (h != 0) hs.push_back(h);
      }
    }
    // Twenty 1 ms samples with the queues of their rasters, the 10 ms adjustment cycle
    // and the raster of the measurements.
    magics.clear();
    for (const gw_double_setup_t& s : gw_double_setups())
      if (s.magic != 0) magics.push_back(s.magic);  // a refused set-up has no list
    for (uint32_t n = 0; n < 20; n++) {
      deliverAll(raster * 20 + n, magics);
      static const uint32_t kPeriod[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
      for (uint32_t r = 0; r < 10; r++)
        if (n % kPeriod[r] == 0) awm_sched_call(r, n);
      if (raster >= 10) awm_sched_call(raster, n);
      if (n % 10 == 0) awm_man_adjust();
    }
    for (uintptr_t h : hs) awm_man_AWM_shutdownMeasure(h);
    hs.clear();
  }
  awm_man_shutdown();
  awm_engine_discard();
  memset(seramDataPage.CfgMat_Board_Channel, 0, sizeof seramDataPage.CfgMat_Board_Channel);
  return 0;
}
