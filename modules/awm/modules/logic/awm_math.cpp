// Math formula (0x10): a formula in reverse Polish notation over four gateway inputs,
// limited and converted to the output type, computed in its dataset's raster or, with
// raster 0xFFFF, per measurement. Conditional function (0x11): three formulas over the
// same inputs, the condition choosing the then- or the else-result.
//
// Rasters of 20 or more (other than 0xFFFF) have no queue: such a dataset gets no
// instance and a log line; rasters 10 to 19 have queues that no scheduler runs, which
// is logged once at start.
#include <cmath>
#include <cstring>
#include <new>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/logic/awm_logic.h"

namespace {

// Four gateway inputs with their linear scalings.
struct inputs_t {
  awm_gw_input_t gw[4];
  // Worked out once at setup, so that a cycle needs one multiplication and one addition; with
  // scaling 0 the raw value is used as it is.
  awm_fact_offs_t sc[4];
};

// setupmeas hands out addresses of these fields, so their owner must outlive the measurements. out
// holds the bits of whatever output type the dataset names.
struct outputs_t {
  uint32_t out;   // sub-channel 0
  uint8_t flag;   // sub-channel 1
  float in[4];    // sub-channels 2 ... 5
};

const uint8_t* record(const uint8_t* ds, uint32_t i) { return ds + AWM_10_IN + AWM_GW_RECORD_LEN * i; }

void inputsSetup(const uint8_t* ds, inputs_t* in, uint16_t raster) {
  for (uint32_t i = 0; i < 4; i++) {
    const uint8_t* r = record(ds, i);
    awm_gw_channel_t ch = awm_gw_channel_read(r);
    in->sc[i] = {1.0f, 0.0f, 0};
    if (ch.address != 0) awm_man_quant2fact_offs(ch.a, ch.b, ch.c, ch.d, ch.e, ch.f, &in->sc[i]);
    awm_logic_gw_setup(r, &in->gw[i], raster);
  }
}

void inputsStop(const uint8_t* ds, inputs_t* in) {
  for (uint32_t i = 0; i < 4; i++)
    if (in->gw[i].handle != 0) awm_logic_gw_stop(record(ds, i), &in->gw[i]);
}

// The scaled inputs; valid flags are not looked at (an input not yet received gives its
// zeroed raw value).
void inputsScale(const uint8_t* ds, inputs_t* in, double* x, outputs_t* o) {
  for (uint32_t i = 0; i < 4; i++) {
    x[i] = 0.0;
    // An input without an address counts as 0.0 in the formula.
    if (awm_rd32(record(ds, i)) != 0) {
      double r = awm_man_conv2double(in->gw[i].raw.load(std::memory_order_relaxed), in->gw[i].dataType);
      x[i] = in->sc[i].scaling ? in->sc[i].offset + in->sc[i].factor * r : r;
    }
    o->in[i] = (float)x[i];
  }
}

// Limits (upper first, so crossed limits give the lower one), output conversion and
// the boolean sub-channel.
void publish(const uint8_t* ds, double r, outputs_t* o) {
  // With upper 10 and lower 20, a result of 15 first becomes 10 and then 20. NaN fails both
  // comparisons and passes unchanged.
  double up = awm_rdf32(ds + AWM_10_UPPER), lo = awm_rdf32(ds + AWM_10_LOWER);
  if (r > up) r = up;
  if (r < lo) r = lo;
  uint16_t code = awm_rd16(ds + 8);
  if (code == AWM_F32) {
    float f = (float)r;
    memcpy(&o->out, &f, 4);
  } else if (code == AWM_BOOL) {
    // A boolean fills just the first byte of out.
    uint8_t b = awm_truth_s(r);
    memcpy(&o->out, &b, 1);
  } else {
    // The six coefficients at offsets 16 to 36 apply to integer outputs; the f32 and boolean
    // branches skip them.
    double y = awm_rational(r, awm_rdf32(ds + 16), awm_rdf32(ds + 20), awm_rdf32(ds + 24), awm_rdf32(ds + 28),
                            awm_rdf32(ds + 32), awm_rdf32(ds + 36));
    awm_out_integer(y, code, &o->out);
  }
  // Taken from the limited result before the output conversion: 0.4 is false, -0.5 true.
  o->flag = awm_truth_s(r);
}

// A formula raster: its queue index, or false (logged) when it has no queue.
bool formulaRaster(uint16_t r, const char* fn, uint16_t vc) {
  if (r >= AWM_RASTERS) {
    syslogx(AWM_ERR, "%s: VC 0x%02X raster index %u has no queue, no instance", fn, vc, r);
    return false;
  }
  if (r >= 10) syslogx(AWM_WARN, "%s: VC 0x%02X raster index %u is not run by the scheduler", fn, vc, r);
  return true;
}

void cellsInit(const uint8_t* prog, upn_state_t* st, double last) {
  st->last = last;
  uint16_t n = awm_man_upn_memsize(prog, AWM_PROG_LEN);
  if (n != 0) {
    st->mem = new (std::nothrow) upn_cell_t[n]{};
    // If the allocation fails the count stays 0, and the stateful instructions push 0.0 instead of
    // using a null pointer.
    st->mem_cnt = st->mem != nullptr ? n : 0;
  }
  awm_man_upn_init(prog, AWM_PROG_LEN, st);
  // awm_man_upn_init sets the last result itself, so the wanted start value is written again after
  // it.
  st->last = last;
}

// The cyclic instance. Its state st lives across cycles, which gives timers and filters their
// memory.
struct math_t {
  const uint8_t* ds;
  uint16_t raster;
  inputs_t in;
  outputs_t o;
  upn_state_t st;
  uint32_t prevTs;
  uint8_t first;
};

// The instance of a single measurement, used when the dataset has no cyclic one. It keeps vc
// instead of the dataset pointer and looks the dataset up at each call.
struct math_meas_t {
  vc_data_t* vc;
  uint32_t addr;
  uint16_t raster;
  inputs_t in;
  outputs_t o;
  uint32_t prevTs;
  uint8_t first;
};

// The callers check sc first: in[] has four elements, so 5 is the highest sub-channel that fits.
uintptr_t subAddr(outputs_t* o, uint32_t sc) {
  if (sc == 0) return (uintptr_t)&o->out;
  if (sc == 1) return (uintptr_t)&o->flag;
  return (uintptr_t)&o->in[sc - 2];
}

}  // namespace

// ------------------------------------------------------------------ 0x10 math formula
void* awm_0x10_math_ini(const uint8_t* ds, uint16_t vc, uint16_t* raster) {
  uint16_t r = awm_rd16(ds + AWM_10_RASTER);
  // Null for 0xFFFF is no error: it leaves the dataset without a cyclic instance, and setupmeas
  // then builds one per measurement.
  if (r == 0xFFFF || !formulaRaster(r, "awm_0x10_math_ini", vc)) return nullptr;
  math_t* m = new (std::nothrow) math_t{};
  if (m == nullptr) return nullptr;
  m->ds = ds;
  m->raster = r;
  inputsSetup(ds, &m->in, r);
  cellsInit(ds + AWM_10_PROG, &m->st, 0.0);
  m->first = 1;
  if (raster) *raster = r;
  return m;
}

void awm_0x10_math_cyclicCall(void* inst, uint32_t ts) {
  math_t* m = (math_t*)inst;
  if (m == nullptr) return;
  double x[4];
  inputsScale(m->ds, &m->in, x, &m->o);
  double r = awm_man_upn_calc(m->ds + AWM_10_PROG, AWM_PROG_LEN, awm_rd16(m->ds + 8), &m->st, m->prevTs, ts, x[0],
                              x[1], x[2], x[3], m->first);
  // Updated after the run, because the calculator needs the previous time stamp and result. last
  // keeps the result before the limits of publish.
  m->prevTs = ts;
  m->first = 0;
  m->st.last = r;
  publish(m->ds, r, &m->o);
}

void* awm_0x10_math_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr) {
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  uint32_t sc = addr & 0xFFu;
  if (sc >= 6) {
    syslogx(AWM_ERR, "awm_0x10_math_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  vc_data_t* vc = awm_man_get_cfg(addr);
  if (vc == nullptr || vc->dataset == nullptr) return nullptr;
  // The null handle returned here tells the other measurement functions that there is nothing of
  // their own to compute or free.
  if (vc->instance != nullptr) {
    if (valueAddr) *valueAddr = subAddr(&((math_t*)vc->instance)->o, sc);
    return nullptr;  // the measurement reads the cyclic instance
  }
  math_meas_t* m = new (std::nothrow) math_meas_t{};
  if (m == nullptr) return nullptr;
  m->vc = vc;
  m->addr = addr;
  m->raster = raster;
  // The inputs are subscribed in the raster of the measurement, as the dataset has no usable one.
  inputsSetup(vc->dataset, &m->in, raster);
  m->first = 1;
  if (valueAddr) *valueAddr = subAddr(&m->o, sc);
  return m;
}

uint8_t awm_0x10_math_meas(void* inst, uint32_t ts) {
  math_meas_t* m = (math_meas_t*)inst;
  if (m == nullptr || m->vc->dataset == nullptr) return 0;
  const uint8_t* ds = m->vc->dataset;
  double x[4];
  inputsScale(ds, &m->in, x, &m->o);
  uint32_t sc = m->addr & 0xFFu;
  // Sub-channels 2 to 5 are the scaled inputs, already stored by inputsScale, so the formula need
  // not run.
  if (sc >= 2) return 1;
  // Without memory cells: stateful instructions give 0.0.
  upn_state_t st{};
  double r = awm_man_upn_calc(ds + AWM_10_PROG, AWM_PROG_LEN, awm_rd16(ds + 8), &st, m->prevTs, ts, x[0], x[1], x[2],
                              x[3], m->first);
  m->prevTs = ts;
  m->first = 0;
  if (sc == 0)
    publish(ds, r, &m->o);
  else
    m->o.flag = awm_truth_s(r);
  return 1;
}

uint16_t awm_0x10_math_getLatency(void* inst) {
  math_meas_t* m = (math_meas_t*)inst;
  if (m == nullptr) return 0;
  uint16_t l = 0;
  for (uint32_t i = 0; i < 4; i++)
    if (awm_rd32(record(m->vc->dataset, i)) != 0) {
      uint16_t x = awm_man_gw_get_latency(&m->in.gw[i]);
      // The result is as late as its slowest input: latencies of 10, 30 and 20 give 30.
      if (x > l) l = x;
    }
  return l;
}

uint8_t awm_0x10_math_shutdownMeasure(void* inst) {
  math_meas_t* m = (math_meas_t*)inst;
  if (m == nullptr) return 1;  // a measurement of the cyclic instance: only the handle
  // The subscriptions end before the delete, because their inputs are part of m.
  inputsStop(m->vc->dataset, &m->in);
  delete m;
  return 1;
}

uint8_t awm_0x10_math_shutdown(void* inst) {
  math_t* m = (math_t*)inst;
  if (m == nullptr) return 1;
  inputsStop(m->ds, &m->in);
  delete[] m->st.mem;
  delete m;
  return 1;
}

// The slots take void pointers to two different types: cyclicCall and shutdown expect a math_t,
// the measurement slots a math_meas_t. Swapping them would read the wrong layout.
const awm_entry_t entry_0x10_math = {
    awm_0x10_math_ini,       [] { return (uint16_t)300; }, awm_0x10_math_cyclicCall,
    awm_0x10_math_setupmeas, awm_0x10_math_meas,           awm_0x10_math_getLatency,
    awm_0x10_math_shutdownMeasure, nullptr,                nullptr,
    awm_0x10_math_shutdown,  nullptr};

// ------------------------------------------------------------------ 0x11 conditional function
namespace {

struct condfunc_t {
  const uint8_t* ds;
  uint16_t raster;
  inputs_t in;
  outputs_t o;
  // One state per formula, so that the memory cells of one program cannot disturb another's.
  upn_state_t st[3];  // condition, then, else
  uint32_t prevTs;
  uint8_t first;
};

// The order must match st and the v[] of the cyclic call, where index 0 is the condition.
const uint32_t kProgs[3] = {AWM_11_COND, AWM_11_THEN, AWM_11_ELSE};

}  // namespace

void* awm_0x11_condfunc_ini(const uint8_t* ds, uint16_t vc, uint16_t* raster) {
  uint16_t r = awm_rd16(ds + AWM_11_RASTER);
  // This type has no calculation per measurement, so 0xFFFF falls back to raster 0.
  if (r == 0xFFFF) r = 0;
  if (!formulaRaster(r, "awm_0x11_condfunc_ini", vc)) return nullptr;
  condfunc_t* c = new (std::nothrow) condfunc_t{};
  if (c == nullptr) return nullptr;
  c->ds = ds;
  c->raster = r;
  inputsSetup(ds, &c->in, r);
  double start = awm_rdf32(ds + AWM_11_START);
  // The three formulas see the dataset's start value as their previous result in the first cycle.
  for (uint32_t i = 0; i < 3; i++) cellsInit(ds + kProgs[i], &c->st[i], start);
  c->first = 1;
  if (raster) *raster = r;
  return c;
}

void awm_0x11_condfunc_cyclicCall(void* inst, uint32_t ts) {
  condfunc_t* c = (condfunc_t*)inst;
  if (c == nullptr) return;
  double x[4], v[3];
  inputsScale(c->ds, &c->in, x, &c->o);
  // The formula not chosen runs as well, so its timers and filters go on while the other one
  // supplies the output.
  for (uint32_t i = 0; i < 3; i++)
    v[i] = awm_man_upn_calc(c->ds + kProgs[i], AWM_PROG_LEN, awm_rd16(c->ds + 8), &c->st[i], c->prevTs, ts, x[0],
                            x[1], x[2], x[3], c->first);
  // The condition counts as true from 0.5 up; -1 and NaN choose the else-result.
  double r = awm_truth_u(v[0]) ? v[1] : v[2];
  // The chosen result becomes the previous one for all three: if then gives 5 and else 9 under a
  // true condition, instruction 0xA3 reads 5 in each formula next time.
  for (upn_state_t& s : c->st) s.last = r;
  c->prevTs = ts;
  c->first = 0;
  publish(c->ds, r, &c->o);
}

void* awm_0x11_condfunc_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  vc_data_t* vc = awm_man_get_cfg(addr);
  condfunc_t* c = vc != nullptr ? (condfunc_t*)vc->instance : nullptr;
  uint32_t sc = addr & 0xFFu;
  if (sc > 1) {
    syslogx(AWM_ERR, "awm_0x11_condfunc_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  // Without an instance the error address set above stays in place. Null is returned either way,
  // as a measurement owns nothing here.
  if (c != nullptr && valueAddr) *valueAddr = subAddr(&c->o, sc);
  return nullptr;
}

uint8_t awm_0x11_condfunc_shutdown(void* inst) {
  condfunc_t* c = (condfunc_t*)inst;
  if (c == nullptr) return 1;
  inputsStop(c->ds, &c->in);
  // delete[] accepts null, so formulas without cells need no test.
  for (upn_state_t& s : c->st) delete[] s.mem;
  delete c;
  return 1;
}

const awm_entry_t entry_0x11_condfunc = {
    awm_0x11_condfunc_ini,     [] { return (uint16_t)504; }, awm_0x11_condfunc_cyclicCall,
    awm_0x11_condfunc_setupmeas, awm_logic_meas_one,         awm_logic_latency_none,
    awm_logic_end_shared,      nullptr,                      nullptr,
    awm_0x11_condfunc_shutdown, nullptr};
