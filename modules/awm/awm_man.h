// Virtual-channel engine.
#pragma once
#include <cstdint>
int awm_man_ini(void);
void awm_man_stop(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void awm_sched_call(uint32_t queueIndex, uint32_t timeStamp);
void awm_man_adjust(void);
