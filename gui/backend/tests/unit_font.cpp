/*
 * Checks the FreeType font back end by drawing and measuring text with a font held in memory. A
 * context is made under chosen environment settings, a font is created in it, and the draw helper
 * passes a callback that copies the glyphs into a list the tests compare. A fake render manager
 * collects the filled rectangles where underline and cursor matter. The font bytes are kept alive
 * while the fonts made from them are in use, and fonts are freed before their context goes.
 */
#include <gtest/gtest.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gui/backend/backend.h"

namespace {

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A font file that can't be opened gives an empty vector, not an error; the first cache test
// asserts on that before it goes further.
std::vector<char> font_bytes() {
  std::ifstream f(kFont, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

// Holds the two settings in the environment for its lifetime. A null value unsets the variable,
// and the destructor unsets both without bringing back values they had before.
struct Env {
  Env(const char* hint, const char* cache) {
    set("QV_FONT_HINT", hint);
    set("QV_FONT_CACHE_SIZE", cache);
  }
  ~Env() {
    unsetenv("QV_FONT_HINT");
    unsetenv("QV_FONT_CACHE_SIZE");
  }
  static void set(const char* k, const char* v) {
    if (v) setenv(k, v, 1);
    else unsetenv(k);
  }
};

struct Ctx {
  qvfont_ctx_t* c = nullptr;
  explicit Ctx(const char* hint = nullptr, const char* cache = nullptr) {
    // The environment object dies at the end of this constructor, so the variables are set just
    // while the context is initialised; a setting read later than that would be missed.
    Env e(hint, cache);
    EXPECT_EQ(qvfreetype_init(nullptr, &c), 0);
  }
  ~Ctx() { qvfreetype_fini(c); }
};

struct Drawn {
  uint32_t key;
  int x, y, pitch, w, rows;
  // Holds rows times the absolute pitch bytes, padding included, so equal glyphs compare equal as
  // whole vectors.
  std::vector<uint8_t> rowbytes;
};

// A render manager with only the fill and translation slots, recording fills.
struct FakeRm {
  // Must stay the first member: the callbacks receive the address of this table and cast it back
  // to the FakeRm around it.
  gr_rendermgr_t t{};
  std::vector<gr_rect_t> fills;
  int tx = 0, ty = 0;
  FakeRm() {
    t.draw_fill = [](gr_rendermgr_t* r, gr_rect_t* rect, uint32_t) {
      reinterpret_cast<FakeRm*>(r)->fills.push_back(*rect);
    };
    t.get_translation = [](gr_rendermgr_t* r, int* x, int* y) {
      *x = reinterpret_cast<FakeRm*>(r)->tx;
      *y = reinterpret_cast<FakeRm*>(r)->ty;
    };
  }
};

// The bitmap is copied rather than pointed to, because the tests compare glyphs after the font and
// its context are gone.
int record(gr_rendermgr_t*, const qv_glyph_rec_t* g, const uint8_t* buf, int x, int y, int pitch, int w, int rows,
           const gr_font_desc_t*, void* data) {
  auto* v = static_cast<std::vector<Drawn>*>(data);
  Drawn d{g->key, x, y, pitch, w, rows, {}};
  int absp = pitch < 0 ? -pitch : pitch;
  // The signed pitch steps from row to row while its absolute value gives the bytes to copy, so
  // bottom-up bitmaps work too: with pitch -4, row 2 starts at buf - 8 and 4 bytes are taken.
  for (int r = 0; r < rows; r++) d.rowbytes.insert(d.rowbytes.end(), buf + r * pitch, buf + r * pitch + absp);
  v->push_back(d);
  return 0;
}

gr_font_desc_t style(int px, int spacing = 0, uint32_t flags = 0) {
  gr_font_desc_t s{};
  s.one = 1;
  s.size = (uint32_t)px;
  s.letter_spacing = spacing;
  s.flags = flags;
  s.colour = 0xFF00FF00;
  return s;
}

// The pen starts at (100, 100), which the underline checks rely on. The output vector travels
// through the data pointer to the callback, and without a fake manager the renderer gets a null
// one.
std::vector<Drawn> draw(qvfont_ctx_t* c, qvfont_t* f, const char* text, float rot, gr_font_desc_t s,
                        FakeRm* rm = nullptr) {
  std::vector<Drawn> out;
  qvfreetype_draw_text(rm ? &rm->t : nullptr, c, f, 100, 100, text, (int)strlen(text), &s, rot, record, &out);
  return out;
}

TEST(Font, HintingFromEnvironment) {
  struct {
    const char* hint;
    int32_t flags;
  } cases[] = {{"light", 0x10000}, {"strong", 0}, {"normal", 0}, {nullptr, 0}};
  for (auto& c : cases) {
    // A fresh context per case, since the hint is in the environment just during initialisation.
    Ctx x(c.hint);
    EXPECT_EQ(qvfreetype_load_flags(x.c), c.flags) << (c.hint ? c.hint : "(unset)");
  }
}

TEST(Font, MemoryFontsDrawTheSameWithAndWithoutCache) {
  auto bytes = font_bytes();
  ASSERT_FALSE(bytes.empty());
  auto s = style(24);
  std::vector<Drawn> plain, cached;
  for (const char* cache : {"0", "4"}) {
    Ctx x(nullptr, cache);
    EXPECT_EQ(qvfreetype_cache_on(x.c), cache[0] == '4');
    int flag = 0;
    qvfont_t* f = qvfreetype_font_create_mem(x.c, bytes.data(), (int)bytes.size(), "DejaVuSans.ttf", &s, &flag);
    ASSERT_NE(f, nullptr) << cache;
    EXPECT_EQ(flag, 1);
    (cache[0] == '4' ? cached : plain) = draw(x.c, f, "Ag 42", 0, s);
    qvfreetype_font_free(x.c, f);
  }
  ASSERT_EQ(plain.size(), 5u);  // the blank is drawn as an empty glyph
  ASSERT_EQ(plain.size(), cached.size());
  for (size_t i = 0; i < plain.size(); i++) {
    EXPECT_EQ(plain[i].x, cached[i].x);
    EXPECT_EQ(plain[i].y, cached[i].y);
    EXPECT_EQ(plain[i].rowbytes, cached[i].rowbytes);
  }
}

TEST(Font, SixFontsKeepDrawingWithACacheOfFour) {
  auto bytes = font_bytes();
  Ctx x(nullptr, "4");
  std::vector<qvfont_t*> fonts;
  for (int i = 0; i < 6; i++) {
    auto s = style(12 + 2 * i);
    fonts.push_back(qvfreetype_font_create_mem(x.c, bytes.data(), (int)bytes.size(), "f", &s, nullptr));
    ASSERT_NE(fonts.back(), nullptr);
  }
  // Going through six fonts in order means five others are drawn before a font comes round again,
  // so a cache of four can't still hold them all in the second round.
  for (int round = 0; round < 2; round++)
    for (int i = 0; i < 6; i++) {
      auto d = draw(x.c, fonts[i], "W", 0, style(12 + 2 * i));
      ASSERT_EQ(d.size(), 1u);
      // A capital W must reach about six tenths of the pixel size; in whole numbers that is 7 rows
      // for size 12 and 13 for size 22.
      EXPECT_GE(d[0].rows, (12 + 2 * i) * 6 / 10);
      uint32_t info[4];
      EXPECT_EQ(qvfreetype_font_get_info(x.c, fonts[i], info), 0);
      EXPECT_GE((int)info[0], 12 + 2 * i);
    }
  for (auto* f : fonts) qvfreetype_font_free(x.c, f);
}

TEST(Font, Measuring) {
  auto bytes = font_bytes();
  Ctx x;
  auto s = style(24, 2);
  qvfont_t* f = qvfreetype_font_create_mem(x.c, bytes.data(), (int)bytes.size(), "f", &s, nullptr);
  ASSERT_NE(f, nullptr);
  // The width going in is the limit, with 0 for no limit, and the width coming out is the measured
  // one. The return value is the number of bytes that fit.
  gr_extent_line_t e = {0, 0};
  EXPECT_EQ(qvfreetype_extent_text(x.c, f, "", 0, &s, &e), 0);
  EXPECT_EQ(e.width, 0);
  EXPECT_EQ(e.height, 1);
  e = {0, 0};
  // Measuring stops at the zero byte although the length says 4.
  EXPECT_EQ(qvfreetype_extent_text(x.c, f, "\0abc", 4, &s, &e), 0);

  // Advances as FreeType itself gives them.
  FT_Library lib;
  FT_Face face;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  ASSERT_EQ(FT_New_Memory_Face(lib, (const FT_Byte*)bytes.data(), (FT_Long)bytes.size(), 0, &face), 0);
  FT_Set_Pixel_Sizes(face, 24, 24);
  int sum = 0, first = 0;
  for (char ch : std::string("AbW")) {
    FT_Load_Char(face, (FT_ULong)ch, FT_LOAD_DEFAULT);
    // FreeType gives advances in 26.6 fixed point, so the shift by 6 leaves whole pixels.
    int adv = (int)(face->glyph->advance.x >> 6);
    if (!first) first = adv;
    sum += adv;
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);

  e = {0, 0};
  EXPECT_EQ(qvfreetype_extent_text(x.c, f, "AbW", 3, &s, &e), 3);
  // Spacing of 2 counts between letters and not after the last: three letters have two gaps, hence
  // 4.
  EXPECT_EQ(e.width, sum + 4);
  EXPECT_GT(e.height, 15);
  // One pixel less than the first letter needs: nothing fits, and the width comes back as 0.
  e = {(int16_t)(first - 1), 0};
  EXPECT_EQ(qvfreetype_extent_text(x.c, f, "AbW", 3, &s, &e), 0);
  EXPECT_EQ(e.width, 0);
  // Room for the first letter and its spacing, but not for the second letter.
  e = {(int16_t)(first + 2), 0};
  EXPECT_EQ(qvfreetype_extent_text(x.c, f, "AbW", 3, &s, &e), 1);
  // Multi-byte text: "é" is two bytes.
  e = {0, 0};
  EXPECT_EQ(qvfreetype_extent_text(x.c, f, "\xC3\xA9t\xC3\xA9", 5, &s, &e), 5);
  qvfreetype_font_free(x.c, f);
  // A pixel size of 0 and data that is no font must both give null instead of a font.
  auto bad = style(0);
  EXPECT_EQ(qvfreetype_font_create_mem(x.c, bytes.data(), (int)bytes.size(), "f", &bad, nullptr), nullptr);
  const char junk[] = "not a font";
  EXPECT_EQ(qvfreetype_font_create_mem(x.c, junk, sizeof junk, "f", &s, nullptr), nullptr);
}

TEST(Font, RotationMovesThePenAndKeysCarryTheAngle) {
  auto bytes = font_bytes();
  Ctx x;
  auto s = style(20);
  qvfont_t* f = qvfreetype_font_create_mem(x.c, bytes.data(), (int)bytes.size(), "f", &s, nullptr);
  auto flat = draw(x.c, f, "HH", 0, s);
  auto down = draw(x.c, f, "HH", 90, s);
  auto left = draw(x.c, f, "HH", 180, s);
  auto odd = draw(x.c, f, "HH", 45, s);
  ASSERT_EQ(flat.size(), 2u);
  ASSERT_EQ(down.size(), 2u);
  ASSERT_EQ(left.size(), 2u);
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_GT(flat[1].x, flat[0].x);
  EXPECT_EQ(flat[1].y, flat[0].y);
  EXPECT_GT(down[1].y, down[0].y);
  EXPECT_EQ(down[1].x, down[0].x);
  EXPECT_NEAR(down[0].w, flat[0].rows, 1);  // the glyph lies on its side
  EXPECT_LT(left[1].x, left[0].x);
  // The key holds the angle in its upper 16 bits and the unrotated glyph's key in the lower 16, so
  // the same letter at two angles can't be mistaken for one cached glyph.
  EXPECT_EQ(odd[0].key >> 16, 45u);
  EXPECT_EQ(odd[0].key & 0xFFFF, flat[0].key);
  // At 45 degrees the glyph's key changes but the pen still advances in x as for flat text, unlike
  // at 90 and 180.
  EXPECT_EQ(odd[1].x - odd[0].x, flat[1].x - flat[0].x);
  EXPECT_EQ(down[0].key >> 16, 90u);
  qvfreetype_font_free(x.c, f);
}

TEST(Font, MonochromeModeAndUnderline) {
  auto bytes = font_bytes();
  Ctx x;
  auto s = style(20);
  qvfont_t* f = qvfreetype_font_create_mem(x.c, bytes.data(), (int)bytes.size(), "f", &s, nullptr);
  auto mono = s;
  mono.one = 0;
  auto d = draw(x.c, f, "I", 0, mono);
  ASSERT_EQ(d.size(), 1u);
  // One bit per pixel: the row holds (width + 7) / 8 bytes at most.
  EXPECT_LE(std::abs(d[0].pitch), (d[0].w + 7) / 8 + 4);
  EXPECT_GT(d[0].rows, 10);

  FakeRm rm;
  rm.tx = 7;
  auto u = style(20, 0, GR_FONT_UNDERLINE | GR_FONT_CURSOR);
  auto g = draw(x.c, f, "HI", 0, u, &rm);
  // Two flags give two fills, the underline first and the cursor second; the checks below depend
  // on that order.
  ASSERT_EQ(rm.fills.size(), 2u);
  // Underline under the baseline from x to the final pen; the position handed in is
  // already translated, so the fill gets it back without the translation.
  EXPECT_EQ(rm.fills[0].x1, 100 - 7);
  EXPECT_EQ(rm.fills[0].y2, rm.fills[0].y1 + 1);
  EXPECT_GT(rm.fills[0].x2, rm.fills[0].x1 + 10);
  // The cursor starts one pixel right of the underline's end and, with both edges included, is 5
  // pixels wide.
  EXPECT_EQ(rm.fills[1].x1, rm.fills[0].x2 + 1);
  EXPECT_EQ(rm.fills[1].x2, rm.fills[0].x2 + 5);
  // The fake manager keeps adding to its list, so it is emptied before the rotated text is
  // counted.
  rm.fills.clear();
  draw(x.c, f, "HI", 90, u, &rm);
  ASSERT_EQ(rm.fills.size(), 2u);
  EXPECT_EQ(rm.fills[0].x2, rm.fills[0].x1 + 1);  // two pixels wide, running down
  EXPECT_GT(rm.fills[0].y2, rm.fills[0].y1);
  qvfreetype_font_free(x.c, f);
}

}  // namespace
