// Measurement of a virtual channel by its address: the calibration RAM hands a VC
// address over, the engine starts the VC's module type for the sub-channel in the
// raster and gives back the address at which the value can be copied every cycle.
#include <new>

#include "modules/awm/awm_man.h"
#include "modules/awm/awm_priv.h"

uintptr_t awm_man_AWM_setupMeasure(uint32_t addr, uint16_t raster, uintptr_t* valueAddr) {
  if (((addr >> 18) & 0x3Fu) != AWM_VC_ADDR_FORM) return 0;
  vc_data_t* vc = awm_man_get_cfg(addr);
  if (vc == nullptr || vc->dataset == nullptr) return 0;
  uint16_t type = awm_rd16(vc->dataset + 4);
  return (uintptr_t)awm_man_AWM_start(addr, raster, type, valueAddr);
}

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
  if (h->instance != nullptr && fresh) h->node = awm_sched_queue_tail(ent->meas, h->instance, h, raster);
  if (valueAddr) *valueAddr = h->valueAddr;
  return h;
}

uint16_t awm_man_AWM_getLatency(uintptr_t handle) {
  awm_meas_handle_t* h = (awm_meas_handle_t*)handle;
  if (h == nullptr) return 0;
  if (h->type >= AWM_TAB_SIZE) {
    syslogx(AWM_ERR, "awm_man_AWM_getLatency: invalid AWM_Tab[] index!");
    return 0;
  }
  const awm_entry_t* ent = awm_engine().tab[h->type];
  if (ent == nullptr || ent->getLatency == nullptr) return 0;
  return (uint16_t)ent->getLatency(h->instance);
}

int awm_man_AWM_shutdownMeasure(uintptr_t handle) {
  awm_meas_handle_t* h = (awm_meas_handle_t*)handle;
  if (h == nullptr || h->type >= AWM_TAB_SIZE) {
    syslogx(AWM_ERR, "awm_man_AWM_shutdownMeasure: invalid AWM_Tab[] index!");
    return 0;
  }
  const awm_entry_t* ent = awm_engine().tab[h->type];
  if (ent == nullptr || ent->shutdownMeasure == nullptr) return 0;
  if (h->type != AWM_TYPE_FIR || awm_fir_filter_link_count(h) == 1) {
    awm_sched_unqueue(h->node);
    h->node = nullptr;
  }
  uint8_t r = ent->shutdownMeasure(h->instance);
  if (r == 1) {
    h->instance = nullptr;
    delete h;
  }
  return r;
}
