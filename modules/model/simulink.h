// Lap and fuel model: partition loader, support blocks and the model itself.
//
// The model code is organised in partitions, each handing out its entry points by slot
// (0..9 rate steps of the raster periods, 16 lap step, 21 post-initialisation event,
// 22 virtual conversion table, 23 initialise, 24 terminate). The loader looks the
// partitions up by name at start-up, keeps their entries in one slot table and lets the
// raster hooks call a rate step by (slot, partition). This program has one partition,
// the hand-written lap and fuel model: step 0 every 1 ms classifies the lap trigger,
// step 1 every 10 ms does the lap logic (laps, outings, times, distance, segments,
// deltas, countdown), step 2 every 100 ms the fuel figures.
//
// The model's parameters, inputs and outputs are the model-interface variables of one
// shared structure (`mdl`), written and read by the lap function and fuel modules from
// their own tasks. Every scalar and every array element is one word or byte accessed
// as a relaxed atomic: the three steps, the soft scheduler and the command task share
// them without locks, and a reader sees the last whole value written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct conv_table_t;

// ------------------------------------------------------------------ support library
// Delays: counter (ms or calls) and output are owned by the caller; a counter of
// 0xFFFFFFFF means elapsed. T in seconds is truncated to a limit in ms (T*1000 in f32);
// a negative T acts at once.
void util_simulink_turnOn(uint8_t in, uint32_t step, float T, uint32_t* counter, uint8_t* out);
void util_simulink_turnOff(uint8_t in, uint32_t step, float T, uint32_t* counter, uint8_t* out);
void util_simulink_turnOnAsync(uint8_t in, float T, uint32_t* start, uint8_t* out);
void util_simulink_turnOffAsync(uint8_t in, float T, uint32_t* start, uint8_t* out);
void util_simulink_turnOnN(uint8_t in, uint32_t N, uint32_t* counter, uint8_t* out);
void util_simulink_turnOffN(uint8_t in, uint32_t N, uint32_t* counter, uint8_t* out);
void util_simulink_turnOnVect(const uint8_t* in, uint32_t step, const float* T, uint32_t* counters, uint8_t* out,
                              uint8_t lenT, uint8_t n);
void util_simulink_turnOffVect(const uint8_t* in, uint32_t step, const float* T, uint32_t* counters, uint8_t* out,
                               uint8_t lenT, uint8_t n);
void util_simulink_turnOnAsyncVect(const uint8_t* in, const float* T, uint32_t* starts, uint8_t* out, uint8_t lenT,
                                   uint8_t n);
void util_simulink_turnOffAsyncVect(const uint8_t* in, const float* T, uint32_t* starts, uint8_t* out, uint8_t lenT,
                                    uint8_t n);
void util_simulink_turnOnNVect(const uint8_t* in, const uint32_t* N, uint32_t* counters, uint8_t* out, uint8_t lenN,
                               uint8_t n);
void util_simulink_turnOffNVect(const uint8_t* in, const uint32_t* N, uint32_t* counters, uint8_t* out, uint8_t lenN,
                                uint8_t n);
uint32_t util_simulink_limitMs(float T);  // the delay limit of T
void util_simulink_cmp_debounce(float step, uint8_t enable, float T, int32_t ref, int32_t in, float* timer,
                                int32_t* state, int32_t* out);
void util_simulink_lowpass_t(uint8_t* first, uint8_t reset, uint8_t enable, float tau, float step, float resetValue,
                             float initValue, float in, float* out);
// Limited integrator over n elements; a "scalar" flag of 1 makes element 0 of its array
// serve every element.
void util_simulink_integratorK(uint8_t* first, const uint8_t* resets, uint8_t resetsScalar, const uint8_t* enables,
                               uint8_t enablesScalar, const float* resetValues, uint8_t resetValuesScalar,
                               const float* in, uint8_t n, const float* gains, uint8_t gainsScalar, float step,
                               const float* lower, uint8_t lowerScalar, const float* upper, uint8_t upperScalar,
                               float initValue, float* out, double* states);
void util_simulink_sensordiagQX9(uint8_t enable, uint8_t active, float value, float maximum, float minimum,
                                 int32_t codeAbove, int32_t codeBelow, float step, float T, float* timer,
                                 int32_t* state, int32_t* status, uint8_t* outOfRange, uint8_t* ok);
// Half away from zero into the u32 (x >= 0) or s32 (x < 0) range, saturated; NaN 0. The
// C library owns the name round, so the model's rounding is rt_round.
double rt_round(double x);
extern double rtInf, rtMinusInf, rtNaN;
extern float rtInfF, rtMinusInfF, rtNaNF;
void rt_InitInfAndNaN(size_t size);
double rtGetInf(void);
double rtGetMinusInf(void);
double rtGetNaN(void);
float rtGetInfF(void);
float rtGetMinusInfF(void);
float rtGetNaNF(void);
bool rtIsInf(double x);
bool rtIsInfF(float x);
bool rtIsNaN(double x);
bool rtIsNaNF(float x);
void mul_wide_u32(uint32_t a, uint32_t b, uint32_t* hi, uint32_t* lo);
uint32_t mul_u32_loSR(uint32_t a, uint32_t b, uint32_t s);

// ------------------------------------------------------------------ partition loader
#define SIMULINK_PARTITIONS 3
#define SIMULINK_SLOTS 29
typedef uintptr_t (*simulink_hook_fn)(uint32_t slot);
int simulink_initialize(void);  // 1 on success
uint8_t codegen_wrapperInit(simulink_hook_fn hook, uint32_t partitionIndex);
// Raster hooks: the rate step of a slot; slots other than the no-argument functions and
// partitions above 2 (low 8 bits) are ignored.
void callSimulinkFunc(uint32_t rateSlot, uint32_t partition);
uintptr_t codegen_hookPartition_P1(uint32_t slot);
// Test seam: forgets the slot table.
void simulink_testReset(void);

// ------------------------------------------------------------------ model interface
// One relaxed atomic word or byte.
template <class T>
struct mdl_var {
  std::atomic<T> v{};
  operator T() const { return v.load(std::memory_order_relaxed); }
  mdl_var& operator=(T x) {
    v.store(x, std::memory_order_relaxed);
    return *this;
  }
  mdl_var& operator=(const mdl_var& o) { return *this = (T)o; }
};
typedef mdl_var<float> mdl_f32;
typedef mdl_var<uint8_t> mdl_u8;
#define MDL_SEGMENTS 100

struct model_if_t {
  // lap parameters (lap function)
  mdl_u8 SIG_ACT_LVL, TRIG_CFG, SEGTIME_MODE, CNTDOWNTIME_MODE;
  mdl_f32 MAIN_TRIG_TIME_MIN, IM_TRIG_TIME_MIN, MAIN_RETRIG_LOCK, IM_RETRIG_LOCK;
  mdl_f32 CND_SPEED_MIN, TRACK_LEN, CND_DIST_MIN, CND_DIST_MAX;
  mdl_f32 LAPSEG[MDL_SEGMENTS], LAPSEGPRED[MDL_SEGMENTS];
  mdl_f32 LAPTIMEPRED, LAPTIBEST_PL, LAPTIBEST_SET;
  mdl_f32 CNTDOWNTIME_SET, CNTDOWNTIME_INIT, LAP_CTR_INIT, OUT_CTR_INIT, DISTLAP_INIT, LAP_CTR_SET, OUT_CTR_SET;
  mdl_u8 MACRO_LAPTRG_SET, MACRO_LAPDIST_SET, MACRO_LAP_SET, MACRO_OUT_SET, MACRO_SEGTIME_SET, MACRO_LAPTIBEST_SET;
  std::atomic<float*> laptimebest{nullptr};
  // fuel parameters (fuel consumption module)
  mdl_u8 FC_SIG_ACT_LVL, FUEL_INPUT_MODE, LAP_REMAINING_MODE, MACRO_FUELCONS_SET, MACRO_FUELTOTAL_SET;
  mdl_f32 ADAPTION_FACTOR, CORRECTION_FACTOR, TANK_CAPACITY, TARGET_LAP_CONS, FUELCONS_INIT, FUELTOTAL_INIT;
  std::atomic<float*> fuelcons{nullptr};
  std::atomic<float*> fueltotal{nullptr};
  // lap outputs
  mdl_u8 b_lapin, b_laptrgm, b_laptrgi, b_laptrgim, b_laptrg, b_gpslaptrg, b_laptrgb, e_lap;
  mdl_u8 b_speedlapmn, b_llapmn, b_lapset, b_laptimevalid, b_bestlap, b_lapseg, b_lapval_changed, lapsegctr;
  mdl_f32 cntdowntime, laptime, laptimeold, laptimeseg, laptime_sb, lapcurr, lapcurr_sb, lapctr_lapfunc, outing;
  mdl_f32 distlap, ddistlap, dist, laptimestamp;
  mdl_f32 lapdiff, lapdiffb, lapdiffpred, lapintrpl_dlast, lapintrpl_dbest, lapintrpl_dpred, lapcurrpred_intrpl;
  mdl_f32 lapseg_dlast, lapseg_dbest, lapseg_dpred, lapcurrpred;
  mdl_f32 lapseg_curr[MDL_SEGMENTS], lapseg_last[MDL_SEGMENTS], lapseg_best[MDL_SEGMENTS];
  // fuel outputs
  mdl_f32 fuelcons_scope1, fuelcons_scope2, fuellap, fuellapold, fuelrem, laprem;
};
extern model_if_t mdl;
// Relaxed access to the value behind one of the pointer variables (null: 0 / nothing).
float mdl_loadVia(const std::atomic<float*>& p);
void mdl_storeVia(const std::atomic<float*>& p, float v);

// The model's inputs, normally the lap function's and fuel module's getters; tests of
// the model alone install their own.
struct model_inputs_t {
  uint8_t (*getTrigger)(void);
  uint8_t (*getGpsTrigger)(void);
  float (*getSpeed)(void);
  uint8_t (*getOutIncrReq)(void);
  uint16_t (*getGpsSegmentTrigger)(void);
  uint8_t (*getReset)(void);
  float (*getFuel)(void);
  uint8_t (*getLaptrigger)(void);
};
void model_setInputs(const model_inputs_t* in);  // null: the modules' getters

void application_wox_initialize(int arg);
void application_wox_step0(void);
void application_wox_step1(void);
void application_wox_step2(void);
void application_wox_step(int rate);  // 0, 1 or 2
void application_wox_terminate(void);
void rate_monotonic_scheduler(void);
void application_wox_SetEventsForThisBaseStep(uint8_t* eventFlags);
conv_table_t* model_convTable(void);  // ConvInitTab_P1
