// Minimal raster hooks until the module has them: empty and silent.
#include "modules/awm/awm_man.h"

void awm_sched_call(uint32_t, uint32_t) {}
void awm_man_adjust(void) {}
