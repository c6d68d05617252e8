// Lap function: lap triggers from the lap-trigger master.
#pragma once
#include <cstdint>
// Raster hooks and calls of the rasters and the soft scheduler.
uint32_t laptrigger_getLapTimeStamp(void);
// Lap-trigger information request to an external lap-trigger master (by its PID).
void laptrigger_get_info_req(uint16_t masterPid);
