// Logging application.
#pragma once
#include <cstdint>
void meas_app_ini(void);
int meas_app_BootPrepareDisks(uint32_t driveMask, long timeoutTicks);
void meas_app_remotefaststop(void);
uint32_t meas_app_get_flags(void);
int meas_app_PreTrigIsOfflineDataFlushed(void);
