// Virtual-channel engine (AWM).
//
// The engine turns the chain of vehicle-function datasets in the calibration parameter
// CfgMat_VC_config into module instances, one per dataset: dataset i configures the
// virtual channel (VC) of index i. Each dataset names a module type; the module table
// maps the type code to the type's eleven operations (awm_entry_t). Instances run their
// cyclic steps, and running measurements their per-measurement steps, from twenty call
// queues, one per raster index; the soft scheduler runs the queues 0..9 after every
// 1 ms input sample, so every VC computed for one sample sees the same instant.
//
// A VC becomes visible when somebody measures it: the calibration RAM hands a VC
// address (0x7C0000 | VC << 8 | sub-channel) to awm_man_AWM_setupMeasure, which starts
// the type's measurement in the requested raster and gives back the address of the
// value. Module inputs come from board channels (CfgMat_Board_Channel) and, through
// ViviDiro subscriptions, from signals of any node (gateway inputs).
//
// All engine state lives in one engine object; the functions below act on the
// process's current engine. Tests create, restart and discard engines in one process
// and give an engine its platform services (clocks, NV, error memory, board inputs,
// hardware set-up, ViviDiro) through awm_services_t.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "modules/ryncom/gw_client.h"

#define AWM_VC_MAX 256u
#define AWM_TAB_SIZE 258u
#define AWM_RASTERS 20u
#define AWM_CHAIN_BYTES 65532u
#define AWM_HEADER_LEN 40u
#define AWM_MIN_DATASET_LEN 42u  // header and footer
#define AWM_TAG 0x4453u          // "SD"
#define AWM_FOOTER 0x4542u       // "BE"
#define AWM_TYPE_FIR 0x100u
#define AWM_VC_ADDR_FORM 0x1Fu  // bits 18..23 of a VC address
#define AWM_ERROR_TOGGLE_ON 0x7F7F7F7Fu

// AWM data-type codes.
#define AWM_S8 0
#define AWM_U8 1
#define AWM_S16 2
#define AWM_U16 3
#define AWM_S32 4
#define AWM_U32 5
#define AWM_F32 6
#define AWM_BOOL 7

typedef uint32_t meas_addr_t;

struct vc_data_t;
struct awm_sched_entry_t;
struct awm_meas_handle_t;

// ------------------------------------------------------------------ module types
typedef void* (*awm_ini_fn)(const uint8_t* dataset, uint16_t vc, uint16_t* raster);
typedef uint16_t (*awm_getCfgLen_fn)(void);
typedef void (*awm_cyclic_fn)(void* instance, uint32_t timeStamp);
typedef void* (*awm_setupmeas_fn)(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr);
typedef uint8_t (*awm_meas_fn)(void* measInstance, uint32_t timeStamp);
typedef uint16_t (*awm_getLatency_fn)(void* measInstance);
typedef uint8_t (*awm_shutdownMeasure_fn)(void* measInstance);
typedef uint8_t (*awm_adjustment_fn)(vc_data_t* vc, uint16_t vcIndex, float mean, uint16_t cmd);
typedef uint8_t (*awm_shutdown_fn)(void* instance);
typedef float (*awm_get_raw_fn)(uint16_t vc);

// The operations of one module type, in slot order; null where the type has none.
struct awm_entry_t {
  awm_ini_fn ini;
  awm_getCfgLen_fn getCfgLen;
  awm_cyclic_fn cyclicCall;
  awm_setupmeas_fn setupmeas;
  awm_meas_fn meas;
  awm_getLatency_fn getLatency;
  awm_shutdownMeasure_fn shutdownMeasure;
  void* reserved;
  awm_adjustment_fn adjustment;
  awm_shutdown_fn shutdown;
  awm_get_raw_fn get_raw;
};

// The built-in module table: 258 entries by type code. A type whose module is not
// built has only its getCfgLen, so its chains validate and its VCs exist without
// instance.
extern const awm_entry_t* const AWM_Tab[AWM_TAB_SIZE];
// Dataset length of a type (its getCfgLen), 0 for a type without one.
uint16_t awm_type_cfg_len(uint16_t type);
const char* awm_type_name(uint16_t type);  // "condeval", ...; null for a null entry

// Per VC index: the module instance, its cyclic queue entry and its dataset.
struct vc_data_t {
  void* instance;
  awm_sched_entry_t* queueEntry;
  const uint8_t* dataset;  // null: the VC does not exist
};

// Queue node.
typedef void (*awm_sched_fn)(void* arg, uint32_t timeStamp);
struct awm_sched_entry_t {
  awm_sched_fn fn;    // a cyclic step, or
  awm_meas_fn meas;   // a measurement step (its result is not used)
  void* arg;
  awm_sched_entry_t* prev;
  awm_sched_entry_t* next;
  uint16_t raster;
  awm_meas_handle_t* handle;  // null for a cyclic entry
};

// One started measurement.
struct awm_meas_handle_t {
  awm_sched_entry_t* node;
  void* instance;
  uintptr_t valueAddr;
  uint16_t type;
};

// ------------------------------------------------------------------ gateway inputs
// Gateway channel record inside a dataset (36 bytes, little-endian).
#define AWM_GW_RECORD_LEN 36u
struct awm_gw_channel_t {
  uint32_t address;  // 0: not configured; PID byte 0: this node
  uint32_t mask;
  float a, b, c, d, e, f;
  uint16_t dataType;
};
awm_gw_channel_t awm_gw_channel_read(const uint8_t* record);  // from dataset bytes

// Gateway input record, kept inside a module instance. Raw value, value and valid flag
// are written by the read callback in the subscription's raster task and read by the
// module in the soft scheduler's task.
struct awm_gw_input_t {
  uint32_t handle;  // subscription magic, 0 = none
  uint32_t user0;
  uint32_t user1;  // the sensor types keep the converted physical value here
  std::atomic<uint32_t> raw;
  std::atomic<float> value;
  uint32_t user2;
  uint16_t latency;
  uint8_t dataType;
  std::atomic<uint8_t> valid;
};

// ------------------------------------------------------------------ services
struct awm_services_t {
  void (*appltime)(struct timespec* ts);
  uint32_t (*timestamp)(void);
  void (*rtc)(struct timespec* ts);
  uint64_t (*time_ms)(void);
  uint8_t (*pwrGood)(void);
  int (*nvRead)(uint32_t id, uint32_t index, void* buf, uint32_t len);
  int (*nvWrite)(uint32_t id, uint32_t index, const void* data, uint32_t len);
  int (*errSet)(uint32_t path, uint32_t type, uint8_t flag);
  int (*errClear)(uint32_t path);
  // board getters (channel counted from 0)
  float (*anaUnfil)(uint16_t ch);
  float (*anaFilt)(uint16_t ch);
  float (*anaAvg10)(uint16_t ch);
  float (*frq)(uint16_t ch);
  uint8_t (*digital)(uint32_t ch);
  // hardware set-up
  uint8_t (*anaEnabled)(uint16_t ch);
  uint8_t (*revEnabled)(uint16_t ch);
  void (*pullupSet)(uint8_t bank, uint8_t pos, uint8_t on);
  void (*rangemonIni)(uint16_t entry, uint16_t kind, uint16_t ch, float upper, float lower);
  void (*rangemonEnable)(void);
  void (*rangemonDisable)(void);
  void (*diagnosticIni)(uint16_t entry, uint16_t kind, uint16_t ch, uint8_t bank, uint8_t pos, uint8_t flag);
  void (*wait4PullUp)(uint32_t ticks);
  void (*revInitChan)(uint8_t ch, float zmin, float tmax, float tmin, uint8_t filterTh, uint8_t hyst,
                      uint8_t edge);
  void (*revSetType)(uint8_t ch, uint8_t type);
  int (*clkRate)(void);
  void (*ledSet)(uint32_t row, uint8_t index, float r, float g, float b);
  // ViviDiro
  gw_handle_t (*gwConnect)(const gw_callback_list_t* cb);
  int (*gwDisconnect)(gw_handle_t h);
  magicNumber_t (*gwSetupList)(gw_handle_t h, const uint32_t* req, uintptr_t ctx, uint16_t len, uint16_t raster,
                               uint16_t pid, uint16_t stoppable, uint16_t typeBits, uint16_t divisor,
                               uint16_t slots, uint16_t slotSize, uint32_t timeout);
  void (*gwStartList)(magicNumber_t m);
  void (*gwKillList)(magicNumber_t m);
};
extern const awm_services_t awm_default_services;  // the platform's functions

// ------------------------------------------------------------------ engine object
struct awm_engine_t {
  const awm_services_t* svc;
  const awm_entry_t* tab[AWM_TAB_SIZE];  // the module table (tests install probe types)
  vc_data_t vc_data_tab[AWM_VC_MAX];
  awm_sched_entry_t* head[AWM_RASTERS];
  awm_sched_entry_t* tail[AWM_RASTERS];
  std::mutex lock;  // awm_sched_semaphore: every queue walk and change
  std::atomic<uint8_t> stop;  // AWM_sched_STOP
  std::atomic<uint8_t> inQueue;  // a queue walk is running (debug check)
  gw_handle_t gw_client_h;
  std::atomic<uint32_t> measerr;  // awm_man_measerr
  uint32_t error_timer;
  volatile uint32_t error_toggle;
  bool hwtFirstCall;
  uint32_t cnt_awm_ini;
  uint32_t upn_first_ts;  // the formulas' shared first time stamp (0: not taken yet)
  // The time type's instance counter and its RAM copies of the NV entries.
  uint8_t time_inst_cnt;
  uint8_t time_nv[10][20];
  // The LED type's module-wide state: the colour table (0xRRGGBB00, entry 0 off) of the
  // last LED dataset started, the overwrite of LED rows 1 to 3 (written by any task,
  // read by the step), and the invalid-cycle count of each condition row.
  uint8_t led_init;
  uint32_t led_color_table[15];
  std::atomic<uint16_t> led_overwrite_mask[3];
  std::atomic<uint32_t> led_overwrite_color[3];
  uint32_t led_cond_tout_cnt[32];
};

// A fresh engine with these services (null: the platform's) becomes the current one;
// the previous one is discarded first (its nodes, handles and instances freed without
// calling the types). Only what NV memory and the calibration pages keep survives.
awm_engine_t* awm_engine_restart(const awm_services_t* svc = nullptr);
void awm_engine_discard(void);  // no engine until the next use makes a default one
awm_engine_t& awm_engine(void);  // the current engine (made with the platform's services)

// ------------------------------------------------------------------ datasets
int awm_man_ini(void);  // 1 when the chain was valid and the engine started
void* awm_man_AWM_ini(const uint8_t* dataset, uint16_t vc, awm_sched_entry_t** queueEntry);
vc_data_t* awm_man_get_cfg(meas_addr_t addr);
vc_data_t* awm_man_get_cfg_by_chan(uint16_t vc);
void awm_man_stop(void);
int awm_man_shutdown(void);
int awm_man_AWM_shutdown(uint16_t vc);
int test1(void);
int test2(void);
int test3(void);
int test4(void);
// Validates a chain of len bytes: 1 valid (count of datasets in *n), 0 after logging the
// first fault. Reads nothing outside [chain, chain + len).
int awm_man_validate(const uint8_t* chain, uint32_t len, const awm_entry_t* const* tab, uint32_t* n);
// Little-endian field reads at any alignment (inline: the modules read their dataset
// fields in every step, so that online calibration takes effect at once).
inline uint16_t awm_rd16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t awm_rd32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline float awm_rdf32(const uint8_t* p) {
  uint32_t w = awm_rd32(p);
  float f;
  __builtin_memcpy(&f, &w, 4);
  return f;
}

// ------------------------------------------------------------------ raster queues
void awm_sched_common_ini(void);
awm_sched_entry_t* awm_sched_queue_head(awm_sched_fn fn, void* arg, uint16_t raster);
awm_sched_entry_t* awm_sched_queue_tail(awm_meas_fn fn, void* arg, awm_meas_handle_t* h, uint16_t raster);
void awm_sched_unqueue(awm_sched_entry_t* node);
void awm_sched_call(uint32_t raster, uint32_t timeStamp);
// FIR stage search: the argument of a FIR node begins with the stage's meas_addr_t and
// u16 raster index (awm_fir_key_t).
struct awm_fir_key_t {
  meas_addr_t addr;
  uint16_t raster;
};
awm_meas_handle_t* awm_sched_check_filter_in_queue(meas_addr_t addr, uint16_t raster, awm_meas_fn firMeas);

// ------------------------------------------------------------------ measurement
// Starts the VC of addr (bits 23..18 = 0x1F) in raster; *valueAddr gets the memory
// address of its output value. The measurement handle, or 0.
uintptr_t awm_man_AWM_setupMeasure(uint32_t addr, uint16_t raster, uintptr_t* valueAddr);
awm_meas_handle_t* awm_man_AWM_start(meas_addr_t addr, uint16_t raster, uint16_t type, uintptr_t* valueAddr);
uint16_t awm_man_AWM_getLatency(uintptr_t handle);
int awm_man_AWM_shutdownMeasure(uintptr_t handle);
// Address of the fallback signal (0 / 0x7F7F7F7F, flipped once a second).
uintptr_t awm_error_toggle_addr(void);
// FIR link count of a stage handle; the FIR module supplies it (1 until it lands).
uint32_t awm_fir_filter_link_count(awm_meas_handle_t* h);

// ------------------------------------------------------------------ adjustment
void awm_man_adjust(void);
// Persists the adjustment records a download into the volatile adapt page touched.
int awm_man_dwnl_adj_data(const void* src, void* dst, uint16_t count);

// ------------------------------------------------------------------ gateway and board
uint32_t awm_man_setup_gw_meas(const awm_gw_channel_t* ch, awm_gw_input_t* in, uint16_t raster);
void awm_man_stop_gw_meas(awm_gw_input_t* in);
uint16_t awm_man_gw_get_latency(const awm_gw_input_t* in);
extern const gw_callback_list_t awm_man_callbacks;
uint16_t awm_man_meas_read(uint32_t status, const void* slot, uintptr_t ctx);
uint16_t awm_man_meas_stop(uint32_t status, const void* data, uintptr_t ctx);
uint16_t awm_man_meas_start(uint32_t status, const void* data, uintptr_t ctx);
uint16_t awm_man_meas_tout(uint32_t state, const void* data, uintptr_t ctx);
uint32_t awm_man_measerr_get(void);
// Time-out of a subscription in cycles of the raster: at least 50 ms, 5 cycles.
uint32_t awm_gw_timeout_cycles(uint16_t raster);

uint16_t awm_man_get_adc_chan(uint16_t vc);
int awm_man_typechan_used(uint16_t id);
float awm_get_channel(uint16_t id);
float awm_get_filt_channel(uint16_t id);
float awm_get_channel_avg10(uint16_t id);
float awm_man_adc_get_raw(uint16_t vc);
float awm_man_rev_get_raw(uint16_t vc);

void awm_man_init_data(void* value, uint16_t dataType);
double awm_man_conv2double(uint32_t raw, uint16_t dataType);
struct awm_fact_offs_t {
  float factor;
  float offset;
  uint32_t scaling;
};
void awm_man_quant2fact_offs(float a, float b, float c, float d, float e, float f, awm_fact_offs_t* out);

// Shared output conversion of the integer codes 0..5: z rounded half away from zero, NaN
// 0, saturated to the signed (0, 2, 4) or unsigned (1, 3, 5) 32-bit range; the low 8,
// 16 or 32 bits are stored at dst. Other codes store nothing. Gives the 32-bit value.
uint32_t awm_out_integer(double z, uint16_t code, void* dst);
// The rational form (a z^2 + b z + c) / (d z^2 + e z + f) of a header or gateway record.
double awm_rational(double x, float a, float b, float c, float d, float e, float f);

// ------------------------------------------------------------------ hardware set-up
void awm_man_hwt_ini(void);

// ------------------------------------------------------------------ dataset layouts
// One layout table per module type: field names after the dataset tables, offset,
// width and count. The module code reads its fields through them, and the dataset
// builder of the tests and the host tool wox-vcdata write through the same tables.
enum awm_field_kind_t : uint8_t { AWM_FK_U8, AWM_FK_S8, AWM_FK_U16, AWM_FK_S16, AWM_FK_U32, AWM_FK_S32, AWM_FK_F32, AWM_FK_GW };
struct awm_field_t {
  const char* name;
  uint16_t offset;
  awm_field_kind_t kind;
  uint16_t count;  // elements (1 for a single value)
};
uint32_t awm_field_width(awm_field_kind_t k);  // bytes of one element (36 for a gateway record)
// The common header's writable fields (outType, adjRequest, adjFlag, adjTarget, a..f).
const awm_field_t* awm_header_fields(size_t* n);
// The body fields of a type; null (n = 0) for a type whose module is not built.
const awm_field_t* awm_type_fields(uint16_t type, size_t* n);
// The header or body field of a type by name; null when there is none.
const awm_field_t* awm_field_find(uint16_t type, const char* name);
// Writes the frame of one dataset of a type into out: tag, length (len, or the type's
// getCfgLen when 0), type, a zeroed header and body, footer. The length written, 0
// when it does not fit cap or is below 42.
uint32_t awm_ds_frame(uint8_t* out, uint32_t cap, uint16_t type, uint16_t len = 0);
// Writes / reads element index of field f of a dataset (gateway records: their u32
// address). 0 when the element lies outside len bytes.
int awm_ds_set(uint8_t* ds, uint32_t len, const awm_field_t& f, uint16_t index, double value);
int awm_ds_get(const uint8_t* ds, uint32_t len, const awm_field_t& f, uint16_t index, double* value);
