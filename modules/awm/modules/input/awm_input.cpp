// The shared frame of the input types: measurement set-up and end, the input value of a
// step, the output conversion, the curve lookups, the adjustment records in the adapt
// page and the input types' dataset layouts.
#include <cmath>
#include <cstring>
#include <new>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/input/awm_input.h"
#include "modules/meas/seram.h"

// ------------------------------------------------------------------ adjustment records
uint16_t awm_man_get_adj_idx(uint16_t vc) { return vc < AWM_VC_MAX ? seramDataPage.CfgMat_AdjIndex[vc] : 0xFFFFu; }

// Records lie back to back, seven floats each, so index 3 starts at float 21, byte 84. The 0xFFFF
// of a VC without a record fails the range check and gives null.
float* awm_man_get_adj_data(uint16_t index) {
  if (index >= AWM_ADJ_RECORDS) return nullptr;
  return (float*)seramGetAdaptAddr() + (uint32_t)index * AWM_ADJ_VALUES;
}

// The default is a zero offset in value 0, followed by 0, 1000, 2000 up to 5000 in values 1 to 6.
void awm_man_init_adj_data(float* r) {
  if (r == nullptr) return;
  awm_adj_put(r, 0, 0.0f);
  for (uint32_t i = 0; i < 6; i++) awm_adj_put(r, 1 + i, 1000.0f * (float)i);
}

int awm_man_check_adj_data(const float* r) {
  if (r == nullptr) return 0;
  for (uint32_t i = 0; i < AWM_ADJ_VALUES; i++)
    if (!std::isfinite(awm_adj_get(r, i))) return 0;
  return 1;
}

// Moves a pointer into the data page to the same offset in the active page. A dataset outside the
// data page has no counterpart there and comes back unchanged.
const uint8_t* awm_active_dataset(const uint8_t* ds) {
  const uint8_t* data = (const uint8_t*)&seramDataPage;
  if (ds < data || ds >= data + sizeof(seram_dataPage_t)) return ds;
  return (const uint8_t*)&seramActivePage() + (ds - data);
}

// ------------------------------------------------------------------ frame
void* awm_input_ini(const uint8_t*, uint16_t, uint16_t*) { return nullptr; }
uint8_t awm_input_shutdown(void*) { return 1; }

// Builds the instance, takes the linear scaling from the header, then picks one input: a gateway
// signal, a filter stage or the board channel. Only missing memory or a missing dataset fails the
// set-up; a bad conversion or a missing filter stage is logged and the instance is still returned.
awm_input_inst_t* awm_input_setup(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr, const char* fn,
                                  uint8_t flags) {
  vc_data_t* vc = awm_man_get_cfg(addr);
  awm_input_inst_t* in = vc != nullptr && vc->dataset != nullptr ? new (std::nothrow) awm_input_inst_t{} : nullptr;
  if (in == nullptr) {
    // The caller gets a readable address even on failure.
    if (valueAddr) *valueAddr = awm_error_toggle_addr();
    return nullptr;
  }
  const uint8_t* ds = vc->dataset;
  uint16_t vcIndex = (uint16_t)((addr >> 8) & 0x3FFu);
  in->vc = vc;
  in->ds = ds;
  in->addr = addr;
  in->raster = raster;
  in->type = awm_rd16(ds + 4);
  in->chan = awm_man_get_adc_chan(vcIndex);
  in->adj = awm_man_get_adj_data(awm_man_get_adj_idx(vcIndex));
  float a = awm_rdf32(ds + 16), b = awm_rdf32(ds + 20), c = awm_rdf32(ds + 24), d = awm_rdf32(ds + 28),
        e = awm_rdf32(ds + 32), f = awm_rdf32(ds + 36);
  // Only the linear case (b * x + c) / f reduces to a factor and an offset: b = 10, c = 5, f = 2
  // give 5 and 2.5. Types with the rational flag convert through awm_store_rational instead, so
  // for them another form is no error.
  if (f != 0.0f && a == 0.0f && d == 0.0f && e == 0.0f) {
    in->factor = b / f;
    in->offset = c / f;
  } else if (flags & AWM_IN_RATIONAL) {
    in->factor = 1.0f;
    in->offset = 0.0f;
  } else {
    syslogx(AWM_ERR, "%s: illegal conversion channel 0x%02Xh", fn, vcIndex);
    in->factor = 1.0f;
    in->offset = 0.0f;
  }
  // Without a gateway record these bytes belong to the type's own body (type 0x12 has its point
  // count at offset 40) and must not be read as an address.
  awm_gw_channel_t gw = (flags & AWM_IN_NO_GW_RECORD) ? awm_gw_channel_t{} : awm_gw_channel_read(ds + AWM_IN_GW);
  if (gw.address != 0 && (flags & AWM_IN_GATEWAY)) {
    in->hasGw = 1;
    awm_man_setup_gw_meas(&gw, &in->gw, raster);
  } else {
    if (gw.address != 0) syslogx(AWM_ERR, "%s: no TypII AWM possible", fn);
    uint32_t sc = addr & 0xFFu;
    // Sub-channels 1 and 3 read the board channel directly in each step, so they need no stage.
    if (sc == 0 || sc == 2) {
      uintptr_t out = 0;
      awm_meas_handle_t* h = awm_man_AWM_start(addr, raster, AWM_TYPE_FIR, &out);
      if (h != nullptr && h->instance != nullptr && out != 0) {
        in->fir = h;
        in->firOut = (const float*)out;
      } else {
        // The stage has undone its links; the filtered sub-channel stays at 0.
        if (h != nullptr) awm_man_AWM_shutdownMeasure((uintptr_t)h);
        syslogx(AWM_ERR, "%s: no filter stage for VC 0x%02X sub-channel %u, raster %u", fn, vcIndex, sc, raster);
      }
    }
  }
  // The address points into the instance and is valid only until awm_input_end deletes it.
  if (valueAddr) *valueAddr = (uintptr_t)&in->out;
  return in;
}

// The conversion is read from the dataset in every step, and the converted value is also left in
// user1 as float bits.
void awm_input_gw_x(awm_input_inst_t* in, float* x) {
  awm_gw_channel_t g = awm_gw_channel_read(in->ds + AWM_IN_GW);
  float v = in->gw.value.load(std::memory_order_relaxed);
  float r = (float)awm_rational(v, g.a, g.b, g.c, g.d, g.e, g.f);
  memcpy(&in->gw.user1, &r, 4);
  *x = r;
}

// A filtered sub-channel without a stage also gets here, but stays silent: its set-up has already
// logged the cause, and a message per step would repeat it.
void awm_input_no_x(awm_input_inst_t* in, const char* fn, awm_sc_msg_t msg) {
  uint32_t sc = awm_input_sc(in);
  if (sc > 3 && msg == AWM_SC_NUM) syslogx(AWM_ERR, "%s() SC_NUM 0x%X invalid", fn, sc);
  if (sc > 3 && msg == AWM_SC_SUBCHANNEL) syslogx(AWM_ERR, "%s: invalid subchannel 0x%X measurement request", fn, sc);
}

// Works from the header's six coefficients and not from the instance's factor and offset. An f32
// output takes y unconverted.
void awm_store_rational(const uint8_t* ds, float y, uint32_t* out) {
  uint16_t code = awm_rd16(ds + 8);
  if (code == AWM_F32) {
    memcpy(out, &y, 4);
    return;
  }
  float z = (float)awm_rational(y, awm_rdf32(ds + 16), awm_rdf32(ds + 20), awm_rdf32(ds + 24), awm_rdf32(ds + 28),
                                awm_rdf32(ds + 32), awm_rdf32(ds + 36));
  awm_out_integer(z, code, out);
}

// The s16 bounds apply whatever the code is, so 40000 is stored as 32767 for a u16 output too.
void awm_store_raw16(uint32_t* out, float x, uint16_t code) {
  float b = x > 32767.0f ? 32767.0f : x < -32768.0f ? -32768.0f : x;
  awm_out_integer(b, code, out);
}

uint32_t awm_curve_read(const uint8_t* ds, uint32_t nOff, uint32_t curveOff, float* xs, float* ys) {
  uint32_t n = awm_rd16(ds + nOff);
  // The y values start right after the n x values, so the bound also fixes where they are read: n
  // = 5 puts them 20 bytes after the curve's start, n = 16 puts them 64 bytes after it.
  if (n > AWM_CURVE_MAX) n = AWM_CURVE_MAX;
  for (uint32_t i = 0; i < n; i++) {
    xs[i] = awm_rdf32(ds + curveOff + 4 * i);
    ys[i] = awm_rdf32(ds + curveOff + 4 * n + 4 * i);
  }
  return n;
}

// Changes value 0 alone, in one atomic store, so a measurement step running at the same time reads
// either the old or the new offset.
uint8_t awm_adj_put_offset(float* rec, float v, const char* fn, bool logDone) {
  if (!std::isfinite(v)) {
    syslogx(AWM_ERR, "%s: offset adjustment value %f not finite, refused", fn, (double)v);
    return 0;
  }
  awm_adj_put(rec, 0, v);
  if (logDone) syslogx(AWM_INFO, "%s: offset adjustment value: %f", fn, (double)v);
  return 1;
}

float* awm_adj_record(uint16_t vc, const char* fn) {
  float* rec = awm_man_get_adj_data(awm_man_get_adj_idx(vc));
  if (rec == nullptr) syslogx(AWM_ERR, "%s: adjData NULL", fn);
  return rec;
}

uint8_t awm_curve_adjust(float* rec, const uint8_t* ds, uint32_t nOff, uint32_t curveOff, float target, float m,
                         const char* fn, bool logDone) {
  float xs[AWM_CURVE_MAX], ys[AWM_CURVE_MAX];
  uint32_t n = awm_curve_read(ds, nOff, curveOff, xs, ys);
  // Must come before the lookup, where n - 1 would wrap to a huge last index.
  if (n == 0) {
    syslogx(AWM_ERR, "%s: curve without points, offset adjustment refused", fn);
    return 0;
  }
  float y;
  awm_0x02_lookup(&y, ys, m, xs, n - 1);
  // If the target is 100 and the curve gives 97.5 at m, the offset becomes 2.5, which the curve's
  // step then adds to its result.
  return awm_adj_put_offset(rec, target - y, fn, logDone);
}

// The set-up takes either the gateway or the filter branch, so at most one of the two applies; a
// direct board reading has latency 0.
uint16_t awm_input_latency(void* p) {
  awm_input_inst_t* in = (awm_input_inst_t*)p;
  if (in == nullptr) return 0;
  if (in->fir != nullptr) return awm_man_AWM_getLatency((uintptr_t)in->fir);
  if (in->hasGw) return awm_man_gw_get_latency(&in->gw);
  return 0;
}

uint8_t awm_input_end(void* p) {
  awm_input_inst_t* in = (awm_input_inst_t*)p;
  if (in == nullptr) return 0;
  // The gateway input lives inside the instance, so it has to be stopped before the memory is
  // freed.
  if (in->hasGw) awm_man_stop_gw_meas(&in->gw);
  if (in->fir != nullptr) awm_man_AWM_shutdownMeasure((uintptr_t)in->fir);
  delete in;
  return 1;
}

// ------------------------------------------------------------------ curve lookups
namespace {

// Leaves lo = hi = 0 for x at or below the first point, lo = hi = last for x at or above the last,
// and otherwise neighbours around x. The lookups recognise the outside cases by these equal
// indexes. A NaN x fails the first comparison and counts as below.
void search(uint32_t* lo, uint32_t* hi, float x, const float* xs, uint32_t last) {
  *lo = 0;
  *hi = last;
  if (x > xs[0]) {
    if (x < xs[last]) {
      // For the points 0, 10, 20, 30 and x = 12, mid 1 raises lo to 1, then mid 2 lowers hi to 2,
      // and the interval is 10 to 20. An x equal to a middle point goes to the interval that
      // starts there.
      while (*hi - *lo >= 2) {
        uint32_t mid = (*lo + *hi) / 2;
        if (x < xs[mid])
          *hi = mid;
        else
          *lo = mid;
      }
    } else {
      *lo = last;
    }
  } else {
    *hi = 0;
  }
}

// Slope of an end segment; equal points give a flat end.
float endSlope(float y0, float y1, float x0, float x1) { return x1 != x0 ? (y1 - y0) / (x1 - x0) : 0.0f; }

}  // namespace

void awm_0x02_binarysearch(uint32_t* lo, uint32_t* hi, float x, const float* xs, uint32_t last) {
  search(lo, hi, x, xs, last > 15 ? 15 : last);
}

// With points (0, 0) and (10, 5), x = 12 gives 5 + 0.5 * 2 = 6 and x = -4 gives -2. A single point
// is handled first, because the end slopes need a second one.
void awm_0x02_lookup(float* out, const float* ys, float x, const float* xs, uint32_t last) {
  uint32_t L = last > 15 ? 15 : last, lo, hi;
  search(&lo, &hi, x, xs, L);
  if (L == 0) {
    *out = ys[0];
  } else if (xs[hi] > xs[lo]) {
    *out = ys[lo] + (ys[hi] - ys[lo]) / (xs[hi] - xs[lo]) * (x - xs[lo]);
  } else if (hi == 0) {
    *out = ys[0] + endSlope(ys[0], ys[1], xs[0], xs[1]) * (x - xs[0]);
  } else if (lo == L) {
    *out = ys[L] + endSlope(ys[L - 1], ys[L], xs[L - 1], xs[L]) * (x - xs[L]);
  } else {
    // A NaN among the x values can lead here, as it fails the comparisons above.
    syslogx(AWM_ERR, "awm_0x02_lookup() invalid code path");
    *out = ys[lo];
  }
}

void awm_0x03_binarysearch(uint32_t* lo, uint32_t* hi, float x, const float* xs, uint32_t last) {
  search(lo, hi, x, xs, last);
}

void awm_0x03_lookup(float* out, const float* ys, float x, const float* xs, uint32_t last) {
  uint32_t lo, hi;
  search(&lo, &hi, x, xs, last);
  // A single point has no segment; going on would read xs[1].
  if (last == 0) {
    *out = ys[0];
    return;
  }
  // The pair the result is taken from: the interval, or the end segment.
  uint32_t p = lo, q = hi;
  // Outside the curve lo equals hi, so the pair is widened to the first or last segment; the
  // checks below then test the points that the result really divides by.
  if (hi == 0) {
    p = 0;
    q = 1;
  } else if (lo == last) {
    p = last - 1;
    q = last;
  }
  if (xs[q] < xs[p] || std::isnan(xs[p]) || std::isnan(xs[q])) {
    syslogx(AWM_ERR, "awm_0x03_lookup() invalid code path");
    *out = ys[lo];
    return;
  }
  float y = ys[lo];
  if (xs[q] == xs[p]) {
    *out = y;  // equal points: flat
    return;
  }
  float f;
  if (hi == 0) {
    // f is the distance beyond the end in segment lengths: with first points 10 and 20, x = 5
    // gives 0.5, and half the segment's rise is taken off ys[0]. At f = 0 the point's own value is
    // returned exactly.
    f = (xs[0] - x) / (xs[1] - xs[0]);
    if (f != 0.0f) y = ys[0] - f * (ys[1] - ys[0]);
  } else if (lo == last) {
    f = (x - xs[last]) / (xs[last] - xs[last - 1]);
    if (f != 0.0f) y = ys[last] + f * (ys[last] - ys[last - 1]);
  } else {
    // Between 10 and 20, x = 12 gives f = 0.2, so y values 5 and 10 yield 6.
    f = (x - xs[lo]) / (xs[hi] - xs[lo]);
    if (f != 0.0f) y = ys[lo] + f * (ys[hi] - ys[lo]);
  }
  *out = y;
}

// ------------------------------------------------------------------ layouts
namespace {
const awm_field_t k01[] = {{"gw", AWM_IN_GW, AWM_FK_GW, 1},
                           {"x0", AWM_01_X0, AWM_FK_F32, 1},
                           {"gain", AWM_01_GAIN, AWM_FK_F32, 1},
                           {"lower", AWM_01_LOWER, AWM_FK_F32, 1},
                           {"upper", AWM_01_UPPER, AWM_FK_F32, 1}};
// The curve is one field of 32 values, since the place where its y part starts depends on n.
const awm_field_t k02[] = {{"gw", AWM_IN_GW, AWM_FK_GW, 1},
                           {"n", AWM_02_N, AWM_FK_U16, 1},
                           {"curve", AWM_02_CURVE, AWM_FK_F32, 2 * AWM_CURVE_MAX},
                           {"lower", AWM_02_LOWER, AWM_FK_F32, 1},
                           {"upper", AWM_02_UPPER, AWM_FK_F32, 1}};
const awm_field_t k03[] = {{"gw", AWM_IN_GW, AWM_FK_GW, 1},
                           {"n", AWM_03_N, AWM_FK_U16, 1},
                           {"values", AWM_03_VALUES, AWM_FK_F32, AWM_MPX_MAX},
                           {"lower", AWM_03_LOWER, AWM_FK_F32, 1},
                           {"upper", AWM_03_UPPER, AWM_FK_F32, 1}};
const awm_field_t k05[] = {{"gw", AWM_IN_GW, AWM_FK_GW, 1},
                           {"divisor", AWM_05_C, AWM_FK_F32, 1},
                           {"x0", AWM_05_X0, AWM_FK_F32, 1},
                           {"k", AWM_05_K, AWM_FK_F32, 1}};
const awm_field_t k06[] = {{"gw", AWM_IN_GW, AWM_FK_GW, 1}, {"divisor", AWM_06_N, AWM_FK_F32, 1}};
const awm_field_t k09[] = {{"gw", AWM_IN_GW, AWM_FK_GW, 1},
                           {"n", AWM_09_N, AWM_FK_U16, 1},
                           {"curve", AWM_09_CURVE, AWM_FK_F32, 2 * AWM_CURVE_MAX},
                           {"freq", AWM_09_FREQ, AWM_FK_F32, 1}};
// This type has no gateway field: its body begins directly at the offset where the others keep
// theirs.
const awm_field_t k12[] = {{"n", AWM_12_N, AWM_FK_U16, 1},
                           {"curve", AWM_12_CURVE, AWM_FK_F32, 2 * AWM_CURVE_MAX},
                           {"lower", AWM_12_LOWER, AWM_FK_F32, 1},
                           {"upper", AWM_12_UPPER, AWM_FK_F32, 1}};
const awm_field_t k13[] = {{"gw", AWM_IN_GW, AWM_FK_GW, 1},
                           {"vcs", AWM_13_VCS, AWM_FK_U16, AWM_13_VC_MAX},
                           {"edge", AWM_13_EDGE, AWM_FK_U16, 1}};
const awm_field_t k14[] = {{"gw", AWM_IN_GW, AWM_FK_GW, 1},
                           {"lower", AWM_14_LOWER, AWM_FK_F32, 1},
                           {"upper", AWM_14_UPPER, AWM_FK_F32, 1}};
}  // namespace

const awm_field_t* awm_input_fields(uint16_t type, size_t* n) {
// The count comes from sizeof, so tab has to be the array itself and not a pointer to it.
#define T(code, tab)                             \
  case code:                                     \
    if (n) *n = sizeof tab / sizeof tab[0];      \
    return tab;
  switch (type) {
    T(0x01, k01)
    T(0x02, k02)
    T(0x03, k03)
    T(0x05, k05)
    T(0x06, k06)
    T(0x09, k09)
    T(0x12, k12)
    T(0x13, k13)
    T(0x14, k14)
    default:
      break;
  }
#undef T
  // An unknown type clears the count as well, so a loop over the fields does nothing. n may be
  // null when only the table is wanted.
  if (n) *n = 0;
  return nullptr;
}
