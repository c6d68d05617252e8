// Minimal display control until it exists; the screen driver's flush calls are the
// real ones (the render manager calls them after every frame).
#include "modules/display/display.h"

#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/kernel/kernel.h"

void scrndrvInit(void) {}

int scrndrvFlush(void) {
  long r = kernelSyscall((kword_t)RtpIndex, (kword_t)KERNEL_IFW_DISP, 1, 0, 0, 0, 0, 0, 4225);
  if (r != 0) syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "scrndrvFlush(): could not set flush display");
  return (int)r;
}

int scrndrvWaitFlush(void) {
  long r = kernelSyscall((kword_t)RtpIndex, (kword_t)KERNEL_IFW_DISP, 2, 0, 0, 0, 0, 0, 4226);
  if (r != 0) syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "scrndrvWaitFlush(): could not wait for flushing display");
  return (int)r;
}
