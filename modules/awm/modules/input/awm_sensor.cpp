// Analog sensor types: sensor with offset and gain (0x01), curve (0x02) and the
// multiplexed analog input whose position voltages are taught on the car (0x03).
#include <cmath>
#include <cstring>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/input/awm_input.h"

namespace {

float rdf(const uint8_t* ds, uint32_t off) { return awm_rdf32(ds + off); }

// The VC number is ten bits wide and sits above the sub-channel byte of the address: 0x00012302
// gives VC 0x123.
uint16_t vcOf(const awm_input_inst_t* in) { return (uint16_t)((in->addr >> 8) & 0x3FFu); }

// Sub-channels 0 and 1: the corrected, limited value; 2 and 3: the raw input.
void storePhys(awm_input_inst_t* in, float y, float lower, float upper) {
  // Slot 0 of the adjustment record is the offset. It goes in before the limit, so the bounds are
  // applied to the corrected value; without a record the value goes on uncorrected.
  if (in->adj != nullptr) y += awm_adj_get(in->adj, 0);
  awm_input_store(in, awm_input_limit(y, lower, upper));
}
// Goes straight to the output word as unsigned 16 bit, past the offset and the dataset limits.
void storeRaw(awm_input_inst_t* in, float x) { awm_out_integer(x, AWM_U16, &in->out); }

// The record and gateway checks every offset adjustment of 0x01 and 0x02 makes.
float* offsetRecord(vc_data_t* vc, uint16_t vcIndex, const char* fn) {
  float* rec = awm_adj_record(vcIndex, fn);
  if (rec == nullptr) return nullptr;
  if (vc == nullptr || vc->dataset == nullptr) return nullptr;
  // A non-zero gateway address means the input is a gateway signal. The adjustment is then refused
  // and the record stays as it is.
  if (awm_rd32(vc->dataset + AWM_IN_GW) != 0) {
    syslogx(AWM_ERR, "%s: tried offset adjustment on TypII-AWM", fn);
    return nullptr;
  }
  return rec;
}

}  // namespace

// ------------------------------------------------------------------ 0x01 sensor with offset
void* awm_0x01_sens_offs_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr) {
  awm_input_inst_t* in =
      awm_input_setup(addr, raster, valueAddr, "awm_0x01_sens_offs_setupmeas", AWM_IN_GATEWAY);
  // A gain of 0 is reported but does not end the measurement: sub-channels 2 and 3 publish the raw
  // input and do not divide by it.
  if (in != nullptr && rdf(in->ds, AWM_01_GAIN) == 0.0f)
    syslogx(AWM_ERR, "awm_0x01_sens_offs_setupmeas: gain 0.0, VC 0x%02X", vcOf(in));
  return in;
}

uint8_t awm_0x01_sens_offs_meas(void* p, uint32_t) {
  float x;
  uint8_t ret;
  awm_input_inst_t* in = awm_input_step(p, &x, "awm_0x01_sens_offs_meas", AWM_SC_NUM, &ret);
  // Null means the step is already decided: ret holds the result to hand on, and x must not be
  // used.
  if (in == nullptr) return ret;
  uint32_t sc = awm_input_sc(in);
  const uint8_t* ds = in->ds;
  // With AWM_01_X0 at 500 and a gain of 2, an input of 900 gives (900 - 500) / 2 = 200, before
  // offset and limits.
  if (sc < 2)
    storePhys(in, (x - rdf(ds, AWM_01_X0)) / rdf(ds, AWM_01_GAIN), rdf(ds, AWM_01_LOWER), rdf(ds, AWM_01_UPPER));
  else
    storeRaw(in, x);
  return 1;
}

uint8_t awm_0x01_sens_offs_adjustment(vc_data_t* vc, uint16_t vcIndex, float m, uint16_t cmd) {
  const char* fn = "awm_0x01_sens_offs_adjustment";
  if (cmd != 1) return 0;
  float* rec = offsetRecord(vc, vcIndex, fn);
  if (rec == nullptr) return 0;
  float gain = rdf(vc->dataset, AWM_01_GAIN);
  // The gain is the divisor below; with 0 the record would receive an infinite or undefined
  // offset, which storePhys adds to later values.
  if (gain == 0.0f) {
    syslogx(AWM_ERR, "%s: gain 0.0, offset adjustment refused", fn);
    return 0;
  }
  // The target comes from the active page, X0 and gain from the VC's own dataset. Example: X0 500,
  // gain 2, target 200 and m 880 give 190 and so an offset of 10; measuring 880 again then yields
  // 200.
  float target = rdf(awm_active_dataset(vc->dataset), 12);
  return awm_adj_put_offset(rec, target - (m - rdf(vc->dataset, AWM_01_X0)) / gain, fn);
}

const awm_entry_t entry_0x01_sens_offs = {
    awm_input_ini,          [] { return (uint16_t)96; }, nullptr, awm_0x01_sens_offs_setupmeas,
    awm_0x01_sens_offs_meas, awm_input_latency,           awm_input_end, nullptr,
    awm_0x01_sens_offs_adjustment, awm_input_shutdown,   awm_man_adc_get_raw};

// ------------------------------------------------------------------ 0x02 curve
void* awm_0x02_curve_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr) {
  awm_input_inst_t* in = awm_input_setup(addr, raster, valueAddr, "awm_0x02_curve_setupmeas", AWM_IN_GATEWAY);
  if (in == nullptr) return nullptr;
  uint32_t n = awm_rd16(in->ds + AWM_02_N);
  if (n > AWM_CURVE_MAX)
    syslogx(AWM_ERR, "awm_0x02_curve_setupmeas: excessive data table size 'curve.len': %d, MAX: %d", (int)n,
            (int)AWM_CURVE_MAX);
  if (n == 0) syslogx(AWM_ERR, "awm_0x02_curve_setupmeas: curve without points, VC 0x%02X", vcOf(in));
  // Too long a curve is logged and its count cut to AWM_CURVE_MAX; the measurement still starts.
  in->points = (uint16_t)(n > AWM_CURVE_MAX ? AWM_CURVE_MAX : n);
  return in;
}

uint8_t awm_0x02_curve_meas(void* p, uint32_t) {
  float x;
  uint8_t ret;
  awm_input_inst_t* in = awm_input_step(p, &x, "awm_0x02_curve_meas", AWM_SC_SILENT, &ret);
  if (in == nullptr) return ret;
  uint32_t sc = awm_input_sc(in);
  const uint8_t* ds = in->ds;
  // The raw sub-channels leave before the curve is read, so they also work when it has no points.
  if (sc >= 2) {
    storeRaw(in, x);
    return 1;
  }
  float xs[AWM_CURVE_MAX], ys[AWM_CURVE_MAX];
  uint32_t n = awm_curve_read(ds, AWM_02_N, AWM_02_CURVE, xs, ys);
  // Without points nothing new is stored and the step still counts as done. Leaving here also
  // keeps n - 1 below from wrapping around: the lookup takes the last index, 4 for five points.
  if (n == 0) return 1;
  float y;
  awm_0x02_lookup(&y, ys, x, xs, n - 1);
  storePhys(in, y, rdf(ds, AWM_02_LOWER), rdf(ds, AWM_02_UPPER));
  return 1;
}

uint8_t awm_0x02_curve_adjustment(vc_data_t* vc, uint16_t vcIndex, float m, uint16_t cmd) {
  const char* fn = "awm_0x02_curve_adjustment";
  if (cmd != 1) return 0;
  float* rec = offsetRecord(vc, vcIndex, fn);
  if (rec == nullptr) return 0;
  // Only the target is taken from the active page; the curve is the one in the VC's own dataset.
  return awm_curve_adjust(rec, vc->dataset, AWM_02_N, AWM_02_CURVE, rdf(awm_active_dataset(vc->dataset), 12), m, fn);
}

const awm_entry_t entry_0x02_curve = {
    awm_input_ini,       [] { return (uint16_t)220; }, nullptr, awm_0x02_curve_setupmeas,
    awm_0x02_curve_meas, awm_input_latency,            awm_input_end, nullptr,
    awm_0x02_curve_adjustment, awm_input_shutdown,     awm_man_adc_get_raw};

// ------------------------------------------------------------------ 0x03 multiplexed input
namespace {

// Position count of a dataset, limited to 1 to 6.
uint32_t mpxCount(const uint8_t* ds) {
  uint32_t n = awm_rd16(ds + AWM_03_N);
  // The lower bound keeps n - 1 in mpxLookup from wrapping, the upper one keeps its loop inside
  // the arrays: 0 gives 1, 9 gives 6.
  return n < 1 ? 1 : n > AWM_MPX_MAX ? AWM_MPX_MAX : n;
}

// The two axes have different sources: x holds the taught voltages from the adjustment record, y
// the position values from the dataset. Slot 0 of the record is the offset, so position i is found
// in slot 1 + i.
float mpxLookup(const float* rec, const uint8_t* values, uint32_t n, float x) {
  float xs[AWM_MPX_MAX], ys[AWM_MPX_MAX], y;
  for (uint32_t i = 0; i < n; i++) {
    xs[i] = awm_adj_get(rec, 1 + i);
    ys[i] = awm_rdf32(values + AWM_03_VALUES + 4 * i);
  }
  awm_0x03_lookup(&y, ys, x, xs, n - 1);
  return y;
}

}  // namespace

void* awm_0x03_mpx_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr) {
  awm_input_inst_t* in = awm_input_setup(addr, raster, valueAddr, "awm_0x03_mpx_setupmeas", 0);
  if (in == nullptr) return nullptr;
  uint32_t raw = awm_rd16(in->ds + AWM_03_N);
  in->points = (uint16_t)mpxCount(in->ds);
  if (raw != in->points)
    syslogx(AWM_ERR, "awm_0x03_mpx_setupmeas: position count %u outside 1 to 6, using %u", raw, in->points);
  return in;
}

uint8_t awm_0x03_mpx_meas(void* p, uint32_t) {
  float x;
  uint8_t ret;
  awm_input_inst_t* in = awm_input_step(p, &x, "awm_0x03_mpx_meas", AWM_SC_NUM, &ret);
  if (in == nullptr) return ret;
  uint32_t sc = awm_input_sc(in);
  const uint8_t* ds = in->ds;
  if (sc >= 2) {
    storeRaw(in, x);
    return 1;
  }
  // The taught voltages are the x axis, so without a record no position can be found. The raw
  // sub-channels above do not need one.
  if (in->adj == nullptr) {
    syslogx(AWM_ERR, "awm_0x03_mpx_meas: adjData NULL");
    return 0;
  }
  storePhys(in, mpxLookup(in->adj, ds, in->points, x), rdf(ds, AWM_03_LOWER), rdf(ds, AWM_03_UPPER));
  return 1;
}

uint8_t awm_0x03_mpx_adjustment(vc_data_t* vc, uint16_t vcIndex, float m, uint16_t cmd) {
  float* rec = awm_man_get_adj_data(awm_man_get_adj_idx(vcIndex));
  if (rec == nullptr) {
    syslogx(AWM_ERR, "awm_0x03_mpx_adjustment: adjData NULL");
    return 0;
  }
  if (vc == nullptr || vc->dataset == nullptr) return 0;
  if (cmd == 1) {
    const uint8_t* act = awm_active_dataset(vc->dataset);
    // The offset is the target minus what the taught axis gives for m now, without the offset
    // already stored. Values and target come from the active page, the position count from the
    // VC's own dataset.
    float v = rdf(act, 12) - mpxLookup(rec, act, mpxCount(vc->dataset), m);
    return awm_adj_put_offset(rec, v, "awm_0x03_mpx_adjustment");
  } else if (cmd >= 0x11 && cmd <= 0x16) {
    // The command carries the position: 0x13 teaches slot 3, the voltage of the third position.
    uint32_t k = cmd - 0x10u;
    awm_adj_put(rec, k, m);
    syslogx(AWM_INFO, "awm_0x03_mpx_adjustment: SETPOINT%u adjustment value: %f", k, (double)m);
    // A stored offset was worked out with the old voltages, so it is cleared once one of them
    // changes.
    awm_adj_put(rec, 0, 0.0f);
  } else {
    // Any other command just clears the offset; the taught voltages stay.
    awm_adj_put(rec, 0, 0.0f);
  }
  return 1;
}

const awm_entry_t entry_0x03_mpx = {
    awm_input_ini,     [] { return (uint16_t)116; }, nullptr, awm_0x03_mpx_setupmeas,
    awm_0x03_mpx_meas, awm_input_latency,            awm_input_end, nullptr,
    awm_0x03_mpx_adjustment, awm_input_shutdown,     awm_man_adc_get_raw};
