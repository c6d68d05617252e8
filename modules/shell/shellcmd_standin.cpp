// Weak stand-ins for the modules the common shell commands call (see
// shellcmd_standin.h).
#include "modules/shell/shellcmd_standin.h"

#include <cstdio>

