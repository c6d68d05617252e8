// Minimal display control until it exists.
#include "modules/display/display.h"
void scrndrvInit(void) {}
int displayCtrl_ini(void) { return 1; }
int brightnessCtrl_ini(void) { return 1; }
