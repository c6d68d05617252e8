// The lap and fuel model alone: parameters and inputs set here, outputs read back.
#include <gtest/gtest.h>

#include <cmath>

#include "modules/lap/lap.h"
#include "modules/model/simulink.h"
#include "modules/model/tests/model_test.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"

namespace {

class Model : public ::testing::Test {
 protected:
  float best = 100000.0f;
  float nvFuel[2] = {0.0f, 0.0f};
  int laps = 0;       // lap events (rising lap pulse)
  uint8_t pulse = 0;  // b_laptrg after the last 10 ms step
  uint32_t ms = 0;

  void SetUp() override {
    comint_testReset();
    comint_testClear();
    laptrigger_testReset();
    model_setInputs(modelTestInputs());
    modelInputs() = ModelInputs{};
    mdl.SIG_ACT_LVL = 1;
    mdl.TRIG_CFG = 0;
    mdl.MAIN_TRIG_TIME_MIN = 10.0f;
    mdl.IM_TRIG_TIME_MIN = 0.0f;
    mdl.MAIN_RETRIG_LOCK = 5.0f;
    mdl.IM_RETRIG_LOCK = 0.0f;
    mdl.CND_SPEED_MIN = 0.0f;
    mdl.TRACK_LEN = 0.0f;
    mdl.CND_DIST_MIN = 0.0f;
    mdl.CND_DIST_MAX = 0.0f;
    mdl.SEGTIME_MODE = 0;
    for (int i = 0; i < MDL_SEGMENTS; i++) {
      mdl.LAPSEG[i] = 0.0f;
      mdl.LAPSEGPRED[i] = 0.0f;
      mdl.lapseg_best[i] = 6000.0f;
      mdl.lapseg_last[i] = 6000.0f;
    }
    mdl.LAPTIMEPRED = 0.0f;
    mdl.LAPTIBEST_PL = 0.0f;
    mdl.LAPTIBEST_SET = 0.0f;
    mdl.CNTDOWNTIME_MODE = 0;
    mdl.CNTDOWNTIME_SET = 0.0f;
    mdl.CNTDOWNTIME_INIT = 0.0f;
    mdl.LAP_CTR_INIT = 1.0f;
    mdl.OUT_CTR_INIT = 1.0f;
    mdl.DISTLAP_INIT = 0.0f;
    mdl.LAP_CTR_SET = 1.0f;
    mdl.OUT_CTR_SET = 1.0f;
    for (mdl_u8* f : {&mdl.MACRO_LAPTRG_SET, &mdl.MACRO_LAPDIST_SET, &mdl.MACRO_LAP_SET, &mdl.MACRO_OUT_SET,
                      &mdl.MACRO_SEGTIME_SET, &mdl.MACRO_LAPTIBEST_SET, &mdl.MACRO_FUELCONS_SET,
                      &mdl.MACRO_FUELTOTAL_SET, &mdl.FUEL_INPUT_MODE, &mdl.LAP_REMAINING_MODE})
      *f = 0;
    mdl.FC_SIG_ACT_LVL = 1;
    mdl.ADAPTION_FACTOR = 1.0f;
    mdl.CORRECTION_FACTOR = 1.0f;
    mdl.TANK_CAPACITY = 100.0f;
    mdl.TARGET_LAP_CONS = 0.0f;
    mdl.FUELCONS_INIT = 0.0f;
    mdl.FUELTOTAL_INIT = 0.0f;
    mdl.laptimebest = &best;
    mdl.fueltotal = &nvFuel[0];
    mdl.fuelcons = &nvFuel[1];
    mdl.distlap = 0.0f;
    application_wox_initialize(1);
    // start-up: each rate step once, slowest first
    application_wox_step2();
    application_wox_step1();
    application_wox_step0();
  }
  void TearDown() override { model_setInputs(nullptr); }

  // n milliseconds of the three rasters.
  void run(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      ms++;
      application_wox_step0();
      if (ms % 10 == 0) {
        application_wox_step1();
        uint8_t p = mdl.b_laptrg;
        laps += p && !pulse;
        pulse = p;
      }
      if (ms % 100 == 0) application_wox_step2();
    }
  }
  void beacon(uint32_t len) {
    modelInputs().trigger = 1;
    run(len);
    modelInputs().trigger = 0;
  }
  void steps(uint32_t n) { run(10 * n); }  // n 10-ms steps
};

TEST_F(Model, PulseGivesOneLapAndTheLockHoldsAllButTheManualTrigger) {
  modelInputs().speed = 10.0f;
  run(500);
  beacon(30);
  run(970);
  EXPECT_EQ(laps, 1);
  beacon(30);  // within the 5 s lock
  run(970);
  EXPECT_EQ(laps, 1);
  mdl.MACRO_LAPTRG_SET = 1;  // the manual trigger bypasses the lock
  run(500);
  mdl.MACRO_LAPTRG_SET = 0;
  run(500);
  EXPECT_EQ(laps, 2);
  // Every lap event went out as a lap signal.
  int events = 0;
  for (uint32_t i = 0; i < comint_testSentCount(); i++) {
    ci_msg_t m;
    ASSERT_TRUE(comint_testSent(i, &m));
    events += ci_get16(&m.cmd) == 0x1200 && ci_get32(m.data) == 0xFFFFFFFFu;
  }
  EXPECT_EQ(events, 2);
}

TEST_F(Model, LapTimeIsTheStepCountBeforeTheEvent) {
  modelInputs().speed = 10.0f;
  mdl.MAIN_RETRIG_LOCK = 1.0f;
  run(300);
  beacon(30);
  run(2970);  // the next pulse starts exactly 300 steps after this one
  beacon(30);
  run(500);
  ASSERT_EQ(laps, 2);
  // (N - 2) steps of 10 ms plus 5 ms in f32 (Python struct "f": 2.9850001335144043)
  const float want = 2.9850001335144043f;
  EXPECT_EQ((float)mdl.laptimeold, want);
  EXPECT_EQ((float)mdl.lapcurr, 3.0f);
  EXPECT_EQ((float)mdl.lapctr_lapfunc, 2.0f);
  EXPECT_EQ(best, want) << "the lap between two events is valid and becomes best";
  EXPECT_EQ(mdl.b_laptimevalid, 1);
}

TEST_F(Model, TheLapEndingAtTheFirstEventIsNotValid) {
  mdl.MAIN_RETRIG_LOCK = 1.0f;
  run(300);
  beacon(30);
  run(500);
  EXPECT_EQ(laps, 1);
  EXPECT_EQ(best, 100000.0f);
}

TEST_F(Model, StuckTriggerSetsTheErrorUntilShortlyAfterRelease) {
  modelInputs().trigger = 1;
  run(4900);
  EXPECT_EQ(mdl.e_lap, 0);
  run(300);
  EXPECT_EQ(mdl.e_lap, 1);
  modelInputs().trigger = 0;
  run(50);
  EXPECT_EQ(mdl.e_lap, 1);
  run(150);
  EXPECT_EQ(mdl.e_lap, 0);
}

TEST_F(Model, DistanceForcesALapAndTheLapAfterItIsNotValid) {
  mdl.TRACK_LEN = 1000.0f;
  mdl.CND_DIST_MIN = 0.5f;
  mdl.CND_DIST_MAX = 1.1f;
  mdl.MAIN_RETRIG_LOCK = 1.0f;
  modelInputs().speed = 100.0f;  // 1 m per step
  steps(1000);
  EXPECT_EQ(laps, 0);
  steps(110);
  EXPECT_EQ(laps, 1) << "forced above 1100 m";
  EXPECT_EQ(mdl.b_laptimevalid, 0);
  float d = mdl.distlap;
  EXPECT_GT(d, 100.0f);
  EXPECT_LT(d, 115.0f) << "the lap after a forced one starts at the overshoot";
  steps(500);
  float lastSeg0 = mdl.lapseg_last[0];
  beacon(30);
  steps(20);
  EXPECT_EQ(laps, 2);
  EXPECT_EQ(best, 100000.0f) << "not valid: no best lap";
  EXPECT_EQ((float)mdl.lapseg_last[0], lastSeg0) << "not valid: no copy into the last segments";
  steps(600);
  beacon(30);
  steps(20);
  EXPECT_EQ(laps, 3);
  EXPECT_LT(best, 100000.0f);
}

TEST_F(Model, CounterWrapSetsTheLapAndCountsTheOuting) {
  mdl.LAP_CTR_INIT = 255.0f;
  mdl.OUT_CTR_INIT = 3.0f;
  mdl.LAP_CTR_SET = 1.0f;
  mdl.MAIN_RETRIG_LOCK = 0.5f;
  application_wox_initialize(1);
  run(100);
  EXPECT_EQ((float)mdl.lapcurr, 255.0f);
  beacon(30);
  run(1000);
  EXPECT_EQ((float)mdl.lapcurr, 1.0f);
  EXPECT_EQ((float)mdl.outing, 4.0f);
  EXPECT_EQ((float)mdl.lapctr_lapfunc, 0.0f);
  // an outing request restarts the lap at the set value and counts the outing
  beacon(30);
  run(1000);
  EXPECT_EQ((float)mdl.lapcurr, 2.0f);
  modelInputs().outReq = 1;
  steps(2);
  EXPECT_EQ((float)mdl.lapcurr, 1.0f);
  EXPECT_EQ((float)mdl.outing, 5.0f);
}

TEST_F(Model, BestLapNeedsAValidLapAboveThePlausibilityLimit) {
  mdl.MAIN_RETRIG_LOCK = 0.5f;
  mdl.LAPTIBEST_PL = 5.0f;
  for (int i = 0; i < 3; i++) {  // laps of about 3 s, below the limit
    beacon(30);
    run(2970);
  }
  EXPECT_EQ(laps, 3);
  EXPECT_EQ(best, 100000.0f);
  mdl.LAPTIBEST_PL = 1.0f;
  beacon(30);
  run(2970);
  EXPECT_NEAR(best, 2.985f, 1e-4);
  // the best-lap command takes the set value once
  mdl.LAPTIBEST_SET = 77.0f;
  mdl.MACRO_LAPTIBEST_SET = 1;
  steps(3);
  EXPECT_EQ(best, 77.0f);
}

TEST_F(Model, DistanceSegmentsWithDeltasAndTheHoldPhase) {
  mdl.SEGTIME_MODE = 2;
  mdl.TRACK_LEN = 600.0f;
  mdl.MAIN_RETRIG_LOCK = 0.5f;
  mdl.LAPSEG[0] = 200.0f;
  mdl.LAPSEG[1] = 400.0f;
  mdl.LAPSEGPRED[0] = 2.0f;
  mdl.LAPSEGPRED[1] = 4.0f;
  mdl.LAPTIMEPRED = 6.0f;
  application_wox_initialize(1);
  modelInputs().speed = 100.0f;  // 1 m per step: exactly the predicted pace
  steps(1);
  beacon(30);  // lap start
  steps(1);
  EXPECT_LT((float)mdl.distlap, 5.0f);
  EXPECT_EQ(mdl.lapsegctr, 1);
  steps(205);
  EXPECT_EQ(mdl.lapsegctr, 2) << "passed the first boundary";
  float seg0 = mdl.lapseg_curr[0];
  EXPECT_NEAR(seg0, 2.0f, 0.05f);
  EXPECT_FLOAT_EQ((float)mdl.lapseg_dpred, seg0 - 2.0f);
  EXPECT_FLOAT_EQ((float)mdl.lapcurrpred, (float)mdl.lapseg_dpred + 6.0f);
  // within 3 s of the lap start the interpolated deltas hold the lap's deltas
  EXPECT_EQ((float)mdl.lapintrpl_dpred, (float)mdl.lapdiffpred);
  steps(140);  // 350 m: live interpolation inside the second segment
  EXPECT_NEAR((float)mdl.lapintrpl_dpred, 0.0f, 0.05f);
  EXPECT_NEAR((float)mdl.lapcurrpred_intrpl, 6.0f, 0.05f);
  steps(60);
  EXPECT_EQ(mdl.lapsegctr, 3);
  EXPECT_NEAR((float)mdl.lapseg_curr[1], 4.0f, 0.05f);
}

TEST_F(Model, CountdownRestartsPerMode) {
  mdl.CNTDOWNTIME_INIT = 10.0f;
  mdl.CNTDOWNTIME_SET = 60.0f;
  mdl.CNTDOWNTIME_MODE = 2;
  mdl.MAIN_RETRIG_LOCK = 0.5f;
  application_wox_initialize(1);
  steps(100);
  EXPECT_NEAR((float)mdl.cntdowntime, 9.01f, 0.02f);
  beacon(30);
  steps(10);
  EXPECT_NEAR((float)mdl.cntdowntime, 59.9f, 0.05f) << "a lap event restarts it";
  mdl.CNTDOWNTIME_MODE = 0;
  beacon(30);
  steps(10);
  EXPECT_LT((float)mdl.cntdowntime, 59.8f) << "mode 0 never restarts";
  steps(6000);
  EXPECT_LT((float)mdl.cntdowntime, 0.0f) << "no lower bound";
}

TEST_F(Model, FuelUsedRemainingAndLapsRemaining) {
  mdl.FUEL_INPUT_MODE = 1;  // a rate
  modelInputs().fuel = 2000.0f;  // x 0.001 = 2 units per second
  run(10000);
  EXPECT_NEAR(nvFuel[1], 20.0f, 0.3f);
  EXPECT_NEAR(nvFuel[0], 20.0f, 0.3f);
  EXPECT_NEAR((float)mdl.fuelrem, 80.0f, 0.3f);
  EXPECT_EQ((float)mdl.laprem, 100.0f) << "no lap driven, laps from the last lap";
  EXPECT_EQ((float)mdl.fuellapold, 0.0f);
  // a reset request clears the fuel used, the total goes on
  mdl.MACRO_FUELCONS_SET = 1;
  run(200);
  mdl.MACRO_FUELCONS_SET = 0;
  EXPECT_EQ(nvFuel[1], 0.0f);
  EXPECT_GT(nvFuel[0], 20.0f);
  // laps from the target
  mdl.LAP_REMAINING_MODE = 1;
  mdl.TARGET_LAP_CONS = 4.0f;
  run(100);
  EXPECT_NEAR((float)mdl.laprem, (float)mdl.fuelrem / 4.0f, 1e-3);
  // a lap edge keeps the lap's fuel as the last lap's
  run(900);
  modelInputs().laptrig = 1;
  run(100);
  EXPECT_GT((float)mdl.fuellapold, 1.0f);
}

}  // namespace
