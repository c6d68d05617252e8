// Drawing operations of the "dave2d" render manager: each appends GPU commands to
// the frame's display list. Positions go to the GPU in 1/16 pixel, normals and
// texture gradients in 16.16. Images are converted once into video memory; glyphs
// are kept in a video-memory cache while every frame with text uses them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gui/backend/dave2d_internal.h"

namespace {

constexpr float kDegToRad = 0.017453293f;
constexpr int kDisplayW = 800, kDisplayH = 480;

inline d2_point P(float v) { return dave2d_fixed16(v); }
inline d2_s32 FX(double v) { return (d2_s32)(v * 65536.0); }
const char* err(dave2d_mgr* m) { return d2_geterrorstring(m->dev); }

/* What reaches the driver ---------------------------------------------------------
 * The driver takes positions and sizes as signed 16-bit numbers of 1/16 pixel, so only
 * about +-2048 pixels fit, while text, images and boxes from outside (a long label, a
 * far translation) go well beyond. Nothing the target cannot show is sent: a
 * primitive wholly outside the pixels it can reach (the clip within the target) is
 * left out, a box is clamped to them, and a blit is cut to the texels that can reach
 * them, its source rectangle moved with its destination (a margin of texels keeps the
 * filter's neighbours). The cut keeps every sampled point where it was, so the pixels
 * are those of the whole blit; a scaled blit whose ratio allows no exact cut is cut
 * to the nearest 1/16 pixel, and only when it would not fit the driver otherwise. */

constexpr int64_t kMinFixed = -32768, kMaxFixed = 32767;

bool fits(int64_t v) { return v >= kMinFixed && v <= kMaxFixed; }

// v x 16 truncated toward zero, without the driver's 16-bit limit.
int64_t fixed64(float v) {
  float f = v * 16.0f;
  if (!(f > -1e15f)) return (int64_t)-1e15;
  if (!(f < 1e15f)) return (int64_t)1e15;
  return (int64_t)f;
}

// Inclusive pixel rectangle in plain integers.
struct area {
  int64_t x1, y1, x2, y2;
};

// The pixels a primitive can reach: the clip (the whole display without one) within
// the target, which is the display, the surface of draw_begin or a blit's target.
area reach(const dave2d_mgr* m, const dave2d_surface* target = nullptr) {
  if (!target && m->on_surface) target = (const dave2d_surface*)m->target;
  area a = m->clip_active ? area{m->clip.x1, m->clip.y1, m->clip.x2, m->clip.y2}
                          : area{0, 0, kDisplayW - 1, kDisplayH - 1};
  int64_t tw = target ? target->width : kDisplayW, th = target ? target->height : kDisplayH;
  if (a.x1 < 0) a.x1 = 0;
  if (a.y1 < 0) a.y1 = 0;
  if (a.x2 > tw - 1) a.x2 = tw - 1;
  if (a.y2 > th - 1) a.y2 = th - 1;
  return a;
}

bool empty(const area& a) { return a.x1 > a.x2 || a.y1 > a.y2; }

// A box of whole pixels clamped to a: false when nothing of it is left.
bool clamp_box(area b, const area& a, area* out) {
  b = {std::max(b.x1, a.x1), std::max(b.y1, a.y1), std::min(b.x2, a.x2), std::min(b.y2, a.y2)};
  if (empty(b)) return false;
  *out = b;
  return true;
}

// True when a shape whose bounds (1/16 pixel, inclusive of the antialiasing fringe)
// are [x1, x2] x [y1, y2] can reach a.
bool may_reach(const area& a, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  return x2 >= a.x1 * 16 && x1 < (a.x2 + 1) * 16 && y2 >= a.y1 * 16 && y1 < (a.y2 + 1) * 16;
}

int64_t gcd64(int64_t a, int64_t b) {
  while (b) {
    int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// One axis of a blit: source texels [s, s + n) over the destination [d, d + w) in
// 1/16 pixel, cut to what can reach pixels [lo, hi]. False when nothing can.
bool cut_axis(int64_t lo, int64_t hi, int64_t* s, int64_t* n, int64_t* d, int64_t* w) {
  const int64_t L = lo * 16, H = (hi + 1) * 16, N = *n, W = *w, D = *d;
  if (N <= 0 || W <= 0 || D >= H || D + W <= L) return false;
  // Texel i spans [D + i W / N, D + (i + 1) W / N); two more on each side for the filter.
  int64_t a = D < L ? floor_div((L - D) * N, W) - 2 : 0;
  int64_t b = D + W > H ? ceil_div((H - D) * N, W) + 2 : N;
  a = std::max<int64_t>(a, 0);
  b = std::min<int64_t>(b, N);
  if (a == 0 && b == N) return true;
  // Exact when the cut falls on whole periods of the ratio: texel steps of p over
  // destination steps of q keep every sampled point.
  int64_t g = gcd64(N, W), p = N / g, q = W / g;
  int64_t ea = a / p * p, eb = std::min(ceil_div(b, p) * p, N);
  int64_t nd = D + ea / p * q, nw = (eb - ea) / p * q;
  if (!fits(nd) || !fits(nw)) {
    if (fits(D) && fits(W)) return true;  // sent as it is rather than inexactly
    nd = D + floor_div(a * W, N);
    nw = D + ceil_div(b * W, N) - nd;
    ea = a;
    eb = b;
  }
  *s += ea;
  *n = eb - ea;
  *d = nd;
  *w = nw;
  return true;
}

// A blit, source in texels and destination in 1/16 pixel.
struct blit_geom {
  int64_t sx, sy, sw, sh;
  int64_t dx, dy, dw, dh;
};

// Cuts g to what can reach a; false when nothing can (nothing is sent then).
bool cut_blit(const area& a, blit_geom* g) {
  if (empty(a)) return false;
  return cut_axis(a.x1, a.x2, &g->sx, &g->sw, &g->dx, &g->dw) && cut_axis(a.y1, a.y2, &g->sy, &g->sh, &g->dy, &g->dh);
}

int blitcopy(dave2d_mgr* m, const blit_geom& g, d2_u32 flags) {
  return d2_blitcopy(m->dev, (d2_s32)g.sw, (d2_s32)g.sh, (d2_s32)g.sx, (d2_s32)g.sy, (d2_width)g.dw, (d2_width)g.dh,
                     (d2_point)g.dx, (d2_point)g.dy, flags);
}

bool source_only(dave2d_mgr* m, bool on) {
  int rc = on ? d2_setalphablendmode(m->dev, D2_BM_ONE, D2_BM_ZERO)
              : d2_setalphablendmode(m->dev, D2_BM_ALPHA, D2_BM_ONE_MINUS_ALPHA);
  if (rc != 0) {
    gre_app_log(m->app, 0, "d2_setalphablendmode(d2_bm_alpha, d2_bm_one_minus_alpha) failed, error: %s", err(m));
    return false;
  }
  return true;
}

// The glyph cache is the main loop's, but a font may be freed on the resource loader
// thread, which then takes its glyphs out of the cache.
std::mutex& glyph_lock() {
  static std::mutex m;
  return m;
}

// Unlinks a glyph-cache entry and gives its memory back.
void drop_glyph(dave2d_mgr* m, dave2d_glyph* g) {
  if (g->prev) g->prev->next = g->next;
  else m->glyph_head = g->next;
  if (g->next) g->next->prev = g->prev;
  else m->glyph_tail = g->prev;
  dave2d_freevidmem(m, g->pixels);
  free(g);
}

/* Translation, clip, attributes ------------------------------------------------- */

void d_add_translation(gr_rendermgr_t* r, int dx, int dy) {
  dave2d_mgr* m = D(r);
  m->tx += dx;
  m->ty += dy;
  if (m->swr) swrmgr_add_translation(&m->swr->table, dx, dy);
}

void d_rem_translation(gr_rendermgr_t* r, int dx, int dy) {
  dave2d_mgr* m = D(r);
  m->tx -= dx;
  m->ty -= dy;
  if (m->swr) swrmgr_rem_translation(&m->swr->table, dx, dy);
}

void d_get_translation(gr_rendermgr_t* r, int* x, int* y) {
  dave2d_mgr* m = D(r);
  if (x) *x = m->tx;
  if (y) *y = m->ty;
}

int d_add_clip(gr_rendermgr_t* r, gr_rect_t* rect) {
  dave2d_mgr* m = D(r);
  if (!rect) return -1;
  auto held = [](int64_t v) { return (int16_t)std::clamp<int64_t>(v, 0, 32767); };
  gr_rect_t c = {held((int64_t)rect->x1 + m->tx), held((int64_t)rect->y1 + m->ty), held((int64_t)rect->x2 + m->tx),
                 held((int64_t)rect->y2 + m->ty)};
  if ((int64_t)rect->x2 + m->tx < 0) c.x2 = -1;  // wholly left of or above the target: nothing shows
  if ((int64_t)rect->y2 + m->ty < 0) c.y2 = -1;
  m->clip = c;
  m->clip_active = 1;
  if (m->dev) d2_cliprect(m->dev, c.x1, c.y1, c.x2, c.y2);
  if (m->swr) swrmgr_add_clip(&m->swr->table, rect);
  return 0;
}

int d_remove_clip(gr_rendermgr_t* r) {
  dave2d_mgr* m = D(r);
  m->clip_active = 0;
  if (m->dev) d2_cliprect(m->dev, 0, 0, kDisplayW - 1, kDisplayH - 1);
  if (m->swr) swrmgr_remove_clip(&m->swr->table);
  return 0;
}

int d_get_clip(gr_rendermgr_t* r, gr_rect_t* out) {
  dave2d_mgr* m = D(r);
  return m->swr ? swrmgr_get_clip(&m->swr->table, out) : 1;
}

void d_clear(gr_rendermgr_t* r, gr_rect_t* rect) {
  dave2d_mgr* m = D(r);
  if (!m->dev) return;
  if (rect) d_add_clip(r, rect);
  d2_clear(m->dev, 0);
  if (rect) d_remove_clip(r);
}

int d_draw_enable(gr_rendermgr_t* r, int attr, void* value, int size) {
  dave2d_mgr* m = D(r);
  if (!value) return -1;
  switch (attr) {
    case 2: memcpy(&m->alpha, value, 4); break;
    case 3: memcpy(&m->rotation, value, 4); break;
    case 4: memcpy(m->centre, value, 8); break;
    case 5: memcpy(&m->line_width, value, 4); break;
    default: return -1;
  }
  return m->swr ? swrmgr_draw_enable(&m->swr->table, attr, value, size) : 0;
}

int d_draw_disable(gr_rendermgr_t* r, int attr) {
  dave2d_mgr* m = D(r);
  if (attr == 2) m->alpha = 255;
  else if (attr == 3) m->rotation = 0.0f;
  else if (attr == 5) m->line_width = 1;
  if (m->swr) swrmgr_draw_disable(&m->swr->table, attr);
  return 0;
}

/* Fills, outlines, paths, blits -------------------------------------------------- */

int fill(dave2d_mgr* m, const gr_rect_t* rect, uint32_t colour) {
  if (m->alpha == 0 || !rect || !m->dev) return 0;
  area b;
  if (!clamp_box({(int64_t)rect->x1 + m->tx, (int64_t)rect->y1 + m->ty, (int64_t)rect->x2 + m->tx,
                  (int64_t)rect->y2 + m->ty},
                 reach(m), &b))
    return 0;
  bool opaque = m->alpha == 255;
  if (opaque && !source_only(m, true)) return -1;
  d2_setfillmode(m->dev, D2_FM_COLOR);
  d2_selectrendermode(m->dev, D2_RM_SOLID);
  d2_setcolor(m->dev, 0, colour);
  d2_setalpha(m->dev, (d2_alpha)m->alpha);
  d2_renderbox(m->dev, (d2_point)(b.x1 * 16), (d2_point)(b.y1 * 16), (d2_width)((b.x2 - b.x1 + 1) * 16),
               (d2_width)((b.y2 - b.y1 + 1) * 16));
  if (opaque && !source_only(m, false)) return -1;
  return 0;
}

void d_draw_fill(gr_rendermgr_t* r, gr_rect_t* rect, uint32_t colour) { fill(D(r), rect, colour); }

void d_draw_rect(gr_rendermgr_t* r, gr_rect_t* rect, uint32_t colour) {
  dave2d_mgr* m = D(r);
  if (!rect || !m->dev) return;
  int w = rect->x2 - rect->x1 + 1, h = rect->y2 - rect->y1 + 1, lw = m->line_width;
  if (2 * lw >= (w < h ? w : h)) {
    fill(m, rect, colour);
    return;
  }
  // The band of width lw lies outside the inner box; clamped to the reach widened by
  // more than the band, the box's new edges and their band stay out of sight.
  area a = reach(m), outer, inner{};
  int64_t x1 = (int64_t)rect->x1 + m->tx, y1 = (int64_t)rect->y1 + m->ty;
  if (!clamp_box({x1, y1, x1 + w - 1, y1 + h - 1}, a, &outer)) return;
  int64_t margin = (int64_t)lw + 2;
  clamp_box({x1 + lw, y1 + lw, x1 + w - lw - 1, y1 + h - lw - 1},
            {a.x1 - margin, a.y1 - margin, a.x2 + margin, a.y2 + margin}, &inner);
  d2_selectrendermode(m->dev, D2_RM_OUTLINE);
  d2_outlinewidth(m->dev, P((float)lw));
  d2_setalpha(m->dev, (d2_alpha)m->alpha);
  d2_setcolor(m->dev, 0, colour);
  d2_setfillmode(m->dev, D2_FM_COLOR);
  // Outlines are not drawn while a rotation is set.
  if (m->rotation == 0.0f)
    d2_renderbox(m->dev, (d2_point)(inner.x1 * 16), (d2_point)(inner.y1 * 16), (d2_width)((inner.x2 - inner.x1 + 1) * 16),
                 (d2_width)((inner.y2 - inner.y1 + 1) * 16));
  d2_outlinewidth(m->dev, 0);
  d2_selectrendermode(m->dev, D2_RM_SOLID);
}

void polyline(dave2d_mgr* m, dave2d_path_t* p, uint32_t colour, uint32_t flags) {
  d2_selectrendermode(m->dev, D2_RM_SOLID);
  d2_setcolor(m->dev, 0, colour);
  int rc = d2_renderpolyline(m->dev, p->gpu, (d2_u32)p->path->count, P((float)m->line_width), flags);
  if (rc != 0) gre_app_log(m->app, 0, "dave2d_draw_polyline() failed to draw polygon, error: %s", err(m));
}

void d_draw_path(gr_rendermgr_t* r, void* path, uint32_t fill_colour, uint32_t line_colour, int) {
  dave2d_mgr* m = D(r);
  dave2d_path_t* p = (dave2d_path_t*)path;
  if (!p || !p->path || !m->dev || m->alpha == 0) return;
  int type = p->path->type;
  if (type < 0 || type > 5) return;
  d2_selectrendermode(m->dev, D2_RM_SOLID);
  d2_setfillmode(m->dev, D2_FM_COLOR);
  d2_setalpha(m->dev, (d2_alpha)m->alpha);
  d2_setantialiasing(m->dev, 1);
  dave2d_path_t* use = p;
  bool moved = false;
  if (m->rotation != 0.0f) {
    use = dave2d_transform_path(r, p, m->rotation, m->centre, (float)m->tx, (float)m->ty);
    if (!use) {
      gre_app_log(m->app, 0, "Unable to allocate new path for path transformation");
      return;
    }
  } else if (m->tx || m->ty) {
    dave2d_translate_path(r, p, (float)m->tx, (float)m->ty, 1);
    moved = true;
  }
  if (type <= 1) {
    polyline(m, use, fill_colour, type == 1 ? D2_LE_CLOSED : 0);
  } else {
    d2_setantialiasing(m->dev, 0);
    int n = use->path->count;
    if ((use->path->flags & SWR_PATH_FILL) && n >= 3) {
      d2_setcolor(m->dev, 0, fill_colour);
      float* tris = (float*)malloc(sizeof(float) * 6 * (size_t)n);
      int v = tris ? swr_triangulate(m->app, use->path->points, tris, n) : 0;
      if (v >= 3) {
        int16_t* pts = dave2d_create_float_array(r, tris, v);
        if (pts) d2_rendertrilist(m->dev, pts, nullptr, (d2_u32)(v / 3));
        free(pts);
      }
      free(tris);
    }
    d2_setantialiasing(m->dev, 1);
    if (use->path->flags & SWR_PATH_OUTLINE) polyline(m, use, line_colour, D2_LE_CLOSED);
  }
  if (use != p) dave2d_path_free(r, use);
  if (moved) dave2d_translate_path(r, p, (float)-m->tx, (float)-m->ty, 1);
}

int d_draw_blit(gr_rendermgr_t* r, void* src, gr_rect_t* srect, void* dst, gr_rect_t* drect) {
  dave2d_mgr* m = D(r);
  dave2d_surface* s = (dave2d_surface*)src;
  if (!s || !srect || !drect || !m->dev) return -1;
  int bits = (int)(s->format & 0xFF);
  d2_u32 mode = bits == 24 || bits == 32 ? D2_MODE_ARGB8888 : D2_MODE_RGB565;
  dave2d_surface* t = (dave2d_surface*)dst;
  if (t && d2_framebuffer(m->dev, t->pixels, t->width, (d2_u32)t->width, (d2_u32)t->height, D2_MODE_ARGB8888) != 0) {
    gre_app_log(m->app, 0, "D/AVE2D: d2_framebuffer failed, error: %s", err(m));
    return -1;
  }
  d2_setalpha(m->dev, (d2_alpha)m->alpha);
  d2_setblitsrc(m->dev, s->pixels, s->width, s->width, s->height, mode);
  blit_geom g = {srect->x1,
                 srect->y1,
                 srect->x2 - srect->x1 + 1,
                 srect->y2 - srect->y1 + 1,
                 ((int64_t)drect->x1 + m->tx) * 16,
                 ((int64_t)drect->y1 + m->ty) * 16,
                 ((int64_t)drect->x2 - drect->x1 + 1) * 16,
                 ((int64_t)drect->y2 - drect->y1 + 1) * 16};
  if (cut_blit(reach(m, t), &g) && blitcopy(m, g, D2_BF_USEALPHA | D2_BF_FILTERX | D2_BF_FILTERY) != 0)
    gre_app_log(m->app, 0, "d2_blitcopy() %s", err(m));
  if (t) {
    if (d2_framebuffer(m->dev, m->fb, 1024, kDisplayW, kDisplayH, D2_MODE_ARGB8888) != 0) {
      gre_app_log(m->app, 0, "D/AVE2D: d2_framebuffer failed, error: %s", err(m));
      return -1;
    }
  }
  return 0;
}

/* Images --------------------------------------------------------------------------- */

void* d_image_create(gr_rendermgr_t* r, const char* path, int fmt, int* wh, int* out_size) {
  dave2d_mgr* m = D(r);
  if (!path) return nullptr;
  qvimage_result_t res;
  if (gr_backend_decode(m->app, nullptr, 0, path, wh, &res) != QVIMAGE_OK) {
    gre_app_log(m->app, 0, "Image load failed: %s", path);
    return nullptr;
  }
  int sfmt = res.bpp >= 4 ? 32 : (fmt & 0xFF) == 16 ? 16 : 32;
  dave2d_image* img = (dave2d_image*)calloc(1, sizeof *img);
  dave2d_surface* s = img ? (dave2d_surface*)r->surface_create(r, sfmt, res.width, res.height, 0, 0, 0, 0) : nullptr;
  if (!s) {
    free(res.pixels);
    free(res.extra);
    free(img);
    return nullptr;
  }
  img->transparent = qvimage_to_surface(res.pixels, res.width, res.height, res.bpp, s->pixels, s->stride, s->bpp);
  free(res.pixels);
  img->width = res.width;
  img->height = res.height;
  img->bpp = s->bpp;
  img->extra = res.extra;
  img->surface = s;
  if (out_size) *out_size = s->bpp * res.width * res.height;
  return img;
}

void d_image_free(gr_rendermgr_t* r, void* image) {
  gre_app_log(D(r)->app, 2, "dave2d_image_free()");
  dave2d_image* img = (dave2d_image*)image;
  if (!img) return;
  r->surface_free(r, img->surface);
  free(img->extra);
  free(img);
}

int d_image_set_attr(gr_rendermgr_t*, void* image, int attr, void* value, int) {
  dave2d_image* img = (dave2d_image*)image;
  return img ? gr_backend_image_set_attr(attr, value, &img->draw_width, &img->draw_height) : -1;
}

int d_image_get_attr(gr_rendermgr_t*, void* image, int attr, void* out, int) {
  dave2d_image* img = (dave2d_image*)image;
  return img ? gr_backend_image_get_attr(attr, out, img->width, img->height, img->extra, img->surface) : -1;
}

// The corners of a rotated box in 1/16 pixel, without the driver's limit.
void transform_quad(float c, float s, float cx, float cy, float px, float py, const float in[8], int64_t out[8]) {
  for (int i = 0; i < 4; i++) {
    float x = in[2 * i] - cx, y = in[2 * i + 1] - cy;
    out[2 * i] = fixed64(x * c - y * s + cx + px);
    out[2 * i + 1] = fixed64(x * s + y * c + cy + py);
  }
}

// A rotated image's quad cut to what can reach a: the box [0, bw] x [0, bh] is cut in
// its own axes to the bounds of the reach (widened by a few pixels, so that the cut's
// edges and their antialiasing stay out of sight) taken into those axes, which keeps
// it a rectangle. Only for a quad the driver cannot take whole: the cut corners are
// rounded to 1/16 pixel. False when nothing of it can show.
bool cut_quad(const area& a, float c, float s, float cx, float cy, float px, float py, float bw, float bh,
              int64_t q[8]) {
  int64_t x1 = q[0], y1 = q[1], x2 = q[0], y2 = q[1];
  for (int i = 1; i < 4; i++) {
    x1 = std::min(x1, q[2 * i]);
    x2 = std::max(x2, q[2 * i]);
    y1 = std::min(y1, q[2 * i + 1]);
    y2 = std::max(y2, q[2 * i + 1]);
  }
  if (empty(a) || !may_reach(a, x1 - 16, y1 - 16, x2 + 16, y2 + 16)) return false;
  bool whole = true;
  for (int i = 0; i < 8; i++) whole = whole && fits(q[i]);
  if (whole) return true;
  const float wide[4] = {(float)a.x1 - 4, (float)a.y1 - 4, (float)a.x2 + 5, (float)a.y2 + 5};
  float u0 = bw, u1 = 0, v0 = bh, v1 = 0;
  for (int i = 0; i < 4; i++) {
    float X = wide[(i & 1) ? 2 : 0] - cx - px, Y = wide[(i & 2) ? 3 : 1] - cy - py;
    float u = X * c + Y * s + cx, v = -X * s + Y * c + cy;
    u0 = std::min(u0, u);
    u1 = std::max(u1, u);
    v0 = std::min(v0, v);
    v1 = std::max(v1, v);
  }
  u0 = std::max(u0, 0.0f);
  v0 = std::max(v0, 0.0f);
  u1 = std::min(u1, bw);
  v1 = std::min(v1, bh);
  if (!(u0 < u1 && v0 < v1)) return false;
  const float box[8] = {u0, v0, u1, v0, u1, v1, u0, v1};
  transform_quad(c, s, cx, cy, px, py, box, q);
  for (int i = 0; i < 8; i++)
    if (!fits(q[i])) return false;
  return true;
}

void restore_clip(dave2d_mgr* m, const gr_rect_t& saved, int saved_active) {
  m->clip = saved;
  m->clip_active = saved_active;
  if (saved_active)
    d2_cliprect(m->dev, saved.x1, saved.y1, saved.x2, saved.y2);
  else
    d2_cliprect(m->dev, 0, 0, kDisplayW - 1, kDisplayH - 1);
}

int draw_image(dave2d_mgr* m, dave2d_image* img, float x, float y, int width, int height, float ccx, float ccy) {
  if (!img || !img->surface || !m->dev) return -1;
  if (m->alpha == 0) return 0;
  int sw = img->surface->width, sh = img->surface->height;
  int dw = img->draw_width ? img->draw_width : sw, dh = img->draw_height ? img->draw_height : sh;
  bool blend = img->transparent || m->alpha != 255;
  bool centre = !(ccx == GR_REXT_UNSET_CENTER && ccy == GR_REXT_UNSET_CENTER);
  bool narrowed = false;
  gr_rect_t saved = m->clip;
  int saved_active = m->clip_active;
  if ((width != sw || height != sh) && !centre) {
    int64_t bx = (int64_t)(int)x + m->tx, by = (int64_t)(int)y + m->ty;
    area cur = m->clip_active ? area{m->clip.x1, m->clip.y1, m->clip.x2, m->clip.y2}
                              : area{0, 0, kDisplayW - 1, kDisplayH - 1};
    area got;
    if (!clamp_box({bx, by, bx + width - 1, by + height - 1}, cur, &got)) {
      gre_app_log(m->app, 2, "dave2d_draw_image() nothing to draw");
      return 0;
    }
    gr_rect_t in = {(int16_t)got.x1, (int16_t)got.y1, (int16_t)got.x2, (int16_t)got.y2};
    m->clip = in;
    m->clip_active = 1;
    d2_cliprect(m->dev, in.x1, in.y1, in.x2, in.y2);
    narrowed = true;
  }
  int rc = 0;
  if (!blend && !source_only(m, true)) rc = -1;
  if (rc == 0 && m->rotation == 0.0f) {
    if (sw > 2047 || sh > 1024) gre_app_log(m->app, 0, "images must be less than %dx%d", 2047, 1024);
    if (img->bpp == 4) {
      if (d2_setblitsrc(m->dev, img->surface->pixels, sw, sw, sh, D2_MODE_ARGB8888) != 0)
        gre_app_log(m->app, 0, "d2_setblitsrc() %s", err(m));
      d2_setalpha(m->dev, (d2_alpha)m->alpha);
      blit_geom g = {0, 0, sw, sh, fixed64(x + (float)m->tx), fixed64(y + (float)m->ty), (int64_t)dw * 16,
                     (int64_t)dh * 16};
      if (cut_blit(reach(m), &g) &&
          blitcopy(m, g, blend ? (D2_BF_USEALPHA | D2_BF_FILTERX | D2_BF_FILTERY) : (D2_BF_FILTERX | D2_BF_FILTERY)) != 0)
        gre_app_log(m->app, 0, "d2_blitcopy() %s", err(m));
    } else {
      gre_app_log(m->app, 0, "dave2d render manager does not currently support images with %d bytes per pixel",
                  img->bpp);
    }
  } else if (rc == 0) {
    if (sw > 1024 || sh > 1024) gre_app_log(m->app, 0, "rotated images must be less than %dx%d", 1024, 1024);
    float rad = m->rotation * kDegToRad;
    float c = cosf(rad), s = sinf(rad);
    float bw, bh, cx, cy, px, py;
    if (!centre) {
      if (dw == 0 || dh == 0) {
        rc = -1;
      } else {
        gr_rect_t box = {0, 0, (int16_t)(dw - 1), (int16_t)(dh - 1)};
        float rw = 0, rh = 0;
        gr_rect_rotate_f(&box, &rw, &rh, m->rotation);
        float ox = (rw - (float)dw) / 2, oy = (rh - (float)dh) / 2;
        bw = (float)dw;
        bh = (float)dh;
        if (img->draw_width && img->draw_height) {
          // Scale the box so that its rotated bounds fit the requested size.
          float ddw = (float)sw - ((float)dw - rw), ddh = (float)sh - ((float)dh - rh);
          if (ddw != 0 && ddh != 0) {
            bw = (float)(int)((float)width * (float)sw / ddw);
            bh = (float)(int)((float)height * (float)sh / ddh);
            ox = ox * bw / (float)sw;
            oy = oy * bh / (float)sh;
          }
        }
        cx = (bw - 1) / 2;
        cy = (bh - 1) / 2;
        px = x + (float)m->tx + ox;
        py = y + (float)m->ty + oy;
      }
    } else {
      bw = (float)dw;
      bh = (float)dh;
      cx = ccx;
      cy = ccy;
      px = x + (float)m->tx;
      py = y + (float)m->ty;
      if (dw == 0 || dh == 0) rc = -1;
    }
    if (rc == 0 && bw > 0 && bh > 0) {
      const float corners[8] = {0, 0, bw, 0, bw, bh, 0, bh};
      int64_t whole[8], q[8];
      transform_quad(c, s, cx, cy, px, py, corners, whole);
      memcpy(q, whole, sizeof q);
      if (!cut_quad(reach(m), c, s, cx, cy, px, py, bw, bh, q)) {
        if (!blend && !source_only(m, false)) rc = -1;
        if (narrowed) restore_clip(m, saved, saved_active);
        return rc;
      }
      // The texture stays where the whole box puts it: its origin moves to the first
      // corner that is sent.
      const d2_s32 dxu = FX(c * sw / bw), dyu = FX(s * sw / bw), dxv = FX(-s * sh / bh), dyv = FX(c * sh / bh);
      const int64_t mx = q[0] - whole[0], my = q[1] - whole[1];
      d2_setalpha(m->dev, (d2_alpha)m->alpha);
      d2_selectrendermode(m->dev, D2_RM_SOLID);
      d2_setfillmode(m->dev, D2_FM_TEXTURE);
      d2_settexturemode(m->dev, D2_TM_FILTERX | D2_TM_FILTERY);
      d2_settexture(m->dev, img->surface->pixels, sw, sw, sh, img->bpp == 4 ? D2_MODE_ARGB8888 : D2_MODE_RGB565);
      d2_settextureoperation(m->dev, D2_TO_COPY, D2_TO_COPY, D2_TO_COPY, D2_TO_COPY);
      d2_settexturemapping(m->dev, (d2_point)q[0], (d2_point)q[1], (d2_s32)floor_div(dxu * mx + dyu * my, 16),
                           (d2_s32)floor_div(dxv * mx + dyv * my, 16), dxu, dyu, dxv, dyv);
      d2_renderquad(m->dev, (d2_point)q[0], (d2_point)q[1], (d2_point)q[2], (d2_point)q[3], (d2_point)q[4],
                    (d2_point)q[5], (d2_point)q[6], (d2_point)q[7], 0);
      d2_setfillmode(m->dev, D2_FM_COLOR);
    }
  }
  if (!blend && !source_only(m, false)) rc = -1;
  if (narrowed) restore_clip(m, saved, saved_active);
  return rc;
}

void d_draw_image(gr_rendermgr_t* r, void* image, float x, float y, int w, int h, float cx, float cy) {
  draw_image(D(r), (dave2d_image*)image, x, y, w, h, cx, cy);
}

/* Fonts, text and the glyph cache ---------------------------------------------------- */

void* d_font_create(gr_rendermgr_t* r, const char* path, void* desc, int* out_size) {
  dave2d_mgr* m = D(r);
  gr_font_desc_t* req = (gr_font_desc_t*)desc;
  if (!path || !req || (int)req->size < 1 || !m->fonts) return nullptr;
  gr_resourcemgr_t* rm = m->app && m->app->managers ? m->app->managers->resource : nullptr;
  gr_resource_ref_t* ref = rm ? rm->get_ref(rm, "file_mem", path, 0, 0) : nullptr;
  void* data = ref ? rm->get_data(rm, ref) : nullptr;
  int size = gr_resource_ref_size(ref);
  dave2d_font* f = (dave2d_font*)calloc(1, sizeof *f);
  char* name = strdup(path);
  qvfont_t* font = f && name && data ? qvfreetype_font_create_mem(m->fonts, data, size, path, req, nullptr) : nullptr;
  if (!font) {
    if (ref) rm->release_ref(rm, ref);
    gre_app_log(m->app, 0, (!f || !name) ? "Freetype font error (OOM) (%s)" : "Freetype font error (%s)", path);
    free(f);
    free(name);
    return nullptr;
  }
  uint32_t info[4] = {0, 0, 0, 0};
  qvfreetype_font_get_info(m->fonts, font, info);
  int16_t wh[2];
  memcpy(wh, &info[1], 4);
  f->font = font;
  f->name = name;
  f->pixel_size = (int32_t)req->size;
  f->half_gap = (int32_t)info[2];
  f->line_height = (int32_t)info[0];
  f->max_width = wh[0];
  f->max_width2 = wh[0];
  f->ascender = (int32_t)info[3];
  f->ref = ref;
  if (out_size) *out_size = size;
  return f;
}

void d_font_free(gr_rendermgr_t* r, void* font) {
  dave2d_mgr* m = D(r);
  dave2d_font* f = (dave2d_font*)font;
  if (!f) return;
  // Glyphs of this font leave the cache with it (their entries name the font).
  std::unique_lock<std::mutex> lock(glyph_lock());
  for (dave2d_glyph* g = m->glyph_head; g;) {
    dave2d_glyph* next = g->next;
    if (g->style.font == f) {
      drop_glyph(m, g);
    }
    g = next;
  }
  lock.unlock();
  qvfreetype_font_free(m->fonts, f->font);
  gr_resourcemgr_t* rm = m->app && m->app->managers ? m->app->managers->resource : nullptr;
  if (f->ref && rm) rm->release_ref(rm, f->ref);
  free(f->name);
  free(f);
}

// Only the first word, the line height, is written: the engine's text extension
// passes a single word.
int d_font_get_info(gr_rendermgr_t*, void* font, void* out) {
  dave2d_font* f = (dave2d_font*)font;
  if (!out) return -1;
  uint32_t v = f ? (uint32_t)f->line_height : 0;
  memcpy(out, &v, sizeof v);
  return 0;
}

int d_extent_text(gr_rendermgr_t* r, const char* text, int len, void* desc, void* line) {
  gr_font_desc_t* s = (gr_font_desc_t*)desc;
  if (!s || !s->font || !line) return 0;
  return qvfreetype_extent_text(D(r)->fonts, ((dave2d_font*)s->font)->font, text, len, s, (gr_extent_line_t*)line);
}

bool same_glyph(const dave2d_glyph* g, uint32_t key, const gr_font_desc_t* style) {
  if (g->key != key || g->style.one != style->one) return false;
  const dave2d_font* a = (const dave2d_font*)g->style.font;
  const dave2d_font* b = (const dave2d_font*)style->font;
  return a && b && a->font == b->font && a->pixel_size == b->pixel_size;
}

// Coverage rows of a FreeType bitmap into packed 8-bit rows: by the bitmap's pitch
// (a negative pitch stores the bottom row first), 1-bit rows expanded to 0 and 255.
void copy_coverage(uint8_t* dst, const uint8_t* src, int pitch, int width, int rows, bool mono) {
  const uint8_t* top = pitch >= 0 ? src : src + (size_t)(rows - 1) * (size_t)(-pitch);
  for (int y = 0; y < rows; y++) {
    const uint8_t* row = top + (ptrdiff_t)y * pitch;
    uint8_t* d = dst + (size_t)y * (size_t)width;
    if (mono)
      for (int x = 0; x < width; x++) d[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
    else
      memcpy(d, row, (size_t)width);
  }
}

int draw_glyph(gr_rendermgr_t* r, const qv_glyph_rec_t* rec, const uint8_t* buffer, int x, int y, int pitch,
               int width, int rows, const gr_font_desc_t* style, void*) {
  dave2d_mgr* m = D(r);
  if (width == 0 || rows == 0) return 0;
  if (!buffer || width < 0 || rows < 0 || !m->dev) return -1;
  std::lock_guard<std::mutex> lock(glyph_lock());
  dave2d_glyph* g = m->glyph_head;
  while (g && !same_glyph(g, rec->key, style)) g = g->next;
  if (g) {
    g->used = 1;
  } else {
    g = (dave2d_glyph*)calloc(1, sizeof *g);
    uint8_t* px = g ? (uint8_t*)dave2d_allocvidmem(m, (size_t)width * (size_t)rows) : nullptr;
    if (!px) {
      free(g);
      gre_app_log(m->app, 0, "dave2d_draw_glyph, failed to create glyph cache entry");
      return -1;
    }
    g->style = *style;
    g->used = 1;
    g->key = rec->key;
    g->width = width;
    g->rows = rows;
    g->pixels = px;
    copy_coverage(px, buffer, pitch, width, rows, style->one == 0);
    g->prev = m->glyph_tail;
    if (m->glyph_tail) m->glyph_tail->next = g;
    else m->glyph_head = g;
    m->glyph_tail = g;
  }
  // Kept in the cache as drawn, even where it does not show.
  blit_geom b = {0, 0, g->width, g->rows, (int64_t)x * 16, (int64_t)y * 16, (int64_t)g->width * 16,
                 (int64_t)g->rows * 16};
  if (!cut_blit(reach(m), &b)) return 0;
  if (d2_setblitsrc(m->dev, g->pixels, g->width, g->width, g->rows, D2_MODE_ALPHA8) != 0) {
    gre_app_log(m->app, 0, "d2_setblitsrc() %s", err(m));
    return -1;
  }
  if (blitcopy(m, b, D2_BF_COLORIZE | D2_BF_USEALPHA) != 0) {
    gre_app_log(m->app, 0, "d2_blitcopy() %s", err(m));
    return -1;
  }
  return 0;
}

void d_draw_text(gr_rendermgr_t* r, int x, int y, const char* text, int len, void* desc) {
  dave2d_mgr* m = D(r);
  gr_font_desc_t* s = (gr_font_desc_t*)desc;
  if (!s || !s->font || !m->dev) return;
  d2_setcolor(m->dev, 0, s->colour);
  d2_setalpha(m->dev, (d2_alpha)m->alpha);
  m->purge = 1;
  qvfreetype_draw_text(r, m->fonts, ((dave2d_font*)s->font)->font, x + m->tx, y + m->ty, text, len, s, m->rotation,
                       draw_glyph, m);
}

/* Lines and circles ------------------------------------------------------------------ */

void circle_state(dave2d_mgr* m, uint32_t colour, uint32_t alpha) {
  d2_selectrendermode(m->dev, D2_RM_SOLID);
  d2_setfillmode(m->dev, D2_FM_COLOR);
  d2_setalpha(m->dev, (d2_alpha)alpha);
  d2_setcolor(m->dev, 0, colour);
  d2_setantialiasing(m->dev, 1);
}

int circle(dave2d_mgr* m, float cx, float cy, float radius, uint32_t colour, uint32_t alpha, uint32_t flags,
           float start, float end, uint32_t line_width) {
  if (!m->dev) return -1;
  circle_state(m, colour, alpha);
  uint32_t lw = (flags & 4) ? line_width : 0;
  // The ring is centred on radius - (width + 1) / 2 (an integer division).
  if (lw) radius -= (float)((lw + 1) / 2);
  if (start == end) return 0;
  // Out of sight: not sent (the driver would hold a far centre at its limit).
  int64_t r16 = fixed64(std::fabs(radius) + 2.0f);
  int64_t x16 = fixed64(cx), y16 = fixed64(cy);
  if (!may_reach(reach(m), x16 - r16, y16 - r16, x16 + r16, y16 + r16)) return 0;
  float lo = start < end ? start : end, hi = start < end ? end : start;
  if (hi - lo >= 360.0f) {
    d2_rendercircle(m->dev, P(cx), P(cy), P(radius), P((float)lw));
    return 0;
  }
  float a = (lo + m->rotation + 90.0f) * kDegToRad, b = (hi + m->rotation + 90.0f) * kDegToRad;
  d2_renderwedge(m->dev, P(cx), P(cy), P(radius), P((float)lw), FX(cosf(a)), FX(sinf(a)), FX(-cosf(b)), FX(-sinf(b)),
                 hi - lo >= 180.0f ? D2_WF_CONCAVE : 0);
  return 0;
}

int ellipse(dave2d_mgr* m, gr_renderext_t* inst, gr_rect_t rect, uint32_t colour, uint32_t flags, float start,
            float end, uint32_t line_width, void** cache) {
  float span = end - start;
  if (span == 0.0f) return 0;
  if (span >= 360.0f) {
    start = 0;
    end = 360;
  }
  float W = (float)(rect.x2 - rect.x1 + 1), H = (float)(rect.y2 - rect.y1 + 1);
  if (inst && inst->width != -1) W = (float)inst->width;
  if (inst && inst->height != -1) H = (float)inst->height;
  float rx = (W - 1) / 2, ry = (H - 1) / 2;
  if (rx < 0) rx = 0;
  if (ry < 0) ry = 0;
  int n = (int)((rx + ry) * 0.7853982f);
  if (n < 4) n = 4;
  float step = 360.0f / (float)(n + 1);
  dave2d_path_t* path = cache ? (dave2d_path_t*)*cache : nullptr;
  bool ring = false;
  if (!path) {
    float irx = 0, iry = 0;
    if (flags == 4) {
      if (rx > (float)line_width && ry > (float)line_width) {
        irx = rx - (float)line_width;
        iry = ry - (float)line_width;
      }
      flags = 2;
    }
    ring = irx != 0 && iry != 0;
    int cap = ring ? (n + 3) * 2 : span == 360.0f ? n + 4 : (int)(span / step) + 4;
    if (span > 360.0f && !ring) cap = n + 4;
    float* pts = (float*)malloc(sizeof(float) * 2 * (size_t)cap);
    if (!pts) {
      gre_app_log(m->app, 0, "Failed to allocate memory for ellipse path (OOM)");
      return 0;
    }
    int k = 0;
    if (span <= 360.0f && !ring && (flags & 2)) {
      pts[2 * k] = rx;
      pts[2 * k + 1] = ry;
      k++;
    }
    for (int i = 0;; i++) {
      float ang = start + (float)i * step;
      bool last = false;
      if (ang >= end + 0.01f) {
        ang = end;
        last = true;
      }
      float ca = cosf(ang * kDegToRad), sa = sinf(ang * kDegToRad);
      if (ring && k + 2 <= cap) {
        pts[2 * k] = rx + ca * irx;
        pts[2 * k + 1] = ry + sa * iry;
        k++;
      }
      if (k + 1 > cap) break;
      pts[2 * k] = rx + ca * rx;
      pts[2 * k + 1] = ry + sa * ry;
      k++;
      if (last || k >= cap) break;
    }
    path = dave2d_path_create(&m->table, ring ? 3 : 2, pts, k, 0);
    if (!path) {
      gre_app_log(m->app, 0, "Failed to allocate memory for ellipse path");
      return 0;
    }
    if (cache) *cache = path;
  } else {
    ring = path->path->type == 3;
  }
  dave2d_translate_path(&m->table, path, rect.x1, rect.y1, 1);
  circle_state(m, colour, inst ? inst->alpha : (uint32_t)m->alpha);
  int count = path->path->count;
  if (count >= 3) {
    if (ring) d2_rendertristrip(m->dev, path->gpu, nullptr, (d2_u32)(count - 2));
    else d2_rendertrifan(m->dev, path->gpu, nullptr, (d2_u32)(count - 2));
  }
  dave2d_translate_path(&m->table, path, -rect.x1, -rect.y1, 1);
  if (!cache) dave2d_path_free(&m->table, path);
  return 0;
}

}  // namespace

void dave2d_purge_glyphs(dave2d_mgr* m) {
  std::lock_guard<std::mutex> lock(glyph_lock());
  for (dave2d_glyph* g = m->glyph_head; g;) {
    dave2d_glyph* next = g->next;
    if (g->used) {
      g->used = 0;
    } else {
      drop_glyph(m, g);
    }
    g = next;
  }
  m->purge = 0;
}

void dave2d_fill_draw_slots(gr_rendermgr_t* t) {
  t->draw_enable = d_draw_enable;
  t->draw_disable = d_draw_disable;
  t->add_clip = d_add_clip;
  t->remove_clip = d_remove_clip;
  t->get_clip = d_get_clip;
  t->add_translation = d_add_translation;
  t->get_translation = d_get_translation;
  t->rem_translation = d_rem_translation;
  t->draw_fill = d_draw_fill;
  t->draw_rect = d_draw_rect;
  t->draw_path = d_draw_path;
  t->draw_blit = d_draw_blit;
  t->draw_image = d_draw_image;
  t->draw_text = d_draw_text;
  t->image_create = d_image_create;
  t->image_free = d_image_free;
  t->image_set_attr = d_image_set_attr;
  t->image_get_attr = d_image_get_attr;
  t->font_create = d_font_create;
  t->font_free = d_font_free;
  t->font_get_info = d_font_get_info;
  t->extent_text = d_extent_text;
  t->path_create = [](gr_rendermgr_t* r, int type, float* points, int count, int flags) -> void* {
    return dave2d_path_create(r, type, points, count, flags);
  };
  t->path_free = [](gr_rendermgr_t* r, void* path) { dave2d_path_free(r, (dave2d_path_t*)path); };
  t->clear = d_clear;
}

extern "C" {

int dave2d_glyph_count(gr_rendermgr_t* r) {
  std::lock_guard<std::mutex> lock(glyph_lock());
  int n = 0;
  for (dave2d_glyph* g = D(r)->glyph_head; g; g = g->next) n++;
  return n;
}

int dave2d_draw_lines(gr_rendermgr_t* r, const float* points, int n, float width, uint32_t colour, uint32_t alpha) {
  dave2d_mgr* m = D(r);
  if (!m->dev) return -1;
  circle_state(m, colour, alpha & 0xFF);
  area a = reach(m);
  for (int i = 0; points && i < n; i++) {
    const float* p = points + 4 * i;
    float x1 = p[0] + (float)m->tx, y1 = p[1] + (float)m->ty, x2 = p[2] + (float)m->tx, y2 = p[3] + (float)m->ty;
    int64_t e = fixed64(std::fabs(width) / 2 + 2.0f);
    if (!may_reach(a, fixed64(std::min(x1, x2)) - e, fixed64(std::min(y1, y2)) - e, fixed64(std::max(x1, x2)) + e,
                   fixed64(std::max(y1, y2)) + e))
      continue;
    d2_renderline(m->dev, P(x1), P(y1), P(x2), P(y2), P(width), 0);
  }
  return 0;
}

int dave2d_draw_circle_center_radius(gr_rendermgr_t* r, float cx, float cy, float radius, uint32_t colour,
                                     uint32_t flags, float start, float end, uint32_t line_width) {
  dave2d_mgr* m = D(r);
  return circle(m, cx, cy, radius, colour, (uint32_t)m->alpha, flags, start, end, line_width);
}

int dave2d_draw_circle(gr_rendermgr_t* r, gr_renderext_t* inst, gr_rect_t rect, uint32_t colour, uint32_t flags,
                       float start, float end, uint32_t line_width, void** path_cache) {
  dave2d_mgr* m = D(r);
  if (!m->dev) return -1;
  int w = rect.x2 - rect.x1 + 1, h = rect.y2 - rect.y1 + 1;
  if (w != h) return ellipse(m, inst, rect, colour, flags, start, end, line_width, path_cache);
  float cx = ((float)rect.x1 + (float)rect.x2) / 2, cy = ((float)rect.y1 + (float)rect.y2) / 2;
  return circle(m, cx, cy, (float)w / 2, colour, inst ? inst->alpha : (uint32_t)m->alpha, flags, start, end,
                line_width);
}

}  // extern "C"
