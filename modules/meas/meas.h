// Application data signals: lap-trigger pin, annotation and car id.
#pragma once
#include <cstdint>
// Raster hooks and calls of the rasters and the soft scheduler.
void wox_data_1ms(void);
void wox_data_10ms(void);
void wox_data_100ms(void);
