/*
 * Checks the software render manager through its function table and its direct entry points. A
 * small holder creates the manager from an option string and shuts it down through the table. The
 * tests then follow the state kept in the manager: options, display and layers, clip and
 * translation, and drawing attributes. The last test creates surfaces and images, reads their
 * pixels and attributes, and counts the log lines of failed calls.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "gui/backend/backend.h"
#include "gui/backend/tests/image_fixtures.h"
#include "gui/backend/tests/log_capture.h"

namespace {

// Owns the manager; creation must succeed, because the destructor calls through its table without
// looking for null.
struct Swr {
  swrmgr_t* s;
  explicit Swr(const char* opts) : s(swrmgr_init(nullptr, opts)) {}
  ~Swr() { s->table.fini(&s->table); }
  gr_rendermgr_t* t() { return &s->table; }
};

TEST(Swrmgr, Options) {
  // An unknown key is passed over and the options after it still count, while an angle of 45 or a
  // key without a value leaves the default in place.
  struct {
    const char* opts;
    int quality;
    uint32_t rotation;
  } cases[] = {{nullptr, 1, 0},
               {"quality=3,rotated=180", 3, 0x40},
               {"rotated=45", 1, 0},
               {"speed=9,quality=2", 2, 0},
               {"rotated=90,rotated=270", 1, 0xA0},
               {"quality", 1, 0}};
  for (auto& c : cases) {
    Swr w(c.opts);
    EXPECT_EQ(w.s->quality, c.quality) << (c.opts ? c.opts : "(none)");
    EXPECT_EQ(w.s->rotation_flags, c.rotation) << (c.opts ? c.opts : "(none)");
    EXPECT_EQ(w.s->alpha, 255);
    EXPECT_EQ(w.s->line_width, 1);
  }
  Swr w(nullptr);
  // The table reports the size of the whole manager, not just of the table at its start.
  EXPECT_EQ(w.t()->size, sizeof(swrmgr_t));
  EXPECT_STREQ(w.t()->name, "swrmgr");
}

TEST(Swrmgr, LayersAttachAndConfigureOnce) {
  Swr w(nullptr);
  swrmgr_display_init(w.t(), 800, 480, 0x7888820, 0);
  EXPECT_EQ(swrmgr_layer_attach(w.t(), 2), nullptr);
  void* l0 = swrmgr_layer_attach(w.t(), 0);
  // Layer 0 is shared, so attaching twice gives the same pointer, while layer 1 gives a new one
  // per call and both must be detached. Index 2 is refused.
  EXPECT_EQ(swrmgr_layer_attach(w.t(), 0), l0);
  void* a = swrmgr_layer_attach(w.t(), 1);
  void* b = swrmgr_layer_attach(w.t(), 1);
  EXPECT_NE(a, b);
  w.t()->layer_detach(w.t(), a);
  w.t()->layer_detach(w.t(), b);

  // The right and bottom edges are included, so 0 to 99 makes a surface 100 wide.
  ASSERT_EQ(swrmgr_layer_config(w.t(), l0, 0, 0, 99, 49, 0, 0), 0);
  swr_surface_t* first = static_cast<swr_layer_t*>(l0)->surface;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width, 100);
  // Configuring with the same size must keep the surface, so pointers to it stay good.
  ASSERT_EQ(swrmgr_layer_config(w.t(), l0, 0, 0, 99, 49, 0, 0), 0);
  EXPECT_EQ(static_cast<swr_layer_t*>(l0)->surface, first);
  uint32_t fmt = 0;
  // Attribute 2, the pixel format, can be read but not set.
  EXPECT_EQ(swrmgr_layer_get_attr(w.t(), l0, 2, &fmt, 4), 0);
  EXPECT_EQ(fmt, GR_FMT_ARGB8888);
  EXPECT_EQ(swrmgr_layer_get_attr(w.t(), l0, 1, &fmt, 4), -1);
  EXPECT_EQ(swrmgr_layer_set_attr(w.t(), l0, 2, &fmt, 4), -1);
  uint32_t info[7];
  w.t()->display_get_info(w.t(), info);
  const uint32_t want[7] = {1, 800, 480, 800, 480, 0, 0};
  EXPECT_EQ(memcmp(info, want, sizeof want), 0);
}

TEST(Swrmgr, ClipTranslationAndAttributes) {
  Swr w(nullptr);
  swrmgr_display_init(w.t(), 800, 480, 0x7888820, 0);
  gr_rect_t out;
  // A return of 1 says that no clip is active.
  EXPECT_EQ(swrmgr_get_clip(w.t(), &out), 1);
  swrmgr_add_translation(w.t(), 10, 20);
  gr_rect_t r = {0, 0, 99, 99};
  swrmgr_add_clip(w.t(), &r);
  // Clips come in relative to the translation and are stored in display coordinates: 0 + 10 = 10
  // and 99 + 20 = 119. Reading the clip back subtracts the translation again.
  EXPECT_EQ(w.s->clip.x1, 10);
  EXPECT_EQ(w.s->clip.y2, 119);
  ASSERT_EQ(swrmgr_get_clip(w.t(), &out), 0);
  EXPECT_EQ(out.x1, 0);
  EXPECT_EQ(out.y2, 99);
  // Lies wholly outside the 800 x 480 display, so it has no overlap with the current clip.
  gr_rect_t away = {2000, 2000, 2100, 2100};
  swrmgr_add_clip(w.t(), &away);
  EXPECT_EQ(w.s->clip.x1, 10);  // the previous clip stays
  EXPECT_EQ(w.s->clip_active, 1);
  swrmgr_remove_clip(w.t());
  EXPECT_EQ(w.s->clip_active, 0);
  // Without a clip the stored rectangle is the full display again, whose last column is 799.
  EXPECT_EQ(w.s->clip.x2, 799);
  swrmgr_rem_translation(w.t(), 10, 20);
  int x = -1, y = -1;
  swrmgr_get_translation(w.t(), &x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);

  int alpha = 40, lw = 3, bad = 1;
  float rot = 90.0f, centre[2] = {5.0f, 6.0f};
  EXPECT_EQ(swrmgr_draw_enable(w.t(), 2, &alpha, 4), 0);
  EXPECT_EQ(swrmgr_draw_enable(w.t(), 3, &rot, 4), 0);
  EXPECT_EQ(swrmgr_draw_enable(w.t(), 4, centre, 8), 0);
  EXPECT_EQ(swrmgr_draw_enable(w.t(), 5, &lw, 4), 0);
  EXPECT_EQ(swrmgr_draw_enable(w.t(), 7, &bad, 4), -1);
  EXPECT_EQ(w.s->alpha, 40);
  EXPECT_EQ(w.s->centre[1], 6.0f);
  // Disabling puts back the defaults 255, 0 and 1. Attribute 4 is left out, so the centre keeps
  // its values.
  for (int a : {2, 3, 5}) swrmgr_draw_disable(w.t(), a);
  EXPECT_EQ(w.s->alpha, 255);
  EXPECT_EQ(w.s->rotation, 0.0f);
  EXPECT_EQ(w.s->line_width, 1);
  EXPECT_EQ(w.s->centre[0], 5.0f);
}

TEST(Swrmgr, SurfacesAndImages) {
  LogCapture log;
  Swr w(nullptr);
  gr_rendermgr_t* t = w.t();
  void* s32 = t->surface_create(t, 32, 4, 3, 0, 0, 0, 0);
  void* s16 = t->surface_create(t, 16, 4, 3, 0, 0, 0, 0);
  ASSERT_NE(s32, nullptr);
  EXPECT_EQ(static_cast<swr_surface_t*>(s32)->format, GR_FMT_ARGB8888);
  // Four pixels of 2 bytes each make a stride of 8.
  EXPECT_EQ(static_cast<swr_surface_t*>(s16)->stride, 8);
  // A width of 0 fails and is logged like a lack of memory.
  EXPECT_EQ(t->surface_create(t, 32, 0, 3, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(log.count("surface creation OOM"), 1);
  gr_surface_attr0_t a;
  EXPECT_EQ(t->surface_get_attr(t, s32, 0, &a, sizeof a), 0);
  EXPECT_EQ(a.width, 4);
  EXPECT_EQ(a.stride, 16);
  EXPECT_EQ(t->surface_get_attr(t, nullptr, 0, &a, sizeof a), -1);
  uint32_t px[4] = {};
  EXPECT_EQ(t->surface_create_from(t, nullptr, 2, 2, 8, 32), nullptr);
  // This surface borrows the array on the stack, so freeing the surface must not touch the pixels.
  void* from = t->surface_create_from(t, px, 2, 2, 8, 32);
  t->surface_free(t, from);  // the caller's pixels stay
  t->surface_free(t, s32);
  t->surface_free(t, s16);

  auto file = fixtures::png(fixtures::rgba(4, 2, 0x10203080), 4, 2, 4);
  // Asks for 8 x 2 from a 4 x 2 file, and the byte count reports the scaled size, 64.
  int wh[2] = {8, 2}, bytes = 0;
  void* img = swrmgr_image_create_mem(t, file.data(), (int)file.size(), wh, &bytes, 32);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(bytes, 8 * 2 * 4);
  auto* im = static_cast<swr_image_t*>(img);
  EXPECT_EQ(im->transparent, 1);
  // The file's red, green, blue, alpha bytes are stored as blue, green, red, alpha.
  const uint8_t bgra[4] = {0x30, 0x20, 0x10, 0x80};
  // Pixel 7 is the last of the first row and exists just because the width was doubled.
  EXPECT_EQ(memcmp(im->surface->pixels + 4 * 7, bgra, 4), 0);
  uint16_t size[2] = {20, 10};
  // Attribute 2 changes the size used for drawing; the image's own width, read below, stays 8.
  EXPECT_EQ(t->image_set_attr(t, img, 2, size, 4), 0);
  EXPECT_EQ(im->draw_width, 20);
  EXPECT_EQ(t->image_set_attr(t, img, 1, size, 4), -1);
  gr_image_attr0_t ia;
  EXPECT_EQ(t->image_get_attr(t, img, 0, &ia, sizeof ia), 0);
  EXPECT_EQ(ia.width, 8);
  void* sf = nullptr;
  EXPECT_EQ(t->image_get_attr(t, img, 3, &sf, sizeof sf), 0);
  // The call hands out the image's own surface, not a copy, so it goes away with the image and
  // isn't freed separately.
  EXPECT_EQ(sf, im->surface);
  EXPECT_EQ(t->image_get_attr(t, img, 9, &sf, sizeof sf), -1);
  t->image_free(t, img);
  const char junk[] = "junk";
  EXPECT_EQ(swrmgr_image_create_mem(t, junk, 4, nullptr, nullptr, 32), nullptr);
  EXPECT_EQ(log.count("Image load failed:"), 1);
}

}  // namespace
