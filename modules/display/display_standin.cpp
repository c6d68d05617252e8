// Minimal display and backlight control until they exist.
#include "modules/display/display.h"

int displayCtrl_ini(void) { return 1; }
int brightnessCtrl_ini(void) { return 1; }
