// Measurement of a virtual channel by its address: the calibration RAM hands a VC
// address over, the engine starts the VC's module type for the sub-channel in the
// raster and gives back the address at which the value can be copied every cycle.
#include "modules/awm/awm_man.h"
#include "modules/awm/awm_priv.h"

uintptr_t awm_man_AWM_setupMeasure(uint32_t addr, uint16_t raster, uintptr_t* valueAddr) {
  if (((addr >> 18) & 0x3Fu) != AWM_VC_ADDR_FORM) return 0;
  vc_data_t* vc = awm_man_get_cfg(addr);
  if (vc == nullptr || vc->dataset == nullptr) return 0;
  uint16_t type = awm_rd16(vc->dataset + 4);
  return (uintptr_t)awm_man_AWM_start(addr, raster, type, valueAddr);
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
