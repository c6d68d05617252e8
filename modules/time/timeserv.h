// Time service: follows the device network's time master, keeps the measurement time.
#pragma once
#include <cstdint>
int timeserv_init(uint8_t writeAccess, uint8_t master);
void timeserv_MeasTime_ini(void);
uint32_t timeserv_getMeasTime(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void timeserv_MeasTime_1ms(void);
