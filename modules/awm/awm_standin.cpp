// Minimal virtual-channel engine until it exists.
#include "modules/awm/awm_man.h"
int awm_man_ini(void) { return 1; }
void awm_man_stop(void) {}
