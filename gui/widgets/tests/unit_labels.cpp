// "Label", "Menu Label" and "Scroll Label" on the memory render manager (synthetic
// font: a glyph is size / 2 wide, a line size high). Every control is at (100, 100),
// 100 x 40, so the text box runs from (100, 100) to (200, 140).
#include <gtest/gtest.h>

#include "gui/widgets/tests/rig.h"

namespace {

// Argument ids the tests send to "Label". L_TEXT_C is the first of three consecutive colour ids,
// 18 to 20, one for each limit state.
enum { L_VALUE = 12, L_TEXT, L_CFG, L_FONT, L_FONT_SIZE, L_ALIGN, L_TEXT_C = 18, L_UPPER_LIMIT = 22,
       L_UPPER_VALUE = 24, L_ORIENT = 27 };

struct Label : rig::Widget {
  Label(const char* text, int align, int orientation = 0) : rig::Widget("Label", 100, 100, 100, 40) {
    s32(L_FONT_SIZE, 20);
    // The low byte names the limit state, A0, A1 or A2, so one painted pixel shows which colour
    // the render chose.
    for (int i = 0; i < 3; ++i) s32(L_TEXT_C + i, (int32_t)(0xFF0000A0u + i));
    s32(L_ALIGN, align);
    s32(L_ORIENT, orientation);
    str(L_TEXT, text);
  }
};

// Alignments run row by row, 1 to 3 along the top. The box leaves 100 - 60 = 40 spare across and
// 40 - 20 = 20 down; centring halves these, and the bottom row sits one pixel beyond the full 20.
TEST(Label, GridPositions) {
  // A text 60 wide and 20 high: columns at +0, +20, +40; rows at +0, +10, +21.
  const char* want[9] = {"draw_text 100 100 abcdef", "draw_text 120 100 abcdef", "draw_text 140 100 abcdef",
                         "draw_text 100 110 abcdef", "draw_text 120 110 abcdef", "draw_text 140 110 abcdef",
                         "draw_text 100 121 abcdef", "draw_text 120 121 abcdef", "draw_text 140 121 abcdef"};
  for (int a = 1; a <= 9; ++a) {
    Label l("abcdef", a);
    ASSERT_EQ(l.render(), 0);
    auto t = l.ops("draw_text");
    ASSERT_EQ(t.size(), 1u) << a;
    EXPECT_EQ(t[0], want[a - 1]) << "alignment " << a;
  }
}

// When the text is not split, the separator counts as glyphs: 8 characters of 10 are 80 wide, so
// centring starts at 100 + (100 - 80) / 2 = 110.
TEST(Label, LineBreaksOnlyTopLeftAndUnturned) {
  struct row {
    int align, orient;
    std::vector<std::string> want;
  } rows[] = {
      {1, 0, {"draw_text 100 100 ab", "draw_text 100 120 cd"}},
      {2, 0, {"draw_text 110 100 ab<br>cd"}},
      {1, 1, {"draw_text 100 100 ab<br>cd"}},
  };
  for (auto& r : rows) {
    Label l("ab<br>cd", r.align, r.orient);
    ASSERT_EQ(l.render(), 0);
    EXPECT_EQ(l.ops("draw_text"), r.want) << r.align << "/" << r.orient;
  }
}

// Turns 2 and 3 shift the start by the text's width of 60, along x and along y. The draw must sit
// directly between the enable and disable of attribute 3, so the turn can't leak into later
// drawing.
TEST(Label, QuarterTurnsMoveTheStartPoint) {
  struct row {
    int orient;
    const char* text;
  } rows[] = {{1, "draw_text 100 100 abcdef"}, {2, "draw_text 160 100 abcdef"}, {3, "draw_text 100 160 abcdef"}};
  for (auto& r : rows) {
    Label l("abcdef", 1, r.orient);
    ASSERT_EQ(l.render(), 0);
    auto v = l.ops();
    size_t i = 0;
    while (i < v.size() && v[i].rfind("draw_text", 0) != 0) ++i;
    // Stops the test when no draw_text was found or nothing follows it, before v[i] and v[i + 1]
    // are read.
    ASSERT_LT(i + 1, v.size());
    EXPECT_EQ(v[i], r.text);
    EXPECT_EQ(v[i - 1], "draw_enable 3 4");
    EXPECT_EQ(v[i + 1], "draw_disable 3");
  }
}

TEST(Label, ColourFollowsTheLimitState) {
  Label l("abcdef", 1);
  l.u8(L_UPPER_LIMIT, 1);
  l.f32(L_UPPER_VALUE, 10.0f);
  l.f32(L_VALUE, 12.0f);
  ASSERT_EQ(l.render(), 0);
  // The glyphs are painted in the text colour of state 2.
  EXPECT_EQ(l.pixel(101, 101), 0xA2u);
  // The same instance is drawn again because the limit state is kept between renders. 2 is below
  // the upper limit of 10 and no lower limit is switched on, so the state returns to 1.
  l.f32(L_VALUE, 2.0f);
  ASSERT_EQ(l.render(), 0);
  EXPECT_EQ(l.pixel(101, 101), 0xA1u);
}

enum { M_TEXT = 12, M_FONT, M_FONT_SIZE, M_ALIGN, M_OFFSET };

struct Plain : rig::Widget {
  Plain(const char* handler, const char* text, int align) : rig::Widget(handler, 100, 100, 100, 40) {
    uint32_t colour = 0xFF00C000;
    // The text takes the element's common colour, so it goes in as argument 4, outside the label's
    // own ids from 12 on.
    e->handler->parse(4, &colour, e);
    s32(M_FONT_SIZE, 20);
    s32(M_ALIGN, align);
    str(M_TEXT, text);
  }
};

// Each line is aligned by its own width: centred, "ab" starts at 140 and "cdef" at 130. An empty
// line draws nothing but still takes 20 of height, which puts "cd" at 140.
TEST(MenuLabel, LinesAndAlignments) {
  struct row {
    const char* text;
    int align;
    std::vector<std::string> want;
  } rows[] = {
      {"ab<br><br>cd", 1, {"draw_text 100 100 ab", "draw_text 100 140 cd"}},
      {"ab<br>cdef", 2, {"draw_text 140 100 ab", "draw_text 130 120 cdef"}},
      {"ab", 3, {"draw_text 180 100 ab"}},
      {"", 1, {}},
  };
  for (auto& r : rows) {
    Plain m("Menu Label", r.text, r.align);
    ASSERT_EQ(m.render(), 0);
    EXPECT_EQ(m.ops("draw_text"), r.want) << r.text;
  }
}

// The offset is added after alignment. A text 120 wide would start at 80 when right-aligned, but
// is held at the left edge, 100.
TEST(ScrollLabel, OffsetAndRightAlignment) {
  struct row {
    const char* text;
    int align, offset;
    const char* want;
  } rows[] = {
      {"ab", 3, 0, "draw_text 180 100 ab"},
      {"ab", 3, 5, "draw_text 185 100 ab"},
      {"abcdefghijkl", 3, 0, "draw_text 100 100 abcdefghijkl"},  // wider than the control
      {"abcdefghijkl", 1, -30, "draw_text 70 100 abcdefghijkl"},
  };
  for (auto& r : rows) {
    Plain s("Scroll Label", r.text, r.align);
    s.s32(M_OFFSET, r.offset);
    ASSERT_EQ(s.render(), 0);
    auto t = s.ops("draw_text");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], r.want);
  }
}

TEST(Labels, ChangesCounted) {
  // "Label" counts changes only; the other two count every argument they receive.
  Label l("abc", 1);
  l.render();
  l.str(L_TEXT, "abc");
  l.s32(L_ALIGN, 1);
  EXPECT_EQ(l.e->changes, 0u);
  for (const char* h : {"Menu Label", "Scroll Label"}) {
    Plain p(h, "abc", 1);
    // Rendering first clears the changes counted while the constructor set its arguments, so the 2
    // expected below are just the repeated text and alignment.
    p.render();
    p.str(M_TEXT, "abc");
    p.s32(M_ALIGN, 1);
    EXPECT_EQ(p.e->changes, 2u) << h;
  }
}

}  // namespace
