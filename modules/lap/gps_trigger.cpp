// GPS geometry and the GPS lap trigger.
//
// Distances are taken on a sphere of the WGS 84 equatorial radius; positions, states
// and outputs are f32, the offsets, square roots, asin and the along-track and
// cross-track products are formed in double. The trigger watches one point: it arms
// inside its radius, fires when the car crosses the line through the point
// perpendicular to its heading (or, without usable speed and heading, at the closest
// approach), and re-arms only beyond 1.3 x radius. Between fixes it dead-reckons the
// along-track distance with the closing rate.
#include <atomic>
#include <cmath>

#include "modules/lap/lap.h"
#include "modules/lap/lapfunc_priv.h"

namespace {
constexpr double kR = 6378137.0;
constexpr double kDeg2Rad = 0.017453292;

double rad(double deg) { return deg * kDeg2Rad; }

// East and north offsets (m) of point (lon2, lat2) seen from (lon1, lat1), the east
// offset scaled at the reference latitude refLat.
void offsets(float lon1, float lat1, float lon2, float lat2, float refLat, double* east, double* north) {
  *east = std::sin(rad((double)(lon2 - lon1))) * std::cos(rad((double)refLat)) * kR;
  *north = std::sin(rad((double)(lat2 - lat1))) * kR;
}

int fire(gps_trigger_state_t* t) {
  t->state = 2;
  return 1;
}

// ---- lap trigger (one instance, the lap function's finish line)
gps_trigger_state_t triggerState;
gps_interpol_state_t gpsIPolState;
gps_monitor_state_t dirMonState, speedMonState;
float actLong = NAN, actLat = NAN, actSpeed = NAN, actDir = NAN;
uint32_t actLong_state, actLat_state, actSpeed_state, actDir_state;
// Last distances for the soft-scheduler readers (single words).
std::atomic<float> pubDist{0.0f}, pubAlong{0.0f}, pubCross{0.0f};
std::atomic<uint8_t> pubPosOk{0}, pubSpdOk{0};

void publish(void) {
  pubDist.store(triggerState.dist, std::memory_order_relaxed);
  pubAlong.store(triggerState.alongDist, std::memory_order_relaxed);
  pubCross.store(triggerState.crossDist, std::memory_order_relaxed);
  pubPosOk.store(actLong_state == 2 && actLat_state == 2, std::memory_order_relaxed);
  pubSpdOk.store(actSpeed_state == 2 && actDir_state == 2, std::memory_order_relaxed);
}
}  // namespace

float gps_deg2rad(float deg) { return deg * 0.017453292f; }
float gps_rad2deg(float r) { return r * 57.29578f; }

float gps_distCalc_sqr(float lat1, float lon1, float lat2, float lon2) {
  double x = std::sin(rad((double)(lon1 - lon2))) * std::cos(rad((double)lat1)) * kR;
  double y = std::sin(rad((double)(lat1 - lat2))) * kR;
  return (float)(x * x + y * y);
}

// ---- monitors
void gps_mon_init(gps_monitor_state_t* m) {
  if (m == nullptr) return;
  m->state = 0;
  m->refLong = 0.0f;
  m->refLat = 0.0f;
}

namespace {
// The states both monitors share; moved is the test of states 1 and 4 with a zero
// value, nonzero whether the value was non-zero.
template <class Moved>
uint8_t monitorStep(gps_monitor_state_t* m, float lon, float lat, bool nonzero, Moved moved) {
  if (m == nullptr) return 0;
  bool fix = lon != 0.0f && lat != 0.0f;
  switch (m->state) {
    case 0:
      if (fix) {
        if (m->refLong == 0.0f && m->refLat == 0.0f) {
          m->refLong = lon;
          m->refLat = lat;
        }
        if (lon != m->refLong || lat != m->refLat) {
          m->refLong = lon;
          m->refLat = lat;
          m->state = 1;
        }
      }
      break;
    case 1:
    case 4:
      if (nonzero)
        m->state = 2;
      else if (moved())
        m->state = 3;
      break;
    case 3:
      if (fix) {
        m->refLong = lon;
        m->refLat = lat;
        m->state = 4;
      }
      break;
    default:
      break;
  }
  return (m->state == 3 || m->state == 4) ? 0 : 1;
}
}  // namespace

uint8_t gps_dir_monitor(gps_monitor_state_t* m, float lon, float lat, float heading) {
  return monitorStep(m, lon, lat, heading != 0.0f, [&] {
    double off = std::fabs(std::sin(rad((double)(lon - m->refLong))) * std::cos(rad((double)m->refLat)) * kR);
    return std::trunc(off) > 20.0;  // whole metres, without an integer cast (inf, NaN)
  });
}

uint8_t gps_speed_monitor(gps_monitor_state_t* m, float lon, float lat, float speed) {
  return monitorStep(m, lon, lat, speed != 0.0f, [&] {
    double e, n;
    offsets(m->refLong, m->refLat, lon, lat, m->refLat, &e, &n);
    if (std::sqrt(e * e + n * n) > 20.0) {
      m->refLong = 0.0f;
      return true;
    }
    return false;
  });
}

// ---- extrapolator
void gpsInterPolInit(gps_interpol_state_t* s, float period) {
  if (s == nullptr) return;
  *s = gps_interpol_state_t{};
  s->period = period;
  s->step = -1;
}

void gpsInterPol(gps_interpol_state_t* s, float T, float* lat, float* lon) {
  if (s == nullptr) return;
  if (s->newFix && s->usable) {
    float h = gps_deg2rad(s->heading);
    s->sinH = std::sin(h);
    s->cosH = std::cos(h);
    s->east = s->speed * 0.2777778f * s->sinH * T;
    s->north = s->speed * 0.2777778f * s->cosH * T;
    s->len = (float)std::sqrt((double)s->east * s->east + (double)s->north * s->north);
    s->step = 0;
    s->lonStep = (float)(std::asin((double)s->east / (std::cos(rad((double)s->lat)) * kR)) * 57.29578 * s->period);
    s->latStep = (float)(std::asin((double)s->north * 1.567855942887398e-07) * 57.29578 * s->period);
  }
  if (lat == nullptr || lon == nullptr) return;
  if (!s->usable) {
    *lat = s->lat;
    *lon = s->lon;
  } else if (s->step == -1) {
    *lat = 0.0f;
    *lon = 0.0f;
  } else {
    *lat = s->lat + (float)s->step * s->latStep;
    *lon = s->lon + (float)s->step * s->lonStep;
    s->step++;
  }
}

// ---- trigger
void gpsTriggerInit(gps_trigger_state_t* t, float lon, float lat, float radius) {
  if (t == nullptr) return;
  *t = gps_trigger_state_t{};
  t->lon = lon;
  t->lat = lat;
  t->radius = radius;
  t->state = 0;
  t->prevDist = 0.0f;
}

void gpsTriggerReset(gps_trigger_state_t* t) {
  if (t == nullptr) return;
  t->state = 0;
  t->closing = 0.0f;
}

uint8_t gpsTriggerCalc(gps_trigger_state_t* t, gps_interpol_state_t* e) {
  if (t == nullptr || e == nullptr) return 0;
  const bool usable = e->usable != 0;
  if (e->newFix) {
    double pe, pn;  // offset from the car to the point
    offsets(e->lon, e->lat, t->lon, t->lat, t->lat, &pe, &pn);
    if (!usable) {
      t->dist = (float)std::sqrt(pe * pe + pn * pn);
    } else {
      double d = std::sqrt(pe * pe + pn * pn);
      double ue, un, along;
      if (e->len > 0.1f) {
        ue = (double)e->east / e->len;
        un = (double)e->north / e->len;
        double dot = (double)e->north * pn + (double)e->east * pe;
        along = dot / e->len;
        t->closing = (dot == 0.0 || d == 0.0) ? 0.0f : (float)(-dot / d);
      } else {
        ue = e->sinH;
        un = e->cosH;
        t->closing = 0.0f;
        along = (double)e->cosH * pn + (double)e->sinH * pe;
      }
      double ce = ue * along - pe, cn = un * along - pn;
      double cross = std::sqrt(ce * ce + cn * cn);
      t->alongDist = (float)std::fabs(along);
      t->crossDist = (float)cross;
      t->dist = (float)std::sqrt(cross * cross + along * along);
      if (t->state == 1 &&
          ((t->dist < t->radius && t->closing >= 0.0f) || (e->len > 0.1f && t->closing == 0.0f)))
        return (uint8_t)fire(t);
    }
  } else if (usable) {
    // dead reckoning between fixes
    t->alongDist += t->closing * 0.01f;
    t->dist = (float)std::sqrt((double)t->crossDist * t->crossDist + (double)t->alongDist * t->alongDist);
  }
  if (t->state == 0 && t->dist < t->radius) t->state = 1;
  if (!usable && t->state == 1 && t->dist > t->prevDist) return (uint8_t)fire(t);
  if (t->dist > 1.3f * t->radius) {
    if (t->state == 1) return (uint8_t)fire(t);
    t->state = 0;
  }
  // Crossing the line; only before firing, so dead reckoning just past the line does
  // not fire the same pass twice.
  if (usable && t->state != 2 && std::fabs(t->alongDist) < std::fabs(t->closing) * 0.01f &&
      t->crossDist < t->radius)
    return (uint8_t)fire(t);
  t->prevDist = t->dist;
  return 0;
}

// ---- signal states
void sig_set_valid(uint32_t* s) {
  if (s != nullptr && *s == 0) *s = 2;
}
uint8_t sig_is_valid(uint32_t s) { return s >= 2 ? 1 : 0; }

// ---- lap trigger
void initGpsTrigger(float lon, float lat, float radius, uint8_t speedCfg, uint8_t headingCfg) {
  gpsTriggerInit(&triggerState, lon, lat, radius);
  gpsInterPolInit(&gpsIPolState, 0.01f);
  actLong = actLat = actSpeed = actDir = NAN;
  actLong_state = actLat_state = 0;
  actSpeed_state = speedCfg ? 0 : 1;
  actDir_state = headingCfg ? 0 : 1;
  gps_mon_init(&dirMonState);
  gps_mon_init(&speedMonState);
  publish();
}

uint8_t getGpsTrigger(float lon, float lat, float speed, float heading) {
  awm_engine_t& eng = awm_engine();
  bool newFix = false;
  // 0.0/0.0 is what a receiver without a fix (or a signal not yet received) gives, not
  // a position: taken as one, it would arm a trigger at 0/0 and fire at the first fix.
  if (lon == 0.0f && lat == 0.0f) lon = lat = NAN;
  if (!std::isnan(lon)) {
    sig_set_valid(&actLong_state);
    if (!(lon == actLong)) {
      actLong = lon;
      newFix = true;
    }
  }
  if (!std::isnan(lat)) {
    sig_set_valid(&actLat_state);
    if (!(lat == actLat)) {
      actLat = lat;
      newFix = true;
    }
  }
  if (!std::isnan(speed) && actSpeed_state != 1) {
    sig_set_valid(&actSpeed_state);
    actSpeed = speed;
  }
  if (!std::isnan(heading) && actDir_state != 1) {
    sig_set_valid(&actDir_state);
    actDir = heading;
  }
  if (newFix && sig_is_valid(actSpeed_state) && sig_is_valid(actDir_state)) {
    if (gps_speed_monitor(&speedMonState, actLong, actLat, actSpeed)) {
      actSpeed_state = 2;
    } else if (actSpeed_state != 3) {
      actSpeed_state = 3;
      if (eng.svc->errSet) eng.svc->errSet(456, 23, 0);
    }
    if (gps_dir_monitor(&dirMonState, actLong, actLat, actDir)) {
      actDir_state = 2;
    } else if (actDir_state != 3) {
      actDir_state = 3;
      if (eng.svc->errSet) eng.svc->errSet(456, 24, 0);
    }
  }
  gpsIPolState.lon = actLong;
  gpsIPolState.lat = actLat;
  gpsIPolState.heading = actDir;
  gpsIPolState.speed = actSpeed;
  gpsIPolState.newFix = newFix ? 1 : 0;
  gpsIPolState.usable = (actSpeed_state == 2 && actDir_state == 2) ? 1 : 0;
  if (gpsIPolState.usable && eng.svc->errClear) eng.svc->errClear(456);
  gpsInterPol(&gpsIPolState, 1.0f, nullptr, nullptr);
  // Before the first position the trigger's distance is only its start value 0: it
  // would arm on it and fire at the first real fix far away.
  if (!sig_is_valid(actLong_state) || !sig_is_valid(actLat_state)) return 0;
  uint8_t r = gpsTriggerCalc(&triggerState, &gpsIPolState);
  publish();
  return r;
}

float getGpsActDist2trig(void) {
  return pubPosOk.load(std::memory_order_relaxed) ? pubDist.load(std::memory_order_relaxed) : 0.0f;
}
float getGpsActLongDist2trig(void) {
  return pubSpdOk.load(std::memory_order_relaxed) ? std::fabs(pubAlong.load(std::memory_order_relaxed)) : 0.0f;
}
float getGpsActVertDist2trig(void) {
  return pubSpdOk.load(std::memory_order_relaxed) ? pubCross.load(std::memory_order_relaxed) : 0.0f;
}
