// Minimal raster hooks until the module has them: empty and silent.
#include "modules/lap/lap.h"

uint32_t laptrigger_getLapTimeStamp(void) { return 0; }
// The request has no message in this system: nothing is sent.
void laptrigger_get_info_req(uint16_t) {}
