// Fuel consumption (0x0A): sub-channel conversions, NV repair and write-if-changed, the
// one-instance rule, refused sub-channels and the model's inputs.
#include <cmath>
#include <cstring>

#include "modules/awm/modules/vehicle/awm_fuelcons.h"
#include "modules/awm/tests/awm_test.h"
#include "modules/lap/tests/nv_fake.h"
#include "modules/model/simulink.h"

using namespace awmtest;

namespace {

// Calls the module's functions directly on a bare dataset, without a chain. svc is a member
// because its address is handed to the engine and must stay valid during the test.
class Fuel : public ::testing::Test {
 protected:
  uint8_t ds[AWM_0A_LEN] = {};
  awm_services_t svc;
  // The NV fake must be in the services before the engine restarts with them. Some tests call this
  // again to begin afresh with the default dataset.
  void SetUp() override {
    freshEngine();
    svc = fakeServices();
    useFakeNv(&svc);
    awm_engine_restart(&svc);
    logs();
    put16(AWM_0A_ACT_LVL, 1);
    putf(AWM_0A_ADAPTION, 1.0f);
    putf(AWM_0A_CORRECTION, 1.0f);
    putf(AWM_0A_TANK, 60.0f);
  }
  // The module accepts one instance at a time, so one left over would make the next test's start
  // fail.
  void TearDown() override { awm_0x0A_fuelcons_shutdown(inst); }
  void put16(uint32_t o, uint16_t v) { memcpy(ds + o, &v, 2); }
  void putf(uint32_t o, float v) { memcpy(ds + o, &v, 4); }
  // The NV object is a pair of floats: word 0 is the fuel total, word 1 the fuel used.
  void storedNv(float total, float used) {
    float v[2] = {total, used};
    fakeNv().put(AWM_0A_NV_ID, 0, v, 8);
  }
  float nvWord(int i) {
    struct pair_t {
      float v[2];
    };
    return fakeNv().get<pair_t>(AWM_0A_NV_ID).v[i];
  }
  void* inst = nullptr;
  // 99 is a value the dataset does not ask for, so the check shows that ini really wrote the
  // raster.
  void start() {
    uint16_t raster = 99;
    inst = awm_0x0A_fuelcons_ini(ds, 3, &raster);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(raster, 3);
  }
};

// Scale, round, then limit: -1.125 x 100 = -112.5 becomes -113, so halves go away from zero, and
// 6553.6 x 10 = 65536 is held at 65535. Not-a-number gives 0, infinities give the limits.
TEST(FuelConversion, RoundedLimitedAndNaNSafe) {
  struct {
    float x;
    double k;
    int want;
    bool s16;
  } cases[] = {{12.345f, 100, 1235, false}, {6553.6f, 10, 65535, false}, {1e9f, 10, 65535, false},
               {-1.0f, 100, 0, false},      {NAN, 100, 0, false},        {INFINITY, 100, 65535, false},
               {-1.125f, 100, -113, true},  {1.125f, 100, 113, true},    {-400.0f, 100, -32768, true},
               {NAN, 100, 0, true},         {-INFINITY, 100, -32768, true}};
  for (auto& c : cases) {
    int got = c.s16 ? awm_round_s16(c.x, c.k) : awm_round_u16(c.x, c.k);
    EXPECT_EQ(got, c.want) << c.x;
  }
}

TEST_F(Fuel, PublishesTheModelsFiguresAndWritesNvOnlyOnChange) {
  // Must be stored before start, because ini hands both words to the model as its initial values.
  storedNv(30.0f, 12.0f);
  start();
  EXPECT_EQ((float)mdl.FUELTOTAL_INIT, 30.0f);
  EXPECT_EQ((float)mdl.FUELCONS_INIT, 12.0f);
  EXPECT_EQ(seramSignalPage.sb_fuel_tank_capacity_wox, 60.0f);
  mdl_storeVia(mdl.fuelcons, 12.345f);
  mdl_storeVia(mdl.fueltotal, 6553.6f);
  mdl.fuelrem = -1.125f;
  mdl.laprem = 100.0f;
  ASSERT_EQ(awm_0x0A_fuelcons_cyclicCall(inst, 0), 1);
  uintptr_t a[7];
  // Slot 0 of the array stays unused, as sub-channels start at 1. 0x7C0300 addresses VC 3, the
  // number given to ini.
  for (uint32_t sc = 1; sc <= 6; sc++) ASSERT_EQ(awm_0x0A_fuelcons_setupmeas(0x7C0300u | sc, 3, &a[sc]), inst);
  EXPECT_EQ(*(uint16_t*)a[1], 1235);
  EXPECT_EQ(*(int16_t*)a[4], -113);
  EXPECT_EQ(*(uint16_t*)a[5], 65535);
  EXPECT_EQ(*(uint16_t*)a[6], 10000);
  EXPECT_EQ(seramSignalPage.sb_fuelrem_wox, -113);
  float rem = 0.0f;
  EXPECT_EQ(fuelconsGet_FuelRem(&rem), 1);
  // The getter returns the rounded figure, -113 / 100, and not the model's -1.125.
  EXPECT_FLOAT_EQ(rem, -1.13f);
  EXPECT_EQ(seramSignalPage.sb_fuelcons_wox, 1235);
  EXPECT_EQ(fakeNv().writes, 1);
  EXPECT_FLOAT_EQ(nvWord(1), 12.345f);
  for (int i = 0; i < 50; i++) awm_0x0A_fuelcons_cyclicCall(inst, 0);
  EXPECT_EQ(fakeNv().writes, 1) << "nothing changed: nothing written";
  // A failing write is retried every cycle and reported once per run of failures.
  fakeNv().failWrites = true;
  mdl_storeVia(mdl.fuelcons, 13.0f);
  for (int i = 0; i < 5; i++) awm_0x0A_fuelcons_cyclicCall(inst, 0);
  // The fake counts failed attempts too: 1 write before plus 5 retries. The successful write below
  // makes 7, and the unchanged cycle after it adds none.
  EXPECT_EQ(fakeNv().writes, 6);
  auto r = logs();
  int n = 0;
  for (auto& l : r) n += l.text.find("awm_0x0A_fuelcons_cyclicCall: error nv_write") != std::string::npos;
  EXPECT_EQ(n, 1) << dump(r);
  fakeNv().failWrites = false;
  awm_0x0A_fuelcons_cyclicCall(inst, 0);
  EXPECT_FLOAT_EQ(nvWord(1), 13.0f);
  awm_0x0A_fuelcons_cyclicCall(inst, 0);
  EXPECT_EQ(fakeNv().writes, 7);
}

TEST_F(Fuel, NotANumberInEitherWordRepairsBoth) {
  for (int bad = 0; bad < 2; bad++) {
    // Each round needs a new engine and the instance of the round before shut down, otherwise
    // start would be refused.
    SetUp();
    storedNv(bad == 0 ? NAN : 5.0f, bad == 1 ? NAN : 5.0f);
    start();
    // (the log repeats an equal line only after a while: the first start tells)
    if (bad == 0) {
      EXPECT_TRUE(hasLog(logs(), "awm_0x0A_fuelcons_ini: repaired nv object", 0x93));
    }
    // One write replaces the pair. The intact word, 5.0, is cleared as well, since the two are
    // only used together.
    EXPECT_EQ(fakeNv().writes, 1);
    EXPECT_EQ(nvWord(0), 0.0f);
    EXPECT_EQ(nvWord(1), 0.0f);
    EXPECT_EQ((float)mdl.FUELTOTAL_INIT, 0.0f);
    awm_0x0A_fuelcons_shutdown(inst);
    inst = nullptr;
  }
  // nothing stored at all: repaired too
  SetUp();
  start();
  EXPECT_EQ(fakeNv().writes, 1);
  EXPECT_EQ(nvWord(1), 0.0f);
}

TEST_F(Fuel, ResetModeOneClearsTheFuelUsedAtEveryStart) {
  storedNv(40.0f, 7.5f);
  put16(AWM_0A_RESET_MODE, 1);
  start();
  // Mode 1 drops the stored 7.5 but leaves the total of 40 alone.
  EXPECT_EQ((float)mdl.FUELCONS_INIT, 0.0f);
  EXPECT_EQ((float)mdl.FUELTOTAL_INIT, 40.0f);
}

TEST_F(Fuel, OneInstanceAndOnlySubChannelsOneToSix) {
  start();
  uint16_t raster = 7;
  EXPECT_EQ(awm_0x0A_fuelcons_ini(ds, 4, &raster), nullptr);
  EXPECT_EQ(raster, 7) << "a refused second dataset leaves the out raster";
  EXPECT_TRUE(hasLog(logs(), "awm_0x0A_fuelcons_ini called more than one time!", 0x93));
  // The values next to both ends of the valid range and the largest sub-channel number. A refused
  // request still gets a readable address, the error toggle.
  for (uint32_t sc : {0u, 7u, 0xFFu}) {
    uintptr_t a = 0;
    EXPECT_EQ(awm_0x0A_fuelcons_setupmeas(0x7C0300u | sc, 3, &a), nullptr);
    EXPECT_EQ(a, awm_error_toggle_addr());
  }
  EXPECT_TRUE(hasLog(logs(), "awm_0x0A_fuelcons_setupmeas: invalid subchannel measurement request", 0x93));
}

TEST_F(Fuel, ModelInputsAreInactiveWithoutInstanceOrWhenStopped) {
  // With active level 0 the inactive level is 1, which is what the reset input must report while
  // there is no instance.
  mdl.FC_SIG_ACT_LVL = 0;
  EXPECT_EQ(awm_0x0A_fuelcons_getReset(), 1);
  EXPECT_EQ(awm_0x0A_fuelcons_getFuel(), 0.0f);
  EXPECT_EQ(awm_0x0A_fuelcons_setLaptrigger(), 0.0f);
  EXPECT_EQ(awm_0x0A_fuelcons_getLaptrigger(), 0);
  // A preset the getter must leave alone when it returns 0.
  float out = -1.0f;
  EXPECT_EQ(fuelconsGet_FuelTotal(&out), 0);
  EXPECT_EQ(out, -1.0f);
  // reset mode 2 on the board input: the board level while the supply is good
  put16(AWM_0A_RESET_MODE, 2);
  start();
  EXPECT_EQ(awm_0x0A_fuelcons_getReset(), 0) << "board channel 0 reads 0.0";
  awm_engine().stop = 1;
  EXPECT_EQ(awm_0x0A_fuelcons_getReset(), 0) << "stopped: inactive for active level 1";
  awm_engine().stop = 0;
  // The trigger is consumed by reading: the first get returns 1 and the next one 0.
  awm_0x0A_fuelcons_setLaptrigger();
  EXPECT_EQ(awm_0x0A_fuelcons_getLaptrigger(), 1);
  EXPECT_EQ(awm_0x0A_fuelcons_getLaptrigger(), 0);
}

}  // namespace
