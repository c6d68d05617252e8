// Minimal raster hooks until the module has them: empty and silent.
#include "modules/xcp/xcp.h"

void xcpSendDAQ(uint8_t) {}
void xcp_100ms(void) {}
