// Frame telemetry: the values of configured channels go out as compact binary frames to
// a telemetry receiver, by UDP or on the serial line "/tyCo/0". Every frame carries the
// fast block (block 0) and one slow block (blocks 1 to 7 in turn), so fast channels
// arrive at the frame rate and slow ones at a fraction of it.
//
// The task "r_tele" runs from start-up and sends only between tele_app_start (called by
// the logging application when its telemetry measurement starts) and tele_app_stop.
// Whoever fills the block table subscribes each record's channel; a record's value is
// the channel's newest element as received, read through the channel's lock, or zeros
// of the element's size while the serving node is offline or no value is valid, so the
// frame layout never changes while telemetry runs.
//
// Frame: project code (low 16 bits, low byte first), software id, length without CRC,
// 4 + fast bytes, slow-block number, BE32 time stamp (100 us), fast values, slow
// values, CRC-16 (reflected CCITT, start 0xFFFF) high byte first.
#pragma once

#include <cstddef>
#include <cstdint>

class ChanData;

#define TELE_MODE_SERIAL 0u
#define TELE_MODE_SERIAL_HOLD 1u  // held while board input 3 is high
#define TELE_MODE_UDP 2u
#define TELE_BLOCKS 8
#define TELE_FRAME_MAX 257  // 255 bytes without the CRC, and the CRC

struct tele_config {
  uint32_t baudRate;   // serial line
  uint32_t dataRate;   // UDP, bits per ms; 0 = one frame a second
  uint32_t prjCode;    // low 16 bits in the header
  uint32_t ipAddr;     // receiver, network byte order
  uint16_t port;       // receiver, host byte order
  uint8_t outputMode;  // TELE_MODE_*
  uint8_t extraGap;    // ms added to the serial period
  uint8_t swId;
  uint8_t reserved[3];
  ChanData* lapDist;
  ChanData* gpsLat;
  ChanData* gpsLong;
  ChanData* trigger;
  uint32_t started;
};

// What the logging application hands over: the number of configurations (only 1 is
// used) and the first of them.
struct tele_cfgset_t {
  uint16_t count;
  const tele_config* cfg;
};

// One channel of a block. `required` must be non-zero in a block's first record for
// the block to be sent; `slowNo` - 1 goes into header byte 5; `valid` is kept by the
// frame builder (0 until a value has arrived and while the client reports no data).
struct tele_rec_t {
  ChanData* ch;
  uint8_t required;
  uint16_t pid;
  uint16_t slowNo;
  int8_t valid;
};
struct tele_blk_t {
  tele_rec_t* recs;  // null: empty block
  uint16_t count;
};
// The block table: entry 0 fast, 1 to 7 slow. Filled before tele_app_start, left alone
// while telemetry runs.
extern tele_blk_t tele[TELE_BLOCKS];

int tele_app_ini(void);  // 1 when "r_tele" runs
// 1 when telemetry is configured and installed, 0 otherwise (logged).
uint32_t tele_app_start(const tele_cfgset_t* set);
void tele_app_stop(void);
// One step of "r_tele": the frame function's period in ms, 1000 without one.
uint32_t tele_func(void);
uint32_t kavroTele_func(void);
uint8_t tele_running(void);  // a frame function is installed

// Pieces for tests and benchmarks.
uint16_t tele_crc16(const uint8_t* data, uint32_t length);  // reflected CCITT, start 0xFFFF
// The UDP period of a block table at data rate R (kbit/s), in ms.
uint32_t tele_udpPeriod(const tele_blk_t* blocks, uint32_t dataRate);
// The serial period of a frame of `length` bytes (without CRC... as sent: with CRC).
uint32_t tele_serialPeriod(uint32_t frameLength, uint32_t baud, uint8_t gap);
// Bytes of a frame without CRC for a block table: 10 + fast + largest slow block.
uint32_t tele_maxFrameBytes(const tele_blk_t* blocks);
// The socket and the serial descriptor, -1 when not open.
int tele_socketFd(void);
int tele_serialFd(void);
// The configuration of the last start, copied under the start lock.
tele_config tele_configCopy(void);

// ---- JSON telemetry (tele_json.cpp)
// "r_teleTxJSON" sends once a second a status text (lap distance, GPS position, the
// CRC-32 of "cfg:/qfs.ini" with project code and software id) to port 10001 of the
// receiver; "r_teleRxJSON" takes the modem's status texts on port 10002 of the
// device-network interface address into the tele_modem_* signals. Both are spawned at
// the first start and run for the life of the process.
#define TELE_JSON_TX_PORT 10001
#define TELE_JSON_RX_PORT 10002
#define TELE_JSON_TEXT 200  // the status text's buffer
#define TELE_JSON_RX_MAX 1400
int32_t limit_int(int32_t value, int32_t low, int32_t high);
uint32_t limit_uint(uint32_t value, uint32_t low, uint32_t high);
// Spawns the two tasks when they do not exist yet (logged on failure).
void tele_json_spawn(void);
// The status text of the channels' new values and, with haveQfs, the configuration
// item; always a whole JSON object within `size` (an item that does not fit is left
// out). Its length; 2 for "{}".
int tele_json_build(char* out, int size, const tele_config& cfg, bool haveQfs, uint32_t qfsCrc);
// One received datagram: its first 1399 bytes are taken apart into key/value pairs and
// the known keys set the modem signals; malformed pairs and other keys change nothing.
void tele_json_receive(const char* data, size_t len);
int tele_task_JSON_tx(void);
int tele_task_JSON_rx(void);
