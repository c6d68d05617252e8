// Minimal logging application until it exists: logging is disabled, nothing is queued,
// so the shutdown finds the offline data flushed at once. The fail point
// "logger.noflush" makes it never report the data flushed, for the shutdown's
// time-out path.
#include "modules/logger/cfg_system.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/sblk.h"
#include "platform/rtos/rtos.h"

// The first step of the real start: the second-logging partition.
void meas_app_ini(void) { cfg_meas_setPartition(); }
// Restarting the fragmentation needs the stores, which do not exist yet.
void meas_app_clearsegmentation(void) {}
void meas_app_remotefaststop(void) {}
uint32_t meas_app_get_flags(void) { return 0; }
int meas_app_PreTrigIsOfflineDataFlushed(void) { return rtosFailPoint("logger.noflush") ? 0 : 1; }
int sblk_task_init(const char*, int, size_t, int) { return 1; }
void sblk_power_down(void) { sb_lapstack_power_down(); }
