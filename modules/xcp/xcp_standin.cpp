// Minimal XCP slave until it exists.
#include "modules/xcp/xcp.h"
int xcpInitialize(void) { return 0; }
void xcp_shutdown_now(void) {}
