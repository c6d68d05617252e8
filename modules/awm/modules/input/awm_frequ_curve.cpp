// Frequency curve (0x12): a curve of up to 16 points over a rotational-speed input, with
// the offset correction of the VC's record, limits and the header's rational output
// conversion. It shares the input types' frame: one instance per measurement, the
// filtered sub-channels 0 and 2 read the VC's FIR stage of the raster, 2 and 3 give the
// input itself. The dataset has no gateway record: the curve follows the header.
#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/input/awm_input.h"

void* awm_0x12_curve_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr) {
  awm_input_inst_t* in = awm_input_setup(addr, raster, valueAddr, "awm_0x12_curve_setupmeas",
                                         AWM_IN_NO_GW_RECORD | AWM_IN_RATIONAL);
  if (in == nullptr) return nullptr;
  uint32_t n = awm_rd16(in->ds + AWM_12_N);
  if (n > AWM_CURVE_MAX)
    syslogx(AWM_ERR, "awm_0x12_curve_setupmeas: excessive data table size 'curve.len': %d, MAX: %d", (int)n,
            (int)AWM_CURVE_MAX);
  if (n == 0)
    syslogx(AWM_ERR, "awm_0x12_curve_setupmeas: curve without points, VC 0x%02X", (unsigned)((addr >> 8) & 0x3FFu));
  return in;
}

uint8_t awm_0x12_curve_meas(void* p, uint32_t) {
  float x;
  uint8_t ret;
  awm_input_inst_t* in = awm_input_step(p, &x, "awm_0x12_curve_meas", AWM_SC_SUBCHANNEL, &ret);
  if (in == nullptr) return ret;
  const uint8_t* ds = in->ds;
  if (awm_input_sc(in) >= 2) {
    awm_store_raw16(&in->out, x, AWM_U16);
    return 1;
  }
  float xs[AWM_CURVE_MAX], ys[AWM_CURVE_MAX];
  uint32_t n = awm_curve_read(ds, AWM_12_N, AWM_12_CURVE, xs, ys);
  if (n == 0) return 1;  // no curve: nothing stored
  float y;
  awm_0x02_lookup(&y, ys, x, xs, n - 1);
  if (in->adj != nullptr) y += awm_adj_get(in->adj, 0);
  awm_store_rational(ds, awm_input_limit(y, awm_rdf32(ds + AWM_12_LOWER), awm_rdf32(ds + AWM_12_UPPER)), &in->out);
  return 1;
}

uint8_t awm_0x12_curve_adjustment(vc_data_t* vc, uint16_t vcIndex, float m, uint16_t cmd) {
  const char* fn = "awm_0x12_curve_adjustment";
  if (cmd != 1) return 0;
  float* rec = awm_adj_record(vcIndex, fn);
  if (rec == nullptr || vc == nullptr || vc->dataset == nullptr) return 0;
  return awm_curve_adjust(rec, vc->dataset, AWM_12_N, AWM_12_CURVE, awm_rdf32(awm_active_dataset(vc->dataset) + 12), m,
                          fn);
}

const awm_entry_t entry_0x12_frequ = {
    awm_input_ini,       [] { return (uint16_t)184; }, nullptr, awm_0x12_curve_setupmeas,
    awm_0x12_curve_meas, awm_input_latency,            awm_input_end, nullptr,
    awm_0x12_curve_adjustment, awm_input_shutdown,     awm_man_rev_get_raw};
