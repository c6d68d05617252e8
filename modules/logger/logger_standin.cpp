// Minimal status block until it exists: it is never collected, so the file queue
// closes each file at once without one; lap and status-block slots are dropped.
#include <cstdlib>

#include "modules/logger/sb_lapstack.h"
#include "modules/logger/sblk.h"
#include "modules/logger/filequeue/meas_filequeue.h"

sblk_controllers_t ALL_SBLK_CONTROLLERS;

int sblk_task_init(const char*, int, size_t, int) { return 1; }
void sblk_power_down(void) { sb_lapstack_power_down(); }
// 3: the status block will not be collected.
int sb_create(const MeasAppStore_SbRequest_s*, uint32_t, uint32_t) { return 3; }
void fde_system_sd_data_changed(void) {}
uint8_t* sb_per_buffer_request(uint32_t len) { return static_cast<uint8_t*>(calloc(1, (size_t)len + 132)); }
void sb_per_buffer_release(uint8_t* buf) { free(buf); }
void sb_store_block_dyn(MeasBlock_t*, const uint8_t*) {}
