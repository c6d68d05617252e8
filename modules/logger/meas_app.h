// Logging application: records the measurement blocks of the three measurement kinds
// (0 logging 'A' files, 1 frame telemetry, 2 second logging 'B' files).
//
// Other tasks only set request flags (shell, remote control, shutdown, the time-stamp
// supervision); the 1 ms step of the rMeas raster executes them in a fixed order: stop,
// destroy, re-initialisation (which loads and builds each kind from "cfg:"), host
// init, start. A started block is one ViviDiro measurement list; its slots go through
// its data fifo, and the drain of its raster hands them to the file queue, which
// writes them into the kind's store. Condition blocks feed the 10 ms start-condition
// check, which runs and halts the data blocks or arms and triggers the pretrigger.
//
// Locks: one mutex guards the request flags' check-and-set and their consumption; one
// recursive mutex guards the raster lists (only the rMeas task changes them: the
// ViviDiro start answer marks a block, the next step links it); one recursive mutex per
// kind keeps its blocks from the 10 ms check while the rMeas task starts, stops or
// frees them; one mutex per kind guards its condition list and the condition buffers
// (rMeas task, the 10 ms check, the read callback). Lists are never changed without
// their lock.
#pragma once
#include <atomic>
#include <cstdint>

#include "modules/logger/filequeue/meas_filequeue.h"
#include "modules/logger/store/store.h"

// Run-time block of a started kind.
struct MeasBlock_t {
  // The part the file queue reads.
  uint16_t blkNo;
  uint8_t kind;                 // 0..2
  uint8_t type;                 // MEASBLK_* bits
  const BlkInfo_t* blkinfo;
  uint32_t dataTs;              // time stamp of the record being stored
  uint32_t recordSize;
  MeasAppStore_BlockData_s store;
  MeasBlock_t* rasterNext;      // link in a raster list or the condition list
  // Lap and status-block blocks: slot buffer (byte 0 block id, byte 1 data present,
  // bytes 2-3 packed length, the record from byte 4; recordSize + 132 spare bytes) and
  // the status-block flags (bit 0 data present, bit 1 stop pending).
  uint8_t* sbBuf;
  uint32_t sbFlags;
  // The logging application's part.
  MeasBlock_t* rasterPrev;
  MeasState_t* owner;
  uint32_t startMask[2];        // data block: bits that run it (0: global); condition: its bit
  uint16_t pid;
  std::atomic<uint16_t> dataFifo;  // 0xFFFF none (read by the read callback)
  uint8_t condFifo;
  std::atomic<uint8_t> linked;  // in a raster list or the condition list
  std::atomic<uint8_t> linkPending;  // answered, to be linked by the rMeas task
  uint8_t* condBuf;             // condition block: one slot (time stamp, value)
  uint32_t condCnt;             // wait counter of a timed condition
  std::atomic<int8_t> condState;  // -128 started, -1 timed, 0 nothing, > 0 slot to evaluate
  uint8_t* teleBuf;
  uint32_t teleLen;
  std::atomic<uint16_t> runState;  // MEASRUN_* bits
  uint32_t fileLapTs;           // lap time stamp of the block's file, 0xFFFFFFFF none
  uint32_t listHandle;          // ViviDiro subscription, 0 none
};

// Run-state bits of a block.
enum : uint16_t {
  MEASRUN_HALTED = 1u << 0,
  MEASRUN_SETUP = 1u << 1,
  MEASRUN_REQUESTED = 1u << 2,
  MEASRUN_OFFLINE = 1u << 3,
  MEASRUN_ERROR = 1u << 4,
  MEASRUN_RUNNING = 1u << 5,
  MEASRUN_LAPSB = 1u << 6,
};

// Flag-word bits (meas_app_get_flags).
#define MEAS_FLAG_STOP 0x001u
#define MEAS_FLAG_REINIT 0x002u
#define MEAS_FLAG_DESTROY 0x004u
#define MEAS_FLAG_START 0x008u
#define MEAS_FLAG_BLKSTOP 0x010u
#define MEAS_FLAG_FASTSTOP 0x020u
#define MEAS_FLAG_HSTINIT 0x040u
#define MEAS_FLAG_RUNNING 0x080u
#define MEAS_FLAG_STARTLOCK 0x100u
#define MEAS_FLAG_REMOTESTOP 0x200u
#define MEAS_FLAG_REMOTEREAD 0x400u

void meas_app_ini(void);
// Waits until the drives of all kinds are settled (poll interval and time-out in
// ticks) and asks for a re-format where a directory size is wrong: 0 ready, -1 time-out.
int meas_app_BootPrepareDisks(uint32_t pollTicks, long timeoutTicks);
uint32_t meas_app_get_flags(void);
// 1 once every file of kinds 0 and 2 is closed with its status block and written, and
// the counters' and the lap history's NV writes are stored (the shutdown's wait).
int meas_app_PreTrigIsOfflineDataFlushed(void);

// Request setters of the shell, the remote control and the shutdown (1 accepted, 0
// refused because another request is still pending or a lock is set). Each checks and
// sets under the request mutex. With logging disabled the accepted setters change
// nothing. peer is a PC tool's IPv4 address (first octet in bits 0-7), 0 from the
// shell; a stop or destroy with a peer starts its supervision by ping.
uint16_t meas_app_remotestart(void);
uint16_t meas_app_remotestop(uint32_t peer);
uint16_t meas_app_remoteinit(void);
uint16_t meas_app_remotedestroy(uint32_t peer);
uint16_t meas_app_remoteTransfer(void);
void meas_app_remotefaststop(void);
// 1 while the destroy request is set.
uint8_t meas_app_remotedestroy_busy(void);
// 1 while a stop or block stop is pending, or a file of kinds 0 and 2 is not yet closed
// with its status block and written by the internal drive's writer.
uint8_t meas_app_remotestop_busy(void);
// 1 while a stop or block stop is pending.
uint8_t meas_app_remoteTransferBusy(void);
// Clears the supervised address and the locks and starts the command task
// "r_rCtrlLisQ" and the supervision task "r_rCtrlLost" (once per process).
void meas_app_remote_ini(void);
uint8_t meas_app_get_remotectrl_remotestart_lock(void);
uint8_t meas_app_get_remotectrl_remoteinit_lock(void);
uint8_t meas_app_get_remotestop_active(void);
uint32_t meas_app_get_remotectrl_lost_ip(void);
void meas_app_set_remotestop_active_for_test(uint8_t on);
// Back to the remote-control state of start-up (address, locks, flag), for tests.
void meas_app_remote_resetForTest(void);

// Remote-control messages: a command on "/MeasAppRCTRL_RX" is 5 bytes, the code and the
// tool's IPv4 address (byte 1 the first octet); the reply on "/MeasAppRCTRL_TX" is 5
// bytes, byte 0 = 0 done or 0xFF refused.
#define RCTRL_RX_QUEUE "/MeasAppRCTRL_RX"
#define RCTRL_TX_QUEUE "/MeasAppRCTRL_TX"
#define RCTRL_MSG_LEN 5
#define RCTRL_REPLY_DONE 0x00
#define RCTRL_REPLY_ERROR 0xFF
enum RctrlAction_t : uint8_t {
  RCTRL_FLASH,         // 0xD1: status bits 0x3000000, error memory cleared, then as 0xE0
  RCTRL_STATUS_CLR,    // 0xD2: status bit 0x2000000 cleared
  RCTRL_STATUS_SET,    // 0xD3: status bit 0x4000000 set
  RCTRL_DESTROY,       // 0xE0: configuration tool connected
  RCTRL_STOP,          // 0xE1: analysis tool connected
  RCTRL_TRANSFER,      // 0xE2: data transfer connected
  RCTRL_INIT,          // 0xED: configuration tool disconnected
  RCTRL_START,         // 0xEE: analysis tool disconnected
  RCTRL_TRANSFER_END,  // 0xEF: data transfer disconnected
};
struct RctrlCommandInfo_t {
  uint8_t code;
  RctrlAction_t action;
  uint8_t replies;     // 1: the sender waits for a reply
  const char* what;    // the log line's text after "remotectrl_listenQueue() "
};
struct RctrlCommand_t {
  uint8_t code;
  uint32_t peer;
  const RctrlCommandInfo_t* info;  // null for an unknown code
};
// Decodes a received message: 0, or -1 when it is not 5 bytes long (out untouched).
int rctrl_decode(const void* msg, long len, RctrlCommand_t* out);
// The command of a code, null when unknown.
const RctrlCommandInfo_t* rctrl_command_info(uint8_t code);
void rctrl_encode(uint8_t code, uint32_t peer, uint8_t out[RCTRL_MSG_LEN]);
// A peer that may be pinged: not 0, not the broadcast, not a multicast address.
bool rctrl_peer_supervisable(uint32_t peer);
// Carries out one received message (any length); 1 with reply[0..4] filled when a reply
// is due. The command task calls it; tests call it directly.
int remotectrl_handle(const void* msg, long len, uint8_t reply[RCTRL_MSG_LEN]);

// Raster hooks and calls of the rasters and the soft scheduler.
void meas_app_main(void);
void meas_app_saveblock(uint32_t rasterIndex);
void meas_app_timeout_close(uint32_t rasterIndex);
void meas_app_check_measconditions(void);
void meas_fifo_data_update_load_vars(void);
void cfg_meas_formatInfos_1s(void);
void MeasAppStore_checkForFlush(void);
void meas_app_calc_recording_rates(void);
void meas_fifo_data_syslog(void);
void meas_app_check_datatimeout(void);

// Steps and operations (also called by tests).
uint8_t meas_app_startreq_condition(void);
void meas_app_measinit(void);
uint8_t meas_app_hstinit(void);
uint16_t meas_app_measstart(void);
uint16_t meas_app_measstop(uint8_t keepTelemetry);
uint16_t meas_app_measdestroy(void);
uint16_t meas_app_blockstart(MeasBlock_t* b);
uint16_t meas_app_blockstop(MeasBlock_t* b);
uint8_t meas_app_set_blockspeed(MeasBlock_t* b, uint16_t speed);
void meas_app_fastmeasstop(void);
// Restarts the fragmentation measure of the stores of kinds 0 and 2.
void meas_app_clearsegmentation(void);
void meas_app_checksegmentation(void);
void meas_app_setForcedFrag(int kind);
uint16_t meas_app_getMeasStopped(uint32_t kind);
uint16_t meas_app_get_meas_state_sb(void);
uint32_t meas_app_get_sbblkcnt(uint32_t kind);
uint32_t meas_app_get_lrblkcnt(uint32_t kind);
void meas_app_saveblock_lap(void);
void meas_app_store_block_sb(MeasBlock_t* b, const uint8_t* slot);
uint8_t meas_app_get_blkstopreq(void);
uint8_t meas_app_get_powerdown(void);
// Watches "usb_meas:" (a plug-in forces a new fragment and queues a copy of the file).
void meas_app_checkFragmentTrigOnUSBEvent(void);

// Shell output of "meas state" and "meas pidstate".
void meas_app_print_measstate(void);
void meas_app_print_errorPIDS(void);

// Zeroed buffer (null for size 0 or when memory is short, logged), and its release.
void* buffer_request(uint16_t size);
void buffer_release(void* p);

// Back to the state after start-up (everything destroyed and forgotten), for tests.
void meas_app_resetForTest(void);
