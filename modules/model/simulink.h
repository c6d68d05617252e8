// Generated lap and fuel model partitions.
#pragma once
#include <cstdint>
int simulink_initialize(void);  // 1 on success
// Raster hooks and calls of the rasters and the soft scheduler.
void callSimulinkFunc(uint32_t rateSlot, uint32_t partition);
