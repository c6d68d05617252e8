// Minimal virtual-channel archive reader and persistent variables until they exist.
#include "modules/meas/meascalinfo.h"
#include "modules/meas/variables.h"

void meascalinfo_virtchan_ini(void) {}
int variables_ini(void) { return 1; }
