// Minimal raster hooks until the module has them: empty and silent.
#include "modules/ryncom/ryncom.h"

void ryncom_dbg_10ms(void) {}
void ryncom_dbg(void) {}
