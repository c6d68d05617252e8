// Minimal raster hooks until the module has them: empty and silent.
#include "modules/model/simulink.h"

void callSimulinkFunc(uint32_t, uint32_t) {}
