// Status block task.
#pragma once
#include <cstdint>
#include <cstddef>
int sblk_task_init(const char* name, int priority, size_t stackSize, int options);
void sblk_power_down(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void sblk_task_trigger_fast(void);
void sblk_task_trigger_slow(void);
