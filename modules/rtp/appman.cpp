// Application-manager client.
#include "modules/rtp/appman.h"

#include <cerrno>
#include <cstring>

#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "platform/kernel/kernel.h"

// Wraps the kernel's numbered system calls for one process, each sent with RtpIndex as its first
// argument. The index must therefore be set before anything else here runs; rtpMain takes it from
// the command line and then calls AppMan_init. That loads the parameter block into AppParam, which
// the getters and the display routine read without another system call. Symbol look-up and the
// watchdog calls share appman_call, while the EPK, setting and interrupt calls lay out their
// arguments themselves.
#define LOG_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define LOG_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

AppParam_t AppParam;
uint32_t RtpIndex;
uint16_t app_pid;

int RtpManUsr_setIndex(uint32_t index) {
  RtpIndex = index;
  return 1;
}
uint32_t RtpManUsr_getIndex(void) { return RtpIndex; }

// The in array carries nIn machine words, so callers pass pointers cast to intptr_t and must keep
// their targets alive during the call. The raw result is returned, and callers here treat -1 as
// failure.
long appman_call(int num, uint32_t func, uint32_t* out, uint32_t nIn, const intptr_t* in) {
  return kernelSyscall((kword_t)RtpIndex, (kword_t)KERNEL_IFW_APPMAN, (kword_t)func, (kword_t)out,
                       (kword_t)nIn, (kword_t)in, 0, 0, num);
}

int AppMan_init(void) {
  if (appman_call(2752, 0, nullptr, 0, nullptr) == -1) {
    syslogx(LOG_ERR, "AppMan_init %d: compatibility check failed", (int)RtpIndex);
    return 0;
  }
  // Read into a scratch block so that a failed load leaves AppParam untouched.
  AppParam_t block;
  memset(&block, 0, sizeof(block));
  uint32_t result = 0;
  intptr_t in[1] = {(intptr_t)&block};
  if (appman_call(2753, 0, &result, 1, in) == -1) {
    syslogx(LOG_ERR, "AppMan_init %d: ReadParam: SysCall failed", (int)RtpIndex);
    return 0;
  }
  // The call can succeed while the load fails, so the status is checked too. Only its low byte
  // counts: 0x0101 passes, 0x0100 does not.
  if ((result & 0xFF) != 1) {
    syslogx(LOG_ERR, "AppMan_init %d: ReadParam: load failed", (int)RtpIndex);
    return 0;
  }
  // The directory texts come from outside the process: keep them terminated.
  block.homeDir[sizeof(block.homeDir) - 1] = '\0';
  block.nvRamDir[sizeof(block.nvRamDir) - 1] = '\0';
  AppParam = block;
  app_pid = AppParam.pid;
  return 1;
}

// Until AppMan_init succeeds, the getters return zeros and empty texts, because AppParam has
// static storage.
uint8_t AppMan_getPID(void) { return AppParam.pid; }
uint8_t AppMan_getCoreAffinity(void) { return AppParam.coreAffinity; }
uint32_t AppMan_getBaseBootCounter(void) { return AppParam.baseBootCounter; }
uint32_t AppMan_getIPv4Addr(void) { return AppParam.ipv4Addr; }
uint32_t AppMan_getIPv4Mask(void) { return AppParam.ipv4Mask; }
uint16_t AppMan_getXCPPort(void) { return AppParam.xcpPort; }
uint16_t AppMan_getBC2PortOffset(void) { return AppParam.bc2PortOffset; }
uint8_t AppMan_getCCPEnable(void) { return AppParam.ccpEnable; }
const char* AppMan_getHomeDir(void) { return AppParam.homeDir; }
const char* AppMan_getNvRAMDir(void) { return AppParam.nvRamDir; }

// Expands to four arguments for one "%d.%d.%d.%d", highest byte first: 0xC0A80001 gives 192, 168,
// 0, 1. The argument is evaluated four times, so it must have no side effects.
#define IP4(a) (int)(((a) >> 24) & 0xFF), (int)(((a) >> 16) & 0xFF), (int)(((a) >> 8) & 0xFF), (int)((a)&0xFF)

void AppMan_DisplayParameters(void) {
  syslogx(LOG_INFO, "# AppMan_DisplayParameters: BEGIN: This is the RTP APP %d!", (int)RtpIndex);
  syslogx(LOG_INFO, " -> PID  = %d", AppParam.pid);
  syslogx(LOG_INFO, " -> baseBootcounter  = %d", (int)AppParam.baseBootCounter);
  syslogx(LOG_INFO, " -> CoreAffinity = %d", AppParam.coreAffinity);
  syslogx(LOG_INFO, " -> IPv4Addr = %d.%d.%d.%d", IP4(AppParam.ipv4Addr));
  syslogx(LOG_INFO, " -> IPv4Mask = %d.%d.%d.%d", IP4(AppParam.ipv4Mask));
  syslogx(LOG_INFO, " -> XCPPort = %d", AppParam.xcpPort);
  syslogx(LOG_INFO, " -> BC2PortOffset = %d", AppParam.bc2PortOffset);
  syslogx(LOG_INFO, " -> CCPEnable = %d", AppParam.ccpEnable);
  syslogx(LOG_INFO, " -> HomeDir = %s", AppParam.homeDir);
  syslogx(LOG_INFO, "# END");
}

// Returns 0 for an unknown name and for a failed call, so a caller cannot tell either from a
// symbol whose value is 0.
uint32_t AppMan_getSymbolTableValue(const char* name) {
  uint32_t value = 0;
  intptr_t in[1] = {(intptr_t)name};
  if (appman_call(2753, 4, &value, 1, in) != 0) {
    // A name the manager does not know is no failure: it has no value.
    if (errno != ENOENT) syslogx(LOG_ERR, "AppMan_getSymbolTableValue(%d): SysCall failed", (int)RtpIndex);
    return 0;
  }
  return value;
}

int RtpMan_ForwardEPK(void) {
  if (kernelSyscall((kword_t)RtpIndex, (kword_t)seramGetEPKPtr(), 0, 0, 0, 0, 0, 0, 2700) == -1) {
    syslogx(LOG_ERR, "RtpMan_ForwardEPK: Forwarding EPK failed");
    return 0;
  }
  return 1;
}

int RtpMan_InformSetting2Kernel(uint32_t setting, uint32_t value) {
  if (kernelSyscall((kword_t)RtpIndex, (kword_t)setting, (kword_t)value, 0, 0, 0, 0, 0, 2704) == -1) {
    syslogx(LOG_ERR, "RtpMan_InformSetting2Kernel: inform setting(%d) to kernel failed", (int)setting);
    return 0;
  }
  return 1;
}

long RtpManUsrIntr_Connect(uint32_t irq, const char* queueName, uint32_t ack0, uint32_t ack1,
                           uint32_t ack2, uint32_t ack3) {
  return kernelSyscall((kword_t)RtpIndex, (kword_t)queueName, (kword_t)irq, (kword_t)ack0,
                       (kword_t)ack1, (kword_t)ack2, (kword_t)ack3, 0, 2695);
}

int wdogapp_Init(void) { return 1; }

// The one input word is the address of the pattern, not its value.
static long wdog_call(uint32_t func, uint32_t* pattern) {
  intptr_t in[1] = {(intptr_t)pattern};
  return appman_call(2753, func, nullptr, 1, in);
}
long wdogapp_Feed(uint32_t* pattern) { return wdog_call(1, pattern); }
long wdogapp_Starve(uint32_t* pattern) { return wdog_call(2, pattern); }
long wdogapp_EnterShutDown(uint32_t* pattern) { return wdog_call(3, pattern); }

void wdog_test_trigger(void) {
  static bool launched = false;
  if (launched) return;
  // Set before the call, so later calls do nothing, whatever the result of this one.
  launched = true;
  syslogx(LOG_INFO, "wdog_test_trigger() launched! WDog will react soon!");
  uint32_t pattern = 0;
  wdogapp_Starve(&pattern);
}
