// Gear lookup (0x0E): a gateway value matched exactly against a table of up to 16
// values, per measurement. Hysteresis (0x0F): a two-state switch on a gateway value with
// an upper and a lower threshold, rising and falling delays and a start lock, every
// 10 ms.
#include <cstring>
#include <new>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/logic/awm_logic.h"

// ------------------------------------------------------------------ 0x0E gear lookup
namespace {

// One of these is allocated for each measurement by setupmeas, refreshed by meas and freed by
// shutdownMeasure; ini creates nothing. It holds the vc instead of the dataset pointer, so meas
// and shutdown can check each time whether a dataset is still there.
struct gearlookup_t {
  vc_data_t* vc;
  uint32_t addr;
  uint16_t raster;
  uint8_t n;
  awm_gw_input_t gw;  // user1: the converted value
  uint8_t out;        // sub-channel 1
};

// An invalid input returns before anything is written, so the last gear stands. The comparison is
// exact float equality with no tolerance: against a table value of 2.0, an input of 2.0 gives that
// entry's gear and 2.01 gives the default. Of duplicate table values the lowest index wins.
void gearLookup(const uint8_t* ds, uint8_t n, awm_gw_input_t* gw, uint8_t* out) {
  if (!awm_gw_valid(*gw)) return;
  float v = awm_gw_convert_f32(ds + AWM_0E_GW, gw->value.load(std::memory_order_relaxed));
  memcpy(&gw->user1, &v, 4);
  *out = ds[AWM_0E_DEFAULT];
  for (uint32_t i = 0; i < n; i++)
    if (awm_rdf32(ds + AWM_0E_VALUES + 4 * i) == v) {
      *out = ds[AWM_0E_GEARS + i];
      break;
    }
}

}  // namespace

void* awm_0x0E_gearlookup_ini(const uint8_t*, uint16_t, uint16_t*) { return nullptr; }

void* awm_0x0E_gearlookup_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr) {
  // Set ahead of the checks, so that each failing return leaves the caller with the error toggle
  // address instead of an unset one.
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  if ((addr & 0xFFu) != 1) {
    syslogx(AWM_ERR, "awm_0x0E_gearlookup_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  vc_data_t* vc = awm_man_get_cfg(addr);
  if (vc == nullptr || vc->dataset == nullptr) return nullptr;
  gearlookup_t* g = new (std::nothrow) gearlookup_t{};
  if (g == nullptr) return nullptr;
  const uint8_t* ds = vc->dataset;
  g->vc = vc;
  g->addr = addr;
  g->raster = raster;
  // The limit keeps the loop in gearLookup inside the 16 table entries; a configured count of 20
  // is used as 16.
  g->n = ds[AWM_0E_N] > 16 ? 16 : ds[AWM_0E_N];
  // Shown until the first valid input arrives, since gearLookup leaves the output alone before
  // that.
  g->out = ds[AWM_0E_DEFAULT];
  awm_logic_gw_setup(ds + AWM_0E_GW, &g->gw, raster);
  if (valueAddr) *valueAddr = (uintptr_t)&g->out;
  return g;
}

uint8_t awm_0x0E_gearlookup_meas(void* inst, uint32_t) {
  gearlookup_t* g = (gearlookup_t*)inst;
  if (g == nullptr || g->vc->dataset == nullptr) return 0;
  gearLookup(g->vc->dataset, g->n, &g->gw, &g->out);
  return 1;
}

uint8_t awm_0x0E_gearlookup_shutdownMeasure(void* inst) {
  gearlookup_t* g = (gearlookup_t*)inst;
  if (g == nullptr) return 1;  // refused: only the handle to free
  if (g->vc->dataset != nullptr) awm_logic_gw_stop(g->vc->dataset + AWM_0E_GW, &g->gw);
  delete g;
  return 1;
}

const awm_entry_t entry_0x0E_gearlookup = {
    awm_0x0E_gearlookup_ini,   [] { return (uint16_t)164; },      nullptr,
    awm_0x0E_gearlookup_setupmeas, awm_0x0E_gearlookup_meas,      awm_logic_latency_none,
    awm_0x0E_gearlookup_shutdownMeasure, nullptr,                 nullptr,
    [](void*) { return (uint8_t)1; }, nullptr};

// ------------------------------------------------------------------ 0x0F hysteresis
namespace {

// Output words and flags of both states are worked out once in ini, and switchTo only copies them.
// During the delay states 2 and 3, out and flag still show the state being left.
struct hysteresis_t {
  const uint8_t* ds;
  awm_gw_input_t gw;  // user1: the last converted value
  uint32_t out;       // sub-channel 0
  uint8_t flag;       // sub-channel 1
  uint32_t outLow, outHigh;
  uint8_t flagLow, flagHigh;
  uint32_t state;  // 0 low, 1 high, 2 rising delay, 3 falling delay
  uint32_t lock;   // ms after the start; 0 once passed
  // Milliseconds left of the current delay; it has a meaning only in states 2 and 3.
  uint16_t T;
};

// A state's output word: the header's conversion in single precision by output type;
// f32 the value itself, 7 the value as a rounded u8.
uint32_t stateOutput(const uint8_t* ds, float r) {
  uint16_t code = awm_rd16(ds + 8);
  uint32_t w = 0;
  if (code == AWM_F32) {
    memcpy(&w, &r, 4);
  } else if (code == AWM_BOOL) {
    // Only the first byte of the word is filled; the other three stay zero.
    uint8_t b = (uint8_t)awm_out_integer(r, AWM_U32, nullptr);
    memcpy(&w, &b, 1);
  } else {
    float a = awm_rdf32(ds + 16), b = awm_rdf32(ds + 20), c = awm_rdf32(ds + 24), d = awm_rdf32(ds + 28),
          e = awm_rdf32(ds + 32), f = awm_rdf32(ds + 36);
    // With a = d = e = 0, b = 2, c = 1 and f = 1, a state value of 3 becomes 7 before it is turned
    // into the output type.
    float y = (a * r * r + b * r + c) / (d * r * r + e * r + f);
    awm_out_integer(y, code, &w);
  }
  return w;
}

void switchTo(hysteresis_t* h, uint32_t high) {
  h->state = high;
  h->out = high ? h->outHigh : h->outLow;
  h->flag = high ? h->flagHigh : h->flagLow;
}

}  // namespace

void* awm_0x0F_hysteresis_ini(const uint8_t* ds, uint16_t, uint16_t* raster) {
  hysteresis_t* h = new (std::nothrow) hysteresis_t{};
  if (h == nullptr) return nullptr;
  h->ds = ds;
  awm_logic_gw_setup(ds + AWM_0F_GW, &h->gw, 3);
  float hi = awm_rdf32(ds + AWM_0F_HIGH), lo = awm_rdf32(ds + AWM_0F_LOW);
  h->outHigh = stateOutput(ds, hi);
  h->outLow = stateOutput(ds, lo);
  // The flag is 1 in the state with the larger configured value, so it is inverted when the low
  // state's value is above the high one's. With equal values the low state has the 1.
  h->flagLow = hi <= lo;
  h->flagHigh = !h->flagLow;
  // The configured start state takes effect at once, without delay or lock.
  switchTo(h, ds[AWM_0F_INIT] != 0);
  h->lock = awm_rd16(ds + AWM_0F_LOCK);
  if (raster) *raster = 3;
  return h;
}

void awm_0x0F_hysteresis_cyclicCall(void* inst, uint32_t) {
  hysteresis_t* h = (hysteresis_t*)inst;
  if (h == nullptr || h->ds == nullptr) return;
  bool locked = false;
  // Once the application time has reached the lock, the field is cleared and the clock is no
  // longer read. The test stands before the validity check, so the lock also runs out while the
  // input is invalid.
  if (h->lock != 0) {
    struct timespec t {};
    awm_engine().svc->appltime(&t);
    uint64_t ms = (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
    if (ms < h->lock)
      locked = true;
    else
      h->lock = 0;
  }
  // An invalid input freezes the state and the remaining delay; counting goes on from there when
  // the input returns.
  if (!awm_gw_valid(h->gw)) return;
  const uint8_t* ds = h->ds;
  float v = awm_gw_convert_f32(ds + AWM_0F_GW, h->gw.value.load(std::memory_order_relaxed));
  memcpy(&h->gw.user1, &v, 4);
  float U = awm_rdf32(ds + AWM_0F_UPPER), L = awm_rdf32(ds + AWM_0F_LOWER);
  uint16_t Dr = awm_rd16(ds + AWM_0F_RISE), Df = awm_rd16(ds + AWM_0F_FALL);
  switch (h->state) {
    case 0:
      if (!(v > U)) break;
      if (Dr == 0) {
        if (!locked) switchTo(h, 1);
      } else {
        // With a delay of 30 ms this call stores 30, the next two count down to 20 and 10, and the
        // third switches, 30 ms after the threshold was first passed.
        h->T = Dr;
        h->state = 2;
      }
      break;
    case 1:
      if (!(v < L)) break;
      if (Df == 0) {
        if (!locked) switchTo(h, 0);
      } else {
        h->T = Df;
        h->state = 3;
      }
      break;
    case 2:
      // Falling back to the threshold or below drops the delay, and the next crossing starts it
      // again in full.
      if (v <= U)
        h->state = 0;
      else if (h->T <= 10) {
        // While locked, an expired delay stays in this state, so the switch follows in the first
        // unlocked call if the value is still above the threshold.
        if (!locked) switchTo(h, 1);
      } else {
        h->T -= 10;
      }
      break;
    case 3:
      if (v >= L)
        h->state = 1;
      else if (h->T <= 10) {
        if (!locked) switchTo(h, 0);
      } else {
        h->T -= 10;
      }
      break;
    default:
      break;
  }
}

void* awm_0x0F_hysteresis_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  vc_data_t* vc = awm_man_get_cfg(addr);
  hysteresis_t* h = vc != nullptr ? (hysteresis_t*)vc->instance : nullptr;
  uint32_t sc = addr & 0xFFu;
  if (sc > 1) {
    syslogx(AWM_ERR, "awm_0x0F_hysteresis_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  if (h != nullptr && valueAddr) *valueAddr = sc == 0 ? (uintptr_t)&h->out : (uintptr_t)&h->flag;
  // The handle is the shared instance itself, so a measurement allocates nothing of its own.
  return h;
}

uint8_t awm_0x0F_hysteresis_shutdown(void* inst) {
  hysteresis_t* h = (hysteresis_t*)inst;
  if (h == nullptr) return 0;
  awm_logic_gw_stop(h->ds + AWM_0F_GW, &h->gw);
  delete h;
  return 1;
}

const awm_entry_t entry_0x0F_hysteresis = {
    awm_0x0F_hysteresis_ini,   [] { return (uint16_t)104; }, awm_0x0F_hysteresis_cyclicCall,
    awm_0x0F_hysteresis_setupmeas, awm_logic_meas_one,       awm_logic_latency_none,
    awm_logic_end_shared,      nullptr,                      nullptr,
    awm_0x0F_hysteresis_shutdown, nullptr};
