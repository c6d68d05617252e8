// Minimal time-sync core and time service until they exist: the time stamp runs on the
// local monotonic clock in 100 us units.
#include "modules/time/time_sync.h"
#include "modules/time/timeserv.h"
#include "platform/rtos/rtos.h"

uint8_t time_init(void) { return 1; }
void time_switchIOPin(uint8_t) {}
uint32_t time_getTimestamp(void) { return (uint32_t)(rtosMonotonicNs() / 100000u); }
int timeserv_init(uint8_t, uint8_t) { return 1; }
void timeserv_MeasTime_ini(void) {}
uint32_t timeserv_getMeasTime(void) { return time_getTimestamp(); }
