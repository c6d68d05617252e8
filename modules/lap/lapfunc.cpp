// Lap function, type 0x08: dataset to model parameters, the model's inputs, the
// cyclic publishing step and the sub-channels.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "modules/awm/modules/vehicle/awm_fuelcons.h"
#include "modules/awm/modules/vehicle/awm_gps.h"
#include "modules/lap/lapfunc_priv.h"
#include "modules/meas/seram.h"
#include "modules/model/simulink.h"

// Links a data set to the lap model and publishes the model's results. Initialisation allocates
// the instance, copies parameters into mdl, subscribes the configured gateway inputs and leaves
// the state at 1; awm_0x08_lapfunc_ini_lof must then raise it to 2. The trigger, speed and GPS
// functions convert incoming values on demand, while the cyclic call passes on requests, scales
// model values into the instance's output block and persists the lap data. Measurements read that
// block by address. Shutdown frees the instance and returns the state to 0, which permits a new
// initialisation.
std::atomic<lapfunc_instance_t*> local_data{nullptr};
std::atomic<uint8_t> awm_0x08_init{0};

namespace {

std::atomic<uint8_t> laptriggerMode_gps{0};
// Last level determined by awm_0x08_lapfunc_getTrigger, kept to bridge invalid gateway values;
// 0xFF means there is none yet.
std::atomic<uint8_t> trigger{0xFF};
// Holds the segment number plus 1, so that 0 can mean that no trigger is waiting.
std::atomic<uint16_t> gpsSegment_trig{0};
std::atomic<uint8_t> g_iniLofNotCalledLogged{0};
float laptimebest_old = LF_NO_BEST_LAP;

// Until a lap function exists the model reads the preset best lap time.
struct presetBest_t {
  presetBest_t() { mdl.laptimebest.store(&laptimebest_old, std::memory_order_relaxed); }
} g_presetBest;

lapfunc_instance_t* inst(void) { return local_data.load(std::memory_order_relaxed); }
bool stopped(void) { return awm_engine().stop.load(std::memory_order_relaxed) != 0; }
uint8_t inactiveLevel(void) { return (uint8_t)mdl.SIG_ACT_LVL == 0 ? 1 : 0; }

float rdf(const uint8_t* ds, uint32_t o) { return awm_rdf32(ds + o); }
uint16_t rd16(const uint8_t* ds, uint32_t o) { return awm_rd16(ds + o); }
uint32_t gwAddr(const uint8_t* ds, uint32_t o) { return awm_rd32(ds + o); }

// Keeps the converted value as float bits in user1; the cyclic step copies the speed back out with
// memcpy, so both ends must treat the field as a float.
void putUser1(awm_gw_input_t* in, float v) { memcpy(&in->user1, &v, 4); }

// Double-precision conversion of a gateway record's raw value, for the GPS and the
// outing inputs.
double convDouble(const uint8_t* record, const awm_gw_input_t* in) {
  awm_gw_channel_t ch = awm_gw_channel_read(record);
  double x = awm_man_conv2double(in->raw.load(std::memory_order_relaxed), ch.dataType);
  return awm_rational(x, ch.a, ch.b, ch.c, ch.d, ch.e, ch.f);
}

// Cuts off the fraction and limits to 0..255: 3.9 gives 3 and 300 gives 255. The negated
// comparison also sends NaN to 0, ahead of a cast that is undefined for it.
uint8_t u8Count(float x) {
  if (!(x > 0.0f)) return 0;
  if (x >= 255.0f) return 255;
  return (uint8_t)x;
}
// Half away from zero, limited to 0..65535.
uint16_t u16Away(float x) { return awm_round_u16(x, 1.0); }
// Gives tenths limited to -10000..10000: 12.34 becomes 123 and 1500 becomes 10000. NaN is replaced
// first, because it would slip through both limit comparisons; it ends at the lower limit.
int16_t gpsDist10(float x) {
  if (std::isnan(x)) x = -10000.0f;
  double z = (double)x * 10.0;
  if (z > 10000.0) z = 10000.0;
  if (z < -10000.0) z = -10000.0;
  return (int16_t)std::round(z);
}

// Spreads length and predicted time evenly: with a length of 5000, entry 0 is 50 and entry 1 is
// 100, so the entries are cumulative and not segment widths. mdl.TRACK_LEN must be current before
// the call.
void updateLapSegments(const uint8_t* ds) {
  float len = mdl.TRACK_LEN, pred = rdf(ds, LF_LAPTIMEPRED);
  for (int i = 0; i < MDL_SEGMENTS; i++) {
    mdl.LAPSEG[i] = (float)(i + 1) * len * 0.01f;
    mdl.LAPSEGPRED[i] = (float)(i + 1) * pred * 0.01f;
  }
}

// A record with address 0 counts as not configured: the input gets no subscription and keeps its
// initial marker value.
void subscribe(const uint8_t* ds, uint32_t off, awm_gw_input_t* in, uint16_t raster) {
  awm_gw_channel_t ch = awm_gw_channel_read(ds + off);
  if (ch.address != 0) awm_man_setup_gw_meas(&ch, in, raster);
}

}  // namespace

// Applies the record's six coefficients as a quotient of two quadratics. With b = 2, c = 3, f = 1
// and the others 0, x = 5 gives 13.
float lf_rational(const uint8_t* record, float x) {
  awm_gw_channel_t ch = awm_gw_channel_read(record);
  return (ch.a * x * x + ch.b * x + ch.c) / (ch.d * x * x + ch.e * x + ch.f);
}

uint16_t awm_0x08_lapfunc_getCfgLen(void) { return LF_LEN; }

// Sets up the inputs first, then the persistent state that depends on the track length, then the
// remaining parameters. Returns null when already initialised, without a data set or without
// memory. The data set is referenced, not copied, so it must outlive the instance.
void* awm_0x08_lapfunc_ini(const uint8_t* ds, uint16_t vc, uint16_t* raster) {
  if (awm_0x08_init.load() != 0) {
    syslogx(LF_ERR, "awm_0x08_lapfunc_ini called more than one time!");
    return nullptr;
  }
  if (raster != nullptr) *raster = 3;
  lapfunc_instance_t* in = nullptr;
  if (ds != nullptr) in = static_cast<lapfunc_instance_t*>(calloc(1, sizeof(lapfunc_instance_t)));
  if (in == nullptr) return nullptr;
  in->ds = ds;
  in->radius = rdf(ds, LF_GPS_RADIUS);
  in->trig.value = -1.0f;
  in->speed.value = -1.0f;
  // NaN marks an input that has not received a value; the GPS trigger and the outing input test
  // for it before converting. The zero left by calloc would look like a real reading.
  for (awm_gw_input_t* g : {&in->lat, &in->lon, &in->heading, &in->gpsSpeed, &in->outIncr}) g->value = NAN;
  in->trackId = -1;
  trigger = 0xFF;
  gpsSegment_trig = 0;
  laptriggerMode_gps = 0;
  in->hasSpeed = gwAddr(ds, LF_SPEED_GW) != 0;
  in->hasHeading = gwAddr(ds, LF_HEADING_GW) != 0;
  in->hasGpsSpeed = gwAddr(ds, LF_GPSSPEED_GW) != 0;
  // 3. trigger source
  uint32_t ta = gwAddr(ds, LF_TRIG_GW);
  // The address in the trigger record selects the source: 0 is the board's ADC channel, 0xFFFFFFFF
  // is GPS, and other values are a gateway signal.
  if (ta == 0) {
    in->trigMode = LF_MODE_BOARD;
    in->chan = awm_man_get_adc_chan(vc);
  } else if (ta == 0xFFFFFFFFu) {
    in->trigMode = LF_MODE_GPS;
    const uint32_t offs[4] = {LF_LAT_GW, LF_LON_GW, LF_HEADING_GW, LF_GPSSPEED_GW};
    awm_gw_input_t* gws[4] = {&in->lat, &in->lon, &in->heading, &in->gpsSpeed};
    for (int i = 0; i < 4; i++) {
      awm_man_init_data(&gws[i]->raw, awm_gw_channel_read(ds + offs[i]).dataType);
      subscribe(ds, offs[i], gws[i], 3);
    }
    laptriggerMode_gps = 1;
    initGpsTrigger(rdf(ds, LF_GPS_LON), rdf(ds, LF_GPS_LAT), in->radius, in->hasGpsSpeed, in->hasHeading);
    if (rd16(ds, LF_TRACKDET) != 0) gps_trackdet_ini();
    awm_0x17_gpsSetSegmentTriggerMode(rd16(ds, LF_GPSSEG_MODE), rd16(ds, LF_GPSSEG_COUNT));
  } else {
    in->trigMode = LF_MODE_GW;
    subscribe(ds, LF_TRIG_GW, &in->trig, 0);
  }
  // 4. speed input and the conditions that need it
  if (in->hasSpeed) {
    subscribe(ds, LF_SPEED_GW, &in->speed, 3);
    mdl.TRACK_LEN = rdf(ds, LF_TRACK_LEN);
    mdl.CND_SPEED_MIN = (float)((double)rdf(ds, LF_SPEED_MIN) * (1.0 / 3.6));
    // The distance limits are percentages in the data set and fractions in the model: 50 becomes
    // 0.5, which the outing check multiplies by the track length.
    mdl.CND_DIST_MIN = rdf(ds, LF_DIST_MIN) * 0.01f;
    mdl.CND_DIST_MAX = rdf(ds, LF_DIST_MAX) * 0.01f;
  } else {
    // Without a speed input the length is 0, whatever the data set says. Adding or removing the
    // input can therefore count as a change of track in lapfunc_nvLoad and reset distance, best
    // lap and segments.
    mdl.TRACK_LEN = 0.0f;
    mdl.CND_SPEED_MIN = 0.0f;
    mdl.CND_DIST_MIN = 0.0f;
    mdl.CND_DIST_MAX = 0.0f;
  }
  // 6. outing-increment input
  if (gwAddr(ds, LF_OUTINC_GW) != 0) {
    awm_man_init_data(&in->outIncr.raw, awm_gw_channel_read(ds + LF_OUTINC_GW).dataType);
    subscribe(ds, LF_OUTINC_GW, &in->outIncr, 3);
  }
  // 5., 7. persistent state
  lapfunc_nvLoad(in);
  // From here the model's best lap lives directly in the persistent record, so this must follow
  // lapfunc_nvLoad, which fills that record.
  mdl.laptimebest.store(&lf_nv.best, std::memory_order_relaxed);
  // 8., 9. trigger timing
  float mainMin = rdf(ds, LF_MAIN_MIN), imMin = rdf(ds, LF_IM_MIN);
  mdl.MAIN_TRIG_TIME_MIN = mainMin;
  mdl.MAIN_RETRIG_LOCK = rdf(ds, LF_MAIN_LOCK) * 0.001f;
  // Zero, negative values and NaN all take this branch and leave the IM times at 0.
  if (!(imMin > 0.0f)) {
    mdl.TRIG_CFG = 0;
    mdl.IM_TRIG_TIME_MIN = 0.0f;
    mdl.IM_RETRIG_LOCK = 0.0f;
  } else {
    mdl.TRIG_CFG = 1;
    // The model receives the part beyond the main minimum: 10 for main and 25 for IM give 15, and
    // an IM value below the main one gives 0.
    mdl.IM_TRIG_TIME_MIN = imMin > mainMin ? imMin - mainMin : 0.0f;
    mdl.IM_RETRIG_LOCK = rdf(ds, LF_IM_LOCK) * 0.001f;
  }
  // 10. segments
  for (int i = 0; i < MDL_SEGMENTS; i++) {
    mdl.LAPSEG[i] = rdf(ds, LF_LAPSEG + 4 * i);
    mdl.LAPSEGPRED[i] = rdf(ds, LF_LAPSEGPRED + 4 * i);
  }
  // Runs after the loop so that even spacing replaces the configured segments, and after step 4
  // because it uses mdl.TRACK_LEN.
  if (rd16(ds, LF_EQUAL_SEG) != 0) updateLapSegments(ds);
  // 11. the rest
  mdl.LAPTIMEPRED = rdf(ds, LF_LAPTIMEPRED);
  mdl.LAPTIBEST_PL = rdf(ds, LF_BEST_PL);
  // The best-lap-time reset (also the one of a detected change of track) takes this
  // value as best lap; 0 or below (the data set's default) or no number at all would
  // leave a best lap that no lap can beat, so it means "no best lap yet".
  float bestSet = rdf(ds, LF_BEST_SET);
  mdl.LAPTIBEST_SET = bestSet > 0.0f ? bestSet : LF_NO_BEST_LAP;
  mdl.SIG_ACT_LVL = (uint8_t)rd16(ds, LF_ACT_LVL);
  mdl.SEGTIME_MODE = (uint8_t)rd16(ds, LF_SEG_MODE);
  // Start values for the commands and counter presets; lapfunc_requestsToModel writes them anew in
  // each cyclic call.
  mdl.MACRO_LAP_SET = (uint8_t)rd16(ds, LF_M_LAP);
  mdl.MACRO_OUT_SET = (uint8_t)rd16(ds, LF_M_OUT);
  mdl.MACRO_LAPDIST_SET = (uint8_t)rd16(ds, LF_M_LAPDIST);
  mdl.MACRO_LAPTRG_SET = (uint8_t)rd16(ds, LF_M_LAPTRG);
  mdl.MACRO_LAPTIBEST_SET = (uint8_t)rd16(ds, LF_M_BEST);
  mdl.MACRO_SEGTIME_SET = (uint8_t)rd16(ds, LF_M_SEG);
  mdl.LAP_CTR_SET = (float)rd16(ds, LF_LAP_SET);
  mdl.OUT_CTR_SET = (float)rd16(ds, LF_OUT_SET);
  seramSignalPage.sb_cntdown_time_wox = rdf(ds, LF_CNTDOWN_SET);
  seramSignalPage.sb_llap_wox = rdf(ds, LF_TRACK_LEN);
  // Other functions take a non-null pointer as a finished instance, so it is stored after the
  // setup. State 1 then means that the counters still have to be seeded.
  local_data.store(in, std::memory_order_relaxed);
  awm_0x08_init = 1;
  return in;
}

// Returns a level, not an edge. In GPS mode it stays inactive, as awm_0x08_lapfunc_getGpsTrigger
// reports the triggers there; the same holds without an instance or while the engine is stopped.
uint8_t awm_0x08_lapfunc_getTrigger(void) {
  uint8_t inactive = inactiveLevel();
  lapfunc_instance_t* in = inst();
  if (in == nullptr || stopped() || in->trigMode == LF_MODE_GPS) return inactive;
  uint8_t lvl;
  if (in->trigMode == LF_MODE_BOARD) {
    if (!awm_engine().svc->pwrGood())
      lvl = inactive;
    else
      lvl = awm_get_channel(in->chan) > 0.0f ? 1 : 0;
  } else if (in->trig.valid.load(std::memory_order_relaxed) == 1) {
    float y = lf_rational(in->ds + LF_TRIG_GW, in->trig.value.load(std::memory_order_relaxed));
    putUser1(&in->trig, y);
    lvl = rdf(in->ds, LF_TRIG_TH) < y ? 1 : 0;
  } else {
    // While the gateway value is invalid the last level is held, so a gap in reception makes no
    // edge; before the first valid value the level is inactive.
    uint8_t last = trigger;
    lvl = last == 0xFF ? inactive : last;
  }
  trigger = lvl;
  return lvl;
}

// Returns 0 when no valid speed exists. Otherwise the result also goes into user1, where the
// cyclic step picks it up, so the published speed depends on this function being called.
float awm_0x08_lapfunc_getSpeed(void) {
  lapfunc_instance_t* in = inst();
  if (in == nullptr || stopped() || !in->hasSpeed || in->speed.valid.load(std::memory_order_relaxed) != 1)
    return 0.0f;
  float y = lf_rational(in->ds + LF_SPEED_GW, in->speed.value.load(std::memory_order_relaxed));
  putUser1(&in->speed, y);
  return y;
}

// Converts the four GPS inputs, lets track detection replace the trigger position, then evaluates
// the trigger. Detection comes first so that a newly found track already applies in the same call.
uint8_t awm_0x08_lapfunc_getGpsTrigger(void) {
  lapfunc_instance_t* in = inst();
  if (in == nullptr || stopped() || !laptriggerMode_gps) return 0;
  const uint8_t* ds = in->ds;
  const uint32_t offs[4] = {LF_LAT_GW, LF_LON_GW, LF_GPSSPEED_GW, LF_HEADING_GW};
  awm_gw_input_t* gws[4] = {&in->lat, &in->lon, &in->gpsSpeed, &in->heading};
  std::atomic<float>* outs[4] = {&in->gpsLat, &in->gpsLon, &in->gpsSpd, &in->gpsHead};
  float v[4];
  for (int i = 0; i < 4; i++) {
    // The float value serves here as a marker of arrival; the number itself is converted from the
    // raw value. Without a value the published output keeps its previous content.
    if (std::isnan(gws[i]->value.load(std::memory_order_relaxed))) {
      v[i] = NAN;
    } else {
      v[i] = (float)convDouble(ds + offs[i], gws[i]);
      outs[i]->store(v[i], std::memory_order_relaxed);
    }
  }
  float tLat = 0, tLon = 0, tLen = 0;
  int32_t tId = -1;
  uint8_t r = gps_trackdet_get(v[0], v[1], mdl.dist, &tLat, &tLon, &tLen, &tId);
  // A non-zero result carries a track whose trigger position and length replace those in use; 2
  // also requests a best lap reset, which the next lapfunc_requestsToModel passes to the model.
  if (r != 0) {
    in->trackLat = tLat;
    in->trackLon = tLon;
    in->trackLen = tLen;
    in->trackId = tId;
    initGpsTrigger(tLon, tLat, in->radius, in->hasGpsSpeed, in->hasHeading);
    seramSignalPage.sb_llap_wox = tLen;
    mdl.TRACK_LEN = tLen;
    if (rd16(ds, LF_EQUAL_SEG) != 0) updateLapSegments(ds);
    if (r == 2) {
      lapfunc_resetBestLapTime();
      syslogx(LF_INFO, "Best laptime reset, bc detected track has changed.");
    }
  }
  return getGpsTrigger(v[1], v[0], v[2], v[3]);
}

// Adding 1 keeps segment 0 distinct from no trigger: segment 4 is stored as 5. The getter below
// clears the value as it reads it, so a trigger is delivered once.
void lapfunc_StoreGpsSegmentTrigger(uint16_t segment) { gpsSegment_trig = (uint16_t)(segment + 1); }
uint16_t awm_0x08_lapfunc_getGpsSegmentTrigger(void) { return gpsSegment_trig.exchange(0); }

// Takes requests first, then converts the model's values, and records a countdown start before
// persisting so that it is saved in the same cycle. It also runs in state 1, but logs the missing
// seeding once.
uint8_t awm_0x08_lapfunc_cyclicCall(void* p, uint32_t) {
  if (awm_0x08_init.load() != 2 && !g_iniLofNotCalledLogged.exchange(1))
    syslogx(LF_ERR, "awm_0x08_lapfunc_ini_lof not called!");
  lapfunc_instance_t* in = static_cast<lapfunc_instance_t*>(p);
  if (in == nullptr || in->ds == nullptr) return 0;
  const uint8_t* ds = in->ds;
  lapfunc_out_t& o = in->out;
  // 2. requests
  lapfunc_requestsToModel(ds);
  // 3. output block
  o.ddistlap = u16Away(mdl.ddistlap);
  o.distlap = u16Away(mdl.distlap);
  o.lapctr = u8Count(mdl.lapctr_lapfunc);
  o.lapcurr = u8Count(mdl.lapcurr);
  o.lapcurr_sb = u8Count(mdl.lapcurr_sb);
  // Times and time differences are published in hundredths: 83.456 becomes 8346. Getters such as
  // lapfuncGet_LapTime multiply by 0.01 to undo this.
  o.lapdiff = awm_round_s16(mdl.lapdiff, 100.0);
  o.lapdiffb = awm_round_s16(mdl.lapdiffb, 100.0);
  o.lapdiffpred = awm_round_s16(mdl.lapdiffpred, 100.0);
  for (int i = 0; i < 16; i++) {
    o.seg_best[i] = awm_round_u16(mdl.lapseg_best[i], 100.0);
    o.seg_curr[i] = awm_round_u16(mdl.lapseg_curr[i], 100.0);
    o.seg_last[i] = awm_round_u16(mdl.lapseg_last[i], 100.0);
  }
  o.seg_dbest = awm_round_s16(mdl.lapseg_dbest, 100.0);
  o.seg_dlast = awm_round_s16(mdl.lapseg_dlast, 100.0);
  o.seg_dpred = awm_round_s16(mdl.lapseg_dpred, 100.0);
  o.lapsegctr = mdl.lapsegctr;
  o.laptime = awm_round_u32(mdl.laptime, 100.0);
  o.laptime_sb = awm_round_u32(mdl.laptime_sb, 100.0);
  o.lapcurrpred = awm_round_u32(mdl.lapcurrpred, 100.0);
  o.laptimebest = awm_round_u32(mdl_loadVia(mdl.laptimebest), 100.0);
  o.laptimeold = awm_round_u32(mdl.laptimeold, 100.0);
  o.laptimeseg = awm_round_u16(mdl.laptimeseg, 100.0);
  o.outing = u8Count(mdl.outing);
  float speed;
  // Reads back the bits stored by awm_0x08_lapfunc_getSpeed. The scale of 36 combines m/s to km/h
  // with tenths, so 10 m/s is published as 360.
  memcpy(&speed, &in->speed.user1, 4);
  o.speed = awm_round_u16(speed, 36.0);
  o.cntdown = awm_round_u16(mdl.cntdowntime, 10.0);
  // Sub-channels 0x44 to 0x4F index this array, so its order must not change: 0x46 is b_lapseg.
  const mdl_u8* flags[12] = {&mdl.b_bestlap, &mdl.b_laptrgm, &mdl.b_lapseg,          &mdl.b_laptimevalid,
                             &mdl.b_laptrg,  &mdl.b_laptrgb, &mdl.b_laptrgi,         &mdl.b_laptrgim,
                             &mdl.b_lapin,   &mdl.b_lapval_changed, &mdl.b_llapmn,   &mdl.b_speedlapmn};
  for (int i = 0; i < 12; i++) o.flags[i] = *flags[i];
  o.gpslaptrg = mdl.b_gpslaptrg;
  o.lapctrLogger = seramSignalPage.lapctr;
  o.outctrLogger = seramSignalPage.outctr;
  // 4. GPS distances
  if (laptriggerMode_gps) {
    o.gpsDist[0] = gpsDist10(getGpsActDist2trig());
    o.gpsDist[1] = gpsDist10(getGpsActLongDist2trig());
    o.gpsDist[2] = gpsDist10(getGpsActVertDist2trig());
  }
  // 5. countdown start and end while it runs from a (re)start
  float cd = mdl.cntdowntime;
  // A running countdown falls below its remembered start and is skipped, while a value at or above
  // it counts as a start. With 60 remembered, 59.9 changes nothing and 90 records a new start and
  // end.
  if (cd > 0.0f && !(cd < lf_cntdownStart)) {
    lf_cntdownStart = cd;
    struct timespec now;
    awm_engine().svc->rtc(&now);
    double whole = std::floor((double)cd);
    int64_t endS = (int64_t)now.tv_sec + (int64_t)whole;
    int64_t endNs = (int64_t)now.tv_nsec + (int64_t)std::llround(((double)cd - whole) * 1e9);
    // Carries a full second so that the nanoseconds stay below one billion: 100.7 s plus 2.5 s
    // gives 102 s and 1.2e9 ns, which becomes 103 s and 2e8 ns.
    if (endNs >= 1000000000) {
      endS++;
      endNs -= 1000000000;
    }
    lf_nv.cdStartS = (int32_t)now.tv_sec;
    lf_nv.cdStartNs = (int32_t)now.tv_nsec;
    lf_nv.cdEndS = (int32_t)endS;
    lf_nv.cdEndNs = (int32_t)endNs;
  }
  // 6. persist
  lapfunc_nvPersist();
  // 7. status block
  seramSignalPage.sb_lapcurr_wox = o.lapcurr;
  seramSignalPage.sb_distlap_wox = o.distlap;
  seramSignalPage.sb_laptime_wox = o.laptime;
  seramSignalPage.sb_bestlaptime_wox = o.laptimebest;
  seramSignalPage.sb_lastlaptime_wox = o.laptimeold;
  // 8. outing-increment input
  if (gwAddr(ds, LF_OUTINC_GW) != 0 && !std::isnan(in->outIncr.value.load(std::memory_order_relaxed))) {
    double z = std::round(convDouble(ds + LF_OUTINC_GW, &in->outIncr));
    // Rounding comes first, so 0.4 counts as 0 and 0.5 as 1; a NaN from the conversion counts as
    // 0.
    uint8_t lvl = (!std::isnan(z) && z != 0.0) ? 1 : 0;
    // The first sample just sets the reference level, so a signal already high at start-up makes
    // no edge.
    if (in->outHasLast) {
      bool rising = rd16(ds, LF_OUTINC_EDGE) == 1;
      bool edge = rising ? (in->outLast == 0 && lvl == 1) : (in->outLast == 1 && lvl == 0);
      if (edge) {
        // outBlock counts cyclic calls; 400 of them are the 4 s named in the log, or 10 ms a call.
        // awm_0x08_lapfunc_checkOutCtr starts the same counter, so an edge soon after its
        // increment is ignored too.
        if (in->outBlock == 0) {
          syslogx(LF_INFO, "awm_0x08_lapfunc_cyclicCall(): outing increment requested by trigger");
          lf_raiseOutIncr();
          in->outBlock = 400;
        } else {
          syslogx(LF_INFO, "awm_0x08_lapfunc_cyclicCall(): outing increment blocked within blocktime (4s)");
        }
      }
    }
    in->outLast = lvl;
    in->outHasLast = 1;
  }
  if (in->outBlock > 0) in->outBlock--;
  // 9. interpolated values
  o.intrpl[0] = awm_round_s16(mdl.lapintrpl_dbest, 100.0);
  o.intrpl[1] = awm_round_s16(mdl.lapintrpl_dlast, 100.0);
  o.intrpl[2] = awm_round_s16(mdl.lapintrpl_dpred, 100.0);
  o.lapcurrpred_intrpl = awm_round_u32(mdl.lapcurrpred_intrpl, 100.0);
  return 1;
}

// Resolves the low byte of the address to a value's location and returns the instance as handle.
// Locations inside the instance are valid only as long as it exists. Until a sub-channel is found,
// valueAddr holds the error toggle address.
void* awm_0x08_lapfunc_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  if (valueAddr != nullptr) *valueAddr = awm_error_toggle_addr();
  (void)awm_man_get_cfg(addr);
  uint32_t sc = addr & 0xFFu;
  if (sc == 0 || sc > 0x62) {
    syslogx(LF_ERR, "awm_0x08_lapfunc_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  lapfunc_instance_t* in = inst();
  if (in == nullptr) return nullptr;
  lapfunc_out_t& o = in->out;
  const void* a = nullptr;
  // Runs of consecutive sub-channels map by subtraction: 0x0B gives seg_best[2]. The bounds must
  // match the array sizes in lapfunc_out_t.
  if (sc >= 0x09 && sc <= 0x18) a = &o.seg_best[sc - 0x09];
  else if (sc >= 0x19 && sc <= 0x28) a = &o.seg_curr[sc - 0x19];
  else if (sc >= 0x2B && sc <= 0x3A) a = &o.seg_last[sc - 0x2B];
  else if (sc >= 0x44 && sc <= 0x4F) a = &o.flags[sc - 0x44];
  else if (sc >= 0x52 && sc <= 0x54) a = &o.gpsDist[sc - 0x52];
  else if (sc >= 0x5F && sc <= 0x61) a = &o.intrpl[sc - 0x5F];
  else {
    switch (sc) {
      case 0x01: a = &o.ddistlap; break;
      case 0x02: a = &o.distlap; break;
      case 0x03: a = &mdl.e_lap; break;
      case 0x04: a = &o.lapctr; break;
      case 0x05: a = &o.lapctrLogger; break;
      case 0x06: a = &o.lapcurr_sb; break;
      case 0x07: a = &o.lapdiff; break;
      case 0x08: a = &o.lapdiffb; break;
      case 0x29: a = &o.seg_dbest; break;
      case 0x2A: a = &o.seg_dlast; break;
      case 0x3B: a = &o.lapsegctr; break;
      case 0x3C: a = &o.laptime; break;
      case 0x3D: a = &o.laptime_sb; break;
      case 0x3E: a = &o.laptimebest; break;
      case 0x3F: a = &o.laptimeold; break;
      case 0x40: a = &o.laptimeseg; break;
      case 0x41: a = &o.outctrLogger; break;
      case 0x42: a = &o.speed; break;
      case 0x43: a = &o.cntdown; break;
      case 0x50: a = &o.seg_dpred; break;
      case 0x51: a = &o.lapdiffpred; break;
      case 0x55: a = &o.gpslaptrg; break;
      case 0x56: a = &o.lapcurrpred; break;
      case 0x57: a = &in->gpsLat; break;
      case 0x58: a = &in->gpsLon; break;
      case 0x59: a = &in->gpsSpd; break;
      case 0x5A: a = &in->gpsHead; break;
      case 0x5B: a = &in->trackLat; break;
      case 0x5C: a = &in->trackLon; break;
      case 0x5D: a = &in->trackLen; break;
      case 0x5E: a = &in->trackId; break;
      default: a = &o.lapcurrpred_intrpl; break;  // 0x62
    }
  }
  if (valueAddr != nullptr) *valueAddr = reinterpret_cast<uintptr_t>(a);
  return in;
}

uint8_t awm_0x08_lapfunc_meas(void*, uint32_t) { return 1; }
uint16_t awm_0x08_lapfunc_getLatency(void*) { return 0; }
// The sub-channels are read straight from the instance: a measurement owns nothing
// but its engine handle, which the engine frees on 1 (on 0 every ended measurement
// would leave its handle behind).
uint8_t awm_0x08_lapfunc_shutdownMeasure(void*) { return 1; }

uint8_t awm_0x08_lapfunc_shutdown(void* p) {
  lapfunc_instance_t* in = static_cast<lapfunc_instance_t*>(p);
  if (in == nullptr) return 0;
  // The inputs are part of the instance, so their subscriptions must end before it is freed. A
  // handle of 0 needs no stop.
  for (awm_gw_input_t* g : {&in->trig, &in->speed, &in->lat, &in->lon, &in->heading, &in->gpsSpeed, &in->outIncr})
    if (g->handle != 0) awm_man_stop_gw_meas(g);
  if (inst() == in) local_data.store(nullptr, std::memory_order_relaxed);
  mdl.laptimebest.store(&laptimebest_old, std::memory_order_relaxed);
  free(in);
  awm_0x08_init = 0;
  return 1;
}

// State 1 is not enough: awm_0x08_lapfunc_ini_lof must have seeded the counters.
uint8_t awm_0x08_lapfunc_configured(void) { return awm_0x08_init.load() == 2 ? 1 : 0; }

const awm_entry_t entry_0x08_lapfunc = {
    awm_0x08_lapfunc_ini,
    awm_0x08_lapfunc_getCfgLen,
    [](void* p, uint32_t ts) { awm_0x08_lapfunc_cyclicCall(p, ts); },
    awm_0x08_lapfunc_setupmeas,
    awm_0x08_lapfunc_meas,
    awm_0x08_lapfunc_getLatency,
    awm_0x08_lapfunc_shutdownMeasure,
    nullptr,
    nullptr,
    awm_0x08_lapfunc_shutdown,
    nullptr};

void lapfunc_testResetIni(void) {
  g_iniLofNotCalledLogged = 0;
  trigger = 0xFF;
  gpsSegment_trig = 0;
  laptriggerMode_gps = 0;
  mdl.laptimebest.store(&laptimebest_old, std::memory_order_relaxed);
}

namespace {
// Names the data set's fields with offset, kind and element count. The two arrays of 100 floats
// take 400 bytes each, which is why lapSeg at 0x120 is followed by lapSegPred at 0x2B0.
const awm_field_t k08[] = {{"trigger", LF_TRIG_GW, AWM_FK_GW, 1},
                           {"speed", LF_SPEED_GW, AWM_FK_GW, 1},
                           {"gpsLat", LF_LAT_GW, AWM_FK_GW, 1},
                           {"gpsLon", LF_LON_GW, AWM_FK_GW, 1},
                           {"gpsSpeed", LF_GPSSPEED_GW, AWM_FK_GW, 1},
                           {"gpsHeading", LF_HEADING_GW, AWM_FK_GW, 1},
                           {"trackLen", LF_TRACK_LEN, AWM_FK_F32, 1},
                           {"speedMin", LF_SPEED_MIN, AWM_FK_F32, 1},
                           {"distMin", LF_DIST_MIN, AWM_FK_F32, 1},
                           {"distMax", LF_DIST_MAX, AWM_FK_F32, 1},
                           {"mainTrigMin", LF_MAIN_MIN, AWM_FK_F32, 1},
                           {"imTrigMin", LF_IM_MIN, AWM_FK_F32, 1},
                           {"mainLock", LF_MAIN_LOCK, AWM_FK_F32, 1},
                           {"imLock", LF_IM_LOCK, AWM_FK_F32, 1},
                           {"lapSeg", LF_LAPSEG, AWM_FK_F32, 100},
                           {"lapSegPred", LF_LAPSEGPRED, AWM_FK_F32, 100},
                           {"lapTimePred", LF_LAPTIMEPRED, AWM_FK_F32, 1},
                           {"bestPl", LF_BEST_PL, AWM_FK_F32, 1},
                           {"bestSet", LF_BEST_SET, AWM_FK_F32, 1},
                           {"trigThreshold", LF_TRIG_TH, AWM_FK_F32, 1},
                           {"cntdownSet", LF_CNTDOWN_SET, AWM_FK_F32, 1},
                           {"actLevel", LF_ACT_LVL, AWM_FK_U16, 1},
                           {"lapSet", LF_LAP_SET, AWM_FK_U16, 1},
                           {"outSet", LF_OUT_SET, AWM_FK_U16, 1},
                           {"segMode", LF_SEG_MODE, AWM_FK_U16, 1},
                           {"cntdownMode", LF_CNTDOWN_MODE, AWM_FK_U16, 1},
                           {"macroLap", LF_M_LAP, AWM_FK_U16, 1},
                           {"macroOut", LF_M_OUT, AWM_FK_U16, 1},
                           {"macroLapDist", LF_M_LAPDIST, AWM_FK_U16, 1},
                           {"macroLapTrg", LF_M_LAPTRG, AWM_FK_U16, 1},
                           {"macroBest", LF_M_BEST, AWM_FK_U16, 1},
                           {"macroSeg", LF_M_SEG, AWM_FK_U16, 1},
                           {"gpsTrigLon", LF_GPS_LON, AWM_FK_F32, 1},
                           {"gpsTrigLat", LF_GPS_LAT, AWM_FK_F32, 1},
                           {"gpsRadius", LF_GPS_RADIUS, AWM_FK_F32, 1},
                           {"outIncr", LF_OUTINC_GW, AWM_FK_GW, 1},
                           {"outIncrEdge", LF_OUTINC_EDGE, AWM_FK_U16, 1},
                           {"equalSegments", LF_EQUAL_SEG, AWM_FK_U16, 1},
                           {"trackDetection", LF_TRACKDET, AWM_FK_U16, 1},
                           {"gpsSegMode", LF_GPSSEG_MODE, AWM_FK_U16, 1},
                           {"gpsSegCount", LF_GPSSEG_COUNT, AWM_FK_U16, 1}};
}  // namespace

// The count is derived from the table, so added rows need no change here; n may be null.
const awm_field_t* lapfunc_fields(size_t* n) {
  if (n) *n = sizeof k08 / sizeof k08[0];
  return k08;
}
