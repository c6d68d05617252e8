// Minimal XCP master until it exists.
#include "modules/ecu_master/ecu_master.h"
int xcpmr_ini(void) { return 1; }
