// Track detection stand-in until it lands: no track.
#include "modules/lap/lapfunc_priv.h"

void gps_trackdet_ini(void) {}
uint8_t gps_trackdet_get(float, float, float, float*, float*, float*, int32_t*) { return 0; }
