// Minimal model partitions until they exist: no partition is registered.
#include "modules/model/simulink.h"
int simulink_initialize(void) { return 1; }
