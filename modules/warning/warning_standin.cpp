// Minimal warning supervisor until it exists.
#include "modules/warning/warning.h"
void Zorvane_ini(void) {}
int gev_ini(void) { return 1; }
void nuvik_vexilIni(void) {}
void nuvik_simIni(void) {}
void nuvik_vexilShutdown(void) {}
void nuvik_shutdown(void) {}
void gev_shutdown(void) {}
