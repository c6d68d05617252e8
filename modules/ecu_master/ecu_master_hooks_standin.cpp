// Minimal raster hooks until the module has them: empty and silent.
#include "modules/ecu_master/ecu_master.h"

void ccpmr_10ms(void) {}
