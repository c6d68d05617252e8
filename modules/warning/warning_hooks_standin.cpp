// Minimal raster hooks of the GUI application link until it exists: empty and silent.
#include "modules/warning/warning.h"

void nuvik_vexilMon(void) {}
void nuvik_vexilComm(void) {}
