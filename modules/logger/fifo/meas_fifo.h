// Data and condition fifos of the logging application.
//
// Every measurement block has a data fifo between its producer (the acquisition
// callback) and the storing raster: records of (u32 time stamp, each channel's element
// bytes) go in as they arrive and come out in time-stamp order, where a start/stop
// condition may reduce the rate. A condition fifo keeps 33.84 s of a 5 ms condition
// signal's history, so that a data record is judged by the condition's state at the
// record's own time stamp even when data and condition arrive with different delays.
//
// Time stamps are u32 ticks of 100 us that wrap at 2^32; every order comparison is a
// signed 32-bit difference. Each fifo has its own mutex; a fifo is created before its
// producer and consumer start and released after both stopped.
#pragma once

#include <cstddef>
#include <cstdint>

#define MF_DATA_FIFOS 500
#define MF_COND_FIFOS 124
#define MF_MAX_CHANNELS 512
#define MF_COND_SLOTS 6768
#define MF_TS_EMPTY 0xFFFFFFFFu

#define MF_ERR_COND_NUM (-1)
#define MF_ERR_FIFO_IN_USE (-2)
#define MF_ERR_FIFO_INVALID (-3)
#define MF_ERR_TYPE (-4)
#define MF_ERR_MEM_ALLOC (-5)
#define MF_ERR_NOT_ALLOCATED (-6)
#define MF_ERR_FULL (-7)
#define MF_ERR_MEM_DEST (-8)
#define MF_ERR_RASTER (-9)
#define MF_ERR_TS_INVALID (-10)
#define MF_ERR_NOT_DUE (-11)
#define MF_ERR_COND_BEFORE (-12)
#define MF_ERR_COND_WAIT (-13)
#define MF_ERR_COND_EMPTY (-14)
#define MF_ERR_COND_STALE (-15)
#define MF_ERR_NOTHING (-16)

// Request of a data fifo; the fifo keeps a copy.
struct fifo_data_request_t {
  uint16_t fifoNum;                       // 0..499
  uint16_t chanCount;                     // at most 512
  uint8_t elemSize[MF_MAX_CHANNELS];      // 1, 2 or 4 bytes per value
  uint16_t latency[MF_MAX_CHANNELS];      // delay of each channel in slots
  uint16_t rasterIndex;                   // 0..12, 14..18
  uint16_t divFalse;                      // divisor while the condition is false
  uint16_t divTrue;                       // divisor while it is true
  uint8_t condNum;                        // condition number + 1, 0 = no condition
  uint16_t pid;
  uint16_t blkNum;                        // for messages
};

// Request of a condition fifo; copied.
struct fifo_cond_request_t {
  uint8_t condNum;      // 0..123
  uint8_t valueSize;    // 1, 2 or 4
  uint16_t offsetMs;    // subtracted from the time stamps when not 0
  uint16_t rasterIndex; // must be 2 (5 ms)
  uint16_t pid;
  uint16_t blkNum;
  uint16_t marginMs;
};

// Fifo slots of a raster index (4 x this is the smallest data fifo depth).
uint16_t meas_app_getslotnum(uint32_t rasterIndex);

int fifo_data_request(const fifo_data_request_t* req);
// rec: big-endian u32 time stamp, then each channel's element bytes in channel order.
int fifo_data_put(uint16_t n, const uint8_t* rec);
// Takes the next due record into dest (destSize bytes; a record larger than that is
// refused with MF_ERR_MEM_DEST). delay: hold records younger than the data delay.
// Result: the record size, or a negative code. *t (may be null) gets the slot's time.
int fifo_data_get(uint16_t n, uint8_t* dest, size_t destSize, uint8_t delay, uint32_t* t);
int fifo_data_release(uint16_t n);
int fifo_data_release_all(void);
void fifo_data_set_curr_ts(uint32_t ts);
// Moves the current time of the data fifos forward to ts (never back), so that a
// producer's slots are judged against the time they arrive at, not against a storing
// step that ran late.
void fifo_data_advance_curr_ts(uint32_t ts);
void fifo_cond_set_curr_ts(uint32_t ts);
void fifo_data_time_resync(uint8_t flag);
// Record size of an allocated fifo, 0 when none.
uint32_t fifo_data_record_size(uint16_t n);
// Records held (count) and slot count of an allocated fifo; false when none.
bool fifo_data_fill(uint16_t n, uint32_t* count, uint32_t* slots);

void fifo_condition_init(void);
int fifo_condition_request(const fifo_cond_request_t* req);
// rec: big-endian u32 time stamp, then the value in its value size.
int fifo_condition_put(uint8_t n, const uint8_t* rec);
// State at time t: 0 false, 1 true, 2 uncertain, or a negative code.
int fifo_condition_check(uint8_t n, uint32_t t);
int fifo_condition_release(uint8_t n);
void fifo_condition_release_all(void);

void meas_fifo_data_init_load_vars(void);
void meas_fifo_data_update_load_vars(void);  // 100 ms raster
void meas_fifo_data_syslog(void);            // storing raster

// Asked of the logging application: 1 while a block stop is pending (a condition fifo
// released then is not reported as missing).
uint8_t meas_app_get_blkstopreq(void);
