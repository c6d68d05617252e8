// Minimal declarations of the measurement server's measurement lists and data fifos,
// as the CCP master links them to its DAQ lists, until the measurement server exists.
// Nothing in the program makes such a link yet; tests use a fifo of their own.
#pragma once
#include <cstdint>

// A data fifo: `slots` records of `slotSize` bytes, written in turn.
struct dynkomm_fifo_t {
  uint8_t* mem;
  uint32_t slots, slotSize;
  uint32_t head;     // records published
  uint32_t tail;     // records taken by the reader
  bool writing;      // a slot handed out by dynkomm_write and not yet published
};
// The next free slot, or null when every slot holds an unread record.
uint8_t* dynkomm_write(dynkomm_fifo_t* f);
void dynkomm_writedone(dynkomm_fifo_t* f);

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
