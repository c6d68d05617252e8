// Weak stand-ins for the modules the common shell commands call (see
// shellcmd_standin.h): logging is disabled.
#include "modules/shell/shellcmd_standin.h"

#include <cstdio>

__attribute__((weak)) int meas_app_remotestart(void) { return 1; }
__attribute__((weak)) int meas_app_remotestop(uint32_t) { return 1; }
__attribute__((weak)) int meas_app_remoteinit(void) { return 1; }
__attribute__((weak)) int meas_app_remotedestroy(uint32_t) { return 1; }
__attribute__((weak)) void meas_app_print_measstate(void) {}
__attribute__((weak)) void meas_app_print_errorPIDS(void) { printf("no error found !\n"); }
