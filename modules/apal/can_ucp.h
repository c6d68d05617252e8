// CAN mailbox API: polled receive mailboxes on top of the CAN access layer.
//
// A caller registers an identifier on interface 1 or 2 (CAN node 0 or 1) and gets a
// mailbox number; each received frame of that identifier overwrites the mailbox and
// sets its new flag (the receive callback runs in the 1 ms raster); a poll copies the
// mailbox out and reads and clears the flag in one locked step, so a frame that
// arrives during a poll is reported by the next one. Sending needs no registration.
// Mailboxes are handed out in order and never returned. The mutex exists only after
// ucp2ActivateMutex; without it the API runs unlocked.
//
// A classic send record holds 8 data bytes: a DLC above 8 would make the kernel read
// past it, so such a send is refused and logged.
#pragma once
#include <cstdint>

#define UCP2_MAX_MSGS 4096

struct ucp2RxMsg_t {
  uint32_t id;
  uint8_t length;  // bytes, from the DLC
  uint8_t dlc;
  uint8_t format;  // 0 = 11-bit, other = 29-bit
  uint8_t data[64];
  uint8_t newFlag;
};

// The caller's classic message record.
struct ucp2Msg_t {
  uint8_t format;
  uint8_t dlc;  // on sending: the length in bytes, 0..8
  uint32_t id;
  uint8_t data[8];
};

// The caller's CAN FD message record.
struct ucp2MsgFD_t {
  uint8_t kind;    // 1 on receive; on sending the DLC argument of the CAN send
  uint8_t format;
  uint8_t length;  // set on receive
  uint8_t fd;      // the FD flag of the CAN send
  uint8_t dlc;     // set on receive; on sending the length in bytes
  uint32_t id;
  uint8_t data[64];
};

extern ucp2RxMsg_t ucp2RxMsgBuffer[UCP2_MAX_MSGS];
extern uint32_t ucp2RxMsgBufferIdx;
extern uint32_t ucp2TxMsgHandles[UCP2_MAX_MSGS];  // reserved: nothing fills them
extern uint32_t ucp2TxMsgHandlesIdx;

uint32_t ucp2ActivateMutex(void);
int32_t ucp2RegisterRxMsg(uint32_t intf, uint8_t format, uint32_t id);
int32_t ucp2RegisterRxMsgFD(uint32_t intf, uint8_t format, uint32_t id);
void ucp2GetMsg(int32_t mailbox, ucp2Msg_t* msg, uint8_t* newFlag);
void ucp2GetMsgFD(int32_t mailbox, ucp2MsgFD_t* msg, uint8_t* newFlag);
void ucp2SendMsg(uint32_t unused, uint32_t intf, const ucp2Msg_t* msg);
void ucp2SendMsgFD(uint32_t unused, uint32_t intf, const ucp2MsgFD_t* msg);
int32_t ucp2RegisterTxMsg(void);
int32_t ucp2RegisterTxMsgFD(void);
void ucpMutexTake(void);
void ucpMutexGive(void);
void ucp2RxMsgProcessor(uint32_t mailbox, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data);

// Tests: forgets every mailbox and the mutex.
void ucp2ResetForTest(void);
