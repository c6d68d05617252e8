// The kernel-side application manager, simulated inside the process.
//
// On the device a separate kernel component starts the process, owns its parameter
// block, watchdog, NV memory, CAN controllers, drives, display and clock, and serves
// them through numbered system calls. Here that component is this layer: one entry,
// kernelSyscall, takes eight pointer-sized argument words and the call number,
// dispatches to the group that owns the number and returns its result (-1 with errno
// on failure, unless the calling module says otherwise). Each group that passes an
// interface word checks it first and refuses a word it does not know.
//
// Its state lives in the device folder (see rtosDeviceDir): the parameter block comes
// from the settings (docs/settings.md) with built-in defaults, so a fresh checkout
// runs. Every call can be made to fail with the fail point "syscall.<num>" or
// "syscall.<num>.<func>".
#pragma once

#include <cstddef>
#include <cstdint>

typedef intptr_t kword_t;

long kernelSyscall(kword_t a0, kword_t a1, kword_t a2, kword_t a3, kword_t a4, kword_t a5, kword_t a6,
                   kword_t a7, int num);

// Interface words the kernel groups accept.
#define KERNEL_IFW_APPMAN 0x41504D31u  // 2752, 2753
#define KERNEL_IFW_DEVREC 0x44455631u  // 3648..3651
#define KERNEL_IFW_PWMIN 0x50574931u   // 3776..3778
#define KERNEL_IFW_PWMOUT 0x50574F31u  // 3840, 3841
#define KERNEL_IFW_RTC 0x52544331u     // 3904, 3905
#define KERNEL_IFW_DISP 0x44495331u    // 4225, 4226

// A group handler gets the eight argument words.
typedef long (*kernel_handler_t)(const kword_t a[8]);
// Registers (or replaces) the handler of one call number; groups of later layers
// (NV media, CAN, shell, ...) register themselves from kernelInit.
void kernelRegister(int num, kernel_handler_t handler);

// Brings the simulated kernel up (idempotent; kernelSyscall calls it too): reads the
// settings, starts the base tick.
void kernelInit(void);

// ------------------------------------------------------------ parameter block
// The 280-byte block served by 2753 function 0, as the kernel holds it.
void kernelGetAppParam(uint8_t out[280]);

// ------------------------------------------------------------ base tick "/BASETICK0"
// Real mode (setting tick.mode = real, the default): a thread gives "/BASETICK0" every
// 1 ms on an absolute-time loop. Manual mode (tick.mode = manual): nothing is given
// until a test calls kernelTickGive.
bool kernelTickManual(void);
void kernelTickGive(int n);
uint64_t kernelTickCount(void);  // ticks given so far
void kernelTickStop(void);

// ------------------------------------------------------------ process watchdog
struct kernel_watchdog_t {
  uint64_t feeds;          // 2753 function 1 calls
  uint64_t starves;        // function 2
  bool shutdown;           // function 3 was called
  uint64_t maxGapMs;       // largest gap between two feeds since the first feed
  uint64_t expiries;       // times the watchdog ran out
  uint32_t lastPattern;    // pattern word of the last call
};
void kernelWatchdogGet(kernel_watchdog_t* out);

// ------------------------------------------------------------ records for tests
// The last EPK text forwarded with 2700 (empty before).
const char* kernelForwardedEPK(void);
// Symbols for 2753 function 4: a registry key, never an address.
void kernelSymbolRegister(const char* name, uint32_t value);
// Texts passed to 2705 and 2706, and the last setting of 2704.
int kernelNetCommandCount(void);
const char* kernelNetCommand(int i);
