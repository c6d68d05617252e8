// The lap and fuel model, partition 1: hand-written blocks producing each output in its
// step and order. Step 0 (1 ms) debounces the beacon into lap and intermediate
// triggers, step 1 (10 ms) turns them into lap events, counters, times, distance,
// segments, deltas and the countdown, step 2 (100 ms) integrates the fuel input.
//
// f32 values are computed in f32 operation by operation; the integrators of the
// support library keep f64 states. What step 1 reads of step 0 (the debounced trigger
// levels) and the configuration step 0 reads of step 1 are relaxed atomic bytes.
#include <cmath>
#include <cstring>
#include <limits>

#include "modules/awm/modules/vehicle/awm_fuelcons.h"
#include "modules/lap/lap.h"
#include "modules/meas/conv.h"
#include "modules/model/simulink.h"

// Turns beacon, GPS, speed and fuel inputs into lap, segment and fuel values, all published in
// mdl. The 1 ms step conditions the beacon and hands three stretched levels to the 10 ms step,
// which decides on lap events and updates everything that depends on them in a fixed order. The
// 100 ms step handles fuel on its own and takes its lap edge from a separate input. Internal
// memory lives in st, and application_wox_initialize has to run before the first step because many
// of its start values are not zero.
model_if_t mdl;

// An unset pointer reads as 0. For the best lap this means that no lap time can beat it, since lap
// times are not negative.
float mdl_loadVia(const std::atomic<float*>& p) {
  float* f = p.load(std::memory_order_relaxed);
  return f == nullptr ? 0.0f : std::atomic_ref<float>(*f).load(std::memory_order_relaxed);
}
void mdl_storeVia(const std::atomic<float*>& p, float v) {
  float* f = p.load(std::memory_order_relaxed);
  if (f != nullptr) std::atomic_ref<float>(*f).store(v, std::memory_order_relaxed);
}

namespace {

constexpr uint32_t kOff = 0xFFFFFFFFu;  // a turn-off counter starting in the "off" state

// Filled by position, so the order has to match the members of model_inputs_t.
const model_inputs_t kModuleInputs = {
    awm_0x08_lapfunc_getTrigger,   awm_0x08_lapfunc_getGpsTrigger, awm_0x08_lapfunc_getSpeed,
    awm_0x08_lapfunc_getOutIncrReq, awm_0x08_lapfunc_getGpsSegmentTrigger, awm_0x0A_fuelcons_getReset,
    awm_0x0A_fuelcons_getFuel,     awm_0x0A_fuelcons_getLaptrigger};
std::atomic<const model_inputs_t*> g_in{&kModuleInputs};

struct delay_t {
  uint32_t c;
  uint8_t y;
};
// Edge detector that ignores a change in the step right after a change (the change is
// then taken one step later).
struct edge_t {
  // Example from mem 0: input 1 reports a rise, a 0 in the next step is ignored, and a further 0
  // is then taken as the fall. A one-step change directly after another change is lost.
  uint8_t mem;
  uint8_t just;
  bool rise(uint8_t x) {
    x = x ? 1 : 0;
    if (just) {
      just = 0;
      return false;
    }
    if (x == mem) return false;
    mem = x;
    just = 1;
    return x == 1;
  }
};
// Plain rising edge: the input now 1 and 0 in the step before.
struct redge_t {
  uint8_t mem;
  bool rise(uint8_t x) {
    x = x ? 1 : 0;
    bool r = x && !mem;
    mem = x;
    return r;
  }
};
// Model-local clamped integrator: the first call takes the initial value, then reset or
// integration applies in the same call.
struct cint_t {
  float s;
  uint8_t init;
  // Reset wins over integration and the result is not integrated in that call. The clamped value
  // is stored back, so the state never winds up beyond the limits. With s = 2, u = 50 and dt =
  // 0.01 the next value is 2.5.
  float step(bool reset, bool enable, float resetValue, float u, float k, float dt, float lo, float hi,
             float initValue) {
    if (!init) {
      s = initValue;
      init = 1;
    }
    float y;
    if (reset)
      y = resetValue;
    else if (enable)
      y = s + u * dt * k;
    else
      y = s;
    if (y > hi)
      y = hi;
    else if (y < lo)
      y = lo;
    s = y;
    return y;
  }
};
// Model-local counter.
struct cnt_t {
  float s;
  uint8_t init;
  // Reset wins over enable: a step with both set yields resetValue, without the increment.
  float step(bool enable, float inc, bool reset, float resetValue, float initValue) {
    if (!init) {
      s = initValue;
      init = 1;
    }
    if (reset)
      s = resetValue;
    else if (enable)
      s = s + inc;
    return s;
  }
};
// One element of the support library's integrator.
struct kint_t {
  uint8_t first;
  double st;
  // Runs the library integrator for one element, permanently enabled and with gain 1. Initial
  // value and reset are left to the library through the first flag and r.
  float step(bool reset, float resetValue, float u, float dt, float lo, float hi, float initValue) {
    uint8_t r = reset ? 1 : 0, en = 1;
    float k = 1.0f, y;
    util_simulink_integratorK(&first, &r, 1, &en, 1, &resetValue, 1, &u, 1, &k, 1, dt, &lo, 1, &hi, 1, initValue, &y,
                              &st);
    return y;
  }
};

// The modes use these states differently: distance modes go from SEG_WAIT to SEG_ARMED, GPS mode
// alternates between SEG_WAIT and SEG_WAIT_ZERO, and trigger mode between SEG_ARMED and
// SEG_WAIT_ZERO.
enum segState_t : uint8_t { SEG_WAIT, SEG_ARMED, SEG_WAIT_ZERO };

struct state_t {
  // rate scheduler
  uint8_t tick10, tick100, tick10Was0;
  // step 0
  uint8_t trigCfg;
  delay_t dMain, dIm, dLapS, dImS, dLapM, dImM;
  uint8_t mPrev, iPrev;
  std::atomic<uint8_t> m, lapS, imS;  // read by step 1
  // step 1
  uint8_t first1;
  delay_t dStuck, dStuckOff, dImAcc, dImLock, dLapLock, dLapPulse;
  uint8_t imLock, lapLock;
  redge_t eLapS, eLapTrgSet, eLapPulse, eLapDist, eDistReset, eLapvalChanged;
  edge_t eSegSet, eBestSet, eLapSet, eOutSet, eCntdown;
  float cntdown;
  uint8_t cntdownInit;
  uint32_t n;
  float laptimePrev;
  cnt_t lapCtr, outCtr;
  uint8_t lapvalMem;
  cint_t distInt;
  kint_t distTotal;
  uint8_t ff;
  // segments
  uint8_t segMode, segState, segFiredPrev;
  float segNext;
  int32_t kPrev;
  uint8_t kJust;
  float segStart, segLen;
  uint8_t segLast, lastReached, kWasAbove0, holdFlag;
  uint32_t lapSteps;
  // step 2
  delay_t dFuelReset;
  float qPrev;
  cint_t fuelUsed, fuelTotal;
  kint_t fuelLap;
  redge_t eFuelLap;
};
state_t st;

float inf() { return std::numeric_limits<float>::infinity(); }

// A counter value as u16 for the lap signal: truncated, NaN and negatives 0, saturated.
uint16_t toU16(float x) {
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here and
  // never reaches the cast.
  if (!(x > 0.0f)) return 0;
  if (x >= 65535.0f) return 65535;
  return (uint16_t)x;
}

// The zero word the conversion table's entries read: a measurement of the model's
// virtual page delivers 0.
uint32_t g_zeroWord = 0;
conv_page_entry_t at_convAddrMap_P1[2];
const uint32_t g_convCount = 2;
const conv_rule_t at_convList_P1[1] = {{1.0f, 0.0f}};
conv_table_t ConvInitTab_P1 = {at_convAddrMap_P1, &g_convCount, at_convList_P1};

void event_init_func_P1(void) { awm_0x08_lapfunc_ini_lof(); }
void initArg(int a) { application_wox_initialize(a); }

}  // namespace

// Only the pointer is kept, so the table must outlive its use. Null restores the module inputs.
// Each step loads the pointer once and so works with one table throughout.
void model_setInputs(const model_inputs_t* in) { g_in.store(in != nullptr ? in : &kModuleInputs); }

conv_table_t* model_convTable(void) { return &ConvInitTab_P1; }

// The caller must know the kind of each slot: 22 is the address of a table, the others used here
// are functions. An unused slot gives 0.
uintptr_t codegen_hookPartition_P1(uint32_t slot) {
  switch (slot) {
    case 0: return reinterpret_cast<uintptr_t>(&application_wox_step0);
    case 3: return reinterpret_cast<uintptr_t>(&application_wox_step1);
    case 6: return reinterpret_cast<uintptr_t>(&application_wox_step2);
    case 21: return reinterpret_cast<uintptr_t>(&event_init_func_P1);
    case 22: return reinterpret_cast<uintptr_t>(&ConvInitTab_P1);
    case 23: return reinterpret_cast<uintptr_t>(&initArg);
    case 24: return reinterpret_cast<uintptr_t>(&application_wox_terminate);
    default: return 0;
  }
}

void application_wox_initialize(int) {
  rt_InitInfAndNaN(sizeof(double));
  for (uint32_t i = 0; i < 2; i++) {
    at_convAddrMap_P1[i] = conv_page_entry_t{};
    at_convAddrMap_P1[i].source = reinterpret_cast<uintptr_t>(&g_zeroWord);
    at_convAddrMap_P1[i].srcType = CONV_UINT32;
    at_convAddrMap_P1[i].dstType = CONV_UINT32;
  }
  // outputs
  mdl.b_lapin = 0; mdl.b_laptrgm = 0; mdl.b_laptrgi = 0; mdl.b_laptrgim = 0; mdl.b_laptrg = 0;
  mdl.b_gpslaptrg = 0; mdl.b_laptrgb = 0; mdl.e_lap = 0; mdl.b_speedlapmn = 0; mdl.b_llapmn = 0;
  mdl.b_lapset = 0; mdl.b_laptimevalid = 0; mdl.b_bestlap = 0; mdl.b_lapseg = 0; mdl.b_lapval_changed = 0;
  // The counter is one-based, since lapsegctr - 1 serves as the segment index.
  mdl.lapsegctr = 1;
  for (mdl_f32* f : {&mdl.cntdowntime, &mdl.laptime, &mdl.laptimeold, &mdl.laptimeseg, &mdl.laptime_sb,
                     &mdl.lapcurr, &mdl.lapcurr_sb, &mdl.lapctr_lapfunc, &mdl.outing, &mdl.ddistlap, &mdl.dist,
                     &mdl.laptimestamp, &mdl.lapdiff, &mdl.lapdiffb, &mdl.lapdiffpred, &mdl.lapintrpl_dlast,
                     &mdl.lapintrpl_dbest, &mdl.lapintrpl_dpred, &mdl.lapcurrpred_intrpl, &mdl.lapseg_dlast,
                     &mdl.lapseg_dbest, &mdl.lapseg_dpred, &mdl.lapcurrpred, &mdl.fuelcons_scope1,
                     &mdl.fuelcons_scope2, &mdl.fuellap, &mdl.fuellapold, &mdl.fuelrem, &mdl.laprem})
    *f = 0.0f;
  for (uint32_t i = 0; i < MDL_SEGMENTS; i++) mdl.lapseg_curr[i] = 0.0f;
  // distlap, lapseg_best and lapseg_last hold what the lap function loaded from NV.
  memset((void*)&st, 0, sizeof(st));
  st.dLapS.c = st.dImS.c = st.dLapM.c = st.dImM.c = kOff;
  st.dStuckOff.c = st.dImAcc.c = st.dImLock.c = st.dLapLock.c = st.dLapPulse.c = kOff;
  // Edge memories start at 1 so that an input already high at start-up is no edge; it has to go
  // low first.
  st.eLapS.mem = st.eLapTrgSet.mem = st.eLapPulse.mem = st.eLapDist.mem = st.eDistReset.mem = 1;
  st.eLapvalChanged.mem = st.eFuelLap.mem = 1;
  st.eSegSet.mem = st.eBestSet.mem = st.eLapSet.mem = st.eOutSet.mem = st.eCntdown.mem = 1;
  // Both locks start closed, so the first 10 ms step accepts no trigger; its end computes them
  // anew.
  st.imLock = st.lapLock = 1;
  st.lapvalMem = 1;
  // A previous index of 1 differs from the real start index 0, which forces the geometry to be
  // computed. With kJust set, the first call only clears that flag and the second computes segment
  // 0. Starting at 0 would leave the segment length 0 until the first segment change.
  st.kPrev = 1;
  st.kJust = 1;
  st.first1 = 1;
  st.qPrev = 1.0f;
  // These integrators mark their first call with 1, while cint_t and cnt_t use 0, which the memset
  // already provides.
  st.distTotal.first = st.fuelLap.first = 1;
}

void application_wox_terminate(void) {}

void rate_monotonic_scheduler(void) {
  // Notes the old count before it advances, so the flag is set in the 1st, 11th, 21st call and so
  // on. The configuration of step 0 is refreshed in these calls.
  st.tick10Was0 = st.tick10 == 0;
  st.tick10 = (uint8_t)((st.tick10 + 1) % 10);
  st.tick100 = (uint8_t)((st.tick100 + 1) % 100);
}

void application_wox_SetEventsForThisBaseStep(uint8_t* eventFlags) {
  if (eventFlags == nullptr) return;
  // Reads the counters as the last step 0 left them: after ten calls tick10 is back at 0 and step
  // 1 is due. Element 0 is not written.
  eventFlags[1] = st.tick10 == 0;
  eventFlags[2] = st.tick100 == 0;
}

void application_wox_step(int rate) {
  if (rate == 0) application_wox_step0();
  if (rate == 1) application_wox_step1();
  if (rate == 2) application_wox_step2();
}

void application_wox_step0(void) {
  const model_inputs_t* in = g_in.load();
  rate_monotonic_scheduler();
  uint8_t t = in->getTrigger() ? 1 : 0;
  // With the level bit clear the input is active low and is inverted here, so the code below only
  // deals with active high.
  if (!((uint8_t)mdl.SIG_ACT_LVL & 1)) t = !t;
  mdl.b_lapin = t;
  util_simulink_turnOn(t, 1, mdl.MAIN_TRIG_TIME_MIN * 0.001f, &st.dMain.c, &st.dMain.y);
  uint8_t m = st.dMain.y;
  util_simulink_turnOn(m, 1, mdl.IM_TRIG_TIME_MIN * 0.001f, &st.dIm.c, &st.dIm.y);
  uint8_t i = st.dIm.y;
  if (st.tick10Was0) st.trigCfg = mdl.TRIG_CFG;
  uint8_t lapTrig, imTrig;
  if (st.trigCfg & 1) {
    imTrig = i;
    // With the bit set, one beacon line carries both triggers and pulse length tells them apart. A
    // pulse that ends before i was reached gives a lap trigger at its falling edge; one that lasts
    // long enough for i gives the intermediate trigger, and iPrev = 1 then suppresses the lap.
    lapTrig = (m == 0 && st.mPrev == 1 && st.iPrev == 0) ? 1 : 0;
  } else {
    imTrig = 0;
    lapTrig = m;
  }
  st.mPrev = m;
  st.iPrev = i;
  // The lap trigger may be only one 1 ms step wide. Holding it for 0.02 s spans two 10 ms steps,
  // so that step 1 does not miss it.
  util_simulink_turnOff(lapTrig, 1, 0.02f, &st.dLapS.c, &st.dLapS.y);
  util_simulink_turnOff(imTrig, 1, 0.02f, &st.dImS.c, &st.dImS.y);
  // The longer hold only serves the published signals; step 1 works with the short ones.
  util_simulink_turnOff(st.dLapS.y, 1, 1.0f, &st.dLapM.c, &st.dLapM.y);
  util_simulink_turnOff(st.dImS.y, 1, 1.0f, &st.dImM.c, &st.dImM.y);
  mdl.b_laptrgm = st.dLapM.y;
  mdl.b_laptrgi = st.dImM.y;
  st.m.store(m, std::memory_order_relaxed);
  st.lapS.store(st.dLapS.y, std::memory_order_relaxed);
  st.imS.store(st.dImS.y, std::memory_order_relaxed);
}

namespace {

// Segment firing by mode; true when this step's machine fires.
bool segmentFires(bool R, float dPrev, uint16_t g) {
  uint8_t ctr = mdl.lapsegctr;
  switch (st.segMode) {
    case 2:
    case 3:
      // A lap restart goes back to the first boundary and does not compare yet, because dPrev
      // still holds the distance of the old lap.
      if (R) {
        st.segNext = mdl.LAPSEG[0];
        st.segState = SEG_WAIT;
        return false;
      }
      if (st.segState == SEG_WAIT) {
        // A boundary of 0 ends the list: the machine stays waiting until the next restart. Arming
        // takes one step, so comparison begins in the step after.
        if (ctr < 100 && st.segNext > 0.0f) st.segState = SEG_ARMED;
        return false;
      }
      return dPrev >= st.segNext;
    case 4:
      if (R) {
        st.segState = SEG_WAIT;
        return false;
      }
      if (st.segState == SEG_WAIT) {
        if (g == 0) return false;
        st.segState = SEG_WAIT_ZERO;
        // Only the expected segment number fires. With the counter at 3, g = 3 fires and the
        // caller advances to 4, while g = 5 sets the counter to 6 without recording a time. Either
        // way the next expected number is g + 1.
        if (g == ctr) return true;
        mdl.lapsegctr = (uint8_t)(g + 1 > 255 ? 255 : g + 1);
        return false;
      }
      // The number must return to 0 before another one is taken, so a held value counts once.
      if (g == 0) st.segState = SEG_WAIT;
      return false;
    case 1:
      // The trigger output is held high for a while, so it must be seen low again before the next
      // segment can fire.
      if (st.segState == SEG_WAIT_ZERO) {
        if (!mdl.b_laptrgim) st.segState = SEG_ARMED;
        return false;
      }
      if (mdl.b_laptrgim) {
        st.segState = SEG_WAIT_ZERO;
        return true;
      }
      st.segState = SEG_ARMED;
      return false;
    default:
      return false;
  }
}

// Reference time at the current position for one reference: ref[k-1] + (ref[k] -
// ref[k-1]) * f, with ref[k] replaced by the reference's lap time once the last segment
// of the lap has been reached.
float refAt(const mdl_f32* ref, float lapTime, int32_t k, float f) {
  // The size test also keeps ref[k] from being read past the end of the array.
  float hi = (st.lastReached || k >= MDL_SEGMENTS) ? lapTime : (float)ref[k];
  // The first segment starts at time 0, and ref[k - 1] does not exist for it. For k = 1, ref 20
  // and 45, and f = 0.4 the result is 30.
  if (k == 0) return hi * f;
  float lo = ref[k - 1];
  return lo + (hi - lo) * f;
}

void segments(bool R, float dPrev, uint16_t g) {
  if (st.first1) {
    // The mode is taken only here, so a later change of SEGTIME_MODE has no effect until the model
    // is initialized again.
    st.segMode = mdl.SEGTIME_MODE;
    mdl.lapsegctr = 1;
    st.segNext = mdl.LAPSEG[0];
    st.segState = st.segMode == 1 ? SEG_ARMED : SEG_WAIT;
  } else {
    if (R) mdl.lapsegctr = 1;
    bool fire = segmentFires(R, dPrev, g);
    // Two firings in consecutive steps count as one.
    bool accepted = fire && !st.segFiredPrev;
    st.segFiredPrev = accepted;
    mdl.b_lapseg = accepted;
    if (accepted) {
      uint8_t c = mdl.lapsegctr;
      mdl.lapsegctr = (uint8_t)(c >= 255 ? 255 : c + 1);
      // This is the time since the start of the lap, not the length of the segment. The records
      // are therefore cumulative, as refAt and the segment deltas need them.
      mdl.laptimeseg = (float)mdl.laptime;
      int32_t k = (int32_t)mdl.lapsegctr - 1;
      if (k > 100) k = 100;
      int32_t kk = k < 1 ? 1 : k;
      // The counter has already advanced: the first segment moves it from 1 to 2, so k = 1 and the
      // time goes to index 0.
      mdl.lapseg_curr[kk - 1] = (float)mdl.laptimeseg;
      if (st.segMode == 2 || st.segMode == 3) {
        st.segNext = mdl.LAPSEG[mdl.lapsegctr - 1 < MDL_SEGMENTS ? mdl.lapsegctr - 1 : MDL_SEGMENTS - 1];
        st.segState = SEG_WAIT;
      }
    }
  }
  int32_t k = (int32_t)mdl.lapsegctr - 1;
  if (k > 100) k = 100;
  int32_t kk = k < 1 ? 1 : k;
  // geometry, when the segment index changed (not right after a change)
  if (k != st.kPrev) {
    // A change directly after another waits one step; kPrev stays unchanged, so the next call
    // still sees it.
    if (st.kJust) {
      st.kJust = 0;
    } else {
      // With boundaries 500, 1200, 0 and a track length of 2000, segment 1 starts at 500 and is
      // 700 long. Segment 2 has no end entry, so it runs to the track length with 800 and is
      // marked as the last.
      float end = k < MDL_SEGMENTS ? (float)mdl.LAPSEG[k] : 0.0f;
      st.segStart = k > 0 ? (float)mdl.LAPSEG[k - 1] : 0.0f;
      st.segLen = k > 0 ? ((end != 0.0f ? end : (float)mdl.TRACK_LEN) - st.segStart) : end;
      st.segLast = (k >= MDL_SEGMENTS || end <= 0.0f) ? 1 : 0;
      st.kPrev = k;
      st.kJust = 1;
    }
  } else {
    st.kJust = 0;
  }
  float f = 0.0f;
  // Avoids dividing by a zero length; the position then counts as the start of the segment. The
  // negated test below also turns NaN into 0.
  if (st.segLen > 0.0f) {
    f = (dPrev - st.segStart) / st.segLen;
    if (!(f >= 0.0f)) f = 0.0f;
    if (f > 1.0f) f = 1.0f;
  }
  // live deltas
  if (k == 0) {
    // Returning to index 0 after a higher one marks a new lap and requests the hold of the
    // completed lap's deltas.
    if (st.kWasAbove0) st.holdFlag = 1;
    st.kWasAbove0 = 0;
    st.lastReached = 0;
  } else {
    st.kWasAbove0 = 1;
  }
  // Comes after the reset for k = 0 and stays set until the index returns to 0, so further
  // segments beyond the last boundary still use the full lap time.
  if (st.segLast) st.lastReached = 1;
  float laptime = mdl.laptime;
  float rLast = refAt(mdl.lapseg_last, mdl.laptimeold, k, f);
  float rBest = refAt(mdl.lapseg_best, mdl_loadVia(mdl.laptimebest), k, f);
  float rPred = refAt(mdl.LAPSEGPRED, mdl.LAPTIMEPRED, k, f);
  if (st.first1) st.holdFlag = 1;
  if (R)
    st.lapSteps = 0;
  else if (st.lapSteps < 511)
    st.lapSteps++;
  // For the first 300 steps (3 s) after a restart the live deltas show the result of the completed
  // lap. Once the hold has ended, its flag is cleared and stays so until the next lap.
  bool hold = st.holdFlag && st.lapSteps < 300;
  if (!hold) st.holdFlag = 0;
  if (hold) {
    mdl.lapintrpl_dlast = (float)mdl.lapdiff;
    mdl.lapintrpl_dbest = (float)mdl.lapdiffb;
    mdl.lapintrpl_dpred = (float)mdl.lapdiffpred;
  } else {
    mdl.lapintrpl_dlast = laptime - rLast;
    mdl.lapintrpl_dbest = laptime - rBest;
    mdl.lapintrpl_dpred = laptime - rPred;
  }
  // Predicted lap time: 1.5 s behind a prediction of 90 s gives 91.5 s.
  mdl.lapcurrpred_intrpl = mdl.lapintrpl_dpred + mdl.LAPTIMEPRED;
  // segment deltas
  if (mdl.lapsegctr == 1) {
    mdl.lapseg_dlast = (float)mdl.lapdiff;
    mdl.lapseg_dpred = (float)mdl.lapdiffpred;
    mdl.lapseg_dbest = (float)mdl.lapdiffb;
  } else {
    float ts = mdl.laptimeseg;
    mdl.lapseg_dlast = ts - mdl.lapseg_last[kk - 1];
    mdl.lapseg_dpred = ts - mdl.LAPSEGPRED[kk - 1];
    mdl.lapseg_dbest = ts - mdl.lapseg_best[kk - 1];
  }
  mdl.lapcurrpred = mdl.lapseg_dpred + mdl.LAPTIMEPRED;
}

}  // namespace

void application_wox_step1(void) {
  const model_inputs_t* in = g_in.load();
  uint8_t m = st.m.load(std::memory_order_relaxed);
  uint8_t lapS = st.lapS.load(std::memory_order_relaxed);
  uint8_t imS = st.imS.load(std::memory_order_relaxed);
  // 1. stuck input
  util_simulink_turnOn(m, 10, 5.0f, &st.dStuck.c, &st.dStuck.y);
  uint8_t s = st.dStuck.y;
  // 2. accepted intermediate trigger
  uint8_t a = (imS && !s && !st.imLock) ? 1 : 0;
  util_simulink_turnOff(a, 10, 0.4f, &st.dImAcc.c, &st.dImAcc.y);
  mdl.b_laptrgim = st.dImAcc.y;
  // 3. conditions from the previous step's lap distance
  float speed = in->getSpeed();
  // Still the distance of the previous step, because the integrator runs further down. A trigger
  // is judged by the lap it ends, before the distance is reset.
  float d = mdl.distlap;
  float trackLen = mdl.TRACK_LEN, distMax = mdl.CND_DIST_MAX;
  mdl.b_speedlapmn = speed >= mdl.CND_SPEED_MIN;
  mdl.b_llapmn = d >= mdl.CND_DIST_MIN * trackLen;
  // Forces a lap when the trigger was missed. With a track length of 4000 and a maximum factor of
  // 1.1 this happens beyond 4400; a factor of 0 switches it off.
  uint8_t lapset = (d > trackLen * distMax && distMax != 0.0f) ? 1 : 0;
  mdl.b_lapset = lapset;
  uint8_t gps = in->getGpsTrigger() ? 1 : 0;
  mdl.b_gpslaptrg = gps;
  uint16_t gSeg = (uint16_t)(in->getGpsSegmentTrigger() & 0xFFu);
  // 4. valid lap trigger
  bool lapEdge = st.eLapS.rise(lapS);
  // Beacon and GPS need both minimum speed and minimum distance; a forced lap needs neither. The
  // lock holds back all three.
  uint8_t v = ((((lapEdge && !s) || gps) && mdl.b_speedlapmn && mdl.b_llapmn) || lapset) && !st.lapLock ? 1 : 0;
  // 5. lap pulse and lap event
  bool manual = st.eLapTrgSet.rise((uint8_t)mdl.MACRO_LAPTRG_SET & 1);
  util_simulink_turnOff((v || manual) ? 1 : 0, 10, 0.4f, &st.dLapPulse.c, &st.dLapPulse.y);
  uint8_t pulse = st.dLapPulse.y;
  mdl.b_laptrg = pulse;
  // A lap event is the start of the pulse. Triggers that arrive while the pulse is still held
  // produce no second lap.
  bool E = st.eLapPulse.rise(pulse);
  // 6. countdown
  uint8_t mode = mdl.CNTDOWNTIME_MODE;
  // Mode 0 never restarts, mode 1 restarts on the intermediate trigger, and other modes on a lap
  // event that was not forced by distance.
  uint8_t restart = mode == 0 ? 0 : (mode == 1 ? (uint8_t)mdl.b_laptrgim : (uint8_t)(E && !lapset));
  bool restartEdge = st.eCntdown.rise(restart);
  // The first step publishes the initial value unreduced. Afterwards the countdown runs on below
  // 0, as nothing stops it there.
  if (!st.cntdownInit) {
    st.cntdown = mdl.CNTDOWNTIME_INIT;
    st.cntdownInit = 1;
  } else if (restartEdge) {
    st.cntdown = mdl.CNTDOWNTIME_SET;
  } else {
    st.cntdown = st.cntdown - 0.01f;
  }
  mdl.cntdowntime = st.cntdown;
  // 7. outing request and lap restart
  uint8_t o = in->getOutIncrReq() & 1;
  bool distSet = st.eLapDist.rise(mdl.MACRO_LAPDIST_SET != 0);
  bool R = E || o || distSet;
  // 8. lap time
  float laptime = (float)st.n * 0.01f + 0.005f;
  mdl.laptime = laptime;
  // 9. segments, geometry, deltas
  segments(R, d, gSeg);
  // 10. completed lap
  float L = st.laptimePrev;
  // Read before a new best is stored, so the delta of a best lap refers to the old best and is
  // negative.
  float best = mdl_loadVia(mdl.laptimebest);
  if (E) {
    float prevL = mdl.laptimeold;
    mdl.laptimeold = L;
    mdl.lapdiff = L - prevL;
    mdl.lapdiffb = L - best;
    mdl.lapdiffpred = L - mdl.LAPTIMEPRED;
  }
  // 11. best lap
  uint8_t valid = st.ff;
  mdl.b_laptimevalid = valid;
  // LAPTIBEST_PL is a lower bound that keeps implausibly short laps from becoming the best.
  uint8_t bestlap = (E && L < best && L > mdl.LAPTIBEST_PL && valid) ? 1 : 0;
  mdl.b_bestlap = bestlap;
  if (bestlap) mdl_storeVia(mdl.laptimebest, L);
  // 12. segment records
  if (bestlap)
    for (uint32_t i = 0; i < MDL_SEGMENTS; i++) mdl.lapseg_best[i] = (float)mdl.lapseg_curr[i];
  // lapseg_curr is not cleared between laps, so a segment that was not reached keeps its earlier
  // time in the record.
  if (R && valid)
    for (uint32_t i = 0; i < MDL_SEGMENTS; i++) mdl.lapseg_last[i] = (float)mdl.lapseg_curr[i];
  // 13. segment and best-lap resets
  if (st.eSegSet.rise((uint8_t)mdl.MACRO_SEGTIME_SET & 1)) {
    // Large values make the next valid lap the best one. This comes after the records so that a
    // reset wins over a lap finished in the same step.
    mdl_storeVia(mdl.laptimebest, 100000.0f);
    for (uint32_t i = 0; i < MDL_SEGMENTS; i++) {
      mdl.lapseg_curr[i] = 6000.0f;
      mdl.lapseg_best[i] = 6000.0f;
      mdl.lapseg_last[i] = 6000.0f;
    }
  }
  // Follows the segment reset, so the explicit value prevails when both are requested together.
  if (st.eBestSet.rise((uint8_t)mdl.MACRO_LAPTIBEST_SET & 1)) mdl_storeVia(mdl.laptimebest, mdl.LAPTIBEST_SET);
  // 14. lap counter
  bool W = E && st.lapCtr.init && st.lapCtr.s >= 255.0f;
  bool lapSetEdge = st.eLapSet.rise((uint8_t)mdl.MACRO_LAP_SET & 1);
  float C = st.lapCtr.step(E, 1.0f, W || lapSetEdge || o, mdl.LAP_CTR_SET, mdl.LAP_CTR_INIT);
  mdl.lapcurr = C;
  // Completed laps: in lap 1 the value is 0, in lap 5 it is 4.
  mdl.lapctr_lapfunc = C < 2.0f ? 0.0f : C - 1.0f;
  // 15. outing counter
  bool outSetEdge = st.eOutSet.rise((uint8_t)mdl.MACRO_OUT_SET & 1);
  float outing = st.outCtr.step(W || o, 1.0f, outSetEdge, mdl.OUT_CTR_SET, mdl.OUT_CTR_INIT);
  mdl.outing = outing;
  // 16. counter values changed (one step late)
  mdl.b_lapval_changed = st.lapvalMem;
  st.lapvalMem = (outSetEdge || lapSetEdge || o) ? 1 : 0;
  // 17. lap distance
  float ddist = (distMax - 1.0f) * trackLen;
  mdl.ddistlap = ddist;
  // An edge over all three causes, so the distance restarts once and not throughout the held
  // pulse.
  bool resetDist = st.eDistReset.rise((mdl.MACRO_LAPDIST_SET != 0 || pulse || o) ? 1 : 0);
  bool forced = E && lapset;
  // The reset step does not integrate, so an ordinary lap starts with the distance of this one
  // step. A forced lap keeps the overshoot, which holds the next lap in line with the track.
  float resetValue = forced ? ddist : speed * 0.01f;
  mdl.distlap = st.distInt.step(resetDist, true, resetValue, speed, 1.0f, 0.01f, 0.0f, inf(), mdl.DISTLAP_INIT);
  // 18. total distance
  mdl.dist = st.distTotal.step(false, 0.0f, speed, 0.01f, 0.0f, inf(), 0.0f);
  // 19. lap signal
  if (E) laptrigger_event(toU16(C), toU16(outing), L);
  // Counter changes without a lap go out separately, with lap time 0. The flag is already 1 in the
  // first step, but the edge memory also starts at 1, so nothing is sent at start-up.
  if (st.eLapvalChanged.rise(mdl.b_lapval_changed)) laptrigger_update(toU16(C), toU16(outing), 0.0f);
  // 1./2. late parts: stuck flag, locks
  util_simulink_turnOff(s, 10, 0.1f, &st.dStuckOff.c, &st.dStuckOff.y);
  mdl.e_lap = st.dStuckOff.y;
  // The locks are computed last and act from the next step on, so a trigger is not blocked by the
  // lock it starts itself.
  util_simulink_turnOff(a, 10, mdl.IM_RETRIG_LOCK, &st.dImLock.c, &st.dImLock.y);
  st.imLock = st.dImLock.y;
  util_simulink_turnOff(v, 10, mdl.MAIN_RETRIG_LOCK, &st.dLapLock.c, &st.dLapLock.y);
  st.lapLock = st.dLapLock.y;
  mdl.b_laptrgb = st.lapLock;
  // 20. stored for the next step
  st.n = E ? 0 : (st.n < 0xFFFFFFFFu ? st.n + 1 : st.n);
  mdl.laptime_sb = laptime;
  mdl.lapcurr_sb = C;
  if (lapset || o)
    st.ff = 0;
  else if (E)
    st.ff = 1;
  st.laptimePrev = laptime;
  st.first1 = 0;
}

void application_wox_step2(void) {
  const model_inputs_t* in = g_in.load();
  // 1. fuel reset
  uint8_t rin = in->getReset() ? 1 : 0;
  if (!((uint8_t)mdl.FC_SIG_ACT_LVL & 1)) rin = !rin;
  util_simulink_turnOn(rin, 100, 0.1f, &st.dFuelReset.c, &st.dFuelReset.y);
  bool r = ((uint8_t)mdl.MACRO_FUELCONS_SET & 1) || st.dFuelReset.y;
  // 2. scaled input
  float raw = in->getFuel();
  mdl.fuelcons_scope1 = raw;
  float q = raw * mdl.ADAPTION_FACTOR * mdl.CORRECTION_FACTOR * 0.001f;
  // 3. rate
  float x;
  // With the bit set the input is already a rate. Otherwise it is a running total: 2.50 to 2.53
  // within 100 ms gives a rate of 0.3. A zero on either side yields no flow, so a counter
  // restarting from 0 causes no jump.
  if ((uint8_t)mdl.FUEL_INPUT_MODE & 1)
    x = q;
  else
    x = (q == 0.0f || st.qPrev == 0.0f) ? 0.0f : (q - st.qPrev) * 10.0f;
  st.qPrev = q;
  mdl.fuelcons_scope2 = x;
  // 4. fuel used since reset
  float U = st.fuelUsed.step(r, true, 0.0f, x, 1.0f, 0.1f, 0.0f, inf(), mdl.FUELCONS_INIT);
  mdl_storeVia(mdl.fuelcons, U);
  // 5. fuel remaining
  float rem = mdl.TANK_CAPACITY - U;
  mdl.fuelrem = rem;
  // Limited only for the range calculation; the published fuelrem may go below 0.
  float remLim = rem > 1000.0f ? 1000.0f : (rem < 0.0f ? 0.0f : rem);
  // 6. lap edge
  bool e = st.eFuelLap.rise(in->getLaptrigger());
  // Has to be saved before fuellap is reset by the same edge below.
  if (e) mdl.fuellapold = (float)mdl.fuellap;
  // 7. laps remaining
  float p = ((uint8_t)mdl.LAP_REMAINING_MODE & 1) ? (float)mdl.TARGET_LAP_CONS : (float)mdl.fuellapold;
  // Without a consumption figure 100 laps are reported instead of dividing by 0. With 30 left and
  // 2.5 per lap the result is 12.
  mdl.laprem = p == 0.0f ? 100.0f : remLim / p;
  // 8. fuel of this lap
  mdl.fuellap = st.fuelLap.step(r || e, 0.0f, x, 0.1f, 0.0f, inf(), 0.0f);
  // 9. total fuel
  float total = st.fuelTotal.step(((uint8_t)mdl.MACRO_FUELTOTAL_SET & 1) != 0, true, 0.0f, x, 1.0f, 0.1f, 0.0f, inf(),
                                  mdl.FUELTOTAL_INIT);
  mdl_storeVia(mdl.fueltotal, total);
}
