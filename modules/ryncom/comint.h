// Command layer comint: the command frame of the device network, the comint queue
// and its task "r_Comint", the dispatcher by command code, the error record and the
// return table through which an answer finds what waits for it on this node.
//
// A frame is a 20-byte header and its payload. It is a wire format: every multi-byte
// field is big-endian, in the queue as on the network, so the header fields below
// hold network byte order and are read and written with ci_get16/ci_get32 and
// ci_put16/ci_put32. A queued frame is at most 512 bytes.
//
// Every frame leaves through comint_put_cmd: the own PID goes into the queue, 0xFFFE
// by multicast to all nodes and then into the own queue, any other PID by its route.
// Producers pass queue flag 1, so their frames pass the one task and leave in order.
#pragma once

#include <cstddef>
#include <cstdint>

#define CI_HEADER_LEN 20
#define CI_MSG_MAX 512
#define CI_MAX_PAYLOAD (CI_MSG_MAX - CI_HEADER_LEN)
#define CI_PID_ALL 0xFFFEu

struct ci_msg_t {
  uint16_t reserved;   // sent as 0, ignored on receipt
  uint16_t length;     // payload bytes (header not counted)
  uint16_t srcPid;
  uint16_t dstPid;     // 0xFFFE: all nodes
  uint32_t handleA;
  uint32_t handleB;
  uint16_t cmd;        // ci_cmd_code_t
  uint16_t reserved2;  // sent as 0, ignored on receipt
  uint8_t data[CI_MAX_PAYLOAD];
};
static_assert(offsetof(ci_msg_t, data) == CI_HEADER_LEN, "20-byte header");
static_assert(sizeof(ci_msg_t) == CI_MSG_MAX, "one queue message");

inline uint16_t ci_get16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return (uint16_t)((b[0] << 8) | b[1]);
}
inline uint32_t ci_get32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
inline void ci_put16(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = (uint8_t)(v >> 8);
  b[1] = (uint8_t)v;
}
inline void ci_put32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = (uint8_t)(v >> 24);
  b[1] = (uint8_t)(v >> 16);
  b[2] = (uint8_t)(v >> 8);
  b[3] = (uint8_t)v;
}

// Command codes with a handler on this node.
enum ci_cmd_code_t : uint16_t {
  CI_ROUTING_SET = 0x0100,
  CI_ROUTING_SET_LIST = 0x0101,
  CI_ROUTING_INIT = 0x0102,
  CI_RETURN_TRUE = 0x0103,
  CI_RETURN_FALSE = 0x0104,
  CI_BOUNCE = 0x0105,
  CI_BOUNCE_RETURN = 0x0106,
  CI_RETURN_FUNC = 0x0107,
  CI_SERNET_OPEN = 0x0300,
  CI_SERNET_CLOSE = 0x0301,
  CI_VERSION_REQ = 0x0F00,
  CI_VERSION_REPLY = 0x0F01,
  CI_LAPSTACK_INFO = 0x0F04,
  CI_DYNKOMM_TIDY = 0x1100,
  CI_LAPTRIGGER_SIGNAL = 0x1200,
  CI_LAPTRIGGER_MEAS = 0x1203,
  CI_EVENTLOG = 0x1500,
  CI_PAGESET = 0x1600,
};

// Sends one frame by its destination PID; queue flag 1 for every producer. 1 when
// queued or sent, 0 on failure (recorded as error 100 or 101). For destination 0xFFFE
// the frame's destination field is overwritten with the own PID.
uint16_t comint_put_cmd(ci_msg_t* msg, uint16_t queueFlag);
// Copies one frame into the comint queue without waiting; 1 or 0. A payload length
// above 492 is refused.
uint16_t comint_queue_cmd(const ci_msg_t* msg);
// 1 once the command multicast channel of the transport exists, else 0.
uint8_t comint_status(void);
// Dispatches one frame addressed to this node by its command code.
void ci_serve_command(ci_msg_t* msg);
// Writes one error record and counts it (codes below).
void comint_error(uint32_t code, const ci_msg_t* msg);
#define COMINT_ERR_SEND 100
#define COMINT_ERR_NO_ROUTE 101
#define COMINT_ERR_NO_HANDLER 102
#define COMINT_ERR_PASS_ON 103

// Creates the queue and the task "r_Comint"; 1 when both exist.
int comint_ini(void);

// ---- error record (for inspection)
#pragma pack(push, 1)
struct comint_err_rec_t {
  uint32_t code;
  uint16_t reserved;  // the frame's header fields as they stand (network byte order)
  uint16_t length;
  uint16_t srcPid;
  uint16_t dstPid;
  uint32_t handleA;
  uint32_t handleB;
  uint16_t cmd;
};
#pragma pack(pop)
#define COMINT_ERR_RING 16
uint32_t comint_error_count(void);
comint_err_rec_t comint_error_record(uint32_t index);  // ring slot index % 16

// ---- return table: keys that this node hands out in handles and gets back
#define COMINT_RET_ENTRIES 128
typedef void (*comint_return_fn)(const ci_msg_t* msg);           // 0x0107 answers
typedef void (*comint_bounce_fn)(const uint8_t* data, uint16_t len);  // 0x0106 answers
// Each gives the key (table index + 1), 0 when the table is full or the argument null.
uint32_t comint_register_return(comint_return_fn fn);
uint32_t comint_register_bounce(comint_bounce_fn fn);
uint32_t comint_register_cell(volatile uint16_t* cell);
// Resolve a key to an entry of the kind asked for; null when it names none.
comint_return_fn comint_resolve_return(uint32_t key);
comint_bounce_fn comint_resolve_bounce(uint32_t key);
volatile uint16_t* comint_resolve_cell(uint32_t key);
