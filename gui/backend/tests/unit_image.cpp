/*
 * Checks the image decoders on small files built in memory, so the expected pixels are known
 * exactly. A test builds file bytes with the fixtures, passes them with a name to the loader, and
 * reads return code, size and pixels from a result holder that frees the buffers. The name matters
 * as well as the content: a nine-patch name makes the loader crop the border and return guides.
 * Other tests cover scaling, the order of the loader table and damaged files that must be refused
 * without leaving pixels behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "gui/backend/backend.h"
#include "gui/backend/tests/image_fixtures.h"

namespace {

// Owns the pixels and the extra block and releases them with free, which accepts the null pointers
// left by a failed load. Copying one would free both buffers twice, so it is handed around by
// reference.
struct Decoded {
  int rc = 0;
  qvimage_result_t r{};
  ~Decoded() {
    free(r.pixels);
    free(r.extra);
  }
  // Uses the stride and bytes per pixel the loader reported: with stride 24 and 3 bytes per pixel,
  // (5, 2) is at 24 * 2 + 3 * 5 = 63.
  const uint8_t* px(int x, int y) const { return r.pixels + (size_t)r.stride * y + (size_t)r.bpp * x; }
};

// Width and height work both ways: going in they are the wanted size, used when scaling is asked
// for, and coming out they are the size of the result.
void decode(Decoded& d, const std::vector<uint8_t>& file, const char* name, int flags = 0, int rw = 0,
            int rh = 0) {
  d.r.width = rw;
  d.r.height = rh;
  d.rc = qvimage_load_mem(file.data(), (int)file.size(), name, &d.r, flags);
}

// Letter case in the extension doesn't matter, a folder in front is accepted, and a name with
// nothing before ".9" doesn't count.
TEST(ImageName, NinePatchNames) {
  struct {
    const char* name;
    int want;
  } cases[] = {{"gauge.9.png", 1}, {"a.9.PNG", 1}, {".9.png", 0},     {"gauge.png", 0},
               {"x.9.pnG", 1},     {"x.9ng", 1},   {"x.9.jpg", 0},    {"x.9.pngx", 0},
               {"images/b.9.png", 1}, {nullptr, 0}, {"9.png", 0}};
  for (auto& c : cases) EXPECT_EQ(stbi_is_nine_patch_name(c.name), c.want) << (c.name ? c.name : "(null)");
}

TEST(ImageLoad, EveryFormatDecodesThroughTheTable) {
  auto px = fixtures::rgba(8, 4, 0x204080FF);
  std::vector<uint8_t> rgb;
  // Drops the alpha byte of each pixel, as the fixtures below are called with 3 channels.
  for (size_t i = 0; i < px.size(); i += 4) rgb.insert(rgb.end(), {px[i], px[i + 1], px[i + 2]});
  struct {
    const char* name;
    std::vector<uint8_t> file;
    int tolerance;
  } cases[] = {
      {"a.png", fixtures::png(rgb, 8, 4, 3), 0},
      {"a.bmp", fixtures::bmp(rgb, 8, 4, 3), 0},
      {"a.tga", fixtures::tga(rgb, 8, 4, 3), 0},
      {"a.jpg", fixtures::jpg(rgb, 8, 4, 3), 6},
      {"a.gif", fixtures::gif(8, 4, 0x20, 0x40, 0x80), 0},
  };
  for (auto& c : cases) {
    Decoded d;
    decode(d, c.file, c.name);
    ASSERT_EQ(d.rc, QVIMAGE_OK) << c.name;
    EXPECT_EQ(d.r.width, 8) << c.name;
    EXPECT_EQ(d.r.height, 4) << c.name;
    // Decoders may return 3 or 4 bytes per pixel, so the row length is checked against the
    // reported value, with no padding allowed.
    ASSERT_GE(d.r.bpp, 3) << c.name;
    EXPECT_EQ(d.r.stride, 8 * d.r.bpp) << c.name;
    EXPECT_NEAR(d.px(5, 2)[0], 0x20, c.tolerance) << c.name;
    EXPECT_NEAR(d.px(5, 2)[1], 0x40, c.tolerance) << c.name;
    EXPECT_NEAR(d.px(5, 2)[2], 0x80, c.tolerance) << c.name;
    EXPECT_EQ(d.r.flags & QVIMAGE_DEC_NINEPATCH, 0) << c.name;
  }
}

TEST(ImageLoad, GreyFilesKeepTheirColours) {
  std::vector<uint8_t> grey(6 * 3, 0x60);
  std::vector<uint8_t> grey_alpha;
  // Two bytes per pixel, grey then alpha. The loader must spread the grey over three channels and
  // keep the alpha: 90 40 becomes 90 90 90 40.
  for (int i = 0; i < 6 * 3; i++) grey_alpha.insert(grey_alpha.end(), {0x90, 0x40});
  Decoded g, ga;
  decode(g, fixtures::png(grey, 6, 3, 1), "grey.png");
  decode(ga, fixtures::png(grey_alpha, 6, 3, 2), "grey_alpha.png");
  ASSERT_EQ(g.rc, QVIMAGE_OK);
  ASSERT_EQ(ga.rc, QVIMAGE_OK);
  EXPECT_EQ(g.r.bpp, 3);
  EXPECT_EQ(ga.r.bpp, 4);
  const uint8_t want_g[3] = {0x60, 0x60, 0x60};
  const uint8_t want_ga[4] = {0x90, 0x90, 0x90, 0x40};
  EXPECT_EQ(memcmp(g.px(5, 2), want_g, 3), 0);
  EXPECT_EQ(memcmp(ga.px(5, 2), want_ga, 4), 0);
}

TEST(ImageLoad, ErrorsAndScaling) {
  const uint8_t junk[] = "not an image at all, just text";
  Decoded none;
  none.rc = qvimage_load_mem(junk, sizeof junk, "junk.png", &none.r, 0);
  // The content decides, not the name: no loader recognises this text although it is called
  // junk.png.
  EXPECT_EQ(none.rc, QVIMAGE_NO_LOADER);
  EXPECT_EQ(none.r.pixels, nullptr);

  auto file = fixtures::png(fixtures::rgba(16, 16, 0x112233FF), 16, 16, 4);
  // Forty bytes keep the 8-byte signature and the 25-byte IHDR but no image data. The file is
  // still recognised as a PNG, so the result is a failed decode and not a missing loader.
  std::vector<uint8_t> cut(file.begin(), file.begin() + 40);
  Decoded trunc;
  decode(trunc, cut, "cut.png");
  EXPECT_EQ(trunc.rc, QVIMAGE_DECODE_FAILED);
  EXPECT_EQ(trunc.r.pixels, nullptr);

  // 100 x 50 with distinct columns: scaled to 50 x 50 takes every second column.
  std::vector<uint8_t> px(100 * 50 * 3);
  for (int y = 0; y < 50; y++)
    for (int x = 0; x < 100; x++) {
      // Red holds the column and green the row, so a scaled pixel tells which source pixel it came
      // from.
      px[(y * 100 + x) * 3] = (uint8_t)x;
      px[(y * 100 + x) * 3 + 1] = (uint8_t)y;
    }
  auto wide = fixtures::png(px, 100, 50, 3);
  Decoded s;
  decode(s, wide, "wide.png", QVIMAGE_FLAG_SCALE, 50, 50);
  ASSERT_EQ(s.rc, QVIMAGE_OK);
  EXPECT_EQ(s.r.width, 50);
  EXPECT_EQ(s.r.height, 50);
  EXPECT_EQ(s.r.stride, 150);
  // Source column is x * 100 / 50, so the last one, 49, reads column 98; the 50 rows stay as they
  // are.
  for (int x = 0; x < 50; x++) EXPECT_EQ(s.px(x, 7)[0], 2 * x);
  for (int y = 0; y < 50; y++) EXPECT_EQ(s.px(3, y)[1], y);

  Decoded n;
  // A wanted width of 0 turns scaling off even with the flag set, so the image keeps its 100
  // columns.
  decode(n, wide, "wide.png", QVIMAGE_FLAG_SCALE, 0, 50);
  EXPECT_EQ(n.r.width, 100);
  Decoded up;
  // Doubles the width and halves the height in one call: the last pixel reads column 199 * 100 /
  // 200 = 99 and row 24 * 50 / 25 = 48.
  decode(up, wide, "wide.png", QVIMAGE_FLAG_SCALE, 200, 25);
  ASSERT_EQ(up.rc, QVIMAGE_OK);
  EXPECT_EQ(up.px(199, 24)[0], 99);
  EXPECT_EQ(up.px(199, 24)[1], 48);
}

// A 22 x 12 nine-patch: guide pixels at inner columns 3 to 6 of the top row and
// rows 2 to 4 and 6 of the left column; content zone on the bottom row from 1.
std::vector<uint8_t> ninepatch_file() {
  auto px = fixtures::rgba(22, 12, 0xC0C0C0FF);
  auto set = [&](int x, int y, uint32_t c) {
    uint8_t* p = &px[(size_t)(y * 22 + x) * 4];
    p[0] = (uint8_t)(c >> 24);
    p[1] = (uint8_t)(c >> 16);
    p[2] = (uint8_t)(c >> 8);
    p[3] = (uint8_t)c;
  };
  // Clears the whole one-pixel frame to transparent first, so that just the pixels set below count
  // as guides.
  for (int x = 0; x < 22; x++) {
    set(x, 0, 0);
    set(x, 11, 0);
  }
  for (int y = 0; y < 12; y++) {
    set(0, y, 0);
    set(21, y, 0);
  }
  // Inner coordinates start after the frame, hence the + 1: inner columns 3 to 6 are file columns
  // 4 to 7.
  for (int x = 3; x <= 6; x++) set(x + 1, 0, 0x000000FF);
  // Makes three separate runs: 2 to 4, 6, and 8. The last is one more than the guide block takes
  // for this side.
  for (int y : {2, 3, 4, 6, 8}) set(0, y + 1, 0x000000FF);
  for (int x = 1; x <= 18; x++) set(x + 1, 11, 0x000000FF);
  for (int y = 0; y < 10; y++) set(21, y + 1, 0x000000FF);
  set(5, 5, 0xFF0000FF);  // inner pixel (4, 4)
  return fixtures::png(px, 22, 12, 4);
}

TEST(ImageLoad, NinePatchGivesGuidesAndCroppedPixels) {
  auto file = ninepatch_file();
  Decoded d;
  decode(d, file, "button.9.png");
  ASSERT_EQ(d.rc, QVIMAGE_OK);
  EXPECT_EQ(d.r.width, 20);
  EXPECT_EQ(d.r.height, 10);
  EXPECT_EQ(d.r.bpp, 4);
  EXPECT_NE(d.r.flags & QVIMAGE_DEC_NINEPATCH, 0);
  ASSERT_NE(d.r.extra, nullptr);
  const uint32_t* g = static_cast<gr_ninepatch_guide_t*>(d.r.extra)->w;
  // Run counts packed one to a byte, 0x01010201 in all: one run on the top row, two on the left
  // column, and one each for the bottom row and the right column.
  EXPECT_EQ(g[0], 1u | 2u << 8 | 1u << 16 | 1u << 24);
  // Runs are stored as start and length, so columns 3 to 6 become 3 and 4.
  EXPECT_EQ(g[1], 3u);
  EXPECT_EQ(g[2], 4u);
  EXPECT_EQ(g[5], 2u);  // rows 2 to 4, then row 6; the third run (8) is left out
  EXPECT_EQ(g[6], 3u);
  EXPECT_EQ(g[7], 6u);
  EXPECT_EQ(g[8], 1u);
  EXPECT_EQ(g[9], 1u);
  // The content zone uses start and length as well: 18 columns from 1, and 10 rows from 0.
  EXPECT_EQ(g[10], 18u);
  EXPECT_EQ(g[11], 0u);
  EXPECT_EQ(g[12], 10u);
  const uint8_t red[4] = {0xFF, 0, 0, 0xFF}, grey[4] = {0xC0, 0xC0, 0xC0, 0xFF};
  // The red pixel written at file position (5, 5) must turn up at (4, 4), which shows that the
  // frame was cut off at the top and left.
  EXPECT_EQ(memcmp(d.px(4, 4), red, 4), 0);
  EXPECT_EQ(memcmp(d.px(0, 0), grey, 4), 0);
  EXPECT_EQ(memcmp(d.px(19, 9), grey, 4), 0);

  // The same bytes under an ordinary name keep the frame as picture content: 22 columns and no
  // guides.
  Decoded plain;
  decode(plain, file, "button.png");
  ASSERT_EQ(plain.rc, QVIMAGE_OK);
  EXPECT_EQ(plain.r.width, 22);
  EXPECT_EQ(plain.r.extra, nullptr);
  EXPECT_EQ(plain.r.flags & QVIMAGE_DEC_NINEPATCH, 0);

  // A nine-patch name on an opaque RGB file is still read with 4 bytes per pixel.
  std::vector<uint8_t> rgb(22 * 12 * 3, 0);
  Decoded opaque;
  decode(opaque, fixtures::png(rgb, 22, 12, 3), "flat.9.png");
  ASSERT_EQ(opaque.rc, QVIMAGE_OK);
  EXPECT_EQ(opaque.r.bpp, 4);
  EXPECT_EQ(opaque.r.width, 20);
  ASSERT_NE(opaque.r.extra, nullptr);

  // Taking one pixel off each side of a 2 x 2 image leaves nothing, so the load must fail.
  std::vector<uint8_t> tiny(2 * 2 * 4, 0);
  Decoded small;
  decode(small, fixtures::png(tiny, 2, 2, 4), "tiny.9.png");
  EXPECT_EQ(small.rc, QVIMAGE_DECODE_FAILED);
}

TEST(ImageLoad, LoaderTableOrder) {
  const uint32_t bits[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0};
  for (int i = 0; i < 7; i++) EXPECT_EQ(qvimage_loaders[i].bit, bits[i]);
  EXPECT_EQ(qvimage_loaders[1].test, stbi_9p_png_test_memory);
  // The seventh entry, with bit 0 and no test function, ends the table.
  EXPECT_EQ(qvimage_loaders[6].test, nullptr);
}

}  // namespace

namespace {

TEST(ImageLoad, JpegWithAnOversizedHuffmanTableIsRefused) {
  // SOI, then a DHT whose sixteen counts declare 16 x 20 = 320 symbols: more than a
  // table can hold.
  std::vector<uint8_t> f = {0xFF, 0xD8, 0xFF, 0xC4, 0x01, 0x53, 0x00};
  for (int i = 0; i < 16; i++) f.push_back(20);
  f.resize(f.size() + 320, 1);
  f.insert(f.end(), {0xFF, 0xD9});
  Decoded d;
  decode(d, f, "bad.jpg");
  EXPECT_EQ(d.rc, QVIMAGE_DECODE_FAILED);
  EXPECT_EQ(d.r.pixels, nullptr);
}

}  // namespace

namespace {

TEST(ImageLoad, PngChunkLongerThanTheFileIsRefused) {
  auto file = fixtures::png(fixtures::rgba(4, 4, 0x102030FF), 4, 4, 4);
  // The IDAT chunk (after the 8-byte signature and the 25-byte IHDR) claims 2 GiB.
  ASSERT_EQ(memcmp(&file[37], "IDAT", 4), 0);
  // A chunk's length is the four big-endian bytes before its type, here 33 to 36. It becomes
  // 0x7FFFFFFF, the largest 32-bit signed value, so adding any positive offset to it in that type
  // would overflow.
  file[33] = 0x7F;
  file[34] = file[35] = file[36] = 0xFF;
  // Both names are tried because plain and nine-patch images go through different loader entries.
  for (const char* name : {"big.png", "big.9.png"}) {
    Decoded d;
    decode(d, file, name);
    EXPECT_EQ(d.rc, QVIMAGE_DECODE_FAILED) << name;
  }
}

}  // namespace

namespace {

// An empty IDAT chunk before the image data is allowed. The decoder copied its zero
// bytes to a buffer not yet made (memcpy(NULL, p, 0), undefined, which stopped the
// sanitized builds); the image decodes as without it.
TEST(ImageLoad, PngWithAnEmptyFirstDataChunkDecodes) {
  auto plain = fixtures::png(fixtures::rgba(4, 4, 0x102030FF), 4, 4, 4);
  ASSERT_EQ(memcmp(&plain[37], "IDAT", 4), 0);
  auto file = plain;
  // A complete chunk: length 0, type, no data, and the checksum of the type alone. It goes in at
  // offset 33, between the IHDR and the real IDAT.
  const uint8_t empty[12] = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
  file.insert(file.begin() + 33, empty, empty + sizeof empty);
  Decoded a, b;
  decode(a, plain, "plain.png");
  decode(b, file, "empty_idat.png");
  ASSERT_EQ(a.rc, QVIMAGE_OK);
  ASSERT_EQ(b.rc, QVIMAGE_OK);
  ASSERT_EQ(b.r.width, 4);
  ASSERT_EQ(b.r.height, 4);
  EXPECT_EQ(memcmp(a.r.pixels, b.r.pixels, (size_t)a.r.stride * 4), 0);
}

}  // namespace

