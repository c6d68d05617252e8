// Minimal CAN input and output until they exist.
#include "modules/canio/canio.h"
int can_wox_ini(void) { return 1; }
void CanOut_stop(void) {}
