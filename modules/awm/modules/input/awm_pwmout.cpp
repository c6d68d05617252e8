// PWM output (0x09): prepares the output of a gateway signal through a curve at a PWM
// frequency on the PWM channel of the VC's board channel, and serves the offset
// adjustment of its curve. It drives no output here: the cyclic and measurement steps
// do nothing and the three sub-channels read 0.
#include <new>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/input/awm_input.h"

namespace {

struct pwmout_instance_t {
  const uint8_t* dataset;
  awm_gw_input_t gw;
  float level;  // -1.0: nothing output yet
  float freq;   // Hz
  uint16_t chan;  // PWM output channel, from 0
  uint16_t vc;
  uint16_t sc[3];  // published for sub-channels 2, 0 and 1; nothing writes them
};

}  // namespace

void* awm_0x09_pwmout_ini(const uint8_t* ds, uint16_t vc, uint16_t* raster) {
  awm_gw_channel_t gw = awm_gw_channel_read(ds + AWM_IN_GW);
  if (gw.address == 0) return nullptr;
  pwmout_instance_t* p = new (std::nothrow) pwmout_instance_t{};
  if (p == nullptr) return nullptr;
  p->dataset = ds;
  p->gw.value.store(__builtin_nanf(""), std::memory_order_relaxed);
  p->level = -1.0f;
  p->vc = vc;
  awm_man_setup_gw_meas(&gw, &p->gw, 3);
  uint32_t n = awm_rd16(ds + AWM_09_N);
  if (n > AWM_CURVE_MAX)
    syslogx(AWM_ERR, "awm_0x09_pwmout_ini: excessive data table size 'curve.len': %d, MAX: %d", (int)n,
            (int)AWM_CURVE_MAX);
  uint16_t word = awm_man_get_adc_chan(vc);
  p->chan = (word & 0x400u) ? (uint16_t)((word & 0xFFu) - 1u) : 0;
  float f = awm_rdf32(ds + AWM_09_FREQ);
  p->freq = f == 0.0f ? 100.0f : f;
  if (raster) *raster = 3;
  return p;
}

void awm_0x09_pwmout_cyclicCall(void*, uint32_t) {}

// The value address of sub-channels 0 to 2; nothing is queued, so the handle carries no
// instance.
void* awm_0x09_pwmout_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  vc_data_t* vc = awm_man_get_cfg(addr);
  pwmout_instance_t* p = vc != nullptr ? (pwmout_instance_t*)vc->instance : nullptr;
  uint32_t sc = addr & 0xFFu;
  if (sc > 2) {
    syslogx(AWM_ERR, "awm_0x09_pwmout_setupmeas: invalid subchannel measurement request");
  } else if (p != nullptr && valueAddr) {
    static const uint8_t field[3] = {1, 2, 0};  // sub-channel -> published field
    *valueAddr = (uintptr_t)&p->sc[field[sc]];
  }
  return nullptr;
}

uint8_t awm_0x09_pwmout_meas(void*, uint32_t) { return 1; }
uint16_t awm_0x09_pwmout_getLatency(void*) { return 0; }
// Nothing to free (the measurement has no instance); 1 lets the engine free the handle.
uint8_t awm_0x09_pwmout_shutdownMeasure(void*) { return 1; }

uint8_t awm_0x09_pwmout_adjustment(vc_data_t* vc, uint16_t vcIndex, float m, uint16_t cmd) {
  const char* fn = "awm_0x09_pwmout_adjustment";
  if (cmd != 1) return 0;
  float* rec = awm_adj_record(vcIndex, fn);
  if (rec == nullptr || vc == nullptr || vc->dataset == nullptr) return 0;
  // The target is the dataset's own, not the active page's; no message when done.
  return awm_curve_adjust(rec, vc->dataset, AWM_09_N, AWM_09_CURVE, awm_rdf32(vc->dataset + 12), m, fn, false);
}

// Reached only through the engine's own shutdown: the subscription ends, then the
// instance goes.
uint8_t awm_0x09_pwmout_shutdown(void* inst) {
  pwmout_instance_t* p = (pwmout_instance_t*)inst;
  if (p == nullptr) return 1;
  awm_man_stop_gw_meas(&p->gw);
  delete p;
  return 1;
}

// The PWM output channel and frequency an instance prepared (tests); false without one.
bool awm_0x09_pwmout_config(uint16_t vc, uint16_t* chan, float* freq) {
  vc_data_t* d = awm_man_get_cfg_by_chan(vc);
  const pwmout_instance_t* p = d != nullptr ? (const pwmout_instance_t*)d->instance : nullptr;
  if (p == nullptr) return false;
  *chan = p->chan;
  *freq = p->freq;
  return true;
}

const awm_entry_t entry_0x09_pwmout = {
    awm_0x09_pwmout_ini,        [] { return (uint16_t)216; }, awm_0x09_pwmout_cyclicCall,
    awm_0x09_pwmout_setupmeas,  awm_0x09_pwmout_meas,         awm_0x09_pwmout_getLatency,
    awm_0x09_pwmout_shutdownMeasure, nullptr,                 awm_0x09_pwmout_adjustment,
    awm_0x09_pwmout_shutdown,   nullptr};
