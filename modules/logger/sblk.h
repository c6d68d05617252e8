// Status block task.
#pragma once
#include <cstddef>
int sblk_task_init(const char* name, int priority, size_t stackSize, int options);
void sblk_power_down(void);
