// The 10 ms adjustment cycle (after raster index 3): the fallback signal's timer, then
// nothing once the engine is stopped.
#include "modules/awm/awm_man.h"

uintptr_t awm_error_toggle_addr(void) { return (uintptr_t)&awm_engine().error_toggle; }

void awm_man_adjust(void) {
  awm_engine_t& e = awm_engine();
  // error_toggle flips when the timer has reached one second, then the count restarts.
  if (e.error_timer >= 1000) {
    e.error_toggle = e.error_toggle != 0 ? 0 : AWM_ERROR_TOGGLE_ON;
    e.error_timer = 0;
  }
  e.error_timer += 10;
  if (e.stop.load(std::memory_order_relaxed)) return;
}
