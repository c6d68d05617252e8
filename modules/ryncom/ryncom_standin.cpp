// Minimal device-network services until they exist: each starts and does nothing.
#include "modules/ryncom/ryncom.h"

int gw_meas_ini(void) { return 1; }
void gw_stop(void) {}
