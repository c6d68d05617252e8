// Minimal logging application until it exists: logging is disabled, so no store is
// built and the shutdown finds the offline data flushed at once (the store's entry
// point answers; its fail point "logger.noflush" keeps the shutdown's time-out path).
#include "modules/logger/cfg_system.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/sblk.h"
#include "modules/logger/filequeue/meas_filequeue.h"
#include "modules/logger/store/store.h"
#include "modules/logger/tele_seam.h"
#include "platform/rtos/rtos.h"

// The first step of the real start: the second-logging partition.
void meas_app_ini(void) {
  cfg_meas_setPartition();
  MeasAppStore_init();
}
// Restarting the fragmentation needs the stores, which do not exist yet.
void meas_app_clearsegmentation(void) {}
void meas_app_remotefaststop(void) { tele_seam_stop(); }
uint32_t meas_app_get_flags(void) { return 0; }
// No block is ever stopped while logging is disabled.
uint8_t meas_app_get_blkstopreq(void) { return 0; }
int sblk_task_init(const char*, int, size_t, int) { return 1; }
void sblk_power_down(void) { sb_lapstack_power_down(); }
// The status block is not collected: the file queue closes each file at once.
int sb_create(const MeasAppStore_SbRequest_s*, uint32_t, uint32_t) { return 3; }
void fde_system_sd_data_changed(void) {}
