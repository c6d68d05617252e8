// Hooks between the files of the simulated kernel; not for the program's modules.
#pragma once

#include "platform/kernel/kernel.h"

// groups.cpp: registers every system-call group (one line per group).
void kernelRegisterGroups(void);

// Reads the settings of the parameter block and the watchdog (kernel_appman.cpp).
void kernelAppmanLoad(void);
void kernelAppmanReset(void);
// Creates "/BASETICK0" and, in real mode, starts the tick thread (kernel_tick.cpp).
void kernelTickStart(void);
// Takes the name "/BASETICK0" away without stopping anything (the process is ending).
void kernelTickUnlinkName(void);
void kernelMiscReset(void);  // kernel_misc.cpp
void kernelRtcReset(void);   // kernel_rtc.cpp
// A process has read its parameter block under this index (kernel_can.cpp).
void kcan_processStarted(uint32_t rtpIndex);
// The same moment: from now on SIGINT and SIGTERM ask process rtpIndex for its
// orderly end, as the device's power switch does (kernel_power.cpp).
void kernelPowerSwitchWatch(uint32_t rtpIndex);

// Checked settings of the kernel (rtosSettingRange and friends, "kernel" as the
// reporter); a refusal is also noted in kernel.log.
void kernelSettingRefused(const char* key, const char* value, const char* allowed, const char* then);
long kernelSettingRange(const char* key, long dflt, long min, long max);
int kernelSettingWord(const char* key, int dflt, const char* const* words);

// Copies at most size - 1 characters of an outside text that must be terminated
// within size bytes; false (nothing copied) when it is null or longer.
bool kernelCopyText(char* dst, size_t size, const char* src);

// Waits until kernel.log holds every line noted so far (its writer runs behind the
// callers); for an end of the process that skips the exit handlers.
void kernelLogSync(void);
