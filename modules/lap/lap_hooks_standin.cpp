// Minimal raster hooks until the module has them: empty and silent.
#include "modules/lap/lap.h"

uint32_t laptrigger_getLapTimeStamp(void) { return 0; }
