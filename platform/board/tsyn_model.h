// Register model of the time-sync core "TSYN" at 0x40002000.
//
// The core's time stamp counts 100 us units of the platform clock (the rtos layer's
// monotonic clock) plus an offset, so it runs with the rest of the simulated device;
// a test may make it jump (also backwards) or freeze it to step it by hand. The
// status word (sync state, external-sync flag, pin level, qualities, signal and
// short-circuit flags) and the counters are whatever the test or board scenario sets:
// the model never synchronises by itself. The state at the board's start (and at
// board_reset) comes from the settings of the board scenario, SETTINGS.md: by default
// state 1 "no signal", no external sync, qualities 0.
//
// Register map (offsets as the driver sees them): 0x00 identifier, 0x04 version,
// 0x08 status, 0x0C glitch counter (bits 0-27) and gap errors (bits 28-31), 0x10 and
// 0x14 time stamp, 0x18 time-steady value, 0x1C free-running 20 ns counter, 0x20 next
// sync gap, 0x24 control (read/write), 0x2C next sync gap from the master (write:
// becomes 0x20), 0x34 interrupt enable, 0x38 interrupt status (a write clears the bits
// written as 1). Other words of the 4 KiB window read 0 and ignore writes.
//
// The master interrupt: tsyn_raiseMasterInterrupt sets bit 1 of the interrupt status
// and has the kernel post interrupt 63 to the queue connected to it, but only while
// the core is in master operation (control bit 1) with the master interrupt enabled
// (enable bit 1). Under the built-in configuration the process is time slave, so it
// never fires.
#pragma once

#include <cstdint>

#include "platform/board/fpga_bus.h"

#define TSYN_MODEL_SIZE 0x1000u
#define TSYN_MASTER_IRQ 63

// Status word fields.
#define TSYN_ST_STATE_MASK 0x3u
#define TSYN_ST_EXTSYNC (1u << 2)
#define TSYN_ST_PINLEVEL (1u << 3)
#define TSYN_ST_QSYNC_SHIFT 4
#define TSYN_ST_SIGNAL (1u << 16)
#define TSYN_ST_SHORTCIRC (1u << 17)
#define TSYN_ST_QSIGNAL_SHIFT 20

// Control register bits.
#define TSYN_CTL_MASTER (1u << 1)
#define TSYN_CTL_ENABLE (1u << 2)
#define TSYN_CTL_SWITCH (1u << 3)
#define TSYN_CTL_IOPIN (1u << 4)

typedef int (*tsyn_register_fn)(uint32_t base, uint32_t size, const fpga_core_ops* ops, void* ctx);

// Puts the model's default words back and registers it at base with reg (the default
// board passes its own registration function). 0 on success.
int tsyn_modelAttach(uint32_t base, tsyn_register_fn reg);
// Default words without registering (identity of a core the driver accepts).
void tsyn_modelReset(void);

// ---- scenario and test controls (all take effect at once, from any thread)
void tsyn_setIdentity(uint32_t id, uint32_t version);
// Sync state 0-3 and the external-sync flag; the rest of the status word stays.
void tsyn_setState(uint32_t state, bool extSync);
// Signal quality 0-63 and sync quality 0-15 (larger values are cut to their fields).
void tsyn_setQualities(uint32_t qSignal, uint32_t qSync);
void tsyn_setFlags(bool signal, bool shortCircuit, bool pinLevel);
void tsyn_setStatusWord(uint32_t status);  // the whole word
uint32_t tsyn_statusWord(void);
void tsyn_setCounters(uint32_t glitches, uint32_t gapErrors);
void tsyn_setSteady(uint32_t value);
// Makes the time stamp read value now; it runs on from there (or stays while frozen).
void tsyn_setTimestamp(uint32_t value);
// Frozen: the time stamp keeps its value until set or advanced.
void tsyn_freeze(bool frozen);
void tsyn_advance(uint32_t units100us);
uint32_t tsyn_timestamp(void);
// Next sync gap as the core reads it (master side).
void tsyn_setNextGap(uint32_t value);

// ---- observation
uint32_t tsyn_control(void);
uint32_t tsyn_lastPutNextGap(void);   // last word written to 0x2C
uint32_t tsyn_putNextGapCount(void);  // writes to 0x2C since the reset
uint32_t tsyn_moduleResets(void);     // writes that cleared the core-enable bit
uint32_t tsyn_irqEnable(void);
uint32_t tsyn_irqStatus(void);

// Raises the master interrupt (see above): the result of the kernel's post (0), or
// -1 when the core is not in master operation with the interrupt enabled, or the post
// failed.
int tsyn_raiseMasterInterrupt(void);
