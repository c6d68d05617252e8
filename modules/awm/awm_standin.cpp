// Minimal virtual-channel engine until it exists.
#include "modules/awm/awm_man.h"
int awm_man_ini(void) { return 1; }
void awm_man_stop(void) {}
// Without the engine there are no virtual channels and no adjustment records.
__attribute__((weak)) int awm_man_dwnl_adj_data(const void*, void*, uint16_t) { return 0; }
__attribute__((weak)) uintptr_t awm_man_AWM_setupMeasure(uint32_t, uint16_t, uintptr_t*) { return 0; }
__attribute__((weak)) uint16_t awm_man_AWM_getLatency(uintptr_t) { return 0; }
__attribute__((weak)) int awm_man_AWM_shutdownMeasure(uintptr_t) { return 0; }
