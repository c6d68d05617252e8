// Fuzz target of the font back end: font files as a bundle gives them (the render
// manager opens them from memory), measured and drawn. The input is
//   byte 0  pixel size (1 to 128)
//   byte 1  bit 0: the context with the face cache; bits 1-2: rotation 0, 90, 180 or
//           33 degrees; bits 3-5: underline, cursor block, kerning; bit 6: 1 bit per
//           pixel (style word "one" 0); bit 7: letter spacing -3
//   byte 2  length n of the text (UTF-8 as the engine hands it on)
//   n bytes the text, then the font file (an exact-size heap copy)
// Every coverage row the drawing hands out must lie in memory the back end owns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sanitizer/asan_interface.h>

#include "gui/backend/backend.h"

namespace {

struct Rm {
  gr_rendermgr_t t{};
  Rm() {
    t.draw_fill = [](gr_rendermgr_t*, gr_rect_t*, uint32_t) {};
    t.get_translation = [](gr_rendermgr_t*, int* x, int* y) {
      *x = 3;
      *y = 5;
    };
  }
};

int glyph(gr_rendermgr_t*, const qv_glyph_rec_t*, const uint8_t* buf, int, int, int pitch, int width, int rows,
          const gr_font_desc_t*, void*) {
  if (rows <= 0 || pitch == 0) return 0;
  if (buf == nullptr || width < 0) abort();
  size_t row = (size_t)(pitch < 0 ? -pitch : pitch);
  for (int r = 0; r < rows; r++)
    if (__asan_region_is_poisoned(const_cast<uint8_t*>(buf + (ptrdiff_t)r * pitch), row) != nullptr) abort();
  return 0;
}

qvfont_ctx_t* context(bool cached) {
  static qvfont_ctx_t* ctx[2] = {nullptr, nullptr};
  if (ctx[cached] == nullptr) {
    if (cached) setenv("QV_FONT_CACHE_SIZE", "2", 1);
    else unsetenv("QV_FONT_CACHE_SIZE");
    if (qvfreetype_init(nullptr, &ctx[cached]) != 0) abort();
    unsetenv("QV_FONT_CACHE_SIZE");
  }
  return ctx[cached];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t n = data[2];
  if (size < 3 + n) return 0;
  gr_font_desc_t style{};
  style.one = (data[1] & 0x40) ? 0 : 1;
  style.size = 1u + data[0] % 128u;
  style.flags = ((data[1] & 0x08) ? GR_FONT_UNDERLINE : 0) | ((data[1] & 0x10) ? GR_FONT_CURSOR : 0) |
                ((data[1] & 0x20) ? GR_FONT_KERNING : 0);
  style.letter_spacing = (data[1] & 0x80) ? -3 : 1;
  style.colour = 0xFFFFFFFF;
  static const float rotations[4] = {0.0f, 90.0f, 180.0f, 33.0f};
  float rotation = rotations[(data[1] >> 1) & 3];
  std::unique_ptr<char[]> text(new char[n + 1]);
  memcpy(text.get(), data + 3, n);
  text[n] = 0;
  size_t fileSize = size - 3 - n;
  std::unique_ptr<uint8_t[]> file(new uint8_t[fileSize]);
  if (fileSize > 0) memcpy(file.get(), data + 3 + n, fileSize);

  qvfont_ctx_t* ctx = context(data[1] & 1);
  int flag = 0;
  qvfont_t* font = qvfreetype_font_create_mem(ctx, file.get(), (int)fileSize, "bundle.ttf", &style, &flag);
  if (font == nullptr) return 0;
  style.font = font;
  uint32_t info[4];
  qvfreetype_font_get_info(ctx, font, info);
  qvfreetype_font_pixel_size(font);
  gr_extent_line_t line{};
  qvfreetype_extent_text(ctx, font, text.get(), (int)n, &style, &line);
  Rm rm;
  qvfreetype_draw_text(&rm.t, ctx, font, 10, 20, text.get(), (int)n, &style, rotation, glyph, nullptr);
  qvfreetype_font_free(ctx, font);
  return 0;
}
