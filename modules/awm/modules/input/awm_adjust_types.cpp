// The two types that serve the sensor adjustment: the group adjustment (0x13) watches a
// gateway signal, a button say, and on its configured edge requests the offset
// adjustment of up to 16 VCs at once; the adjustable channel (0x14) is a gateway signal
// converted by its record, plus the adjustable offset of its record, limited and
// converted to the output type. Both run their cyclic step in the 10 ms queue.
#include <atomic>
#include <cstring>
#include <new>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/input/awm_input.h"

namespace {

// Set at the first trigger seen more than 5 whole seconds after the application's
// start: triggers before (buttons settling at power-up) are dropped.
std::atomic<uint8_t> boot_done{0};

struct grpadj2_instance_t {
  const uint8_t* dataset;
  uint8_t primed;  // set after the first valid reading
  uint8_t prev;
  uint8_t cur;     // sub-channel 0
  awm_gw_input_t gw;
};

struct adjust_instance_t {
  const uint8_t* dataset;
  std::atomic<float> last;  // the last converted value: the type's raw value
  awm_gw_input_t gw;
};

struct adjust_meas_instance_t {
  adjust_instance_t* mod;
  uint32_t addr;
  uint16_t raster;
  uint16_t chan;
  awm_gw_input_t gw;  // user1: the converted value, 0.0 until the first valid reading
  float* adj;
  uint32_t out;
};

uint32_t gwAddress(const uint8_t* ds) { return awm_rd32(ds + AWM_IN_GW); }

// The record's conversion of the received value of a valid input into v; false when
// there is none.
bool converted(const uint8_t* ds, const awm_gw_input_t& in, float* v) {
  if (gwAddress(ds) == 0 || !in.valid.load(std::memory_order_relaxed)) return false;
  awm_gw_channel_t g = awm_gw_channel_read(ds + AWM_IN_GW);
  *v = (float)awm_rational(in.value.load(std::memory_order_relaxed), g.a, g.b, g.c, g.d, g.e, g.f);
  return true;
}

}  // namespace

// ------------------------------------------------------------------ 0x13 group adjustment
void* awm_0x13_grpadj2_ini(const uint8_t* ds, uint16_t vc, uint16_t* raster) {
  grpadj2_instance_t* g = new (std::nothrow) grpadj2_instance_t{};
  if (g == nullptr) return nullptr;
  g->dataset = ds;
  g->gw.value.store(__builtin_nanf(""), std::memory_order_relaxed);
  boot_done.store(0, std::memory_order_relaxed);  // every instance is made at the engine's start
  awm_gw_channel_t ch = awm_gw_channel_read(ds + AWM_IN_GW);
  if (ch.address != 0) awm_man_setup_gw_meas(&ch, &g->gw, 3);
  for (uint32_t i = 0; i < AWM_13_VC_MAX; i++) {
    uint16_t t = awm_rd16(ds + AWM_13_VCS + 2 * i);
    if (t != 0xFFFF && t >= AWM_VC_MAX)
      syslogx(AWM_ERR, "awm_0x13_grpadj2_ini: VC 0x%02X entry %u names VC %u, ignored", vc, i, t);
  }
  if (raster) *raster = 3;
  return g;
}

void awm_0x13_grpadj2_cyclicCall(void* inst, uint32_t) {
  grpadj2_instance_t* g = (grpadj2_instance_t*)inst;
  if (g == nullptr) return;
  if (!g->gw.valid.load(std::memory_order_relaxed)) {
    g->primed = 0;
    g->cur = 0;
    return;
  }
  uint32_t w = 0;
  g->cur = awm_out_integer(g->gw.value.load(std::memory_order_relaxed), AWM_S32, &w) != 0;
  if (g->primed) {
    uint32_t m = awm_rd16(g->dataset + AWM_13_EDGE) + 1u;
    bool rising = g->cur == 1 && g->prev == 0 && (m & 1u);
    bool falling = g->cur == 0 && g->prev == 1 && (m & 2u);
    if (rising || falling) {
      if (!boot_done.load(std::memory_order_relaxed)) {
        struct timespec t {};
        awm_engine().svc->appltime(&t);
        if (t.tv_sec > 5) boot_done.store(1, std::memory_order_relaxed);
      }
      if (boot_done.load(std::memory_order_relaxed))
        for (uint32_t i = 0; i < AWM_13_VC_MAX; i++) {
          uint16_t t = awm_rd16(g->dataset + AWM_13_VCS + 2 * i);
          if (t < AWM_VC_MAX) awm_man_trigger_adjust(t);
        }
    }
  }
  g->primed = 1;
  g->prev = g->cur;
}

void* awm_0x13_grpadj2_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  vc_data_t* vc = awm_man_get_cfg(addr);
  grpadj2_instance_t* g = vc != nullptr ? (grpadj2_instance_t*)vc->instance : nullptr;
  if ((addr & 0xFFu) != 0)
    syslogx(AWM_ERR, "awm_0x13_grpadj2_setupmeas: invalid subchannel measurement request");
  else if (g != nullptr && valueAddr)
    *valueAddr = (uintptr_t)&g->cur;
  return g;
}

uint8_t awm_0x13_grpadj2_meas(void*, uint32_t) { return 1; }

uint16_t awm_0x13_grpadj2_getLatency(void* inst) {
  grpadj2_instance_t* g = (grpadj2_instance_t*)inst;
  if (g == nullptr || gwAddress(g->dataset) == 0) return 0;
  return awm_man_gw_get_latency(&g->gw);
}

// The measurement shares the module instance: nothing to free, 1 lets the engine free
// the handle.
uint8_t awm_0x13_grpadj2_shutdownMeasure(void*) { return 1; }

uint8_t awm_0x13_grpadj2_adjustment(vc_data_t* vc, uint16_t, float, uint16_t) {
  if (vc == nullptr || vc->dataset == nullptr) return 0;
  for (uint32_t i = 0; i < AWM_13_VC_MAX; i++) {
    uint16_t t = awm_rd16(vc->dataset + AWM_13_VCS + 2 * i);
    if (t < AWM_VC_MAX) awm_man_trigger_adjust(t);
  }
  return 1;
}

uint8_t awm_0x13_grpadj2_shutdown(void* inst) {
  grpadj2_instance_t* g = (grpadj2_instance_t*)inst;
  if (g == nullptr) return 0;
  if (gwAddress(g->dataset) != 0) awm_man_stop_gw_meas(&g->gw);
  delete g;
  return 1;
}

const awm_entry_t entry_0x13_grpadj2 = {
    awm_0x13_grpadj2_ini,        [] { return (uint16_t)116; }, awm_0x13_grpadj2_cyclicCall,
    awm_0x13_grpadj2_setupmeas,  awm_0x13_grpadj2_meas,        awm_0x13_grpadj2_getLatency,
    awm_0x13_grpadj2_shutdownMeasure, nullptr,                 awm_0x13_grpadj2_adjustment,
    awm_0x13_grpadj2_shutdown,   nullptr};

// ------------------------------------------------------------------ 0x14 adjustable channel
void* awm_0x14_adjust_ini(const uint8_t* ds, uint16_t, uint16_t* raster) {
  adjust_instance_t* a = new (std::nothrow) adjust_instance_t{};
  if (a == nullptr) return nullptr;
  a->dataset = ds;
  a->gw.value.store(__builtin_nanf(""), std::memory_order_relaxed);
  awm_gw_channel_t ch = awm_gw_channel_read(ds + AWM_IN_GW);
  if (ch.address != 0) awm_man_setup_gw_meas(&ch, &a->gw, 3);
  if (raster) *raster = 3;
  return a;
}

void awm_0x14_adjust_cyclicCall(void* inst, uint32_t) {
  adjust_instance_t* a = (adjust_instance_t*)inst;
  float v;
  if (a == nullptr || !converted(a->dataset, a->gw, &v)) return;
  a->last.store(v, std::memory_order_relaxed);
  memcpy(&a->gw.user1, &v, 4);
}

void* awm_0x14_adjust_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr) {
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  vc_data_t* vc = awm_man_get_cfg(addr);
  adjust_instance_t* a = vc != nullptr ? (adjust_instance_t*)vc->instance : nullptr;
  if (a == nullptr) return nullptr;  // no module instance: the VC offers no value
  adjust_meas_instance_t* m = new (std::nothrow) adjust_meas_instance_t{};
  if (m == nullptr) return nullptr;
  uint16_t vcIndex = (uint16_t)((addr >> 8) & 0x3FFu);
  m->mod = a;
  m->addr = addr;
  m->raster = raster;
  m->chan = awm_man_get_adc_chan(vcIndex);
  m->gw.value.store(__builtin_nanf(""), std::memory_order_relaxed);
  awm_gw_channel_t ch = awm_gw_channel_read(a->dataset + AWM_IN_GW);
  if (ch.address != 0) awm_man_setup_gw_meas(&ch, &m->gw, raster);
  m->adj = awm_man_get_adj_data(awm_man_get_adj_idx(vcIndex));
  if (valueAddr) *valueAddr = (uintptr_t)&m->out;
  return m;
}

uint8_t awm_0x14_adjust_meas(void* p, uint32_t) {
  adjust_meas_instance_t* m = (adjust_meas_instance_t*)p;
  if (m == nullptr) return 0;
  const uint8_t* ds = m->mod->dataset;
  float v;
  if (converted(ds, m->gw, &v))
    memcpy(&m->gw.user1, &v, 4);
  else
    memcpy(&v, &m->gw.user1, 4);
  if ((m->addr & 0xFFu) != 0) return 1;  // other sub-channels read 0
  if (m->adj != nullptr) v += awm_adj_get(m->adj, 0);
  awm_store_rational(ds, awm_input_limit(v, awm_rdf32(ds + AWM_14_LOWER), awm_rdf32(ds + AWM_14_UPPER)), &m->out);
  return 1;
}

uint16_t awm_0x14_adjust_getLatency(void* p) {
  adjust_meas_instance_t* m = (adjust_meas_instance_t*)p;
  if (m == nullptr || gwAddress(m->mod->dataset) == 0) return 0;
  return awm_man_gw_get_latency(&m->gw);
}

uint8_t awm_0x14_adjust_shutdownMeasure(void* p) {
  adjust_meas_instance_t* m = (adjust_meas_instance_t*)p;
  if (m == nullptr) return 0;
  if (gwAddress(m->mod->dataset) != 0) awm_man_stop_gw_meas(&m->gw);
  delete m;
  return 1;
}

uint8_t awm_0x14_adjust_adjustment(vc_data_t* vc, uint16_t vcIndex, float mean, uint16_t cmd) {
  if (cmd != 1) return 0;
  float* rec = awm_adj_record(vcIndex, "awm_0x14_adjust_adjustment");
  if (rec == nullptr) return 0;
  if (vc == nullptr || vc->dataset == nullptr) return 0;
  if (gwAddress(vc->dataset) == 0) {
    syslogx(AWM_ERR, "awm_0x14_curve_adjustment: tried offset adjustment on TypII-AWM");
    return 0;
  }
  return awm_adj_put_offset(rec, awm_rdf32(awm_active_dataset(vc->dataset) + 12) - mean,
                            "awm_0x14_adjust_adjustment");
}

uint8_t awm_0x14_adjust_shutdown(void* inst) {
  adjust_instance_t* a = (adjust_instance_t*)inst;
  if (a == nullptr) return 0;
  if (gwAddress(a->dataset) != 0) awm_man_stop_gw_meas(&a->gw);
  delete a;
  return 1;
}

float awm_0x14_adjust_get_raw(uint16_t vc) {
  vc_data_t* d = awm_man_get_cfg_by_chan(vc);
  const adjust_instance_t* a = d != nullptr ? (const adjust_instance_t*)d->instance : nullptr;
  return a != nullptr ? a->last.load(std::memory_order_relaxed) : 0.0f;
}

const awm_entry_t entry_0x14_adjust = {
    awm_0x14_adjust_ini,        [] { return (uint16_t)88; }, awm_0x14_adjust_cyclicCall,
    awm_0x14_adjust_setupmeas,  awm_0x14_adjust_meas,        awm_0x14_adjust_getLatency,
    awm_0x14_adjust_shutdownMeasure, nullptr,                awm_0x14_adjust_adjustment,
    awm_0x14_adjust_shutdown,   awm_0x14_adjust_get_raw};
