// Virtual-channel engine.
#pragma once
#include <cstdint>
int awm_man_ini(void);
void awm_man_stop(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void awm_sched_call(uint32_t queueIndex, uint32_t timeStamp);
void awm_man_adjust(void);
// Calls of the calibration RAM and its measurement handles.
// Persists the adjustment records a download into the volatile adapt page touched.
int awm_man_dwnl_adj_data(const void* src, void* dst, uint16_t count);
// Starts the virtual channel of addr (bits 23..18 = 0x1F) in raster; *valueAddr gets
// the memory address of its output value. The measurement handle, or 0.
uintptr_t awm_man_AWM_setupMeasure(uint32_t addr, uint16_t raster, uintptr_t* valueAddr);
uint16_t awm_man_AWM_getLatency(uintptr_t handle);
int awm_man_AWM_shutdownMeasure(uintptr_t handle);
