// The built default bundle in this process, on the program's render manager "dave2d"
// and the engine's manual clock, fed the program's events by hand: the boot logo held
// for exactly 2 s, then the status strip (alarms invisible at state 0, the radar
// temperature box at its limit with hysteresis) and the instrument slots switched by
// the overlay parameters.
#include <ftw.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui/bundle/tests/bundle_install.h"
#include "gui/bundle/tests/bundle_layout.h"
#include "gui/harness/harness.h"
#include "gui/widgets/tests/boot_logo.h"
#include "platform/testsupport/wox_proc.h"

namespace {

using namespace bundle_layout;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
char g_removeAtExit[4096];

// The test process's device folder, with the bundle copied into it (a few MB): removed
// when the process ends.
const std::string& deviceDir() {
  static std::string dir = [] {
    woxJoinNamespace("bundle");
    std::string d = woxMakeDeviceDir("bundle");
    if (!d.empty() && d.size() < sizeof g_removeAtExit && !getenv("WOX_KEEP_DEVICE")) {
      memcpy(g_removeAtExit, d.c_str(), d.size() + 1);
      atexit([] { nftw(g_removeAtExit, removeEntry, 16, FTW_DEPTH | FTW_PHYS); });
    }
    return d;
  }();
  return dir;
}

// The events the program sends, laid out as it sends them.
#pragma pack(push, 1)
struct SysStates {
  float egoSpeed, egoYawRate;
  uint32_t cameraState, radarState;
  int8_t camTemp, radarTemp;
  uint8_t testMode, unused;
};
struct Car {
  float dx, dy, vx, tto, rtg;
  uint8_t idx, lane, valid, oid;
};
struct OverlayParameters {
  float cam2radar, offZabs, offZscaling, colYelThrs, colRedThrs, ovtkTTO, ovtkDropMaxDist, ovtkDropMinAngle;
  uint16_t hideTempErrThrs;
  uint8_t ovtkTOFFD, ovtkPos, ovtkSize, gaugeL, gaugeR, markerShape;
};
#pragma pack(pop)
const char* const kSysStates =
    "4f1 ZRV_EgoVehSpeed 4f1 ZRV_EgoYawRate 4u1 cameraState 4u1 radarState 1s1 camTemp 1s1 radarTemp 1u1 "
    "NUVIK_TESTMODE";
const char* const kCar =
    "4f1 carDX 4f1 carDY 4f1 carVX 4f1 carTTO 4f1 carRTG 1u1 carIdx 1u1 carLane 1u1 carValid 1u1 OID";
const char* const kOverlayParameters =
    "4f1 cam2radar 4f1 offZabs 4f1 offZscaling 4f1 colYelThrs 4f1 colRedThrs 4f1 ovtkTTO 4f1 ovtkDropMaxDist "
    "4f1 ovtkDropMinAngle 2u1 hideTempErrThrs 1u1 ovtkTOFFD 1u1 ovtkPos 1u1 ovtkSize 1u1 gaugeL 1u1 gaugeR "
    "1u1 markerShape";

std::unique_ptr<gui_harness::Harness> open() {
  const std::string dir = deviceDir() + "/Vexil";
  // The script's channel leads nowhere: no program listens in this test.
  copyDefaultBundle(dir, "qvout-" + std::to_string(getpid()));
  gui_harness::Options o;
  o.manual_clock = true;
  std::string err;
  auto h = gui_harness::Harness::create(dir + "/NUVIK.gapp", o, &err);
  EXPECT_TRUE(h) << err;
  if (h) {
    EXPECT_TRUE(h->settle());
  }
  return h;
}

Shot frameOf(const gui_harness::Harness& h) {
  Shot f;
  f.w = h.width();
  f.h = h.height();
  f.px = h.frame();
  return f;
}

// The overlay applies what changed at most once per frame period of the application
// (60 frames a second); the clock moves on by one before each event sent with `paced`,
// so that it shows at once.
constexpr int kFrameMs = 17;

void sendStates(gui_harness::Harness& h, uint32_t radar, uint32_t camera, int8_t radarTemp, int8_t camTemp,
                float speed = 0.0f, bool paced = true) {
  if (paced) {
    ASSERT_TRUE(h.advance(kFrameMs));
  }
  SysStates s{speed, 0.0f, camera, radar, camTemp, radarTemp, 0, 0};
  ASSERT_EQ(0, h.send("sysStates", kSysStates, &s, (int)sizeof s));
  ASSERT_TRUE(h.settle());
}

void sendGauges(gui_harness::Harness& h, uint8_t left, uint8_t right) {
  ASSERT_TRUE(h.advance(kFrameMs));
  OverlayParameters p{-0.0755f, 20, 0, 10, 20, 1, 10, 25, 65535, 10, 0, 0, left, right, 0};
  ASSERT_EQ(0, h.send("overlayParameters", kOverlayParameters, &p, (int)sizeof p));
  ASSERT_TRUE(h.settle());
}

// Past the boot logo: the clock at 2 s, and the timer's switch to "main" taken.
bool toMain(gui_harness::Harness& h) {
  return h.advance(2000) && woxWaitUntil([&] { return h.count_event("timer.boot") == 1; }, 20000) && h.settle();
}

// One burst: the four cars (dx of each, 0 for an invalid one), then the update.
void sendCars(gui_harness::Harness& h, const float (&dx)[4], bool paced = true, const float (&dy)[4] = {}) {
  if (paced) {
    ASSERT_TRUE(h.advance(kFrameMs));
  }
  for (uint8_t i = 0; i < 4; i++) {
    Car c{dx[i], dy[i], 0.0f, 5.0f, 1.0f, i, 1, (uint8_t)(dx[i] != 0.0f), i};
    ASSERT_EQ(0, h.send("updateCarData", kCar, &c, (int)sizeof c));
  }
  ASSERT_EQ(0, h.send("updateOverlay"));
  ASSERT_TRUE(h.settle());
}

// The columns of the rectangle that hold light pixels: the width of a white text.
int lightWidth(const Shot& f, const Rect& r) {
  int first = -1, last = -1;
  for (int x = r.x0; x < r.x1; x++)
    if (f.light({x, r.y0, x + 1, r.y1}) > 0) {
      if (first < 0) first = x;
      last = x;
    }
  return first < 0 ? 0 : last - first + 1;
}

TEST(DefaultBundle, BootLogoIsHeldForTwoSeconds) {
  deviceDir();
  const std::vector<uint32_t> logo = drawnBootLogo();
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_STREQ(h->render()->name, "dave2d");
  auto isLogo = [&] {
    std::vector<uint32_t> f = h->frame();
    if (f.size() != logo.size()) return false;
    for (size_t i = 0; i < f.size(); ++i)
      if ((f[i] & 0xFFFFFF) != (logo[i] & 0xFFFFFF)) return false;
    return true;
  };
  // From the start up to the last millisecond before 2 s the display shows the logo,
  // whatever the program sends meanwhile.
  EXPECT_TRUE(isLogo());
  sendStates(*h, 4, 1, -40, 25, 0.0f, false);
  for (int ms : {500, 500, 500, 499}) {
    ASSERT_TRUE(h->advance(ms));
    EXPECT_TRUE(isLogo()) << "before 2 s";
  }
  EXPECT_EQ(h->count_event("timer.boot"), 0);
  // At 2 s the timer is due; its thread sees the clock's new time within a moment.
  ASSERT_TRUE(h->advance(1));
  ASSERT_TRUE(woxWaitUntil([&] { return h->count_event("timer.boot") == 1; }, 20000));
  ASSERT_TRUE(h->settle());
  EXPECT_FALSE(isLogo());
  // The driver's screen: the video area transparent, the alarms of the states sent.
  Shot f = frameOf(*h);
  EXPECT_EQ(f.px[(size_t)100 * 800 + 100] >> 24, 0u);
  EXPECT_EQ(f.rgb(kRadarAlarmBox.x, kRadarAlarmBox.y), kOrange);
  for (auto& l : h->log())
    if (l.find("ERROR") != std::string::npos) ADD_FAILURE() << l;
}

TEST(DefaultBundle, StatusStripFollowsStatesAndTemperature) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(toMain(*h));
  // The alarms show while their state is not 0 and are invisible at 0 (the
  // transparent video area shows through); the state's meaning is written on them.
  struct Case {
    uint32_t radar, camera;
    bool radarShown, cameraShown;
  } cases[] = {{4, 1, true, true}, {0, 1, false, true}, {2, 0, true, false}, {0, 0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("radar " + std::to_string(c.radar) + " camera " + std::to_string(c.camera));
    sendStates(*h, c.radar, c.camera, 25, 30);
    Shot f = frameOf(*h);
    if (c.radarShown) {
      EXPECT_EQ(f.rgb(kRadarAlarmBox.x, kRadarAlarmBox.y), kOrange);
      EXPECT_GT(f.count(kRadarAlarmText, kBlack), 20);
    } else {
      EXPECT_EQ(f.opaque(kRadarAlarm), 0);
    }
    if (c.cameraShown) {
      EXPECT_EQ(f.rgb(kCameraAlarmBox.x, kCameraAlarmBox.y), kYellow);
      EXPECT_GT(f.count(kCameraAlarmText, kBlack), 20);
    } else {
      EXPECT_EQ(f.opaque(kCameraAlarm), 0);
    }
    // The camera temperature's label is always there.
    EXPECT_GT(f.light(kCameraTemp), 20);
  }
  // The program sends the states every 10 ms: unchanged ones redraw nothing.
  sendStates(*h, 0, 0, 25, 30);
  h->clear_events();
  sendStates(*h, 0, 0, 25, 30);
  EXPECT_EQ(h->count_event("sysStates"), 1);
  EXPECT_EQ(h->count_event("gre.redraw"), 0);
  // The radar temperature box takes its upper colours at 120, keeps them within the
  // hysteresis of 2 and leaves them below 118.
  struct Temp {
    int8_t t;
    uint32_t bg;
  } temps[] = {{119, kBoxNormal}, {120, kBoxUpper}, {119, kBoxUpper}, {118, kBoxUpper}, {117, kBoxNormal}};
  for (const Temp& t : temps) {
    sendStates(*h, 4, 1, t.t, 30);
    EXPECT_EQ(frameOf(*h).rgb(kRadarTempBg.x, kRadarTempBg.y), t.bg) << (int)t.t;
  }
}

TEST(DefaultBundle, OverlayParametersSelectTheInstruments) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(toMain(*h));
  sendStates(*h, 4, 1, 25, 30);
  struct Case {
    uint8_t left, right;
  } cases[] = {{0, 0}, {1, 0}, {0, 7}, {2, 1}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("gaugeL " + std::to_string(c.left) + " gaugeR " + std::to_string(c.right));
    sendGauges(*h, c.left, c.right);
    Shot f = frameOf(*h);
    if (c.left == 0) EXPECT_GT(f.opaque(kSpeedGauge), 1000);
    else EXPECT_EQ(f.opaque(kSpeedGauge), 0);
    if (c.right == 0) EXPECT_GT(f.opaque(kGapBar), 1000);
    else EXPECT_EQ(f.opaque(kGapBar), 0);
  }
}

// The gap bar shows the nearest valid car's distance (full scale without one); the
// speed gauge's text follows the ego speed.
TEST(DefaultBundle, InstrumentsFollowTheFeed) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(toMain(*h));
  struct Case {
    const char* what;
    float dx[4];
    uint32_t block[3];
  } cases[] = {
      {"nearest 60 m: five lit, the lowest in the lower area", {-100, -60, 0, -80}, {kRedBlock, kGreenBlock, kGreenBlock}},
      {"nearest 20 m: the lowest lit as the last", {-100, -60, -20, 0}, {kRedMark, kUnlitGreen, kUnlitGreen}},
      {"no valid car: full scale", {0, 0, 0, 0}, {kRedBlock, kGreenBlock, kGreenBlock}},
      {"an invalid near car is left out", {0, -30, 0, 0}, {kRedBlock, kGreenMark, kUnlitGreen}},
  };
  for (const Case& c : cases) {
    sendCars(*h, c.dx);
    Shot f = frameOf(*h);
    for (int b = 0; b < 3; b++)
      EXPECT_EQ(f.rgb(kGapBlock[b].x, kGapBlock[b].y), c.block[b]) << c.what << ", block " << b;
  }
  sendStates(*h, 4, 1, 25, 30, 0.0f);
  int narrow = lightWidth(frameOf(*h), kSpeedText);
  sendStates(*h, 4, 1, 25, 30, 120.0f);
  int wide = lightWidth(frameOf(*h), kSpeedText);
  EXPECT_GT(narrow, 20);
  EXPECT_GT(wide, narrow + 10);  // "120 km/h" against "0 km/h"
}

// A burst every 10 ms (the moving targets) is drawn at most at the application's frame
// rate: a burst within a frame period of the last drawn one changes nothing until the
// period is over, and is then drawn with the newest cars at the feed's next tick.
TEST(DefaultBundle, BurstsWithinAFramePeriodAreDrawnWhenItIsOver) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(toMain(*h));
  // Car 0 at 20 m, 1 m left or right: its marker's centre (radius 20) at x 380 or 420.
  const uint32_t kMarker = 0x00C000;
  const float dx[4] = {-20, 0, 0, 0}, left[4] = {-1, 0, 0, 0}, right[4] = {1, 0, 0, 0};
  sendCars(*h, dx, true, left);
  Shot f = frameOf(*h);
  ASSERT_EQ(f.rgb(380, 320), kMarker);
  ASSERT_NE(f.rgb(420, 320), kMarker);
  ASSERT_TRUE(h->advance(5));
  h->clear_events();
  sendCars(*h, dx, false, right);
  f = frameOf(*h);
  EXPECT_EQ(h->count_event("gre.redraw"), 0);
  EXPECT_EQ(f.rgb(380, 320), kMarker);
  EXPECT_NE(f.rgb(420, 320), kMarker);
  // The feed's next tick within the period changes nothing either; the first one after
  // it draws the newest cars.
  ASSERT_TRUE(h->advance(5));
  ASSERT_EQ(0, h->send("tick"));
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(h->count_event("gre.redraw"), 0);
  EXPECT_NE(frameOf(*h).rgb(420, 320), kMarker);
  ASSERT_TRUE(h->advance(kFrameMs - 10));
  ASSERT_EQ(0, h->send("tick"));
  ASSERT_TRUE(h->settle());
  f = frameOf(*h);
  EXPECT_EQ(f.rgb(420, 320), kMarker);
  EXPECT_NE(f.rgb(380, 320), kMarker);
  EXPECT_EQ(h->count_event("gre.redraw"), 1);
}

// The speed gauge's needle lies inside the gauge at every value of its scale and
// points at the value (its pixels lie on the scale's side of the value's angle).
TEST(DefaultBundle, SpeedNeedleLiesInsideTheGaugeAtEveryValue) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(toMain(*h));
  for (int kmh = 0; kmh <= 300; kmh += 10) {
    SCOPED_TRACE(std::to_string(kmh) + " km/h");
    sendStates(*h, 0, 0, 25, 30, (float)kmh);
    Shot::Needle n = frameOf(*h).needle();
    EXPECT_GT(n.pixels, 40);
    EXPECT_LE(n.farthest, kSpeedRing);
    EXPECT_NEAR(n.angle, speedAngle(kmh) - 2.0, 3.0);
  }
}

// A temperature the sensor does not know (-128) reads "--": the camera label shows what
// it shows for the text "Camera -- °C" itself; a known one its degrees.
TEST(DefaultBundle, UnknownCameraTemperatureReadsDashes) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(toMain(*h));
  auto label = [&] {
    Shot f = frameOf(*h);
    std::vector<uint32_t> px;
    for (int y = kCameraTemp.y0; y < kCameraTemp.y1; y++)
      for (int x = kCameraTemp.x0; x < kCameraTemp.x1; x++) px.push_back(f.px[(size_t)y * f.w + x]);
    return px;
  };
  sendStates(*h, 0, 1, 25, -128);
  const std::vector<uint32_t> unknown = label();
  ASSERT_EQ(0, h->set_text("camTempText", "Camera -- \xC2\xB0" "C"));
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(label(), unknown);
  sendStates(*h, 0, 1, 25, 31);
  EXPECT_NE(label(), unknown);
  ASSERT_EQ(0, h->set_text("camTempText", "Camera 31 \xC2\xB0" "C"));
  ASSERT_TRUE(h->settle());
  const std::vector<uint32_t> known = label();
  sendStates(*h, 0, 1, 25, 30);
  sendStates(*h, 0, 1, 25, 31);
  EXPECT_EQ(label(), known);
}

}  // namespace
