// Memory render manager: a complete render-manager table that draws fills and
// clears into an ARGB8888 pixel buffer and records every operation it is asked for
// as one text line ("draw_fill 0 0 9 9 0xff00ff00"). Tests of the engine and of
// its users check what was drawn through it; it needs no display. It offers a
// number of display layers (each with its own buffer) and pixel surfaces that
// draw_begin can target and draw_blit reads, blended as the render back end does.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"

namespace {

// State behind one render manager. The lock covers the recorded lines, changes of the clip, the
// registered images and fonts and the planned failures. Translation, target, alpha, surfaces and
// pixels are used without it, so drawing belongs on one thread.
struct mem_render {
  // Must stay the first member: M() casts the table pointer callers hold straight to mem_render.
  gr_rendermgr_t ops;
  int width, height;
  // Rows follow each other without padding, so pixel x, y is at y * width + x.
  std::vector<uint32_t> pixels;
  std::deque<std::string> log;  // deque: a line's text stays where it is
  struct op_clip {
    bool clipped;
    gr_rect_t rect;
  };
  // Grows and is cleared together with log, so an index names the same operation in both.
  std::deque<op_clip> log_clip;  // the clip in force when each line was recorded
  std::mutex lock;                 // the loader thread creates images and fonts
  struct image_def {
    std::string name;
    int w, h;
    uint32_t colour;
    bool has_guide;
    gr_ninepatch_guide_t guide;
  };
  // 0 to 255, set through draw_enable attribute 2 and back to 255 through draw_disable.
  uint32_t global_alpha = 255;
  std::vector<image_def> images;
  std::vector<std::string> fonts;
  int tx, ty;
  int clipped;
  // In target pixels, with the translation already added. It counts only while clipped is set.
  gr_rect_t clip;
  int nlayers = 1;
  std::vector<std::vector<uint32_t>> layer_px;  // layers 1 .. n-1 (layer 0 is pixels)
  std::vector<int> handles;                      // render-layer handles, one per display layer
  // Drawing target: a display layer's buffer or a surface.
  uint32_t* tgt = nullptr;
  int tw = 0, th = 0;
  std::vector<void*> surfaces;
  std::vector<std::pair<std::string, int>> failures;  // operation, remaining failures
  bool has_batcher = false;
  bool bare = false;  // neither records nor paints: what is left is the caller's cost (benchmarks)
  struct batcher_ext {
    gr_batcher_t ops;  // first: the table callers get
    mem_render* owner;
  } batcher;
  std::vector<int*> batches;  // batch objects: their number
};

// A pixel surface (surface_create, surface_create_from).
struct mem_surface {
  int w, h;
  std::vector<uint32_t> px;
};

mem_render* M(gr_rendermgr_t* r) { return (mem_render*)r; }

// What image_create hands out: a copy of the registered entry, which the caller gives back through
// image_free.
struct mem_image {
  int w, h;
  uint32_t colour;
  bool has_guide;
  gr_ninepatch_guide_t guide;
};
struct mem_font {
  int size;
};

void rec(gr_rendermgr_t* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Takes the lock itself, and std::mutex is not recursive, so callers must record before they lock.
// Text beyond 255 characters is cut off. The clip stored with a line is the one in force before
// the operation changes it.
void rec(gr_rendermgr_t* r, const char* fmt, ...) {
  if (M(r)->bare) return;
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  mem_render* m = M(r);
  std::lock_guard<std::mutex> g(m->lock);
  m->log.emplace_back(buf);
  m->log_clip.push_back({m->clipped != 0, m->clip});
}

// The pixels a rectangle covers: moved by the translation, clipped to the clip in
// force and to the buffer.
void target_area(mem_render* m, const gr_rect_t* rect, int* x1, int* y1, int* x2, int* y2) {
  *x1 = rect->x1 + m->tx, *y1 = rect->y1 + m->ty, *x2 = rect->x2 + m->tx, *y2 = rect->y2 + m->ty;
  // Both ends of a rectangle are inclusive. With columns 5 to 14, a translation of 10 and a clip
  // ending at 20, the area is first 15 to 24, then 15 to 20. Without overlap, the end lies before
  // the start, and callers have to cope with that.
  if (m->clipped) {
    if (*x1 < m->clip.x1) *x1 = m->clip.x1;
    if (*y1 < m->clip.y1) *y1 = m->clip.y1;
    if (*x2 > m->clip.x2) *x2 = m->clip.x2;
    if (*y2 > m->clip.y2) *y2 = m->clip.y2;
  }
  // Done after the clip, because a clip may reach beyond the buffer; the pixel loops index memory
  // with these values unchecked.
  if (*x1 < 0) *x1 = 0;
  if (*y1 < 0) *y1 = 0;
  if (*x2 >= m->tw) *x2 = m->tw - 1;
  if (*y2 >= m->th) *y2 = m->th - 1;
}

// Overwrites the pixels with the colour as it stands, alpha byte included, and takes no account of
// the global alpha. An area without rows ends in the loop condition.
void paint(gr_rendermgr_t* r, gr_rect_t* rect, uint32_t colour) {
  mem_render* m = M(r);
  if (!rect) return;
  int x1, y1, x2, y2;
  target_area(m, rect, &x1, &y1, &x2, &y2);
  if (x2 < x1 || m->bare) return;
  for (int y = y1; y <= y2; ++y) std::fill_n(m->tgt + (size_t)y * m->tw + x1, x2 - x1 + 1, colour);
}

// colour = s * a + d * (1 - a) per channel, a the global alpha:
// (sc a + dc (255 - a) + 127) / 255, the division as (x * 32897) >> 23 (exact below
// 65536).
// Two channels at a time, each in a 32-bit lane of a word (no lane exceeds 2^31).
uint32_t blend(uint32_t s, uint32_t d, uint32_t a) {
  // The two ends return their input exactly. In between, a channel of 255 over 0 with a = 128
  // gives (32640 + 127) / 255 = 128.
  if (a >= 255) return s;
  if (a == 0) return d;
  const uint64_t k = 0x000000FF000000FFull, half = 127 | (127ull << 32);
  auto lanes = [](uint32_t v, int shift) { return (uint64_t)((v >> shift) & 0xff) | (uint64_t)((v >> (shift + 16)) & 0xff) << 32; };
  // The shift moves the low bits of the upper lane into bits 9 to 31 of the lower one; the mask
  // drops them and keeps the eight result bits of each lane.
  uint64_t lo = ((lanes(s, 0) * a + lanes(d, 0) * (255 - a) + half) * 32897u >> 23) & k;  // B and R
  uint64_t hi = ((lanes(s, 8) * a + lanes(d, 8) * (255 - a) + half) * 32897u >> 23) & k;  // G and A
  // Each word holds one channel at bit 0 and one at bit 32. The shifts bring them to bits 0, 16, 8
  // and 24, and the cast drops what is left above bit 31.
  return (uint32_t)(lo | lo >> 16 | hi << 8 | hi >> 8);
}

// The weight is the global alpha alone. The alpha byte of the colour is blended like the other
// channels, so at 255 a half-transparent colour replaces the pixel.
void paint_blend(gr_rendermgr_t* r, gr_rect_t* rect, uint32_t colour) {
  mem_render* m = M(r);
  if (m->global_alpha >= 255 || m->bare) {
    paint(r, rect, colour);
    return;
  }
  int x1, y1, x2, y2;
  target_area(m, rect, &x1, &y1, &x2, &y2);
  for (int y = y1; y <= y2; ++y)
    for (int x = x1; x <= x2; ++x) {
      uint32_t& px = m->tgt[(size_t)y * m->tw + x];
      px = blend(colour, px, m->global_alpha);
    }
}

// A failure the test asked for: op fails while its count lasts.
bool fails(gr_rendermgr_t* r, const char* op) {
  std::lock_guard<std::mutex> g(M(r)->lock);
  for (auto& f : M(r)->failures)
    if (f.first == op && f.second > 0) {
      // Each hit uses up one failure. An entry that has reached zero is passed over, so a later
      // entry for the same operation takes its turn.
      --f.second;
      return true;
    }
  return false;
}

// Keeps a raw pointer into the layer's vector, so the buffers must not be reallocated while it is
// the target. The index has to be valid here; r_draw_begin checks it first.
void target_layer(mem_render* m, int index) {
  m->tgt = index == 0 ? m->pixels.data() : m->layer_px[(size_t)index - 1].data();
  m->tw = m->width;
  m->th = m->height;
}

// Needs width and height set. Rebuilding the vectors invalidates attached layer handles and the
// old target, hence the switch to layer 0 at the end. With n = 3 there are two extra buffers and
// the handles 0, 1, 2; with n = 0 the main buffer and one handle remain.
void set_layers(mem_render* m, int n) {
  m->nlayers = n;
  m->layer_px.clear();
  m->handles.clear();
  for (int i = 1; i < n; ++i) m->layer_px.emplace_back((size_t)m->width * m->height, 0);
  for (int i = 0; i < (n > 0 ? n : 1); ++i) m->handles.push_back(i);
  target_layer(m, 0);
}

// Compares addresses without reading through p, so it can be asked about a pointer that is really
// an image.
bool is_surface(mem_render* m, void* p) {
  for (void* s : m->surfaces)
    if (s == p) return true;
  return false;
}

int r_init(gr_rendermgr_t* r, gr_application_t* app, const char* opts) {
  rec(r, "init %s", opts ? opts : "");
  // An application that was set before init is kept.
  if (!r->app) r->app = app;
  // Options of the test helper: "layers=N" display layers, "noclear" without clear,
  // "batcher" with a recording batcher, "bare" neither recording nor painting.
  char* layers = gr_option_value(opts, "layers");
  if (layers) {
    mem_render* m = M(r);
    int n = atoi(layers);
    free(layers);
    // A count outside 0 to 16 fails init and leaves the layers as they were.
    if (n < 0 || n > 16) return -1;
    set_layers(m, n);
  }
  // Takes the entry out of the table, so callers have to test clear before they call it.
  if (opts && strstr(opts, "noclear")) r->clear = nullptr;
  if (opts && strstr(opts, "batcher")) M(r)->has_batcher = true;
  // Set after the init line was recorded, so that line is still in the log.
  if (opts && strstr(opts, "bare")) M(r)->bare = true;
  return 0;
}
// Releases the batches and the surfaces nobody freed, then the manager itself, so the table
// pointer is dead afterwards. Images, fonts and paths are not tracked here: their holders must
// free them before this call.
void r_fini(gr_rendermgr_t* r) {
  for (int* b : M(r)->batches) delete b;
  for (void* s : M(r)->surfaces) delete (mem_surface*)s;
  delete M(r);
}
int r_display_init(gr_rendermgr_t* r, int w, int h, int fmt, int) {
  rec(r, "display_init %d %d %d", w, h, fmt);
  return fails(r, "display_init") ? -1 : 0;
}
// out needs room for seven words: the layer count, the size twice and two zeros.
int r_display_get_info(gr_rendermgr_t* r, uint32_t out[7]) {
  rec(r, "display_get_info");
  if (fails(r, "display_get_info")) return -1;
  mem_render* m = M(r);
  uint32_t info[7] = {(uint32_t)m->nlayers, (uint32_t)m->width, (uint32_t)m->height, (uint32_t)m->width, (uint32_t)m->height, 0, 0};
  memcpy(out, info, sizeof info);
  return 0;
}
int r_display_update(gr_rendermgr_t* r) {
  rec(r, "display_update");
  return 0;
}
void* r_layer_attach(gr_rendermgr_t* r, int index) {
  rec(r, "layer_attach %d", index);
  mem_render* m = M(r);
  // The index is tested first, so a bad index does not use up a planned failure. With zero layers
  // every attach fails, although one handle exists.
  if (index < 0 || index >= m->nlayers || fails(r, "layer_attach")) return nullptr;
  // Points into the handles vector and stays valid until set_layers runs again.
  return &m->handles[(size_t)index];
}
int r_layer_config(gr_rendermgr_t* r, void*, int16_t x1, int16_t y1, int16_t x2, int16_t y2, int fmt, int mode) {
  rec(r, "layer_config %d %d %d %d %d %d", x1, y1, x2, y2, fmt, mode);
  return 0;
}
// A null rectangle is recorded as "all", without the layer's index.
int r_layer_flip(gr_rendermgr_t* r, void* layer, gr_rect_t* rect) {
  int index = layer ? *(int*)layer : -1;
  if (rect)
    rec(r, "layer_flip %d: %d %d %d %d", index, rect->x1, rect->y1, rect->x2, rect->y2);
  else
    rec(r, "layer_flip all");
  return 0;
}
void r_layer_detach(gr_rendermgr_t* r, void*) { rec(r, "layer_detach"); }
int r_layer_set_attr(gr_rendermgr_t* r, void*, int attr, void*, int size) {
  rec(r, "layer_set_attr %d %d", attr, size);
  return -1;
}
int r_layer_get_attr(gr_rendermgr_t* r, void*, int attr, void* out, int size) {
  rec(r, "layer_get_attr %d", attr);
  if (attr == 2 && out && size >= 4) {
    uint32_t fmt = 0;
    memcpy(out, &fmt, 4);
    return 0;
  }
  return -1;
}
// The pixels start at zero. The surface joins the list that draw_begin and draw_blit check, and
// the manager deletes it in r_fini if the caller doesn't.
void* r_surface_create(gr_rendermgr_t* r, int fmt, int w, int h, int, int, int, int flags) {
  rec(r, "surface_create %d %d %d %d", fmt, w, h, flags);
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192 || fails(r, "surface_create")) return nullptr;
  mem_surface* s = new (std::nothrow) mem_surface{w, h, std::vector<uint32_t>((size_t)w * h, 0)};
  if (s) M(r)->surfaces.push_back(s);
  return s;
}
void* r_surface_create_from(gr_rendermgr_t* r, void* pixels, int w, int h, int stride, int fmt) {
  rec(r, "surface_create_from %d %d %d %d", w, h, stride, fmt);
  // stride counts bytes and may exceed the row: with w = 10 and a stride of 48, the last 8 bytes
  // of each row are skipped.
  if (!pixels || w <= 0 || h <= 0 || w > 8192 || h > 8192 || stride < w * 4) return nullptr;
  mem_surface* s = new (std::nothrow) mem_surface{w, h, std::vector<uint32_t>((size_t)w * h, 0)};
  if (!s) return nullptr;
  // The pixels are copied, so the caller may change or release its own afterwards, and drawing
  // into the surface doesn't reach them.
  for (int y = 0; y < h; ++y) memcpy(&s->px[(size_t)y * w], (char*)pixels + (size_t)y * stride, (size_t)w * 4);
  M(r)->surfaces.push_back(s);
  return s;
}
// A pointer that isn't in the list is ignored. The drawing target is not reset, so the surface
// must not be the current target when drawing goes on.
void r_surface_free(gr_rendermgr_t* r, void* s) {
  rec(r, "surface_free");
  mem_render* m = M(r);
  for (size_t i = 0; i < m->surfaces.size(); ++i)
    if (m->surfaces[i] == s) {
      m->surfaces.erase(m->surfaces.begin() + (long)i);
      delete (mem_surface*)s;
      return;
    }
}
// Draws into the surface when one is given, else into the render layer's buffer.
int r_draw_begin(gr_rendermgr_t* r, void* surface, void* layer) {
  mem_render* m = M(r);
  // A pointer that is not a live surface falls through to the layer. Translation, clip and global
  // alpha carry over from one target to the next.
  if (surface && is_surface(m, surface)) {
    mem_surface* s = (mem_surface*)surface;
    rec(r, "draw_begin surface %d %d", s->w, s->h);
    m->tgt = s->px.data();
    m->tw = s->w;
    m->th = s->h;
    return 0;
  }
  int index = layer ? *(int*)layer : 0;
  rec(r, "draw_begin %d", index);
  // A layer index out of range draws into layer 0.
  target_layer(m, index >= 0 && index < m->nlayers ? index : 0);
  return 0;
}
int r_draw_end(gr_rendermgr_t* r) {
  rec(r, "draw_end");
  return 0;
}
int r_draw_enable(gr_rendermgr_t* r, int attr, void* value, int size) {
  rec(r, "draw_enable %d %d", attr, size);
  if (attr < 2 || attr > 5) return -1;  // no layer alpha: callers draw off-screen instead
  // Only the low byte counts, so 0x1ff means 255. Attributes 3 to 5 are accepted without any
  // effect on the pixels.
  if (attr == 2 && value && size >= 4) M(r)->global_alpha = *(uint32_t*)value & 0xff;
  return 0;
}
int r_draw_disable(gr_rendermgr_t* r, int attr) {
  rec(r, "draw_disable %d", attr);
  if (attr == 2) M(r)->global_alpha = 255;
  return 0;
}
int r_add_clip(gr_rendermgr_t* r, gr_rect_t* rect) {
  if (!rect) return -1;
  rec(r, "add_clip %d %d %d %d", rect->x1, rect->y1, rect->x2, rect->y2);
  mem_render* m = M(r);
  // Under the lock: the loader thread records lines (and so reads the clip) too.
  std::lock_guard<std::mutex> g(m->lock);
  // Replaces the clip in force instead of intersecting with it. The translation is added now: with
  // tx = 5, columns 0 to 9 are stored as 5 to 14, and a later translation doesn't move them.
  m->clip = {(int16_t)(rect->x1 + m->tx), (int16_t)(rect->y1 + m->ty), (int16_t)(rect->x2 + m->tx),
             (int16_t)(rect->y2 + m->ty)};
  m->clipped = 1;
  return 0;
}
int r_remove_clip(gr_rendermgr_t* r) {
  rec(r, "remove_clip");
  std::lock_guard<std::mutex> g(M(r)->lock);
  M(r)->clipped = 0;
  return 0;
}
// In the coordinates of the current translation, as add_clip takes it: a caller
// that saves the clip and adds it back gets the same clip.
int r_get_clip(gr_rendermgr_t* r, gr_rect_t* out) {
  mem_render* m = M(r);
  // Returns 1 for no clip, with out left as it was, and 0 when there is one.
  if (!m->clipped) return 1;
  if (out) {
    *out = m->clip;
    gr_translate_rect(out, -m->tx, -m->ty);
  }
  return 0;
}
// Offsets add up and no stack is kept, so each one has to be taken back through rem_translation
// with the same values.
void r_add_translation(gr_rendermgr_t* r, int dx, int dy) {
  rec(r, "add_translation %d %d", dx, dy);
  M(r)->tx += dx;
  M(r)->ty += dy;
}
void r_get_translation(gr_rendermgr_t* r, int* x, int* y) {
  if (x) *x = M(r)->tx;
  if (y) *y = M(r)->ty;
}
void r_rem_translation(gr_rendermgr_t* r, int dx, int dy) {
  rec(r, "rem_translation %d %d", dx, dy);
  M(r)->tx -= dx;
  M(r)->ty -= dy;
}
void r_draw_fill(gr_rendermgr_t* r, gr_rect_t* rect, uint32_t colour) {
  if (!rect) return;
  // The line shows the caller's coordinates, before translation and clip.
  rec(r, "draw_fill %d %d %d %d 0x%08x", rect->x1, rect->y1, rect->x2, rect->y2, colour);
  paint_blend(r, rect, colour);
}
// Recorded but not painted, as are paths: a test finds these in the log, not in the pixels.
void r_draw_rect(gr_rendermgr_t* r, gr_rect_t* rect, uint32_t colour) {
  if (!rect) return;
  rec(r, "draw_rect %d %d %d %d 0x%08x", rect->x1, rect->y1, rect->x2, rect->y2, colour);
}
void r_draw_path(gr_rendermgr_t* r, void*, uint32_t fill, uint32_t line, int) {
  rec(r, "draw_path 0x%08x 0x%08x", fill, line);
}
int r_draw_blit(gr_rendermgr_t* r, void* src, gr_rect_t* s, void*, gr_rect_t* d) {
  if (!src || !s || !d) {
    rec(r, "draw_blit");
    return -1;
  }
  rec(r, "draw_blit %d %d %d %d -> %d %d %d %d", s->x1, s->y1, s->x2, s->y2, d->x1, d->y1, d->x2, d->y2);
  mem_render* m = M(r);
  // A pointer that isn't a registered surface is read as a mem_image, so it must be a live image.
  // That is what makes the handle from image_get_attr 3 usable as a source.
  if (is_surface(m, src)) {
    // Nearest scaled copy of the source rectangle, blended with the global alpha.
    mem_surface* sf = (mem_surface*)src;
    int x1, y1, x2, y2;
    target_area(m, d, &x1, &y1, &x2, &y2);
    // Measured from the unclipped destination, so a clip cuts the picture and does not shift or
    // rescale it.
    int dx = d->x1 + m->tx, dy = d->y1 + m->ty, dw = d->x2 - d->x1 + 1, dh = d->y2 - d->y1 + 1;
    int sw = s->x2 - s->x1 + 1, sh = s->y2 - s->y1 + 1;
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return -1;
    // Nothing visible is still a success. It also keeps the column table below from getting a
    // negative size.
    if (x2 < x1) return 0;
    // The source column of each target column, worked out once for the blit.
    std::vector<int> cols((size_t)(x2 - x1 + 1));
    // With a source 10 wide and a destination 20 wide, the eighth column (offset 7) reads source
    // offset 7 * 10 / 20 = 3.
    for (int x = x1; x <= x2; ++x) cols[(size_t)(x - x1)] = s->x1 + (x - dx) * sw / dw;
    for (int y = y1; y <= y2; ++y) {
      int sy = s->y1 + (y - dy) * sh / dh;
      // Rows, and below them columns, outside the surface are skipped and leave the target as it
      // was.
      if (sy < 0 || sy >= sf->h) continue;
      const uint32_t* srow = sf->px.data() + (size_t)sy * sf->w;
      uint32_t* trow = m->tgt + (size_t)y * m->tw;
      for (int x = x1; x <= x2; ++x) {
        int sx = cols[(size_t)(x - x1)];
        if (sx < 0 || sx >= sf->w) continue;
        uint32_t sp = srow[sx];
        // The pixel's own alpha times the global one: 128 and 128 give (16384 + 127) / 255 = 64.
        uint32_t a = ((sp >> 24) * m->global_alpha + 127) / 255;
        // The source counts as opaque here because its alpha is already in the weight, so an
        // opaque target pixel stays opaque.
        trow[x] = blend(sp | 0xff000000u, trow[x], a);
      }
    }
    return 0;
  }
  // Images here are flat-coloured, so a nearest scaled copy is their colour.
  paint_blend(r, d, ((mem_image*)src)->colour);
  return 0;
}
void r_draw_image(gr_rendermgr_t* r, void* image, float x, float y, int w, int h, float cx, float cy) {
  if (cx == GR_REXT_UNSET_CENTER)
    rec(r, "draw_image %.1f %.1f %d %d", x, y, w, h);
  else
    rec(r, "draw_image %.1f %.1f %d %d centre %.1f %.1f", x, y, w, h, cx, cy);
  if (!image || w <= 0 || h <= 0) return;
  // The corners are inclusive: x = 10 and w = 5 cover columns 10 to 14. The centre is only
  // recorded and doesn't affect the pixels.
  gr_rect_t box = {(int16_t)x, (int16_t)y, (int16_t)((int)x + w - 1), (int16_t)((int)y + h - 1)};
  paint_blend(r, &box, ((mem_image*)image)->colour);
}
int glyph_advance(gr_font_desc_t* d) { return d ? (int)d->size / 2 : 0; }
void r_draw_text(gr_rendermgr_t* r, int x, int y, const char* text, int len, void* desc) {
  // The precision limits the read to len bytes, so the text needs no terminator. A null text or a
  // length of zero or less prints nothing.
  rec(r, "draw_text %d %d %.*s", x, y, len > 0 && text ? len : 0, text ? text : "");
  gr_font_desc_t* d = (gr_font_desc_t*)desc;
  int adv = glyph_advance(d);
  if (!d || adv <= 0 || len <= 0) return;
  for (int i = 0; i < len; ++i) {
    // Each byte becomes a filled box with one free column after it. At size 20 the advance is 10,
    // so the boxes cover columns 0 to 8, 10 to 18 and so on from x.
    gr_rect_t g = {(int16_t)(x + i * adv), (int16_t)y, (int16_t)(x + (i + 1) * adv - 2), (int16_t)(y + (int)d->size - 1)};
    paint_blend(r, &g, d->colour);
  }
}

// A path names a registered file when it equals the name or ends with "/" + name.
bool names_file(const char* path, const std::string& name) {
  size_t n = strlen(path);
  if (n < name.size()) return false;
  if (strcmp(path + n - name.size(), name.c_str()) != 0) return false;
  // "a.png" matches "/img/a.png" but not "/img/ba.png". The length test comes first, so the index
  // can't fall before the start of the path.
  return n == name.size() || path[n - name.size() - 1] == '/';
}

// Makes an image only for a registered name, and the first matching entry wins; everything else
// gives null, as a missing file would. The line is recorded before the lock is taken, since rec
// takes it too.
void* r_image_create(gr_rendermgr_t* r, const char* path, int, int* wh, int* out_size) {
  rec(r, "image_create %s", path ? path : "");
  if (out_size) *out_size = 0;
  if (!path) return nullptr;
  mem_render* m = M(r);
  std::lock_guard<std::mutex> g(m->lock);
  for (auto& d : m->images) {
    if (!names_file(path, d.name)) continue;
    mem_image* im = new (std::nothrow) mem_image{d.w, d.h, d.colour, d.has_guide, d.guide};
    if (!im) return nullptr;
    // A requested size replaces the registered one only if both values are positive.
    if (wh && wh[0] > 0 && wh[1] > 0) {
      im->w = wh[0];
      im->h = wh[1];
    }
    // Four bytes per pixel, so a 10 by 20 image counts as 800.
    if (out_size) *out_size = im->w * im->h * 4;
    return im;
  }
  return nullptr;
}
void r_image_free(gr_rendermgr_t* r, void* image) {
  rec(r, "image_free");
  delete (mem_image*)image;
}
// The size in attribute 2 is only recorded: the image keeps its own, and image_get_attr goes on
// reporting that.
int r_image_set_attr(gr_rendermgr_t* r, void* image, int attr, void* value, int size) {
  if (attr == 2 && value && size >= 4) {
    uint16_t wh[2];
    memcpy(wh, value, 4);
    rec(r, "image_set_attr 2 %d %d", wh[0], wh[1]);
    return image ? 0 : -1;
  }
  rec(r, "image_set_attr %d", attr);
  return -1;
}
int r_image_get_attr(gr_rendermgr_t* r, void* image, int attr, void* out, int size) {
  rec(r, "image_get_attr %d", attr);
  mem_image* im = (mem_image*)image;
  if (!im || !out) return -1;
  if (attr == 0 && size >= (int)sizeof(gr_image_attr0_t)) {
    // The guide pointer leads into the image itself and is good until image_free.
    gr_image_attr0_t a = {(uint16_t)im->w, (uint16_t)im->h, im->has_guide ? &im->guide : nullptr};
    memcpy(out, &a, sizeof a);
    return 0;
  }
  if (attr == 3 && size >= (int)sizeof(void*)) {
    memcpy(out, &image, sizeof image);  // a flat image is its own surface
    return 0;
  }
  return -1;
}
// Like images, fonts exist only for registered names. The handle keeps just the size from desc, or
// 0 without one, and the reported memory size is a fixed figure.
void* r_font_create(gr_rendermgr_t* r, const char* path, void* desc, int* out_size) {
  rec(r, "font_create %s", path ? path : "");
  if (out_size) *out_size = 0;
  if (!path) return nullptr;
  mem_render* m = M(r);
  std::lock_guard<std::mutex> g(m->lock);
  for (auto& f : m->fonts) {
    if (!names_file(path, f)) continue;
    int size = desc ? (int)((gr_font_desc_t*)desc)->size : 0;
    mem_font* font = new (std::nothrow) mem_font{size};
    if (font && out_size) *out_size = 1024;
    return font;
  }
  return nullptr;
}
void r_font_free(gr_rendermgr_t* r, void* font) {
  rec(r, "font_free");
  delete (mem_font*)font;
}
int r_font_get_info(gr_rendermgr_t* r, void* font, void* out) {
  rec(r, "font_get_info");
  if (!font || !out) return -1;
  uint32_t h = (uint32_t)((mem_font*)font)->size;
  // Writes just four bytes, the font size.
  memcpy(out, &h, 4);
  return 0;
}
// A synthetic font: every byte advances size / 2 pixels, lines are size high.
int r_extent_text(gr_rendermgr_t* r, const char*, int len, void* desc, void* line) {
  rec(r, "extent_text %d", len);
  gr_font_desc_t* d = (gr_font_desc_t*)desc;
  gr_extent_line_t* ln = (gr_extent_line_t*)line;
  if (!d || len < 0) return -1;
  int adv = glyph_advance(d);
  int n = len;
  // Text is fitted only if the caller gave a positive width and height. At size 20 the advance is
  // 10, so a width of 25 takes 2 of 5 bytes; line then says 20 wide and 20 high, and the result is
  // 2.
  if (ln && ln->width > 0 && ln->height > 0 && adv > 0 && n * adv > ln->width) n = ln->width / adv;
  if (ln) {
    ln->width = (int16_t)(n * adv);
    ln->height = (int16_t)d->size;
  }
  return n;
}
// Works because the table is the first member of batcher_ext; owner leads back to the manager and
// its log.
mem_render* of_batcher(gr_batcher_t* b) { return ((mem_render::batcher_ext*)b)->owner; }
void* b_create(gr_batcher_t* b, const char* screen) {
  mem_render* m = of_batcher(b);
  // Batches are numbered from 1, so a 0 in a select or end line means a null batch. The manager
  // owns the number and deletes it in r_fini.
  int* batch = new (std::nothrow) int((int)m->batches.size() + 1);
  if (!batch) return nullptr;
  m->batches.push_back(batch);
  rec(&m->ops, "batch_create %s", screen ? screen : "");
  return batch;
}
int b_select(gr_batcher_t* b, void* batch) {
  rec(&of_batcher(b)->ops, "batch_select %d", batch ? *(int*)batch : 0);
  return 0;
}
int b_end(gr_batcher_t* b, void* batch) {
  rec(&of_batcher(b)->ops, "batch_end %d", batch ? *(int*)batch : 0);
  return 0;
}

void* r_get_extension(gr_rendermgr_t* r, const char* name) {
  rec(r, "get_extension %s", name ? name : "");
  mem_render* m = M(r);
  if (name && strcmp(name, "batcher") == 0 && m->has_batcher) {
    // Filled in anew on each request but at the same address, so table pointers handed out earlier
    // keep working until r_fini.
    m->batcher = {{sizeof(gr_batcher_t), b_create, b_select, b_end}, m};
    return &m->batcher.ops;
  }
  return nullptr;
}
int r_display_start(gr_rendermgr_t* r) {
  rec(r, "display_start");
  return 0;
}
void* r_path_create(gr_rendermgr_t* r, int, float* p, int n, int flags) {
  // With n = 4 eight floats are read from p, two for each point; other counts record only the
  // numbers.
  if (p && n == 4)
    rec(r, "path_create %d %d %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f", n, flags, p[0], p[1], p[2], p[3], p[4], p[5],
        p[6], p[7]);
  else
    rec(r, "path_create %d %d", n, flags);
  // The block holds no path data. It just gives the caller a pointer of its own to hand back to
  // path_free.
  return calloc(1, 16);
}
void r_path_free(gr_rendermgr_t* r, void* p) {
  rec(r, "path_free");
  free(p);
}
void r_clear(gr_rendermgr_t* r, gr_rect_t* rect) {
  if (!rect) return;
  rec(r, "clear %d %d %d %d", rect->x1, rect->y1, rect->x2, rect->y2);
  // Writes zeros, alpha included, whatever the global alpha is; the translation and the clip still
  // apply.
  paint(r, rect, 0);
}

}  // namespace

extern "C" {

gr_rendermgr_t* gr_memrender_create(int width, int height) { return gr_memrender_create_layers(width, height, 1); }

gr_rendermgr_t* gr_memrender_create_layers(int width, int height, int layers) {
  // Zero layers is allowed, for a display that reports none.
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || layers < 0 || layers > 16) return nullptr;
  // The parentheses matter: they zero the members without an initializer, such as the translation,
  // the clip flag and any table entry not set below.
  mem_render* m = new (std::nothrow) mem_render();
  if (!m) return nullptr;
  m->width = width;
  m->height = height;
  m->pixels.assign((size_t)width * height, 0);
  // Comes after the size and the pixels are set, because it sizes the other layers by them and
  // makes the main buffer the target.
  set_layers(m, layers);
  gr_rendermgr_t* r = &m->ops;
  r->size = sizeof(gr_rendermgr_t);
  r->name = "memory";
  r->init = r_init;
  r->fini = r_fini;
  r->display_init = r_display_init;
  r->display_get_info = r_display_get_info;
  r->display_update = r_display_update;
  r->layer_attach = r_layer_attach;
  r->layer_config = r_layer_config;
  r->layer_flip = r_layer_flip;
  r->layer_detach = r_layer_detach;
  r->layer_set_attr = r_layer_set_attr;
  r->layer_get_attr = r_layer_get_attr;
  r->surface_create = r_surface_create;
  r->surface_create_from = r_surface_create_from;
  r->surface_free = r_surface_free;
  r->draw_begin = r_draw_begin;
  r->draw_end = r_draw_end;
  r->draw_enable = r_draw_enable;
  r->draw_disable = r_draw_disable;
  r->add_clip = r_add_clip;
  r->remove_clip = r_remove_clip;
  r->get_clip = r_get_clip;
  r->add_translation = r_add_translation;
  r->get_translation = r_get_translation;
  r->rem_translation = r_rem_translation;
  r->draw_fill = r_draw_fill;
  r->draw_rect = r_draw_rect;
  r->draw_path = r_draw_path;
  r->draw_blit = r_draw_blit;
  r->draw_image = r_draw_image;
  r->draw_text = r_draw_text;
  r->image_create = r_image_create;
  r->image_free = r_image_free;
  r->image_set_attr = r_image_set_attr;
  r->image_get_attr = r_image_get_attr;
  r->font_create = r_font_create;
  r->font_free = r_font_free;
  r->font_get_info = r_font_get_info;
  r->extent_text = r_extent_text;
  r->get_extension = r_get_extension;
  r->display_start = r_display_start;
  r->path_create = r_path_create;
  r->path_free = r_path_free;
  r->clear = r_clear;
  return r;
}

int gr_memrender_op_count(gr_rendermgr_t* r) {
  if (!r) return 0;
  std::lock_guard<std::mutex> g(M(r)->lock);
  return (int)M(r)->log.size();
}

// The text belongs to the manager and stays valid until gr_memrender_clear_ops or r_fini. An index
// out of range gives null.
const char* gr_memrender_op(gr_rendermgr_t* r, int index) {
  if (!r) return nullptr;
  std::lock_guard<std::mutex> g(M(r)->lock);
  if (index < 0 || index >= (int)M(r)->log.size()) return nullptr;
  return M(r)->log[(size_t)index].c_str();
}

// Register before the image is requested. A second entry of the same name has no effect, because
// the first match is used.
void gr_memrender_add_image(gr_rendermgr_t* r, const char* name, int width, int height, uint32_t colour) {
  if (!r || !name) return;
  std::lock_guard<std::mutex> g(M(r)->lock);
  M(r)->images.push_back({name, width, height, colour, false, {}});
}

void gr_memrender_add_image9(gr_rendermgr_t* r, const char* name, int width, int height, uint32_t colour,
                             const gr_ninepatch_guide_t* guide) {
  if (!r || !name) return;
  std::lock_guard<std::mutex> g(M(r)->lock);
  // The guide is copied, so the caller's may go away. Without one the entry equals a plain image.
  M(r)->images.push_back({name, width, height, colour, guide != nullptr, guide ? *guide : gr_ninepatch_guide_t{}});
}

void gr_memrender_add_font(gr_rendermgr_t* r, const char* name) {
  if (!r || !name) return;
  std::lock_guard<std::mutex> g(M(r)->lock);
  M(r)->fonts.emplace_back(name);
}

uint32_t gr_memrender_pixel(gr_rendermgr_t* r, int x, int y) { return gr_memrender_layer_pixel(r, 0, x, y); }

uint32_t gr_memrender_layer_pixel(gr_rendermgr_t* r, int layer, int x, int y) {
  mem_render* m = r ? M(r) : nullptr;
  // Outside the layer the answer is 0, the same as for a cleared pixel, so a test can't tell the
  // two apart.
  if (!m || layer < 0 || layer >= m->nlayers || x < 0 || y < 0 || x >= m->width || y >= m->height) return 0;
  const std::vector<uint32_t>& px = layer == 0 ? m->pixels : m->layer_px[(size_t)layer - 1];
  return px[(size_t)y * m->width + x];
}

void gr_memrender_fail(gr_rendermgr_t* r, const char* op, int count) {
  if (!r || !op) return;
  std::lock_guard<std::mutex> g(M(r)->lock);
  // Entries add up: counts of 1 and 2 for one operation make three calls fail. Only display_init,
  // display_get_info, layer_attach and surface_create ask for failures; other names change
  // nothing.
  M(r)->failures.emplace_back(op, count);
}

void gr_memrender_clear_ops(gr_rendermgr_t* r) {
  if (!r) return;
  std::lock_guard<std::mutex> g(M(r)->lock);
  // Both go together, or gr_memrender_op_clip would pair lines with the wrong clips.
  M(r)->log.clear();
  M(r)->log_clip.clear();
}

// Returns 1 with the clip, 0 if the line was recorded without one and -1 for a bad index. The
// rectangle is in target pixels, unlike the coordinates in the line's text.
int gr_memrender_op_clip(gr_rendermgr_t* r, int index, gr_rect_t* clip) {
  if (!r) return -1;
  mem_render* m = M(r);
  std::lock_guard<std::mutex> g(m->lock);
  if (index < 0 || index >= (int)m->log_clip.size()) return -1;
  if (!m->log_clip[(size_t)index].clipped) return 0;
  if (clip) *clip = m->log_clip[(size_t)index].rect;
  return 1;
}

int gr_memrender_layer_count(gr_rendermgr_t* r) { return r ? M(r)->nlayers : 0; }

void gr_memrender_size(gr_rendermgr_t* r, int* width, int* height) {
  if (width) *width = r ? M(r)->width : 0;
  if (height) *height = r ? M(r)->height : 0;
}

}  // extern "C"
