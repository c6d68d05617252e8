// The demo bundle's moving parts through the test harness on the manual clock: the
// fade from Main to Menu with the shared status bar kept out of the blend, the lap
// table's frame, dragging the table and the fade back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gui/engine/tests/test_support.h"
#include "gui/harness/harness.h"

namespace {

using wox_test::source_path;

const std::string k_bundle = source_path("gui/engine/tests/data/demo");
const std::string k_refs = source_path("gui/engine/tests/data/demo/ref");

bool step_until(gui_harness::Harness& h, int step_ms, const std::function<bool()>& cond) {
  if (!h.advance(step_ms)) return false;
  return wox_test::wait_until([&] { return h.settle() && cond(); }, 10000);
}

// Steps the fade frame by frame until the screen-hide "post" event has come.
bool finish_fade(gui_harness::Harness& h) {
  int ends = h.count_event("gre.screenhide.post");
  for (int i = 0; i < 20; ++i)
    if (step_until(h, 40, [&] { return true; }) &&
        wox_test::wait_until([&] { return h.settle() && h.count_event("gre.screenhide.post") > ends; }, 200))
      return true;
  return false;
}

TEST(DemoMotion, FadeToTheMenuKeepsTheStatusBarAndShowsTheLapTable) {
  wox_test::LevelGuard level(5);  // the frame lines are at level 5
  gui_harness::Options o;
  o.manual_clock = true;
  std::string err;
  auto h = gui_harness::Harness::create(k_bundle, o, &err);
  ASSERT_TRUE(h) << err;
  ASSERT_TRUE(h->settle());
  uint32_t status = h->pixel(110, 460);
  ASSERT_EQ(0, h->send("menu.open"));
  ASSERT_TRUE(h->settle());
  // five frames of 40 ms: half way
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(step_until(*h, 40, [&] { return h->count_log("Transition time: ") >= i; })) << i;
  EXPECT_EQ("", h->check_reference(k_refs, "menu_fade_half"));
  EXPECT_EQ(status, h->pixel(110, 460));  // the shared status bar stays as it was
  ASSERT_TRUE(finish_fade(*h));
  EXPECT_EQ("", h->check_reference(k_refs, "menu"));
  EXPECT_EQ(status, h->pixel(110, 460));

  // drag the lap table up by a row and a half
  ASSERT_EQ(0, h->press(400, 290));
  ASSERT_EQ(0, h->motion(400, 275));
  ASSERT_EQ(0, h->motion(400, 230));
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(1, h->count_event("gre.table.drag_start"));
  gr_datamgr_t* dm = h->app()->managers->data;
  EXPECT_EQ(-45, *(int16_t*)dm->get_data(dm, "menu.laps.grd_yoffset", nullptr));
  ASSERT_EQ(0, h->release(400, 230));
  ASSERT_TRUE(wox_test::wait_until([&] { return h->advance(16) && h->count_event("gre.table.scroll_stop") == 1; }));

  ASSERT_EQ(0, h->send("menu.close"));
  ASSERT_TRUE(h->settle());
  ASSERT_TRUE(finish_fade(*h));
  EXPECT_EQ("", h->check_reference(k_refs, "main"));
}

}  // namespace
