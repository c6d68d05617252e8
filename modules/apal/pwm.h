// PWM inputs and outputs through the kernel.
#pragma once
#include <cstdint>
uint8_t pwmout_init(void);
void pwmout_shutdown(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void pwmdiag_100ms(void);
