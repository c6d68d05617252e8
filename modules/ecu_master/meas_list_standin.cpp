// Data fifo of the measurement-list stand-in (see meas_list_standin.h).
#include "modules/ecu_master/meas_list_standin.h"

#include <cstddef>

uint8_t* dynkomm_write(dynkomm_fifo_t* f) {
  if (f == nullptr || f->mem == nullptr || f->slots == 0) return nullptr;
  // head and tail count on without wrapping at slots: with 4 slots, head 6 and tail 2 mean full,
  // while tail 3 lets slot 2 be written.
  if (f->head - f->tail >= f->slots) return nullptr;
  f->writing = true;
  return f->mem + (size_t)(f->head % f->slots) * f->slotSize;
}

void dynkomm_writedone(dynkomm_fifo_t* f) {
  if (f == nullptr || !f->writing) return;
  f->writing = false;
  f->head++;
}
