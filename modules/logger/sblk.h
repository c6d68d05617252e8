// Status block task.
#pragma once
#include <cstdint>
#include <cstddef>
int sblk_task_init(const char* name, int priority, size_t stackSize, int options);
void sblk_power_down(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void sblk_task_trigger_fast(void);
void sblk_task_trigger_slow(void);
// Comint handlers of the version and lap-stack information (0x0F00, 0x0F01, 0x0F04).
struct ci_msg_t;
void ci_get_version_info_req(ci_msg_t* msg);
void ci_get_version_info_reply(ci_msg_t* msg);
void ci_get_lapstack_info(ci_msg_t* msg);
// The drive data changed (D-flag clean-up): a new outing in test-bench mode.
void fde_system_sd_data_changed(void);
