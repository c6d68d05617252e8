// Scenario inputs through the 1 ms input sampling into the sample ring, and the
// freeze of the ring while power is not good.
#include <cmath>

#include "modules/apal/adc.h"
#include "modules/apal/rotspeed.h"
#include "modules/apal/tests/board_fixture.h"
#include "modules/raster/softsched.h"

namespace {

using Sampling = BoardTest;

// Gives the sampler one tick and waits until the ring holds a sample with `mv` on
// analog channel ch (or the time-out ends).
bool sampleUntil(uint16_t ch, float mv) {
  for (int i = 0; i < 400; i++) {
    adc_fifo_1ms();
    taskDelay(1);
    if (std::fabs(adc_get_adc_unfil_newest(ch) - mv) < 0.5f) return true;
  }
  return false;
}

TEST_F(Sampling, ScenarioValuesReachTheRingAndFreezeWithoutPower) {
  ASSERT_EQ(adc_init(), 1u);
  ASSERT_EQ(RotationalSpeed_Init(), 1);
  ASSERT_EQ(board_scenarioLoadText("ana 3 1.25\nana 15 5.5\nfreq 2 250\n# comment\nbogus line\n"), 1);
  adc_fifo_ini();
  start_softSched();
  ASSERT_TRUE(sampleUntil(3, 1250.0f));
  EXPECT_NEAR(adc_get_adcchannel_newest(3), 1250.0f, 0.5f);
  EXPECT_NEAR(adc_get_adc_unfil_newest(15), 5000.0f, 0.5f);  // limited to 5000 mV
  EXPECT_NEAR(adc_get_frqchannel_newest(2), 250.0f, 0.01f);

  // Power drops: the analog inputs hold their last values in the ring.
  board_pinSetInput(75, 0);
  power_wox_1ms();
  board_anaSetVolts(3, 2.5);
  for (int i = 0; i < 5; i++) {
    adc_fifo_1ms();
    taskDelay(1);
  }
  EXPECT_NEAR(adc_get_adc_unfil_newest(3), 1250.0f, 0.5f);
  board_pinSetInput(75, 1);
  for (int i = 0; i < 81; i++) power_wox_1ms();
  EXPECT_TRUE(sampleUntil(3, 2500.0f));
  adc_filter_stop();
}

}  // namespace
