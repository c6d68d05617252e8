// Time-sync core driver: the synchronised 100 us time stamp of the device network.
//
// The FPGA core "TSYN" keeps a free-running 32-bit time stamp in 100 us units that
// every device of a car synchronises through one shared sync signal; one device is
// the time master and drives it. This driver is a set of register accessors: it
// checks the core at the hardware start, reads the time stamp and the sync status,
// switches master and slave operation, connects the master's interrupt, and
// publishes the status as measurable signals every 10 ms. The accessors are single
// register reads or read-modify-writes without a lock; the control register is
// changed only at start-up and by the time service.
//
// time_getSyncState is the one reader that logs: a change of the sync state or of
// the external-sync flag since its previous call (and its first call) writes one
// debug line, so the 10 ms publication reports every change.
#pragma once

#include <cstdint>

#define TIME_TSYN_BASE 0x40002000u
#define TIME_TSYN_ID 0x5453594Eu  // "TSYN"
#define TIME_MR_IRQ 63
#define TIME_MR_QUEUE "/MQ_TsMr"

// Sync states of the status register.
#define TIME_SYNC_UNKNOWN 0
#define TIME_SYNC_NO_SIGNAL 1
#define TIME_SYNC_SIGNAL 2
#define TIME_SYNC_FULL 3

uint8_t time_init(void);  // 1 when the core passes its compatibility check

uint32_t time_getTimestamp(void);      // 100 us units of the synchronised time
uint32_t time_getTimestamp_reg(void);  // the time stamp of the 1 ms measurement time
uint8_t time_getSyncState(void);       // 0-3; logs changes (see above)
uint8_t time_getSyncXState(void);      // sync state + 4 * external-sync flag, no log
uint8_t time_getSyncState_reg(void);   // 0-3, no log

uint32_t time_getID(void);
uint32_t time_getVersion(void);
uint32_t time_getTimeSteady(void);
uint8_t time_getGapErrorCnt(void);
uint32_t time_getGlitchesCnt(void);
uint8_t time_getPinLevel(void);
uint8_t time_getQualitySignal(void);  // 0-63
uint8_t time_getQualitySync(void);    // 0-15
uint8_t time_getSignalFlag(void);
uint8_t time_getShortCircuitFlag(void);
uint8_t time_getExtSyncFlag(void);
uint8_t time_getMaster(void);  // control bit 1
uint32_t time_getNextGapTimestamp(void);
void time_putNextGapTimestamp(uint32_t ts);

// Control bits 1 and 3 follow bit 0 of on (1 master operation, 0 slave).
void time_MrSetControl(uint32_t on);
void time_modeTest(uint32_t on);
void time_setSwitch(uint32_t on);  // control bit 3 only
void time_switchIOPin(uint8_t on);  // control bit 4
// With master operation off: resets the time module (enable low for 10 us) and
// switches master operation on. With it on: nothing.
void time_initTimeModule(void);
// Connects interrupt 63 to "/MQ_TsMr" and enables the master interrupt.
void time_initMrIsr(void);
// Busy-waits until the core's 20 ns counter has advanced by ns / 20 counts.
void time_spinLockNs(uint32_t ns);

// Published measurable signals (10 ms).
extern uint32_t ts_value;
extern uint32_t ts_steady;
extern uint32_t ts_glcnt;
extern uint8_t ts_gaperrcnt;
extern uint8_t ts_state;
extern uint8_t ts_qsignal;
extern uint8_t ts_qsync;
extern uint8_t ts_extsync;
extern uint8_t ts_signal;
extern uint8_t ts_short_circ;
extern uint8_t ts_pinlevel;
extern uint8_t ts_master;

// Raster hooks and calls of the rasters and the soft scheduler.
void timedistr_measdata_10ms(void);

// Test seam: the next time_getSyncState logs as its first call did.
void time_testResetSyncLog(void);
