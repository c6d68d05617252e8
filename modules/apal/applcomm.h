// Shared block with the sibling process: loads, drive and CAN node states in, LED blink
// request out.
#pragma once
#include <cstdint>
int applComm_ini(void);
void applComm_setBlink(uint8_t appId, uint32_t pattern);
// Raster hooks and calls of the rasters and the soft scheduler.
void applComm_10ms(void);
