// GPS lap trigger and track detection stand-ins until the GPS module lands: no
// trigger, no track, distances 0.0.
#include "modules/lap/lapfunc_priv.h"

void initGpsTrigger(float, float, float, uint8_t, uint8_t) {}
uint8_t getGpsTrigger(float, float, float, float) { return 0; }
float getGpsActDist2trig(void) { return 0.0f; }
float getGpsActLongDist2trig(void) { return 0.0f; }
float getGpsActVertDist2trig(void) { return 0.0f; }
void gps_trackdet_ini(void) {}
uint8_t gps_trackdet_get(float, float, float, float*, float*, float*, int32_t*) { return 0; }
