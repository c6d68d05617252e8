// Configuration chunks of every widget that takes one, decoded field by field from
// their little-endian layouts: each chunk below sets what the render then shows.
#include <gtest/gtest.h>

#include <cstring>

#include "gui/widgets/tests/rig.h"

namespace {

// Builds configuration chunks byte by byte, stores them and checks that each widget renders what
// its chunk says. Chunk's setters write little-endian values at fixed offsets and return the
// chunk, so a whole layout reads as one chain. A Case pairs such a chunk with the widget's own
// argument ids and the log lines expected. The test stores the chunk first, then selects it by
// number, adds text and value, and renders.
struct Chunk {
  std::vector<uint8_t> b;
  explicit Chunk(size_t n) : b(n, 0) {}
  Chunk& u8(int off, uint8_t v) {
    b[(size_t)off] = v;
    return *this;
  }
  Chunk& u16(int off, uint16_t v) {
    b[(size_t)off] = (uint8_t)v;
    b[(size_t)off + 1] = (uint8_t)(v >> 8);
    return *this;
  }
  Chunk& u32(int off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[(size_t)off + i] = (uint8_t)(v >> (8 * i));
    return *this;
  }
  // Copies the float's bits into an integer, so the byte order is set by u32 and not by the host.
  Chunk& f32(int off, float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    return u32(off, u);
  }
  Chunk& triple(int off, uint32_t a, uint32_t b2, uint32_t c) { return u32(off, a).u32(off + 4, b2).u32(off + 8, c); }
};

struct Case {
  const char* handler;
  int w, h;
  uint32_t cfg_id, text_id, value_id;
  Chunk chunk;
  std::vector<std::string> want;  // lines, or parts of lines after "~"
};

// A leading "~" asks for a part of a line, which suits image paths whose directory varies; without
// it the whole line must match.
bool found(const rig::Widget& w, const std::string& want) {
  for (auto& l : w.ops())
    if (want[0] == '~' ? l.find(want.substr(1)) != std::string::npos : l == want) return true;
  return false;
}

// In the label's chunk the upper limit is on and set to 5, so the value 10 puts it in the upper
// state. Its six glyphs are 60 wide and 20 high, and centred in 100 x 40 they start at 120, 110.
TEST(WidgetChunks, EveryChunkLayoutReachesTheRender) {
  bindata_test_clear();
  Case cases[] = {
      {"Label", 100, 40, 14, 13, 12,
       Chunk(48).u16(8, 20).u8(10, 5).triple(12, 0xFF0000B0, 0xFF0000B1, 0xFF0000B2).u8(25, 1).f32(32, 5.0f),
       {"draw_text 120 110 abcdef"}},
      {"Classic Alarm", 300, 120, 14, 13, 12,
       Chunk(64).u16(8, 20).u8(10, 4).u8(11, 1).triple(24, 3, 3, 3).u32(36, 1).u32(40, 2),
       {"~/images/Icons/cross_red.png", "draw_text 229 150 abcdef", "image_set_attr 2 20 20"}},
      {"Modern Alarm", 300, 120, 14, 13, 12,
       Chunk(64).u16(8, 20).u8(10, 5).triple(24, 2, 2, 2).u32(36, 9).u32(40, 5),
       {"~/images/Icons/oil_green.png", "~/images/ModernAlarm/red_box2.9.png"}},
      {"Classic Box", 202, 60, 16, 14, 12, Chunk(68).u8(8, 1).triple(36, 5, 5, 5), {"draw_text 105 "}},
      {"Modern Box", 200, 60, 16, 14, 12, Chunk(68).u8(8, 1).triple(36, 4, 4, 4), {"draw_text 105 "}},
  };
  int index = 0;
  for (auto& c : cases) {
    rig::Widget w(c.handler, 100, 100, c.w, c.h);
    bindata_test_set_chunk(index, c.chunk.b.data(), (int)c.chunk.b.size());
    uint32_t before = w.e->changes;
    w.s32(c.cfg_id, index + 1);
    // However many fields a chunk fills, applying it counts as one change.
    EXPECT_EQ(w.e->changes, before + 1) << c.handler;
    if (std::string(c.handler).find("Box") != std::string::npos) w.s32(15, 20);  // not part of their chunk
    w.str(c.text_id, "abcdef");
    w.f32(c.value_id, 10.0f);
    ASSERT_EQ(w.render(), 0) << c.handler << "\n" << rig::join(w.ops());
    for (auto& want : c.want) {
      // An expected line that ends in a space is the start of the first text drawn, which checks x
      // and leaves y open.
      bool ok = want.back() == ' ' ? !w.ops("draw_text").empty() && w.ops("draw_text")[0].rfind(want, 0) == 0
                                   : found(w, want);
      EXPECT_TRUE(ok) << c.handler << ": " << want << "\n" << rig::join(w.ops());
    }
    // The label's text takes the upper colour of its chunk.
    if (std::string(c.handler) == "Label") {
      // One pixel inside the text's corner at 120, 110, so it falls on the first glyph.
      EXPECT_EQ(w.pixel(121, 111), 0xB2u);
    }
    ++index;
  }
  bindata_test_clear();
}

TEST(WidgetImages, APathThatDoesNotFitFailsTheImage) {
  gr_rendermgr_t* r = gr_memrender_create(16, 16);
  gr_application_t app{};
  // The string must outlive the call, since app.dir points into it.
  std::string dir(600, 'd');
  app.dir = dir.data();
  EXPECT_EQ(wg::load_image("Classic Box", r, &app, "images/ClassicBox/", "red", "_box.9.png"), nullptr);
  EXPECT_EQ(gr_memrender_op_count(r), 0);  // nothing asked of the render manager
  r->fini(r);
}

}  // namespace
