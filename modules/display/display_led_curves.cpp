// The LED colour curves of the display control: the LED module dims its colours with
// them.
#include "modules/awm/modules/input/awm_input.h"
#include "modules/display/display.h"
#include "modules/meas/seram.h"

namespace {
// A curve is one flat array: the lookup takes its start as one table and element 11 onwards as the
// other, so both halves must keep that split.
float factor(const float* curve, float percent) {
  float y;
  awm_0x02_lookup(&y, curve + 11, percent, curve, 10);
  return y;
}
}  // namespace

// Takes the active page once, so all three factors come from the same page. The single-colour
// functions below ask for it again on every call.
void display_brightness_led_factors(float percent, float factor3[3]) {
  const auto& page = seramActivePage();
  factor3[0] = factor(page.CL_DISP_BRIGHT_LED_RED, percent);
  factor3[1] = factor(page.CL_DISP_BRIGHT_LED_GREEN, percent);
  factor3[2] = factor(page.CL_DISP_BRIGHT_LED_BLUE, percent);
}

float display_brightness_led_red(float c, float p) {
  return display_brightness_led_dim(c, factor(seramActivePage().CL_DISP_BRIGHT_LED_RED, p));
}
float display_brightness_led_green(float c, float p) {
  return display_brightness_led_dim(c, factor(seramActivePage().CL_DISP_BRIGHT_LED_GREEN, p));
}
float display_brightness_led_blue(float c, float p) {
  return display_brightness_led_dim(c, factor(seramActivePage().CL_DISP_BRIGHT_LED_BLUE, p));
}
