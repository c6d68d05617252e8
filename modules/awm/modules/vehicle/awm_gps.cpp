// GPS module, type 0x17 (see awm_gps.h).
#include "modules/awm/modules/vehicle/awm_gps.h"

#include <atomic>
#include <cmath>
#include <new>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/vehicle/awm_fuelcons.h"
#include "modules/awm/modules/logic/awm_logic.h"
#include "modules/lap/lap.h"

namespace {

// Follows a position from gateway inputs and reports when it passes watched points, which are
// either stored at run time or fixed in the dataset. Each cyclic call takes in the valid inputs,
// stores points on request, checks plausibility, interpolates the position and then measures it
// against each configured point. A point that fires raises a short passed flag and, depending on a
// mode shared by the whole module, a segment trigger for the lap functions. Setup builds the
// instance and its triggers first; measurements then read the atomics in it until shutdown.
struct gps_input_t {
  awm_gw_input_t gw;
  // Filled only when the input is configured.
  awm_fact_offs_t fo;
  // Also tells shutdown which receptions it has to stop.
  uint8_t configured;
};

struct gps_instance_t {
  const uint8_t* ds;
  gps_input_t lat, lon, speed, heading;
  gps_input_t store[AWM_17_STORED];
  // hasLast separates "no level seen yet" from level 0, so a store input that is already high at
  // the start does not store a point.
  uint8_t lastLevel[AWM_17_STORED], hasLast[AWM_17_STORED];
  // Set when either coordinate is non-zero; a segment at exactly 0/0 counts as not configured.
  uint8_t segConfigured[AWM_17_SEGMENTS];
  uint8_t unusable;
  gps_interpol_state_t ip;
  gps_trigger_state_t segTrig[AWM_17_SEGMENTS], stTrig[AWM_17_STORED];
  gps_monitor_state_t mon;
  // Last valid inputs; each keeps its value while its signal is invalid.
  float curLat, curLon, curHeading, curSpeed;
  float tFactor;
  // outputs, read by measurements in other tasks
  std::atomic<float> outLat, outLon;
  std::atomic<float> stLat[AWM_17_STORED], stLon[AWM_17_STORED];
  std::atomic<uint8_t> stPassed[AWM_17_STORED], segPassed[AWM_17_SEGMENTS];
  // Calls left for the passed flag, counted down in watch().
  uint8_t stHold[AWM_17_STORED], segHold[AWM_17_SEGMENTS];
  // Tenths of a metre, with 10000 standing for 1000 m or more, or no position.
  std::atomic<uint16_t> stDist[AWM_17_STORED], segDist[AWM_17_SEGMENTS];
};

// Mode 1 lets the dataset segments trigger the lap functions, mode 2 the stored points; the number
// limits which indices may do so. Both live outside the instance and survive its shutdown.
std::atomic<uint32_t> segmentTrigMode{0}, segmentTrigNum{0};

float rdf(const uint8_t* ds, uint32_t off, int i = 0) { return awm_rdf32(ds + off + 4u * (uint32_t)i); }

// Linear conversion y = x * (b / f) + c / f; f = 0 gives the identity (logged).
void setupInput(gps_input_t* in, const awm_gw_channel_t& ch) {
  // NaN until something is received, so an early reading cannot pass for a real value.
  in->gw.value = NAN;
  in->configured = ch.address != 0;
  if (!in->configured) return;
  awm_man_quant2fact_offs(ch.a, ch.b, ch.c, ch.d, ch.e, ch.f, &in->fo);
  awm_man_setup_gw_meas(&ch, &in->gw, 3);
}

bool valid(const gps_input_t& in) { return in.configured && in.gw.valid.load(std::memory_order_relaxed) == 1; }
// Does not check validity itself, so callers ask valid() first. With b = 1, c = 50 and f = 10, a
// raw 100 becomes 100 * 0.1 + 5 = 15.
float value(const gps_input_t& in) { return in.fo.factor * in.gw.value.load(std::memory_order_relaxed) + in.fo.offset; }

// The store inputs lie in the dataset as one array per property, not as whole channel records, so
// a record is assembled here for input i.
awm_gw_channel_t storeChannel(const uint8_t* ds, int i) {
  awm_gw_channel_t ch{};
  ch.address = awm_rd32(ds + AWM_17_ST_ADDR + 4u * (uint32_t)i);
  ch.mask = awm_rd32(ds + AWM_17_ST_MASK + 4u * (uint32_t)i);
  float* c[6] = {&ch.a, &ch.b, &ch.c, &ch.d, &ch.e, &ch.f};
  // Each coefficient array holds ten floats, 0x28 bytes. Coefficient c (k = 2) of input 3 is thus
  // at AWM_17_ST_A + 0x50 + 0x0C.
  for (int k = 0; k < 6; k++) *c[k] = rdf(ds, AWM_17_ST_A + 0x28u * (uint32_t)k, i);
  ch.dataType = awm_rd16(ds + AWM_17_ST_TYPE + 2u * (uint32_t)i);
  return ch;
}

// One watched point's step: distance output, trigger, hold counter and passed flag.
// Gives 1 when the point fired in this call.
bool watch(gps_instance_t* in, gps_trigger_state_t* t, float lat, float lon, uint8_t* hold,
           std::atomic<uint16_t>* dist, std::atomic<uint8_t>* passed) {
  bool fired = false;
  // Measures from the interpolated position, so the caller has to store outLat and outLon first.
  // The squared distance is enough for the range test and avoids a root.
  float d2 = gps_distCalc_sqr(in->outLat.load(std::memory_order_relaxed), in->outLon.load(std::memory_order_relaxed),
                              lat, lon);
  // Written as a negated comparison so that a NaN distance also takes the far branch.
  if (!(d2 < 1000000.0f)) {  // 1000 m or more, or no position
    dist->store(10000, std::memory_order_relaxed);
    gpsTriggerReset(t);
  } else {
    fired = gpsTriggerCalc(t, &in->ip) != 0;
    // The count drops in this same call, so 5 gives passed = 1 now and in the next three calls (4,
    // 3, 2, 1), then 0. Firing again restarts it.
    if (fired) *hold = 5;
    // Example: 12.34 m gives 123.
    dist->store(awm_round_u16(t->dist, 10.0), std::memory_order_relaxed);
  }
  if (*hold > 0) (*hold)--;
  passed->store(*hold > 0 ? 1 : 0, std::memory_order_relaxed);
  return fired;
}

// Updates the NV element, the published coordinates and the trigger together, so the new point is
// already the one watched later in the same cyclic call.
void storePoint(gps_instance_t* in, int i, float lat, float lon) {
  float v[2] = {lat, lon};
  awm_engine().svc->nvWrite(AWM_17_NV_ID, (uint32_t)i, v, sizeof v);
  in->stLat[i].store(lat, std::memory_order_relaxed);
  in->stLon[i].store(lon, std::memory_order_relaxed);
  // The trigger functions take longitude before latitude, the reverse of the order used here and
  // in NV memory.
  gpsTriggerInit(&in->stTrig[i], lon, lat, rdf(in->ds, AWM_17_ST_RADIUS, i));
}

}  // namespace

// Needs no instance; the next cyclic call picks the values up.
void awm_0x17_gpsSetSegmentTriggerMode(uint16_t mode, uint16_t count) {
  segmentTrigMode.store(mode, std::memory_order_relaxed);
  segmentTrigNum.store(count, std::memory_order_relaxed);
}

uint16_t awm_0x17_gps_getCfgLen(void) { return AWM_17_LEN; }

void* awm_0x17_gps_ini(const uint8_t* ds, uint16_t, uint16_t* raster) {
  if (ds == nullptr) return nullptr;
  // The braces zero the whole instance, which the level history, hold counters and current values
  // rely on.
  gps_instance_t* in = new (std::nothrow) gps_instance_t{};
  if (in == nullptr) return nullptr;
  in->ds = ds;
  const awm_services_t* s = awm_engine().svc;
  for (int i = 0; i < AWM_17_STORED; i++) {
    // Starts as "far away", the same value watch() gives beyond 1000 m. Points that are not
    // configured keep it.
    in->stDist[i] = 10000;
    float v[2] = {0.0f, 0.0f};
    // Anything but a complete pair of floats is replaced by 0/0 and written back.
    if (s->nvRead(AWM_17_NV_ID, (uint32_t)i, v, sizeof v) != (int)sizeof v) {
      v[0] = v[1] = 0.0f;
      s->nvWrite(AWM_17_NV_ID, (uint32_t)i, v, sizeof v);
      syslogx(AWM_ERR, "awm_0x17_gps_ini: repaired nv object (%d)", i);
    }
    in->stLat[i] = v[0];
    in->stLon[i] = v[1];
    awm_gw_channel_t ch = storeChannel(ds, i);
    // Without a store input the point is not watched, though its coordinates from NV memory can
    // still be measured.
    if (ch.address != 0) {
      setupInput(&in->store[i], ch);
      gpsTriggerInit(&in->stTrig[i], v[1], v[0], rdf(ds, AWM_17_ST_RADIUS, i));
    }
  }
  for (int j = 0; j < AWM_17_SEGMENTS; j++) {
    in->segDist[j] = 10000;
    float lat = rdf(ds, AWM_17_SEG_LAT, j), lon = rdf(ds, AWM_17_SEG_LON, j);
    in->segConfigured[j] = lat != 0.0f || lon != 0.0f;
    gpsTriggerInit(&in->segTrig[j], lon, lat, rdf(ds, AWM_17_SEG_RADIUS, j));
  }
  setupInput(&in->lat, awm_gw_channel_read(ds + AWM_17_LAT_GW));
  setupInput(&in->lon, awm_gw_channel_read(ds + AWM_17_LON_GW));
  setupInput(&in->speed, awm_gw_channel_read(ds + AWM_17_SPEED_GW));
  setupInput(&in->heading, awm_gw_channel_read(ds + AWM_17_HEAD_GW));
  in->unusable = !in->speed.configured || !in->heading.configured;
  in->tFactor = rdf(ds, AWM_17_TFACTOR);
  gps_mon_init(&in->mon);
  gpsInterPolInit(&in->ip, 0.01f);
  if (raster != nullptr) *raster = 3;
  return in;
}

uint8_t awm_0x17_gps_cyclicCall(void* p, uint32_t) {
  gps_instance_t* in = static_cast<gps_instance_t*>(p);
  // While the logic is not running nothing is updated and the outputs keep their last values.
  if (in == nullptr || !awm_logic_running()) return 1;
  bool latOk = valid(in->lat), lonOk = valid(in->lon);
  bool changed = false;
  if (latOk) {
    float v = value(in->lat);
    // The negated equality makes NaN count as a change on each call while it lasts.
    changed = changed || !(v == in->curLat);
    in->curLat = v;
  }
  if (lonOk) {
    float v = value(in->lon);
    changed = changed || !(v == in->curLon);
    in->curLon = v;
  }
  bool spdOk = valid(in->speed), headOk = valid(in->heading);
  if (spdOk) in->curSpeed = value(in->speed);
  if (headOk) in->curHeading = value(in->heading);

  for (int i = 0; i < AWM_17_STORED; i++) {
    // An invalid input leaves the old level in place, so 0, a dropout and then 1 still counts as a
    // rising edge.
    if (!valid(in->store[i])) continue;
    // 0.4 rounds to 0 and is low; 0.5 rounds to 1 and is high, and so is -0.5, which becomes -1.
    float r = std::round(value(in->store[i]));  // half away from zero
    uint8_t lvl = (r != 0.0f && !std::isnan(r)) ? 1 : 0;
    // Stores the received position, not the interpolated one. The level below is updated either
    // way, so a rising edge without a valid position is not made up later.
    if (in->hasLast[i] && in->lastLevel[i] == 0 && lvl && latOk && lonOk) storePoint(in, i, in->curLat, in->curLon);
    in->lastLevel[i] = lvl;
    in->hasLast[i] = 1;
  }

  // The speed check runs only when the direction check passed, so its state does not advance in
  // the other cycles.
  bool plausible = gps_dir_monitor(&in->mon, in->curLon, in->curLat, in->curHeading) != 0 &&
                   gps_speed_monitor(&in->mon, in->curLon, in->curLat, in->curSpeed) != 0;
  bool usable = spdOk && headOk && plausible;
  in->unusable = !usable;

  // A new position is taken over even when it is not usable; heading and speed then stay at their
  // last usable values.
  if (changed) {
    in->ip.lat = in->curLat;
    in->ip.lon = in->curLon;
    if (usable) {
      in->ip.heading = in->curHeading;
      in->ip.speed = in->curSpeed;
    }
  }
  in->ip.newFix = changed ? 1 : 0;
  in->ip.usable = usable ? 1 : 0;
  float oLat = 0.0f, oLon = 0.0f;
  gpsInterPol(&in->ip, in->tFactor, &oLat, &oLon);
  // Must come before the loops below, since watch() reads the position from these outputs.
  in->outLat.store(oLat, std::memory_order_relaxed);
  in->outLon.store(oLon, std::memory_order_relaxed);

  uint32_t mode = segmentTrigMode.load(std::memory_order_relaxed);
  uint32_t num = segmentTrigNum.load(std::memory_order_relaxed);
  for (int j = 0; j < AWM_17_SEGMENTS; j++) {
    if (!in->segConfigured[j]) continue;
    // watch() stands first in the condition on purpose: distance and passed flag are updated in
    // any mode, and only the lap trigger depends on mode and number. With a number of 3, indices 0
    // to 2 may trigger.
    if (watch(in, &in->segTrig[j], rdf(in->ds, AWM_17_SEG_LAT, j), rdf(in->ds, AWM_17_SEG_LON, j), &in->segHold[j],
              &in->segDist[j], &in->segPassed[j]) &&
        mode == 1 && (uint32_t)j < num)
      lapfunc_StoreGpsSegmentTrigger((uint16_t)j);
  }
  for (int i = 0; i < AWM_17_STORED; i++) {
    // Asks for configured, not valid: a point stays watched while its store input drops out.
    if (!in->store[i].configured) continue;
    if (watch(in, &in->stTrig[i], in->stLat[i].load(std::memory_order_relaxed),
              in->stLon[i].load(std::memory_order_relaxed), &in->stHold[i], &in->stDist[i], &in->stPassed[i]) &&
        mode == 2 && (uint32_t)i < num)
      lapfunc_StoreGpsSegmentTrigger((uint16_t)i);
  }
  return 1;
}

// Returns null for accepted and refused requests alike; the address in valueAddr is what differs,
// staying at the error address when refused or without an instance.
void* awm_0x17_gps_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  if (valueAddr != nullptr) *valueAddr = awm_error_toggle_addr();
  // High nibble is the group, low nibble the point: 0x23 gives group 2, index 3, which is
  // stLon[3].
  uint32_t sc = addr & 0xFFu, grp = sc >> 4, i = sc & 0x0Fu;
  vc_data_t* vc = awm_man_get_cfg(addr);
  gps_instance_t* in = vc != nullptr ? static_cast<gps_instance_t*>(vc->instance) : nullptr;
  const void* a = nullptr;
  bool ok = true;
  if (sc == 0 || sc == 1) {
    if (in) a = sc == 0 ? (const void*)&in->outLat : (const void*)&in->outLon;
  } else if (grp >= 1 && grp <= 4 && i < AWM_17_STORED) {
    // Entries 10 to 15 of each stored-point group do not exist and are refused below.
    if (in) {
      if (grp == 1) a = &in->stLat[i];
      if (grp == 2) a = &in->stLon[i];
      if (grp == 3) a = &in->stPassed[i];
      if (grp == 4) a = &in->stDist[i];
    }
  } else if (sc >= 0x50 && sc < 0x50 + AWM_17_SEGMENTS) {
    if (in) a = &in->segPassed[sc - 0x50];
  } else if (sc >= 0x82 && sc < 0x82 + AWM_17_SEGMENTS) {
    if (in) a = &in->segDist[sc - 0x82];
  } else {
    ok = false;
  }
  if (!ok) {
    syslogx(AWM_ERR, "awm_0x17_gps_setupmeas: invalid subchannel (%d) measurement request", (int)sc);
    return nullptr;
  }
  if (a != nullptr && valueAddr != nullptr) *valueAddr = reinterpret_cast<uintptr_t>(a);
  return nullptr;  // the outputs are read straight from the instance
}

uint8_t awm_0x17_gps_shutdown(void* p) {
  gps_instance_t* in = static_cast<gps_instance_t*>(p);
  if (in == nullptr) return 0;
  // Reception writes into the instance, so each configured input is stopped before the delete.
  for (gps_input_t* g : {&in->lat, &in->lon, &in->speed, &in->heading})
    if (g->configured) awm_man_stop_gw_meas(&g->gw);
  for (gps_input_t& g : in->store)
    if (g.configured) awm_man_stop_gw_meas(&g.gw);
  delete in;
  return 1;
}

const awm_entry_t entry_0x17_gps = {awm_0x17_gps_ini,
                                    awm_0x17_gps_getCfgLen,
                                    [](void* p, uint32_t ts) { awm_0x17_gps_cyclicCall(p, ts); },
                                    awm_0x17_gps_setupmeas,
                                    [](void*, uint32_t) { return (uint8_t)1; },
                                    [](void*) { return (uint16_t)0; },
                                    // The outputs are read straight from the instance: the engine frees a
                                    // measurement's handle on 1 (on 0 every ended one would stay).
                                    [](void*) { return (uint8_t)1; },
                                    nullptr,
                                    nullptr,
                                    awm_0x17_gps_shutdown,
                                    nullptr};

namespace {
// The steps of 0x28 between storeA and storeF must match the stride in storeChannel().
const awm_field_t k17[] = {{"lat", AWM_17_LAT_GW, AWM_FK_GW, 1},
                           {"lon", AWM_17_LON_GW, AWM_FK_GW, 1},
                           {"speed", AWM_17_SPEED_GW, AWM_FK_GW, 1},
                           {"heading", AWM_17_HEAD_GW, AWM_FK_GW, 1},
                           {"storeAddr", AWM_17_ST_ADDR, AWM_FK_U32, 10},
                           {"storeMask", AWM_17_ST_MASK, AWM_FK_U32, 10},
                           {"storeA", AWM_17_ST_A, AWM_FK_F32, 10},
                           {"storeB", AWM_17_ST_A + 0x28, AWM_FK_F32, 10},
                           {"storeC", AWM_17_ST_A + 0x50, AWM_FK_F32, 10},
                           {"storeD", AWM_17_ST_A + 0x78, AWM_FK_F32, 10},
                           {"storeE", AWM_17_ST_A + 0xA0, AWM_FK_F32, 10},
                           {"storeF", AWM_17_ST_A + 0xC8, AWM_FK_F32, 10},
                           {"storeType", AWM_17_ST_TYPE, AWM_FK_U16, 10},
                           {"storeRadius", AWM_17_ST_RADIUS, AWM_FK_F32, 10},
                           {"segLat", AWM_17_SEG_LAT, AWM_FK_F32, 50},
                           {"segLon", AWM_17_SEG_LON, AWM_FK_F32, 50},
                           {"segRadius", AWM_17_SEG_RADIUS, AWM_FK_F32, 50},
                           {"timeFactor", AWM_17_TFACTOR, AWM_FK_F32, 1}};
}  // namespace

const awm_field_t* awm_gps_fields(uint16_t type, size_t* n) {
  if (type != 0x17) {
    if (n) *n = 0;
    return nullptr;
  }
  if (n) *n = sizeof k17 / sizeof k17[0];
  return k17;
}
