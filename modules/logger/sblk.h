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
// Slot buffer of a lap or status-block block: zeroed, the length plus 132 bytes.
uint8_t* sb_per_buffer_request(uint32_t len);
void sb_per_buffer_release(uint8_t* buf);
// A lap or status-block block's slot for the status block.
struct MeasBlock_t;
void sb_store_block_dyn(MeasBlock_t* b, const uint8_t* slot);
// Nodes whose status-block list runs, per kind: bit (PID - 1) of words[kind].
struct sblk_controllers_t {
  uint32_t words[3][8];
};
extern sblk_controllers_t ALL_SBLK_CONTROLLERS;
