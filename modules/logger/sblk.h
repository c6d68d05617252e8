// Status block: the record that ends each file of kinds 0 and 2, its task
// "r_sblk_task", and the exchange of version and lap-stack information with the
// other nodes (code in modules/logger/sblk/).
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

struct MeasAppStore_SbRequest_s;
// Periodic status block into a file that stays open: -1 busy with a LAP status block.
int sb_create_write(const MeasAppStore_SbRequest_s* req, uint32_t type, uint32_t kind);
// Lap trigger: keeps lap number, lap-trigger time stamp and lap time (1/100 s): 1.
int sblk_task_laptrigger(uint32_t lap, uint32_t second, uint32_t lapTs, uint32_t lapTime);
// PCODE in bits 0-15, its ones' complement in bits 16-31.
uint32_t sb_get_project_code(void);
// "'A'" for kind 0, "'B'" for kind 2, "" otherwise.
const char* sb_get_meas_name(uint32_t kind);
// 1 while a status block of the kind waits to be written.
int sb_pending(uint32_t kind);
// The frame writers read a block slot only while holding this lock.
void sb_slot_lock(void);
void sb_slot_unlock(void);
// Version check: asks connected nodes that have not answered yet; 0.
int sb_check_vers_info(void);
// 0x0F00 to dst: non-zero when queued.
uint16_t ci_send_version_info_req(uint16_t dst);
void ci_get_lapstack_info_stat(ci_msg_t* msg);
void ci_send_lapstack_info(void);

// For tests that run no status-block task: one wake-up of the task, the state of a
// new process with the buffer set-up of the task's start, the last record built for a kind (its length; at most
// room bytes copied), a connect mask (bit PID-1) used instead of the transport's.
void sblk_step(void);
void sblk_testReset(void);
int sb_record(uint32_t kind, uint8_t* out, uint32_t room);
void sb_testSetConnected(int on, uint64_t pidMask);
