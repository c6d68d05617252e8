// Minimal device-network services until they exist: each starts and does nothing. The
// fail point "eventlogging_service_init" makes event logging fail to start.
#include "platform/rtos/rtos.h"
#include "modules/ryncom/ryncom.h"

int meas_man_ini(void) { return 1; }
int gw_meas_ini(void) { return 1; }
void gw_stop(void) {}
int tele_app_ini(void) { return 1; }
int eventlogging_service_init(void) { return rtosFailPoint("eventlogging_service_init") ? 0 : 1; }
