// Comint handlers of the device-network modules: serial-network paths and data fifos
// (their own headers), and the measurement server's commands, which are a stand-in
// until the server exists.
#pragma once

#include <cstdint>

#include "modules/ryncom/SerNet/sernet_man.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/dynkomm/dynkomm.h"

// 0x0500 to 0x0506 and 0x0510 to 0x0518.
void meas_man_serve_cmd(ci_msg_t* msg);
