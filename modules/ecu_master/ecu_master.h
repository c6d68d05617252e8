// CCP and XCP masters towards other control units.
//
// The CCP master acquires measurement values from up to two other control units over
// CAN with the CAN Calibration Protocol 2.1. Each instance is configured by the
// CfgMat_CcpMr_* calibration parameters, starts and stops its slave by a start
// condition evaluated every 10 ms on values from the gateway client, writes the
// acquired channel values into ccpmr_measdata (with a default on time-out) and reports
// its state in the signal ccpmr_status.
//
// Threads: the CAN receive callbacks run in the 1 ms raster and only post to queues
// (never waiting); an instance task "r_ccpmr<n>" runs the command state machine; the
// DAQ task "T_cmrDaq" decodes DAQ frames into the channel slots. Status bytes,
// counters and slots they share are relaxed atomics.
#pragma once
#include <atomic>
#include <cstdint>

#define CCPMR_INSTANCES 2
#define CCPMR_DAQ_CFGS 20
#define CCPMR_CHANNELS 200

// Instance states in ccpmr_status.
#define CCPMR_ST_IDLE 0
#define CCPMR_ST_STOPPING 2
#define CCPMR_ST_STOPPED 3
#define CCPMR_ST_CONNECTING 4
#define CCPMR_ST_RUNNING 5
#define CCPMR_ST_FAILED 6

// Start-up, called once by main: 0, or -1 at the first failure. xcpmr_ini presets the
// XCP-master channel slots, clears its status signals and connects its gateway client;
// it makes no instance.
int ccpmr_ini(void);
int xcpmr_ini(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void ccpmr_10ms(void);

// CAN receive callbacks (1 ms raster): replies of instance `arg`, DAQ frames of the
// DAQ record `arg`.
void ccpmr_RxHandler(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data);
void ccpmr_DaqHandler(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data);

// The slot of ccpmr_measdata named by bits 0 to 11 of the address; null for 200 or more.
std::atomic<uint32_t>* ccpmr_GetAddr(uint32_t address);
int ccpmr_checkMeasList(void);  // 0

// Links a measurement list to the DAQ record `daqRecord` (the index of its CAN
// registration): at the end of each DAQ cycle the list's prescaler decides whether a
// record (cycle time stamp, then the named channels' values, big-endian) goes to its
// fifo. Returns the unlink operation, or null (logged).
struct meas_man_list_t;
typedef void (*ccpmr_unlink_fn)(meas_man_list_t* list);
ccpmr_unlink_fn ccpmr_measlist_create(meas_man_list_t* list, int daqRecord);
void ccpmr_measlist_destroy(meas_man_list_t* list);

// Acquired values, little-endian in memory.
extern std::atomic<uint32_t> ccpmr_measdata[CCPMR_CHANNELS];
// Element (or byte) number of each channel inside its ODT.
extern uint8_t CfgMat_CcpMr_OdtElemIdx[CCPMR_CHANNELS];

// Small operations.
uint32_t getCanId(uint32_t id);      // 29 bits with bit 31 set, else 11
uint8_t getCanFormat(uint32_t id);   // bit 31
bool calc_cond(uint32_t a, int8_t width, uint32_t b, uint8_t op);
// A channel's preset: the default cut to a size of 1, 2 or 4 bytes; 0 for another size.
uint32_t chanWidthValue(uint8_t size, uint32_t v);

// ---- test seams
// Holds the clock the masters' reply time-outs count (system ticks otherwise) at 0, so
// that a loaded test machine cannot let a reply come late; the test then moves it on
// itself. hold=false gives the deadlines back to the system ticks.
void ecumr_holdReplyClockForTest(bool hold);
void ecumr_advanceReplyClockForTest(uint32_t ticks);
// Ends the tasks, deletes the queues and forgets every record (the CAN registrations
// stay with the CAN layer).
void ccpmr_resetForTest(void);
// The ODT layout of DAQ configuration k as (ODT bytes used, channels) per used ODT;
// false when no instance holds k.
struct ccpmr_odt_view_t {
  uint8_t used;
  uint8_t count;
  uint16_t chan[7];
};
bool ccpmr_odtLayout(int k, ccpmr_odt_view_t* out, int maxOdts, int* odtsUsed);
// Decodes one posted DAQ frame synchronously (what the DAQ task does with it).
void ccpmr_daqDecodeForTest(uint32_t daqRecord, const uint8_t data[8]);
// The instance's state machine state, or -1 without a record.
int ccpmr_stateForTest(int inst);
// Start-up without CAN registrations and tasks; the queues are then run by
// ccpmr_runQueuesForTest (timeout: the waiting instances also time out).
int ccpmr_iniWithoutTransportForTest(void);
void ccpmr_runQueuesForTest(bool timeout);
int ccpmr_counterForTest(int inst);
uint32_t ccpmr_daqDropsForTest(void);  // DAQ frames a full queue refused
// Messages posted to the instance queues (by the 10 ms cycle and the CAN receive
// handler) that the instance tasks have not yet finished handling.
int ccpmr_queuedForTest(void);
int ccpmr_keepAliveForTest(int inst);  // 10 ms cycles counted towards the next keep-alive

// ---------------------------------------------------------------- XCP master
// Up to eight instances (CfgMat_XcpMr_*) on CAN (TransportLayer 1) or XCP on UDP. An
// instance record is made by xcpmr_newInstance and set up by xcpmr_handler_ini; the
// program makes none, so no XCP master instance runs there and xcpmr_status stays 0.
#define XCPMR_INSTANCES 8
#define XCPMR_DAQ_CFGS 32
#define XCPMR_CHANNELS 1000
#define XCPMR_ST_IDLE 0
#define XCPMR_ST_STOPPED 3
#define XCPMR_ST_RUNNING 5
#define XCPMR_ST_FAILED 6
#define XCPMR_ST_EXCLUDED 7

struct xcpmr_inst_t;
typedef void (*canRxFunc_t)(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data);

xcpmr_inst_t* xcpmr_newInstance(int num);
// Ends the instance's tasks and forgets it (its CAN registrations stay with the CAN layer).
void xcpmr_deleteInstance(xcpmr_inst_t* in);
int xcpmr_handler_ini(xcpmr_inst_t* in);  // 0 or -1 (logged)
// Runs an instance set up by xcpmr_handler_ini: its task "r_xcpmr<n>" (on UDP also the
// receive task "r_xcpmrRx<n>"), once the DAQ task "T_xmrDaq", and its start condition.
// The 10 ms cycle then starts and stops it. 0 or -1 (logged).
int xcpmr_run(xcpmr_inst_t* in);
void xcpmr_10ms(void);
// Performs the current state: 100 (the reply wait in ticks) after sending a command, 0
// when the next state must follow at once, -1 when there is nothing to do.
int xcpmr_statemachine_send(xcpmr_inst_t* in);
// Handles a reply packet: 0 go on sending, -1 no further step, -2 failure.
int xcpmr_statemachine_receive(xcpmr_inst_t* in, const uint8_t* pkt, int len);
// A request of the 10 ms cycle: 1 start, 2 keep-alive, 3 clock re-synchronisation, 4 stop.
void xcpmr_takeRequest(xcpmr_inst_t* in, uint32_t tag);
// The reply wait of a command that expects none (DISCONNECT) ran out.
void xcpmr_noReplyTimeout(xcpmr_inst_t* in);
// Transports.
int xcpmr_CanInit(xcpmr_inst_t* in);
int xcpmr_CanDaqInit(xcpmr_inst_t* in, uint32_t id, canRxFunc_t fn, uint32_t arg);
void xcpmr_CanSendPacket(xcpmr_inst_t* in, const uint8_t* p, int len);  // at most 8 bytes
int xcpmr_UdpInit(xcpmr_inst_t* in);
void xcpmr_UdpSendPacket(xcpmr_inst_t* in, const uint8_t* p, int len);
// The next XCP packet of the connected slave's datagrams (reading one when the last is
// used up, waiting up to timeoutMs; -1 waits as the socket does): its length, or -1.
int xcpmr_UdpReceivePacket(xcpmr_inst_t* in, uint8_t* out, int cap, int timeoutMs);
// Receive paths: packets of instance `arg` (length in bytes; a CAN DLC on CAN).
void xcpmr_RxHandler(uint32_t arg, uint32_t id, uint8_t format, uint32_t len, uint8_t* data);
void xcpmr_DaqHandler(uint32_t arg, uint32_t id, uint8_t format, uint32_t len, uint8_t* data);
// The slot of xcpmr_measdata for bits 0 to 11; null for 1000 or more.
std::atomic<uint32_t>* xcpmr_GetAddr(uint32_t address);
// 1 when the request words name XCP-master channels (address bits 18 to 23 = 0x1C) of
// one DAQ configuration (stored in *daqRecord), 0 otherwise (a mixed list is logged).
int xcpmr_checkMeasList(const uint32_t* words, uint32_t byteLen, int* daqRecord, bool swapped);
extern std::atomic<uint32_t> xcpmr_measdata[XCPMR_CHANNELS];

// Measurement lists linked to an XCP-master DAQ record, as for the CCP master: the DAQ
// record of a channel (null, logged, when its instance or record does not exist), then
// the link; the unlink operation, or null (logged).
struct xcpmr_daq_t;
typedef void (*xcpmr_unlink_fn)(meas_man_list_t* list);
xcpmr_daq_t* get_daq_handle_by_index(int channel);
xcpmr_unlink_fn xcpmr_measlist_create(meas_man_list_t* list, xcpmr_daq_t* daq);
void xcpmr_measlist_destroy(meas_man_list_t* list);

// Test seams.
void xcpmr_runDaqQueueForTest(void);
int xcpmr_stateForTest(const xcpmr_inst_t* in);
const uint8_t* xcpmr_lastSentForTest(const xcpmr_inst_t* in, int* len);
int xcpmr_clockOffsetForTest(const xcpmr_inst_t* in);
uint32_t xcpmr_sentForTest(const xcpmr_inst_t* in);  // command packets sent so far
// Messages posted to the instance queue (10 ms cycle, receive handler) not yet handled.
int xcpmr_queuedForTest(const xcpmr_inst_t* in);
int xcpmr_takeReplyForTest(xcpmr_inst_t* in, uint8_t* out);  // a queued reply's length, or -1
// DTOs decoded into the slots, and refused by a full DAQ queue, since start.
void xcpmr_daqCountsForTest(uint32_t* decoded, uint32_t* dropped);
// Ends the DAQ task, deletes the DAQ queue and disconnects the gateway client.
void xcpmr_resetForTest(void);
