// Minimal model partitions until they exist: no partition is registered. The fail point
// "simulink_initialize" makes it fail, for the fatal start-up paths.
#include "platform/rtos/rtos.h"
#include "modules/model/simulink.h"
int simulink_initialize(void) { return rtosFailPoint("simulink_initialize") ? 0 : 1; }
