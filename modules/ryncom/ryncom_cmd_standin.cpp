// Until the data paths and the measurement server exist: their commands are dropped
// and the fifo table holds no fifo, so data frames for this node are read and
// discarded.
#include "modules/ryncom/ryncom_cmd.h"

void SerNet_man_openpath(ci_msg_t*) {}
void SerNet_man_closepath(ci_msg_t*) {}
void dynkomm_tidy_up(ci_msg_t*) {}
void meas_man_serve_cmd(ci_msg_t*) {}

bool dynkomm_get_slot(uint32_t, dynkomm_slot_t* slot, bool* found) {
  if (slot != nullptr) *slot = dynkomm_slot_t{nullptr, 0};
  if (found != nullptr) *found = false;
  return false;
}
void dynkomm_slot_done(uint32_t, dynkomm_slot_t*) {}
