// Input module types of the engine: sensor with offset (0x01), curve (0x02), multiplexed
// analog input (0x03), velocity (0x05), revolution (0x06) and frequency curve (0x12);
// and the types around the sensor adjustment: PWM output (0x09), group adjustment
// (0x13) and adjustable channel (0x14), which have a module instance and a cyclic step.
//
// The five types share one frame: no cyclic step, one measurement instance per started
// measurement, four sub-channels (0 filtered and 1 unfiltered physical value in the
// dataset's output type, 2 filtered and 3 unfiltered raw input as u16), a FIR stage of
// the measurement's raster for the filtered ones, and one linear output scaling taken
// from the header's conversion. Types 0x01 and 0x02 may read a signal of any node
// through a gateway input instead of their board channel; there is no filter then.
//
// The offset correction is value 0 of the VC's adjustment record in the adapt page; it
// is read in every step, while the adjustment cycle or an XCP download may write it, so
// every record value is accessed as a relaxed 32-bit atomic word.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "modules/awm/awm_man.h"

// ------------------------------------------------------------------ module table entries
extern const awm_entry_t entry_0x01_sens_offs;
extern const awm_entry_t entry_0x02_curve;
extern const awm_entry_t entry_0x03_mpx;
extern const awm_entry_t entry_0x05_velocity;
extern const awm_entry_t entry_0x06_revolution;
extern const awm_entry_t entry_0x09_pwmout;
extern const awm_entry_t entry_0x12_frequ;
extern const awm_entry_t entry_0x13_grpadj2;
extern const awm_entry_t entry_0x14_adjust;

// The PWM output channel and frequency a type-0x09 instance prepared; false without one.
bool awm_0x09_pwmout_config(uint16_t vc, uint16_t* chan, float* freq);

// Body fields of the module types (null, n = 0, for another type).
const awm_field_t* awm_input_fields(uint16_t type, size_t* n);

// ------------------------------------------------------------------ dataset offsets
#define AWM_IN_GW 40u
#define AWM_01_X0 76u
#define AWM_01_GAIN 80u
#define AWM_01_LOWER 84u
#define AWM_01_UPPER 88u
#define AWM_02_N 76u
#define AWM_02_CURVE 80u  // n x values, then n y values
#define AWM_02_LOWER 208u
#define AWM_02_UPPER 212u
#define AWM_CURVE_MAX 16u
#define AWM_03_N 76u
#define AWM_03_VALUES 80u
#define AWM_03_LOWER 104u
#define AWM_03_UPPER 108u
#define AWM_MPX_MAX 6u
#define AWM_05_C 76u
#define AWM_05_X0 80u
#define AWM_05_K 84u
#define AWM_06_N 76u
#define AWM_09_N 76u
#define AWM_09_CURVE 80u
#define AWM_09_FREQ 208u
#define AWM_12_N 40u
#define AWM_12_CURVE 44u
#define AWM_12_LOWER 172u
#define AWM_12_UPPER 176u
#define AWM_13_VCS 76u
#define AWM_13_VC_MAX 16u
#define AWM_13_EDGE 108u
#define AWM_14_LOWER 76u
#define AWM_14_UPPER 80u

// ------------------------------------------------------------------ measurement instance
struct awm_input_inst_t {
  vc_data_t* vc;
  const uint8_t* ds;          // the VC's dataset (vc->dataset, fixed while the engine runs)
  uint32_t addr;
  uint16_t raster;
  uint16_t chan;              // board channel id of the VC
  awm_meas_handle_t* fir;     // FIR stage (null: no filter)
  const float* firOut;        // the stage's output value
  float factor;
  float offset;
  awm_gw_input_t gw;
  float* adj;                 // adjustment record (null: none)
  uint32_t out;               // output value, 1, 2 or 4 bytes from its start
  float lower, upper;         // type 0x05: limits of the output data type
  uint16_t type;
  uint16_t points;            // types 0x02 and 0x03: the points used
  uint8_t hasGw;              // a gateway address is configured
};

// ------------------------------------------------------------------ the shared frame
enum awm_input_flags_t : uint8_t {
  AWM_IN_GATEWAY = 1,     // the type accepts a gateway input
  AWM_IN_NO_GW_RECORD = 2,  // the dataset has no gateway record after the header
  AWM_IN_RATIONAL = 4,    // the type applies the whole rational output conversion itself
};
// Set-up of a measurement of addr in raster: instance, record, scaling, gateway input or
// FIR stage. fn is the type's setupmeas name for its messages. Null (value address:
// the fallback signal) without memory or without dataset.
awm_input_inst_t* awm_input_setup(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr, const char* fn,
                                  uint8_t flags);
// The input value x of this step; false when the sub-channel has none (above 3, or a
// filtered one without stage), so the step stores nothing. Inline: every input VC's
// step begins here.
inline uint32_t awm_input_sc(const awm_input_inst_t* in) { return in->addr & 0xFFu; }
void awm_input_gw_x(awm_input_inst_t* in, float* x);  // the gateway input's value
inline bool awm_input_x(awm_input_inst_t* in, float* x) {
  uint32_t sc = awm_input_sc(in);
  if (sc > 3) return false;
  *x = -1.0f;
  if (in->hasGw) {
    if (in->gw.valid.load(std::memory_order_relaxed)) awm_input_gw_x(in, x);
    return true;
  }
  if (sc == 0 || sc == 2) {
    if (in->firOut == nullptr) return false;
    *x = *in->firOut;
    return true;
  }
  *x = awm_get_channel(in->chan);
  return true;
}
// The start of a type's step: the instance and x when the step has an input, else null
// with *ret the step's result (0 for a null instance, else 1); a sub-channel above 3 is
// logged by the type's form of the message (fn: the type's meas name).
enum awm_sc_msg_t : uint8_t { AWM_SC_SILENT, AWM_SC_NUM, AWM_SC_SUBCHANNEL };
void awm_input_no_x(awm_input_inst_t* in, const char* fn, awm_sc_msg_t msg);  // the logs of a step without input
inline awm_input_inst_t* awm_input_step(void* p, float* x, const char* fn, awm_sc_msg_t msg, uint8_t* ret) {
  awm_input_inst_t* in = (awm_input_inst_t*)p;
  *ret = in != nullptr;
  if (in == nullptr) return nullptr;
  if (awm_input_x(in, x)) return in;
  awm_input_no_x(in, fn, msg);
  return nullptr;
}
uint16_t awm_input_latency(void* in);
uint8_t awm_input_end(void* in);
uint8_t awm_input_shutdown(void* instance);  // the types keep no instance: 1
void* awm_input_ini(const uint8_t* dataset, uint16_t vc, uint16_t* raster);  // null
// The dataset of a VC at the active calibration page (the adjustment target, the
// request word and the position values follow online calibration).
const uint8_t* awm_active_dataset(const uint8_t* dataset);

// ------------------------------------------------------------------ adjustment records
#define AWM_ADJ_VALUES 7u
#define AWM_ADJ_RECORDS 256u
uint16_t awm_man_get_adj_idx(uint16_t vc);     // CfgMat_AdjIndex of the VC, 0xFFFF for none
float* awm_man_get_adj_data(uint16_t index);   // the record in the adapt page, null for 256 or more
void awm_man_init_adj_data(float* record);     // the default record
int awm_man_check_adj_data(const float* record);  // 1 when all seven values are finite
// Relaxed word access to one record value.
inline float awm_adj_get(const float* record, uint32_t i) {
  return std::atomic_ref<float>(*const_cast<float*>(record + i)).load(std::memory_order_relaxed);
}
inline void awm_adj_put(float* record, uint32_t i, float v) {
  std::atomic_ref<float>(record[i]).store(v, std::memory_order_relaxed);
}

// ------------------------------------------------------------------ curves
// Curve lookup over the x values xs and y values ys, last index last (bounded to 15):
// linear interpolation inside, extrapolation with the end segments' slopes outside;
// equal end points give the end value. Not ascending points give y[lo], logged.
void awm_0x02_binarysearch(uint32_t* lo, uint32_t* hi, float x, const float* xs, uint32_t last);
void awm_0x02_lookup(float* out, const float* ys, float x, const float* xs, uint32_t last);
// The multiplexed input's lookup: the same rules without bound on the last index.
void awm_0x03_binarysearch(uint32_t* lo, uint32_t* hi, float x, const float* xs, uint32_t last);
void awm_0x03_lookup(float* out, const float* ys, float x, const float* xs, uint32_t last);

// The step's output: y limited (a NaN becomes the upper limit), then stored in the
// output type with the instance's scaling.
inline float awm_input_limit(float y, float lower, float upper) {
  if (!(y <= upper)) y = upper;  // NaN too
  if (y < lower) y = lower;
  return y;
}
inline void awm_input_store(awm_input_inst_t* in, float y) {
  uint16_t code = awm_rd16(in->ds + 8);
  if (code == AWM_F32) {
    memcpy(&in->out, &y, 4);
    return;
  }
  float z = in->offset + in->factor * y;
  awm_out_integer(z, code, &in->out);
}
// The output of a limited value y by the dataset's output type with the header's whole
// rational conversion: integer codes rounded and saturated, f32 y itself, 7 nothing.
void awm_store_rational(const uint8_t* ds, float y, uint32_t* out);
// The raw sub-channels: x bounded to the s16 range, rounded, stored as code.
void awm_store_raw16(uint32_t* out, float x, uint16_t code);
// The curve of a dataset with its point count at nOff and 32 values at curveOff: at most
// 16 points (bounded before the y values are located); the points read.
uint32_t awm_curve_read(const uint8_t* ds, uint32_t nOff, uint32_t curveOff, float* xs, float* ys);
// Sets value 0 (the offset) of a record unless v is not finite: a correction that is
// not a number would stay active and be reported done. 1 when set; logs the value
// when logDone.
uint8_t awm_adj_put_offset(float* rec, float v, const char* fn, bool logDone = true);
// The adjustment record of a VC; null, logged as "<fn>: adjData NULL", without one.
float* awm_adj_record(uint16_t vc, const char* fn);
// Offset adjustment of a curve type at mean raw value m: the record's offset becomes
// target minus the curve's value at m; a curve without points is refused.
uint8_t awm_curve_adjust(float* rec, const uint8_t* ds, uint32_t nOff, uint32_t curveOff, float target, float m,
                         const char* fn, bool logDone = true);

// ------------------------------------------------------------------ FIR filter stages
// A cascade of decimating FIR stages per VC, one stage per raster: the 1 ms stage samples
// the board channel into a ring, each slower stage filters a faster stage's ring with a
// symmetric low-pass and writes its own ring, the three slowest rasters copy the 100 ms
// output. Stages are measurements of type 0x100, shared by every measurement of the same
// VC and raster through a link count; ending a user lowers every stage down the chain once.
#define AWM_FIR_RING 256u
extern const float fir64d28_coeffs[28];
extern const float fir128d58_coeffs[58];
extern const float fir64d24_coeffs[24];
extern const awm_entry_t entry_fir_filter;

// The output block of a stage: its value address.
struct awm_fir_out_t {
  float out;
  const float* ring;
  uint16_t len;
  uint16_t last;  // index of the last written ring slot
};
struct awm_fir_stage_t {
  awm_fir_key_t key;  // first: the queue search compares it
  awm_meas_handle_t* src;
  uint16_t chan;
  uint16_t len;
  uint16_t fill;
  uint16_t latency;
  uint16_t write;
  uint16_t srcRaster;
  uint16_t half;    // M
  uint16_t centre;  // g
  float* ring;
  const float* coeffs;
  awm_fir_out_t block;
  const awm_fir_out_t* srcBlock;
  uint16_t links;
  uint8_t kind;            // AWM_FIR_SAMPLER, _CONV, _COPY or _IDLE, from the raster
  awm_board_chan_t board;  // the sampler's board channel
};
enum : uint8_t { AWM_FIR_IDLE, AWM_FIR_SAMPLER, AWM_FIR_CONV, AWM_FIR_COPY, AWM_FIR_NONE };
int awm_fir_filter_ini(void);
void* awm_fir_filter_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr);
uint8_t awm_fir_filter_meas(void* stage, uint32_t timeStamp);
uint16_t awm_fir_filter_getLatency(void* stage);
uint8_t awm_fir_filter_shutdownMeasure(void* stage);
uint8_t awm_fir_filter_get_pid(awm_meas_handle_t* h);
uint16_t awm_fir_filter_get_VC_NUM(awm_meas_handle_t* h);
uint16_t awm_fir_filter_get_raster(awm_meas_handle_t* h);
// The stage a list holds for the VC and PID of addr in raster (tests), or null.
awm_fir_stage_t* awm_fir_find(meas_addr_t addr, uint16_t raster);

// ------------------------------------------------------------------ sensor adjustment
// Last step of the engine's start: the records of every VC from NV element 7 (a record
// that cannot be read, of another type or with a value that is not finite becomes the
// default record of the VC's type and is written back).
void awm_man_load_adj_data(void);
void awm_man_trigger_adjust(uint16_t vc);       // offset adjustment of one VC, skipping the confirmation
void awm_man_handle_adjust_cmd(uint32_t cmd);   // every VC with the adjustment flag; 0 does nothing
uint32_t awm_man_get_adj_type(uint16_t index);  // the type owning a record
uint16_t awm_man_adjust_state(uint16_t vc);     // 0 idle, 1 request seen, 2 sampling, 3 finished
int awm_adj_write_record(uint16_t index);  // {owning type, record} to NV; the bytes written
