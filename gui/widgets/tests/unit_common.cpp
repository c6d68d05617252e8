// The shared widget functions: limit states, argument stores, chunks, nine-patch
// tiles and the clip frame, on the memory render manager.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gui/widgets/widgets.h"

namespace {

// Calls the shared widget functions directly, without any widget: limit states, argument stores,
// chunk loading, nine-patch tiles, clipping and fills. The first three are judged by the values
// and counters they leave behind, the drawing ones mostly by the exact order of lines in the
// render manager's log. Several tests are sequences in which a step relies on the state left by
// the one before, so steps can't be moved or dropped alone.
TEST(WidgetLimits, StatesFollowTheLimitsWithHysteresis) {
  // The fields are lower on, upper on, lower value, upper value, lower hysteresis, upper
  // hysteresis. With both, the lower state holds up to 10 + 2 = 12 and the upper one down to 100 -
  // 5 = 95, that value included.
  wg::limits up{0, 1, 0.0f, 100.0f, 0.0f, 5.0f};
  wg::limits both{1, 1, 10.0f, 100.0f, 2.0f, 5.0f};
  wg::limits none{0, 0, 10.0f, 100.0f, 2.0f, 5.0f};
  struct step {
    const wg::limits* l;
    float v;
    int want;
  };
  // Each row runs on from the state the previous row left.
  std::vector<std::vector<step>> runs = {
      {{&up, 99.9f, 1}, {&up, 100.0f, 2}, {&up, 97.0f, 2}, {&up, 95.0f, 2}, {&up, 94.9f, 1}},
      {{&both, 10.0f, 0}, {&both, 11.9f, 0}, {&both, 12.1f, 1}, {&both, 120.0f, 2}, {&both, 3.0f, 0}},
      {{&none, -1e9f, 1}, {&none, 1e9f, 1}},
      {{&both, NAN, 1}, {&both, 100.0f, 2}, {&both, NAN, 2}, {&both, 0.0f, 0}, {&both, NAN, 0}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    // State 1 is normal, 0 lower and 2 upper. A jump past both limits goes straight across, as 120
    // to 3 does, and a NaN keeps whatever state was there.
    int s = 1;
    for (size_t i = 0; i < runs[r].size(); ++i) {
      s = wg::update_color_area(runs[r][i].v, *runs[r][i].l, s);
      EXPECT_EQ(s, runs[r][i].want) << "run " << r << " step " << i;
    }
  }
}

TEST(WidgetParse, StoresOnlyChangesAndLowersTheLevel) {
  gr_renderext_t e{};
  int32_t refresh = wg::LEVEL_NONE;
  float f = 1.0f;
  char* s = nullptr;
  uint8_t b = 0;
  int16_t i16 = 0;
  // Each run stands for the parsing of one argument: the setter notes a change in a fresh
  // parse_state, and parse_done carries it over to the change count and the refresh level.
  auto run = [&](auto fn) {
    wg::parse_state ps;
    fn(ps);
    wg::parse_done(ps, &e, &refresh);
  };
  float one = 1.0f, two = 2.0f;
  run([&](wg::parse_state& ps) { wg::set_f32(ps, 1, &f, &one); });
  EXPECT_EQ(e.changes, 0u);
  EXPECT_EQ(refresh, wg::LEVEL_NONE);
  run([&](wg::parse_state& ps) { wg::set_f32(ps, 1, &f, &two); });
  EXPECT_EQ(e.changes, 1u);
  // The level given with the argument replaces a higher one, so the next render starts from the
  // earliest stage needed: 1 here, then 0 for the text.
  EXPECT_EQ(refresh, 1);
  run([&](wg::parse_state& ps) { wg::set_str(ps, 0, &s, "abc"); });
  EXPECT_EQ(refresh, 0);
  EXPECT_STREQ(s, "abc");
  // A separate buffer with the same characters, so that the test tells a comparison of text from
  // one of pointers.
  std::string same = "abc";
  run([&](wg::parse_state& ps) { wg::set_str(ps, 0, &s, same.c_str()); });
  EXPECT_EQ(e.changes, 2u);  // an equal text is no change
  int32_t v = 0x1234;
  // Integer arguments arrive as 32 bits and the store keeps the low part: 0x1234 becomes 0x34 in a
  // byte and stays whole in 16 bits.
  run([&](wg::parse_state& ps) { wg::set_u8(ps, 1, &b, &v); });
  EXPECT_EQ(b, 0x34);
  run([&](wg::parse_state& ps) { wg::set_s16(ps, 1, &i16, &v); });
  EXPECT_EQ(i16, 0x1234);
  EXPECT_EQ(e.changes, 4u);
  run([&](wg::parse_state& ps) { wg::set_s16(ps, 1, &i16, &v); });
  EXPECT_EQ(e.changes, 4u);
  wg::free_str(&s);
}

std::vector<std::string> g_chunk_lines;
void chunk_hook(int prio, const char* text) { g_chunk_lines.push_back(std::to_string(prio) + " " + text); }

struct toy {
  uint8_t a;
  float f;
  uint32_t tri[3];
};
// Reads bytes 8 to 27 only. The font resource number at byte 4 is handled by apply_cfg, which puts
// the resource's path into font.
void toy_decode(const uint8_t* p, void* d) {
  toy* t = (toy*)d;
  t->a = wg::le_u8(p, 8);
  t->f = wg::le_f32(p, 12);
  wg::le_triple(p, 16, t->tri);
}

TEST(WidgetChunks, OnlyAChunkOfTheRightSizeIsApplied) {
  bindata_test_clear();
  wg::set_chunk_log_hook(chunk_hook);
  g_chunk_lines.clear();
  wg::chunk_format fmt{"Toy", 28, toy_decode};
  toy t{};
  int32_t applied = 0;
  char* font = nullptr;
  uint8_t flood = 0;
  // The device's store is empty: no number does anything.
  for (int n : {-1, 0, 1, 5}) EXPECT_EQ(wg::apply_cfg(fmt, n, &applied, &font, &t, &flood), wg::LEVEL_NONE) << n;
  std::vector<uint8_t> c(28, 0);
  c[8] = 7;
  float f = 2.5f;
  memcpy(&c[12], &f, 4);
  c[16] = 0x44;
  c[27] = 0x80;
  c[4] = 9;  // font resource 9
  // Stored at index 2, so it is selected with number 3.
  bindata_test_set_chunk(2, c.data(), (int)c.size());
  bindata_test_set_resource(9, "fonts/other.ttf");
  std::vector<uint8_t> wrong(27, 1);
  bindata_test_set_chunk(0, wrong.data(), (int)wrong.size());
  EXPECT_EQ(wg::apply_cfg(fmt, 1, &applied, &font, &t, &flood), wg::LEVEL_NONE);
  ASSERT_EQ(g_chunk_lines.size(), 1u);
  EXPECT_EQ(g_chunk_lines[0], "146 Toy: cfg(0) size not matching! 27 != 28");
  // A chunk of the wrong size leaves both the data and the applied number untouched, so a later
  // valid number is still taken.
  EXPECT_EQ(t.a, 0);
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(wg::apply_cfg(fmt, 3, &applied, &font, &t, &flood), wg::LEVEL_LAYOUT);
  EXPECT_EQ(applied, 3);
  EXPECT_EQ(t.a, 7);
  EXPECT_EQ(t.f, 2.5f);
  // The triple starts at byte 16 in little-endian order: byte 16 is the low byte of the first
  // word, and byte 27 the top byte of the third, which gives 0x80000000.
  EXPECT_EQ(t.tri[0], 0x44u);
  EXPECT_EQ(t.tri[2], 0x80000000u);
  EXPECT_STREQ(font, "fonts/other.ttf");
  // Cleared by hand so that a second decoding would show up as 7.
  t.a = 0;
  EXPECT_EQ(wg::apply_cfg(fmt, 3, &applied, &font, &t, &flood), wg::LEVEL_NONE);  // already applied
  EXPECT_EQ(t.a, 0);
  // The size message is limited per widget.
  for (int i = 0; i < 20; ++i) wg::apply_cfg(fmt, 1, &applied, &font, &t, &flood);
  // One line came from the mismatch above and 12 from these 20 calls; the counter passed as flood
  // holds back the rest.
  EXPECT_EQ(g_chunk_lines.size(), 13u);
  wg::free_str(&font);
  wg::set_chunk_log_hook(nullptr);
  bindata_test_clear();
}

TEST(WidgetTiles, CornersKeepTheirSizeAndEmptyMiddlesAreSkipped) {
  wg::tile_set t;
  // A 24 x 24 image stretched at 8..15 onto 100 x 40.
  wg::gen_nine_patch_tiles(&t, 24, 24, 8, 8, 8, 8, 100, 40);
  // Tiles are numbered row by row from the top left, and the rectangles include their last pixel.
  // At a width of 100 the right column starts at 100 - 8 = 92, so the middle one is stretched over
  // 8 to 91.
  struct {
    int i;
    gr_rect_t src, dst;
  } rows[] = {
      {0, {0, 0, 7, 7}, {0, 0, 7, 7}},
      {1, {8, 0, 15, 7}, {8, 0, 91, 7}},
      {2, {16, 0, 23, 7}, {92, 0, 99, 7}},
      {4, {8, 8, 15, 15}, {8, 8, 91, 31}},
      {8, {16, 16, 23, 23}, {92, 32, 99, 39}},
  };
  for (auto& r : rows) {
    EXPECT_EQ(memcmp(&t.src[r.i], &r.src, sizeof r.src), 0) << r.i;
    EXPECT_EQ(memcmp(&t.dst[r.i], &r.dst, sizeof r.dst), 0) << r.i;
  }
  // A target smaller than the corners: the middle column is inverted and not drawn.
  gr_rendermgr_t* r = gr_memrender_create(64, 64);
  gr_ninepatch_guide_t g{};
  g.w[0] = 0x0101;
  g.w[1] = 8;
  g.w[2] = 8;
  g.w[5] = 8;
  g.w[6] = 8;
  gr_memrender_add_image9(r, "box.9.png", 24, 24, 0xff00ff00, &g);
  void* img = r->image_create(r, "box.9.png", wg::IMAGE_FORMAT, nullptr, nullptr);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(wg::update_surfaces(r, img, &t, 12, 30), 0);
  gr_memrender_clear_ops(r);
  wg::draw_nine_patch(r, img, &t, 5, 6);
  int blits = 0;
  for (int i = 0; i < gr_memrender_op_count(r); ++i)
    if (strncmp(gr_memrender_op(r, i), "draw_blit", 9) == 0) blits++;
  // At 12 wide the middle column would run from 8 to 12 - 8 - 1 = 3, so its three tiles drop out.
  // The middle row still fits at a height of 30, which leaves 9 - 3 = 6.
  EXPECT_EQ(blits, 6);
  EXPECT_STREQ(gr_memrender_op(r, 0), "image_get_attr 3");
  EXPECT_STREQ(gr_memrender_op(r, 1), "add_translation 5 6");
  // The tiles are cut relative to the origin and moved into place by a translation, which has to
  // be undone last or later draws would be shifted.
  EXPECT_STREQ(gr_memrender_op(r, gr_memrender_op_count(r) - 1), "rem_translation 5 6");
  EXPECT_EQ(wg::update_surfaces(r, nullptr, &t, 12, 30), -1);
  r->image_free(r, img);
  r->fini(r);
}

TEST(WidgetFrame, ClipIsNarrowedAndRestored) {
  gr_rendermgr_t* r = gr_memrender_create(200, 100);
  gr_layer_t layer{};
  layer.size = {200, 100};
  gr_control_t c{};
  c.layer = &layer;
  // No clip in force: the layer is the clip, and it is removed after.
  {
    wg::clip_frame f;
    ASSERT_TRUE(f.begin(r, &c, wg::rect(190, 90, 250, 150)));
    // Inner parts are cut by the clip saved at the start, as the widget's box was.
    EXPECT_TRUE(f.inner(wg::rect(192, 92, 300, 300)));
    // The layer's last column is 199, so nothing is left of this part. No clip is set for it,
    // which is why the next line in the log is already remove_clip.
    EXPECT_FALSE(f.inner(wg::rect(200, 0, 210, 10)));
    f.end();
    EXPECT_STREQ(gr_memrender_op(r, 0), "add_clip 190 90 199 99");
    EXPECT_STREQ(gr_memrender_op(r, 1), "add_clip 192 92 199 99");
    EXPECT_STREQ(gr_memrender_op(r, 2), "remove_clip");
  }
  gr_memrender_clear_ops(r);
  gr_rect_t cl = wg::rect(10, 10, 50, 50);
  r->add_clip(r, &cl);
  {
    wg::clip_frame f;
    EXPECT_FALSE(f.begin(r, &c, wg::rect(60, 60, 70, 70)));  // outside: the clip left alone
    // Ending a frame whose begin failed does nothing, and the frame can be used again.
    f.end();
    ASSERT_TRUE(f.begin(r, &c, wg::rect(20, 20, 70, 70)));
    f.end();
  }
  std::vector<std::string> want = {"add_clip 10 10 50 50", "add_clip 20 20 50 50", "add_clip 10 10 50 50"};
  // The first of the three lines is the test's own add_clip; the failed begin has added none.
  ASSERT_EQ(gr_memrender_op_count(r), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gr_memrender_op(r, i), want[i]);
  // A translucent fill switches the alpha attribute on around the draw only.
  gr_memrender_clear_ops(r);
  wg::fill_rect(r, wg::rect(1, 2, 3, 4), 0x80112233);
  wg::fill_rect(r, wg::rect(1, 2, 3, 4), 0xff112233);
  // The opaque fill needs no switching, so two fills make four lines. The log shows 00 in the top
  // byte for both.
  want = {"draw_enable 2 4", "draw_fill 1 2 3 4 0x00112233", "draw_disable 2", "draw_fill 1 2 3 4 0x00112233"};
  ASSERT_EQ(gr_memrender_op_count(r), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(gr_memrender_op(r, i), want[i]);
  r->fini(r);
}

}  // namespace
