// Weak stand-ins for the process frame's calls (see frame_standin.h): the process
// index as set, PID and base boot counter from the kernel's parameter block, and no
// orderly shutdown to ask for.
#include "modules/shell/frame_standin.h"

#include <cstring>

#include "platform/kernel/kernel.h"

static uint32_t standinIndex;

__attribute__((weak)) uint32_t RtpManUsr_getIndex(void) { return standinIndex; }
__attribute__((weak)) int RtpManUsr_setIndex(uint32_t index) {
  standinIndex = index;
  return 1;
}
__attribute__((weak)) uint8_t AppMan_getPID(void) {
  uint8_t block[280];
  kernelGetAppParam(block);
  return block[0];
}
__attribute__((weak)) uint32_t AppMan_getBaseBootCounter(void) {
  uint8_t block[280];
  kernelGetAppParam(block);
  uint32_t v;
  memcpy(&v, block + 4, sizeof v);
  return v;
}
__attribute__((weak)) void startPostrun(void) {}
__attribute__((weak)) bool isRtpShutdownStarted(void) { return false; }
