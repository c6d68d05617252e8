// Minimal logging application until it exists: logging is disabled, so no store is
// built and the shutdown finds the offline data flushed at once (the store's entry
// point answers; its fail point "logger.noflush" keeps the shutdown's time-out path).
#include "modules/logger/cfg_system.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/sblk.h"
#include "modules/logger/store/store.h"
#include "modules/logger/tele_seam.h"
#include "platform/rtos/rtos.h"

// The first step of the real start: the second-logging partition.
void meas_app_ini(void) { cfg_meas_setPartition(); }
// Restarting the fragmentation needs the stores, which do not exist yet.
void meas_app_clearsegmentation(void) {}
void meas_app_remotefaststop(void) { tele_seam_stop(); }
uint32_t meas_app_get_flags(void) { return 0; }
// No block is ever stopped while logging is disabled.
uint8_t meas_app_get_blkstopreq(void) { return 0; }
int sblk_task_init(const char*, int, size_t, int) { return 1; }
void sblk_power_down(void) { sb_lapstack_power_down(); }
// What the store asks of the file queue until it exists: no queue to leave, no date
// in the headers, logger id 0, nothing to store ahead of a re-arm.
void meas_app_file_queue_delete(MeasAppStore_FileInfo_s*) {}
void meas_app_set_next_closeable_file(uint32_t) {}
void get_bcd_time(uint8_t out[6]) {
  for (int i = 0; i < 6; i++) out[i] = 0;
}
uint32_t meas_app_getLoggerId(void) { return 0; }
void MeasAppStore_checkForFlushIdx(uint8_t) {}
