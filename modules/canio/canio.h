// CAN input and output of configured signals.
//
// Four static tables hold the whole configuration: receive mailboxes and input signals
// (CAN input), output interfaces, transmit mailboxes and output signals (CAN output).
// can_wox_ini fills them once at start, either from the calibration parameters
// (CfgMat_CanVersion below 5, read at the data page) or from "cfg:/CAN.xml" on the task
// "canIOini", and then starts both parts; the tables never change afterwards.
//
// CAN input compiles the signals into per-message lists of byte commands; the receive
// callback of each message runs them over every frame in the 1 ms raster and stores
// each channel's value in memory_canin[channel] of the signal page, where any node
// measures it by address. A supervised channel falls back to its time-out value when
// no frame came for its time-out.
//
// CAN identifiers: bit 31 set means a 29-bit identifier in bits 0 to 28, clear an 11-bit
// identifier in bits 0 to 10. Signal bit numbering: Intel (big-endian flag 0) bit k is
// bit k mod 8 of byte k div 8, start bit = least significant bit; Motorola (flag 1) bit
// k is bit 7 - (k mod 8) of byte k div 8, start bit = most significant bit.
#pragma once
#include <cstdint>

#include "modules/meas/seram.h"

#define CANIN_MAILBOXES 128
#define CANIN_SIGNALS 1000
#define CANOUT_INTERFACES 2
#define CANOUT_MAILBOXES 128
#define CANOUT_SIGNALS 400

#define CANIO_FREE_INTF 0xFFu
#define CANIO_FREE_ID 0xFFFFFFFFu
#define CANIO_FREE_IDX 0xFFFFu
#define CANIN_NO_TIMEOUT 0xFFFFu

struct CanInMailBox_t {
  uint32_t intf;   // 0 or 1; CANIO_FREE_INTF when free
  uint32_t canId;  // CANIO_FREE_ID when free
  uint8_t fd;      // from the file only; not read by CAN input
};

struct CanInSignal_t {
  uint32_t msgIdx;     // mailbox index; CANIO_FREE_IDX when free
  uint32_t startBit;
  uint32_t bitLen;
  uint32_t outType;    // 0 signed, 1 unsigned, 2 float (raw bits)
  uint32_t bigEndian;  // 0 Intel, 1 Motorola
  uint32_t rzType;     // 0 plain, 1 multiplexer, 2 multiplexed
  uint32_t rzValue;    // row of a multiplexed signal
  uint32_t timeoutMs;  // CANIN_NO_TIMEOUT: not supervised
  uint32_t timeoutValue;
};

struct CanOutIntf_t {
  float rateLimit;  // messages per ms, 0 unlimited
  uint16_t startDelay;  // ms of application time before the first transmission
};

struct CanOutMailBox_t {
  uint32_t intf;  // CANIO_FREE_INTF when free
  uint32_t canId;
  uint8_t dlc;
  uint32_t length;  // payload bytes of the DLC
  uint8_t fd, brs;  // from the file only
  int32_t timeGrid;  // 0..19 raster index, negative: sent on events
  uint32_t edge;     // 0 rising, 1 falling, 2 both
  uint32_t reserved;
  meas_addr_t evAddr;
  uint32_t evMask;
  uint32_t evDataType;
  int32_t evCoef[6];  // a to f
};

struct CanOutSignal_t {
  uint32_t kind;  // 0 gateway, 1 multiplexer, 2 multiplexed, 3 counter, 4 checksum,
                  // 5 constant, 6 multiplexed constant
  uint32_t msgIdx;  // CANIO_FREE_IDX when free
  meas_addr_t gwAddr;  // PID in bits 24 to 31
  uint32_t dataType;   // 0 s8, 1 u8, 2 s16, 3 u16, 4 s32, 5 u32, 6 f32
  uint16_t startBit;
  uint32_t bitLen;
  uint8_t bigEndian, isSigned, isFloat;
  uint32_t mask;
  float fact, offs;
  uint32_t rzValue;
  uint32_t constant;
  uint32_t rightShift;
  uint32_t chksumType;
  uint64_t chksumMask;  // bit n selects payload byte n
  uint32_t cntStart, cntEnd;
};

extern CanInMailBox_t CanInMailBoxConf[CANIN_MAILBOXES];
extern CanInSignal_t CanInSignalConf[CANIN_SIGNALS];
extern CanOutIntf_t CanOutIntfConf[CANOUT_INTERFACES];
extern CanOutMailBox_t CanOutMailBoxConf[CANOUT_MAILBOXES];
extern CanOutSignal_t CanOutSignalConf[CANOUT_SIGNALS];

// An event coefficient as s32: truncated toward zero, NaN 0, limited to the s32 range.
int32_t canio_truncS32(float f);

// ---- start-up
int can_wox_ini(void);  // returns 0; the file source finishes later on "canIOini"
void can_wox_init_task(void);
void CanIn_initConfig(void);
void CanOut_initConfig(void);
void CanIn_CfgMat_configure(void);
void CanOut_CfgMat_configure(void);
// The whole file as a new zero-terminated buffer (caller frees), or null.
char* Can_Xml_Load(const char* path);
// Parses a CAN.xml text into the four tables: 0, or non-zero after an error, which
// leaves all four tables free.
int XmlCanIOParse(const char* text);

// ---- CAN input
int CanIn_init(void);  // 0 running (also when empty), 1 configuration or resource error
void CanInRx_msg(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data);
bool CanIn_started(void);
// Forgets the compiled state (tests: a fresh CanIn_init in the same process).
void CanIn_reset(void);

// ---- CAN output
int CanOut_init(void);  // 0 running, 1 configuration error
void CanOut_stop(void);  // nothing is built or sent from now on
void CanOut_shutdown_all(void);  // disconnects the ViviDiro client
// Checksum byte over the payload bytes i < length whose bit i of mask is set: type 1 XOR,
// 2 XOR ^ 0xFF, 10 sum, 11 sum ^ 0xFF, 12 sum with end-around carry, 20 CRC-8 0x1D and
// 21 CRC-8 0x2F (MSB first, start 0xFF, final XOR 0xFF); other types 0. Valid once
// CanOut_init has run (it builds the CRC tables).
uint8_t canOut_calcChksum(uint32_t type, uint64_t mask, uint32_t length, const uint8_t* payload);
// A physical value as a field's raw integer: NaN gives 0, the value is limited to
// [mn, mx] and rounded half away from zero.
uint64_t canOut_physToRaw(double phys, double mn, double mx, bool isSigned);
// Tests: frames sent per interface; forgets all output state (stop flag set).
uint32_t canOut_sentCount(uint32_t intf);
void canOut_reset(void);

// Raster hooks and calls of the rasters and the soft scheduler.
void CanIn_supervisor_1ms(void);
void CanOut_send_message(uint32_t rasterIndex);
void CanOut_event_message(void);
