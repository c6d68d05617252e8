// Fuzz target of the camera's outside input. The first byte picks the path:
//   0  a received datagram while a discovery waits for its acknowledge, then the
//      session's taking of the discovery acknowledge
//   1  a received datagram with nothing pending
//   2  one of the stream watcher's status records
//   3  register and memory commands of the control link (op byte: read status, read,
//      read 0..16 bytes, write status, write, write 0..16 bytes), each answered
//   4  up to 16 cycles of the camera session (discovery, model and version, exclusive
//      access, configuration, heartbeat with temperature and exposure), every command
//      answered; the byte before the answers is the stream watcher's state (0: a
//      stable stream, which skips the configuration)
// In 3 and 4 the rest is a list of answers; every command the link sends takes the
// next one, as the camera's acknowledge handed to the receive path before the link
// waits:
//   flags  bit 0: the payload starts with the command's address (a memory read's
//          echo); bit 1: a wrong acknowledge code; bit 2: no answer (the send fails);
//          bit 3: a length field one more than the payload
//   status (2 bytes), length n (1 byte), n payload bytes
// A command without an answer left fails at once. In 3 an operation is an op byte
// followed by its answers' share of the list, one answer per attempt it makes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/warning/camera/camera.h"

namespace {

const uint8_t* g_at = nullptr;   // the next answer
const uint8_t* g_end = nullptr;

// The camera: builds the acknowledge of the command from the next answer and hands it
// to the receive path. -1 (a failed send, no wait) when there is none or the link
// did not take it.
int camera(const uint8_t* cmd, size_t size, uint32_t dst) {
  if (g_end - g_at < 4) return -1;
  uint8_t flags = g_at[0];
  uint16_t status = (uint16_t)(g_at[1] << 8 | g_at[2]);
  size_t n = g_at[3];
  g_at += 4;
  if ((size_t)(g_end - g_at) < n) n = (size_t)(g_end - g_at);
  const uint8_t* payload = g_at;
  g_at += n;
  if (flags & 4) return -1;
  std::vector<uint8_t> ack(GVCP_HEADER_LEN + n);
  gvcp_put16(ack.data(), status);
  uint16_t code = (uint16_t)((cmd[2] << 8 | cmd[3]) + 1);
  gvcp_put16(ack.data() + 2, (flags & 2) ? (uint16_t)(code ^ 0x0100) : code);
  gvcp_put16(ack.data() + 4, (uint16_t)(n + ((flags & 8) ? 1 : 0)));
  ack[6] = cmd[6];
  ack[7] = cmd[7];
  if (n > 0) memcpy(ack.data() + GVCP_HEADER_LEN, payload, n);
  if ((flags & 1) && n >= 4 && size >= 12) memcpy(ack.data() + GVCP_HEADER_LEN, cmd + 8, 4);
  uint32_t refused = seramSignalPage.gvcp_net_unexpected;
  gvcp_net_handleDatagram(ack.data(), ack.size(), dst, GVCP_PORT);
  return seramSignalPage.gvcp_net_unexpected == refused ? 0 : -1;
}

void commands(const uint8_t* d, size_t n) {
  g_at = d;
  g_end = d + n;
  while (g_end - g_at >= 1) {
    uint8_t op = *g_at++;
    uint32_t addr = 0x80001C00u + 4u * (op >> 4);
    uint8_t buf[16];
    uint16_t count = (uint16_t)((op >> 3) % 17);
    uint32_t v = 0;
    memset(buf, 0x5A, sizeof buf);
    switch (op % 6) {
      case 0: gvcp_net_readRegisterStatus(addr, &v); break;
      case 1: gvcp_usr_readRegister(addr, &v); break;
      case 2: gvcp_usr_readMem16(addr + (op & 3), count, buf, op & 1); break;
      case 3: gvcp_net_writeRegisterStatus(addr, op); break;
      case 4: gvcp_usr_writeRegister(addr, op); break;
      default: gvcp_usr_writeMem16(addr, buf, count); break;
    }
  }
}

void session(const uint8_t* d, size_t n) {
  if (n < 1) return;
  __atomic_store_n(&seramSignalPage.GEV_streamState, d[0], __ATOMIC_RELAXED);
  d++;
  n--;
  gvcp_session_resetForTest();
  g_at = d;
  g_end = d + n;
  for (int cycle = 0; cycle < 16 && g_end - g_at >= 4; cycle++)
    if (gvcp_session_cycle() < 0) break;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Every input starts from a link with nothing adopted and nothing pending.
  gvcp_net_resetForTest(false);
  gvcp_net_setTransportForTest(camera);
  std::vector<uint8_t> rest(data + 1, data + size);  // exactly the input's bytes, no slack
  const uint8_t* d = rest.data();
  size_t n = rest.size();
  switch (data[0] % 5) {
    case 0: {
      // A received datagram while a discovery waits for its acknowledge.
      std::vector<uint8_t> answer(GVCP_RX_MAX, 0);
      gvcp_net_pending_info(1, 0x0003, answer.data(), answer.size());
      gvcp_net_handleDatagram(d, n, 0, GVCP_PORT);
      uint32_t ip;
      gvcp_session_takeDiscovery(answer.data(), answer.size(), &ip);
      gvcp_net_pending_info(0, 0, nullptr, 0);
      break;
    }
    case 1:
      gvcp_net_handleDatagram(d, n, 0x0200007F, GVCP_PORT);  // nothing pending
      break;
    case 2:
      gvsp_meas_takeRecord(d, n);
      break;
    case 3:
      commands(d, n);
      break;
    default:
      session(d, n);
      break;
  }
  gvcp_net_setTransportForTest(nullptr);
  return 0;
}
