// The demo bundle through the test harness on the memory render manager with the
// manual clock: its frames equal the reference PNG files, a bound variable redraws
// only its control, the button follows press and release, the warning bars come and
// go with their events and a moved control damages its old and new rectangles.
#include <gtest/gtest.h>

#include <string>

#include "gui/harness/harness.h"

namespace {

std::string source_path(const std::string& rel) {
  std::string f = __FILE__;
  for (int i = 0; i < 4; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/" + rel;
}

const std::string k_bundle = source_path("gui/engine/tests/data/demo");
const std::string k_refs = source_path("gui/engine/tests/data/demo/ref");

struct Demo {
  std::unique_ptr<gui_harness::Harness> h;
  Demo() {
    gui_harness::Options o;
    o.manual_clock = true;
    std::string err;
    h = gui_harness::Harness::create(k_bundle, o, &err);
    EXPECT_TRUE(h) << err;
    if (h) {
      EXPECT_TRUE(h->settle());
    }
  }
  // Drawing operations (not the pass's bookkeeping) of the recorded lines.
  std::vector<gui_harness::Op> drawing() {
    std::vector<gui_harness::Op> v;
    for (auto& op : h->ops()) {
      const std::string& l = op.line;
      if (l.rfind("draw_fill", 0) == 0 || l.rfind("draw_rect", 0) == 0 || l.rfind("draw_blit", 0) == 0 ||
          l.rfind("draw_image", 0) == 0 || l.rfind("draw_text", 0) == 0 || l.rfind("draw_path", 0) == 0 ||
          l.rfind("clear ", 0) == 0)
        v.push_back(op);
    }
    return v;
  }
};

TEST(Demo, FramesEqualTheirReferences) {
  Demo d;
  ASSERT_TRUE(d.h);
  EXPECT_EQ("", d.h->check_reference(k_refs, "main"));
  ASSERT_EQ(0, d.h->set_s32("speed", 123));
  ASSERT_EQ(0, d.h->set_text("gear", "3"));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ("", d.h->check_reference(k_refs, "speed"));
  ASSERT_EQ(0, d.h->press(400, 410));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ("", d.h->check_reference(k_refs, "pressed"));
  ASSERT_EQ(0, d.h->release(400, 410));
  ASSERT_EQ(0, d.h->send("warn.left.show"));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ("", d.h->check_reference(k_refs, "warn_left"));
}

TEST(Demo, ABoundVariableRedrawsOnlyItsControl) {
  Demo d;
  ASSERT_TRUE(d.h);
  d.h->clear_ops();
  ASSERT_EQ(0, d.h->set_s32("speed", 88));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(1, d.h->count_op("display_update"));
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 250 120 549 239"}, d.h->ops_with("layer_flip"));
  auto ops = d.drawing();
  ASSERT_FALSE(ops.empty());
  for (auto& op : ops) {
    ASSERT_TRUE(op.clipped) << op.line;
    EXPECT_TRUE(op.clip.x1 >= 250 && op.clip.y1 >= 120 && op.clip.x2 <= 549 && op.clip.y2 <= 239) << op.line;
  }
  EXPECT_EQ(1, d.h->count_op("draw_text"));
}

TEST(Demo, ButtonFollowsPressAndRelease) {
  Demo d;
  ASSERT_TRUE(d.h);
  EXPECT_EQ(0xff2060c0u, d.h->pixel(400, 410));
  ASSERT_EQ(0, d.h->press(400, 410));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xffe04040u, d.h->pixel(400, 410));
  EXPECT_EQ(0xff606060u, d.h->pixel(322, 382));  // the nine-patch frame stays
  ASSERT_EQ(0, d.h->release(400, 410));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xff2060c0u, d.h->pixel(400, 410));
  // Outside the button nothing changes colour.
  ASSERT_EQ(0, d.h->press(100, 300));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xff2060c0u, d.h->pixel(400, 410));
}

TEST(Demo, WarningBarsShownAndHiddenByEvents) {
  Demo d;
  ASSERT_TRUE(d.h);
  EXPECT_EQ(0xff102030u, d.h->pixel(5, 100));
  d.h->clear_ops();
  ASSERT_EQ(0, d.h->send("warn.right.show"));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xffff0000u, d.h->pixel(795, 100));
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 760 0 799 479"}, d.h->ops_with("layer_flip"));
  d.h->clear_ops();
  ASSERT_EQ(0, d.h->send("warn.right.hide"));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xff102030u, d.h->pixel(795, 100));
  // Its old rectangle is redrawn once, without the bar.
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 760 0 799 479"}, d.h->ops_with("layer_flip"));
  EXPECT_EQ(0, d.h->count_op("draw_fill 760 0 799 479 0xffff0000"));
  d.h->clear_ops();
  // A redraw of width 0 redraws the whole screen.
  ASSERT_EQ(0, d.h->send_text("gre.redraw", "4s1 x 4s1 y 4u1 width 4u1 height", "0 0 0 0"));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 0 0 799 479"}, d.h->ops_with("layer_flip"));
  EXPECT_EQ(0, d.h->count_op("draw_fill 760 0 799 479 0xffff0000"));
}

TEST(Demo, AMovedControlDamagesItsOldAndNewRectangles) {
  Demo d;
  ASSERT_TRUE(d.h);
  d.h->clear_ops();
  ASSERT_EQ(0, d.h->set_s16("main.fuel.grd_x", 200));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xff102030u, d.h->pixel(70, 50));
  EXPECT_EQ(0xffff8000u, d.h->pixel(210, 50));
  // The flip covers both: the old 60..107 and the new 200..247 columns.
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 60 40 247 87"}, d.h->ops_with("layer_flip"));
}

}  // namespace
