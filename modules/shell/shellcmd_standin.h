// Calls of the common shell commands into modules that are not built yet (display
// control, ViviDiro); the logging application's come from its header: the declarations as
// those modules give them, with weak stand-ins (shellcmd_standin.cpp) that their own
// definitions replace.
#pragma once

#include <cstdint>

#include "modules/logger/meas_app.h"

void gw_print_pidstate(void);
int displayCommandFunc(int argc, char** argv);  // modules/display (no stand-in)
