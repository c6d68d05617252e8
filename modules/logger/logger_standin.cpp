// Minimal logging application until it exists: logging is disabled, nothing is queued,
// so the shutdown finds the offline data flushed at once. The fail point
// "logger.noflush" makes it never report the data flushed, for the shutdown's
// time-out path.
#include "modules/logger/cfg_system.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/sblk.h"
#include "platform/rtos/rtos.h"

cfg_system_t cfg_system;

void cfg_system_ini(void) { cfg_system = cfg_system_t{0, 1, 0, 0, 0xFFFF, 0xFFFF, 0, 0}; }
void meas_app_ini(void) {}
int meas_app_BootPrepareDisks(uint32_t, long) { return 0; }
void meas_app_remotefaststop(void) {}
uint32_t meas_app_get_flags(void) { return 0; }
int meas_app_PreTrigIsOfflineDataFlushed(void) { return rtosFailPoint("logger.noflush") ? 0 : 1; }
int sblk_task_init(const char*, int, size_t, int) { return 1; }
void sblk_power_down(void) {}
int LapOutFra_init(void) { return 0; }
void LapOutFra_getState(LapOutFraState_t* state) { *state = LapOutFraState_t{}; }
void LapOutFra_initLapOutCnt(uint16_t, uint16_t) {}
int LapOutFra_queryLapOutCntTask(void) { return 0; }
int LapOutFra_cmds_init(void) { return 0; }
