// Comint handlers of the device-network modules that are not built yet (serial-network
// paths, data fifos, measurement server and ViviDiro replies), and the fifo look-up
// of the data receivers.
#pragma once

#include <cstdint>

#include "modules/ryncom/comint.h"

void SerNet_man_openpath(ci_msg_t* msg);
void SerNet_man_closepath(ci_msg_t* msg);
void dynkomm_tidy_up(ci_msg_t* msg);
// 0x0500 to 0x0506 and 0x0510 to 0x0518.
void meas_man_serve_cmd(ci_msg_t* msg);

// A sink fifo named by its handle: a writable slot of its size, or null when the handle
// names no active fifo or the fifo is full (*found tells which).
struct dynkomm_slot_t {
  uint8_t* data;
  uint16_t size;
};
bool dynkomm_get_slot(uint32_t handle, dynkomm_slot_t* slot, bool* found);
void dynkomm_slot_done(uint32_t handle, dynkomm_slot_t* slot);
