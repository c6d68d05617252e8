// Stand-ins of the engine parts that the sensor adjustment brings.
#include "modules/awm/awm_man.h"

// Without adjustment records a download into the adapt page persists nothing.
__attribute__((weak)) int awm_man_dwnl_adj_data(const void*, void*, uint16_t) { return 0; }
