// Minimal declaration of the measurement server's measurement lists,
// as the CCP master links them to its DAQ lists, until the measurement server exists.
// Nothing in the program makes such a link yet; tests use a fifo of their own.
#pragma once
#include <cstdint>

#include "modules/ryncom/dynkomm/dynkomm.h"

// A measurement list as the masters use it: its fifo, its prescaler and countdown, and
// its request words (groups of an element size -4, -2 or -1 followed by channel
// addresses, each group ended by 0, the whole ended by 0).
struct meas_list_t {
  dynkomm_fifo_t* fifo;
  uint16_t prescaler;
  uint16_t countdown;
  const uint32_t* request;
  uint16_t requestWords;  // bound of request
};
