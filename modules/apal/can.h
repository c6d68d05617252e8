// CAN access layer: the process's only road to the two CAN nodes, which belong to the
// kernel.
//
// A module registers an identifier for reception (the kernel routes it to this
// process with the registration's slot index) or for transmission (a local record
// the send takes its identifier and format from). Every millisecond canPoll_1ms
// drains the process's receive queue "/msgQ_RX_Can_<RtpIndex>" and calls the
// callback of each frame's slot; so every receive callback runs in the 1 ms raster.
// At start-up can_CtrlInit sets the bit timing of both nodes from the calibration
// parameters CAN_BAUDRATES, CAN_SAMPLEPOINT and CAN_SJW and activates CAN.
// Registrations are filled from slot 0 upwards and never released.
//
// A send length above 64 bytes would make the kernel read past the caller's data; it
// is refused here and logged (the kernel checks it too).
#pragma once
#include <cstdint>

#define CAN_MAX_REQ 800
#define CAN_RX_QUEUE_NAME "/msgQ_RX_Can"
#define CAN_RX_QUEUE_MSGS 32
#define CAN_MAX_DATA 64

// Receive callback: registration argument, identifier and format byte of the
// registration, the frame's DLC and its data (64 bytes readable, valid during the
// call only).
typedef void (*canRxFunc_t)(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data);

struct canRxReq_t {
  canRxFunc_t func;  // null when free
  uint32_t id;       // 0xFFFFFFFF when free
  uint8_t format;    // 0 = 11-bit, other = 29-bit
  uint32_t arg;
  uint8_t intf;      // 255 when free
};

struct canTxMsgInfo_t {
  uint32_t intf;
  uint8_t format;
  uint32_t id;   // 0xFFFFFFFF when free
  uint8_t dlc;
  uint8_t fd;    // 0 = classic frame
};

// One message of the receive queue, 72 bytes.
struct canRxQueueMsg_t {
  uint32_t slot;
  uint32_t dlc;
  uint8_t data[CAN_MAX_DATA];
};
static_assert(sizeof(canRxQueueMsg_t) == 72, "receive queue message layout");

// The block of the bit-timing call: bit rate (kbit/s), sample point (percent), SJW in
// the low byte, and where the kernel reports the applied sample point and SJW. On the
// device the two report addresses are 32-bit words; here they are host pointers.
struct canBitTiming_t {
  uint32_t bitrate;
  float samplepoint;
  uint32_t sjw;
  float* samplepointOut;
  uint8_t* sjwOut;
  uint32_t reserved[5];
};

uint32_t RtpManUsrCan_Init(void);
uint32_t canRegisterRxFunc(uint32_t intf, uint8_t format, uint32_t id, canRxFunc_t func, uint32_t arg);
int32_t canRegisterTxFunc(uint32_t intf, uint8_t format, uint32_t id, uint8_t dlc, uint8_t fd);
void canTxMsg(uint32_t handle, uint32_t length, const uint8_t* data);
void canSend(uint32_t intf, uint32_t id, uint8_t format, uint8_t length, const uint8_t* data, uint8_t dlc,
             uint8_t fd);
uint8_t can_CtrlInit(void);
uint32_t can_setBaudrate(uint32_t node, canBitTiming_t timing);
uint32_t canInitialize(void);
uint32_t canDLC2length(uint32_t dlc);
void RtpManUsrCan_ReportNodeStatus(uint32_t node, uint8_t state);
uint8_t canBusState(uint32_t node);

// Registration tables and counts (read by tests and the shell).
extern canRxReq_t rxReqMem[CAN_MAX_REQ];
extern int32_t canRxReqCnt;
extern canTxMsgInfo_t txMsgInfo[CAN_MAX_REQ];
extern uint32_t canTxReqCnt;

// Raster hooks and calls of the rasters and the soft scheduler.
void canPoll_1ms(void);
