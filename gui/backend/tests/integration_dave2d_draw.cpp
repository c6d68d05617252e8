/*
 * Checks what the drawing calls put into the GPU's command list and which pixels come out of it.
 * Most tests go through framed(), which runs a body between display_start and display_update and
 * returns the executed commands; command kinds, parameters and state are then compared, followed
 * by single frame buffer pixels. Drawing calls only record, and the list runs in display_update,
 * so memory freed inside a frame must last until then. Coordinates and widths in the commands are
 * in sixteenths of a pixel. Attributes set with draw_enable stay in force until they are changed
 * or disabled, so bodies reset them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gui/backend/tests/dave2d_fixture.h"
#include "gui/backend/tests/image_fixtures.h"

namespace {

using d2f::countKind;
using d2f::Mgr;
using d2f::trace;

constexpr float kNoCentre = GR_REXT_UNSET_CENTER;

// Runs body inside one frame with the command trace on; returns the executed commands.
template <class F>
std::vector<d2_trace_t> framed(Mgr& m, F body) {
  // The trace is switched on before the frame begins and copied only after display_update, since
  // the commands have not been executed any earlier.
  d2core_traceEnable(4096);
  m.r->display_start(m.r);
  body();
  EXPECT_EQ(m.r->display_update(m.r), 0);
  auto t = trace();
  d2core_traceEnable(0);
  return t;
}

TEST(Dave2dDraw, CircleAndWedgeCases) {
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  struct {
    const char* name;
    float start, end;
    uint32_t flags, lw;
    uint32_t kind;  // 0: nothing drawn
    int32_t radius16, width16;
    uint32_t wedge_flags;
  } cases[] = {
      {"start = end", 30, 30, 0, 0, 0, 0, 0, 0},
      {"0 to 360", 0, 360, 0, 0, D2C_CIRCLE, 50 * 16, 0, 0},
      {"flags 0 ignore the width", 0, 360, 0, 7, D2C_CIRCLE, 50 * 16, 0, 0},
      {"ring of width 3 centred on radius - 2", 0, 360, 4, 3, D2C_CIRCLE, 48 * 16, 3 * 16, 0},
      {"ring of width 2 on radius - 1", 0, 360, 4, 2, D2C_CIRCLE, 49 * 16, 2 * 16, 0},
      {"270 to 90 is the wedge 90 to 270", 270, 90, 0, 0, D2C_WEDGE, 50 * 16, 0, 0x40},
      {"span below 180", 10, 100, 0, 0, D2C_WEDGE, 50 * 16, 0, 0},
  };
  // Angles are in degrees, and a kind of 0 in the table means that neither a circle nor a wedge
  // may appear. A ring is drawn inside the nominal radius: with radius 50 and width 3 the middle
  // line lies at 48, giving 48 x 16 = 768 and a width of 3 x 16 = 48. The 180-degree span expects
  // wedge flag 0x40, the 90-degree span expects none.
  for (auto& c : cases) {
    auto t = framed(m, [&] {
      dave2d_draw_circle_center_radius(m.r, 100, 100, 50, 0xFF0000, c.flags, c.start, c.end, c.lw);
    });
    if (!c.kind) {
      EXPECT_EQ(countKind(t, D2C_CIRCLE) + countKind(t, D2C_WEDGE), 0) << c.name;
      continue;
    }
    ASSERT_EQ(countKind(t, c.kind), 1) << c.name;
    // The shape is the only thing drawn by the body, so it is the last command of the list.
    const d2_trace_t& e = t.back();
    EXPECT_EQ(e.p[0], 100 * 16) << c.name;
    EXPECT_EQ(e.p[2], c.radius16) << c.name;
    EXPECT_EQ(e.p[3], c.width16) << c.name;
    if (c.kind == D2C_WEDGE) {
      EXPECT_EQ((uint32_t)e.p[8], c.wedge_flags) << c.name;
      if (c.start == 270) {
        // Normals of 90 + 90 and 270 + 90 degrees: (cos 180, sin 180) and -(cos 360, sin 360).
        EXPECT_NEAR(e.p[4], -65536, 2) << c.name;
        // Normals are 16.16 fixed point, so -65536 is -1.0. The tolerance of 2 absorbs the
        // rounding of sine and cosine.
        EXPECT_NEAR(e.p[6], -65536, 2) << c.name;
      }
    }
  }
  // The ring's pixels: radius - 3.5 to radius - 0.5 from the centre.
  framed(m, [&] {
    gr_rect_t all = {0, 0, 799, 479};
    m.r->draw_fill(m.r, &all, 0xFF000000u);
    dave2d_draw_circle_center_radius(m.r, 200.5f, 200.5f, 50, 0xFFFFFF, 4, 0, 360, 3);
  });
  // The ring runs from 46.5 to 49.5 pixels from the centre: column 248 lies in it, 245 in the hole
  // and 250 beyond the outer edge.
  EXPECT_EQ(m.fb(200 + 48, 200) & 0xFF, 0xFFu);
  EXPECT_EQ(m.fb(200 + 45, 200) & 0xFF, 0u);
  EXPECT_EQ(m.fb(200 + 50, 200) & 0xFF, 0u);
}

TEST(Dave2dDraw, FillRectLinesAndAttributes) {
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  int lw = 5, a0 = 0, a255 = 255;
  auto t = framed(m, [&] {
    dave2d_draw_lines(m.r, nullptr, 0, 2, 0xFFFFFF, 255);  // state only
    m.r->draw_enable(m.r, 5, &lw, 4);
    gr_rect_t r10 = {0, 0, 39, 9};
    m.r->draw_rect(m.r, &r10, 0xFF00FF00u);  // 2 x 5 >= 10: filled
    gr_rect_t away = {900, 900, 950, 950};
    m.r->add_clip(m.r, &r10);
    // This fill and the one with alpha 0 must be dropped before they reach the list, which leaves
    // the green box as the only box command.
    m.r->draw_fill(m.r, &away, 0xFF0000FFu);  // wholly outside the clip
    m.r->remove_clip(m.r);
    m.r->draw_enable(m.r, 2, &a0, 4);
    m.r->draw_fill(m.r, &r10, 0xFF0000FFu);  // alpha 0
    // Alpha is kept between calls, so it goes back to 255 for whatever is drawn next.
    m.r->draw_enable(m.r, 2, &a255, 4);
  });
  ASSERT_EQ(countKind(t, D2C_BOX), 1);
  EXPECT_EQ(countKind(t, D2C_LINE), 0);
  EXPECT_EQ(t.back().st.renderMode, D2_RM_SOLID);
  // Green here also shows that neither blue fill touched the rectangle.
  EXPECT_EQ(m.fb(20, 5), 0xFF00FF00u);
  int bad = 1;
  // An attribute number that is not supported is refused with -1.
  EXPECT_EQ(m.r->draw_enable(m.r, 7, &bad, 4), -1);
  m.r->draw_disable(m.r, 5);

  // A 3-pixel outline on 40 x 30, lines moved by the translation.
  const float pts[4] = {100, 100, 150, 100};
  t = framed(m, [&] {
    int three = 3;
    m.r->draw_enable(m.r, 5, &three, 4);
    gr_rect_t r = {200, 200, 239, 229};
    m.r->draw_rect(m.r, &r, 0xFFFF0000u);
    m.r->add_translation(m.r, 10, 20);
    dave2d_draw_lines(m.r, pts, 1, 2.0f, 0xFFFFFF, 0x180);
    m.r->rem_translation(m.r, 10, 20);
    m.r->draw_disable(m.r, 5);
  });
  ASSERT_EQ(countKind(t, D2C_BOX), 1);
  ASSERT_EQ(countKind(t, D2C_LINE), 1);
  for (auto& e : t)
    if (e.kind == D2C_BOX) {
      EXPECT_EQ(e.st.renderMode, D2_RM_OUTLINE);
      // The box is moved in by the line width and the outline grows outwards from it: x = 200 + 3
      // = 203 and width 40 - 2 x 3 = 34. The outline then covers columns 200 to 202, so 201 is red
      // while the middle stays empty.
      EXPECT_EQ(e.st.outlineWidth, 48);
      EXPECT_EQ(e.p[0], 203 * 16);
      EXPECT_EQ(e.p[2], 34 * 16);
    } else if (e.kind == D2C_LINE) {
      // The translation (10, 20) is already added to the points in the command: 100 + 10 and 100 +
      // 20.
      EXPECT_EQ(e.p[0], 110 * 16);
      EXPECT_EQ(e.p[1], 120 * 16);
      // Only the low byte of the alpha argument 0x180 gets through.
      EXPECT_EQ(e.st.alpha, 0x80);
    }
  EXPECT_EQ(m.fb(201, 215), 0xFFFF0000u);
  EXPECT_EQ(m.fb(220, 215), 0u);
}

TEST(Dave2dDraw, RotatedFilledPathAndClear) {
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  float square[8] = {-20, -20, 20, -20, 20, 20, -20, 20};
  void* p = m.r->path_create(m.r, 2, square, 4, SWR_PATH_COPIED | SWR_PATH_FILL);
  ASSERT_NE(p, nullptr);
  float rot = 45.0f, centre[2] = {0, 0};
  auto t = framed(m, [&] {
    // The angle is in degrees and the centre is relative to the path, which the translation then
    // puts at (300, 300).
    m.r->draw_enable(m.r, 3, &rot, 4);
    m.r->draw_enable(m.r, 4, centre, 8);
    m.r->add_translation(m.r, 300, 300);
    m.r->draw_path(m.r, p, 0xFF00FFFFu, 0, 1);
    m.r->rem_translation(m.r, 300, 300);
    m.r->draw_disable(m.r, 3);
  });
  EXPECT_EQ(countKind(t, D2C_TRILIST), 1);
  EXPECT_EQ(m.fb(300, 300 - 26), 0xFF00FFFFu);  // a corner turned upwards
  // Inside the unturned square (19 is below 20) but outside the turned one, whose corners lie 20 x
  // 1.414 = 28.3 from the centre along the axes. The pixel 26 above the centre is the opposite
  // case.
  EXPECT_EQ(m.fb(300 - 19, 300 - 19), 0u);
  // Rotation and translation must not be written into the stored points, or a second draw of the
  // path would apply them twice.
  EXPECT_EQ(static_cast<dave2d_path_t*>(p)->path->points[0], -20.0f);  // the path stays
  t = framed(m, [&] {
    gr_rect_t r = {290, 290, 310, 310};
    m.r->clear(m.r, &r);
  });
  EXPECT_EQ(countKind(t, D2C_CLEAR), 1);
  // Clearing writes zero into alpha as well, not opaque black.
  EXPECT_EQ(m.fb(300, 300), 0u);
  gr_rect_t out;
  EXPECT_EQ(m.r->get_clip(m.r, &out), 1);  // no clip afterwards
  m.r->path_free(m.r, p);
}

// Image files for the tests, written before any image is loaded. The colours are in RGBA order, so
// 0xFF0000FF is opaque red and 0x0000FF80 is half-transparent blue. The wide and tall pictures
// exceed the size limits of 2047 x 1024 on one side each, and the tall one also exceeds 1024 for
// rotation.
struct Images {
  Images() {
    d2f::writeFile("red.png", fixtures::png(fixtures::rgba(20, 10, 0xFF0000FF), 20, 10, 4));
    d2f::writeFile("glass.png", fixtures::png(fixtures::rgba(20, 10, 0x0000FF80), 20, 10, 4));
    std::vector<uint8_t> rgb(3000 * 2 * 3, 0x40);
    d2f::writeFile("wide.png", fixtures::png(rgb, 3000, 2, 3));
    std::vector<uint8_t> grey(1100 * 4, 0x80);
    d2f::writeFile("tall.png", fixtures::png(grey, 4, 1100, 1));
    d2f::writeFile("junk.png", {'j', 'u', 'n', 'k'});
  }
};

TEST(Dave2dImage, CreateDrawScaleAndErrors) {
  Images files;
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  LogCapture log;
  int bytes = 0;
  uint32_t base = dave2d_vidmem_in_use(m.r);
  void* red = m.r->image_create(m.r, "red.png", 32, nullptr, &bytes);
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(bytes, 20 * 10 * 4);
  EXPECT_EQ(dave2d_vidmem_in_use(m.r), base + 800);
  // Passing a size scales the picture while it is loaded, so the image itself reports 40 x 20 and
  // is drawn without further scaling.
  int wh[2] = {40, 20};
  void* big = m.r->image_create(m.r, "red.png", 32, wh, nullptr);
  gr_image_attr0_t a;
  ASSERT_EQ(m.r->image_get_attr(m.r, big, 0, &a, sizeof a), 0);
  EXPECT_EQ(a.width, 40);
  void* sf = nullptr;
  EXPECT_EQ(m.r->image_get_attr(m.r, big, 3, &sf, sizeof sf), 0);
  EXPECT_NE(sf, nullptr);
  EXPECT_EQ(m.r->image_get_attr(m.r, big, 1, &a, sizeof a), -1);
  EXPECT_EQ(m.r->image_get_attr(m.r, nullptr, 0, &a, sizeof a), -1);
  uint16_t dsz[2] = {10, 10};
  // Attribute 5 cannot be set, and a null image is refused rather than used.
  EXPECT_EQ(m.r->image_set_attr(m.r, big, 5, dsz, 4), -1);
  EXPECT_EQ(m.r->image_set_attr(m.r, nullptr, 2, dsz, 4), -1);
  EXPECT_EQ(m.r->image_create(m.r, "junk.png", 32, nullptr, nullptr), nullptr);
  EXPECT_EQ(log.count("Image load failed: junk.png"), 1);
  EXPECT_EQ(m.r->image_create(m.r, nullptr, 32, nullptr, nullptr), nullptr);

  void* glass = m.r->image_create(m.r, "glass.png", 32, nullptr, nullptr);
  void* wide = m.r->image_create(m.r, "wide.png", 32, nullptr, nullptr);
  void* tall565 = m.r->image_create(m.r, "tall.png", 16, nullptr, nullptr);
  ASSERT_NE(wide, nullptr);
  ASSERT_NE(tall565, nullptr);
  auto t = framed(m, [&] {
    gr_rect_t all = {0, 0, 799, 479};
    m.r->draw_fill(m.r, &all, 0xFFFFFFFFu);
    m.r->draw_image(m.r, red, 10, 10, 20, 10, kNoCentre, kNoCentre);
    m.r->draw_image(m.r, big, 100, 10, 40, 20, kNoCentre, kNoCentre);
    m.r->draw_image(m.r, glass, 200, 10, 20, 10, kNoCentre, kNoCentre);
    m.r->draw_image(m.r, wide, 0, 400, 3000, 2, kNoCentre, kNoCentre);
    m.r->draw_image(m.r, tall565, 0, 0, 4, 1100, kNoCentre, kNoCentre);
    m.r->draw_image(m.r, red, 900, 900, 30, 30, kNoCentre, kNoCentre);  // box outside the display
  });
  // Red, big and glass make three blits; the fourth comes from one of the two oversized images, so
  // the size message alone does not stop a drawing.
  EXPECT_EQ(countKind(t, D2C_BLIT), 4);
  EXPECT_EQ(log.count("images must be less than 2047x1024"), 2);
  EXPECT_EQ(log.count("dave2d render manager does not currently support images with 2 bytes per pixel"), 1);
  EXPECT_EQ(log.count("dave2d_draw_image() nothing to draw"), 1);
  EXPECT_EQ(m.fb(15, 15), 0xFFFF0000u);
  // The last pixel of the 40 x 20 image at (100, 10), which shows that the scaled picture fills
  // its whole box.
  EXPECT_EQ(m.fb(139, 29), 0xFFFF0000u);
  uint32_t g = m.fb(210, 15);
  EXPECT_NEAR((int)(g & 0xFF), 0xFF, 1);
  // Blue stays at 255, while red drops to 255 x (255 - 128) / 255 = 127.
  EXPECT_NEAR((int)((g >> 16) & 0xFF), 0x7F, 2);  // half blue over white

  // Rotated by 90 about its centre: a 20 x 10 image stands 10 x 20.
  float rot = 90.0f;
  t = framed(m, [&] {
    gr_rect_t all = {0, 0, 799, 479};
    m.r->draw_fill(m.r, &all, 0xFF000000u);
    m.r->draw_enable(m.r, 3, &rot, 4);
    m.r->draw_image(m.r, red, 300, 300, 20, 10, kNoCentre, kNoCentre);
    m.r->draw_image(m.r, tall565, 0, 0, 4, 1100, 2, 2);
    m.r->draw_disable(m.r, 3);
  });
  // Both images become a quad, the tall one too, although its size is reported.
  EXPECT_EQ(countKind(t, D2C_QUAD), 2);
  EXPECT_EQ(log.count("rotated images must be less than 1024x1024"), 1);
  // Turned about the box's centre and moved by the offsets of the rotated bounds: it
  // covers x 299 to 309 and y 300 to 320.
  EXPECT_EQ(m.fb(304, 302), 0xFFFF0000u);
  EXPECT_EQ(m.fb(304, 318), 0xFFFF0000u);
  // This point belongs to the unturned 20 x 10 box, so it would be red if the rotation were
  // ignored.
  EXPECT_EQ(m.fb(312, 305), 0xFF000000u);
  EXPECT_EQ(m.fb(304, 298), 0xFF000000u);
  for (void* i : {red, big, glass, wide, tall565}) m.r->image_free(m.r, i);
  // Back at the starting value, so the failed loads above have not kept video memory either.
  EXPECT_EQ(dave2d_vidmem_in_use(m.r), base);
}

TEST(Dave2dImage, MemoryFreedDuringAFrameWaitsForItsList) {
  Images files;
  // The same size as red.png, so its pixels would fit exactly into the space that the freed image
  // gives up.
  d2f::writeFile("blue.png", fixtures::png(fixtures::rgba(20, 10, 0x0000FFFF), 20, 10, 4));
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  void* red = m.r->image_create(m.r, "red.png", 32, nullptr, nullptr);
  uint32_t before = 0;
  dave2d_getMonitorMem(&before);
  framed(m, [&] {
    m.r->draw_image(m.r, red, 50, 50, 20, 10, kNoCentre, kNoCentre);
    // The draw call has only recorded the blit at this point, and the pixels are read later, in
    // display_update.
    m.r->image_free(m.r, red);  // as the image pool may evict it
    // A new image may not take the freed pixels while the list still reads them.
    void* blue = m.r->image_create(m.r, "blue.png", 32, nullptr, nullptr);
    m.r->image_free(m.r, blue);
  });
  // Blue here would mean that the second image had been loaded over pixels the list still needed.
  EXPECT_EQ(m.fb(55, 55), 0xFFFF0000u);
  uint32_t after = 0;
  dave2d_getMonitorMem(&after);
  EXPECT_LT(after, before);  // given back once the list has run
}

TEST(Dave2dSurface, OffscreenLayerIsDrawnIntoItsSurface) {
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  void* layer = m.r->layer_attach(m.r, 0);
  framed(m, [&] {
    gr_rect_t all = {0, 0, 799, 479};
    m.r->draw_fill(m.r, &all, 0xFF000000u);
    void* off = m.r->surface_create(m.r, 0x7888820, 100, 50, 0, 0, 0, 5);
    // Drawing goes to the surface until draw_end. The later draw_begin with a null surface selects
    // the screen again, where the surface is then blended with alpha 128.
    m.r->draw_begin(m.r, off, layer);
    gr_rect_t r = {0, 0, 99, 49};
    m.r->draw_fill(m.r, &r, 0xFF00FF00u);
    m.r->draw_end(m.r);
    m.r->draw_begin(m.r, nullptr, layer);
    int a = 128;
    m.r->draw_enable(m.r, 2, &a, 4);
    gr_rect_t src = {0, 0, 99, 49}, dst = {400, 200, 499, 249};
    EXPECT_EQ(m.r->draw_blit(m.r, off, &src, nullptr, &dst), 0);
    m.r->draw_disable(m.r, 2);
    m.r->draw_end(m.r);
    // The recorded blit still reads this surface, so its memory too has to last until the list has
    // run.
    m.r->surface_free(m.r, off);
    EXPECT_EQ(m.r->draw_blit(m.r, nullptr, &src, nullptr, &dst), -1);
  });
  EXPECT_EQ(m.fb(50, 25), 0xFF000000u);  // nothing drawn onto the screen directly
  uint32_t v = m.fb(450, 225);
  // Full green over black at alpha 128 gives 255 x 128 / 255 = 128.
  EXPECT_NEAR((int)((v >> 8) & 0xFF), 128, 2);
  EXPECT_EQ(v & 0xFF0000, 0u);
}

// Builds the descriptor used both to request a font, with a null font pointer, and to draw with an
// existing one. Setting its member one to 0 selects the 1-bit glyphs instead.
gr_font_desc_t textStyle(void* font, uint32_t flags = 0) {
  gr_font_desc_t s{};
  s.font = font;
  s.one = 1;
  s.flags = flags;
  s.size = 24;
  s.colour = 0xFFFFFFFFu;
  return s;
}

TEST(Dave2dText, FontsGlyphCacheAndText) {
  {
    std::ifstream in(d2f::kFont, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    d2f::writeFile("fonts/CPMono_v07 Plain.otf", {});
    mkdir((d2f::filesDir() + "/fonts").c_str(), 0755);
    d2f::writeFile("fonts/CPMono_v07 Plain.otf", bytes);
    d2f::writeFile("fonts/broken.ttf", {'n', 'o', 'p', 'e'});
  }
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  LogCapture log;
  gr_font_desc_t req = textStyle(nullptr);
  gr_font_desc_t zero = req;
  zero.size = 0;
  EXPECT_EQ(m.r->font_create(m.r, "fonts/CPMono_v07 Plain.otf", &zero, nullptr), nullptr);
  EXPECT_EQ(m.r->font_create(m.r, "fonts/broken.ttf", &req, nullptr), nullptr);
  EXPECT_EQ(log.count("Freetype font error (fonts/broken.ttf)"), 1);
  gr_resourcemgr_t* rm = m.a.mgrs.resource;
  gr_resource_ref_t* ref = rm->get_ref(rm, "file_mem", "fonts/broken.ttf", 0, 0);
  // The count of 1 is the reference just taken by the test; one kept by the failed font would make
  // it 2.
  EXPECT_EQ(gr_resource_ref_count(ref), 1);  // the failed font released its reference
  rm->release_ref(rm, ref);
  int size = 0;
  void* font = m.r->font_create(m.r, "fonts/CPMono_v07 Plain.otf", &req, &size);
  ASSERT_NE(font, nullptr);
  EXPECT_GT(size, 100000);
  uint32_t info[4];
  EXPECT_EQ(m.r->font_get_info(m.r, font, info), 0);
  EXPECT_GE(info[0], 24u);
  gr_font_desc_t s = textStyle(font);
  gr_extent_line_t e = {0, 0};
  EXPECT_EQ(m.r->extent_text(m.r, "Hello", 5, &s, &e), 5);
  EXPECT_GT(e.width, 40);

  // Taken after the font exists, so that the difference is due to glyphs alone and must be gone
  // again after font_free.
  uint32_t base = dave2d_vidmem_in_use(m.r);
  auto t = framed(m, [&] { m.r->draw_text(m.r, 10, 10, "Hello", 5, &s); });
  // One blit per character but one cache entry per distinct glyph: the two l share theirs.
  EXPECT_EQ(countKind(t, D2C_BLIT), 5);
  EXPECT_EQ(dave2d_glyph_count(m.r), 4);  // H, e, l, o
  EXPECT_GT(dave2d_vidmem_in_use(m.r), base);
  bool lit = false;
  for (int y = 10; y < 40; y++)
    for (int x = 10; x < 20; x++) lit |= m.fb(x, y) == 0xFFFFFFFFu;
  EXPECT_TRUE(lit);
  framed(m, [&] { m.r->draw_text(m.r, 10, 10, "Hello", 5, &s); });
  EXPECT_EQ(dave2d_glyph_count(m.r), 4);  // kept
  framed(m, [&] { m.r->draw_text(m.r, 10, 10, "xyz", 3, &s); });
  // The cache is trimmed to the glyphs used by the latest frame that drew text, so the four of
  // "Hello" are dropped.
  EXPECT_EQ(dave2d_glyph_count(m.r), 3);  // only the new text's glyphs stay
  framed(m, [] {});
  EXPECT_EQ(dave2d_glyph_count(m.r), 3);  // frames without text purge nothing

  // Rotated texts, underline and end block, and FreeType's 1-bit mode.
  float r90 = 90.0f, r180 = 180.0f;
  gr_font_desc_t u = textStyle(font, GR_FONT_UNDERLINE);
  t = framed(m, [&] {
    gr_rect_t all = {0, 0, 799, 479};
    m.r->draw_fill(m.r, &all, 0xFF000000u);
    m.r->add_translation(m.r, 100, 100);
    m.r->draw_text(m.r, 0, 0, "AB", 2, &u);
    m.r->rem_translation(m.r, 100, 100);
    m.r->draw_enable(m.r, 3, &r90, 4);
    m.r->draw_text(m.r, 400, 100, "AB", 2, &s);
    // Replaces the 90 degrees directly; no disable is needed between two angles.
    m.r->draw_enable(m.r, 3, &r180, 4);
    m.r->draw_text(m.r, 600, 300, "AB", 2, &s);
    m.r->draw_disable(m.r, 3);
    gr_font_desc_t mono = s;
    mono.one = 0;
    m.r->draw_text(m.r, 10, 400, "I", 1, &mono);
  });
  // Two glyphs for each of the three "AB" and one for the "I" make 7; the underline is not a blit.
  EXPECT_EQ(countKind(t, D2C_BLIT), 7);
  int under = 0;  // the widest white row of the underlined text: the underline
  for (int y = 100; y < 140; y++) {
    int n = 0;
    for (int x = 95; x < 160; x++) n += m.fb(x, y) == 0xFFFFFFFFu;
    under = std::max(under, n);
  }
  EXPECT_GE(under, 28);
  // Just left of the text's start at x = 100: the underline may not stick out on that side.
  EXPECT_EQ(m.fb(99, 124), 0xFF000000u);
  int mono_full = 0;
  for (int y = 400; y < 430; y++)
    for (int x = 10; x < 20; x++) mono_full += m.fb(x, y) == 0xFFFFFFFFu;
  // A set bit has to become full coverage. Used as it stands, a coverage of 1 out of 255 would be
  // all but invisible, and no pixel would be pure white.
  EXPECT_GT(mono_full, 20);  // 1-bit rows expanded to full coverage
  int down = 0;
  for (int y = 100; y < 160; y++)
    for (int x = 370; x < 420; x++) down += m.fb(x, y) != 0xFF000000u;
  // Turned by 90 degrees, the text runs downwards from y = 100, so its pixels are looked for in a
  // tall area beside x = 400.
  EXPECT_GT(down, 50);
  m.r->font_free(m.r, font);
  EXPECT_EQ(dave2d_glyph_count(m.r), 0);
  EXPECT_EQ(dave2d_vidmem_in_use(m.r), base);
}

TEST(Dave2dText, GlyphEntryWithoutVideoMemoryFails) {
  mkdir((d2f::filesDir() + "/fonts").c_str(), 0755);
  {
    std::ifstream in(d2f::kFont, std::ios::binary);
    d2f::writeFile("fonts/sans.ttf", std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
  }
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  gr_font_desc_t req = textStyle(nullptr);
  void* font = m.r->font_create(m.r, "fonts/sans.ttf", &req, nullptr);
  ASSERT_NE(font, nullptr);
  // Fill the video memory.
  std::vector<void*> hogs;
  // Each surface takes 2048 x 1024 x 4 bytes = 8 MiB, so the memory is used up long before 64
  // rounds and the break ends the loop.
  for (int i = 0; i < 64; i++) {
    void* s = m.r->surface_create(m.r, 32, 2048, 1024, 0, 0, 0, 0);
    if (!s) break;
    hogs.push_back(s);
  }
  // Closes the remaining gaps with single-row surfaces of size / 4 pixels, hence size bytes,
  // halving from 1 MiB to 256 bytes. Large blocks alone would leave room for a glyph.
  for (int size = 1 << 20; size >= 256; size /= 2)
    while (void* s = m.r->surface_create(m.r, 32, size / 4, 1, 0, 0, 0, 0)) hogs.push_back(s);
  LogCapture log;
  gr_font_desc_t s = textStyle(font);
  // framed() also expects display_update to return 0: a glyph that can't be cached is left out,
  // but the frame completes.
  framed(m, [&] { m.r->draw_text(m.r, 10, 10, "W", 1, &s); });
  EXPECT_EQ(log.count("dave2d_draw_glyph, failed to create glyph cache entry"), 1);
  for (void* h : hogs) m.r->surface_free(m.r, h);
  framed(m, [&] { m.r->draw_text(m.r, 10, 10, "W", 1, &s); });
  // With memory available again the same letter is cached, so the earlier failure is not
  // remembered.
  EXPECT_EQ(dave2d_glyph_count(m.r), 1);
  m.r->font_free(m.r, font);
}

TEST(Dave2dDraw, EllipseIsBuiltOnceAndCached) {
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  gr_renderext_t inst{};
  inst.alpha = 255;
  inst.width = -1;
  inst.height = -1;
  void* cache = nullptr;
  gr_rect_t rect = {100, 100, 179, 139};
  auto t = framed(m, [&] {
    gr_rect_t all = {0, 0, 799, 479};
    m.r->draw_fill(m.r, &all, 0xFF000000u);
    // The 80 x 40 rectangle is not square, so a path is built and left in cache for the caller,
    // who has to free it.
    dave2d_draw_circle(m.r, &inst, rect, 0xFFFFFF, 2, 0, 360, 0, &cache);
  });
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(countKind(t, D2C_TRIFAN), 1);
  EXPECT_GT(m.fb(150, 112) & 0xFF, 0xC0u);
  EXPECT_GT(m.fb(175, 120) & 0xFF, 0x40u);
  EXPECT_EQ(m.fb(101, 101) & 0xFFFFFF, 0u);
  void* first = cache;
  t = framed(m, [&] { dave2d_draw_circle(m.r, &inst, rect, 0xFFFFFF, 4, 0, 360, 3, &cache); });
  // A path already in the cache is reused as it is, even though flags and width differ from the
  // call that built it.
  EXPECT_EQ(cache, first);
  // The cached path is moved to the rectangle for drawing and must return to its origin, or each
  // further frame would shift it again.
  EXPECT_EQ(static_cast<dave2d_path_t*>(cache)->path->bbox.x1, 0);  // moved back
  dave2d_path_free(m.r, (dave2d_path_t*)cache);
  // The pointer must be cleared after the free, because a non-null cache would be taken as a valid
  // path. Starting from null, the ring is built anew as a strip.
  cache = nullptr;
  t = framed(m, [&] { dave2d_draw_circle(m.r, &inst, rect, 0xFFFFFF, 4, 0, 360, 3, &cache); });
  EXPECT_EQ(countKind(t, D2C_TRISTRIP), 1);
  dave2d_path_free(m.r, (dave2d_path_t*)cache);
  gr_rect_t sq = {300, 300, 339, 339};
  // A square rectangle becomes a plain circle command and gets by without a cache.
  t = framed(m, [&] { dave2d_draw_circle(m.r, &inst, sq, 0xFFFFFF, 0, 0, 360, 0, nullptr); });
  ASSERT_EQ(countKind(t, D2C_CIRCLE), 1);
  // The edges are inclusive, so the centre is (300 + 339) / 2 = 319.5, or 5112 in sixteenths, and
  // the radius is half of 40 pixels.
  EXPECT_EQ(t.back().p[0], (int)(319.5f * 16));
  EXPECT_EQ(t.back().p[2], 20 * 16);
}

}  // namespace
