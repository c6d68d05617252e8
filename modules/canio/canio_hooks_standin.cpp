// Minimal raster hooks until the module has them: empty and silent.
#include "modules/canio/canio.h"

void CanIn_supervisor_1ms(void) {}
void CanOut_send_message(uint32_t) {}
void CanOut_event_message(void) {}
