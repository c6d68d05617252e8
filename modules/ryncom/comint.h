// Command layer comint: the command frame of the device network and its sending
// function.
//
// A frame is a 20-byte header and its payload. It is a wire format: every multi-byte
// field is big-endian, in the queue as on the network, so the header fields below
// hold network byte order and are read and written with ci_get16/ci_get32 and
// ci_put16/ci_put32. A queued frame is at most 512 bytes.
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

// Sends one frame by its destination PID; queue flag 1 for every producer. 1 when
// queued or sent, 0 on failure.
uint16_t comint_put_cmd(ci_msg_t* msg, uint16_t queueFlag);
// 1 once the command multicast channel of the transport exists, else 0.
uint8_t comint_status(void);
