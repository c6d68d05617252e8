// System speed (0x07): the pair and four-wheel evaluations, plausibility limit and
// tolerance, the wrapping distance, the invalid drive selection, invalid inputs, and
// wheel values without a number.
#include <cmath>
#include <cstring>

#include "modules/awm/modules/vehicle/awm_systemspeed.h"
#include "modules/awm/tests/logic_test.h"

using namespace awmtest;

namespace {

constexpr uint32_t kW = 0x200;  // wheel i at kW + 4 i

// Fixture with one system speed dataset and four f32 wheel inputs. The constructor only fills the
// dataset; the test calls start() itself, then measure(), wheels() and step().
struct Speed : Logic {
  Ds d{0, nullptr, 0};
  Speed(uint16_t out, uint16_t mode, uint16_t drive, float limit, float tol) {
    d = add(0x07);
    d.set("outType", out).set("mode", mode).set("drive", drive).set("limit", limit).set("tolerance", tol);
    for (int i = 0; i < 4; i++) {
      // The wheel records are written by byte offset within the dataset. Clearing the record first
      // leaves every byte not set below at zero, and memcpy avoids any demand on alignment.
      uint8_t* r = d.p + fieldOf(0x07, "wheel").offset + AWM_GW_RECORD_LEN * i;
      uint32_t adr = kW + 4u * (uint32_t)i;
      uint16_t t = AWM_F32;
      float b = 1, f = 1;
      memset(r, 0, AWM_GW_RECORD_LEN);
      memcpy(r, &adr, 4);
      memcpy(r + 12, &b, 4);
      memcpy(r + 28, &f, 4);
      memcpy(r + 32, &t, 2);
    }
  }
  // Values go to wheels 0, 1, 2, 3 in list order; a shorter list feeds only the first wheels.
  void wheels(std::initializer_list<double> v) {
    int i = 0;
    for (double x : v) feed(kW + 4u * (uint32_t)i++, x);
  }
};

// The tolerance is not an absolute difference: 30 and 26 differ by only 4 but count as beyond 10.
// Relative to the larger wheel that is 13.3 %, against 6.7 % for 30 and 28. With four wheels and a
// limit of 35, the 40 drops out and 11 is the second largest of 12, 11, 10.
TEST(SystemSpeed, Evaluations) {
  struct Row {
    const char* name;
    uint16_t mode, drive;
    float limit, tol;
    // An initializer_list does not own its elements. They live as long as rows does here, but
    // would dangle if the rows were copied into a container that outlives it.
    std::initializer_list<double> w;
    float speed;
  } rows[] = {
      {"pair within tolerance: mean", 0, 1, 200, 10, {30, 28, 0, 0}, 29.0f},
      {"pair beyond tolerance: max", 0, 1, 200, 10, {30, 26, 0, 0}, 30.0f},
      {"wheel above the limit left out", 0, 1, 90, 10, {95, 31, 0, 0}, 31.0f},
      {"front pair flagged: rear pair", 0, 1, 90, 10, {95, 96, 20, 20}, 20.0f},
      {"selection 0: rear pair", 0, 0, 200, 10, {30, 30, 20, 20}, 20.0f},
      {"all flagged: 0", 0, 0, 10, 10, {30, 30, 20, 20}, 0.0f},
      {"four wheels: second largest", 0, 2, 35, 10, {10, 12, 11, 40}, 11.0f},
      {"four wheels: only wheel 3 plausible", 0, 2, 35, 10, {50, 60, 70, 7}, 7.0f},
      {"wheel without a number is flagged", 0, 1, 200, 10, {NAN, 31, 0, 0}, 31.0f},
      {"infinite wheel is flagged", 0, 2, 200, 10, {INFINITY, 12, 11, 10}, 11.0f},
      {"single input", 1, 0, 0, 0, {12.5, 0, 0, 0}, 12.5f},
  };
  for (const Row& r : rows) {
    // A new fixture for each row starts the distance at 0, so after one 10 ms step it equals speed
    // * 0.01, for example 0.29 for 29.
    Speed s(AWM_F32, r.mode, r.drive, r.limit, r.tol);
    s.start();
    const uint8_t* v = s.measure(0, 0);
    const uint8_t* dist = s.measure(0, 1);
    s.wheels(r.w);
    s.step();
    EXPECT_FLOAT_EQ(rdF(v), r.speed) << r.name;
    EXPECT_FLOAT_EQ(rdF(dist), r.speed * 0.01f) << r.name;
  }
}

TEST(SystemSpeed, IntegerOutputsAndWrappingDistance) {
  Speed s(AWM_S16, 0, 1, 2000, 10);
  s.start();
  const uint8_t* v = s.measure(0, 0);
  const uint8_t* d = s.measure(0, 1);
  s.wheels({30, 28, 0, 0});
  s.step();
  uint16_t u;
  memcpy(&u, v, 2);
  // The mean of 30 and 28 is 29, and 29 * 36 = 1044.
  EXPECT_EQ(u, 1044);
  s.wheels({1000, 1000, 0, 0});  // 10 m per step
  int16_t last = 0;
  bool wrapped = false;
  // The distance counts whole metres: 0.29 from the first step plus 3277 steps of 10 m passes
  // 32767 and reads negative. The last value before that is about 32760, and 3400 steps leave some
  // margin.
  for (int i = 0; i < 3400 && !wrapped; i++) {
    s.step();
    int16_t x;
    memcpy(&x, d, 2);
    wrapped = x < 0;
    if (!wrapped) last = x;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_GT(last, 32700);
  memcpy(&u, v, 2);
  // 1000 * 36 = 36000 is above the int16 range, so the two bytes are read as unsigned.
  EXPECT_EQ(u, 36000);
}

TEST(SystemSpeed, InvalidSelectionInputsAndSubChannels) {
  {
    Speed s(AWM_F32, 0, 3, 200, 10);
    s.start();
    logs();
    s.wheels({10, 10, 10, 10});
    s.step(20);
    auto l = logs();
    EXPECT_TRUE(hasLog(l, "Systemspeed AWM called with invalid drive selection (3)")) << dump(l);
    EXPECT_TRUE(hasLog(l, "Flooding suspicion!")) << dump(l);  // silenced from here on
    // Called directly to see the return value: 0 for the invalid selection, and by now without
    // another log entry.
    EXPECT_EQ(awm_0x07_systemspeed_cyclicCall(awm_man_get_cfg_by_chan(0)->instance, 0), 0);
    EXPECT_TRUE(logs().empty());
  }
  {
    Speed s(AWM_F32, 0, 1, 200, 10);
    s.start();
    const uint8_t* v = s.measure(0, 0);
    s.wheels({20, 20, 0, 0});
    s.step();
    EXPECT_FLOAT_EQ(rdF(v), 20.0f);
    s.fail(kW);  // wheel 0 not valid: outputs hold
    // Wheel 1 gets a new valid value, yet neither output may move while its partner is invalid.
    // The distance stays at the one step of 20 * 0.01 = 0.2.
    s.feed(kW + 4, 50);
    s.step();
    EXPECT_FLOAT_EQ(rdF(v), 20.0f);
    EXPECT_FLOAT_EQ(rdF(s.measure(0, 1)), 0.2f);
    s.wheels({NAN, 0, 0, 0});
    uintptr_t va = 0;
    awm_0x07_systemspeed_setupmeas(vcAddr(0, 2), 3, &va);
    EXPECT_EQ(va, awm_error_toggle_addr());
    EXPECT_TRUE(hasLog(logs(), "awm_0x07_systemspeed_setupmeas: invalid subchannel measurement request"));
  }
  {
    Speed s(AWM_F32, 1, 0, 0, 0);  // single input without a number: skipped
    s.start();
    const uint8_t* d = s.measure(0, 1);
    s.wheels({10, 0, 0, 0});
    s.step();
    s.wheels({NAN, 0, 0, 0});
    // Adding a NaN once would turn the accumulated distance into NaN for good. The five steps must
    // leave it at 10 * 0.01 = 0.1 and the speed at 10.
    s.step(5);
    EXPECT_FLOAT_EQ(rdF(d), 0.1f);
    EXPECT_FLOAT_EQ(rdF(s.measure(0, 0)), 10.0f);
  }
  {
    Speed s(AWM_U32, 0, 1, 200, 10);  // another output type: the fallback signal
    s.start();
    uintptr_t va = 0;
    awm_0x07_systemspeed_setupmeas(vcAddr(0, 0), 3, &va);
    EXPECT_EQ(va, awm_error_toggle_addr());
  }
}

}  // namespace
