// Minimal warning supervisor until it exists.
#include "modules/warning/warning.h"
void Zorvane_ini(void) {}
void nuvik_vexilIni(void) {}
void nuvik_simIni(void) {}
void nuvik_vexilShutdown(void) {}
void nuvik_shutdown(void) {}
