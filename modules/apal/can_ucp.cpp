// CAN mailbox API (see can_ucp.h).
#include "modules/apal/can_ucp.h"

#include <cstring>

#include "modules/apal/can.h"
#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

// Turns callback-driven reception into mailboxes that can be polled. The mailbox number is
// registered as the callback argument, so ucp2RxMsgProcessor finds its buffer without a search.
// Writer and readers copy whole records under one mutex, which keeps a poll from seeing half of a
// new frame. Registration itself takes no lock. Callers number the interfaces 1 and 2, and each
// call down to the CAN layer subtracts one.
#define UCP_LOG (SYSLOG_LOCAL2 + SYSLOG_ERR)       // 147
#define UCP_ALERT (SYSLOG_LOCAL2 + 1)              // 145

ucp2RxMsg_t ucp2RxMsgBuffer[UCP2_MAX_MSGS];
uint32_t ucp2RxMsgBufferIdx;
uint32_t ucp2TxMsgHandles[UCP2_MAX_MSGS];
uint32_t ucp2TxMsgHandlesIdx;

static SEM_ID ucpMutex = SEM_ID_NULL;

uint32_t ucp2ActivateMutex(void) {
  // A repeated call keeps the existing mutex and reports success.
  if (ucpMutex != SEM_ID_NULL) return 1;
  ucpMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (ucpMutex == SEM_ID_NULL) {
    syslogx(UCP_ALERT, "Activation of UCP Mutex failed, in multicore, CAN transfers are not protected");
    return 0;
  }
  return 1;
}

void ucpMutexTake(void) {
  // A failed take is only logged; the caller carries on without the lock.
  if (ucpMutex != SEM_ID_NULL && semTake(ucpMutex, WAIT_FOREVER) != OK)
    SYSLOGX_FLOOD(UCP_LOG, "Unable to take UCP Mutex");
}

void ucpMutexGive(void) {
  if (ucpMutex != SEM_ID_NULL && semGive(ucpMutex) != OK) SYSLOGX_FLOOD(UCP_LOG, "Unable to give UCP Mutex");
}

// The fd flag only selects the log text; classic and FD mailboxes are otherwise the same.
static int32_t registerRx(uint32_t intf, uint8_t format, uint32_t id, bool fd) {
  if (intf != 1 && intf != 2) return -1;
  if (ucp2RxMsgBufferIdx >= UCP2_MAX_MSGS) {
    SYSLOGX_FLOOD(UCP_LOG, "ucp2RegisterRxMsg(): Too many UCP Messages");
    return -1;
  }
  uint32_t mb = ucp2RxMsgBufferIdx;
  // The CAN layer has 800 receive slots against 4096 mailboxes here, so it can refuse while
  // mailbox numbers are still being handed out.
  if (canRegisterRxFunc(intf - 1, format, id, ucp2RxMsgProcessor, mb) != 0) {
    if (fd)
      syslogx(UCP_LOG, "ucp2RegisterRxMsgFD(): Error registering CAN FD MESSAGE IF:%d MSG:%d", (int)intf, (int)id);
    else
      syslogx(UCP_LOG, "ucp2RegisterRxMsg(): Error registering CAN MESSAGE IF:%d MSG:%d", (int)intf, (int)id);
  }
  ucp2RxMsgBufferIdx++;  // also after a refused registration: that mailbox stays silent
  return (int32_t)mb;
}

int32_t ucp2RegisterRxMsg(uint32_t intf, uint8_t format, uint32_t id) { return registerRx(intf, format, id, false); }
int32_t ucp2RegisterRxMsgFD(uint32_t intf, uint8_t format, uint32_t id) { return registerRx(intf, format, id, true); }

void ucp2RxMsgProcessor(uint32_t mailbox, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data) {
  if (mailbox >= UCP2_MAX_MSGS) return;
  uint32_t len = canDLC2length(dlc);
  ucpMutexTake();
  ucp2RxMsg_t& m = ucp2RxMsgBuffer[mailbox];
  m.id = id;
  m.dlc = (uint8_t)dlc;
  m.format = format;
  m.length = (uint8_t)len;
  // Only len bytes are replaced; those behind them stay from earlier frames, so readers must go by
  // the length. A DLC above 15 gives length 0 and copies nothing.
  memcpy(m.data, data, len);
  m.newFlag = 1;
  ucpMutexGive();
}

// An invalid mailbox, such as the -1 of a failed registration, clears only the data; the flag and
// the other fields keep the caller's values. Reading consumes the flag, so of two pollers on one
// mailbox only the first sees a frame as new.
void ucp2GetMsg(int32_t mailbox, ucp2Msg_t* msg, uint8_t* newFlag) {
  if (mailbox < 0 || mailbox >= (int32_t)UCP2_MAX_MSGS) {
    memset(msg->data, 0, sizeof msg->data);
    return;
  }
  ucpMutexTake();
  ucp2RxMsg_t& m = ucp2RxMsgBuffer[mailbox];
  memcpy(msg->data, m.data, sizeof msg->data);
  msg->dlc = m.dlc;
  msg->id = m.id;
  msg->format = m.format;
  *newFlag = m.newFlag;
  m.newFlag = 0;
  ucpMutexGive();
}

void ucp2GetMsgFD(int32_t mailbox, ucp2MsgFD_t* msg, uint8_t* newFlag) {
  if (mailbox < 0 || mailbox >= (int32_t)UCP2_MAX_MSGS) {
    memset(msg->data, 0, sizeof msg->data);
    return;
  }
  ucpMutexTake();
  ucp2RxMsg_t& m = ucp2RxMsgBuffer[mailbox];
  // Bytes of the caller's record beyond the received length are left as they were, and so is its
  // fd field.
  uint32_t len = m.length <= sizeof msg->data ? m.length : sizeof msg->data;
  memcpy(msg->data, m.data, len);
  msg->kind = 1;
  msg->length = m.length;
  msg->dlc = m.dlc;
  msg->id = m.id;
  msg->format = m.format;
  *newFlag = m.newFlag;
  m.newFlag = 0;
  ucpMutexGive();
}

void ucp2SendMsg(uint32_t, uint32_t intf, const ucp2Msg_t* msg) {
  if (intf != 1 && intf != 2) return;
  // The record holds 8 data bytes; a longer send would read past it.
  if (msg->dlc > sizeof msg->data) {
    SYSLOGX_FLOOD(UCP_LOG, "ucp2SendMsg(): length %u refused IF:%d MSG:%d", (unsigned)msg->dlc, (int)intf,
                  (int)msg->id);
    return;
  }
  canSend(intf - 1, msg->id, msg->format, msg->dlc, msg->data, 0, 0);
}

void ucp2SendMsgFD(uint32_t, uint32_t intf, const ucp2MsgFD_t* msg) {
  if (intf != 1 && intf != 2) return;
  // Here dlc is a byte count, while ucp2GetMsgFD fills it with the DLC code. A received 12-byte
  // frame carries dlc 9, so a caller that sends the record on must first set dlc to 12.
  canSend(intf - 1, msg->id, msg->format, msg->dlc, msg->data, msg->kind, msg->fd);
}

int32_t ucp2RegisterTxMsg(void) { return 0; }
int32_t ucp2RegisterTxMsgFD(void) { return 0; }

// Callbacks registered in the CAN layer stay there and can still write into the cleared mailboxes.
void ucp2ResetForTest(void) {
  memset(ucp2RxMsgBuffer, 0, sizeof ucp2RxMsgBuffer);
  ucp2RxMsgBufferIdx = 0;
  ucp2TxMsgHandlesIdx = 0;
  if (ucpMutex != SEM_ID_NULL) semDelete(ucpMutex);
  ucpMutex = SEM_ID_NULL;
}
