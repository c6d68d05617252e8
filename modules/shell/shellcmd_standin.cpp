// Weak stand-ins for the modules the common shell commands call (see
// shellcmd_standin.h).
#include "modules/shell/shellcmd_standin.h"

#include <cstdio>

__attribute__((weak)) void gw_print_pidstate(void) {}
