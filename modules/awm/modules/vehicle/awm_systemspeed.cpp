// System speed, type 0x07 (see awm_systemspeed.h).
#include "modules/awm/modules/vehicle/awm_systemspeed.h"

#include <atomic>
#include <cmath>
#include <new>
#include <utility>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/vehicle/awm_fuelcons.h"

namespace {

// Turns wheel inputs into one speed and adds that speed up to a distance, once per cyclic call.
// The ini function subscribes four gateway inputs; the cyclic call checks their valid marks,
// scales the values, settles on one speed, stores it with setSpeed and only then calls distance,
// which reads the stored speed back. Measurements get addresses inside this instance, so these
// hold only until shutdown deletes it. The dataset is kept as a pointer and read again while
// running, so it must outlive the instance.
struct systemspeed_instance_t {
  const uint8_t* ds;
  awm_gw_input_t in[4];
  uint32_t flags;  // bits 0..3 wheel flagged, 4 both of 0/1, 5 both of 2/3
  std::atomic<int16_t> dist16;
  std::atomic<uint16_t> speed16;
  std::atomic<float> dist, speed;
};

// Record 2, for example, starts at 0x28 + 2 * 36 = 0x70.
const uint8_t* wheelRecord(const uint8_t* ds, int i) { return ds + AWM_07_WHEEL_GW + AWM_GW_RECORD_LEN * (uint32_t)i; }

// The coefficients are read from the dataset on each call. The result can be infinite or not a
// number, so the cyclic call tests it before use.
float wheel(const systemspeed_instance_t* s, int i) {
  awm_gw_channel_t ch = awm_gw_channel_read(wheelRecord(s->ds, i));
  return (float)awm_rational(s->in[i].value.load(std::memory_order_relaxed), ch.a, ch.b, ch.c, ch.d, ch.e, ch.f);
}

bool ok(const systemspeed_instance_t* s, int i) { return s->in[i].valid.load(std::memory_order_relaxed) == 1; }

// The value of the pair (a, b) with their flags; false when both are flagged.
bool pair(float a, float b, bool fa, bool fb, float tol, float* out) {
  // *out stays untouched here, so the caller has to look at the result first.
  if (fa && fb) return false;
  if (fa) {
    *out = b;
  } else if (fb) {
    *out = a;
  } else {
    // tol is a percentage of the larger value: with tol 10, 20 and 17 differ by 3 >= 2 and give
    // 20, while 20 and 19 differ by 1 and give the mean 19.5.
    float mx = a > b ? a : b, mn = a > b ? b : a;
    *out = (mx - mn >= tol * mx * 0.01f) ? mx : (a + b) * 0.5f;
  }
  return true;
}

void setSpeed(systemspeed_instance_t* s, float v) {
  s->speed.store(v, std::memory_order_relaxed);
  // 36 is 3.6 km/h per m/s in steps of 0.1 km/h: 10 m/s becomes 360.
  s->speed16.store(awm_round_u16(v, 36.0), std::memory_order_relaxed);
}

// Only finite speeds reach here, so the distance stays a number; the s16 output wraps
// after 32767 m.
void distance(systemspeed_instance_t* s) {
  // Each call counts as 10 ms: 20 m/s adds 0.2 m.
  float d = s->dist.load(std::memory_order_relaxed) + s->speed.load(std::memory_order_relaxed) * 0.01f;
  s->dist.store(d, std::memory_order_relaxed);
  double r = std::round((double)d);
  int16_t w = 0;
  // The remainder keeps the integer conversion in range however long the distance grows: 40000 m
  // reads as 40000 - 65536 = -25536. An infinite sum gives 0.
  if (std::isfinite(r)) w = (int16_t)(uint16_t)(int64_t)std::fmod(r, 65536.0);
  s->dist16.store(w, std::memory_order_relaxed);
}

}  // namespace

void* awm_0x07_systemspeed_ini(const uint8_t* ds, uint16_t, uint16_t* raster) {
  if (ds == nullptr) return nullptr;
  systemspeed_instance_t* s = new (std::nothrow) systemspeed_instance_t{};
  if (s == nullptr) return nullptr;
  s->ds = ds;
  for (int i = 0; i < 4; i++) {
    awm_gw_channel_t ch = awm_gw_channel_read(wheelRecord(ds, i));
    // All four inputs are subscribed in every mode, although mode 1 reads only the first.
    awm_man_setup_gw_meas(&ch, &s->in[i], 3);
  }
  // distance adds 0.01 s per call, so this raster and that factor belong together.
  if (raster != nullptr) *raster = 3;
  return s;
}

uint8_t awm_0x07_systemspeed_cyclicCall(void* p, uint32_t) {
  systemspeed_instance_t* s = static_cast<systemspeed_instance_t*>(p);
  if (s == nullptr) return 0;
  const uint8_t* ds = s->ds;
  // Mode 1 takes wheel 0 alone, without limit, tolerance or drive selection.
  if (awm_rd16(ds + AWM_07_MODE) == 1) {
    if (!ok(s, 0)) return 0;
    float v = wheel(s, 0);
    if (!std::isfinite(v)) return 0;  // like an invalid input: the distance adds numbers only
    setSpeed(s, v);
    distance(s);
    return 1;
  }
  uint16_t sel = awm_rd16(ds + AWM_07_DRIVE);
  if (sel > 2) {
    SYSLOGX_FLOOD(AWM_ERR, "Systemspeed AWM called with invalid drive selection (%u)", (unsigned)sel);
    return 0;
  }
  // Selection 0 needs wheels 2 and 3 valid, 1 needs wheels 0 and 1, and 2 needs all four. A
  // skipped cycle keeps the old outputs and adds no distance.
  if ((sel != 1 && !(ok(s, 2) && ok(s, 3))) || (sel != 0 && !(ok(s, 0) && ok(s, 1)))) return 0;
  float w[4];
  float limit = awm_rdf32(ds + AWM_07_LIMIT), tol = awm_rdf32(ds + AWM_07_TOL);
  uint32_t f = 0;
  for (int i = 0; i < 4; i++) {
    w[i] = wheel(s, i);
    // A wheel exactly at the limit still counts.
    if (limit < w[i] || !std::isfinite(w[i])) f |= 1u << i;
  }
  if ((f & 3u) == 3u) f |= 0x10u;
  if ((f & 0xCu) == 0xCu) f |= 0x20u;
  s->flags = f;
  float v = 0.0f;
  // With all four wheels flagged the speed becomes 0 and the distance stands still, yet the cycle
  // counts as updated.
  if ((f & 0x30u) != 0x30u) {
    if (sel == 2) {
      float x[4];
      // Zero puts flagged wheels at the low end and keeps values that are not a number out of the
      // comparisons below.
      for (int i = 0; i < 4; i++) x[i] = (f & (1u << i)) ? 0.0f : w[i];
      const int cs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
      for (auto& c : cs)
        if (x[c[0]] > x[c[1]]) std::swap(x[c[0]], x[c[1]]);
      // After the ascending sort this is the second highest speed, so one fast wheel does not
      // decide: 20, 21, 22 and 25 give 22. If it is 0, the highest is taken.
      v = x[2] != 0.0f ? x[2] : x[3];
    } else {
      float a = 0, b = 0;
      bool ha = pair(w[0], w[1], f & 1u, f & 2u, tol, &a);
      bool hb = pair(w[2], w[3], f & 4u, f & 8u, tol, &b);
      // The selected pair wins while both have a value, otherwise the remaining one does:
      // selection 1 with wheels 0 and 1 flagged gives b. The check above rules out that both are
      // missing.
      v = (ha && hb) ? (sel == 1 ? a : b) : ha ? a : b;
    }
  }
  setSpeed(s, v);
  distance(s);
  return 1;
}

bool awm_systemspeed_producesOutType(uint16_t outType) { return outType == AWM_S16 || outType == AWM_F32; }

void* awm_0x07_systemspeed_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  vc_data_t* vc = awm_man_get_cfg(addr);
  // Set first, so that every early return below leaves a readable address.
  if (valueAddr != nullptr) *valueAddr = awm_error_toggle_addr();
  uint32_t sc = addr & 0xFFu;
  if (sc > 1) {
    syslogx(AWM_ERR, "awm_0x07_systemspeed_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  if (vc == nullptr || vc->dataset == nullptr || vc->instance == nullptr) return nullptr;
  auto* s = static_cast<systemspeed_instance_t*>(vc->instance);
  uint16_t out = awm_rd16(vc->dataset + 8);
  const void* a = nullptr;
  if (awm_systemspeed_producesOutType(out))
    a = out == AWM_S16 ? (sc == 0 ? (const void*)&s->speed16 : (const void*)&s->dist16)
                       : (sc == 0 ? (const void*)&s->speed : (const void*)&s->dist);
  if (a != nullptr && valueAddr != nullptr) *valueAddr = reinterpret_cast<uintptr_t>(a);
  return nullptr;  // read straight from the instance
}

// Ends the subscriptions before the instance goes, so no read callback writes into
// freed memory.
uint8_t awm_0x07_systemspeed_shutdown(void* p) {
  auto* s = static_cast<systemspeed_instance_t*>(p);
  if (s == nullptr) return 1;
  // Uses the same address test on the dataset records, so an input with address 0 gets no stop
  // call.
  for (int i = 0; i < 4; i++)
    if (awm_gw_channel_read(wheelRecord(s->ds, i)).address != 0) awm_man_stop_gw_meas(&s->in[i]);
  delete s;
  return 1;
}

// The wrapper drops the cyclic call's result, so the engine does not learn of a skipped cycle.
const awm_entry_t entry_0x07_systemspeed = {awm_0x07_systemspeed_ini,
                                            [] { return (uint16_t)AWM_07_LEN; },
                                            [](void* p, uint32_t ts) { awm_0x07_systemspeed_cyclicCall(p, ts); },
                                            awm_0x07_systemspeed_setupmeas,
                                            [](void*, uint32_t) { return (uint8_t)1; },
                                            [](void*) { return (uint16_t)0; },
                                            // The outputs are read straight from the instance: the engine frees a
                                    // measurement's handle on 1 (on 0 every ended one would stay).
                                    [](void*) { return (uint8_t)1; },
                                            nullptr,
                                            nullptr,
                                            awm_0x07_systemspeed_shutdown,
                                            nullptr};

namespace {
// Offsets count from the start of the dataset, as in the cyclic call, so both must change
// together.
const awm_field_t k07[] = {{"wheel", AWM_07_WHEEL_GW, AWM_FK_GW, 4},
                           {"limit", AWM_07_LIMIT, AWM_FK_F32, 1},
                           {"tolerance", AWM_07_TOL, AWM_FK_F32, 1},
                           {"mode", AWM_07_MODE, AWM_FK_U16, 1},
                           {"drive", AWM_07_DRIVE, AWM_FK_U16, 1}};
}  // namespace

const awm_field_t* awm_systemspeed_fields(uint16_t type, size_t* n) {
  if (type != 0x07) {
    if (n) *n = 0;
    return nullptr;
  }
  // The count follows the table, and n may be null when only the table is wanted.
  if (n) *n = sizeof k07 / sizeof k07[0];
  return k07;
}
