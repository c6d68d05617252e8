// Start of a measurement of a module type: its own file, so that the module types can
// start their filter stages without linking the measurement by address (the calibration
// RAM's tests stand in for that one).
#include <new>

#include "modules/awm/awm_man.h"
#include "modules/awm/awm_priv.h"

awm_meas_handle_t* awm_man_AWM_start(meas_addr_t addr, uint16_t raster, uint16_t type, uintptr_t* valueAddr) {
  awm_meas_handle_t* h = new (std::nothrow) awm_meas_handle_t{};
  if (h == nullptr) {
    syslogx(AWM_ERR, "awm_man_AWM_start: mem alloc fail, raster %u, typ %u, VC 0x%X", raster, type, addr);
    return nullptr;
  }
  h->type = type;
  if (type >= AWM_TAB_SIZE) {
    syslogx(AWM_ERR, "awm_man_AWM_start: invalid AWM_Tab[] index 0x%X!", type);
    delete h;
    return nullptr;
  }
  const awm_entry_t* ent = awm_engine().tab[type];
  if (ent == nullptr || ent->setupmeas == nullptr || ent->meas == nullptr) {
    delete h;
    return nullptr;
  }
  bool fresh = true;
  if (type == AWM_TYPE_FIR) {
    awm_meas_handle_t* running = awm_sched_check_filter_in_queue(addr, raster, ent->meas);
    if (running != nullptr) {
      delete h;
      h = running;
      fresh = false;
    }
  }
  h->instance = ent->setupmeas(addr, raster, &h->valueAddr);
  if (h->instance == nullptr && fresh && type == AWM_TYPE_FIR) {
    // A stage that could not start has undone its links: no handle to end later.
    delete h;
    return nullptr;
  }
  if (h->instance != nullptr && fresh) h->node = awm_sched_queue_tail(ent->meas, h->instance, h, raster);
  if (valueAddr) *valueAddr = h->valueAddr;
  return h;
}
