// GPS geometry, the extrapolator, the trigger's passes and the lap trigger's speed and
// heading supervision. The expected figures were worked out separately with Python's
// math module from the same formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <cmath>
#include <string>
#include <vector>

#include "modules/awm/tests/awm_test.h"
#include "modules/lap/lap.h"

using namespace awmtest;

namespace {

// The watched point; near the equator so that f32 degrees resolve centimetres.
constexpr float kLon = 1.0f, kLat = 1.0f;
constexpr double kR = 6378137.0, kK = 0.017453292;

// Car position east / north metres from the point.
void at(double east, double north, float* lon, float* lat) {
  *lat = (float)(kLat + std::asin(north / kR) / kK);
  *lon = (float)(kLon + std::asin(east / (kR * std::cos(kLat * kK))) / kK);
}

class GpsTrigger : public ::testing::Test {
 protected:
  awm_services_t svc;
  void SetUp() override {
    freshEngine();
    svc = fakeServices();
    awm_engine_restart(&svc);
  }
  int count(const std::string& e) { return (int)std::count(fake().errors.begin(), fake().errors.end(), e); }
  uint8_t step(double east, double north, float speed, float heading) {
    float lon, lat;
    at(east, north, &lon, &lat);
    return getGpsTrigger(lon, lat, speed, heading);
  }
};

TEST_F(GpsTrigger, DistanceAndExtrapolatorFigures) {
  EXPECT_NEAR(gps_distCalc_sqr(48.0f, 0.0f, 48.0f, 0.0001f), 55.4835f, 0.02f);
  EXPECT_NEAR(gps_rad2deg(gps_deg2rad(90.0f)), 90.0f, 1e-4f);

  gps_interpol_state_t e;
  gpsInterPolInit(&e, 0.01f);
  float la = 9, lo = 9;
  e.usable = 1;
  gpsInterPol(&e, 1.0f, &la, &lo);  // usable but no fix taken with it yet
  EXPECT_EQ(la, 0.0f);
  EXPECT_EQ(lo, 0.0f);
  e.usable = 0;
  e.lat = kLat;
  e.lon = kLon;
  gpsInterPol(&e, 1.0f, &la, &lo);  // not usable: the last fix
  EXPECT_EQ(la, kLat);
  EXPECT_EQ(lo, kLon);

  e.heading = 90.0f;
  e.speed = 36.0f;
  e.newFix = e.usable = 1;
  gpsInterPol(&e, 1.0f, nullptr, nullptr);
  EXPECT_NEAR(e.east, 10.0f, 1e-4f);
  EXPECT_NEAR(e.north, 0.0f, 1e-4f);
  e.newFix = 0;
  for (int k = 0; k <= 10; k++) {
    gpsInterPol(&e, 1.0f, &la, &lo);
    EXPECT_NEAR(std::sqrt(gps_distCalc_sqr(kLat, kLon, la, lo)), 0.1 * k, 0.02) << k;
  }

  gps_trigger_state_t t;
  gpsTriggerInit(&t, kLon, kLat, 15.0f);
  at(-5, 0, &e.lon, &e.lat);
  e.newFix = 1;
  gpsInterPol(&e, 1.0f, nullptr, nullptr);
  EXPECT_EQ(gpsTriggerCalc(&t, &e), 0);
  EXPECT_NEAR(t.closing, -10.0f, 1e-3f);
  EXPECT_NEAR(t.alongDist, 5.0f, 0.02f);
  EXPECT_NEAR(t.crossDist, 0.0f, 0.02f);
  EXPECT_EQ(t.state, 1u);
  EXPECT_EQ(gpsTriggerCalc(nullptr, &e), 0);
  EXPECT_EQ(gpsTriggerCalc(&t, nullptr), 0);
}

// gps_distCalc_sqr and the extrapolator's displacement against the same formulas in
// Python's math module, over positions from the equator to the poles and across the
// date line.
TEST_F(GpsTrigger, GeometryMatchesAnIndependentReimplementation) {
  const char* ref = R"PY(
import math, sys
R, K = 6378137.0, 0.017453292
for line in sys.stdin:
    lat1, lon1, lat2, lon2, spd, head = map(float, line.split())
    x = math.sin(K * (lon1 - lon2)) * math.cos(K * lat1) * R
    y = math.sin(K * (lat1 - lat2)) * R
    e = spd * 0.2777778 * math.sin(K * head)
    n = spd * 0.2777778 * math.cos(K * head)
    print("%.9g %.9g %.9g" % (x * x + y * y, e, n))
)PY";
  std::string in;
  std::vector<std::array<float, 6>> cases;
  for (int i = 0; i < 200; i++) {
    float lat1 = -89.0f + (float)((i * 37) % 179), lon1 = -180.0f + (float)((i * 53) % 360);
    float lat2 = lat1 + 0.001f * (float)(i % 7 - 3), lon2 = lon1 + 0.002f * (float)(i % 5 - 2);
    float spd = (float)(i % 300), head = (float)((i * 29) % 360);
    cases.push_back({lat1, lon1, lat2, lon2, spd, head});
    char b[160];
    snprintf(b, sizeof b, "%.9g %.9g %.9g %.9g %.9g %.9g\n", lat1, lon1, lat2, lon2, spd, head);
    in += b;
  }
  std::istringstream out(runPython(ref, in));
  for (const auto& c : cases) {
    double d2, e, n;
    ASSERT_TRUE(out >> d2 >> e >> n);
    EXPECT_NEAR(gps_distCalc_sqr(c[0], c[1], c[2], c[3]), d2, 1e-4 * d2 + 1e-3) << c[0] << " " << c[1];
    gps_interpol_state_t s;
    gpsInterPolInit(&s, 0.01f);
    s.lat = c[0];
    s.lon = c[1];
    s.speed = c[4];
    s.heading = c[5];
    s.newFix = s.usable = 1;
    gpsInterPol(&s, 1.0f, nullptr, nullptr);
    EXPECT_NEAR(s.east, e, 1e-3) << c[5];
    EXPECT_NEAR(s.north, n, 1e-3) << c[5];
  }
}

// Dead reckoning from one fix 5 m before the point: the along-track distance shrinks by
// 0.1 m per call, the trigger fires when it drops below 0.1 m, and only once although
// the reckoned position passes just beyond the line in the next calls.
TEST_F(GpsTrigger, DeadReckoningFiresOncePerPass) {
  initGpsTrigger(kLon, kLat, 15.0f, 1, 1);
  EXPECT_EQ(step(-5, 0, 36.0f, 90.0f), 0);
  float prev = getGpsActLongDist2trig();
  EXPECT_NEAR(prev, 5.0f, 0.02f);
  int fires = 0, fireCall = -1;
  for (int call = 1; call < 400; call++) {
    uint8_t r = step(-5, 0, 36.0f, 90.0f);  // the same fix: no new fix
    float along = getGpsActLongDist2trig();
    if (fires == 0) {
      EXPECT_NEAR(prev - along, 0.1f, 1e-3f) << call;
      EXPECT_EQ(r, along < 0.1f ? 1 : 0) << call << " along " << along;
    }
    prev = along;
    if (r) {
      fires++;
      fireCall = call;
    }
  }
  EXPECT_EQ(fires, 1);
  EXPECT_NEAR(fireCall, 50, 1);
}

struct Pass {
  const char* name;
  bool speedCfg;
  std::vector<std::pair<double, double>> pos;  // east, north of the point
  std::vector<int> fired;                      // per fix
};

TEST_F(GpsTrigger, PassesOfThePoint) {
  const Pass rows[] = {
      {"closest approach without speed", false, {{0, -30}, {0, -12}, {0, -8}, {0, -9}}, {0, 0, 0, 1}},
      {"passing at 18 m without speed", false, {{-30, 18}, {-10, 18}, {0, 18}, {10, 18}, {30, 18}}, {0, 0, 0, 0, 0}},
      {"passing at 18 m with speed", true, {{-30, 18}, {-10, 18}, {0, 18}, {10, 18}, {30, 18}}, {0, 0, 0, 0, 0}},
      {"armed, then 20 m away", true, {{-10, 0}, {-20, 0}}, {0, 1}},
      {"crossing on fixes, re-armed beyond 1.3 r", true,
       {{-30, 1}, {-10, 1}, {-3, 1}, {3, 1}, {10, 1}, {25, 1}, {-30, 1}, {-10, 1}, {3, 1}},
       {0, 0, 0, 1, 0, 0, 0, 0, 1}},
  };
  for (const Pass& r : rows) {
    initGpsTrigger(kLon, kLat, 15.0f, r.speedCfg, r.speedCfg);
    for (size_t i = 0; i < r.pos.size(); i++)
      EXPECT_EQ(step(r.pos[i].first, r.pos[i].second, r.speedCfg ? 36.0f : NAN, r.speedCfg ? 90.0f : NAN),
                r.fired[i])
          << r.name << " fix " << i;
  }
}

TEST_F(GpsTrigger, StuckHeadingOrSpeedIsReportedOnceAndClearedWhenPlausible) {
  struct Row {
    const char* name;
    float speed, heading;
    const char* err;
  } rows[] = {{"heading 0.0 while driving east", 36.0f, 0.0f, "set 456 24 0"},
              {"speed 0.0 while driving east", 0.0f, 90.0f, "set 456 23 0"}};
  for (const Row& r : rows) {
    fake().errors.clear();
    initGpsTrigger(kLon, kLat, 15.0f, 1, 1);
    for (int m = -200; m <= -140; m++) step(m, 0, r.speed, r.heading);
    EXPECT_EQ(count(r.err), 1) << r.name;
    EXPECT_EQ(count("set 456 23 0") + count("set 456 24 0"), 1) << r.name;
    EXPECT_EQ(getGpsActLongDist2trig(), 0.0f) << r.name;  // position only now
    EXPECT_NEAR(getGpsActDist2trig(), 140.0f, 0.1f) << r.name;
    fake().errors.clear();
    for (int m = -139; m <= -130; m++) step(m, 0, 36.0f, 90.0f);
    EXPECT_GE(count("clear 456"), 1) << r.name;
    EXPECT_EQ(fake().errors.back(), "clear 456") << r.name;
    EXPECT_NEAR(getGpsActLongDist2trig(), 130.0f, 0.1f) << r.name;
  }
}

TEST_F(GpsTrigger, NoLapAtTheFirstFixFarAway) {
  for (int cfg = 0; cfg < 2; cfg++) {
    initGpsTrigger(kLon, kLat, 15.0f, cfg, cfg);
    for (int i = 0; i < 5; i++) EXPECT_EQ(getGpsTrigger(NAN, NAN, NAN, NAN), 0);
    EXPECT_EQ(getGpsTrigger(NAN, kLat, 36.0f, 90.0f), 0);  // latitude alone is no position
    initGpsTrigger(0.0f, 0.0f, 15.0f, cfg, cfg);  // no point configured
    for (int i = 0; i < 5; i++) EXPECT_EQ(getGpsTrigger(0.0f, 0.0f, 0.0f, 0.0f), 0);  // no fix yet
    EXPECT_EQ(getGpsActDist2trig(), 0.0f);
    EXPECT_EQ(step(-500, 0, 36.0f, 90.0f), 0) << cfg;  // the first fix, far from 0/0
    EXPECT_EQ(step(-500, 0, 36.0f, 90.0f), 0) << cfg;
    EXPECT_EQ(step(-494, 0, 36.0f, 90.0f), 0) << cfg;
  }
}

TEST_F(GpsTrigger, NaNAndUnconfiguredInputs) {
  initGpsTrigger(kLon, kLat, 15.0f, 0, 0);
  EXPECT_EQ(getGpsActDist2trig(), 0.0f);  // nothing received yet
  EXPECT_EQ(getGpsTrigger(NAN, NAN, NAN, NAN), 0);
  EXPECT_EQ(getGpsActDist2trig(), 0.0f);
  step(0, -10, 36.0f, 90.0f);  // speed and heading not configured: ignored
  EXPECT_NEAR(getGpsActDist2trig(), 10.0f, 0.05f);
  EXPECT_EQ(getGpsActLongDist2trig(), 0.0f);
  EXPECT_TRUE(fake().errors.empty());
  uint32_t s = 0;
  sig_set_valid(&s);
  EXPECT_EQ(s, 2u);
  s = 1;
  sig_set_valid(&s);
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(sig_is_valid(1), 0);
  EXPECT_EQ(sig_is_valid(3), 1);
}

}  // namespace
