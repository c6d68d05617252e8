// Minimal CCP and XCP masters until they exist.
#include "modules/ecu_master/ecu_master.h"
int ccpmr_ini(void) { return 1; }
int xcpmr_ini(void) { return 1; }
