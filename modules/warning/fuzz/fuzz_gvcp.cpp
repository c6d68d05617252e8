// Fuzz target of the camera's outside input: datagrams on the control link's receive
// path (with a pending request that they may answer), the discovery acknowledge the
// session takes texts and address from, and the stream watcher's status records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "modules/warning/camera/camera.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = false;
  if (!once) {
    gvcp_net_resetForTest(false);
    once = true;
  }
  if (size < 1) return 0;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: {
      // A received datagram while a discovery waits for its acknowledge.
      std::vector<uint8_t> answer(GVCP_RX_MAX, 0);
      gvcp_net_pending_info(1, 0x0003, answer.data(), answer.size());
      gvcp_net_handleDatagram(d, n, 0, 3956);
      uint32_t ip;
      gvcp_session_takeDiscovery(answer.data(), answer.size(), &ip);
      gvcp_net_pending_info(0, 0, nullptr, 0);
      break;
    }
    case 1:
      gvcp_net_handleDatagram(d, n, 0x0200007F, 3956);  // nothing pending
      break;
    default:
      gvsp_meas_takeRecord(d, n);
      break;
  }
  return 0;
}
