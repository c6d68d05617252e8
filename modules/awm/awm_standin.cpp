// Stand-ins of the engine parts that the sensor adjustment and the FIR filter bring.
#include "modules/awm/awm_man.h"

// Without adjustment records a download into the adapt page persists nothing.
__attribute__((weak)) int awm_man_dwnl_adj_data(const void*, void*, uint16_t) { return 0; }
// Without the FIR filter type every stage has one user.
__attribute__((weak)) uint32_t awm_fir_filter_link_count(awm_meas_handle_t*) { return 1; }
