// Lap function: set-up from the dataset, sub-channels, requests into model commands,
// the outing input and check, counter seeding and the NV mirrors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "modules/awm/tests/awm_test.h"
#include "modules/lap/lap.h"
#include "modules/lap/lapfunc_priv.h"
#include "modules/lap/tests/nv_fake.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/lapoutfra.h"
#include "modules/meas/seram.h"
#include "modules/model/simulink.h"
#include "modules/ryncom/comint_test.h"

using namespace awmtest;

namespace {

// Both hooks that SetUp installs work on this record: st is copied out when the lap function asks
// for the logger's state, and told collects, in order, each lap and outing pair handed back.
struct Logger {
  LapOutFraState_t st{};
  std::vector<std::pair<uint16_t, uint16_t>> told;
};
// The hooks are lambdas without captures, so they reach the record through this function-local
// static, and SetUp has to clear it by assignment.
Logger& logger() {
  static Logger l;
  return l;
}
// Settable clock behind svc.rtc; tests assign through the returned reference, and the next rtc
// call copies the value out.
struct timespec& rtcNow() {
  static struct timespec t{};
  return t;
}

// Drives the lap function through its entry points. A test fills the dataset image ds, calls
// start() to create the instance, sets inputs or model outputs directly, runs cycle(), and then
// checks the model's command fields, the sub-channels, the fake NV memory or the log.
class LapFunc : public ::testing::Test {
 protected:
  // The instance goes on reading this array after start(): a command word written here later is
  // expected to act in the next cycle.
  uint8_t ds[LF_LEN] = {};
  awm_services_t svc;
  void* inst = nullptr;

  // Some tests call this again in mid-test. It empties the fake NV memory, so NV contents must be
  // put in afterwards, but it leaves ds as it is apart from the five defaults written below.
  void SetUp() override {
    freshEngine();
    svc = fakeServices();
    useFakeNv(&svc);
    svc.rtc = [](struct timespec* t) { *t = rtcNow(); };
    svc.pwrGood = [] { return (uint8_t)1; };
    awm_engine_restart(&svc);
    lapfunc_testReset();
    logger() = Logger{};
    lapfunc_testSetLogger([](LapOutFraState_t* s) { *s = logger().st; },
                          [](uint16_t l, uint16_t o) { logger().told.push_back({l, o}); });
    comint_testReset();
    comint_testClear();
    laptrigger_testReset();
    cfg_system = cfg_system_t{};
    cfg_system.lapTrgMasterPID = 0xFFFF;
    rtcNow() = {1000, 0};
    mdl.cntdowntime = 0.0f;
    mdl.distlap = 0.0f;
    seramActiveOffset = 0;
    memset(seramDataPage.CfgMat_VC_config, 0, 8);
    // With these defaults the minimum distance for a new outing is 10 % of 4000 m, which is 400 m;
    // the outing and seeding tests build on that figure.
    put16(LF_ACT_LVL, 1);
    putf(LF_TRACK_LEN, 4000.0f);
    putf(LF_DIST_MIN, 10.0f);
    put16(LF_LAP_SET, 456);
    put16(LF_OUT_SET, 3);
    // Drains the messages of the set-up, so that later log checks see only what the test itself
    // caused.
    logs();
  }
  // The instance has to go, because a second awm_0x08_lapfunc_ini is refused while one exists.
  void TearDown() override { lapfunc_testReset(); }
  void put16(uint32_t o, uint16_t v) { memcpy(ds + o, &v, 2); }
  void put32(uint32_t o, uint32_t v) { memcpy(ds + o, &v, 4); }
  void putf(uint32_t o, float v) { memcpy(ds + o, &v, 4); }
  // A gateway record: address and a plain y = x conversion.
  void gw(uint32_t o, uint32_t addr) {
    // Six f32 coefficients a to f start at byte 8, so b lies at 12, f at 28, and the data type
    // follows them at 32. The other four coefficients are not written and count on ds being zero
    // there.
    put32(o, addr);
    putf(o + 8 + 4, 1.0f);   // b
    putf(o + 8 + 20, 1.0f);  // f
    put16(o + 32, AWM_F32);
  }
  // Creates the instance as virtual channel 2, the number that sc() puts into its addresses. A
  // failing ASSERT leaves only this helper, not the calling test.
  void start() {
    uint16_t raster = 0;
    inst = awm_0x08_lapfunc_ini(ds, 2, &raster);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(raster, 3);
  }
  lapfunc_instance_t* li() { return static_cast<lapfunc_instance_t*>(inst); }
  // Resolves sub-channel n of channel 2 to a memory address and copies a T from it; n = 0x3E asks
  // for 0x7C023E. T must match the width of the sub-channel, and a cycle() has to run first for
  // fresh model values to show.
  template <class T>
  T sc(uint32_t n) {
    uintptr_t a = 0;
    EXPECT_EQ(awm_0x08_lapfunc_setupmeas(0x7C0200u | n, 3, &a), inst) << n;
    T v;
    memcpy(&v, (const void*)a, sizeof(T));
    return v;
  }
  // One call stands for 10 ms, so tests express time as a number of cycles: 400 cycles are 4 s.
  void cycle(int n = 1) {
    for (int i = 0; i < n; i++) awm_0x08_lapfunc_cyclicCall(inst, 0);
  }
};

TEST_F(LapFunc, TriggerModesAndIntermediateTiming) {
  // no instance: the inactive level of the configured polarity
  mdl.SIG_ACT_LVL = 0;
  EXPECT_EQ(awm_0x08_lapfunc_getTrigger(), 1);
  mdl.SIG_ACT_LVL = 1;
  EXPECT_EQ(awm_0x08_lapfunc_getTrigger(), 0);
  // GPS mode without speed input
  put32(LF_TRIG_GW, 0xFFFFFFFFu);
  putf(LF_MAIN_MIN, 200.0f);
  putf(LF_IM_MIN, 150.0f);
  start();
  // Without a speed input the 4000 m of the dataset are not passed on to the model.
  EXPECT_EQ((float)mdl.TRACK_LEN, 0.0f);
  EXPECT_EQ(awm_0x08_lapfunc_getTrigger(), 0);
  EXPECT_EQ(awm_0x08_lapfunc_getSpeed(), 0.0f);
  EXPECT_EQ(mdl.TRIG_CFG, 1);
  EXPECT_EQ((float)mdl.IM_TRIG_TIME_MIN, 0.0f);
  // a second dataset is refused
  uint16_t raster = 9;
  EXPECT_EQ(awm_0x08_lapfunc_ini(ds, 3, &raster), nullptr);
  EXPECT_TRUE(hasLog(logs(), "awm_0x08_lapfunc_ini called more than one time!"));
  lapfunc_testReset();
  put32(LF_TRIG_GW, 0);
  putf(LF_IM_MIN, 300.0f);
  gw(LF_SPEED_GW, 0x00001234u);
  putf(LF_SPEED_MIN, 36.0f);
  start();
  // 300 less the main minimum of 200, still in ds from above, leaves 100; the earlier 150 lies
  // below 200 and gave 0.
  EXPECT_EQ((float)mdl.IM_TRIG_TIME_MIN, 100.0f);
  EXPECT_EQ((float)mdl.TRACK_LEN, 4000.0f);
  // 36 km/h become 10 m/s. The comparison is exact, so the product has to be formed in double and
  // rounded to f32 once.
  EXPECT_EQ((float)mdl.CND_SPEED_MIN, (float)(36.0 * (1.0 / 3.6)));
  EXPECT_FLOAT_EQ((float)mdl.CND_DIST_MIN, 0.1f);
  // a valid speed input is converted
  li()->speed.value = 20.0f;
  li()->speed.valid = 1;
  EXPECT_EQ(awm_0x08_lapfunc_getSpeed(), 20.0f);
  // A stopped engine overrides the input, although its value is still marked valid.
  awm_engine().stop = 1;
  EXPECT_EQ(awm_0x08_lapfunc_getSpeed(), 0.0f);
  awm_engine().stop = 0;
}

// The GPS lap trigger uses the GPS speed and heading whenever both are configured, with
// or without a vehicle-speed input: driving due east toward the finish point, the
// along-track distance is reported once speed and heading have been seen plausible.
TEST_F(LapFunc, GpsSpeedAndHeadingCountWithoutAVehicleSpeedInput) {
  const double kK = 0.017453292, kR = 6378137.0;
  struct Case {
    bool vehicleSpeed, gpsSpeed;
    bool extrapolated;  // along-track distance reported
  } cases[] = {{false, true, true}, {true, true, true}, {true, false, false}, {false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "vehicle speed " << c.vehicleSpeed << ", GPS speed " << c.gpsSpeed);
    lapfunc_testReset();
    // Wipes the defaults of SetUp as well, so each case runs only with the records written below.
    memset(ds, 0, sizeof ds);
    put32(LF_TRIG_GW, 0xFFFFFFFFu);
    gw(LF_LAT_GW, 0x1000u);
    gw(LF_LON_GW, 0x1004u);
    gw(LF_HEADING_GW, 0x1008u);
    if (c.gpsSpeed) gw(LF_GPSSPEED_GW, 0x100Cu);
    if (c.vehicleSpeed) gw(LF_SPEED_GW, 0x1010u);
    putf(LF_GPS_LAT, 48.0f);
    // 0.001 degrees east of the start is about 74.5 m at latitude 48. The drive ends after 29 m,
    // well outside the 15 m radius, so no call may trigger.
    putf(LF_GPS_LON, 11.001f);
    putf(LF_GPS_RADIUS, 15.0f);
    start();
    auto feed = [](awm_gw_input_t& g, float v) {
      g.raw = std::bit_cast<uint32_t>(v);
      g.value = v;
      g.valid = 1;
    };
    // 36 km/h due east from 11.0 degrees: a fix every 10 calls, 1 m apart.
    float lon = 11.0f;
    for (int fix = 0; fix < 30; fix++) {
      lon = (float)(11.0 + fix * (1.0 / (kR * std::cos(48.0 * kK))) / kK);
      feed(li()->lat, 48.0f);
      feed(li()->lon, lon);
      feed(li()->heading, 90.0f);
      if (c.gpsSpeed) feed(li()->gpsSpeed, 36.0f);
      // Ten calls are 0.1 s, in which 10 m/s cover the 1 m between two fixes, so the reckoned and
      // the received positions agree. The first call takes the fix itself and the other nine add
      // 0.1 m each, hence the 0.9 m subtracted below.
      for (int k = 0; k < 10; k++) EXPECT_EQ(awm_0x08_lapfunc_getGpsTrigger(), 0);
    }
    // the last fix 29 m east of the start, extrapolated nine calls on
    double toGo = std::sin((11.001 - (double)lon) * kK) * std::cos(48.0 * kK) * kR - (c.extrapolated ? 0.9 : 0.0);
    EXPECT_NEAR(getGpsActDist2trig(), toGo, 0.5);
    if (c.extrapolated)
      EXPECT_NEAR(getGpsActLongDist2trig(), toGo, 0.5);
    else
      EXPECT_EQ(getGpsActLongDist2trig(), 0.0f);
  }
}

TEST_F(LapFunc, SubChannelConversions) {
  start();
  float best = 100000.0f;
  // The model reaches the best lap through a pointer, so the local variable has to outlive the
  // cycles that read it.
  mdl.laptimebest = &best;
  mdl.lapdiff = -400.0f;
  mdl.lapctr_lapfunc = 300.0f;
  mdl.laptime = 83.46499634f;
  cycle();
  // Times are given in hundredths: 100000 s become 10000000.
  EXPECT_EQ(sc<uint32_t>(0x3E), 10000000u);
  // In hundredths -400 would be -40000, below the int16 range, so the value has to saturate
  // instead of wrapping to a positive one. The lap counter of 300 likewise stops at 255.
  EXPECT_EQ(sc<int16_t>(0x07), -32768);
  EXPECT_EQ(sc<uint8_t>(0x04), 255);
  EXPECT_EQ(sc<uint32_t>(0x3C), 8346u);
  float t = 0.0f;
  EXPECT_EQ(lapfuncGet_LapTime(&t), 1);
  // The getter returns the time at the resolution of the sub-channel, 8346 hundredths, and not the
  // model's full 83.46499634.
  EXPECT_FLOAT_EQ(t, 83.46f);
  mdl.lapctr_lapfunc = 2.7f;
  mdl.laptime = NAN;
  cycle();
  EXPECT_EQ(sc<uint8_t>(0x04), 2);
  EXPECT_EQ(sc<uint32_t>(0x3C), 0u) << "not a number gives 0";
  EXPECT_EQ(seramSignalPage.sb_laptime_wox, 0u);
  EXPECT_EQ(seramSignalPage.sb_bestlaptime_wox, 10000000u);
  // An unknown sub-channel yields no instance, yet the address is still set, to the error toggle,
  // so the caller has something to read.
  for (uint32_t bad : {0u, 0x63u}) {
    uintptr_t a = 0;
    EXPECT_EQ(awm_0x08_lapfunc_setupmeas(0x7C0200u | bad, 3, &a), nullptr);
    EXPECT_EQ(a, awm_error_toggle_addr());
  }
  EXPECT_TRUE(hasLog(logs(), "awm_0x08_lapfunc_setupmeas: invalid subchannel measurement request", 0x9B));
}

TEST_F(LapFunc, RequestsBecomeOneCycleCommandsInOrder) {
  start();
  // The lap reset is requested first, but the outing reset goes out first: the order is fixed,
  // with one command per cycle, and the waiting request is kept for the next one.
  lapfunc_resetLap();
  lapfunc_resetOut();
  cycle();
  EXPECT_EQ(mdl.MACRO_OUT_SET, 1);
  EXPECT_EQ(mdl.MACRO_LAP_SET, 0);
  cycle();
  EXPECT_EQ(mdl.MACRO_OUT_SET, 0);
  EXPECT_EQ(mdl.MACRO_LAP_SET, 1);
  cycle();
  EXPECT_EQ(mdl.MACRO_LAP_SET, 0);
  lapfuncUpdate_LapOut(9, 4);
  cycle();
  EXPECT_EQ((float)mdl.LAP_CTR_SET, 9.0f);
  EXPECT_EQ((float)mdl.OUT_CTR_SET, 4.0f);
  cycle();
  // The transferred counters hold for one cycle, then the dataset's 456 is back.
  EXPECT_EQ((float)mdl.LAP_CTR_SET, 456.0f);
  // the outing increment is taken by the model's step, once
  lapfunc_incrOuting();
  // Requests are a flag and not a count: two before the model's step give one increment.
  lapfunc_incrOuting();
  EXPECT_EQ(awm_0x08_lapfunc_getOutIncrReq(), 1);
  EXPECT_EQ(awm_0x08_lapfunc_getOutIncrReq(), 0);
  // a command word raised online acts as long as it stands (the model takes its edge)
  seramActiveOffset = 0;
  put16(LF_M_LAPDIST, 1);
  cycle();
  EXPECT_EQ(mdl.MACRO_LAPDIST_SET, 1);
  // the GPS segment trigger is seen once
  lapfunc_StoreGpsSegmentTrigger(4);
  // The stored index 4 is read as 5, which leaves 0 free to mean that no segment trigger is
  // pending.
  EXPECT_EQ(awm_0x08_lapfunc_getGpsSegmentTrigger(), 5);
  EXPECT_EQ(awm_0x08_lapfunc_getGpsSegmentTrigger(), 0);
}

TEST_F(LapFunc, OutingInputEdgesAreBlockedForFourSeconds) {
  gw(LF_OUTINC_GW, 0x00002000u);
  put16(LF_OUTINC_EDGE, 1);
  start();
  // Each call also runs one cycle, which the cycle counts below include.
  auto level = [&](float v) {
    li()->outIncr.value = v;
    li()->outIncr.raw = std::bit_cast<uint32_t>(v);
    cycle();
  };
  // A low level has to be seen first, so that the next call is a rising edge.
  level(0.0f);
  level(1.0f);
  EXPECT_EQ(awm_0x08_lapfunc_getOutIncrReq(), 1);
  EXPECT_TRUE(hasLog(logs(), "outing increment requested by trigger"));
  level(0.0f);
  // One low cycle, 298 more and the cycle of the new edge make 300 after the accepted edge, still
  // inside the 400 blocked ones.
  cycle(298);  // 3 s after the first edge
  level(1.0f);
  EXPECT_EQ(awm_0x08_lapfunc_getOutIncrReq(), 0);
  EXPECT_TRUE(hasLog(logs(), "outing increment blocked within blocktime (4s)"));
  level(0.0f);
  // 1 + 98 + 1 cycles bring the total to 400. The edge is accepted, so the refused one at 300 did
  // not restart the block time.
  cycle(98);  // 4 s after the first edge
  level(1.0f);
  EXPECT_EQ(awm_0x08_lapfunc_getOutIncrReq(), 1);
}

TEST_F(LapFunc, OutingCheck) {
  awm_0x08_lapfunc_checkOutCtr();
  EXPECT_TRUE(hasLog(logs(), "awm_0x08_lapfunc_checkOutCtr(): lapfunc not operational"));
  gw(LF_SPEED_GW, 0x1234u);
  start();
  logger().st.valid = 0;
  awm_0x08_lapfunc_ini_lof();
  // The messages name the outing that would come next, so a counter of 6 is logged as 7.
  seramSignalPage.outctr = 6;
  // below 10 % of 4000 m; the limit 4000 * (10 * 0.01f) is 399.99998 in f32
  mdl.distlap = 350.0f;
  awm_0x08_lapfunc_checkOutCtr();
  auto r = logs();
  EXPECT_TRUE(hasLog(r, "no increment of outing 7 bc dist 350.000000m < 399m")) << dump(r);
  EXPECT_EQ(awm_0x08_lapfunc_getOutIncrReq(), 0);
  mdl.distlap = 450.0f;
  awm_0x08_lapfunc_checkOutCtr();
  EXPECT_TRUE(hasLog(logs(), "New outing 7 bc dist 450.000000m > 399m"));
  EXPECT_EQ(awm_0x08_lapfunc_getOutIncrReq(), 1);
  // An outing started by this check blocks the outing input for 400 cycles too, so that the same
  // stop is not counted twice.
  EXPECT_EQ(li()->outBlock, 400);
  // the node that is itself the configured external master does nothing
  cfg_system.extLapTrgMaster = 1;
  // The distance is still 450 m, enough for a new outing, so only the master setting can hold back
  // the increment and the log line.
  cfg_system.lapTrgMasterPID = app_pid;
  awm_0x08_lapfunc_checkOutCtr();
  EXPECT_EQ(awm_0x08_lapfunc_getOutIncrReq(), 0);
  EXPECT_TRUE(logs().empty());
}

TEST_F(LapFunc, SeedingByTheLoggersState) {
  struct Case {
    const char* name;
    bool speed;
    float dist;
    bool valid;
    uint16_t wantLap, wantOut;
    bool told;
  } cases[] = {
      {"valid, no speed input: new outing", false, 0.0f, true, 456, 8, true},
      {"valid, speed, 350 m of 400: kept", true, 350.0f, true, 12, 7, false},
      {"valid, speed, 500 m: new outing", true, 500.0f, true, 456, 8, true},
      {"invalid: dataset values", true, 0.0f, false, 456, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ds keeps the speed record of an earlier row, so the row without speed input has to come
    // first.
    SetUp();
    if (c.speed) gw(LF_SPEED_GW, 0x1234u);
    // The stored length has to equal the dataset's; a difference would count as a changed track
    // and reset the stored distance.
    fakeNv().put(LF_NV_LAPLENGTH, 0, ds + LF_TRACK_LEN, 4);
    fakeNv().put(LF_NV_LAPDIST, 0, &c.dist, 4);
    logger().st.valid = c.valid;
    logger().st.lap = 12;
    logger().st.outing = 7;
    start();
    awm_0x08_lapfunc_ini_lof();
    EXPECT_EQ((float)mdl.LAP_CTR_INIT, (float)c.wantLap);
    EXPECT_EQ((float)mdl.OUT_CTR_INIT, (float)c.wantOut);
    EXPECT_EQ(awm_0x08_lapfunc_configured(), 1);
    if (c.told) {
      ASSERT_EQ(logger().told.size(), 1u);
      EXPECT_EQ(logger().told[0], std::make_pair(c.wantLap, c.wantOut));
      EXPECT_EQ(comint_testSentCount(), 1u) << "the new counters are published";
      EXPECT_EQ((float)mdl.DISTLAP_INIT, 0.0f);
    } else {
      EXPECT_TRUE(logger().told.empty());
      EXPECT_EQ(comint_testSentCount(), 0u) << "only laptrigger_init";
      EXPECT_EQ((float)mdl.DISTLAP_INIT, c.dist);
    }
    lapfunc_testReset();
  }
  SetUp();
  start();
  awm_0x08_lapfunc_ini_lof();
  awm_0x08_lapfunc_ini_lof();
  EXPECT_TRUE(hasLog(logs(), "awm_0x08_lapfunc_ini_lof called more than one time!"));
}

TEST_F(LapFunc, CountdownLeftFromBeforeTheRestart) {
  lapfunc_nv_t rec{};
  rec.cdStartS = 500;
  rec.cdStartNs = 0;
  rec.cdEndS = 530;
  rec.cdEndNs = 400000000;
  rec.best = 90.0f;
  fakeNv().put(LF_NV_LAPREC, 0, &rec, sizeof rec);
  putf(LF_CNTDOWN_SET, 120.0f);
  start();
  // Set after start(), so the rest is worked out in ini_lof: 530.4 s - 510.7 s = 19.7 s. The
  // nanoseconds need a borrow, as 400000000 is less than 700000000.
  rtcNow() = {510, 700000000};
  awm_0x08_lapfunc_ini_lof();
  EXPECT_NEAR((float)mdl.CNTDOWNTIME_INIT, 19.7f, 1e-5);
  EXPECT_EQ((float)mdl.CNTDOWNTIME_SET, 120.0f);
  EXPECT_EQ(mdl_loadVia(mdl.laptimebest), 90.0f);
  EXPECT_EQ(seramSignalPage.sb_cntdown_time_wox, 120.0f);
}

TEST_F(LapFunc, NvRepairAndResets) {
  // unreadable segment 42, NaN best lap, changed track length
  gw(LF_SPEED_GW, 0x1234u);
  float len = 3000.0f;
  fakeNv().put(LF_NV_LAPLENGTH, 0, &len, 4);
  lapfunc_nv_t rec{1, 2, 3, 4, NAN};
  fakeNv().put(LF_NV_LAPREC, 0, &rec, sizeof rec);
  for (uint32_t i = 0; i < 100; i++) {
    float p[2] = {50.0f + i, 60.0f + i};
    // Leaving out index 42 makes its read return -1; both of its times then become 6000.
    if (i != 42) fakeNv().put(LF_NV_SEGMENTS, i, p, 8);
  }
  start();
  auto r = logs();
  EXPECT_TRUE(hasLog(r, "awm_0x08_lapfunc_ini: repaired nv object")) << dump(r);
  EXPECT_TRUE(hasLog(r, "track length has changed: resetting dist, best lap and segments")) << dump(r);
  EXPECT_EQ(fakeNv().get<float>(LF_NV_LAPLENGTH), 4000.0f);
  lapfunc_nv_t stored = fakeNv().get<lapfunc_nv_t>(LF_NV_LAPREC);
  EXPECT_EQ(stored.best, 100000.0f);
  EXPECT_EQ(stored.cdEndS, 0);
  EXPECT_EQ((float)mdl.lapseg_best[42], 6000.0f);
  EXPECT_EQ((float)mdl.lapseg_last[42], 6000.0f);
  // Segment 41 keeps its loaded 50 + 41 = 91 despite the changed length, because the reset is left
  // to the commands that the next cycle sends to the model.
  EXPECT_EQ((float)mdl.lapseg_best[41], 91.0f);
  // the resets go out once
  cycle();
  EXPECT_EQ(mdl.MACRO_LAPDIST_SET, 1);
  EXPECT_EQ(mdl.MACRO_LAPTIBEST_SET, 1);
  EXPECT_EQ(mdl.MACRO_SEGTIME_SET, 1);
  cycle();
  EXPECT_EQ(mdl.MACRO_SEGTIME_SET, 0);
  lapfunc_testReset();
  SetUp();
  gw(LF_SPEED_GW, 0x1234u);
  fakeNv().put(LF_NV_LAPLENGTH, 0, ds + LF_TRACK_LEN, 4);
  start();
  cycle();
  EXPECT_EQ(mdl.MACRO_SEGTIME_SET, 0) << "the same length: nothing reset";
}

TEST_F(LapFunc, NvWritesOnlyChangedBytesAndRetriesFailures) {
  start();
  cycle();  // the first cycle stores what the loading repaired in memory only
  // Taken after the first cycle, so that the repairs it stores do not count as writes of the
  // standing car.
  int base = fakeNv().writes;
  cycle(100);
  EXPECT_EQ(fakeNv().writes, base) << "a standing car writes nothing";
  mdl.distlap = 12.5f;
  cycle();
  EXPECT_EQ(fakeNv().writes, base + 1);
  EXPECT_EQ(fakeNv().get<float>(LF_NV_LAPDIST), 12.5f);
  fakeNv().failWrites = true;
  mdl.distlap = 13.0f;
  cycle(5);
  // One write for 12.5 and five failed attempts for 13.0 make six; the fake counts an attempt
  // before it fails it. The error is nevertheless logged once, not per attempt.
  EXPECT_EQ(fakeNv().writes, base + 6) << "retried every cycle";
  auto r = logs();
  int n = 0;
  for (auto& l : r) n += l.text.find("awm_0x08_lapfunc_cyclicCall: error nv_write") != std::string::npos;
  EXPECT_EQ(n, 1) << dump(r);
  fakeNv().failWrites = false;
  // The distance has not changed since the failures, so this write shows that a failed value stays
  // pending.
  cycle();
  EXPECT_EQ(fakeNv().get<float>(LF_NV_LAPDIST), 13.0f);
  EXPECT_EQ(lapfunc_nvram_update(4, 0, nullptr, 4, nullptr), -1);
  EXPECT_TRUE(hasLog(logs(), "lapfunc_nvram_update called with invalid pointer"));
}

}  // namespace
