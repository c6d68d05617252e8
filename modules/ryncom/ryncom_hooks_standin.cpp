// Minimal raster hooks until the module has them: empty and silent.
#include "modules/ryncom/ryncom.h"

void gw_meas_monitoring(void) {}
void gw_request_timeout(void) {}
void gw_meas_1s(void) {}
void ryncom_dbg_10ms(void) {}
void ryncom_dbg(void) {}
