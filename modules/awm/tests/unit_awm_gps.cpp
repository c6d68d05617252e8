// GPS module (0x17): point distances and their 1000 m limit, the passed pulse, lap
// segments by mode and count, stored points by store-input edges and NV element 19,
// the start-up and power-good gate, extrapolation off without speed, refused
// sub-channels and a zero quantisation divisor.
#include <cmath>
#include <cstring>

#include "modules/awm/modules/vehicle/awm_gps.h"
#include "modules/awm/tests/logic_test.h"
#include "modules/lap/lap.h"

using namespace awmtest;

namespace {

// Every input gets its own address, and feed() sends a value to the same address that the fixture
// maps, so two equal addresses would mix up two inputs.
constexpr uint32_t kLat = 0x100, kLon = 0x104, kSpeed = 0x108, kHead = 0x10C, kStore = 0x110;
// With kR in metres and kK in radians per degree, one degree of latitude is about 111319 m.
constexpr double kR = 6378137.0, kK = 0.017453292;

// Degrees north / east of (1, 1) for metres.
float latOf(double north) { return (float)(1.0 + std::asin(north / kR) / kK); }
// A parallel is shorter than a meridian, so the east offset is divided by cos(1 degree). A float
// near 1.0 has steps of about 1.2e-7 degrees, some 13 mm on the ground, hence the tolerances in
// the distance checks.
float lonOf(double east) { return (float)(1.0 + std::asin(east / (kR * std::cos(1.0 * kK))) / kK); }

// One VC of type 0x17 whose position comes from the gateway. Dataset fields and points are set
// first, then start(), then at() or feed() with a step() to let the module work on the new input,
// and only then are the sub-channels read.
struct Gps : Logic {
  Ds d{0, nullptr, 0};
  explicit Gps(bool speed = false, bool keepNv = false) : Logic(keepNv) {
    d = add(0x17);
    d.gw("lat", kLat, AWM_F32).gw("lon", kLon, AWM_F32);
    // Without this mapping the module has no speed or heading input, which is the case that must
    // not extrapolate.
    if (speed) d.gw("speed", kSpeed, AWM_F32).gw("heading", kHead, AWM_F32);
    d.set("timeFactor", 1.0);
    d.set("storeAddr", kStore, 0).set("storeB", 1, 0).set("storeF", 1, 0).set("storeType", AWM_F32, 0);
    d.set("storeRadius", 15, 0);
  }
  void point(int j, double east, double north, double radius = 15) {
    d.set("segLat", latOf(north), (uint16_t)j).set("segLon", lonOf(east), (uint16_t)j).set("segRadius", radius,
                                                                                          (uint16_t)j);
  }
  // Only feeds the two inputs; nothing is calculated before the next step().
  void at(double east, double north) {
    feed(kLat, latOf(north));
    feed(kLon, lonOf(east));
  }
  uint16_t u16(uint32_t sc) {
    uint16_t v;
    memcpy(&v, measure(0, sc), 2);
    return v;
  }
  uint8_t u8(uint32_t sc) { return *measure(0, sc); }
  float f32(uint32_t sc) { return rdF(measure(0, sc)); }
};

TEST(GpsModule, DistanceInDecimetresAndResetBeyond1000m) {
  Gps g;
  g.point(0, 0, 0);
  g.start();
  // 500 m south of point 0 gives 5000 decimetres on sub-channel 0x82.
  g.at(0, -500);
  g.step();
  EXPECT_NEAR(g.u16(0x82), 5000, 2);
  // 1000.5 m would be 10005 decimetres, but beyond the limit the output goes to its idle value of
  // 10000.
  g.at(0, -1000.5);
  g.step();
  EXPECT_EQ(g.u16(0x82), 10000);
  EXPECT_EQ(g.u16(0x83), 10000);  // not configured
  EXPECT_EQ(g.u16(0x40), 10000);  // stored point 0 at 0.0/0.0
}

TEST(GpsModule, PassedPulseAndLapSegmentsByModeAndCount) {
  Gps g;
  g.point(11, 0, 0);
  g.point(12, 0, 200);
  g.start();
  awm_0x17_gpsSetSegmentTriggerMode(1, 12);
  (void)awm_0x08_lapfunc_getGpsSegmentTrigger();
  // Metres north of the point: outside the 15 m radius, then 12 m and 8 m away, and at last 9 m,
  // the first growing distance. The pulse belongs to that fourth step.
  const double approach[] = {-30, -12, -8, -9};
  for (double n : approach) {
    g.at(0, n);
    g.step();
  }
  // fired in this call (N): 1 in N ... N + 3
  EXPECT_EQ(g.u8(0x50 + 11), 1);
  // The trigger is reported as point index plus one, so point 11 reads as 12 and 0 means no
  // trigger.
  EXPECT_EQ(awm_0x08_lapfunc_getGpsSegmentTrigger(), 12);
  for (int k = 1; k <= 3; k++) {
    g.step();
    EXPECT_EQ(g.u8(0x50 + 11), 1) << k;
  }
  g.step();
  EXPECT_EQ(g.u8(0x50 + 11), 0);
  for (double n : approach) {
    g.at(0, 200 + n);
    g.step();
  }
  EXPECT_EQ(g.u8(0x50 + 12), 1);
  EXPECT_EQ(awm_0x08_lapfunc_getGpsSegmentTrigger(), 0);  // index 12 is not below the count
  // The mode and count are set without naming a VC, so they are put back here for the tests that
  // follow.
  awm_0x17_gpsSetSegmentTriggerMode(0, 0);
}

TEST(GpsModule, StoreInputEdgesStoreThePositionInNv) {
  {
    // This scope ends the first instance before another one starts on the same NV memory.
    Gps g;
    g.start();
    EXPECT_TRUE(hasLog(g.startLogs, "awm_0x17_gps_ini: repaired nv object (9)")) << dump(g.startLogs);
    g.at(30, 40);
    g.feed(kStore, 1.0);  // 1 at the first valid sample: no edge
    g.step();
    EXPECT_EQ(g.f32(0x10), 0.0f);
    // Each step at another place: the stored point tells which step stored.
    const struct {
      // The level starts at 1. 0.4 counts as low and 0.6 as high, so only the second entry is a
      // rising edge; it falls at 42 m north.
      double v;
      bool stores;
    } levels[] = {{0.4, false}, {0.6, true}, {0.0, false}, {0.4, false}};
    float want = 0.0f;
    double north = 40;
    for (auto& l : levels) {
      north += 1;
      g.at(30, north);
      g.feed(kStore, l.v);
      g.step();
      if (l.stores) want = latOf(north);
      EXPECT_EQ(g.f32(0x10), want) << l.v;
    }
    EXPECT_FLOAT_EQ(g.f32(0x20), lonOf(30));
    // Back at the place of the edge the distance is 0; a point stored at the last place, 44 m,
    // would give 20 decimetres.
    g.at(30, 42);
    g.step();
    EXPECT_NEAR(g.u16(0x40), 0, 1);
  }
  Gps again(false, true);  // the same NV memory
  again.start();
  EXPECT_FALSE(hasLog(again.startLogs, "repaired nv object (0)")) << dump(again.startLogs);
  EXPECT_FLOAT_EQ(again.f32(0x10), latOf(42));
  EXPECT_FLOAT_EQ(again.f32(0x20), lonOf(30));
}

TEST(GpsModule, NothingChangesBefore2000msOrWithoutPowerGood) {
  Gps g;
  g.point(0, 0, 0);
  g.start();
  fake().appl = {1, 0};
  g.at(0, -100);
  g.step();
  EXPECT_EQ(g.u16(0x82), 10000);
  EXPECT_EQ(g.f32(0), 0.0f);
  fake().appl = {3, 0};
  // The time condition is met now, so power-good alone holds the module back.
  lnv().pwrGood = 0;
  g.step();
  EXPECT_EQ(g.u16(0x82), 10000);
  lnv().pwrGood = 1;
  g.step();
  EXPECT_NEAR(g.u16(0x82), 1000, 2);
}

TEST(GpsModule, WithoutSpeedTheOutputsFollowTheFixes) {
  Gps g;
  g.start();
  g.at(10, 20);
  g.step(3);
  EXPECT_EQ(g.f32(0), latOf(20));
  EXPECT_EQ(g.f32(1), lonOf(10));
}

TEST(GpsModule, WithSpeedAndHeadingThePositionIsExtrapolated) {
  Gps g(true);
  g.start();
  g.feed(kSpeed, 36.0);
  g.feed(kHead, 90.0);
  g.at(0, 0);
  g.step();
  // Three fixes, each 1 m further east, make the movement agree with the heading of 90 degrees
  // before the fixes stop.
  g.at(1, 0);  // a second fix: moving, speed and heading plausible
  g.step();
  g.at(2, 0);
  g.step();
  // 36 km/h is 10 m/s, or 0.1 m in a 10 ms call, so ten calls add 1 m.
  g.step(10);  // 0.1 m per call east of the last fix
  float la = g.f32(0), lo = g.f32(1);
  EXPECT_NEAR(std::sqrt(gps_distCalc_sqr(latOf(0), lonOf(2), la, lo)), 1.0, 0.05);
  // The distance has no direction, so this checks that the way went east.
  EXPECT_GT(lo, lonOf(2));
}

TEST(GpsModule, RefusedSubChannels) {
  Gps g;
  g.start();
  logs();
  for (uint32_t sc : {2u, 0x0Fu, 0x1Au, 0x2Fu, 0x3Cu, 0x4Fu, 0xB4u, 0xFFu}) {
    uintptr_t va = 0;
    awm_0x17_gps_setupmeas(vcAddr(0, sc), 3, &va);
    EXPECT_EQ(va, awm_error_toggle_addr()) << sc;
    EXPECT_TRUE(hasLog(logs(), fmt("awm_0x17_gps_setupmeas: invalid subchannel (%u) measurement request", sc)))
        << sc;
  }
  // Several of these lie right beside a refused number: 1 and 2, 0x19 and 0x1A, 0xB3 and 0xB4.
  for (uint32_t sc : {0u, 1u, 0x19u, 0x29u, 0x39u, 0x49u, 0x81u, 0xB3u}) {
    uintptr_t va = 0;
    awm_0x17_gps_setupmeas(vcAddr(0, sc), 3, &va);
    EXPECT_NE(va, awm_error_toggle_addr()) << sc;
  }
}

TEST(GpsModule, ZeroDivisorConvertsAsIdentity) {
  Gps g;
  g.d.gw("lat", kLat, AWM_F32, 2.0f, 5.0f);
  uint8_t* r = g.d.p + fieldOf(0x17, "lat").offset;
  float zero = 0.0f;
  // Byte 28 of the input record holds the divisor. It must be zeroed before start(), where the
  // conversion is worked out; the 2 and 5 given above must then have no effect, and 1.5 comes out
  // as 1.5.
  memcpy(r + 28, &zero, 4);
  g.start();
  EXPECT_TRUE(hasLog(g.startLogs, "awm_man_quant2fact_offs: quantisation parameter F is 0.0 !!!"))
      << dump(g.startLogs);
  g.feed(kLat, 1.5);
  g.feed(kLon, 2.5);
  g.step();
  EXPECT_EQ(g.f32(0), 1.5f);
  EXPECT_EQ(g.f32(1), 2.5f);
}

}  // namespace
