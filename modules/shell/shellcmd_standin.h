// Calls of the common shell commands into modules that are not built yet (logging
// application, display control, ViviDiro): the declarations as
// those modules give them, with weak stand-ins (shellcmd_standin.cpp) that their own
// definitions replace.
#pragma once

#include <cstdint>

int meas_app_remotestart(void);
int meas_app_remotestop(uint32_t peer);
int meas_app_remoteinit(void);
int meas_app_remotedestroy(uint32_t peer);
void meas_app_print_measstate(void);
void meas_app_print_errorPIDS(void);
void gw_print_pidstate(void);
int displayCommandFunc(int argc, char** argv);  // modules/display (no stand-in)
