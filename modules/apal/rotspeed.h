// Rotational speed (frequency) inputs.
#pragma once
#include <cstdint>
uint8_t RotationalSpeed_Init(void);
// Raster hooks and calls of the rasters and the soft scheduler.
float RotationalSpeed_GetSpeed(uint8_t channel);
