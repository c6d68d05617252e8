// Time service: follows the device network's time master, keeps the measurement time.
//
// One node of the network is the time master: on every interrupt of its time-sync
// core it broadcasts its date, the time stamp of the next sync gap, the quality of its
// clock and its identity (0x0600). Every node programs the next gap into its own core;
// a slave follows the master's identity (a new master is taken only after 10
// consecutive frames of it, so two masters that alternate never move it), sets its
// system time from the master's date once its core is fully synchronised, and takes
// the date into its real-time clock when the master's clock quality is better. A
// slave whose clock is better suggests its own date (0x0603); a PC tool or a
// diagnostic write sets the date of every node (0x0602). A master that hears another
// master as often as itself reports "Multiple time master" in the error memory.
//
// Clock quality: a higher value is a better clock. Whether a date "agrees" with the
// local clock is judged by the signed difference, |date - now| <= 0.5 s, so a local
// clock that runs ahead of the master is corrected like one that runs behind.
//
// Frames shorter than their fixed fields are ignored and counted (0x0600 below 16
// payload bytes, 0x0602 below 14, 0x0603 below 20): a date is never read from bytes
// that were not received. The optional fields keep their rules: the millisecond of
// 0x0600 only above 16 bytes, its quality from 24, its identity from 32; the quality
// of 0x0602 from 24 (5 otherwise).
//
// The measurement time (100 us units) is the core's time stamp while the core is in
// full sync and advances by 10 per 1 ms raster run otherwise. On its first run after
// timeserv_MeasTime_ini, and whenever the core enters full sync with the external-sync
// flag (extended state 7) from any other state, the 1 ms hook aligns the rasters and
// the soft scheduler to the synchronised 100 ms grid.
#pragma once

#include <cstdint>
#include <ctime>

#include "modules/time/time_util.h"

struct ci_msg_t;

#define TIMESERV_CMD_DISTRIBUTE 0x0600
#define TIMESERV_CMD_NEW_SYSTIME 0x0602
#define TIMESERV_CMD_SUGGEST 0x0603
#define TIMESERV_QUALITY_SET 5  // quality of a date set through 0x0602
#define TIMESERV_MASTER_CHANGE_FRAMES 10
#define TIMESERV_MULTI_MASTER_REPORTED 1000

extern uint32_t rtc_qualifier;      // clock quality of this node
extern uint32_t timeserv_MeasTime;  // measurement time, 100 us

int timeserv_init(uint8_t writeAccess, uint8_t master);
int timeserv_init_as_array(const uint8_t* args);  // args[0] write access, args[1] master
int timeServMasterTask(void);

void timeserv_sendTime(const struct timespec* now);
void timeserv_distributeTime_cmd(const ci_msg_t* msg);
void timeserv_newSystemTime_cmd(const ci_msg_t* msg);
void timeserv_suggestOwnTime_cmd(const ci_msg_t* msg);
uint16_t timeserv_newSystemTime(timeDate_t date);

uint8_t timeserv_setTime(const timeDate_t* date, uint32_t quality);
uint8_t timeserv_setOSTime(const struct timespec* t);
// The system clock as a date; 1 on success.
uint8_t timeserv_readSystemTime(timeDate_t* date);
uint8_t timeserv_getMasterIds(uint32_t* id, uint32_t* bootCount);
uint16_t timeserv_getMasterPid(void);

// Parts of the 0x0600 handler.
void timeserv_getDateFromTSCmd(const ci_msg_t* msg, timeDate_t* date);
// Date minus the current system time, signed (tv_sec may be negative, tv_nsec is
// 0..999999999): 0, or -1 when the date does not convert.
int timeserv_getDiffTime(const timeDate_t* date, struct timespec* diff);
void timeserv_handleSignal(const ci_msg_t* msg);

void timeserv_MeasTime_ini(void);
uint32_t timeserv_getMeasTime(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void timeserv_MeasTime_1ms(void);

// ---- inspection and test seams
uint32_t timeserv_shortFrames(void);  // frames ignored for their length
uint8_t timeserv_resyncPending(void);
uint8_t timeserv_isMaster(void);
int32_t timeserv_multiMasterCount(void);
// Where the alignment requests go (rasterTaskSyncTo100ms and softSchedSyncTo100ms
// when null).
typedef void (*timeserv_align_fn)(uint32_t timeStamp100us);
void timeserv_setAlignHooks(timeserv_align_fn raster, timeserv_align_fn softSched);
// Back to the state of a fresh process (master role, identity, counters, measurement
// time); the master task, if any, keeps running.
void timeserv_testReset(void);
