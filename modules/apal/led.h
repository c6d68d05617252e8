// LED array and logging status LEDs.
#pragma once
#include <cstdint>
uint8_t ledArray_init(void);
void led_init(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void led_display(void);
