// "Basic Box" on the memory render manager (synthetic font: a glyph is size / 2
// wide, a line size high): layout of title, separator and value text, colours of
// the limit states, refresh levels, chunks, fonts, clipping and copies.
#include <gtest/gtest.h>

#include "gui/widgets/tests/rig.h"

namespace {

// Drives a "Basic Box" by argument id and compares the drawing calls, which the memory render
// manager logs as text, with lines worked out by hand. Box supplies colours, font size and text,
// so a test sets just what it studies, renders and reads the log. Two counters show the cost:
// changes on the instance, raised when an argument really changes and back at 0 after a render,
// and the work statistics, which tell a layout pass from a content pass. The statistics, chunk
// store and chunk log hook are global, so tests reset them around their use.
enum { VALUE = 12, TITLE, TEXT, FONT_SIZE, CFG, FONT, ALIGN, TEXT_C = 19, TITLE_C = 22, BOX_C = 25, BG_C = 28 };
// The colour ids above are each the first of three (lower, normal, upper state), so BG_C covers 28
// to 30 and the limits go on from 31.
enum { LOWER_LIMIT = 31, UPPER_LIMIT, LOWER_VALUE, UPPER_VALUE, LOWER_HYST, UPPER_HYST, TITLE_SIZE };

// The colours carry their own meaning into the log: the high digit is the group and the low digit
// the state. 0x41 is the background in the normal state, 0x32 the frame in the upper one.
struct Box : rig::Widget {
  Box(int w = 200, int h = 60) : rig::Widget("Basic Box", 100, 100, w, h) {
    for (int i = 0; i < 3; ++i) {
      s32(TEXT_C + i, (int32_t)(0xFF000010u + i));
      s32(TITLE_C + i, (int32_t)(0xFF000020u + i));
      s32(BOX_C + i, (int32_t)(0xFF000030u + i));
      s32(BG_C + i, (int32_t)(0xFF000040u + i));
    }
    s32(FONT_SIZE, 20);
    str(TEXT, "42");
  }
};

TEST(BasicBox, LayoutOfTitleSeparatorAndText) {
  // Control at (100, 100), 200 x 60: box (101, 101) to (298, 158).
  struct row {
    const char* what;
    const char* title;  // null: never set
    // Alignment 1 is left and 2 is centre, while 0 and 3 both come out right-aligned: "42" is 20
    // wide and starts at 272, ending 5 before 297.
    int title_size, align;
    std::vector<std::string> want;
  } rows[] = {
      {"title size 20: TB 41, TY 9, right-aligned text", "T", 20, 0,
       {"add_clip 101 101 298 158", "draw_fill 101 101 298 158 0x00000041", "draw_rect 101 101 298 158 0x00000031",
        "draw_rect 102 142 297 142 0x00000031", "add_clip 102 102 297 141", "draw_text 194 111 T",
        "add_clip 102 143 297 157", "draw_text 272 140 42", "remove_clip"}},
      {"title size 1: TY 17 (0.4 truncated away), left-aligned text", "T", 1, 1,
       {"draw_rect 102 123 297 123 0x00000031", "draw_text 199 119 T", "draw_text 107 130 42"}},
      {"no title: no separator, the text uses the whole box", nullptr, 20, 2,
       {"add_clip 101 101 298 158", "draw_fill 101 101 298 158 0x00000041", "draw_rect 101 101 298 158 0x00000031",
        "add_clip 102 102 297 157", "draw_text 189 119 42", "remove_clip"}},
      {"empty title: separator on the top edge", "", 20, 3,
       {"draw_rect 102 101 297 101 0x00000031", "draw_text 272 119 42"}},
  };
  for (auto& r : rows) {
    Box b;
    if (r.title) b.str(TITLE, r.title);
    b.s32(TITLE_SIZE, r.title_size);
    b.s32(ALIGN, r.align);
    ASSERT_EQ(b.render(), 0) << r.what;
    for (auto& w : r.want) EXPECT_TRUE(b.has(w)) << r.what << ": " << w << "\n" << rig::join(b.ops());
    // An unset title leaves the frame as the one rectangle, whereas an empty title still draws a
    // separator, so null and "" must stay distinct.
    if (!r.title) {
      EXPECT_EQ(b.ops("draw_rect").size(), 1u) << r.what;
    }
    if (!r.title || !*r.title) {
      EXPECT_EQ(b.ops("draw_text").size(), 1u) << r.what;
    }
  }
}

TEST(BasicBox, TranslucentBackgroundSwitchesAlphaOffAfter) {
  Box b;
  b.s32(BG_C + 1, (int32_t)0x80112233u);
  ASSERT_EQ(b.render(), 0);
  auto v = b.ops();
  // The neighbours of the fill matter: alpha must be on before it and off right after it, or later
  // draws would blend too. The two asserts keep v[i - 1] and v[i + 1] inside the log.
  size_t i = 0;
  while (i < v.size() && v[i].rfind("draw_fill", 0) != 0) ++i;
  ASSERT_GT(i, 0u);
  ASSERT_LT(i + 1, v.size());
  EXPECT_EQ(v[i - 1], "draw_enable 2 4");
  EXPECT_EQ(v[i], "draw_fill 101 101 298 158 0x00112233");
  EXPECT_EQ(v[i + 1], "draw_disable 2");
}

TEST(BasicBox, ColoursFollowTheLimitStateAndAValueChangeIsCheap) {
  Box b;
  b.u8(UPPER_LIMIT, 1);
  b.f32(UPPER_VALUE, 120.0f);
  b.f32(UPPER_HYST, 2.0f);
  b.u8(LOWER_LIMIT, 1);
  b.f32(LOWER_VALUE, 10.0f);
  b.f32(VALUE, 50.0f);
  ASSERT_EQ(b.render(), 0);
  EXPECT_TRUE(b.has("draw_fill 101 101 298 158 0x00000041"));
  // A limit is reached at the exact value and left only beyond its hysteresis: 118.5 is still
  // upper because 120 - 2 = 118, 117.9 is normal. The lower hysteresis is never set, so 11 already
  // leaves the lower state entered at 10.
  struct step {
    float v;
    uint32_t bg;
  } steps[] = {{120.0f, 0x42}, {118.5f, 0x42}, {117.9f, 0x41}, {10.0f, 0x40}, {11.0f, 0x41}};
  for (auto& s : steps) {
    wg::work_stats_reset();
    uint32_t before = b.e->changes;
    b.f32(VALUE, s.v);
    EXPECT_EQ(b.e->changes, before + 1);
    ASSERT_EQ(b.render(), 0);
    char want[64];
    snprintf(want, sizeof want, "draw_fill 101 101 298 158 0x%08x", s.bg);
    EXPECT_TRUE(b.has(want)) << s.v << "\n" << rig::join(b.ops());
    // A new value may change colours but not positions, so only the content pass runs, and the
    // text is measured once.
    EXPECT_EQ(wg::work_stats().layout, 0u);
    EXPECT_EQ(wg::work_stats().content, 1u);
    EXPECT_EQ(wg::work_stats().strlen_calls, 1u);
    EXPECT_EQ(b.e->changes, 0u);
  }
  // An equal value counts nothing and the next render recomputes nothing.
  b.f32(VALUE, 11.0f);
  b.str(TEXT, "42");
  EXPECT_EQ(b.e->changes, 0u);
  wg::work_stats_reset();
  b.render();
  EXPECT_EQ(wg::work_stats().content, 0u);
  // A layout argument runs the layout again.
  b.str(TITLE, "Temp");
  b.render();
  EXPECT_EQ(wg::work_stats().layout, 1u);
}

TEST(BasicBox, HiddenTurnedOrOutsideDrawsNothing) {
  {
    Box b;
    // Ids 9 and 7 are alpha and rotation among the common arguments, handed to the parser directly
    // as pointers to the values. Drawing nothing counts as success here, so the result is 0 and
    // not -1.
    uint32_t zero = 0;
    b.e->handler->parse(9, &zero, b.e);
    EXPECT_EQ(b.render(), 0);
    EXPECT_TRUE(b.ops().empty());
  }
  {
    Box b;
    float turn = 90.0f;
    b.e->handler->parse(7, &turn, b.e);
    EXPECT_EQ(b.render(), 0);
    EXPECT_TRUE(b.ops().empty());
  }
  {
    Box b;
    b.s32(0, 800);  // instance x: the box lies right of the layer
    EXPECT_EQ(b.render(), 0);
    EXPECT_TRUE(b.ops().empty()) << rig::join(b.ops());
  }
  {
    // A clip in force is set again afterwards.
    Box b;
    // This clip covers just the top left part of the box: 101 to 298 by 101 to 158 cut with it
    // leaves 101 101 150 130.
    gr_rect_t cl = {0, 0, 150, 130};
    b.r->add_clip(b.r, &cl);
    b.render();
    auto v = b.ops();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.front(), "add_clip 101 101 150 130");
    EXPECT_EQ(v.back(), "add_clip 0 0 150 130");
    b.r->remove_clip(b.r);
  }
}

TEST(BasicBox, FontsAndTheirFailures) {
  auto& a = rig::app();
  {
    Box b;
    b.str(FONT, "");
    ASSERT_EQ(b.render(), 0);
    EXPECT_EQ(b.ops("draw_text").size(), 1u);  // the default font
  }
  {
    Box b;
    // An empty name falls back to the default font, but a name that can't be loaded does not. The
    // value text is then merely left out, while a title turns the same failure into -1.
    b.str(FONT, "fonts/none.ttf");
    a.h->clear_log();
    EXPECT_EQ(b.render(), 0);  // only the value text is skipped
    EXPECT_TRUE(b.ops("draw_text").empty());
    EXPECT_EQ(b.ops("draw_fill").size(), 1u);
    EXPECT_EQ(a.h->count_log("Basic Box: Couldn't get font reference fonts/none.ttf"), 1);
    b.str(TITLE, "T");
    EXPECT_EQ(b.render(), -1);  // a title without its font draws nothing
    EXPECT_TRUE(b.ops("draw_").empty());
  }
}

std::vector<std::string> g_lines;
// The hook has no user pointer, so the lines go to a global that the test clears first.
void hook(int prio, const char* text) { g_lines.push_back(std::to_string(prio) + " " + text); }

TEST(BasicBox, ConfigurationChunks) {
  bindata_test_clear();
  wg::set_chunk_log_hook(hook);
  g_lines.clear();
  Box b;
  // This render brings changes to 0, so the counts below come from the configuration number alone.
  b.render();
  std::vector<uint8_t> c(80, 0);
  auto put32 = [&](int off, uint32_t v) {
    for (int i = 0; i < 4; ++i) c[(size_t)off + i] = (uint8_t)(v >> (8 * i));
  };
  put32(4, 77);  // font resource
  c[8] = 1;      // left
  // Text colours start at byte 12, frame colours at 36 and background colours at 48. The added
  // 0x100 tells them from the ones Box set.
  for (int i = 0; i < 3; ++i) {
    put32(12 + 4 * i, 0xFF000110u + i);
    put32(48 + 4 * i, 0xFF000140u + i);
    put32(36 + 4 * i, 0xFF000130u + i);
  }
  // Configuration numbers count from 1 and chunks from 0: number 1 reads the full chunk 0, number
  // 2 reads chunk 1, which is one byte short. The log message gives the chunk index, hence cfg(1)
  // for number 2.
  bindata_test_set_chunk(0, c.data(), 80);
  bindata_test_set_chunk(1, c.data(), 79);
  bindata_test_set_resource(77, "fonts/DejaVuSans.ttf");
  // The device's numbers that do nothing.
  for (int n : {0, -3, 9}) {
    b.s32(CFG, n);
    EXPECT_EQ(b.e->changes, 0u) << n;
  }
  b.s32(CFG, 2);
  EXPECT_EQ(b.e->changes, 0u);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "146 Basic Box: cfg(1) size not matching! 79 != 80");
  b.render();
  EXPECT_TRUE(b.has("draw_fill 101 101 298 158 0x00000041"));
  b.s32(CFG, 1);
  EXPECT_EQ(b.e->changes, 1u);
  gr_memrender_clear_ops(b.r);
  wg::work_stats_reset();
  ASSERT_EQ(b.render(), 0);
  EXPECT_EQ(wg::work_stats().layout, 1u);
  EXPECT_TRUE(b.has("draw_fill 101 101 298 158 0x00000141")) << rig::join(b.ops());
  // The chunk's left alignment moves the text to 102 + 5 = 107. Its y, 102 + (55 - 20) / 2 = 119,
  // shows that the font size of 20 set by argument is still in use.
  EXPECT_TRUE(b.has("draw_text 107 119 42"));
  b.s32(CFG, 1);
  EXPECT_EQ(b.e->changes, 0u);  // already applied
  // The hook and the chunk store outlive the test, so both are put back for the tests that follow.
  wg::set_chunk_log_hook(nullptr);
  bindata_test_clear();
}

TEST(BasicBox, ACopyOwnsItsStringsAndLaysOutAgain) {
  auto* b = new Box();
  b->str(TITLE, "Oil");
  b->s32(TITLE_SIZE, 20);
  b->render();
  rig::Widget copy("Basic Box", 100, 100, 200, 60);
  gr_renderext_copy(copy.e, b->e);
  delete b;  // the copy's strings are its own
  wg::work_stats_reset();
  ASSERT_EQ(copy.render(), 0);
  // The copy takes over the arguments but not the finished layout, so its first render has to run
  // one.
  EXPECT_EQ(wg::work_stats().layout, 1u);
  EXPECT_EQ(copy.ops("draw_text").size(), 2u) << rig::join(copy.ops());
}

TEST(Widgets, PluginRecordsInTableOrder) {
  const char* names[] = {"tbg", "BootLogo", "Basic Box", "Label", "Classic Alarm", "Classic Box", "Menu Label",
                         "Modern Alarm", "Modern Box", "Scroll Label"};
  std::vector<std::string> seen;
  // The plugin list ends with a null entry and also holds other plugins, so only names from the
  // table are collected. Each record's name and user data are freed by the caller.
  for (gr_plugin_info_fn* f = gr_application_get_plugins(); *f; ++f) {
    gr_plugin_info_t info;
    ASSERT_EQ((*f)(&info), 0);
    std::string n = info.name ? info.name : "";
    for (const char* w : names)
      if (n == w) {
        seen.push_back(n);
        EXPECT_EQ(info.version[0], 5);
        EXPECT_EQ(info.version[1] + info.version[2] + info.version[3], 0);
        EXPECT_NE(info.init, nullptr);
        EXPECT_EQ(info.user_data, nullptr);
      }
    free(info.name);
    free(info.user_data);  // other plugins keep a state there
  }
  // Stops here on a wrong count, as the loop below indexes names by the position in seen.
  ASSERT_EQ(seen.size(), 10u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], names[i]);
  gr_modelmgr_t* mm = rig::app().app()->managers->model;
  for (const char* w : names) EXPECT_NE(mm->rext_find(mm, w), nullptr) << w;
}

}  // namespace
