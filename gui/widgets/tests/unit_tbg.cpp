// "tbg" on the memory render manager: it clears exactly the clip in force to
// transparent pixels and leaves no clip set; without a clip it only logs.
#include <gtest/gtest.h>

#include "gui/widgets/tests/rig.h"

namespace {

TEST(Tbg, ClearsTheClipAndLeavesNoClip) {
  rig::Widget w("tbg", 0, 0, 800, 480);
  gr_rect_t fill = {0, 0, 99, 99};
  w.r->draw_fill(w.r, &fill, 0xff336699);
  gr_rect_t clip = {10, 20, 39, 59};
  w.r->add_clip(w.r, &clip);
  ASSERT_EQ(w.render(), 0);
  EXPECT_EQ(w.ops(), std::vector<std::string>({"clear 10 20 39 59", "remove_clip"}));
  gr_rect_t after;
  EXPECT_NE(w.r->get_clip(w.r, &after), 0);  // no clip set
  struct {
    int x, y;
    uint32_t argb;
  } px[] = {{10, 20, 0}, {39, 59, 0}, {25, 40, 0}, {9, 20, 0xff336699}, {40, 59, 0xff336699}, {25, 60, 0xff336699}};
  for (auto& p : px) EXPECT_EQ(gr_memrender_pixel(w.r, p.x, p.y), p.argb) << p.x << "," << p.y;
}

TEST(Tbg, WithoutAClipLogsOncePerRender) {
  auto& a = rig::app();
  rig::Widget w("tbg", 0, 0, 800, 480);
  a.h->clear_log();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(w.render(), 0);
  EXPECT_TRUE(w.ops("clear").empty());
  EXPECT_EQ(a.h->count_log("renderext_tbg_render(): panic, no valid clipping rectangle provided!"), 2);
}

}  // namespace
