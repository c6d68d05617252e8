// The poly and path extensions' boxes on the memory render manager: the instance's
// box is the clip while it draws, a rotated instance clips to its control's
// rectangle, and a box outside the current clip draws nothing and leaves the clip
// as it was.
#include <gtest/gtest.h>

#include <string>

#include "gui/engine/tests/test_support.h"
#include "gui/harness/harness.h"

namespace {

TEST(PolyClip, BoxesAgainstTheClip) {
  std::string err;
  auto h = gui_harness::Harness::create(wox_test::source_path("gui/plugins/tests/data/poly_clip.gapp"),
                                        gui_harness::Options(), &err);
  ASSERT_TRUE(h) << err;
  ASSERT_TRUE(h->settle());
  ASSERT_TRUE(h->memory_render());
  // The first frame, as the memory render manager recorded it.
  std::vector<std::string> clips = h->ops_with("add_clip");
  auto has = [&](const std::string& line) {
    for (auto& c : clips)
      if (c == line) return true;
    return false;
  };
  EXPECT_TRUE(has("add_clip 10 10 29 29")) << testing::PrintToString(clips);  // the instance's box
  EXPECT_TRUE(has("add_clip 40 10 59 29")) << testing::PrintToString(clips);  // rotated: the control
  for (auto& c : clips) EXPECT_EQ(std::string::npos, c.find("add_clip 2")) << c;  // nothing at x 270
  // Two polylines drawn (the one outside is not), each with the rotation centre set.
  EXPECT_EQ(2, h->count_op("draw_path"));
  EXPECT_EQ(2, h->count_op("draw_enable 4 8"));
  EXPECT_EQ(h->count_op("draw_enable 4 8"), h->count_op("draw_disable 4"));
}

}  // namespace
