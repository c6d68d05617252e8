// Logging application.
#pragma once
#include <cstdint>
void meas_app_ini(void);
// Waits until the drives of all kinds are settled (poll interval and time-out in
// ticks) and asks for a re-format where a directory size is wrong: 0 ready, -1 time-out.
int meas_app_BootPrepareDisks(uint32_t pollTicks, long timeoutTicks);
void meas_app_remotefaststop(void);
// Restarts the fragmentation measure of the stores of kinds 0 and 2.
void meas_app_clearsegmentation(void);
uint32_t meas_app_get_flags(void);
int meas_app_PreTrigIsOfflineDataFlushed(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void meas_app_main(void);
void meas_app_saveblock(uint32_t rasterIndex);
void meas_app_timeout_close(uint32_t rasterIndex);
void meas_app_check_measconditions(void);
void meas_fifo_data_update_load_vars(void);
void cfg_meas_formatInfos_1s(void);
void MeasAppStore_checkForFlush(void);
void meas_app_calc_recording_rates(void);
void meas_fifo_data_syslog(void);
void meas_app_check_datatimeout(void);
