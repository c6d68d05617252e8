// The instruments model of the widget test bundle through the GUI engine on the
// "dave2d" render manager: pixels of the shown frame inside the arcs (well away from
// their edges), along the needles' rays and in the bars' blocks, for values set as
// application data.
#include <gtest/gtest.h>
#include <math.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gui/harness/harness.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::unique_ptr<gui_harness::Harness> open() {
  static std::string dir = [] {
    woxJoinNamespace("gauges");
    return woxMakeDeviceDir("gauges");
  }();
  const char* b = getenv("WOX_BUILD_DIR");
  gui_harness::Options o;
  o.manual_clock = true;
  std::string err;
  auto h = gui_harness::Harness::create(std::string(b ? b : ".") + "/gui/testbundle/instruments.gapp", o, &err);
  EXPECT_TRUE(h) << err;
  if (h) {
    EXPECT_TRUE(h->settle());
  }
  return h;
}

struct rgb {
  int r, g, b;
};
rgb at(const gui_harness::Harness& h, float x, float y) {
  uint32_t p = h.pixel((int)lroundf(x), (int)lroundf(y));
  return {(int)((p >> 16) & 0xFF), (int)((p >> 8) & 0xFF), (int)(p & 0xFF)};
}
// A point at internal angle a (degrees) and radius r about (cx, cy).
rgb polar(const gui_harness::Harness& h, float cx, float cy, float a, float r) {
  float rad = a * 0.017453292f;
  return at(h, cx + r * cosf(rad), cy + r * sinf(rad));
}

void set(gui_harness::Harness& h, const char* key, float v) {
  h.set_data(key, "4f1", &v, 4);
  ASSERT_TRUE(h.settle());
}

TEST(Instruments, ArcsNeedlesAndBlocksFollowTheValues) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_STREQ(h->render()->name, "dave2d");
  for (auto& l : h->log())
    if (l.find("ERROR") != std::string::npos) ADD_FAILURE() << l;
  // Modern Gauge Large, value 50 of 0..100 from 135 over 270 degrees: the value arc
  // (green, ring of width 55 about radius 152) covers 135 to 270, the dark track the
  // rest; radius 170 lies inside the ring and outside the shadow ring.
  rgb on = polar(*h, 220, 220, 200, 170), off = polar(*h, 220, 220, 330, 170);
  EXPECT_GT(on.g, 180);
  EXPECT_LT(on.r, 60);
  EXPECT_LT(off.g, 80);
  // Classic Gauge Small, value 50 of 0..100 over the full circle from the bottom:
  // the needle points straight up from the centre (560, 120).
  rgb needle = at(*h, 560, 60), below = at(*h, 560, 180);
  EXPECT_GT(needle.r, 150);
  EXPECT_LT(needle.g, 80);
  EXPECT_FALSE(below.r > 150 && below.g < 80);
  // Vertical bar from the top: 5 of 10 blocks lit (white), the rest dark (0x2C2C2C).
  rgb lit = at(*h, 720, 25), dark = at(*h, 720, 205);
  EXPECT_GT(lit.r, 200);
  EXPECT_EQ(dark.r, 0x2C);

  set(*h, "speed", 100);
  set(*h, "gap", 10);
  on = polar(*h, 220, 220, 330, 170);
  EXPECT_GT(on.g, 180);  // the arc reaches the end of the scale
  needle = at(*h, 560, 180);
  EXPECT_GT(needle.r, 150);  // a full turn: pointing down again
  // The gap in the lower area (below 20): one block lit with the red last-block
  // image (the generator's red, a quarter brighter), the other block of that area
  // unlit in dark red.
  lit = at(*h, 720, 25);
  EXPECT_EQ(lit.r, 0xFF);
  EXPECT_EQ(lit.g, 0x28);
  dark = at(*h, 720, 45);
  EXPECT_EQ(dark.r, 0x37);
  EXPECT_EQ(dark.g, 0x03);
}

}  // namespace
