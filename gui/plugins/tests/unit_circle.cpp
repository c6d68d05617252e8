// The circle extension on the render manager "dave2d" (simulated GPU) through the
// engine harness: discs, rings, ordered and limited angles, the line-width limit
// and an ellipse whose cached outline is rebuilt after its end angle changes.
#include "gui/plugins/tests/dave2d_model_test.h"

namespace {

struct CircleTest : Dave2dModelTest {
  const char* model() const override { return "circle.gapp"; }
  // Pixels of the 50 x 50 boxes at x0 and x1 (row 0) that differ.
  int differ(int x0, int x1, int w = 50, int hgt = 50) {
    int n = 0;
    for (int y = 0; y < hgt; ++y)
      for (int x = 0; x < w; ++x) n += px(x0 + x, y) != px(x1 + x, y);
    return n;
  }
  // Pixels of the area that the colour covers at least half (edges are smoothed).
  int count(int x0, int y0, int w, int hgt, uint32_t rgb) {
    int n = 0;
    for (int y = y0; y < y0 + hgt; ++y)
      for (int x = x0; x < x0 + w; ++x) {
        uint32_t p = px(x, y);
        bool hit = true;
        for (int sh = 0; sh < 24; sh += 8) {
          uint32_t want = (rgb >> sh) & 0xff, got = (p >> sh) & 0xff;
          if (want ? got < 0x80 : got >= 0x80) hit = false;
        }
        n += hit;
      }
    return n;
  }
};

TEST_F(CircleTest, DiscRingAnglesAndLineWidth) {
  EXPECT_EQ(0xff0000u, px(25, 25));  // disc
  EXPECT_EQ(0u, px(1, 1));           // outside the disc, in its box
  int disc = count(0, 0, 50, 50, 0xff0000);
  EXPECT_NEAR(disc, 1963, 120);  // pi * 25^2
  EXPECT_EQ(0u, px(125, 25));       // the ring's inside
  EXPECT_EQ(0x00ff00u, px(101, 25));  // its band of 4 pixels
  int ring = count(100, 0, 50, 50, 0x00ff00);
  EXPECT_GT(ring, 4 * 140);
  EXPECT_LT(ring, 4 * 170);
  // 90 to -90 draws the sector from -90 to 90: half a disc, as the ordered one.
  EXPECT_EQ(0, differ(200, 300));
  int half = count(200, 0, 50, 50, 0xff0000);
  EXPECT_GT(half, disc / 2 - 80);
  EXPECT_LT(half, disc / 2 + 80);
  // 0 to 720: a full circle.
  EXPECT_EQ(0, differ(0, 400));
  // Line width 40 on a 50 x 50 outline is limited to 25.
  EXPECT_EQ(0, differ(500, 600));
  // A span of 0 draws nothing.
  EXPECT_EQ(0, count(700, 0, 50, 50, 0xff0000));
}

TEST_F(CircleTest, EllipseOutlineIsRebuiltAfterItsEndChanges) {
  int full = count(0, 100, 60, 30, 0x0000ff);
  EXPECT_NEAR(full, 1414, 120);  // pi * 30 * 15
  EXPECT_GE(px(30, 115) & 0xff, 0x80u);
  float half = 180.0f;
  ASSERT_EQ(0, h->set_data("eend", "4f1", &half, 4));
  ASSERT_TRUE(h->settle());
  int part = count(0, 100, 60, 30, 0x0000ff);
  EXPECT_GT(part, full / 2 - 100);
  EXPECT_LT(part, full / 2 + 100);
}

}  // namespace
