// Minimal raster hooks until the module has them: empty and silent.
#include "modules/meas/seram.h"
#include "modules/meas/meas.h"

void seram_1s(void) {}
void wox_data_1ms(void) {}
void wox_data_10ms(void) {}
void wox_data_100ms(void) {}
