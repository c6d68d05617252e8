// libFuzzer target: the remote-control message decoder over any received bytes. The
// input is the message as the queue delivers it, in an exact-size heap block, so
// AddressSanitizer sees any read past it; a decoded message must say what its bytes
// say, and an encoded one must decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/logger/meas_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* msg = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(msg, data, size);
  RctrlCommand_t c{};
  int r = rctrl_decode(size ? msg : nullptr, (long)size, &c);
  if ((r == 0) != (size == RCTRL_MSG_LEN)) abort();
  if (r == 0) {
    const RctrlCommandInfo_t* info = rctrl_command_info(c.code);
    if (c.info != info || c.code != msg[0]) abort();
    if (info && (info->code != c.code || info->replies > 1)) abort();
    uint8_t again[RCTRL_MSG_LEN];
    rctrl_encode(c.code, c.peer, again);
    if (memcmp(again, msg, RCTRL_MSG_LEN) != 0) abort();
    bool pinged = rctrl_peer_supervisable(c.peer);
    if (pinged && (c.peer == 0 || c.peer == 0xFFFFFFFFu || (msg[1] >= 224 && msg[1] <= 239))) abort();
  }
  free(msg);
  return 0;
}
