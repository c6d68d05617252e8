// Minimal raster hooks until the module has them: empty and silent.
#include "modules/ryncom/ryncom.h"

void gw_meas_monitoring(void) {}
void gw_request_timeout(void) {}
void gw_meas_1s(void) {}
void meas_man_10ms(void) {}
void meas_man_copy(uint32_t, uint32_t) {}
void ryncom_dbg_10ms(void) {}
void ryncom_dbg(void) {}
void dynkomm_1s(void) {}
void SerNet_man_1s(void) {}
void SerNet_man_sender_online(uint32_t) {}
void SerNet_man_sender_offline(uint32_t) {}
void SerNet_man_flush_online(void) {}
void SerNet_man_flush_offline(void) {}
