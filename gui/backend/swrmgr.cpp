// Software render-manager state "swrmgr": a complete operation table whose state
// the "dave2d" manager keeps beside itself. dave2d forwards its options, display
// size, clip, translation, draw attributes, layers and draw_end here, so both hold
// the same values. The table is never installed as the application's render
// manager, so its surface, image and display slots are reached by nothing but the
// tests; its pixel rasterisers (fill, rectangle, path, blit, image, clear and
// glyphs) do not exist: the GPU draws everything.
#include <cstdlib>
#include <cstring>

#include "gui/backend/backend.h"

namespace {

// Keeps drawing state (clip, translation, line and alpha values) in one zero-filled heap block and
// hands out layers, surfaces and images as heap objects that go back through the matching free or
// detach slot. Slots receive the address of the table inside swrmgr_t, and S casts it back to the
// state, so the table must stay the first member. swrmgr_init sets defaults, reads the options and
// fills the table; swrmgr_display_init has to follow before clips or layers are used, because
// clips are cut to its rectangle and layer surfaces take its format. swrmgr_fini ends the state
// and the table together.
swrmgr_t* S(gr_rendermgr_t* r) { return reinterpret_cast<swrmgr_t*>(r); }
// The application is found through the owner, the manager that was in managers->render when
// swrmgr_init ran. Without an owner the result is null.
gr_application_t* app_of(swrmgr_t* s) { return s && s->owner ? s->owner->app : nullptr; }

// Rectangles include both corners, so x1 == x2 is one pixel wide and still counts as overlap.
// Without overlap the function returns false and leaves *out unwritten.
bool intersect(const gr_rect_t& a, const gr_rect_t& b, gr_rect_t* out) {
  gr_rect_t r = {a.x1 > b.x1 ? a.x1 : b.x1, a.y1 > b.y1 ? a.y1 : b.y1, a.x2 < b.x2 ? a.x2 : b.x2,
                 a.y2 < b.y2 ? a.y2 : b.y2};
  // With a display 800 wide, a rectangle from x = 900 to 950 gives x1 = 900 and x2 = 799, which is
  // rejected here.
  if (r.x1 > r.x2 || r.y1 > r.y2) return false;
  *out = r;
  return true;
}

// Reads "name=value" items separated by commas. For "quality=2,rotated=90" the first item has len
// 9 and klen 7 and stores quality 2; the second sets flag 0x20. Unknown names and items without
// '=' are skipped.
void parse_options(swrmgr_t* s, const char* options) {
  if (!options) return;
  const char* p = options;
  while (*p) {
    const char* end = strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    // The search stops at the end of the item, so an item without '=' cannot pick up the '=' of
    // the next one.
    const char* eq = (const char*)memchr(p, '=', len);
    if (eq) {
      size_t klen = (size_t)(eq - p);
      // strtol stops at the comma by itself, so the value needs no copy; text that is no number
      // gives 0.
      long v = strtol(eq + 1, nullptr, 10);
      if (klen == 7 && !strncmp(p, "quality", 7)) {
        s->quality = (int32_t)v;
      } else if (klen == 7 && !strncmp(p, "rotated", 7)) {
        if (v == 90) s->rotation_flags |= 0x20;
        else if (v == 180) s->rotation_flags |= 0x40;
        else if (v == 270) s->rotation_flags |= 0x80;
      }
    }
    if (!end) break;
    p = end + 1;
  }
}

}  // namespace

extern "C" {

// Only the low byte of fmt, the bit depth, decides. 0x7888820 ends in 0x20 = 32 and gives 4 bytes
// per pixel; 16, like any depth other than 24 or 32, gives 2. bpp may be null.
uint32_t gr_backend_surface_format(int fmt, int* bpp) {
  int bits = fmt & 0xFF;
  bool wide = bits == 24 || bits == 32;
  if (bpp) *bpp = wide ? 4 : 2;
  return wide ? GR_FMT_ARGB8888 : GR_FMT_RGB565;
}

int swrmgr_display_init(gr_rendermgr_t* r, int w, int h, int fmt, int) {
  swrmgr_t* s = S(r);
  s->format = (uint32_t)fmt;
  s->width = (int16_t)w;
  s->height = (int16_t)h;
  s->layer_count = 1;
  // The corners are inclusive: 800 x 480 becomes {0, 0, 799, 479}. The clip starts as the whole
  // display.
  s->display = gr_rect_t{0, 0, (int16_t)(w - 1), (int16_t)(h - 1)};
  s->clip = s->display;
  return 0;
}

static int swrmgr_display_get_info(gr_rendermgr_t* r, uint32_t out[7]) {
  swrmgr_t* s = S(r);
  if (!out) return -1;
  uint32_t v[7] = {(uint32_t)s->layer_count, (uint32_t)s->width, (uint32_t)s->height, (uint32_t)s->width,
                   (uint32_t)s->height, 0, 0};
  memcpy(out, v, sizeof v);
  return 0;
}

// This and the stubs below report success without touching their arguments, so output pointers
// stay as the caller set them.
static int swrmgr_return0(gr_rendermgr_t*) { return 0; }
static int swrmgr_get_native_info(gr_rendermgr_t*, void*) { return 0; }
static int swrmgr_display_dump(gr_rendermgr_t*, void**, int) { return 0; }
static int swrmgr_display_update(gr_rendermgr_t*) { return 0; }
static int swrmgr_surface_set_attr(gr_rendermgr_t*, void*, int, void*, int) { return 0; }
static int swrmgr_surface_lock(gr_rendermgr_t*, void*, void**) { return 0; }
static void swrmgr_surface_unlock(gr_rendermgr_t*, void*) {}

static void* swrmgr_surface_create(gr_rendermgr_t* r, int fmt, int w, int h, int, int, int fill, int flags) {
  int bpp = 0;
  uint32_t f = gr_backend_surface_format(fmt, &bpp);
  swr_surface_t* sf = (swr_surface_t*)calloc(1, sizeof *sf);
  size_t bytes = 0;
  // Width and height are kept as int16_t, hence the upper limit. It also bounds the product below:
  // 32767 * 32767 * 4 = 4294705156 still fits in 32 bits.
  bool ok = sf && w > 0 && h > 0 && w <= INT16_MAX && h <= INT16_MAX;
  if (ok) {
    bytes = (size_t)w * (size_t)h * (size_t)bpp;
    sf->pixels = (uint8_t*)calloc(1, bytes);
  }
  // One exit serves bad sizes and both failed allocations; sf may be null here, which free
  // accepts.
  if (!ok || !sf->pixels) {
    gre_app_log(app_of(S(r)), 0, "surface creation OOM");
    free(sf);
    return nullptr;
  }
  sf->width = (int16_t)w;
  sf->height = (int16_t)h;
  sf->bpp = bpp;
  sf->stride = w * bpp;
  sf->format = f;
  sf->fill = (uint32_t)fill;
  // The caller's flag bit is masked out because this surface owns its pixels; with the bit set,
  // free_surface would leak them.
  sf->flags = (uint32_t)flags & ~SWR_SURFACE_CALLER;
  return sf;
}

// Wraps pixels that stay the caller's property: they must outlive the surface. The stride is taken
// as given, so rows may be padded.
static void* swrmgr_surface_create_from(gr_rendermgr_t*, void* pixels, int w, int h, int stride, int fmt) {
  if (!pixels) return nullptr;
  swr_surface_t* sf = (swr_surface_t*)calloc(1, sizeof *sf);
  if (!sf) return nullptr;
  int bpp = 0;
  sf->format = gr_backend_surface_format(fmt, &bpp);
  sf->bpp = bpp;
  sf->width = (int16_t)w;
  sf->height = (int16_t)h;
  sf->stride = stride;
  sf->flags = SWR_SURFACE_CALLER;
  sf->pixels = (uint8_t*)pixels;
  return sf;
}

// Frees the pixels only when the surface owns them, that is, when SWR_SURFACE_CALLER is not set.
static void free_surface(swr_surface_t* sf) {
  if (!sf) return;
  if (!(sf->flags & SWR_SURFACE_CALLER)) free(sf->pixels);
  free(sf);
}

static void swrmgr_surface_free(gr_rendermgr_t*, void* surface) { free_surface((swr_surface_t*)surface); }

static int swrmgr_surface_get_attr(gr_rendermgr_t*, void* surface, int attr, void* out, int size) {
  swr_surface_t* sf = (swr_surface_t*)surface;
  if (!sf || !out) return -1;
  if (attr == 0 && size >= (int)sizeof(gr_surface_attr0_t)) {
    gr_surface_attr0_t a;
    // Clears all of the caller's buffer first, so bytes beyond the structure read as 0 when size
    // is larger.
    memset(out, 0, (size_t)size);
    memset(&a, 0, sizeof a);
    a.pixels = sf->pixels;
    a.stride = sf->stride;
    a.width = sf->width;
    a.height = sf->height;
    a.format = sf->format;
    memcpy(out, &a, sizeof a);
  }
  return 0;
}

// Layer 0 is shared: attaching it again returns the same object. Other indexes get a new layer on
// each call, which the caller must detach.
void* swrmgr_layer_attach(gr_rendermgr_t* r, int index) {
  swrmgr_t* s = S(r);
  if (index > s->layer_count) return nullptr;
  if (index == 0 && s->layer0) return s->layer0;
  swr_layer_t* l = (swr_layer_t*)calloc(1, sizeof *l);
  if (!l) return nullptr;
  l->index = index;
  if (index == 0) s->layer0 = l;
  return l;
}

int swrmgr_layer_config(gr_rendermgr_t* r, void* layer, int16_t x1, int16_t y1, int16_t x2, int16_t y2, int,
                        int) {
  swrmgr_t* s = S(r);
  swr_layer_t* l = (swr_layer_t*)layer;
  if (!l) return -1;
  gr_rect_t rect = {x1, y1, x2, y2};
  // The same rectangle again keeps the surface and its pixels. The surface test matters after a
  // failed allocation: the rectangle is already stored then, and without the test a second call
  // would report success with no surface.
  if (l->surface && !memcmp(&l->config, &rect, sizeof rect)) return 0;
  l->config = rect;
  // Inclusive corners again: x1 = 0 and x2 = 799 give a width of 800.
  l->width = (int16_t)(x2 - x1 + 1);
  l->height = (int16_t)(y2 - y1 + 1);
  // The old surface goes before the new one is allocated, so both never take memory at once; on
  // failure the layer is left with a null surface.
  free_surface(l->surface);
  l->surface = (swr_surface_t*)swrmgr_surface_create(r, (int)s->format, l->width, l->height, 0, 0, 0, 0);
  if (!l->surface) {
    gre_app_log(app_of(s), 1, "Out of Memory during layer config");
    return -1;
  }
  return 0;
}

// Only records which part is shown; a null rect stands for the whole configured rectangle.
static int swrmgr_layer_flip(gr_rendermgr_t*, void* layer, gr_rect_t* rect) {
  swr_layer_t* l = (swr_layer_t*)layer;
  if (!l) return -1;
  l->shown = rect ? *rect : l->config;
  return 0;
}

static void swrmgr_layer_detach(gr_rendermgr_t* r, void* layer) {
  swrmgr_t* s = S(r);
  swr_layer_t* l = (swr_layer_t*)layer;
  if (!l) return;
  // Forgetting layer 0 here keeps swrmgr_fini from freeing it twice and lets the next attach make
  // a new one.
  if (s->layer0 == l) s->layer0 = nullptr;
  free_surface(l->surface);
  free(l);
}

int swrmgr_layer_set_attr(gr_rendermgr_t*, void*, int, void*, int) { return -1; }

// Answers only attribute 2, the 4-byte surface format, and fails until swrmgr_layer_config has
// made a surface.
int swrmgr_layer_get_attr(gr_rendermgr_t*, void* layer, int attr, void* out, int size) {
  swr_layer_t* l = (swr_layer_t*)layer;
  if (!l || !out || attr != 2 || size < 4 || !l->surface) return -1;
  memcpy(out, &l->surface->format, 4);
  return 0;
}

static int swrmgr_draw_begin(gr_rendermgr_t* r, void* target, void* surface) {
  swrmgr_t* s = S(r);
  // An explicit target wins over the surface; with neither, the target is null.
  s->target = target ? target : surface ? ((swr_surface_t*)surface)->pixels : nullptr;
  return 0;
}

int swrmgr_draw_end(gr_rendermgr_t* r) {
  S(r)->target = nullptr;
  return 0;
}

// The size argument is ignored, so value must point to at least 4 bytes, or 8 for attribute 4.
// memcpy also allows an unaligned pointer.
int swrmgr_draw_enable(gr_rendermgr_t* r, int attr, void* value, int) {
  swrmgr_t* s = S(r);
  if (!value) return -1;
  switch (attr) {
    case 2: memcpy(&s->alpha, value, 4); return 0;
    case 3: memcpy(&s->rotation, value, 4); return 0;
    case 4: memcpy(s->centre, value, 8); return 0;
    case 5: memcpy(&s->line_width, value, 4); return 0;
    default: return -1;
  }
}

// Puts back the defaults of swrmgr_init. Attribute 4, the centre, keeps its value, and unknown
// attributes also return 0.
int swrmgr_draw_disable(gr_rendermgr_t* r, int attr) {
  swrmgr_t* s = S(r);
  if (attr == 2) s->alpha = 255;
  else if (attr == 3) s->rotation = 0.0f;
  else if (attr == 5) s->line_width = 1;
  return 0;
}

int swrmgr_add_clip(gr_rendermgr_t* r, gr_rect_t* rect) {
  swrmgr_t* s = S(r);
  if (!rect) return -1;
  // The rectangle arrives in translated coordinates and the clip is stored in display coordinates:
  // with tx = 100, x from 0 to 49 becomes 100 to 149.
  gr_rect_t moved = {(int16_t)(rect->x1 + s->tx), (int16_t)(rect->y1 + s->ty), (int16_t)(rect->x2 + s->tx),
                     (int16_t)(rect->y2 + s->ty)};
  gr_rect_t c;
  // The cut is against the display, not the current clip, so a new clip replaces the old one and
  // does not nest.
  if (intersect(moved, s->display, &c)) s->clip = c;  // no overlap: the previous clip stays
  s->clip_active = 1;
  return 0;
}

int swrmgr_remove_clip(gr_rendermgr_t* r) {
  swrmgr_t* s = S(r);
  s->clip = s->display;
  s->clip_active = 0;
  return 0;
}

// Returns 1 when no clip is active; out may be null just to ask. The translation in force now is
// subtracted, so a clip at 100 to 149 reads as 0 to 49 while tx is 100.
int swrmgr_get_clip(gr_rendermgr_t* r, gr_rect_t* out) {
  swrmgr_t* s = S(r);
  if (!s->clip_active) return 1;
  if (out)
    *out = gr_rect_t{(int16_t)(s->clip.x1 - s->tx), (int16_t)(s->clip.y1 - s->ty), (int16_t)(s->clip.x2 - s->tx),
                     (int16_t)(s->clip.y2 - s->ty)};
  return 0;
}

// Translations add up: 10 and then 5 give 15. There is no stack, so swrmgr_rem_translation must be
// given the same numbers to undo a step.
void swrmgr_add_translation(gr_rendermgr_t* r, int dx, int dy) {
  swrmgr_t* s = S(r);
  s->tx = (int16_t)(s->tx + dx);
  s->ty = (int16_t)(s->ty + dy);
}

void swrmgr_rem_translation(gr_rendermgr_t* r, int dx, int dy) {
  swrmgr_t* s = S(r);
  s->tx = (int16_t)(s->tx - dx);
  s->ty = (int16_t)(s->ty - dy);
}

void swrmgr_get_translation(gr_rendermgr_t* r, int* x, int* y) {
  swrmgr_t* s = S(r);
  if (x) *x = s->tx;
  if (y) *y = s->ty;
}

int gr_backend_decode(gr_application_t* app, const uint8_t* data, int size, const char* name, const int* wh,
                      qvimage_result_t* res) {
  memset(res, 0, sizeof *res);
  int flags = 0;
  // One nonzero value is enough to ask for scaling. The wanted size travels in the result
  // structure, so it has to be set after the memset.
  if (wh && (wh[0] || wh[1])) {
    res->width = wh[0];
    res->height = wh[1];
    flags = QVIMAGE_FLAG_SCALE;
  }
  // Memory data takes precedence over the file; the name is then merely passed along.
  if (data) return qvimage_load_mem(data, size, name, res, flags);
  return qvimage_load(app && app->managers ? app->managers->resource : nullptr, name, res, flags);
}

// After a successful decode this function owns res.pixels and res.extra, so each later exit must
// free them or hand them to the image.
static void* swrmgr_image_create_internal(swrmgr_t* s, const uint8_t* data, int size, const char* name,
                                          const int* wh, int* out_size, int fmt) {
  if (!data && !name) return nullptr;
  gr_application_t* app = app_of(s);
  qvimage_result_t res;
  if (gr_backend_decode(app, data, size, name, wh, &res) != QVIMAGE_OK) {
    gre_app_log(app, 0, "Image load failed: %s", name ? name : "(memory)");
    return nullptr;
  }
  swr_image_t* img = (swr_image_t*)calloc(1, sizeof *img);
  if (!img) {
    free(res.pixels);
    free(res.extra);
    gre_app_log(app, 0, "Out of Memory rendering %s", name ? name : "(memory)");
    return nullptr;
  }
  img->width = (int16_t)res.width;
  img->height = (int16_t)res.height;
  // From here on the image holds the extra block, which is why the failure paths below free
  // img->extra.
  img->extra = res.extra;
  if (res.flags & 0x2) {
    // Keep the decoded layout.
    static const uint32_t k_formats[5] = {0, GR_FMT_MONO8, GR_FMT_RGB565, GR_FMT_RGB888, GR_FMT_ARGB8888};
    // Keeps the index into k_formats between 1 and 4; entry 0 is only a filler.
    if (res.bpp < 1 || res.bpp > 4) {
      gre_app_log(app, 0, "Image depth is unsupported: %s", name ? name : "(memory)");
      free(res.pixels);
      free(img->extra);
      free(img);
      return nullptr;
    }
    swr_surface_t* sf = (swr_surface_t*)calloc(1, sizeof *sf);
    if (!sf) {
      gre_app_log(app, 0, "Out of Memory rendering %s", name ? name : "(memory)");
      free(res.pixels);
      free(img->extra);
      free(img);
      return nullptr;
    }
    sf->width = img->width;
    sf->height = img->height;
    sf->bpp = res.bpp;
    sf->stride = res.bpp * res.width;
    sf->format = k_formats[res.bpp];
    // The decoded buffer is taken over without a copy. SWR_SURFACE_CALLER stays unset, so
    // free_surface releases it with the image.
    sf->pixels = res.pixels;
    if (res.flags & 0x4) sf->flags |= SWR_SURFACE_KEEP;
    // Only 4-byte pixels are scanned: the first one whose byte 0 is not 0xFF marks the image
    // transparent and ends the loop.
    if (res.bpp == 4)
      for (long i = 0; i < (long)res.width * res.height; i++)
        if (res.pixels[4 * i] != 0xFF) {
          img->transparent = 1;
          break;
        }
    img->surface = sf;
    img->bpp = res.bpp;
  } else {
    // A 16-bit surface needs both a 16-bit request and fewer than 4 decoded bytes per pixel. With
    // fmt 16, a 3-byte image gets 16 bits, but a 4-byte image gets 32.
    int sfmt = res.bpp < 4 && (fmt & 0xFF) == 16 ? 16 : 32;
    swr_surface_t* sf =
        (swr_surface_t*)swrmgr_surface_create(&s->table, sfmt, res.width, res.height, 0, 0, 0, 0);
    if (!sf) {
      free(res.pixels);
      free(img->extra);
      free(img);
      return nullptr;
    }
    // The pixels are converted into the new surface, so the decoded buffer can be freed right
    // after.
    img->transparent = qvimage_to_surface(res.pixels, res.width, res.height, res.bpp, sf->pixels, sf->stride, sf->bpp);
    free(res.pixels);
    img->surface = sf;
    img->bpp = sf->bpp;
  }
  // Counts pixel bytes only, without the extra block: 100 x 50 at 2 bytes reports 10000.
  if (out_size) *out_size = img->bpp * res.width * res.height;
  return img;
}

static void* swrmgr_image_create(gr_rendermgr_t* r, const char* path, int fmt, int* wh, int* out_size) {
  return swrmgr_image_create_internal(S(r), nullptr, 0, path, wh, out_size, fmt);
}

void* swrmgr_image_create_mem(gr_rendermgr_t* r, const void* data, int size, int* wh, int* out_size, int fmt) {
  return swrmgr_image_create_internal(S(r), (const uint8_t*)data, size, nullptr, wh, out_size, fmt);
}

static void swrmgr_image_free(gr_rendermgr_t* r, void* image) {
  swr_image_t* img = (swr_image_t*)image;
  if (!img) return;
  free_surface(img->surface);
  free(img->extra);
  gr_application_t* app = app_of(S(r));
  // The reference goes back through the resource manager, and only if one is held and the managers
  // can be reached. img->ref is read here, so img must be freed last.
  if (img->ref && app && app->managers && app->managers->resource)
    app->managers->resource->release_ref(app->managers->resource, img->ref);
  free(img);
}

static int swrmgr_image_set_attr(gr_rendermgr_t*, void* image, int attr, void* value, int) {
  swr_image_t* img = (swr_image_t*)image;
  return img ? gr_backend_image_set_attr(attr, value, &img->draw_width, &img->draw_height) : -1;
}

static int swrmgr_image_get_attr(gr_rendermgr_t*, void* image, int attr, void* out, int) {
  swr_image_t* img = (swr_image_t*)image;
  return img ? gr_backend_image_get_attr(attr, out, img->width, img->height, img->extra, img->surface) : -1;
}

// Attribute 2 is two 16-bit values, width then height. They set the draw size and leave the
// image's own size alone.
int gr_backend_image_set_attr(int attr, const void* value, int16_t* draw_width, int16_t* draw_height) {
  if (!value || attr != 2) return -1;
  uint16_t v[2];
  memcpy(v, value, sizeof v);
  *draw_width = (int16_t)v[0];
  *draw_height = (int16_t)v[1];
  return 0;
}

int gr_backend_image_get_attr(int attr, void* out, int width, int height, void* extra, void* surface) {
  if (!out) return -1;
  if (attr == 0) {
    gr_image_attr0_t a = {(uint16_t)width, (uint16_t)height, extra};
    memcpy(out, &a, sizeof a);
    return 0;
  }
  if (attr == 3) {
    // Copies the pointer, not the pixels. The image still owns the surface, so the pointer is
    // valid only until the image is freed.
    memcpy(out, &surface, sizeof surface);
    return 0;
  }
  return -1;
}

static void* swrmgr_path_create(gr_rendermgr_t*, int type, float* points, int count, int flags) {
  return swr_path_create(type, points, count, (uint32_t)flags);
}

static void swrmgr_path_free(gr_rendermgr_t*, void* path) { swr_path_free((swr_path_t*)path); }

static int swrmgr_init_slot(gr_rendermgr_t*, gr_application_t*, const char*) { return 0; }
// Frees the block that contains the table itself, so r must not be used afterwards.
static void swrmgr_fini_slot(gr_rendermgr_t* r) { swrmgr_fini(S(r)); }

swrmgr_t* swrmgr_init(gr_application_t* app, const char* options) {
  swrmgr_t* s = (swrmgr_t*)calloc(1, sizeof *s);
  if (!s) {
    gre_app_log(app, 0, "Unable to allocate software render manager");
    return nullptr;
  }
  // Defaults come before parse_options, so that an option can replace them.
  s->alpha = 255;
  s->rotation = 0.0f;
  s->line_width = 1;
  s->quality = 1;
  // Read once, here: managers->render must already be set, or app_of finds no application later.
  s->owner = app && app->managers ? app->managers->render : nullptr;
  parse_options(s, options);
  gr_rendermgr_t* t = &s->table;
  t->size = sizeof *s;
  t->name = "swrmgr";
  t->init = swrmgr_init_slot;
  t->fini = swrmgr_fini_slot;
  t->get_native_info = swrmgr_get_native_info;
  t->display_init = swrmgr_display_init;
  t->display_get_info = swrmgr_display_get_info;
  t->display_update = swrmgr_display_update;
  t->display_dump = swrmgr_display_dump;
  t->layer_attach = swrmgr_layer_attach;
  t->layer_config = swrmgr_layer_config;
  t->layer_flip = swrmgr_layer_flip;
  t->layer_detach = swrmgr_layer_detach;
  t->layer_set_attr = swrmgr_layer_set_attr;
  t->layer_get_attr = swrmgr_layer_get_attr;
  t->surface_create = swrmgr_surface_create;
  t->surface_create_from = swrmgr_surface_create_from;
  t->surface_free = swrmgr_surface_free;
  t->surface_set_attr = swrmgr_surface_set_attr;
  t->surface_get_attr = swrmgr_surface_get_attr;
  t->surface_lock = swrmgr_surface_lock;
  t->surface_unlock = swrmgr_surface_unlock;
  t->draw_begin = swrmgr_draw_begin;
  t->draw_end = swrmgr_draw_end;
  t->draw_enable = swrmgr_draw_enable;
  t->draw_disable = swrmgr_draw_disable;
  t->add_clip = swrmgr_add_clip;
  t->remove_clip = swrmgr_remove_clip;
  t->get_clip = swrmgr_get_clip;
  t->add_translation = swrmgr_add_translation;
  t->get_translation = swrmgr_get_translation;
  t->rem_translation = swrmgr_rem_translation;
  t->image_create = swrmgr_image_create;
  t->image_free = swrmgr_image_free;
  t->image_set_attr = swrmgr_image_set_attr;
  t->image_get_attr = swrmgr_image_get_attr;
  t->display_start = swrmgr_return0;
  t->path_create = swrmgr_path_create;
  t->path_free = swrmgr_path_free;
  return s;
}

void swrmgr_fini(swrmgr_t* s) {
  if (!s) return;
  // Only layer 0 is released here; other layers, surfaces, images and paths must be given back by
  // their holders first. The detach writes to the state, so it has to precede the free.
  if (s->layer0) swrmgr_layer_detach(&s->table, s->layer0);
  free(s);
}

}  // extern "C"
