// The default bundle in the real program. With the radar simulation's fixed scene:
// after the boot logo, the driver's screen with its transparent video area; the
// overlay's markers, overtake arrows and state lines, the status strip and the
// instruments are checked in the shown frame (wox-screen png), and the overtake answer
// in the measurable signals over XCP. With the simulation off, wox-radar's status
// frames drive the radar temperature box.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui/bundle/tests/bundle_install.h"
#include "gui/bundle/tests/bundle_layout.h"
#include "modules/warning/tests/label_read.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/png_ref.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;
using namespace bundle_layout;

namespace {

constexpr uint32_t kPid = 0x22;
constexpr uint32_t kGreen = 0x00C000, kRed = 0xFF0000;

bool shoot(const std::string& png, Shot* f) {
  WoxCommandResult r = woxRunCommand(woxBuildPath("tools/screen/wox-screen") + " png -o '" + png + "' 2>&1");
  return r.status == 0 && woxPngRead(png, &f->w, &f->h, &f->px) && f->w == 800 && f->h == 480;
}

// Where the overlay puts a car of the scene with the built-in parameters.
struct Marker {
  double x, y, r;
};
Marker marker(double dx, double dy) {
  const double cam2radar = (double)-0.0755f, offZabs = 20, offZscaling = 0;
  double d = std::max(std::fabs(dx) + cam2radar, 1.0);
  return {400 + 400 * dy / d, 240 + offZabs + offZscaling * d + 1200 / d, std::min(std::max(400 / d, 6.0), 40.0)};
}

float readF32(Master& m, const char* name) {
  int64_t v = 0;
  if (!warningtest::readLabel(m, kPid, name, &v)) return NAN;
  uint32_t u = (uint32_t)v;
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

// Sets reference-page parameters of the device's stored data set ("NAME=VALUE" each).
void provision(XcpDevice& d, const std::string& params) {
  WoxCommandResult r =
      woxRunCommand(woxBuildPath("tools/provision/wox-provision") + " " + params + " " + d.proc.deviceDir() + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
}

// The device's greio channels are its own; the bundle is installed with them.
void prepare(XcpDevice& d, int simulation) {
  const std::string listen = "qvout-" + d.proc.ns();
  d.proc.setEnv("WOX_VEXIL_LISTEN_CHANNEL", listen);
  d.proc.setEnv("WOX_VEXIL_GUI_CHANNEL", "plop-" + d.proc.ns());
  provision(d, "-p NUVIK_SIMULATION=" + std::to_string(simulation));
  installDefaultBundle(d.proc, listen);
}

// Started, with the overlay application running (only lines of this start count).
bool startWithOverlay(XcpDevice& d) {
  return d.start() && d.proc.waitLog("nuvik_vexilListen(): overlay application started", 30000, d.started);
}

void shutDown(XcpDevice& d) {
  ASSERT_TRUE(d.proc.postrun(0));
  EXPECT_TRUE(d.proc.waitLog("Vexil application has been shut down", 20000, d.started)) << d.proc.logText();
  EXPECT_EQ(d.proc.wait(20000), 0) << d.proc.logText();
}

TEST(DefaultBundleE2E, OverlayShowsTheFixedScene) {
  XcpDevice d(kPid);
  prepare(d, 2);
  ASSERT_TRUE(startWithOverlay(d)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("[NUVIK overlay] radar state 4, camera state 1", 20000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("[NUVIK overlay] overtake left on", 20000)) << d.proc.logText();

  // The scene's cars: dx, dy (all valid, closing speed 0, so green).
  const double cars[4][2] = {{-20.0, 1.0}, {-60.0, -1.0}, {-40.0, 0}, {-100.0, 0}};
  const std::string png = d.proc.deviceDir() + "/shot.png";
  Shot f;
  auto drawn = [&] {
    if (!shoot(png, &f)) return false;
    for (const auto& c : cars) {
      Marker mk = marker(c[0], c[1]);
      if (f.rgb((int)std::lround(mk.x), (int)std::lround(mk.y)) != kGreen) return false;
    }
    return f.rgb(30, 240) == kRed && f.rgb(kRadarAlarmBox.x, kRadarAlarmBox.y) == kOrange &&
           f.rgb(kGapBlock[0].x, kGapBlock[0].y) == kRedMark;
  };
  ASSERT_TRUE(woxWaitUntil(drawn, 20000)) << d.proc.logText();
  for (int n = 0; n < 4; n++) {
    SCOPED_TRACE("car " + std::to_string(n));
    Marker mk = marker(cars[n][0], cars[n][1]);
    int cx = (int)std::lround(mk.x), cy = (int)std::lround(mk.y), out = (int)std::ceil(mk.r) + 3;
    EXPECT_EQ(f.rgb(cx, cy), kGreen);
    // Inside the radius and just beyond it, on the left where no other marker lies.
    EXPECT_EQ(f.rgb(cx - (int)(mk.r * 0.6), cy), kGreen);
    EXPECT_NE(f.rgb(cx - out, cy), kGreen) << cx - out << "," << cy;
  }
  // The video area is transparent (the camera's picture shows through), the markers
  // are opaque.
  EXPECT_EQ(f.px[(size_t)100 * 800 + 100] >> 24, 0u);
  Marker m0 = marker(cars[0][0], cars[0][1]);
  EXPECT_EQ(f.px[(size_t)std::lround(m0.y) * 800 + std::lround(m0.x)] >> 24, 0xFFu);
  // The markers draw nothing far from the scene.
  EXPECT_EQ(f.lit(100, 100, 300, 200), 0);
  // The left arrow, not the right one.
  EXPECT_EQ(f.rgb(30, 240), kRed);
  EXPECT_EQ(f.lit(740, 190, 800, 290), 0);
  // Two state lines (radar and camera), no third ("TEST" is off).
  EXPECT_GT(f.lit(70, 8, 730, 32), 20);
  EXPECT_GT(f.lit(70, 34, 730, 58), 20);
  EXPECT_EQ(f.lit(70, 60, 730, 84), 0);
  // The status strip: the radar's state 4 and the camera's state 1 on their alarms
  // with their meanings written on them, the radar temperature of -40 in the box's
  // normal colours, the camera temperature's label.
  EXPECT_EQ(f.rgb(kRadarAlarmBox.x, kRadarAlarmBox.y), kOrange);
  EXPECT_GT(f.count(kRadarAlarmText, kBlack), 20);
  EXPECT_EQ(f.rgb(kCameraAlarmBox.x, kCameraAlarmBox.y), kYellow);
  EXPECT_GT(f.count(kCameraAlarmText, kBlack), 20);
  EXPECT_EQ(f.rgb(kRadarTempBg.x, kRadarTempBg.y), kBoxNormal);
  EXPECT_GT(f.light(kRadarTemp), 20);
  EXPECT_GT(f.light(kCameraTemp), 20);
  // The instruments: the speed gauge with its value text (the ego speed is 0), the
  // gap bar at the nearest car's 20 m: its lowest block lit as the last one of the
  // lower (red) area, the next one unlit in the normal (green) area.
  EXPECT_GT(f.opaque(kSpeedGauge), 1000);
  EXPECT_GT(f.light(kSpeedText), 20);
  EXPECT_EQ(f.rgb(kGapBlock[0].x, kGapBlock[0].y), kRedMark);
  EXPECT_EQ(f.rgb(kGapBlock[1].x, kGapBlock[1].y), kUnlitGreen);
  // Every label of the gap bar's scale lies inside the control: nothing drawn in its
  // top and bottom rows.
  EXPECT_EQ(f.light({kGapBar.x0, kGapBar.y0, kGapBar.x1, kGapBar.y0 + 3}), 0);
  EXPECT_EQ(f.light({kGapBar.x0, kGapBar.y1 - 3, kGapBar.x1, kGapBar.y1}), 0);
  // The speed gauge's needle at 0 km/h lies inside the gauge.
  Shot::Needle n = f.needle();
  EXPECT_GT(n.pixels, 40);
  EXPECT_LE(n.farthest, kSpeedRing);
  EXPECT_NEAR(n.angle, speedAngle(0) - 2.0, 3.0);
  // The alarms' icons are pictograms in white on their tiles: the radar's warning
  // triangle with its exclamation mark cut out (the tile shows through), the camera's
  // hazard triangles.
  EXPECT_GT(f.count(kRadarAlarmIcon, kWhite), 300);
  EXPECT_GT(f.count(kRadarAlarmIcon, kOrange), 300);
  EXPECT_EQ(f.rgb((kRadarAlarmIcon.x0 + kRadarAlarmIcon.x1) / 2, 445), kOrange);
  EXPECT_GT(f.count(kCameraAlarmIcon, kWhite), 150);
  EXPECT_GT(f.count(kCameraAlarmIcon, kYellow), 300);
  // The camera alarm's three parts join without seams: above the icon and the text,
  // and beside the text, the tile is yellow from its left end to its right end.
  EXPECT_EQ(f.count({kCameraAlarm.x0 + 5, 424, kCameraAlarm.x1 - 5, 425}, kYellow), kCameraAlarm.x1 - kCameraAlarm.x0 - 10);
  EXPECT_EQ(f.count({610, 445, kCameraAlarm.x1 - 5, 446}, kYellow), kCameraAlarm.x1 - 5 - 610);
  // Without a camera its temperature is unknown (-128): "Camera -- °C", two hyphens
  // (glyphs two rows high) between "Camera" and "°C".
  auto g = f.glyphs(kCameraTemp);
  ASSERT_EQ(g.size(), 10u);
  for (int i : {6, 7}) {
    EXPECT_LE(g[i].y1 - g[i].y0, 2) << "glyph " << i;
    EXPECT_GT(g[i].y0, g[5].y0) << "glyph " << i;
    EXPECT_LT(g[i].y1, g[5].y1) << "glyph " << i;
  }

  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  int64_t left = -1, right = -1;
  ASSERT_TRUE(woxWaitUntil([&] { return warningtest::readLabel(m, kPid, "nuvik_ovtkLeft", &left) && left == 1; },
                           10000));
  ASSERT_TRUE(warningtest::readLabel(m, kPid, "nuvik_ovtkRight", &right));
  EXPECT_EQ(right, 0);
  const std::pair<const char*, float> words[] = {
      {"nuvik_ovtkLTTO1", 0.5f},   {"nuvik_ovtkLTTO2", 1.0f},   {"nuvik_ovtkRTTO1", 4.0f},  {"nuvik_ovtkRTTO2", 0.0f},
      {"nuvik_ovtkLDrop1", 40.0f}, {"nuvik_ovtkLDrop2", 20.0f}, {"nuvik_ovtkRDrop1", 60.0f}, {"nuvik_ovtkRDrop2", 0.0f}};
  for (const auto& w : words) EXPECT_FLOAT_EQ(readF32(m, w.first), w.second) << w.first;

  shutDown(d);
  EXPECT_EQ(d.proc.find("Problem loading Lua script"), -1) << d.proc.logText();
  EXPECT_EQ(d.proc.find("ERROR  ["), -1) << d.proc.logText();
}

// The overlay parameters are sent once per run: a changed NUVIK_GAUGE_LEFT hides the
// speed gauge from the next start on, and leaves the gap bar.
TEST(DefaultBundleE2E, GaugeLeftHidesTheSpeedGaugeFromTheNextStart) {
  XcpDevice d(kPid);
  prepare(d, 2);
  const std::string png = d.proc.deviceDir() + "/shot.png";
  Shot f;
  auto gapShown = [&] { return shoot(png, &f) && f.rgb(kGapBlock[0].x, kGapBlock[0].y) == kRedMark; };
  ASSERT_TRUE(startWithOverlay(d)) << d.proc.logText();
  ASSERT_TRUE(woxWaitUntil(gapShown, 20000)) << d.proc.logText();
  EXPECT_GT(f.opaque(kSpeedGauge), 1000);
  shutDown(d);

  provision(d, "-p NUVIK_GAUGE_LEFT=1");
  ASSERT_TRUE(startWithOverlay(d)) << d.proc.logText();
  ASSERT_TRUE(woxWaitUntil(gapShown, 20000)) << d.proc.logText();
  EXPECT_EQ(f.opaque(kSpeedGauge), 0);
  shutDown(d);
}

// Simulation off: wox-radar (started unlocked) reports the radar temperature in its
// status frames. At 120 the temperature box takes its upper colours, at 117 its
// normal ones again; the radar's alarm follows the radar state.
TEST(DefaultBundleE2E, RadarTemperatureBoxFollowsTheRadar) {
  const std::string tool = woxBuildPath("tools/radar/wox-radar");
  ASSERT_TRUE(woxFileExists(tool));
  XcpDevice d(kPid);
  prepare(d, 0);
  ASSERT_TRUE(startWithOverlay(d)) << d.proc.logText();
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  const std::string png = d.proc.deviceDir() + "/shot.png";
  Shot f;
  // One radar at a time on the bus; each runs until it is ended here (or for at most
  // two minutes).
  auto radar = [&](int temp) {
    WoxCommandResult r = woxRunCommand("WOX_NAMESPACE='" + d.proc.ns() + "' " + tool + " -u -s " +
                                       std::to_string(temp) + ",1,1 -d 120000 > '" + d.proc.deviceDir() +
                                       "/radar.log' 2>&1 < /dev/null & echo $!");
    return (pid_t)atoi(r.out.c_str());
  };
  auto temperature = [&] {
    int64_t t = 0;
    return warningtest::readLabel(m, kPid, "ZRV_Status_temperature", &t) ? t : INT64_MIN;
  };
  // Before the radar sends, the radar's alarm shows state 2 ("no radar data"); with
  // its data flowing, state 4 (the ego inputs are not configured): the tile's text
  // changes.
  ASSERT_TRUE(d.proc.waitLog("[NUVIK overlay] radar state 2, camera state 1", 20000, d.started)) << d.proc.logText();
  auto alarmText = [&] {
    std::vector<uint32_t> px;
    for (int y = kRadarAlarmText.y0; y < kRadarAlarmText.y1; y++)
      for (int x = kRadarAlarmText.x0; x < kRadarAlarmText.x1; x++) px.push_back(f.rgb(x, y));
    return px;
  };
  ASSERT_TRUE(woxWaitUntil([&] { return shoot(png, &f) && f.rgb(kRadarAlarmBox.x, kRadarAlarmBox.y) == kOrange; },
                           20000));
  const std::vector<uint32_t> noData = alarmText();
  EXPECT_GT(f.count(kRadarAlarmText, kBlack), 20);
  struct Step {
    int temp;
    uint32_t bg;
  } steps[] = {{120, kBoxUpper}, {117, kBoxNormal}};
  for (const Step& s : steps) {
    SCOPED_TRACE("temperature " + std::to_string(s.temp));
    pid_t peer = radar(s.temp);
    ASSERT_GT(peer, 0);
    EXPECT_TRUE(woxWaitUntil([&] { return temperature() == s.temp; }, 20000)) << d.proc.logText();
    EXPECT_TRUE(woxWaitUntil([&] { return shoot(png, &f) && f.rgb(kRadarTempBg.x, kRadarTempBg.y) == s.bg; }, 20000))
        << std::hex << f.rgb(kRadarTempBg.x, kRadarTempBg.y);
    // The radar still reported this temperature after the frame was taken.
    EXPECT_EQ(temperature(), s.temp);
    // The radar state follows once all of its inputs are fresh.
    EXPECT_TRUE(woxWaitUntil([&] { return shoot(png, &f) && alarmText() != noData; }, 20000)) << d.proc.logText();
    EXPECT_EQ(f.rgb(kRadarAlarmBox.x, kRadarAlarmBox.y), kOrange);
    kill(peer, SIGTERM);
    int status = 0;
    woxWaitUntil([&] { return waitpid(peer, &status, WNOHANG) != 0 || kill(peer, 0) != 0; }, 10000);
  }
  shutDown(d);
}

}  // namespace
