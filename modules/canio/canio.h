// CAN input and output of configured signals.
#pragma once
#include <cstdint>
int can_wox_ini(void);
void CanOut_stop(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void CanIn_supervisor_1ms(void);
void CanOut_send_message(uint32_t rasterIndex);
void CanOut_event_message(void);
