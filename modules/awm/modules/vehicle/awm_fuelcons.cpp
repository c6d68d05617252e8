// Fuel consumption, type 0x0A (see awm_fuelcons.h).
#include "modules/awm/modules/vehicle/awm_fuelcons.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/input/awm_input.h"
#include "modules/meas/seram.h"
#include "modules/model/simulink.h"

namespace {

// Connects one fuel module instance to the shared model object mdl and turns the model's fuel
// figures into fixed-point outputs. Setup copies parameters from the dataset, restores two totals
// from NV memory, points the model at them and finally publishes the instance through g_inst. From
// then on the model pulls reset, fuel and lap trigger through the get functions, while the cyclic
// call rounds the results into the instance's atomics and saves changed totals. Measurements read
// those atomics by address, so shutdown has to detach inputs and model pointers before it frees
// the instance.
struct fuelcons_inst_t {
  // Borrowed, not copied: the dataset must outlive the instance, because the reset and fuel inputs
  // read their records from it on each call.
  const uint8_t* ds;
  awm_gw_input_t reset;
  awm_gw_input_t fuel;
  // Used only in reset mode 2 when the reset record has address 0.
  uint16_t chan;
  // published sub-channels 1..6
  std::atomic<uint16_t> fuelcons;
  std::atomic<uint16_t> fuellap;
  std::atomic<uint16_t> fuellapold;
  // Signed, unlike its neighbours, so a negative remainder stays visible down to -327.68 instead
  // of being clamped to 0.
  std::atomic<int16_t> fuelrem;
  // Held in tenths where the other figures use hundredths, which moves the ceiling from 655.35 to
  // 6553.5.
  std::atomic<uint16_t> fueltotal;
  std::atomic<uint16_t> laprem;
};

std::atomic<fuelcons_inst_t*> g_inst{nullptr};
std::atomic<uint8_t> g_init{0};
// A flag, not a counter: several triggers raised before the model asks count as one.
std::atomic<uint8_t> fuelcons_laptrigger{0};
// 0xFF means that no reset level has been seen since setup.
std::atomic<uint8_t> g_lastReset{0xFF};
// Mode 1 clears the fuel used at setup, mode 2 takes the reset level from an input; with other
// values getReset stays at the inactive level.
std::atomic<uint8_t> g_resetMode{0};
// Set after a failed NV write and cleared by the next good one, so a lasting failure is logged
// once.
uint8_t g_nvErr = 0;
// NV element 6: total fuel, fuel used since reset. The model writes both through
// mdl.fueltotal and mdl.fuelcons; the shadow holds what NV memory has.
float nvram_fuelcons[2];
float g_shadow[2];

fuelcons_inst_t* inst(void) { return g_inst.load(std::memory_order_relaxed); }
bool active(void) { return inst() != nullptr && !awm_engine().stop.load(std::memory_order_relaxed); }
// The opposite of the configured active level: level 0 gives 1, any other level gives 0.
uint8_t inactiveReset(void) { return (uint8_t)mdl.FC_SIG_ACT_LVL == 0 ? 1 : 0; }

float rational(const uint8_t* record, float x) {
  awm_gw_channel_t ch = awm_gw_channel_read(record);
  return (float)awm_rational(x, ch.a, ch.b, ch.c, ch.d, ch.e, ch.f);
}

// The model is handed plain float pointers, so the array cannot hold atomics; atomic_ref makes
// each single access indivisible. The two totals are still separate loads, not one consistent
// pair.
float nvGet(int i) { return std::atomic_ref<float>(nvram_fuelcons[i]).load(std::memory_order_relaxed); }
void nvPut(int i, float v) { std::atomic_ref<float>(nvram_fuelcons[i]).store(v, std::memory_order_relaxed); }

}  // namespace

// Example: 0.125 with k = 100 gives 12.5, plus 0.5 is 13.0, so the result is 13.
uint16_t awm_round_u16(float x, double k) {
  double z = std::floor((double)x * k + 0.5);  // half up
  if (!(z > 0.0)) return 0;                    // negative or not a number
  // Clamped while still a double, since converting an out-of-range double to an integer is
  // undefined.
  if (z >= 65535.0) return 65535;
  return (uint16_t)z;
}

uint32_t awm_round_u32(float x, double k) {
  double z = std::floor((double)x * k + 0.5);
  if (!(z > 0.0)) return 0;
  if (z >= 4294967295.0) return 0xFFFFFFFFu;
  return (uint32_t)z;
}

// Rounds symmetrically around zero: 0.125 and -0.125 with k = 100 give 13 and -13, where the floor
// method of the unsigned versions would give -12 for the second.
int16_t awm_round_s16(float x, double k) {
  double z = std::round((double)x * k);  // half away from zero
  // NaN fails both range comparisons below and would otherwise reach the integer conversion.
  if (std::isnan(z)) return 0;
  if (z >= 32767.0) return 32767;
  if (z <= -32768.0) return -32768;
  return (int16_t)z;
}

uint16_t awm_0x0A_fuelcons_getCfgLen(void) { return AWM_0A_LEN; }

void* awm_0x0A_fuelcons_ini(const uint8_t* ds, uint16_t vc, uint16_t* raster) {
  // The model parameters, the NV copy and the flags exist once, so a second instance would
  // overwrite those of the first.
  if (inst() != nullptr) {
    syslogx(AWM_ERR, "awm_0x0A_fuelcons_ini called more than one time!");
    return nullptr;
  }
  // Zeroed memory makes the published figures start at 0; shutdown releases it with free.
  fuelcons_inst_t* in = (ds == nullptr) ? nullptr : static_cast<fuelcons_inst_t*>(calloc(1, sizeof(fuelcons_inst_t)));
  awm_engine_t& e = awm_engine();
  if (in != nullptr) {
    in->ds = ds;
    uint8_t resetMode = (uint8_t)awm_rd16(ds + AWM_0A_RESET_MODE);
    g_resetMode = resetMode;
    if (resetMode == 2) {
      awm_gw_channel_t ch = awm_gw_channel_read(ds + AWM_0A_RESET_GW);
      // A reset record without an address selects the analog channel belonging to vc instead of a
      // gateway signal.
      if (ch.address == 0) {
        in->chan = awm_man_get_adc_chan(vc);
      } else {
        in->reset.value = -1.0f;
        awm_man_setup_gw_meas(&ch, &in->reset, 3);
      }
    }
    awm_gw_channel_t fch = awm_gw_channel_read(ds + AWM_0A_FUEL_GW);
    if (fch.address != 0) {
      in->fuel.value = -1.0f;
      awm_man_setup_gw_meas(&fch, &in->fuel, 3);
    }
    mdl.ADAPTION_FACTOR = awm_rdf32(ds + AWM_0A_ADAPTION);
    mdl.CORRECTION_FACTOR = awm_rdf32(ds + AWM_0A_CORRECTION);
    mdl.TANK_CAPACITY = awm_rdf32(ds + AWM_0A_TANK);
    mdl.TARGET_LAP_CONS = awm_rdf32(ds + AWM_0A_TARGET);
    float v[2] = {0.0f, 0.0f};
    int got = e.svc->nvRead(AWM_0A_NV_ID, 0, v, sizeof(v));
    // Both floats must arrive complete, 8 bytes in all. A short read or a NaN in either one
    // discards both and writes zeros back.
    if (got != (int)sizeof(v) || std::isnan(v[0]) || std::isnan(v[1])) {
      v[0] = v[1] = 0.0f;
      e.svc->nvWrite(AWM_0A_NV_ID, 0, v, sizeof(v));
      syslogx(AWM_ERR, "awm_0x0A_fuelcons_ini: repaired nv object");
    }
    memcpy(g_shadow, v, sizeof(v));  // what NV memory now holds
    mdl.FC_SIG_ACT_LVL = (uint8_t)awm_rd16(ds + AWM_0A_ACT_LVL);
    mdl.LAP_REMAINING_MODE = (uint8_t)awm_rd16(ds + AWM_0A_LAPREM_MODE);
    // Done after the shadow was taken, so the clearing reaches NV memory too: with {500, 12}
    // stored, the shadow keeps 12, the copy gets 0, and the next cyclic call sees a difference and
    // writes.
    if (resetMode == 1) v[1] = 0.0f;
    nvPut(0, v[0]);
    nvPut(1, v[1]);
    mdl.FUELCONS_INIT = v[1];
    mdl.FUELTOTAL_INIT = v[0];
    // Handed over after the copy holds its start values. Index 1 is the fuel used since reset,
    // index 0 the total; nvGet, nvPut and the NV layout rely on the same order.
    mdl.fuelcons.store(&nvram_fuelcons[1], std::memory_order_relaxed);
    mdl.fueltotal.store(&nvram_fuelcons[0], std::memory_order_relaxed);
    mdl.FUEL_INPUT_MODE = (uint8_t)awm_rd16(ds + AWM_0A_INPUT_MODE);
    mdl.MACRO_FUELTOTAL_SET = (uint8_t)awm_rd16(ds + AWM_0A_TOTAL_SET);
    mdl.MACRO_FUELCONS_SET = (uint8_t)awm_rd16(ds + AWM_0A_CONS_SET);
    // These flags outlive an instance, so leftovers of an earlier one are cleared here.
    g_lastReset = 0xFF;
    fuelcons_laptrigger = 0;
    g_nvErr = 0;
    g_init = 1;
    // Comes last: until this store the getters answer as if there were no instance.
    g_inst.store(in, std::memory_order_relaxed);
  }
  if (raster != nullptr) *raster = 3;
  // Depends on the dataset alone, so the signals are filled even when the allocation failed and
  // null is returned.
  if (ds != nullptr) {
    seramSignalPage.sb_fuel_lap_remaining_mode_wox = awm_rd16(ds + AWM_0A_LAPREM_MODE);
    seramSignalPage.sb_fuel_input_mode_wox = awm_rd16(ds + AWM_0A_INPUT_MODE);
    seramSignalPage.sb_fuel_target_lap_cons_wox = awm_rdf32(ds + AWM_0A_TARGET);
    seramSignalPage.sb_fuel_tank_capacity_wox = awm_rdf32(ds + AWM_0A_TANK);
    seramSignalPage.sb_fuel_correction_factor_wox = awm_rdf32(ds + AWM_0A_CORRECTION);
    seramSignalPage.sb_fuel_adaption_factor_wox = awm_rdf32(ds + AWM_0A_ADAPTION);
  }
  return in;
}

uint8_t awm_0x0A_fuelcons_cyclicCall(void* p, uint32_t) {
  fuelcons_inst_t* in = static_cast<fuelcons_inst_t*>(p);
  if (in == nullptr || in->ds == nullptr) return 0;
  // The two SET values are read again on each call from the dataset returned here; the other
  // parameters keep what setup gave them.
  const uint8_t* act = awm_active_dataset(in->ds);
  mdl.MACRO_FUELTOTAL_SET = (uint8_t)awm_rd16(act + AWM_0A_TOTAL_SET);
  mdl.MACRO_FUELCONS_SET = (uint8_t)awm_rd16(act + AWM_0A_CONS_SET);
  // Each total is loaded once, so the published figure and the saved one come from the same value
  // even if the model writes meanwhile.
  float total = nvGet(0), used = nvGet(1);
  in->fuelcons = awm_round_u16(used, 100.0);
  in->fuellap = awm_round_u16(mdl.fuellap, 100.0);
  in->fuellapold = awm_round_u16(mdl.fuellapold, 100.0);
  in->laprem = awm_round_u16(mdl.laprem, 100.0);
  in->fueltotal = awm_round_u16(total, 10.0);
  in->fuelrem = awm_round_s16(mdl.fuelrem, 100.0);
  // Written only when the bytes changed: the values change only while fuel flows, and a
  // write every cycle would wear the medium for nothing. A failed write is retried.
  float now[2] = {total, used};
  // Compares bytes, not floats: a NaN never equals itself and would cause a write on every call.
  if (memcmp(now, g_shadow, sizeof(now)) != 0) {
    int w = awm_engine().svc->nvWrite(AWM_0A_NV_ID, 0, now, sizeof(now));
    // A short write counts as failed. The shadow then stays old, which is what makes the next call
    // try again.
    if (w == (int)sizeof(now)) {
      memcpy(g_shadow, now, sizeof(now));
      g_nvErr = 0;
    } else if (!g_nvErr) {
      g_nvErr = 1;
      SYSLOGX_FLOOD(AWM_ERR, "awm_0x0A_fuelcons_cyclicCall: error nv_write");
    }
  }
  seramSignalPage.sb_fuel_laprem_wox = in->laprem;
  seramSignalPage.sb_fueltotal_wox = in->fueltotal;
  seramSignalPage.sb_fuelrem_wox = in->fuelrem;
  seramSignalPage.sb_fuellapold_wox = in->fuellapold;
  seramSignalPage.sb_fuellap_wox = in->fuellap;
  seramSignalPage.sb_fuelcons_wox = in->fuelcons;
  return 1;
}

void* awm_0x0A_fuelcons_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  // Preset first, so a refused sub-channel or a missing instance leaves the caller with the error
  // address.
  if (valueAddr != nullptr) *valueAddr = awm_error_toggle_addr();
  fuelcons_inst_t* in = inst();
  uint32_t sc = addr & 0xFFu;
  if (sc < 1 || sc > 6) {
    syslogx(AWM_ERR, "awm_0x0A_fuelcons_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  if (in == nullptr) return nullptr;
  uintptr_t a = 0;
  switch (sc) {
    case 1: a = reinterpret_cast<uintptr_t>(&in->fuelcons); break;
    case 2: a = reinterpret_cast<uintptr_t>(&in->fuellap); break;
    case 3: a = reinterpret_cast<uintptr_t>(&in->fuellapold); break;
    case 4: a = reinterpret_cast<uintptr_t>(&in->fuelrem); break;
    case 5: a = reinterpret_cast<uintptr_t>(&in->fueltotal); break;
    default: a = reinterpret_cast<uintptr_t>(&in->laprem); break;
  }
  // Points into the instance and is therefore valid only until shutdown frees it.
  if (valueAddr != nullptr) *valueAddr = a;
  return in;
}

uint8_t awm_0x0A_fuelcons_meas(void*, uint32_t) { return 1; }
uint16_t awm_0x0A_fuelcons_getLatency(void*) { return 0; }
// The sub-channels are read straight from the instance: a measurement owns nothing
// but its engine handle, which the engine frees on 1 (on 0 every ended measurement
// would leave its handle behind).
uint8_t awm_0x0A_fuelcons_shutdownMeasure(void*) { return 1; }

uint8_t awm_0x0A_fuelcons_shutdown(void* p) {
  fuelcons_inst_t* in = static_cast<fuelcons_inst_t*>(p);
  if (in == nullptr) return 0;
  if (in->ds != nullptr) {
    // The gateway inputs were registered by their address inside the instance, so they are stopped
    // before the memory goes.
    if (awm_gw_channel_read(in->ds + AWM_0A_RESET_GW).address != 0) awm_man_stop_gw_meas(&in->reset);
    if (awm_gw_channel_read(in->ds + AWM_0A_FUEL_GW).address != 0) awm_man_stop_gw_meas(&in->fuel);
  }
  if (inst() == in) g_inst.store(nullptr, std::memory_order_relaxed);
  mdl.fuelcons.store(nullptr, std::memory_order_relaxed);
  mdl.fueltotal.store(nullptr, std::memory_order_relaxed);
  free(in);
  g_init = 0;
  return 1;
}

// Returns the raw level without comparing it to the active level. Inactive states do not touch
// g_lastReset; only a level actually read replaces it.
uint8_t awm_0x0A_fuelcons_getReset(void) {
  fuelcons_inst_t* in = inst();
  if (!active() || g_resetMode != 2) return inactiveReset();
  uint8_t lvl;
  if (awm_gw_channel_read(in->ds + AWM_0A_RESET_GW).address == 0) {
    awm_engine_t& e = awm_engine();
    if (!e.svc->pwrGood()) return inactiveReset();
    lvl = awm_get_channel(in->chan) > 0.0f ? 1 : 0;
  } else if (in->reset.valid.load(std::memory_order_relaxed) == 1) {
    float y = rational(in->ds + AWM_0A_RESET_GW, in->reset.value.load(std::memory_order_relaxed));
    memcpy(&in->reset.user1, &y, 4);
    // Strictly above the threshold: a value equal to it, or NaN, gives 0.
    lvl = y > awm_rdf32(in->ds + AWM_0A_RESET_TH) ? 1 : 0;
  } else {
    // Without a valid signal the last level is held, so a dropout while at 1 keeps returning 1.
    uint8_t last = g_lastReset;
    return last == 0xFF ? inactiveReset() : last;
  }
  g_lastReset = lvl;
  return lvl;
}

// Unlike the reset input nothing is held here: a missing or invalid signal gives 0 at once.
float awm_0x0A_fuelcons_getFuel(void) {
  fuelcons_inst_t* in = inst();
  if (!active()) return 0.0f;
  if (awm_gw_channel_read(in->ds + AWM_0A_FUEL_GW).address == 0) return 0.0f;
  if (in->fuel.valid.load(std::memory_order_relaxed) != 1) return 0.0f;
  float y = rational(in->ds + AWM_0A_FUEL_GW, in->fuel.value.load(std::memory_order_relaxed));
  memcpy(&in->fuel.user1, &y, 4);
  return y;
}

// Reading and clearing in one exchange means a trigger raised in between cannot be lost.
uint8_t awm_0x0A_fuelcons_getLaptrigger(void) { return fuelcons_laptrigger.exchange(0) ? 1 : 0; }

// Raises the flag for the model's next query and returns the model's unrounded lap fuel as it
// stands now.
float awm_0x0A_fuelcons_setLaptrigger(void) {
  if (inst() == nullptr) return 0.0f;
  fuelcons_laptrigger = 1;
  return mdl.fuellap;
}

namespace {
// A getter's answer: 0 without instance, else 1 and the value scaled back.
template <class F>
uint8_t getter(float* out, F value) {
  fuelcons_inst_t* in = inst();
  if (in == nullptr) return 0;
  if (out != nullptr) *out = value(in);
  return 1;
}
}  // namespace

// Works from the rounded output of the last cyclic call, so 1234 comes back as about 12.34 and
// finer digits are gone.
uint8_t fuelconsGet_FuelLap(float* out) {
  return getter(out, [](fuelcons_inst_t* in) { return (float)in->fuellap.load() * 0.01f; });
}
uint8_t fuelconsGet_FuelLapOld(float* out) {
  return getter(out, [](fuelcons_inst_t* in) { return (float)in->fuellapold.load() * 0.01f; });
}
uint8_t fuelconsGet_FuelRem(float* out) {
  return getter(out, [](fuelcons_inst_t* in) { return (float)in->fuelrem.load() * 0.01f; });
}
// Uses 0.1 to match the factor 10 in the cyclic call.
uint8_t fuelconsGet_FuelTotal(float* out) {
  return getter(out, [](fuelcons_inst_t* in) { return (float)in->fueltotal.load() * 0.1f; });
}

const awm_entry_t entry_0x0A_fuelcons = {
    awm_0x0A_fuelcons_ini,
    awm_0x0A_fuelcons_getCfgLen,
    [](void* p, uint32_t ts) { awm_0x0A_fuelcons_cyclicCall(p, ts); },
    awm_0x0A_fuelcons_setupmeas,
    awm_0x0A_fuelcons_meas,
    awm_0x0A_fuelcons_getLatency,
    awm_0x0A_fuelcons_shutdownMeasure,
    nullptr,
    nullptr,
    awm_0x0A_fuelcons_shutdown,
    nullptr};

namespace {
// The offsets are the ones setup and the input functions read; a layout change has to be made in
// both places.
const awm_field_t k0A[] = {{"reset", AWM_0A_RESET_GW, AWM_FK_GW, 1},
                           {"fuel", AWM_0A_FUEL_GW, AWM_FK_GW, 1},
                           {"adaption", AWM_0A_ADAPTION, AWM_FK_F32, 1},
                           {"correction", AWM_0A_CORRECTION, AWM_FK_F32, 1},
                           {"tank", AWM_0A_TANK, AWM_FK_F32, 1},
                           {"target", AWM_0A_TARGET, AWM_FK_F32, 1},
                           {"resetThreshold", AWM_0A_RESET_TH, AWM_FK_F32, 1},
                           {"actLevel", AWM_0A_ACT_LVL, AWM_FK_U16, 1},
                           {"lapRemMode", AWM_0A_LAPREM_MODE, AWM_FK_U16, 1},
                           {"resetMode", AWM_0A_RESET_MODE, AWM_FK_U16, 1},
                           {"inputMode", AWM_0A_INPUT_MODE, AWM_FK_U16, 1},
                           {"totalReset", AWM_0A_TOTAL_SET, AWM_FK_U16, 1},
                           {"consReset", AWM_0A_CONS_SET, AWM_FK_U16, 1}};
}  // namespace

const awm_field_t* awm_fuelcons_fields(uint16_t type, size_t* n) {
  if (type != 0x0A) {
    if (n) *n = 0;
    return nullptr;
  }
  if (n) *n = sizeof k0A / sizeof k0A[0];
  return k0A;
}
