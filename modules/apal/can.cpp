// CAN access layer (see can.h).
#include "modules/apal/can.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

// Registration, sending and receiving of CAN frames, done through kernel system calls and one
// message queue. RtpManUsrCan_Init must run first: it opens the queue and empties both tables, so
// a later call drops every earlier registration. The slot index given to the kernel at
// registration comes back in each queue message and leads canPoll_1ms straight to the callback.
// Sends bypass the queue: canTxMsg takes identifier and format from its table record, canSend
// takes everything from its arguments. The tables are changed without a lock.
#define CAN_LOG (SYSLOG_LOCAL2 + SYSLOG_ERR)  // 147

// can_setBaudrate hands the kernel a plain address of this block, so the compiler cannot check the
// layout there. A change of size or of the position of either report pointer stops the build here.
static_assert(sizeof(canBitTiming_t) == sizeof(kernel_can_bittiming_t) &&
                  offsetof(canBitTiming_t, samplepointOut) == offsetof(kernel_can_bittiming_t, samplepointOut) &&
                  offsetof(canBitTiming_t, sjwOut) == offsetof(kernel_can_bittiming_t, sjwOut),
              "the bit-timing block is the kernel's");

canRxReq_t rxReqMem[CAN_MAX_REQ];
int32_t canRxReqCnt;
canTxMsgInfo_t txMsgInfo[CAN_MAX_REQ];
uint32_t canTxReqCnt;

static MSG_Q_ID canRxQueue = MSG_Q_ID_NULL;

// Up to 8 the DLC is the byte count; above that CAN FD uses steps, so DLC 9 means 12 bytes and DLC
// 15 means 64.
static const uint8_t canDlcLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

uint32_t RtpManUsrCan_Init(void) {
  canRxReqCnt = 0;
  canTxReqCnt = 0;
  char name[101];
  // The process index makes the queue name unique, for example "/msgQ_RX_Can_3" for index 3.
  snprintf(name, sizeof name, "%s_%d", CAN_RX_QUEUE_NAME, (int)RtpIndex);
  if (canRxQueue != MSG_Q_ID_NULL) {  // a second start-up (tests) drops the old handle
    msgQClose(canRxQueue);
    canRxQueue = MSG_Q_ID_NULL;
  }
  canRxQueue = msgQOpen(name, CAN_RX_QUEUE_MSGS, sizeof(canRxQueueMsg_t), MSG_Q_FIFO, 0, nullptr);
  if (canRxQueue == MSG_Q_ID_NULL) {
    syslogx(CAN_LOG, "can_rtp_init: could not open queue %s", name);
    return 0;
  }
  for (int i = 0; i < CAN_MAX_REQ; i++) {
    // 0xFFFFFFFF cannot match a real identifier, since even the extended format has only 29 bits.
    txMsgInfo[i] = canTxMsgInfo_t{0, 0, 0xFFFFFFFFu, 0, 0};
    rxReqMem[i] = canRxReq_t{nullptr, 0xFFFFFFFFu, 0, 0, 255};
  }
  return 1;
}

// Returns 0 on success and 1 on failure, the reverse of can_setBaudrate and canInitialize.
// Registering an identifier twice takes two slots.
uint32_t canRegisterRxFunc(uint32_t intf, uint8_t format, uint32_t id, canRxFunc_t func, uint32_t arg) {
  if (intf >= 2) {
    syslogx(CAN_LOG, "canRegisterRxFunc: interface number too big %d", (int)intf);
    return 1;
  }
  if (canRxReqCnt >= CAN_MAX_REQ) {
    syslogx(CAN_LOG, "canRegisterRxFunc: too many requests");
    return 1;
  }
  int32_t slot = canRxReqCnt;
  // The record is complete before the kernel learns the slot. Until canRxReqCnt is raised below,
  // canPoll_1ms drops messages for this slot.
  rxReqMem[slot] = canRxReq_t{func, id, format, arg, (uint8_t)intf};
  long rc = kernelSyscall((kword_t)RtpIndex, (kword_t)intf, (kword_t)format, (kword_t)id, (kword_t)slot, 0, 0, 0,
                          2696);
  if (rc == -1) {
    syslogx(CAN_LOG, "canRegisterRxFunc: could not register rxfunc for 0x%03X", (unsigned)id);
    return 1;  // the count stays, so the next registration reuses the slot
  }
  canRxReqCnt++;
  return 0;
}

// Purely local, with no kernel call. The result is the handle for canTxMsg, or -1 when the
// interface is invalid or all 800 records are taken.
int32_t canRegisterTxFunc(uint32_t intf, uint8_t format, uint32_t id, uint8_t dlc, uint8_t fd) {
  if (intf >= 2) {
    syslogx(CAN_LOG, "canRegisterTxFunc: interface number too big %d", (int)intf);
    return -1;
  }
  if (canTxReqCnt >= CAN_MAX_REQ) return -1;
  uint32_t h = canTxReqCnt++;
  txMsgInfo[h] = canTxMsgInfo_t{intf, format, id, dlc, fd};
  return (int32_t)h;
}

void canTxMsg(uint32_t handle, uint32_t length, const uint8_t* data) {
  // A failed registration's -1 arrives here as 0xFFFFFFFF and is refused by the same test.
  if (handle >= canTxReqCnt) {
    SYSLOGX_FLOOD(CAN_LOG, "CanTxMsg: Sending unregistered message: %d", (int)handle);
    return;
  }
  // The kernel copies `length` bytes from the caller: a frame holds at most 64.
  if (length > CAN_MAX_DATA || (length > 0 && data == nullptr)) {
    SYSLOGX_FLOOD(CAN_LOG, "CanTxMsg: length %u refused for message %d", (unsigned)length, (int)handle);
    return;
  }
  const canTxMsgInfo_t& m = txMsgInfo[handle];
  long rc = kernelSyscall((kword_t)m.intf, (kword_t)m.format, (kword_t)m.id, (kword_t)length, (kword_t)data,
                          (kword_t)m.dlc, (kword_t)m.fd, 0, 2697);
  if (rc == -1) SYSLOGX_FLOOD(CAN_LOG, "CanTxMsg: Send Error %d", (int)handle);
}

void canSend(uint32_t intf, uint32_t id, uint8_t format, uint8_t length, const uint8_t* data, uint8_t dlc,
             uint8_t fd) {
  if (length > CAN_MAX_DATA || (length > 0 && data == nullptr)) {
    SYSLOGX_FLOOD(CAN_LOG, "canSend: length %u refused on interface %d", (unsigned)length, (int)intf);
    return;
  }
  // There is no handle on this path, so the number logged after a failed send is the interface.
  long rc = kernelSyscall((kword_t)intf, (kword_t)format, (kword_t)id, (kword_t)length, (kword_t)data,
                          (kword_t)dlc, (kword_t)fd, 0, 2697);
  if (rc == -1) SYSLOGX_FLOOD(CAN_LOG, "CanTxMsg: Send Error %d", (int)intf);
}

void canPoll_1ms(void) {
  canRxQueueMsg_t msg;  // the one buffer of the poll; the callback reads its data in place
  for (;;) {
    if (canRxQueue == MSG_Q_ID_NULL) return;
    // NO_WAIT keeps the raster from blocking; an empty queue also returns ERROR and so ends the
    // drain.
    ssize_t n = msgQReceive(canRxQueue, (char*)&msg, sizeof msg, NO_WAIT);
    if (n == ERROR) return;
    if (n < (ssize_t)sizeof msg)  // a short message leaves no stale bytes of the last one
      memset((char*)&msg + (n < 0 ? 0 : n), 0, sizeof msg - (size_t)(n < 0 ? 0 : n));
    // The slot comes from outside the process and is checked before it indexes the table. The
    // count never goes negative, so the cast is harmless.
    if (msg.slot >= (uint32_t)canRxReqCnt) continue;
    // The callbacks are promised at most 64 readable bytes; a DLC beyond that is no frame.
    if (msg.dlc > CAN_MAX_DATA) {
      SYSLOGX_FLOOD(CAN_LOG, "canPoll_1ms: message with DLC %u dropped", (unsigned)msg.dlc);
      continue;
    }
    const canRxReq_t& r = rxReqMem[msg.slot];
    if (r.intf < 2) seramSignalPage.can_ReceiveCnt[r.intf]++;
    // Identifier and format come from the registration, not from the message. The data pointer
    // refers to the buffer that the next pass overwrites, so a callback must copy what it wants to
    // keep.
    if (r.func != nullptr) r.func(r.arg, r.id, r.format, msg.dlc, msg.data);
  }
}

// The kernel gets the address of this by-value copy, which is gone after the return; only the two
// report pointers inside it lead to lasting storage.
uint32_t can_setBaudrate(uint32_t node, canBitTiming_t timing) {
  long rc = kernelSyscall((kword_t)RtpIndex, (kword_t)node, (kword_t)&timing, 0, 0, 0, 0, 0, 2699);
  if (rc == -1) {
    syslogx(CAN_LOG, "can_setBaudrate: could not initialize node %u with baudrate %d samplepoint: %f swj: %d",
            (unsigned)node, (int)timing.bitrate, (double)timing.samplepoint, (int)(timing.sjw & 0xFF));
    return 0;
  }
  return 1;
}

uint32_t canInitialize(void) {
  long rc = kernelSyscall((kword_t)RtpIndex, 0, 0, 0, 0, 0, 0, 0, 2702);
  if (rc == -1) {
    syslogx(CAN_LOG, "can_activate: could not activate can");
    return 0;
  }
  return 1;
}

uint8_t can_CtrlInit(void) {
  uint8_t ok = 1;
  for (uint32_t node = 0; node < 2; node++) {
    canBitTiming_t t;
    memset(&t, 0, sizeof t);
    t.bitrate = seramDataPage.CAN_BAUDRATES[node];
    t.samplepoint = seramDataPage.CAN_SAMPLEPOINT[node];
    t.sjw = seramDataPage.CAN_SJW[node];
    t.samplepointOut = &seramSignalPage.can_samplepoint[node];
    t.sjwOut = &seramSignalPage.can_sjw[node];
    // A node that fails does not stop the other from being set up; the result is 1 only if both
    // succeeded.
    if (can_setBaudrate(node, t) != 1) ok = 0;
  }
  canInitialize();
  return ok;
}

uint32_t canDLC2length(uint32_t dlc) { return dlc < 16 ? canDlcLength[dlc] : 0; }

void RtpManUsrCan_ReportNodeStatus(uint32_t node, uint8_t state) {
  if (node < 2) seramSignalPage.can_NodeState[node] = state;
}

// 255 marks a node number other than 0 or 1.
uint8_t canBusState(uint32_t node) { return node < 2 ? seramSignalPage.can_NodeState[node] : 255; }
