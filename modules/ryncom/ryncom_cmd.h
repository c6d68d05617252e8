// Comint handlers of the device-network modules: serial-network paths and data fifos
// (their own headers), and the measurement server's commands.
#pragma once

#include <cstdint>

#include "modules/ryncom/SerNet/sernet_man.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/dynkomm/dynkomm.h"
#include "modules/ryncom/meas_man.h"
