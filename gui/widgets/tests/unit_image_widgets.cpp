// The image widgets ("Classic Box", "Modern Box", "Classic Alarm", "Modern Alarm")
// on the memory render manager with the widget test bundle's images (24 x 24
// nine-patches stretched at 8..15; synthetic font: a glyph is size / 2 wide).
#include <gtest/gtest.h>

#include <algorithm>

#include "gui/widgets/tests/rig.h"

namespace {

using rig::join;

// Renders the boxes and alarms that are built from images and checks which images are loaded, how
// they are cut and scaled, and where they and the text land. ImageBox and Alarm preset selectors,
// fonts and text, so each test varies little. In these widgets the box colour arguments are small
// numbers that choose an image, not colour values. Frames show up as draw_blit lines under a
// translation, while lines, icons and reset symbols show up as draw_image, and a bad selector
// makes the render return -1 with nothing drawn.
int count_prefix(const std::vector<std::string>& v, const std::string& p) {
  return (int)std::count_if(v.begin(), v.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
}
bool any_contains(const std::vector<std::string>& v, const std::string& part) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

enum { B_VALUE = 12, B_TITLE, B_TEXT, B_FONT_SIZE, B_CFG, B_FONT, B_ALIGN, B_TEXT_C = 19, B_TITLE_C = 22,
       B_BOX_C = 25, B_TITLE_SIZE = 34 };

// The one selector goes to all three states, so the image chosen does not depend on the limits.
struct ImageBox : rig::Widget {
  ImageBox(const char* handler, int w, int colour) : rig::Widget(handler, 100, 100, w, 60) {
    for (int i = 0; i < 3; ++i) {
      s32(B_TEXT_C + i, (int32_t)0xFF000010u);
      s32(B_TITLE_C + i, (int32_t)0xFF000020u);
      s32(B_BOX_C + i, colour);
    }
    s32(B_FONT_SIZE, 20);
    s32(B_TITLE_SIZE, 20);
    str(B_TEXT, "42");
  }
};

// Right alignment ends the 20 wide "42" at 296, 3 before the area's right edge at 299. The corner
// tile's target, 192 50 199 57, is the last 8 x 8 pixels of the 200 x 58 frame.
TEST(ClassicBox, TitleLineAndTextLayout) {
  // 202 wide: box (101, 101) to (301, 159), tiles for 200 x 58.
  ImageBox b("Classic Box", 202, 3);
  b.str(B_TITLE, "T");
  ASSERT_EQ(b.render(), 0) << join(b.ops());
  auto v = b.ops();
  EXPECT_TRUE(any_contains(v, "image_create ")) << join(v);
  EXPECT_TRUE(b.has("add_translation 101 101"));
  EXPECT_TRUE(b.has("draw_blit 16 16 23 23 -> 192 50 199 57")) << join(v);  // bottom-right corner
  EXPECT_TRUE(any_contains(v, "images/ClassicBox/red_line.png"));
  // Line: LW = truncate(200 x 0.865) = 173, from x1 + 13.5 at y1 + TB (41).
  EXPECT_TRUE(b.has("image_set_attr 2 173 1"));
  EXPECT_TRUE(b.has("draw_image 114.5 142.0 173 1 centre -1.0 -1.0")) << join(v);
  // Title: (102, 102) to (299, 141), TY = 16 - 8; value text from y1 + TB + 1.
  EXPECT_TRUE(b.has("draw_text 195 110 T")) << join(v);
  EXPECT_TRUE(b.has("draw_text 276 140 42")) << join(v);
}

TEST(ModernBox, TitlePlateAndTextLayout) {
  ImageBox b("Modern Box", 200, 2);
  b.str(B_TITLE, "T");
  ASSERT_EQ(b.render(), 0) << join(b.ops());
  auto v = b.ops();
  // Either sign of the title plate will do: its image path in the log, or a second translation
  // beside that of the frame.
  EXPECT_TRUE(any_contains(v, "images/ModernBox/red_title.9.png") || count_prefix(v, "add_translation") == 2);
  // The title plate: 184 wide (200 - 16), th + 15 = 35 high, drawn from X + 7, Y + 8.
  EXPECT_TRUE(b.has("add_translation 107 108")) << join(v);
  // The last 8 x 8 pixels of a 184 x 35 plate, relative to the plate's own origin.
  EXPECT_TRUE(b.has("draw_blit 16 16 23 23 -> 176 27 183 34")) << join(v);
  // Title text: (108, 102) to (289, 142); value text from Y + 1 + TB (42).
  EXPECT_TRUE(b.has("draw_text 194 110 T")) << join(v);
  EXPECT_TRUE(b.has("draw_text 275 140 42")) << join(v);
}

// With a title the value area of these boxes starts at 143; without one it moves up to 106 or 105.
// No line image is drawn then, so the log has no draw_image at all.
TEST(ImageBoxes, WithoutTitleNoTitleImageAndTheTextStartsHigher) {
  struct row {
    const char* handler;
    int colour;
    const char* clip;  // the value text's clip
    const char* not_loaded;
  } rows[] = {
      {"Classic Box", 8, "add_clip 102 106 297 157", "_line.png"},
      {"Modern Box", 7, "add_clip 102 105 297 156", "_title.9.png"},
  };
  for (auto& r : rows) {
    ImageBox b(r.handler, 200, r.colour);
    ASSERT_EQ(b.render(), 0) << r.handler;
    EXPECT_TRUE(b.has(r.clip)) << r.handler << "\n" << join(b.ops());
    EXPECT_FALSE(any_contains(b.ops(), r.not_loaded)) << r.handler;
    EXPECT_EQ(b.ops("draw_image").size(), 0u);
  }
}

TEST(ImageBoxes, SelectorsAndRecutting) {
  for (const char* h : {"Classic Box", "Modern Box"}) {
    {
      ImageBox b(h, 200, 0);
      EXPECT_EQ(b.render(), -1) << h;
      // Rendering again must fail again: a failed attempt may not leave the widget looking up to
      // date.
      EXPECT_EQ(b.render(), -1) << h;
      EXPECT_TRUE(b.ops("draw_").empty());
      // With no limits on, the state is normal, so the second of the three selectors is the one in
      // use. 12 is refused just as 0 is.
      b.s32(B_BOX_C + 1, 12);
      EXPECT_EQ(b.render(), -1) << h;
    }
    ImageBox b(h, 200, 1);
    ASSERT_EQ(b.render(), 0);
    wg::work_stats_reset();
    b.s32(B_BOX_C, 4);  // lower_box
    ASSERT_EQ(b.render(), 0);
    bool classic = std::string(h) == "Classic Box";
    // The lower state's selector isn't the one shown. "Classic Box" still lays out and cuts its
    // tiles again when it changes, "Modern Box" does neither; "image_get_attr 0" is the sign of a
    // new cut.
    EXPECT_EQ(wg::work_stats().layout, classic ? 1u : 0u) << h;
    EXPECT_EQ(b.has("image_get_attr 0"), classic) << h;
    // A size change re-cuts at the next render.
    wg::work_stats_reset();
    b.resize(240, 60);
    ASSERT_EQ(b.render(), 0);
    EXPECT_EQ(wg::work_stats().layout, 1u) << h;
    EXPECT_TRUE(b.has("image_get_attr 0")) << h;
  }
}

TEST(ImageBoxes, ACopyCutsItsOwnTiles) {
  for (const char* h : {"Classic Box", "Modern Box"}) {
    auto* b = new ImageBox(h, 200, 3);
    b->str(B_TITLE, "Oil");
    ASSERT_EQ(b->render(), 0);
    rig::Widget copy(h, 100, 100, 200, 60);
    gr_renderext_copy(copy.e, b->e);
    delete b;
    ASSERT_EQ(copy.render(), 0) << h;
    // The tiles are cut anew for the copy and not taken from the original, which is already
    // deleted.
    EXPECT_TRUE(copy.has("image_get_attr 0")) << h;
    EXPECT_EQ(copy.ops("draw_text").size(), 2u) << h << "\n" << join(copy.ops());
  }
}

// These are ids, not row positions: the alarm's table lists 18 and 19 right after 14, but the ids
// still run on without a gap up to the icon colour.
enum { A_VALUE = 12, A_TEXT, A_CFG, A_FONT, A_FONT_SIZE, A_ALIGN, A_ICON, A_ICON_C, A_TEXT_C = 20, A_BOX_C = 23,
       A_RESET = 32 };

// The icon number picks the symbol and colour its variant, while the frame's selector is 3 in all
// states.
struct Alarm : rig::Widget {
  Alarm(const char* handler, int w, int h, int icon, int colour = 2) : rig::Widget(handler, 100, 100, w, h) {
    for (int i = 0; i < 3; ++i) {
      s32(A_TEXT_C + i, (int32_t)0xFF000010u);
      s32(A_BOX_C + i, 3);
    }
    s32(A_ICON, icon);
    s32(A_ICON_C, colour);
    s32(A_FONT_SIZE, 20);
    s32(A_ALIGN, 4);
    str(A_TEXT, "Oil");
  }
};

// The icon is centred in the height: (120 - 75) / 2 = 22.5 below 100. The text is too: 100 + (120
// - 20) / 2 = 150. The two widgets differ only in the reset symbol, one pixel further right in
// "Modern Alarm".
TEST(Alarms, IconResetAndTextAtTheDesignHeight) {
  struct row {
    const char* handler;
    const char* reset;
  } rows[] = {{"Classic Alarm", "draw_image 370.0 110.0 20 20 centre -1.0 -1.0"},
              {"Modern Alarm", "draw_image 371.0 110.0 20 20 centre -1.0 -1.0"}};
  for (auto& r : rows) {
    Alarm a(r.handler, 300, 120, 1);
    a.u8(A_RESET, 1);
    ASSERT_EQ(a.render(), 0) << r.handler << "\n" << join(a.ops());
    EXPECT_TRUE(a.has("image_set_attr 2 75 75")) << r.handler;
    EXPECT_TRUE(a.has("draw_image 130.0 122.5 75 75 centre -1.0 -1.0")) << r.handler << "\n" << join(a.ops());
    EXPECT_TRUE(a.has("image_set_attr 2 20 20")) << r.handler;
    EXPECT_TRUE(a.has(r.reset)) << r.handler << "\n" << join(a.ops());
    EXPECT_TRUE(a.has("draw_text 229 150 Oil")) << r.handler << "\n" << join(a.ops());
  }
}

TEST(Alarms, ScaledIconNoIconAndBadNumbers) {
  for (const char* h : {"Classic Alarm", "Modern Alarm"}) {
    {
      Alarm a(h, 300, 60, 1);
      ASSERT_EQ(a.render(), 0);
      // At half the height the icon is 50 high, (60 - 50) / 2 = 5 from the top, and its distance
      // from the left edge halves from 30 to 15.
      EXPECT_TRUE(a.has("draw_image 115.0 105.0 50 50 centre -1.0 -1.0")) << h << "\n" << join(a.ops());
    }
    {
      // Icon 0 means no icon and is no error. The text then begins at 104, the left edge of its
      // clip, and as the reset symbol is off too no image is drawn.
      Alarm a(h, 300, 120, 0);
      ASSERT_EQ(a.render(), 0);
      EXPECT_TRUE(a.ops("draw_image").empty());
      EXPECT_EQ(a.ops("draw_text").size(), 1u);
      EXPECT_EQ(a.ops("draw_text")[0].rfind("draw_text 104 ", 0), 0u) << h << "\n" << join(a.ops());
    }
    // An icon number past the end, then a colour below and one above the range. Colour 0 fails
    // although icon 0 is allowed.
    for (auto bad : {std::pair<int, int>{23, 2}, {1, 0}, {1, 10}}) {
      Alarm a(h, 300, 120, bad.first, bad.second);
      EXPECT_EQ(a.render(), -1) << h << " " << bad.first << "/" << bad.second;
      EXPECT_TRUE(a.ops("draw_").empty());
    }
    {
      Alarm a(h, 300, 120, 9, 2);
      ASSERT_EQ(a.render(), 0);
      EXPECT_TRUE(any_contains(a.ops(), "/images/Icons/oil_red.png")) << join(a.ops());
    }
  }
}

TEST(Alarms, ModernPartsAndTheResetReserve) {
  {
    // Both end parts are as wide as the box is high, 120, so the right one starts at 300 - 120 =
    // 180 and overlaps the left one.
    Alarm a("Modern Alarm", 200, 120, 0);  // W <= 2H: no middle part
    ASSERT_EQ(a.render(), 0);
    EXPECT_EQ(a.ops("add_translation").size(), 2u) << join(a.ops());
    EXPECT_TRUE(a.has("add_translation 100 100"));
    EXPECT_TRUE(a.has("add_translation 180 100"));
  }
  {
    Alarm a("Modern Alarm", 300, 120, 0);
    ASSERT_EQ(a.render(), 0);
    EXPECT_EQ(a.ops("add_translation").size(), 3u);
    // At 300 wide the left part ends at 219 and the right one starts at 400 - 120 = 280, so a
    // middle part fills 220 to 279.
    EXPECT_TRUE(a.has("add_translation 220 100"));
  }
  // Without the reset symbol the text area of "Modern Alarm" still ends RX + 7 before
  // x2 (400 - 36), that of "Classic Alarm" 7 before it.
  struct row {
    const char* handler;
    const char* clip;
  } rows[] = {{"Classic Alarm", "add_clip 104 101 393 219"}, {"Modern Alarm", "add_clip 104 101 364 219"}};
  for (auto& r : rows) {
    Alarm a(r.handler, 300, 120, 0);
    ASSERT_EQ(a.render(), 0);
    EXPECT_TRUE(a.has(r.clip)) << r.handler << "\n" << join(a.ops());
  }
}

}  // namespace
