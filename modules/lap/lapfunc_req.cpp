// Lap function requests and persistence: one-shot requests into the model's one-cycle
// "set" commands, the outing check, the counter seeding at start-up, and the NV
// mirrors of the lap record, lap distance, segment times and track length, written
// only where their bytes changed.
#include <cmath>
#include <cstring>
#include <ctime>

#include "modules/awm/modules/input/awm_input.h"
#include "modules/lap/lapfunc_priv.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/lapoutfra.h"
#include "modules/meas/seram.h"
#include "modules/model/simulink.h"
#include "modules/rtp/appman.h"

// Carries requests into the lap model and keeps the lap data across restarts. Requesters set
// flags, which lapfunc_requestsToModel consumes in the cyclic step; outing increments are
// collected separately through awm_0x08_lapfunc_getOutIncrReq. During initialisation
// lapfunc_nvLoad fills the model and the mirrors, then awm_0x08_lapfunc_ini_lof must run once to
// seed the counters and the countdown. In each cycle lapfunc_nvPersist writes what has changed,
// and the getters read the instance's output block.
lapfunc_nv_t lf_nv;
float lf_cntdownStart = 0.0f;

namespace {

// Each flag is set only by its requesters and cleared only by its consumer.
std::atomic<uint8_t> f_resetLap{0}, f_resetOut{0}, f_update{0}, f_resetDist{0}, f_resetBest{0}, f_resetSeg{0},
    f_incrLap{0}, outIncrReq{0};
std::atomic<uint16_t> updLap{0}, updOut{0};

// The old copies hold the values taken at load or last written successfully; lapfunc_nvPersist
// compares against them to skip unchanged data.
lapfunc_nv_t nv_old;
float distlap_old;
float nv_seg[MDL_SEGMENTS][2];
float nv_seg_old[MDL_SEGMENTS][2];
float laplength_old;
uint32_t NVErrorCount = 0;
uint8_t g_nvErrReported = 0;

// The position of a name must match the number that its function passes to called().
const char* const kNames[] = {"checkOutCtr", "resetLap", "resetOut",   "resetLapDist", "resetBestLapTime",
                              "incrOuting",  "incrLap",  "resetSegments"};
constexpr int kCount = sizeof(kNames) / sizeof(kNames[0]);
std::atomic<int> g_calls[kCount];
void called(int i) { g_calls[i].fetch_add(1, std::memory_order_relaxed); }

void (*g_getState)(LapOutFraState_t*) = LapOutFra_getState;
void (*g_initLapOut)(uint16_t, uint16_t) = LapOutFra_initLapOutCnt;

lapfunc_instance_t* inst(void) { return local_data.load(std::memory_order_relaxed); }
const awm_services_t* svc(void) { return awm_engine().svc; }

// Reads and clears in one atomic step, so a request raised at the same moment is either taken now
// or left for the next cycle.
uint8_t take(std::atomic<uint8_t>& f) { return f.exchange(0); }
uint8_t online(const uint8_t* act, uint32_t off) { return (uint8_t)awm_rd16(act + off); }

// The lap record as it stands (the model writes the best lap time through its pointer).
lapfunc_nv_t snapshot(void) {
  lapfunc_nv_t r;
  r.cdStartS = lf_nv.cdStartS;
  r.cdStartNs = lf_nv.cdStartNs;
  r.cdEndS = lf_nv.cdEndS;
  r.cdEndNs = lf_nv.cdEndNs;
  r.best = lf_nvBestGet();
  return r;
}

}  // namespace

float lf_nvBestGet(void) { return std::atomic_ref<float>(lf_nv.best).load(std::memory_order_relaxed); }

// ------------------------------------------------------------------ requests
void lapfunc_resetLap(void) {
  called(1);
  f_resetLap = 1;
}
void lapfunc_resetOut(void) {
  called(2);
  f_resetOut = 1;
}
void lapfunc_resetLapDist(void) {
  called(3);
  f_resetDist = 1;
}
void lapfunc_resetBestLapTime(void) {
  called(4);
  f_resetBest = 1;
}
void lapfunc_incrOuting(void) {
  called(5);
  syslogx(LF_INFO, "lapfunc_incrOuting(): outing increment requested from extern");
  outIncrReq = 1;
}
void lf_raiseOutIncr(void) { outIncrReq = 1; }
void lapfunc_incrLap(void) {
  called(6);
  f_incrLap = 1;
}
void lapfunc_resetSegments(void) {
  called(7);
  f_resetSeg = 1;
}
void lapfuncUpdate_LapOut(uint16_t lap, uint16_t outing) {
  // Both values are stored before the flag, because the consumer reads them once it has taken the
  // flag.
  updLap = lap;
  updOut = outing;
  f_update = 1;
}
uint8_t awm_0x08_lapfunc_getOutIncrReq(void) { return take(outIncrReq); }

// Commands follow the active data set unless a request forces them to 1. The next call writes the
// data set's value again, which is what limits a request to one cycle.
void lapfunc_requestsToModel(const uint8_t* ds) {
  const uint8_t* act = awm_active_dataset(ds);
  bool update = false;
  // These three share the lap and outing commands, so one is served per cycle and the others keep
  // their flags. With all three raised together, the outing reset goes first, the lap reset second
  // and the update in the third cycle.
  if (take(f_resetOut)) {
    mdl.MACRO_OUT_SET = 1;
    mdl.MACRO_LAP_SET = online(act, LF_M_LAP);
  } else if (take(f_resetLap)) {
    mdl.MACRO_LAP_SET = 1;
    mdl.MACRO_OUT_SET = online(act, LF_M_OUT);
  } else if (take(f_update)) {
    mdl.MACRO_LAP_SET = 1;
    mdl.MACRO_OUT_SET = 1;
    mdl.LAP_CTR_SET = (float)updLap.load();
    mdl.OUT_CTR_SET = (float)updOut.load();
    update = true;
  } else {
    mdl.MACRO_LAP_SET = online(act, LF_M_LAP);
    mdl.MACRO_OUT_SET = online(act, LF_M_OUT);
  }
  // Outside an update the presets return to the data set, so values from an earlier update do not
  // leak into a later reset.
  if (!update) {
    mdl.LAP_CTR_SET = (float)awm_rd16(ds + LF_LAP_SET);
    mdl.OUT_CTR_SET = (float)awm_rd16(ds + LF_OUT_SET);
  }
  mdl.MACRO_LAPDIST_SET = take(f_resetDist) ? 1 : online(act, LF_M_LAPDIST);
  mdl.MACRO_LAPTRG_SET = take(f_incrLap) ? 1 : online(act, LF_M_LAPTRG);
  mdl.MACRO_LAPTIBEST_SET = take(f_resetBest) ? 1 : online(act, LF_M_BEST);
  mdl.MACRO_SEGTIME_SET = take(f_resetSeg) ? 1 : online(act, LF_M_SEG);
}

// ------------------------------------------------------------------ outing check
void awm_0x08_lapfunc_checkOutCtr(void) {
  called(0);
  if (cfg_system.extLapTrgMaster && app_pid == cfg_system.lapTrgMasterPID) return;
  if (awm_0x08_init.load() != 2) {
    syslogx(LF_ERR, "awm_0x08_lapfunc_checkOutCtr(): lapfunc not operational");
    return;
  }
  lapfunc_instance_t* in = inst();
  int next = (int)seramSignalPage.outctr + 1;
  float dist = mdl.distlap;
  // With a track length of 5000 and a fraction of 0.5, a distance of 2500 is needed for a new
  // outing.
  float limit = mdl.TRACK_LEN * mdl.CND_DIST_MIN;
  bool hasSpeed = in != nullptr && in->hasSpeed;
  // The negation makes a NaN distance refuse the increment as well. Without a speed input the
  // distance cannot be judged, and the outing is incremented regardless.
  if (hasSpeed && !(dist >= limit)) {
    syslogx(LF_INFO, "awm_0x08_lapfunc_checkOutCtr: no increment of outing %d bc dist %fm < %dm", next, (double)dist,
            (int)limit);
    return;
  }
  outIncrReq = 1;
  // Starts the block time of the cyclic step, so that an edge on the outing input shortly
  // afterwards raises no second increment.
  if (in != nullptr) in->outBlock = 400;
  if (!hasSpeed)
    syslogx(LF_INFO, "awm_0x08_lapfunc_checkOutCtr: New outing bc invalid speed, outing %d", next);
  else
    syslogx(LF_INFO, "awm_0x08_lapfunc_checkOutCtr: New outing %d bc dist %fm > %dm", next, (double)dist,
            (int)limit);
}

// ------------------------------------------------------------------ counter seeding
void awm_0x08_lapfunc_ini_lof(void) {
  // Seeding is accepted in state 1, as left by awm_0x08_lapfunc_ini. State 0 returns silently,
  // since there is no lap function to seed.
  uint8_t state = awm_0x08_init.load();
  if (state == 0) return;
  if (state == 2) {
    syslogx(LF_ERR, "awm_0x08_lapfunc_ini_lof called more than one time!");
    return;
  }
  if (state != 1) {
    syslogx(LF_ERR, "awm_0x08_lapfunc_lof: unknown state %d", (int)state);
    return;
  }
  lapfunc_instance_t* in = inst();
  const uint8_t* ds = in != nullptr ? in->ds : nullptr;
  uint16_t dsLap = ds ? awm_rd16(ds + LF_LAP_SET) : 0, dsOut = ds ? awm_rd16(ds + LF_OUT_SET) : 0;
  bool hasSpeed = in != nullptr && in->hasSpeed;
  LapOutFraState_t st{};
  g_getState(&st);
  uint16_t lap, outing;
  bool published = false;
  // Decides between continuing the old outing and starting a new one. With a limit of 2500, outing
  // 3 and a stored distance of 2600 give outing 4, the data set's lap count and distance 0; a
  // distance of 1200 keeps lap, outing and distance.
  if (st.valid) {
    float dist = mdl.distlap;
    syslogx(LF_INFO,
            "awm_0x08_lapfunc_ini_lof: Out/Lap/AbsLap/Frag: %d/%d/%d/%d or hex %X/%X/%X/%X - Dist: %dm",
            st.outing, st.lap, st.absLap, st.fragment, st.outing, st.lap, st.absLap, st.fragment,
            std::isnan(dist) ? 0 : (int)dist);
    lap = st.lap;
    outing = st.outing;
    float limit = mdl.TRACK_LEN * mdl.CND_DIST_MIN;
    if (!hasSpeed || dist >= limit) {
      outing = (uint16_t)(outing + 1);
      lap = dsLap;
      if (!hasSpeed)
        syslogx(LF_INFO, "awm_0x08_lapfunc_ini_lof: New outing %d bc invalid speed", outing);
      else
        syslogx(LF_INFO, "awm_0x08_lapfunc_ini_lof: New outing %d bc dist > %dm", outing, (int)limit);
      g_initLapOut(lap, outing);
      mdl.distlap = 0.0f;
      published = true;
    }
  } else {
    syslogx(LF_ERR, "awm_0x08_lapfunc_ini_lof: Lap and Outing invalid, reset to default");
    g_initLapOut(dsLap, dsOut);
    mdl.distlap = 0.0f;
    lap = dsLap;
    outing = dsOut;
    published = true;
  }
  laptrigger_init(lap, outing, 0.0f);
  if (published) laptrigger_update(lap, outing, 0.0f);
  mdl.LAP_CTR_INIT = (float)lap;
  mdl.OUT_CTR_INIT = (float)outing;
  mdl.DISTLAP_INIT = (float)mdl.distlap;
  mdl.LAP_CTR_SET = (float)dsLap;
  mdl.OUT_CTR_SET = (float)dsOut;
  mdl.CNTDOWNTIME_MODE = ds ? (uint8_t)awm_rd16(ds + LF_CNTDOWN_MODE) : 0;
  // countdown left from before the restart
  struct timespec now;
  svc()->rtc(&now);
  int64_t nowNs = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
  int64_t startNs = (int64_t)lf_nv.cdStartS * 1000000000 + lf_nv.cdStartNs;
  int64_t endNs = (int64_t)lf_nv.cdEndS * 1000000000 + lf_nv.cdEndNs;
  float init = 0.0f;
  // Outside the recorded window there is nothing to resume: an ended countdown, a clock set back
  // before the start and an all-zero record give 0.
  if (nowNs >= startNs && nowNs < endNs) {
    int64_t s = (int64_t)lf_nv.cdEndS - now.tv_sec;
    int64_t ns = (int64_t)lf_nv.cdEndNs - now.tv_nsec;
    // Borrows a second when the nanosecond part is negative: an end of 103.2 s and a time of 101.7
    // s give 2 s and -5e8 ns, then 1 s and 5e8 ns, so 1.5.
    if (ns < 0) {
      s--;
      ns += 1000000000;
    }
    init = (float)((double)s + (double)ns * 1e-9);
  }
  mdl.CNTDOWNTIME_INIT = init;
  // The resumed rest becomes the remembered start, so that the cyclic step does not take the
  // falling countdown for a restart.
  lf_cntdownStart = init;
  mdl.CNTDOWNTIME_SET = ds ? awm_rdf32(ds + LF_CNTDOWN_SET) : 0.0f;
  // Set last, because state 2 reports the function as configured and opens the outing check.
  awm_0x08_init = 2;
}

// ------------------------------------------------------------------ persistence
int lapfunc_nvram_update(uint32_t id, uint32_t index, const void* data, uint32_t length, void* shadow) {
  if (data == nullptr) {
    SYSLOGX_FLOOD(LF_ERR, "lapfunc_nvram_update called with invalid pointer");
    return -1;
  }
  if (shadow != nullptr && memcmp(shadow, data, length) == 0) return 0;
  int w = svc()->nvWrite(id, index, data, length);
  // A short or failed write leaves the shadow as it was, so the next cycle finds the difference
  // again and retries.
  if (w < (int)length) {
    NVErrorCount++;
    return -1;
  }
  if (shadow != nullptr) memcpy(shadow, data, length);
  return 0;
}

void lapfunc_nvLoad(lapfunc_instance_t*) {
  const awm_services_t* s = svc();
  // 1. track length
  float len = mdl.TRACK_LEN, stored = 0.0f;
  // An unreadable length is replaced by the current one without any reset, as there is nothing to
  // compare it with.
  if (s->nvRead(LF_NV_LAPLENGTH, 0, &stored, 4) != 4 || std::isnan(stored)) {
    laplength_old = len;
    s->nvWrite(LF_NV_LAPLENGTH, 0, &laplength_old, 4);
    syslogx(LF_ERR, "awm_0x08_lapfunc_ini: repaired laplength object");
  } else if (stored != len) {
    laplength_old = len;
    s->nvWrite(LF_NV_LAPLENGTH, 0, &laplength_old, 4);
    syslogx(LF_INFO, "awm_0x08_lapfunc_ini: track length has changed: resetting dist, best lap and segments");
    // The old values are still loaded below; these requests make the first cyclic step command the
    // model to reset them.
    f_resetDist = 1;
    f_resetBest = 1;
    f_resetSeg = 1;
  } else {
    laplength_old = stored;
  }
  // 2. lap record
  lapfunc_nv_t rec{};
  if (s->nvRead(LF_NV_LAPREC, 0, &rec, sizeof(rec)) != (int)sizeof(rec) || std::isnan(rec.best)) {
    rec = lapfunc_nv_t{};
    rec.best = 100000.0f;
    s->nvWrite(LF_NV_LAPREC, 0, &rec, sizeof(rec));
    syslogx(LF_ERR, "awm_0x08_lapfunc_ini: repaired nv object");
  }
  lf_nv = rec;
  nv_old = rec;
  // 3. lap distance
  float d = 0.0f;
  if (s->nvRead(LF_NV_LAPDIST, 0, &d, 4) != 4 || std::isnan(d)) d = 0.0f;
  mdl.distlap = d;
  distlap_old = d;
  // 4. segments
  for (uint32_t i = 0; i < MDL_SEGMENTS; i++) {
    float p[2] = {0.0f, 0.0f};
    // One unusable half discards the pair. The default of 6000 goes into the shadow too, so it is
    // not written until a segment value changes.
    if (s->nvRead(LF_NV_SEGMENTS, i, p, 8) != 8 || std::isnan(p[0]) || std::isnan(p[1])) p[0] = p[1] = 6000.0f;
    nv_seg[i][0] = nv_seg_old[i][0] = p[0];
    nv_seg[i][1] = nv_seg_old[i][1] = p[1];
    // 5. into the model
    mdl.lapseg_best[i] = p[0];
    mdl.lapseg_last[i] = p[1];
  }
}

void lapfunc_nvPersist(void) {
  NVErrorCount = 0;
  lapfunc_nv_t rec = snapshot();
  lapfunc_nvram_update(LF_NV_LAPREC, 0, &rec, sizeof(rec), &nv_old);
  float d = mdl.distlap;
  lapfunc_nvram_update(LF_NV_LAPDIST, 0, &d, 4, &distlap_old);
  // Each segment is its own 8-byte record, so a changed segment does not cause the others to be
  // written.
  for (uint32_t i = 0; i < MDL_SEGMENTS; i++) {
    nv_seg[i][0] = mdl.lapseg_best[i];
    nv_seg[i][1] = mdl.lapseg_last[i];
    lapfunc_nvram_update(LF_NV_SEGMENTS, i, nv_seg[i], 8, nv_seg_old[i]);
  }
  // Failures are counted per pass. The error is logged at the first failing pass and not again
  // until a pass without errors has cleared the flag.
  if (NVErrorCount != 0 && !g_nvErrReported) {
    g_nvErrReported = 1;
    SYSLOGX_FLOOD(LF_ERR, "awm_0x08_lapfunc_cyclicCall: error nv_write");
  } else if (NVErrorCount == 0) {
    g_nvErrReported = 0;
  }
}

// ------------------------------------------------------------------ getters
namespace {
// A getter's answer: 0 without instance, else 1 and the output block's value.
template <class F>
uint8_t get(float* out, F value) {
  lapfunc_instance_t* in = inst();
  if (in == nullptr) return 0;
  if (out != nullptr) *out = value(in->out);
  return 1;
}
}  // namespace
uint8_t lapfuncGet_Lap(float* out) { return get(out, [](lapfunc_out_t& o) { return (float)o.lapcurr.load(); }); }
uint8_t lapfuncGet_Outing(float* out) { return get(out, [](lapfunc_out_t& o) { return (float)o.outing.load(); }); }
uint8_t lapfuncGet_LapDist(float* out) { return get(out, [](lapfunc_out_t& o) { return (float)o.distlap.load(); }); }
// Turns the published hundredths back: 8346 gives about 83.46.
uint8_t lapfuncGet_LapTime(float* out) {
  return get(out, [](lapfunc_out_t& o) { return (float)o.laptime.load() * 0.01f; });
}
uint8_t lapfuncGet_LapTimeOld(float* out) {
  return get(out, [](lapfunc_out_t& o) { return (float)o.laptimeold.load() * 0.01f; });
}

// ------------------------------------------------------------------ test seams
void lapfunc_testSetState(uint8_t state) { awm_0x08_init = state; }
// An unknown name gives -1, which sets it apart from a function with no calls.
int lapfunc_testCalls(const char* name) {
  for (int i = 0; i < kCount; i++)
    if (strcmp(kNames[i], name) == 0) return g_calls[i].load(std::memory_order_relaxed);
  return -1;
}
// Shutdown runs first, while the instance pointer is still set. The NV mirrors keep their content.
void lapfunc_testReset(void) {
  if (inst() != nullptr) awm_0x08_lapfunc_shutdown(inst());
  awm_0x08_init = 0;
  for (auto* f : {&f_resetLap, &f_resetOut, &f_update, &f_resetDist, &f_resetBest, &f_resetSeg, &f_incrLap, &outIncrReq})
    *f = 0;
  for (auto& c : g_calls) c = 0;
  NVErrorCount = 0;
  g_nvErrReported = 0;
  lf_cntdownStart = 0.0f;
  lapfunc_testResetIni();
  lapfunc_testSetLogger(nullptr, nullptr);
}
// A null argument restores the real logger function, which is how lapfunc_testReset undoes a
// replacement.
void lapfunc_testSetLogger(void (*getState)(LapOutFraState_t*), void (*initLapOut)(uint16_t, uint16_t)) {
  g_getState = getState != nullptr ? getState : LapOutFra_getState;
  g_initLapOut = initLapOut != nullptr ? initLapOut : LapOutFra_initLapOutCnt;
}
