// Time-sync core driver: the synchronised 100 us time stamp of the device network.
#pragma once
#include <cstdint>
uint8_t time_init(void);              // 1 when the core passes its compatibility check
void time_switchIOPin(uint8_t on);
uint32_t time_getTimestamp(void);     // 100 us units of the synchronised time
// Raster hooks and calls of the rasters and the soft scheduler.
void timedistr_measdata_10ms(void);
