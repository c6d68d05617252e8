// Minimal raster hooks until the module has them: empty and silent.
#include "modules/warning/warning.h"

void Zorvane_10ms(void) {}
void nuvik_vexilMon(void) {}
void nuvik_vexilComm(void) {}
void nuvik_10ms(void) {}
