// The default bundle in the real program with the radar simulation's fixed scene: after
// the boot logo, the driver's screen with its transparent video area; the overlay's markers, overtake arrows and state lines are checked in the shown frame
// (wox-screen png), and its overtake answer in the measurable signals over XCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui/bundle/tests/bundle_install.h"
#include "modules/warning/tests/label_read.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/png_ref.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

constexpr uint32_t kPid = 0x22;
constexpr uint32_t kGreen = 0x00C000, kBlack = 0x000000, kRed = 0xFF0000;

struct Frame {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  uint32_t rgb(int x, int y) const { return px[(size_t)y * w + x] & 0xFFFFFF; }
  // Pixels of a rectangle that are not black.
  int lit(int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++) n += rgb(x, y) != kBlack;
    return n;
  }
};

bool shoot(const std::string& png, Frame* f) {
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

TEST(DefaultBundleE2E, OverlayShowsTheFixedScene) {
  XcpDevice d(kPid);
  const std::string listen = "qvout-" + d.proc.ns();
  d.proc.setEnv("WOX_VEXIL_LISTEN_CHANNEL", listen);
  d.proc.setEnv("WOX_VEXIL_GUI_CHANNEL", "plop-" + d.proc.ns());
  WoxCommandResult r = woxRunCommand(woxBuildPath("tools/provision/wox-provision") + " -p NUVIK_SIMULATION=2 " +
                                     d.proc.deviceDir() + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  installDefaultBundle(d.proc, listen);
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("nuvik_vexilListen(): overlay application started", 30000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("[NUVIK overlay] radar state 4, camera state 1", 20000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("[NUVIK overlay] overtake left on", 20000)) << d.proc.logText();

  // The scene's cars: dx, dy (all valid, closing speed 0, so green).
  const double cars[4][2] = {{-20.0, 1.0}, {-60.0, -1.0}, {-40.0, 0}, {-100.0, 0}};
  const std::string png = d.proc.deviceDir() + "/shot.png";
  Frame f;
  auto drawn = [&] {
    if (!shoot(png, &f)) return false;
    for (const auto& c : cars) {
      Marker mk = marker(c[0], c[1]);
      if (f.rgb((int)std::lround(mk.x), (int)std::lround(mk.y)) != kGreen) return false;
    }
    return f.rgb(30, 240) == kRed;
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

  ASSERT_TRUE(d.proc.postrun(0));
  EXPECT_TRUE(d.proc.waitLog("Vexil application has been shut down", 20000)) << d.proc.logText();
  EXPECT_EQ(d.proc.wait(20000), 0) << d.proc.logText();
  EXPECT_EQ(d.proc.find("Problem loading Lua script"), -1) << d.proc.logText();
  EXPECT_EQ(d.proc.find("ERROR  ["), -1) << d.proc.logText();
}

}  // namespace
