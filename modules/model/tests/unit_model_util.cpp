// Support blocks: delays, the limited integrator, rounding, wide multiplication.
#include <gtest/gtest.h>

#include <cmath>

#include "modules/model/simulink.h"

namespace {

// The call (1-based) on which the output first is 1 for a steady input.
int risesOn(void (*block)(uint8_t, uint32_t, float, uint32_t*, uint8_t*), uint8_t in, float T, uint32_t c0,
            uint8_t y0, uint8_t want) {
  uint32_t c = c0;
  uint8_t y = y0;
  for (int i = 1; i <= 100; i++) {
    block(in, 1, T, &c, &y);
    if (y == want) return i;
  }
  return -1;
}

TEST(ModelUtil, TurnOnDelayRisesAfterItsTime) {
  EXPECT_EQ(risesOn(util_simulink_turnOn, 1, 0.005f, 0, 0, 1), 6);
  EXPECT_EQ(risesOn(util_simulink_turnOn, 1, 0.0f, 0, 0, 1), 1);
  EXPECT_EQ(risesOn(util_simulink_turnOn, 1, -1.0f, 0, 0, 1), 1);
  // Input 0 clears it at once.
  uint32_t c = 0xFFFFFFFFu;
  uint8_t y = 1;
  util_simulink_turnOn(0, 1, 0.005f, &c, &y);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(c, 0u);
}

TEST(ModelUtil, TurnOffDelayTreatsOnlyOneAsActive) {
  // After an active phase, input 2 counts as inactive: the output falls after T.
  uint32_t c = 0;
  uint8_t y = 1;
  EXPECT_EQ(risesOn(util_simulink_turnOff, 2, 0.003f, c, y, 0), 4);
  // Input 1 holds it.
  c = 5;
  y = 1;
  util_simulink_turnOff(1, 1, 0.003f, &c, &y);
  EXPECT_EQ(y, 1);
  EXPECT_EQ(c, 0u);
  // The count form takes any non-zero input as active.
  c = 0xFFFFFFFFu;
  y = 0;
  util_simulink_turnOffN(2, 3, &c, &y);
  EXPECT_EQ(y, 1);
  EXPECT_EQ(c, 0u);
  for (int i = 0; i < 3; i++) util_simulink_turnOffN(0, 3, &c, &y);
  EXPECT_EQ(y, 1);
  util_simulink_turnOffN(0, 3, &c, &y);
  EXPECT_EQ(y, 0);
}

TEST(ModelUtil, IntegratorResetOnTheFirstCallIsLimited) {
  uint8_t first = 1, reset = 1, en = 1;
  float rv = 50.0f, in = 2.0f, k = 1.0f, lo = 0.0f, hi = 10.0f, out = 0.0f;
  double s = 0.0;
  util_simulink_integratorK(&first, &reset, 1, &en, 1, &rv, 1, &in, 1, &k, 1, 0.5f, &lo, 1, &hi, 1, 3.0f, &out, &s);
  EXPECT_EQ(out, 10.0f);
  EXPECT_EQ(first, 0);
  reset = 0;
  rv = 4.0f;
  util_simulink_integratorK(&first, &reset, 1, &en, 1, &rv, 1, &in, 1, &k, 1, 0.5f, &lo, 1, &hi, 1, 3.0f, &out, &s);
  EXPECT_EQ(out, 10.0f) << "integrates from the limited state, limited again";
  // Without reset the first call takes the initial value unlimited.
  first = 1;
  util_simulink_integratorK(&first, &reset, 1, &en, 1, &rv, 1, &in, 1, &k, 1, 0.5f, &lo, 1, &hi, 1, 30.0f, &out, &s);
  EXPECT_EQ(out, 30.0f);
}

TEST(ModelUtil, RoundingAndWideMultiplication) {
  struct {
    double x, want;
  } cases[] = {{2.5, 3.0},         {-2.5, -3.0},         {5e9, 4294967295.0}, {NAN, 0.0},
               {-5e9, -2147483648.0}, {0.49999, 0.0},    {1234.5, 1235.0}};
  for (auto& c : cases) EXPECT_EQ(rt_round(c.x), c.want) << c.x;
  EXPECT_EQ(mul_u32_loSR(0xCCCCCDu, 12345u, 27), 1234u);
  uint32_t hi, lo;
  mul_wide_u32(0xFFFFFFFFu, 0xFFFFFFFFu, &hi, &lo);
  EXPECT_EQ(hi, 0xFFFFFFFEu);
  EXPECT_EQ(lo, 1u);
  EXPECT_EQ(mul_u32_loSR(0xFFFFFFFFu, 0xFFFFFFFFu, 32), 0xFFFFFFFEu);
  EXPECT_EQ(mul_u32_loSR(0xFFFFFFFFu, 0xFFFFFFFFu, 33), 0u);
  rt_InitInfAndNaN(8);
  EXPECT_TRUE(rtIsNaNF(rtNaNF));
  EXPECT_TRUE(rtIsInf(rtMinusInf));
  EXPECT_FALSE(rtIsNaN(rtInf));
}

}  // namespace
