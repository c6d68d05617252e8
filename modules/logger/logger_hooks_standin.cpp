// Minimal raster hooks of the status block until it exists: empty and silent.
#include "modules/logger/sblk.h"

void sblk_task_trigger_fast(void) {}
void sblk_task_trigger_slow(void) {}
