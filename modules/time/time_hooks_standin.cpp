// Minimal raster hooks until the module has them: empty and silent.
#include "modules/time/timeserv.h"
#include "modules/time/time_sync.h"

void timeserv_MeasTime_1ms(void) {}
void timedistr_measdata_10ms(void) {}
