// The poly and path extensions on the render manager "dave2d" (simulated GPU)
// through the engine harness: a triangle as outline, filled, and filled with its
// outline; a dashed line running on around its corner; dash patterns that cannot
// be built drawing the plain line.
#include "gui/plugins/plugins.h"
#include "gui/plugins/tests/dave2d_model_test.h"

namespace {

struct PolyTest : Dave2dModelTest {
  const char* model() const override { return "poly.gapp"; }
  bool lit(int x, int y) { return px(x, y) != 0; }
};

TEST_F(PolyTest, TriangleAsFillLoopAndFillOutline) {
  // (0, 0), (10, 0), (10, 10): above the diagonal is inside.
  EXPECT_EQ(0xff0000u, px(8, 202));
  EXPECT_EQ(0u, px(2, 208));
  EXPECT_EQ(0u, px(107, 203));  // the loop's inside stays empty
  EXPECT_TRUE(px(105, 200) & 0x00ff00);
  EXPECT_TRUE(px(110, 205) & 0x00ff00);
  EXPECT_TRUE(px(105, 205) & 0x00ff00);  // the closing edge
  EXPECT_EQ(0xff0000u, px(207, 203));    // filled, outlined in the outline colour
  EXPECT_TRUE(px(205, 200) & 0x00ff00);
}

TEST_F(PolyTest, DashRunsOnAroundTheCornerAndBadPatternsDrawThePlainLine) {
  // 4 on, 2 off on the 10-pixel line at y 1; the pattern ends there with the pen
  // going up, so the next line starts with a gap of 2.
  for (int x : {300, 301, 302, 303, 306, 307, 308, 309}) EXPECT_TRUE(lit(x, 201)) << x;
  for (int x : {304, 305}) EXPECT_FALSE(lit(x, 201)) << x;
  EXPECT_FALSE(lit(310, 202));
  EXPECT_TRUE(lit(310, 204));
  for (int x : {400, 404, 405, 409}) EXPECT_TRUE(lit(x, 201)) << x;  // "4": no pattern
  for (int x : {500, 504, 505, 509}) EXPECT_TRUE(lit(x, 201)) << x;  // "0,0": refused
}

TEST_F(PolyTest, PointListsFromVariablesAreReadWithinTheText) {
  // Fewer readable points than separators, text without numbers, an empty text,
  // a list that ends inside a point: none reads past the text (ASan) and the
  // control draws what it could read.
  for (const char* t : {"10:20,5", "abc", "", ":", "1:", "5:5 5:5 5:5 ", "-3:-4 65537:2 "}) {
    ASSERT_EQ(0, h->set_text("pts", t));
    ASSERT_TRUE(h->settle()) << t;
  }
  ASSERT_EQ(0, h->set_text("pts", "0:0 10:0 10:10 "));
  ASSERT_TRUE(h->settle());
  // A frame the simulated GPU did not finish in time under load is not shown: ask
  // for whole-screen redraws until one is.
  for (int i = 0; i < 20 && px(8, 202) != 0xff0000u; ++i) {
    h->send("gre.redraw");
    ASSERT_TRUE(h->settle());
  }
  EXPECT_EQ(0xff0000u, px(8, 202));
}

TEST(PolyParsers, PointsAndDashesAsTheExtensionReadsThem) {
  struct Case {
    const char* points;
    const char* dash;
    int kept, dashes;  // dashes -1: pattern refused
  } cases[] = {
      {"0:0 10:0 ", "4,2", 2, 2},           // 0-4 and 6-10
      {"0:0 10:0 10:10 ", "4,2", 3, 4},     // the pattern runs on around the corner
      {"0:0 0:0 5:5 ", "1,1", 2, 4},        // a repeated point is dropped
      {"10:20,5", "1,1", 1, 0},             // the last point cannot be read: dropped
      {"1:2:3:4", nullptr, 2, -1},
      {"", "4,2", 0, 0},
      {"0:0 10:0 ", "4", 2, -1},            // one length only
      {"0:0 10:0 ", "4,0", 2, -1},          // a length of 0
      {"0:0 10:0 ", "4,-2", 2, -1},
      {"0:0 10:0 ", "4,x", 2, -1},
      {"0:0 10:0 ", "4,2,", 2, -1},         // an empty length
      {"0:0 10:0 ", "1e-60,1", 2, -1},      // above 0, but 0 in single precision
      {"0:0 10:0 ", "nan,1", 2, -1},
      {"0:0 10:0 ", "4e9,1", 2, -1},        // beyond any line
  };
  for (const Case& c : cases) {
    int dashes = 99;
    EXPECT_EQ(c.kept, poly_parse_check(c.points, c.dash, &dashes)) << c.points << " / " << (c.dash ? c.dash : "");
    EXPECT_EQ(c.dashes, dashes) << c.points << " / " << (c.dash ? c.dash : "");
  }
  // Lengths far below a pixel on the longest lines end after a bounded number of
  // dashes instead of cutting every line into millions.
  int dashes = 0;
  EXPECT_EQ(4, poly_parse_check("-32768:-32768 32767:32767 -32768:32767 32767:-32768 ", "1e-5,1e-5", &dashes));
  EXPECT_GT(dashes, 1000);
  EXPECT_LE(dashes, 1 << 17);
}

}  // namespace
