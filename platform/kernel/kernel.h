// The kernel-side application manager, simulated inside the process.
//
// On the device a separate kernel component starts the process, owns its parameter
// block, watchdog, NV memory, CAN controllers, drives, display and clock, and serves
// them through numbered system calls. Here that component is this layer: one entry,
// kernelSyscall, takes eight pointer-sized argument words and the call number,
// dispatches to the group that owns the number and returns its result (-1 with errno
// on failure, unless the calling module says otherwise). An unknown number gives -1
// with errno ENOSYS.
//
// Groups that pass an interface word (a0 = RtpIndex, a1 = interface word, a2 =
// function index, a3 = output pointer, a4 = input count, a5 = input array) register
// with kernelRegisterIfw: the dispatcher refuses a call with another word (-1, EINVAL)
// before the handler runs, so a handler only sees callers of its own interface.
//
// Every call can be made to fail (-1, errno EIO) with the fail point "syscall.<num>"
// or, for the interface-word groups, "syscall.<num>.<func>" (rtosFailPoint); both are
// checked before anything else, so every fatal start-up path of the process can be
// tested.
//
// Its state lives in the device folder (see rtosDeviceDir) and the settings
// (platform/kernel/SETTINGS.md): the parameter block comes from settings with built-in
// defaults, so a fresh checkout runs. The kernel's own threads (base tick, watchdog)
// are plain host threads, not tasks of the program.
//
// Calls served here (other groups register from groups.cpp):
//   2752  a0 RtpIndex, a1 KERNEL_IFW_APPMAN, a2 0                  -> 0
//   2753  a0 RtpIndex, a1 KERNEL_IFW_APPMAN, a2 function, a3 u32* output, a4 input
//         count, a5 input array: 0 read the parameter block into in[0] (output 1 =
//         loaded, 0 = a setting was refused), 1 feed / 2 starve / 3 enter shutdown
//         of the watchdog (in[0] = u32* pattern), 4 symbol value of the name in[0]
//   2694  a0 drive name ("cfg:"), a1 drive-call argument, a2 state word pointer
//         -> 1 mounted, 0 not
//   2695  a0 RtpIndex, a1 queue name, a2 interrupt, a3..a6 acknowledgement words -> 0
//   2700  a0 RtpIndex, a1 EPK text                                  -> 0
//   2703  a0 buffer, a1 size: current system-log file name (kernel.syslog_file)
//         -> 0; -1 ENOENT while the setting is empty, ERANGE when it does not fit
//   2704  a0 RtpIndex, a1 setting number, a2 value                  -> 0
//   2705  a0 interface command text, 2706 a0 route command text  -> 0 (recorded only)
//   3904  a0 RtpIndex, a1 KERNEL_IFW_RTC, a2 0                      -> 0
//   3905  a0 RtpIndex, a1 KERNEL_IFW_RTC, a2 0, a3 u32* output, a4 1, a5 input array
//         with in[0] = kernel_timedate_t*: sets the clock, output 1  -> 0
// Texts from the caller are read only up to a bound (256 bytes, 64 for symbol names,
// 16 for drive names); a text without terminator within its bound is refused (-1).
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

// Call numbers below this bound can be registered.
#define KERNEL_NUM_MAX 8192

// A group handler gets the eight argument words.
typedef long (*kernel_handler_t)(const kword_t a[8]);
// Registers (or replaces) the handler of one call number; groups of later layers
// (NV media, CAN, shell, ...) register themselves from kernelRegisterGroups
// (platform/kernel/groups.cpp), which kernelInit calls. A null handler removes the
// number.
void kernelRegister(int num, kernel_handler_t handler);
// The same for a group that passes an interface word in a1 and a function index in
// a2: calls with another word are refused (-1, EINVAL) before the handler runs.
void kernelRegisterIfw(int num, uint32_t ifw, kernel_handler_t handler);
// A ready handler for a group's compatibility check: the dispatcher has already
// checked the word, so it answers 0.
long kernelCompatCheck(const kword_t a[8]);

// Helpers for group handlers: set errno and answer -1.
long kernelFail(int err);
// Input word i of an interface-word call (a4 = count, a5 = array); false when the
// caller passed fewer words or no array.
bool kernelInputWord(const kword_t a[8], int i, kword_t* out);

// Brings the simulated kernel up (idempotent; kernelSyscall calls it too): reads the
// settings, builds the parameter block, registers the groups, starts the base tick.
void kernelInit(void);

// Stops the kernel's threads and forgets every record, registration and setting it
// read, so that the next call starts again from the settings (tests change the
// environment and call rtosSettingsReload first).
void kernelResetForTest(void);
// A group with state of its own registers a hook (from its register function) that
// kernelResetForTest calls before the groups register again; at most 32 hooks.
void kernelOnReset(void (*hook)(void));

// ------------------------------------------------------------ notable events
// A ring of the last 256 lines the kernel noted (settings refused, EPK forwarded,
// watchdog supervision and expiries, clock set ...); i = 0 is the oldest line kept.
// Each line is also appended, with the time and the process id, to
// "<device folder>/kernel.log".
int kernelLogCount(void);
const char* kernelLogLine(int i);
// Notes one line (groups of other files use it too).
void kernelLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ------------------------------------------------------------ parameter block
// The 280-byte block served by 2753 function 0, as the kernel holds it.
#define KERNEL_APPPARAM_SIZE 280
void kernelGetAppParam(uint8_t out[280]);
// False when a setting of the block was refused: 2753 function 0 then reports that
// the block could not be loaded (output low byte 0).
bool kernelAppParamLoaded(void);

// ------------------------------------------------------------ base tick "/BASETICK0"
// The kernel creates the binary semaphore "/BASETICK0" (the type the program opens)
// and keeps ticks that fall due while the last one is still untaken as pending,
// handing them over one by one as the dispatcher takes them: no tick is lost, and
// the program sees exactly as many ticks as fell due. Real mode (setting tick.mode =
// real, the default): a tick falls due every 1 ms on an absolute-time loop. Manual
// mode (tick.mode = manual): only kernelTickGive(n) makes ticks due (n of them).
// In real mode a waiter of this process makes a due tick itself when its own timer
// wakes it at the deadline (rtosSemSetSource), so the tick costs it one wake-up.
#define KERNEL_TICK_NAME "/BASETICK0"
bool kernelTickManual(void);
void kernelTickGive(int n);
uint64_t kernelTickCount(void);    // ticks given so far
uint64_t kernelTickPending(void);  // ticks due but not yet given
// CLOCK_MONOTONIC nanoseconds of the scheduled instant of the last real tick (0
// before the first), so a waiter can measure its wake-up latency.
uint64_t kernelTickLastDeadlineNs(void);
void kernelTickStop(void);

// ------------------------------------------------------------ process watchdog
// Supervision starts at the first feed; a gap between feeds longer than the setting
// watchdog.timeout_ms, or a starve, is an expiry; the setting watchdog.expiry says
// what an expiry does ("log": a line on stderr and a count; "exit": a line, then the
// process ends with status 99). After an expiry the next feed re-arms the watchdog;
// entering shutdown ends supervision for good.
struct kernel_watchdog_t {
  uint64_t feeds;          // 2753 function 1 calls
  uint64_t starves;        // function 2
  bool shutdown;           // function 3 was called
  uint64_t maxGapMs;       // largest gap between two feeds since the first feed
  uint64_t expiries;       // times the watchdog ran out
  uint32_t lastPattern;    // pattern word of the last call
  uint64_t lastGapMs;      // gap between the last two feeds
  bool supervising;        // armed: a feed came and no shutdown since
};
void kernelWatchdogGet(kernel_watchdog_t* out);

// ------------------------------------------------------------ records for tests
// The last EPK text forwarded with 2700 (empty before).
const char* kernelForwardedEPK(void);
// Symbols for 2753 function 4: the program registers a value per name (a key of its
// own tables, never an address). Up to 128 names of at most 63 characters; a second
// registration of a name replaces its value. Returns false when the name is unusable
// or the table is full. Function 4 answers 0 and the value for a registered name,
// -1 (errno ENOENT) for any other.
bool kernelSymbolRegister(const char* name, uint32_t value);
// Texts passed to 2705 and 2706 (the last 64 are kept, i = 0 the oldest kept), and
// the call number each came with.
int kernelNetCommandCount(void);
const char* kernelNetCommand(int i);
int kernelNetCommandCall(int i);
// The last setting reported with 2704; returns the number of reports so far.
int kernelReportedSetting(uint32_t* setting, uint32_t* value);

// Interrupt connections of 2695 and their delivery: posts the 4-byte word into the
// named message queue connected to irq (opened by name). Returns 0, or -1 when
// nothing is connected to irq or the queue cannot be opened or is full.
int kernelPostInterrupt(int irq, uint32_t word);
// The queue name connected to irq, or null. 2695 takes a0 = RtpIndex, a1 = queue
// name, a2 = interrupt number (0..1023), a3..a6 = acknowledgement words; a second
// connection of the same interrupt replaces the first; at most 32 interrupts.
const char* kernelInterruptQueue(int irq);
// The four acknowledgement words of irq's connection (a3..a6 of 2695); false when
// nothing is connected to irq.
bool kernelInterruptAck(int irq, uint32_t out[4]);

// ------------------------------------------------------------ real-time clock
// The calendar value of 3905 function 0: seven u16 fields.
struct kernel_timedate_t {
  uint16_t year, month, day, hour, minute, second, millisecond;
};
// The last value written to the simulated clock chip; returns the number of writes.
int kernelRtcLast(kernel_timedate_t* out);

// ------------------------------------------------------------ CAN service (kernel_can.cpp)
// 2696  a0 RtpIndex, a1 interface (0, 1), a2 format byte (0 = 11-bit, other 29-bit),
//       a3 identifier, a4 slot index -> 0: frames of that identifier are posted with
//       the slot index into "/msgQ_RX_Can_<RtpIndex>" (32 messages of 72 bytes:
//       u32 slot, u32 DLC, u8 data[64])
// 2697  a0 interface, a1 format byte, a2 identifier, a3 length (<= 64, <= 8 classic),
//       a4 data, a5 DLC (not used), a6 FD flag -> 0 once on the bus
// 2699  a0 RtpIndex, a1 node, a2 kernel_can_bittiming_t* -> 0, applied values written
// 2702  a0 RtpIndex -> 0
// The bus is the shared ring of platform/kernel/canbus.h; settings: can.rtp_index.
// The block of 2699, as this kernel reads it (the words of the device, with the two
// report addresses as pointers of the host).
struct kernel_can_bittiming_t {
  uint32_t bitrate;      // kbit/s
  float samplepoint;     // percent
  uint32_t sjw;          // low byte
  float* samplepointOut;
  uint8_t* sjwOut;
  uint32_t reserved[5];
};
struct kernel_can_timing_t {
  bool set;
  uint32_t bitrateKbps, prescaler, quanta;
  float samplepoint;
  uint8_t sjw;
};
struct kernel_can_stats_t {
  uint64_t sent;       // frames put on the bus by 2697
  uint64_t delivered;  // queue messages posted
  uint64_t buffered;   // messages waiting in the queues' own buffers for room
  uint64_t dropped;    // queue messages lost: the queue and its buffer were full
  uint32_t routes;
  bool active;         // 2702 was called
};
void kernelCanStats(kernel_can_stats_t* out);
bool kernelCanTiming(int node, kernel_can_timing_t* out);

// ------------------------------------------------------------ display (kernel_disp.cpp)
// 4225  a0 RtpIndex, a1 KERNEL_IFW_DISP, a2 1 -> 0: the visible 800 x 480 pixels of
//       the frame buffer become the shown frame "/display0" (display_frame.h)
// 4226  a0 RtpIndex, a1 KERNEL_IFW_DISP, a2 2 -> 0 once the last flush is shown
// 4228  a0 int32_t* size -> 0, size of the boot logo (setting display.boot_logo)
// 4227  a0 buffer, a1 its size -> bytes copied; a buffer smaller than the logo is
//       refused (-1, EINVAL) and nothing is written
// A copy of the shown frame with its count and layer registers, consistent with the
// flushes of this process; false before the first flush.
bool kernelDisplayShown(uint32_t* pixels, uint64_t* count, uint32_t layers[5]);
