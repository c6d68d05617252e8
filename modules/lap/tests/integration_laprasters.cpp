// The beacon in one process on the kernel's manual tick: a digital board input set at
// exact ticks, the real rasters and soft scheduler running the model's rate steps and
// the lap function's cyclic step from the engine's queue; each lap event goes out as a
// lap signal, and handing a frame to the receive side releases the Lap raster once.
#include <cstring>

#include "modules/apal/gpio.h"
#include "modules/awm/awm_man.h"
#include "modules/lap/lap.h"
#include "modules/lap/lapfunc_priv.h"
#include "modules/lap/tests/nv_fake.h"
#include "modules/meas/seram.h"
#include "modules/model/simulink.h"
#include "modules/raster/framework.h"
#include "modules/raster/softsched.h"
#include "modules/raster/tests/rastertest.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"
#include "platform/board/board_io.h"

namespace {

uint32_t g_ms = 0;
const softsched_source_t kSource = {[] { return 1000u + 10u * g_ms; }, [](uint16_t) { return 0.0f; },
                                    [](uint16_t) { return 0.0f; }, [](uint8_t) { return 0.0f; }};

int lapFrames() {
  int n = 0;
  for (uint32_t i = 0; i < comint_testSentCount(); i++) {
    ci_msg_t m;
    if (comint_testSent(i, &m) && ci_get16(&m.cmd) == 0x1200 && ci_get32(m.data) == 0xFFFFFFFFu) n++;
  }
  return n;
}

void ticks(int n) {
  for (int i = 0; i < n; i++) {
    g_ms++;
    giveTicks(1);
  }
}

TEST(LapRasters, BeaconOnABoardInputThroughTheRasters) {
  RASTERTEST_FRESH();
  gpio_resetForTest();
  ASSERT_EQ(gpio_ini(), 1);
  board_pinSetInput(75, 0);  // digital inputs 1 and 2
  static awm_services_t svc = awm_default_services;
  useFakeNv(&svc);
  svc.pwrGood = [] { return (uint8_t)1; };
  svc.errSet = [](uint32_t, uint32_t, uint8_t) { return 0; };
  svc.errClear = [](uint32_t) { return 0; };
  awm_engine_restart(&svc);
  comint_testReset();
  comint_testClear();
  // one lap function dataset, its trigger on digital input 2
  uint8_t* ds = seramDataPage.CfgMat_VC_config;
  ASSERT_EQ(awm_ds_frame(ds, AWM_CHAIN_BYTES, 0x08), LF_LEN);
  auto put16 = [&](uint32_t o, uint16_t v) { memcpy(ds + o, &v, 2); };
  auto putf = [&](uint32_t o, float v) { memcpy(ds + o, &v, 4); };
  put16(LF_ACT_LVL, 1);
  putf(LF_MAIN_MIN, 10.0f);
  putf(LF_MAIN_LOCK, 200.0f);
  put16(LF_LAP_SET, 1);
  put16(LF_OUT_SET, 1);
  seramDataPage.CfgMat_Board_Channel[0] = 0x0302;
  ASSERT_EQ(awm_man_ini(), 1);
  ASSERT_EQ(simulink_initialize(), 1);
  ASSERT_EQ(awm_0x08_lapfunc_configured(), 1);
  softsched_setSource(&kSource);
  adc_fifo_ini();
  start_softSched();
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(framework_initialize(), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);
  comint_testClear();

  ticks(300);
  for (int lap = 0; lap < 3; lap++) {
    board_pinSetInput(75, 1);
    ticks(30);
    board_pinSetInput(75, 0);
    ticks(570);
  }
  EXPECT_EQ(lapFrames(), 3);
  uintptr_t a = 0;
  ASSERT_NE(awm_0x08_lapfunc_setupmeas(0x7C0006u, 3, &a), nullptr);
  EXPECT_EQ(*(const uint8_t*)a, 4) << "lap 1 and three events";
  ASSERT_NE(awm_0x08_lapfunc_setupmeas(0x7C003Fu, 3, &a), nullptr);
  uint32_t last = *(const uint32_t*)a;
  // 600 ticks are 60 steps of 10 ms between the events: (60 - 2) * 0.01 + 0.005 s
  EXPECT_GE(last, 57u);
  EXPECT_LE(last, 60u);

  // The last frame back through the receive side: the Lap raster runs once.
  ci_msg_t m{};
  for (uint32_t i = 0; i < comint_testSentCount(); i++) comint_testSent(i, &m);
  int lapSlot = -1;
  for (int i = 0; i < 15; i++)
    if (strcmp(completeTaskNames[i], "r_Lap") == 0) lapSlot = i;
  ASSERT_GE(lapSlot, 0);
  uint64_t before = raster_runCount(lapSlot);
  ci_put16(&m.srcPid, app_pid);
  laptrigger_signal_cmd(&m);
  ASSERT_TRUE(waitFor([&] { return raster_runCount(lapSlot) == before + 1; }));
  EXPECT_EQ(laptrigger_getLapTimeStamp(), ci_get32(m.data + 4));
  ticks(20);
  EXPECT_EQ(raster_runCount(lapSlot), before + 1);
}

}  // namespace
