// Remote-control messages of the PC-tool connection service: the command table and the
// 5-byte command layout. No state and no calls, so the host tool and the fuzz target
// use the same decoder as the command task.
#include <cstring>

#include "modules/logger/meas_app.h"

namespace {

const RctrlCommandInfo_t kCommands[] = {
    {0xD1, RCTRL_FLASH, 1, "Flash request"},
    {0xD2, RCTRL_STATUS_CLR, 0, nullptr},
    {0xD3, RCTRL_STATUS_SET, 0, nullptr},
    {0xE0, RCTRL_DESTROY, 1, "Selvik connected"},
    {0xE1, RCTRL_STOP, 1, "Korvian connected"},
    {0xE2, RCTRL_TRANSFER, 1, "DataTransferMeas connected"},
    {0xED, RCTRL_INIT, 0, "Selvik disconnected"},
    {0xEE, RCTRL_START, 0, "Korvian disconnected"},
    {0xEF, RCTRL_TRANSFER_END, 0, "DataTransferMeas disconnected"},
};

}  // namespace

const RctrlCommandInfo_t* rctrl_command_info(uint8_t code) {
  for (const RctrlCommandInfo_t& c : kCommands)
    if (c.code == code) return &c;
  return nullptr;
}

int rctrl_decode(const void* msg, long len, RctrlCommand_t* out) {
  if (msg == nullptr || out == nullptr || len != RCTRL_MSG_LEN) return -1;
  const uint8_t* b = static_cast<const uint8_t*>(msg);
  out->code = b[0];
  out->peer = (uint32_t)b[1] | (uint32_t)b[2] << 8 | (uint32_t)b[3] << 16 | (uint32_t)b[4] << 24;
  out->info = rctrl_command_info(b[0]);
  return 0;
}

void rctrl_encode(uint8_t code, uint32_t peer, uint8_t out[RCTRL_MSG_LEN]) {
  out[0] = code;
  for (int i = 0; i < 4; i++) out[1 + i] = (uint8_t)(peer >> (8 * i));
}

bool rctrl_peer_supervisable(uint32_t peer) {
  uint8_t first = (uint8_t)peer;
  if (peer == 0 || peer == 0xFFFFFFFFu) return false;
  return first < 224 || first > 239;  // 224.0.0.0/4 is multicast
}
