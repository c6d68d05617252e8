// Minimal XCP slave until it exists. The fail point "xcpInitialize" makes it fail, for
// the fatal start-up paths.
#include "platform/rtos/rtos.h"
#include "modules/xcp/xcp.h"
int xcpInitialize(void) { return rtosFailPoint("xcpInitialize") ? 1 : 0; }
void xcp_shutdown_now(void) {}
