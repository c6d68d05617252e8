// The LED colour curves of the display control: the LED module dims its colours with
// them.
#include "modules/awm/modules/input/awm_input.h"
#include "modules/display/display.h"
#include "modules/meas/seram.h"

namespace {
float dim(const float* curve, float component, float percent) {
  float y;
  awm_0x02_lookup(&y, curve + 11, percent, curve, 10);
  float v = component * y * 0.01f;
  if (!(v > 0.0f)) return 0.0f;  // NaN too
  return v > 255.0f ? 255.0f : v;
}
}  // namespace

float display_brightness_led_red(float c, float p) { return dim(seramActivePage().CL_DISP_BRIGHT_LED_RED, c, p); }
float display_brightness_led_green(float c, float p) { return dim(seramActivePage().CL_DISP_BRIGHT_LED_GREEN, c, p); }
float display_brightness_led_blue(float c, float p) { return dim(seramActivePage().CL_DISP_BRIGHT_LED_BLUE, c, p); }
