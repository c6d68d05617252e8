// The lap function, the model's rate steps through the loader's slot table and the lap
// signal together in one process, millisecond by millisecond: a beacon on a digital
// board input gives lap events whose 36-byte frames go out, and handing a frame back
// to the receive side sets the lap time stamp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "modules/awm/tests/awm_test.h"
#include "modules/lap/lap.h"
#include "modules/lap/lapfunc_priv.h"
#include "modules/lap/tests/nv_fake.h"
#include "modules/logger/lapoutfra.h"
#include "modules/meas/conv.h"
#include "modules/model/simulink.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"
#include "platform/board/tsyn_model.h"

using namespace awmtest;

namespace {

class LapModel : public ::testing::Test {
 protected:
  uint8_t ds[LF_LEN] = {};
  awm_services_t svc;
  void* inst = nullptr;
  uint32_t ms = 0;

  void SetUp() override {
    freshEngine();
    svc = fakeServices();
    useFakeNv(&svc);
    svc.pwrGood = [] { return (uint8_t)1; };
    awm_engine_restart(&svc);
    lapfunc_testReset();
    lapfunc_testSetLogger([](LapOutFraState_t* s) { memset(s, 0, sizeof *s); }, [](uint16_t, uint16_t) {});
    comint_testReset();
    comint_testClear();
    laptrigger_testReset();
    convResetForTest();
    simulink_testReset();
    model_setInputs(nullptr);
    tsyn_freeze(true);
    tsyn_setTimestamp(1000);
    seramDataPage.CfgMat_Board_Channel[0] = 0x0302;  // digital input 2
    put16(LF_ACT_LVL, 1);
    putf(LF_MAIN_MIN, 10.0f);
    putf(LF_MAIN_LOCK, 1000.0f);
    put16(LF_LAP_SET, 1);
    put16(LF_OUT_SET, 1);
    uint16_t raster;
    inst = awm_0x08_lapfunc_ini(ds, 0, &raster);
    ASSERT_NE(inst, nullptr);
    ASSERT_EQ(simulink_initialize(), 1);  // runs the seeding as the partition's event
    ASSERT_EQ(awm_0x08_lapfunc_configured(), 1);
    comint_testClear();
  }
  void TearDown() override {
    lapfunc_testReset();
    convResetForTest();
    simulink_testReset();
    tsyn_freeze(false);
  }
  void put16(uint32_t o, uint16_t v) { memcpy(ds + o, &v, 2); }
  void putf(uint32_t o, float v) { memcpy(ds + o, &v, 4); }
  void run(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      ms++;
      tsyn_setTimestamp(1000 + ms * 10);  // units of 100 us
      callSimulinkFunc(0, 0);
      if (ms % 10 == 0) {
        callSimulinkFunc(3, 0);
        awm_0x08_lapfunc_cyclicCall(inst, 0);
      }
      if (ms % 100 == 0) callSimulinkFunc(6, 0);
    }
  }
  void beacon() {
    fake().dig[1] = 1;
    run(30);
    fake().dig[1] = 0;
  }
  template <class T>
  T sc(uint32_t n) {
    uintptr_t a = 0;
    EXPECT_NE(awm_0x08_lapfunc_setupmeas(0x7C0000u | n, 3, &a), nullptr);
    T v;
    memcpy(&v, (const void*)a, sizeof(T));
    return v;
  }
  static std::vector<ci_msg_t> laps() {
    std::vector<ci_msg_t> out;
    for (uint32_t i = 0; i < comint_testSentCount(); i++) {
      ci_msg_t m;
      if (comint_testSent(i, &m) && ci_get16(&m.cmd) == 0x1200 && ci_get32(m.data) == 0xFFFFFFFFu) out.push_back(m);
    }
    return out;
  }
};

// The best-lap-time reset takes LAPTIBEST_SET as best lap; a set value of 0 or below
// (the data set's default) or no number means "no best lap yet", so the next valid lap
// becomes best; a positive set value stays best until a faster lap.
TEST_F(LapModel, BestLapResetToASetValueOfZeroOrBelowLetsTheNextLapBecomeBest) {
  struct Case {
    float set;
    uint32_t afterReset;  // sub-channel 0x3E, 1/100 s
    uint32_t afterLap;
  } cases[] = {
      {0.0f, 10000000, 299}, {-3.0f, 10000000, 299}, {NAN, 10000000, 299}, {2.0f, 200, 200}, {5.0f, 500, 299},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    TearDown();
    ms = 0;
    putf(LF_BEST_SET, c.set);
    SetUp();
    run(500);
    beacon();
    run(2970);
    beacon();
    ASSERT_EQ(sc<uint32_t>(0x3E), 299u);
    run(1000);
    lapfunc_resetBestLapTime();
    run(100);
    EXPECT_EQ(sc<uint32_t>(0x3E), c.afterReset);
    run(1870);
    beacon();
    run(100);
    EXPECT_EQ(sc<uint32_t>(0x3F), 299u);
    EXPECT_EQ(sc<uint32_t>(0x3E), c.afterLap);
  }
}

TEST_F(LapModel, BeaconPulsesGiveLapsFramesAndSubChannels) {
  run(500);
  beacon();
  run(2970);  // the next pulse 300 steps after the first
  beacon();
  run(2970);
  beacon();
  run(500);
  auto f = laps();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(sc<uint8_t>(0x06), 4) << "lap 1 (dataset) and three events";
  EXPECT_EQ(sc<uint8_t>(0x04), 3);
  // (N - 2) * 0.01 + 0.005 s for N = 300 steps between the events, in f32 operation by
  // operation (Python: struct "f" of 298 * 0.01 is 2.98, + 0.005 gives 2.9850001335),
  // times 100 in f64 rounded: 299
  const uint32_t want = 299;
  EXPECT_EQ(sc<uint32_t>(0x3F), want);
  EXPECT_EQ(sc<uint32_t>(0x3E), want) << "the second and third laps are valid";
  // the frame of the last event: flag, its stamp, lap time, lap and outing, to all nodes
  const ci_msg_t& m = f.back();
  EXPECT_EQ(ci_get16(&m.length), 16);
  EXPECT_EQ(ci_get16(&m.dstPid), 0xFFFE);
  EXPECT_EQ(ci_get32(m.data + 8), want);
  EXPECT_EQ(ci_get16(m.data + 12), 4);
  EXPECT_EQ(ci_get16(m.data + 14), 1);
  uint32_t stamp = ci_get32(m.data + 4);
  EXPECT_GT(stamp, 1000u);
  // the receive side takes the stamp of the frame
  ci_msg_t back = m;
  ci_put16(&back.srcPid, app_pid);
  laptrigger_signal_cmd(&back);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), stamp);
  // the status block follows
  EXPECT_EQ(seramSignalPage.sb_lapcurr_wox, 4);
  EXPECT_EQ(seramSignalPage.sb_lastlaptime_wox, want);
  // a distance reset raised online acts once however long it stands
  mdl.distlap = 0.0f;
  put16(LF_M_LAPDIST, 1);
  run(1000);
  put16(LF_M_LAPDIST, 0);
  run(100);
  EXPECT_EQ(laps().size(), 3u) << "a distance reset is no lap";
}

}  // namespace
