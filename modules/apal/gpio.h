// Board digital inputs and outputs.
#pragma once
#include <cstdint>
uint8_t gpio_ini(void);
// Raster hooks and calls of the rasters and the soft scheduler.
uint8_t pinConfig_getAnaEnabled(uint16_t channel);
uint8_t pinConfig_getRevEnabled(uint16_t channel);
// Pin level 0 or 1 of a digital input channel.
uint8_t digital_ioIn(uint32_t channel);
