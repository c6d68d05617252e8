// Shared inside the XCP slave only: the connection record, the transmit-queue message
// and the Ethernet record that the protocol layer, the DAQ and the transport share.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "modules/xcp/xcp.h"
#include "platform/rtos/rtos.h"

#define XCP_L1(sev) (SYSLOG_LOCAL1 + (sev))
#define XCP_L2(sev) (SYSLOG_LOCAL2 + (sev))
#define XCP_L3(sev) (SYSLOG_LOCAL3 + (sev))

#define XCP_MAX_CTO 255u
#define XCP_MAX_DTO 255u
#define XCP_TXQ_MSGS 100
#define XCP_MAX_DAQ 4u
#define XCP_MAX_EVENT 4u
#define XCP_MAX_ODT_ENTRIES_TOTAL 16384u  // entries of all lists together

// DAQ_PROPERTIES: dynamic configuration, prescaler, timestamps, overload indication by
// the event packet EV_DAQ_OVERLOAD.
#define XCP_DAQ_PROPERTIES 0x93u
#define XCP_EV_STORE_CAL 0x03u
#define XCP_EV_DAQ_OVERLOAD 0x06u
#define XCP_EV_SESSION_TERMINATED 0x07u
#define XCP_EV_USER 0xFEu

// Error codes.
#define XCP_OK 0xFF
#define XCP_ERR_CMD_SYNCH 0x00
#define XCP_ERR_CMD_BUSY 0x10
#define XCP_ERR_CMD_UNKNOWN 0x20
#define XCP_ERR_CMD_SYNTAX 0x21
#define XCP_ERR_OUT_OF_RANGE 0x22
#define XCP_ERR_WRITE_PROTECTED 0x23
#define XCP_ERR_ACCESS_DENIED 0x24
#define XCP_ERR_ACCESS_LOCKED 0x25
#define XCP_ERR_PAGE_NOT_VALID 0x26
#define XCP_ERR_MODE_NOT_VALID 0x27
#define XCP_ERR_SEGMENT_NOT_VALID 0x28
#define XCP_ERR_SEQUENCE 0x29
#define XCP_ERR_MEMORY_OVERFLOW 0x30
#define XCP_ERR_GENERIC 0x31

// Transmit-queue message kinds.
#define XCP_TX_CTO 0u
#define XCP_TX_DTO 1u
#define XCP_TX_FLUSH 2u
#define XCP_TX_RESET 3u

struct xcpTxMsg {
  uint32_t kind;
  uint32_t length;  // packet bytes
  uint8_t header[4];
  uint8_t packet[256];
};
static_assert(sizeof(xcpTxMsg) == 268, "transmit message is 268 bytes");
#define XCP_TXMSG_HEAD 12u  // bytes before the packet

struct xcpEthRecord {
  int socket = -1;
  sockaddr_in local{};
  // Master address as (IPv4 << 16 | port) in host order, bit 48 set when valid.
  std::atomic<uint64_t> master{0};
  uint16_t ctoCtr = 0, dtoCtr = 0, rxCtr = 0;
  std::atomic<uint8_t> flush{0};
  // Set by a sampler when a DAQ list starts losing DTOs; the send task then sends
  // EV_DAQ_OVERLOAD itself, as the transmit queue is full at that moment.
  std::atomic<uint8_t> overloadPending{0};
  uint32_t fill = 0;
  uint8_t dtoBuf[272];
  // The framing state above and the sends are the send task's, under txLock; txBusy
  // counts the messages queued for it and not yet sent. While it is 0 an answer is sent
  // at once by the task that made it (xcpEthSendNow), so order and counters stay as if
  // it had passed the queue, without waking the send task.
  std::mutex txLock;
  std::atomic<uint32_t> txBusy{0};
};

struct xcpOdtEntry {
  uint8_t number;
  uint32_t address;
  uint8_t ext;
  uint8_t size;
  uint8_t bitOffset;
  seram_meas_handle_t handle;
};
struct xcpOdt {
  uint8_t number;
  uint16_t used;
  std::vector<xcpOdtEntry> entries;
};
struct xcpDaqList {
  uint16_t number;
  uint8_t priority, prescaler, prescalerCtr, mode;
  uint32_t state;  // 0 stopped, 1 running, 2 selected
  bool overload;   // DTOs of the last sampling were lost (an overload episode is on)
  std::vector<xcpOdt> odts;
};
struct XCP_EVENT {
  uint8_t properties, maxDaqList, nameLength, timeCycle, timeUnit, priority;
  xcpDaqList* daqList;
};

struct XCP_PAGE {
  uint8_t number, properties, initSegment;
  uint32_t virtStart, size;
};
struct XCP_SEGMENT {
  uint8_t number, maxPages, ecuPage, xcpPage, mode, addrExt;
  uint32_t base, length;
  XCP_PAGE pages[2];
};

struct xcpMta {
  diagBufPos_t buf;  // DIAG_POS_NONE: a calibration address
  uint32_t addr;
};

struct xcpHandle_t {
  uint32_t instance;
  xcpEthRecord* eth;
  MSG_Q_ID txq;
  std::atomic<uint32_t> state;
  uint8_t resource, commModeBasic, commModeOptional;
  std::atomic<uint8_t> sessionStatus;
  uint16_t sessionConfigId;
  uint32_t mpTimeout;
  std::atomic<uint8_t> masterPresent;
  SEM_ID daqMutex;
  XCP_EVENT events[XCP_MAX_EVENT];
  uint16_t daqCount;
  uint8_t allocStep;
  xcpDaqList* daq[XCP_MAX_DAQ];
  uint16_t ptrList;
  uint8_t ptrOdt, ptrEntry;
  uint32_t entriesTotal;
  xcpMta mta;
  XCP_SEGMENT seg;
  bool hasPaging;
};

extern xcpHandle_t xcpHandle[1];
extern uint8_t xcp_pid;
extern uint32_t xcp_cp_num;
extern std::atomic<uint8_t> xcp_no_reconnect_flag;
extern std::atomic<uint8_t> xcp_shutdown_now_flag;

// Protocol layer.
int xcpProtocolLayerInit(xcpHandle_t* h, uint32_t instance);
int xcpCommandProcessor(xcpHandle_t* h, const uint8_t* pkt, uint32_t len);
int xcpTxFrame(xcpHandle_t* h, const xcpTxMsg* m, size_t bytes);
// Queues a message for the send task (counted in txBusy), waiting up to `timeout` ticks
// for room: 1, or 0 when the queue stayed full or is missing (errno from msgQSend).
int xcpTxQueue(xcpHandle_t* h, const xcpTxMsg* m, size_t bytes, _Vx_ticks_t timeout = NO_WAIT);
// How long a message of the command path (answers, controls) waits for room: 100 ms.
constexpr _Vx_ticks_t kXcpCommandPathWait = 100;
void xcpTxCTO(xcpHandle_t* h, const uint8_t* pkt, uint32_t len);
void xcpTxCTOErr(xcpHandle_t* h, uint8_t cmd, uint8_t err);
void xcpProtocolReset(xcpHandle_t* h);

// Data acquisition: each returns XCP_OK or an error code.
uint8_t xcpDaqCommand(xcpHandle_t* h, const uint8_t* pkt, uint32_t len, uint8_t* ans, uint32_t* ansLen);
uint8_t xcpFreeDAQ(xcpHandle_t* h);
uint8_t xcpStartStopSynch(xcpHandle_t* h, uint8_t mode);
void xcpSendCpDAQ(xcpHandle_t* h, uint8_t channel);
void xcpDaqInitEvents(xcpHandle_t* h);
uint8_t xcpValidateMTA_Address(uint8_t ext, uint32_t addr);

// Transport.
int xcpEthInit(xcpHandle_t* h, uint32_t addr, uint16_t port);
int xcpEthReset(xcpHandle_t* h);
int xcpEthDtoFlush(xcpHandle_t* h);
void xcpEth_100ms(xcpHandle_t* h);
// A DAQ list started losing DTOs: the send task sends EV_DAQ_OVERLOAD to the master.
void xcpEthDaqOverload(xcpHandle_t* h);
// Takes the sender of the datagram being handled as the master address (accepted CONNECT).
void xcpEthAcceptMaster(xcpHandle_t* h);
// Processes one queued message as the send task does (tests and the fuzz driver).
void xcpEthTxProcess(xcpHandle_t* h, const xcpTxMsg* m);
// Sends an answer at once when nothing waits for the send task: true when sent.
bool xcpEthSendNow(xcpHandle_t* h, const xcpTxMsg* m);
