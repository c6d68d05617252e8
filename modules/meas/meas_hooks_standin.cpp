// Minimal raster hooks of the application data signals until they exist.
#include "modules/meas/meas.h"

void wox_data_1ms(void) {}
void wox_data_10ms(void) {}
void wox_data_100ms(void) {}
