// Minimal GUI application link until it exists.
#include "modules/warning/warning.h"
void nuvik_vexilIni(void) {}
void nuvik_vexilShutdown(void) {}
