// Fuzz target of the GPS geometry: random sequences of (longitude, latitude, speed,
// heading) as raw f32 words (NaN, infinities, poles, the date line and all) into the
// lap trigger, a point trigger with its extrapolator, and the monitors. Byte 0 picks
// which inputs are configured, bytes 1-12 the point and radius.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "modules/awm/awm_man.h"
#include "modules/lap/lap.h"

namespace {
float word(const uint8_t* p) {
  float f;
  memcpy(&f, p, 4);
  return f;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static awm_services_t svc;
  static bool ready = false;
  if (!ready) {
    svc = awm_default_services;
    svc.errSet = [](uint32_t, uint32_t, uint8_t) { return 0; };
    svc.errClear = [](uint32_t) { return 0; };
    awm_engine_restart(&svc);
    ready = true;
  }
  if (size < 13) return 0;
  float plon = word(data + 1), plat = word(data + 5), radius = word(data + 9);
  initGpsTrigger(plon, plat, radius, data[0] & 1, (data[0] >> 1) & 1);
  gps_trigger_state_t t;
  gps_interpol_state_t e;
  gps_monitor_state_t m;
  gpsTriggerInit(&t, plon, plat, radius);
  gpsInterPolInit(&e, 0.01f);
  gps_mon_init(&m);
  for (size_t o = 13; o + 16 <= size; o += 16) {
    float lon = word(data + o), lat = word(data + o + 4), spd = word(data + o + 8), head = word(data + o + 12);
    getGpsTrigger(lon, lat, spd, head);
    (void)getGpsActDist2trig();
    (void)getGpsActLongDist2trig();
    (void)getGpsActVertDist2trig();
    e.lon = lon;
    e.lat = lat;
    e.speed = spd;
    e.heading = head;
    e.newFix = (uint8_t)(o / 16 % 2);
    e.usable = (uint8_t)(gps_dir_monitor(&m, lon, lat, head) & gps_speed_monitor(&m, lon, lat, spd));
    float la, lo;
    gpsInterPol(&e, (data[0] & 4) ? 1.0f : spd, &la, &lo);
    (void)gpsTriggerCalc(&t, &e);
    (void)gps_distCalc_sqr(lat, lon, la, lo);
  }
  return 0;
}
