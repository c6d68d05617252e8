// The engine driven the way the device drives it: the soft scheduler on the kernel's
// manual tick running the queues through its seams, and a gateway input served by the
// ViviDiro stand-in from a signal of this node.
#include <mutex>

#include "modules/awm/tests/awm_test.h"
#include "modules/meas/meas.h"
#include "modules/raster/framework.h"
#include "modules/raster/softsched.h"
#include "modules/raster/tests/rastertest.h"
#include "modules/ryncom/ryncom.h"
#include "modules/ryncom/testsupport/gw_double.h"

#include <thread>

using namespace awmtest;

namespace {

std::mutex g_mx;
std::vector<std::string> g_ev;
void rec(const std::string& s) {
  std::lock_guard<std::mutex> lk(g_mx);
  g_ev.push_back(s);
}

// ---- soft scheduler
int g_inst[2];
void* probeIni(const uint8_t*, uint16_t vc, uint16_t* raster) {
  *raster = vc == 0 ? 3 : 9;
  return &g_inst[vc];
}
void probeCyclic(void* inst, uint32_t) { rec(inst == &g_inst[0] ? "step 3" : "step 9"); }
const awm_entry_t kProbe = {probeIni, [] { return (uint16_t)152; }, probeCyclic, nullptr, nullptr, nullptr,
                            nullptr,  nullptr, nullptr, nullptr, nullptr};

void sinkQueue(uint32_t i, uint32_t ts) {
  if (i == 3 || i == 9) rec("queue " + std::to_string(i));
  awm_sched_call(i, ts);
}
void sinkCopy(uint32_t i, uint32_t) {
  if (i == 3 || i == 9) rec("copy " + std::to_string(i));
}
void sinkAdjust() {
  rec("adjust");
  awm_man_adjust();
}
const softsched_sink_t kSink = {sinkQueue, sinkCopy, sinkAdjust};
uint32_t g_no = 0;
const softsched_source_t kSource = {[] { return 10u * g_no++; }, [](uint16_t) { return 1.0f; },
                                    [](uint16_t) { return 1.0f; }, [](uint8_t) { return 0.0f; }};

TEST(AwmSoftSched, QueuesCopiesAndAdjustmentOnTheSampleGrid) {
  RASTERTEST_FRESH();
  awm_engine_t& e = freshEngine();
  e.tab[0x0C] = &kProbe;
  Chain c;
  c.add(0x0C);
  c.add(0x0C);
  ASSERT_EQ(awm_man_ini(), 1);
  softsched_setSource(&kSource);
  softsched_setSink(&kSink);
  adc_fifo_ini();
  start_softSched();
  ASSERT_TRUE(waitFor([] { return softsched_ready(); }));
  for (int i = 0; i < 2000; i++) {
    uint32_t w = softsched_written();
    adc_fifo_1ms();
    ASSERT_TRUE(waitFor([&] { return softsched_consumed() == w + 1; }));
  }
  std::lock_guard<std::mutex> lk(g_mx);
  // Per due sample: the raster 3 queue with its step, its copy, the adjustment cycle;
  // raster 9 on every thousandth sample.
  std::vector<std::string> want;
  for (int n = 0; n < 2000; n += 10) {
    for (const char* s : {"queue 3", "step 3", "copy 3", "adjust"}) want.push_back(s);
    if (n % 1000 == 0)
      for (const char* s : {"queue 9", "step 9", "copy 9"}) want.push_back(s);
  }
  EXPECT_EQ(g_ev, want);
  // 200 adjustment cycles: the fallback signal flipped once (in the 101st).
  EXPECT_EQ(e.error_toggle, AWM_ERROR_TOGGLE_ON);
}

// ---- own-node gateway input
awm_gw_input_t g_in;
void* gwIni(const uint8_t*, uint16_t, uint16_t* raster) {
  awm_gw_channel_t ch{};
  ch.address = (uint32_t)seramConvertAddr2SeramAddr(&seramSignalPage.simu16_1) & 0xFFFFFFu;  // PID byte 0
  ch.dataType = AWM_U16;
  awm_man_setup_gw_meas(&ch, &g_in, *raster);
  return &g_in;
}
const awm_entry_t kGwProbe = {gwIni, [] { return (uint16_t)152; }, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(AwmGateway, OwnNodeSignalArrivesInItsRasterTask) {
  RASTERTEST_FRESH();
  awm_engine_t& e = freshEngine();
  e.tab[0x0C] = &kGwProbe;
  Chain c;
  c.add(0x0C);
  ASSERT_EQ(awm_man_ini(), 1);
  auto s = gw_double_setups();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].pid, app_pid);
  EXPECT_EQ(g_in.valid.load(), 0);
  seramActivePage().SIMU16_1 = 4321;
  wox_data_100ms();  // the application data signals mirror the parameter
  // The 10 ms raster's task serves the list.
  std::thread raster([] { gw_raster(3); });
  raster.join();
  EXPECT_EQ(g_in.valid.load(), 1);
  EXPECT_EQ(g_in.raw.load(), 4321u);
  EXPECT_EQ(g_in.value.load(), 4321.0f);
  gw_raster(2);  // another raster's task delivers nothing new
  seramActivePage().SIMU16_1 = 7;
  wox_data_100ms();
  gw_raster(3);
  EXPECT_EQ(g_in.value.load(), 7.0f);
  awm_man_stop_gw_meas(&g_in);
  EXPECT_TRUE(gw_double_deliver(g_in.handle, 0, nullptr) < 0);
}

}  // namespace
