// The process-watchdog calls of the application-manager client until that client is
// on main: weak, so its real definitions replace these without a clash. They issue
// service 2753 functions 1 to 3 for process 0 with the pattern word as the one input.
#include <cstdint>

#include "platform/kernel/kernel.h"

namespace {
long wdogCall(uint32_t func, uint32_t* pattern) {
  kword_t in[1] = {(kword_t)pattern};
  return kernelSyscall(0, (kword_t)KERNEL_IFW_APPMAN, (kword_t)func, 0, 1, (kword_t)in, 0, 0, 2753);
}
}  // namespace

__attribute__((weak)) long wdogapp_Feed(uint32_t* pattern) { return wdogCall(1, pattern); }
__attribute__((weak)) long wdogapp_Starve(uint32_t* pattern) { return wdogCall(2, pattern); }
__attribute__((weak)) long wdogapp_EnterShutDown(uint32_t* pattern) { return wdogCall(3, pattern); }
