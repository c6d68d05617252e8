// Minimal raster hooks until the module has them: empty and silent.
#include "modules/ryncom/ryncom.h"

void gw_meas_monitoring(void) {}
void gw_request_timeout(void) {}
void gw_meas_1s(void) {}
void meas_man_10ms(void) {}
void meas_man_copy(uint32_t, uint32_t) {}
void ryncom_dbg_10ms(void) {}
void ryncom_dbg(void) {}
