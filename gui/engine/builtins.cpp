// The engine's own render extensions: "rectangle" (an outline), "fill", "image"
// (scaled, aspect-kept, tiled or as a nine-patch) and "text" (lines split at line
// breaks and wrapped at blanks, aligned, spaced, turned by quarter turns, with a
// cursor). Images and fonts come from the resource manager's pools and are held
// only while a render runs.
#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"

namespace {

// Bytes of a text with its terminator in the 16-bit capacity; longer texts are cut.
const size_t k_max_text = UINT16_MAX;

// The struct owns name as a heap copy: image_parse replaces it, image_copy duplicates it and
// image_free_data frees it. The flag bits are written through set_flag and read at the top of
// image_render.
struct image_data {
  char* name;
  uint32_t flags;  // 1 scale, 2 aspect, 4 tile, 16 loadscaled
};

// One laid-out line with its own terminated copy of the text. The height is the advance to the
// next line, so it follows the line-height percentage and not just the font.
struct text_line {
  int16_t width, height;
  char* text;
  uint16_t cap;
};

// The struct owns text, font, extra and the lines array. The lines are a cache: layout() builds
// them during a render and later renders reuse them until relayout is set. desc.font is borrowed
// from a font reference and holds a value only while text_render runs.
struct text_data {
  char* text;
  uint16_t cap;
  char* font;
  char* extra;
  text_line* lines;
  // line_cap counts allocated slots and line_count the used ones; both are 16 bits wide, which is
  // why renderext_ensure_space stops growing at UINT16_MAX.
  uint16_t line_cap, line_count;
  int16_t total_height;
  int16_t relayout;
  gr_font_desc_t desc;
};

gr_resourcemgr_t* res_of(gr_control_t* c) {
  return c && c->app && c->app->managers ? c->app->managers->resource : nullptr;
}

// A positive size is taken as it is, 0 gives an empty box, and a negative one means the control's
// size: width -1 in a control 300 wide gives 300.
int box_w(gr_renderext_t* e, gr_control_t* c) { return e->width > 0 ? e->width : (e->width == 0 ? 0 : c->size.width); }
int box_h(gr_renderext_t* e, gr_control_t* c) {
  return e->height > 0 ? e->height : (e->height == 0 ? 0 : c->size.height);
}

/* Rectangle and fill ----------------------------------------------------------- */

const gr_arg_def_t k_rect_args[] = {GR_RENDEREXT_COMMON_ARGS, {0, nullptr, nullptr}};

}  // namespace

extern "C" {

// Returns 1 for a turn by a multiple of 90 degrees, with the size already swapped for 90 and 270:
// 40 by 10 turned by 90 gives w 10 and h 40. The swap comes before -1 is resolved, so a -1 width
// turned by 90 takes the control's height.
int get_ext_size(gr_renderext_t* e, gr_control_t* c, int* w, int* h) {
  // Negative angles are brought up into range first, so -90 is compared as 270.
  float rot = e->rotation;
  while (rot < 0) rot += 360.0f;
  int ew = e->width, eh = e->height;
  if (rot == 90.0f || rot == 270.0f) {
    int t = ew;
    ew = eh;
    eh = t;
  }
  *w = ew == -1 ? c->size.width : ew;
  *h = eh == -1 ? c->size.height : eh;
  return rot == 0.0f || rot == 90.0f || rot == 180.0f || rot == 270.0f || rot == 360.0f;
}

}  // extern "C"

namespace {

// pts holds four x,y corner pairs. The path lives only for this call, and if it can't be created
// nothing is drawn.
void draw_quad(gr_rendermgr_t* rm, float* pts, int flags, uint32_t colour) {
  void* path = rm->path_create(rm, 2, pts, 4, flags);
  if (!path) return;
  rm->draw_path(rm, path, colour, colour, 1);
  rm->path_free(rm, path);
}

// Shared by rectangle and fill. Multiples of 90 degrees become a plain axis-aligned rectangle, as
// get_ext_size has already swapped the sides; other angles are drawn as a quad around the origin,
// with the render manager doing the translation and the turn.
void rect_common(gr_rendermgr_t* rm, gr_control_t* c, gr_renderext_t* e, int fill) {
  int w = 0, h = 0;
  int square = get_ext_size(e, c, &w, &h);
  // An empty box has nothing to draw, but the change count is still cleared, as after a normal
  // render.
  if (w <= 0 || h <= 0) {
    e->changes = 0;
    return;
  }
  if (square) {
    int x = gr_renderext_calc_halign((int)e->halign, e->x, w, c->size.width);
    int y = gr_renderext_calc_valign((int)e->valign, e->y, h, c->size.height);
    // Rectangle corners are inclusive, hence the -1: a width of 10 starting at 5 covers 5 to 14.
    gr_rect_t r = {(int16_t)(c->rect.x1 + x), (int16_t)(c->rect.y1 + y), (int16_t)(c->rect.x1 + x + w - 1),
                   (int16_t)(c->rect.y1 + y + h - 1)};
    if (e->rotation != 0.0f) rm->draw_disable(rm, 3);  // the swap of width and height is the turn
    if (fill)
      rm->draw_fill(rm, &r, e->color);
    else
      rm->draw_rect(rm, &r, e->color);
  } else {
    gr_rect_t box = {0, 0, (int16_t)(w - 1), (int16_t)(h - 1)};
    gr_size_t rs;
    gr_rect_rotate(&box, &rs, e->rotation);
    // Alignment uses the size of the turned box, not of the original one, so that the visible
    // shape is what gets aligned.
    int x = gr_renderext_calc_halign((int)e->halign, e->x, rs.width, c->size.width);
    int y = gr_renderext_calc_valign((int)e->valign, e->y, rs.height, c->size.height);
    // The unturned box is centred in the turned one, because it turns around its own centre. If
    // 100 by 20 turns into 85 by 85, the offsets are (85 - 100) / 2 = -7 and (85 - 20) / 2 = 32.
    int ox = x + c->rect.x1 + (rs.width - w) / 2, oy = y + c->rect.y1 + (rs.height - h) / 2;
    rm->add_translation(rm, ox, oy);
    float centre[2] = {(float)(w - 1) * 0.5f, (float)(h - 1) * 0.5f};
    rm->draw_enable(rm, 4, centre, 8);
    float fw = (float)(w - 1), fh = (float)(h - 1);
    // A line width of 2 gives bands 1 pixel thick; below 2 the outline is drawn as a single path
    // instead.
    if (!fill && e->linewidth >= 2) {
      // Four filled bands along the edges, linewidth - 1 pixels thick.
      float t = (float)(e->linewidth - 1);
      rm->draw_disable(rm, 5);
      float top[8] = {0, 0, fw, 0, fw, t, 0, t};
      float bottom[8] = {0, fh - t, fw, fh - t, fw, fh, 0, fh};
      float left[8] = {0, 0, t, 0, t, fh, 0, fh};
      float right[8] = {fw - t, 0, fw, 0, fw, fh, fw - t, fh};
      draw_quad(rm, top, 3, e->color);
      draw_quad(rm, bottom, 3, e->color);
      draw_quad(rm, left, 3, e->color);
      draw_quad(rm, right, 3, e->color);
    } else {
      float pts[8] = {0, 0, fw, 0, fw, fh, 0, fh};
      draw_quad(rm, pts, fill ? 3 : 5, e->color);
    }
    // Undoes the rotation and then the translation set above. rem_translation must get the same ox
    // and oy that were added, or later drawing would stay shifted.
    rm->draw_disable(rm, 4);
    rm->rem_translation(rm, ox, oy);
  }
  e->changes = 0;
}

int rectangle_render(gr_rendermgr_t* rm, gr_control_t* c, gr_renderext_t* e) {
  rect_common(rm, c, e, 0);
  return 0;
}
int fill_render(gr_rendermgr_t* rm, gr_control_t* c, gr_renderext_t* e) {
  rect_common(rm, c, e, 1);
  return 0;
}

/* Image -------------------------------------------------------------------------- */

const gr_arg_def_t k_image_args[] = {GR_RENDEREXT_COMMON_ARGS,
                                     {12, "name", "1s0"},
                                     {13, "scale", "4u1"},
                                     {14, "aspect", "4u1"},
                                     {15, "tile", "4u1"},
                                     {16, "loadscaled", "4u1"},
                                     {0, nullptr, nullptr}};

// Any non-zero value sets the bit. The change count rises only when the flags really differ, so
// assigning the same value again doesn't mark the extension as changed.
void set_flag(uint32_t* flags, uint32_t bit, uint32_t on, gr_renderext_t* e) {
  uint32_t old = *flags;
  if (on) *flags |= bit;
  else *flags &= ~bit;
  if (*flags != old) e->changes++;
}

// The ids 12 to 16 match k_image_args; the rest go to the common parser. A null value leaves the
// current setting in place.
void image_parse(uint32_t id, void* value, gr_renderext_t* e) {
  image_data* d = (image_data*)e->data;
  if (!d || !value) return;
  switch (id) {
    case 12: {
      const char* name = (const char*)value;
      if (d->name && strcmp(d->name, name) == 0) return;
      // The copy is made before the old name is freed, so when memory runs out the previous image
      // name stays usable.
      char* copy = strdup(name);
      if (!copy) return;
      free(d->name);
      d->name = copy;
      e->changes++;
      return;
    }
    case 13: set_flag(&d->flags, 1, *(uint32_t*)value, e); return;
    case 14: set_flag(&d->flags, 2, *(uint32_t*)value, e); return;
    case 15: set_flag(&d->flags, 4, *(uint32_t*)value, e); return;
    case 16: set_flag(&d->flags, 16, *(uint32_t*)value, e); return;
    default: gr_renderext_common_parse(id, value, e);
  }
}

// Each extension needs its own copy of the name, because image_free_data frees it for each of them
// separately.
void image_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  image_data* s = (image_data*)src->data;
  image_data* d = (image_data*)dst->data;
  if (!s || !d) return;
  free(d->name);  // the copy replaces what the target's own arguments gave it
  d->name = s->name ? strdup(s->name) : nullptr;
  d->flags = s->flags;
}

// Frees what the data points to, not the data block itself.
void image_free_data(gr_renderext_t* e) {
  image_data* d = (image_data*)e->data;
  if (d) free(d->name);
}

// Fits (w, h) into the box keeping w : h (height first, width reduced when the
// height does not fit).
void fit_aspect(int w, int h, int bw, int bh, int* ow, int* oh) {
  // Without a usable source size there is no ratio, and dividing by w would fail, so the whole box
  // is returned.
  if (w <= 0 || h <= 0) {
    *ow = bw;
    *oh = bh;
    return;
  }
  *ow = bw;
  *oh = h * bw / w;
  // An image of 200 by 100 in a box of 100 by 100 gives 100 by 50 and stops here; one of 100 by
  // 200 would give a height of 200, so it is cut to 100 and the width becomes 50.
  if (*oh > bh) {
    *oh = bh;
    *ow = w * bh / h;
  }
}

// Gives the size that a w by h image takes up once turned by rot degrees; the rectangle is
// inclusive, hence the -1.
void rotated(int w, int h, float rot, int* rw, int* rh) {
  gr_rect_t r = {0, 0, (int16_t)(w - 1), (int16_t)(h - 1)};
  gr_size_t s;
  gr_rect_rotate(&r, &s, rot);
  *rw = s.width;
  *rh = s.height;
}

}  // namespace

extern "C" {

// Draws the image as nine pieces: the corners keep their size, the edges stretch in one direction
// and the middle in both. Returns 0 when drawn and -1 when the guides can't be used; image_render
// then goes on and draws the image in the ordinary way.
int render9patch(gr_rendermgr_t* rm, void* image, int x, int y, int W, int H) {
  gr_application_t* app = rm ? rm->app : nullptr;
  gr_image_attr0_t a = {};
  if (rm->image_get_attr(rm, image, 0, &a, sizeof a) != 0 || !a.guide) {
    gre_app_log(app, 1, "Invalid ninepath data");
    return -1;
  }
  void* surface = nullptr;
  if (rm->image_get_attr(rm, image, 3, &surface, sizeof surface) != 0) {
    gre_app_log(app, 1, "Unable to get image surface for ninepatch image");
    return -1;
  }
  const gr_ninepatch_guide_t* g = (const gr_ninepatch_guide_t*)a.guide;
  // Both low bytes of the first guide word must be non-zero before the spans in the later words
  // are used.
  if (!surface || !(g->w[0] & 0xff) || !(g->w[0] & 0xff00)) {
    gre_app_log(app, 1, "9 patch guidelines not present.  Scaling without use of guidelines");
    return -1;
  }
  int iw = a.width, ih = a.height;
  // The spans come from the image file: they must lie inside the image.
  int64_t sx = g->w[1], sw = g->w[2], sy = g->w[5], sh = g->w[6];
  if (sx >= iw || sy >= ih || sw < 1 || sh < 1) {
    gre_app_log(app, 1, "9 patch guidelines outside the image.  Scaling without use of guidelines");
    return -1;
  }
  // A span that starts inside the image but runs past its edge is shortened: start 15 and length
  // 10 in an image 20 wide leave 5.
  if (sx + sw > iw) sw = iw - sx;
  if (sy + sh > ih) sh = ih - sy;
  // Inclusive source ranges before, inside and after the stretchable span. With a width of 20,
  // start 5 and length 10 they are 0 to 4, 5 to 14 and 15 to 19.
  int cols_src[3][2] = {{0, (int)sx - 1}, {(int)sx, (int)(sx + sw - 1)}, {(int)(sx + sw), iw - 1}};
  int rows_src[3][2] = {{0, (int)sy - 1}, {(int)sy, (int)(sy + sh - 1)}, {(int)(sy + sh), ih - 1}};
  int left = (int)sx, right = iw - (int)(sx + sw), top = (int)sy, bottom = ih - (int)(sy + sh);
  // The outer pieces keep their source size and the middle takes the rest. With margins of 5, x 0
  // and W 100 the columns are 0 to 4, 5 to 94 and 95 to 99.
  int cols_dst[3][2] = {{x, x + left - 1}, {x + left, x + W - right - 1}, {x + W - right, x + W - 1}};
  int rows_dst[3][2] = {{y, y + top - 1}, {y + top, y + H - bottom - 1}, {y + H - bottom, y + H - 1}};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) {
      // A span that starts at 0 leaves an empty first range (0 to -1), which is skipped.
      if (cols_src[k][1] < cols_src[k][0] || rows_src[r][1] < rows_src[r][0]) continue;
      // A target smaller than both margins leaves no middle: W 8 with margins of 5 gives 5 to 2,
      // so only the outer pieces are drawn.
      if (cols_dst[k][1] < cols_dst[k][0] || rows_dst[r][1] < rows_dst[r][0]) continue;
      gr_rect_t s = {(int16_t)cols_src[k][0], (int16_t)rows_src[r][0], (int16_t)cols_src[k][1], (int16_t)rows_src[r][1]};
      gr_rect_t d = {(int16_t)cols_dst[k][0], (int16_t)rows_dst[r][0], (int16_t)cols_dst[k][1], (int16_t)rows_dst[r][1]};
      rm->draw_blit(rm, surface, &s, nullptr, &d);
    }
  return 0;
}

}  // extern "C"

namespace {

// Gets the image from the pool, works out its target size and position, then draws it as a
// nine-patch, once, or tiled. Each return after a reference was taken must release it first. A
// missing image isn't an error: nothing is drawn and the result is 0.
int image_render(gr_rendermgr_t* rm, gr_control_t* c, gr_renderext_t* e) {
  image_data* d = (image_data*)e->data;
  gr_resourcemgr_t* res = res_of(c);
  if (!d || !d->name || !res) return 0;
  int scale = d->flags & 1, aspect = d->flags & 2, tile = d->flags & 4, loadscaled = d->flags & 16;
  int bw = box_w(e, c), bh = box_h(e, c);
  gr_resource_ref_t* ref = nullptr;
  if (scale && loadscaled) {
    int tw = bw, th = bh;
    bool ok = true;
    if (aspect || tile) {
      // The image at its natural size is needed first, since the aspect fit has to know width and
      // height before a scaled version can be requested.
      gr_resource_ref_t* nat = res->get_ref(res, "image", d->name, 0, 0);
      ok = nat != nullptr;
      if (nat && aspect) {
        gr_image_attr0_t a = {};
        rm->image_get_attr(rm, res->get_data(res, nat), 0, &a, sizeof a);
        int rw, rh;
        rotated(a.width, a.height, e->rotation, &rw, &rh);
        fit_aspect(rw, rh, bw, bh, &tw, &th);
      }
      res->release_ref(res, nat);
    }
    if (ok) {
      ref = res->get_ref(res, "image", d->name, tw, th);
      // If the scaled version can't be had, the image at its natural size is drawn instead.
      if (!ref) ref = res->get_ref(res, "image", d->name, 0, 0);
    }
  } else {
    ref = res->get_ref(res, "image", d->name, 0, 0);
  }
  if (!ref) return 0;
  void* img = res->get_data(res, ref);
  gr_image_attr0_t a = {};
  // A zero width or height is refused here because the tiling below divides by both.
  if (rm->image_get_attr(rm, img, 0, &a, sizeof a) != 0 || a.width == 0 || a.height == 0) {
    res->release_ref(res, ref);
    return 0;
  }
  int nine = stbi_is_nine_patch_name(d->name);
  int nw, nh;
  rotated(a.width, a.height, e->rotation, &nw, &nh);
  int dw, dh, sw = 0, sh = 0;
  // dw and dh are the box of the turned image, sw and sh the size before the turn. A 200 by 100
  // image turned by 90 with aspect in a 100 by 100 box gives dw, dh of 50 by 100 and sw, sh of 100
  // by 50.
  if (scale && !loadscaled) {
    dw = bw;
    dh = bh;
    if (aspect) fit_aspect(nw, nh, bw, bh, &dw, &dh);
    sw = dw;
    sh = dh;
    if (aspect) fit_aspect(a.width, a.height, bw, bh, &sw, &sh);
    else {
      sw = bw;
      sh = bh;
    }
  } else {
    // Without scaling, -1 means the natural size of the turned image.
    dw = e->width == -1 ? nw : e->width;
    dh = e->height == -1 ? nh : e->height;
    if (aspect) fit_aspect(nw, nh, dw, dh, &dw, &dh);
  }
  float ax = gr_renderext_calc_halign_f((int)e->halign, (float)e->x, (float)dw, (float)c->size.width) + c->rect.x1;
  float ay = gr_renderext_calc_valign_f((int)e->valign, (float)e->y, (float)dh, (float)c->size.height) + c->rect.y1;
  if (nine && render9patch(rm, img, (int)ax, (int)ay, dw, dh) == 0) {
    res->release_ref(res, ref);
    return 0;
  }
  // This is set on every draw, as 0 by 0 when nothing is scaled here, because the image comes from
  // a pool and could still carry the size given by an earlier render.
  uint16_t size[2] = {(uint16_t)sw, (uint16_t)sh};
  rm->image_set_attr(rm, img, 2, size, 4);
  float x = ax, y = ay, cx = GR_REXT_UNSET_CENTER, cy = GR_REXT_UNSET_CENTER;
  // An explicit rotation centre replaces alignment: the image sits at its plain x and y, and the
  // centre is made relative to that position. A centre of 50 with x 20 becomes 30.
  if (e->rot_center_x != GR_REXT_UNSET_CENTER && e->rot_center_y != GR_REXT_UNSET_CENTER) {
    x = (float)(e->x + c->rect.x1);
    y = (float)(e->y + c->rect.y1);
    cx = e->rot_center_x - (float)e->x;
    cy = e->rot_center_y - (float)e->y;
  }
  gr_application_t* app = c->app;
  if (!tile) {
    int64_t t0 = app && app->perf_cb ? gr_snapshot_time() : 0;
    rm->draw_image(rm, img, x, y, dw, dh, cx, cy);
    if (app && app->perf_cb) app->perf_cb(app, "qv_Image", "render", d->name, gr_snapshot_time() - t0);
  } else {
    // With no size given, the tiles run to the control's edge. x2 is inclusive, hence the + 1:
    // from 20 to an x2 of 99 there are 80 pixels.
    int aw = e->width == -1 ? c->rect.x2 - (int)x + 1 : e->width;
    int ah = e->height == -1 ? c->rect.y2 - (int)y + 1 : e->height;
    gr_rect_t area = {(int16_t)x, (int16_t)y, (int16_t)((int)x + aw - 1), (int16_t)((int)y + ah - 1)};
    gr_rect_t old;
    int had = rm->get_clip && rm->get_clip(rm, &old) == 0;
    gr_rect_t clip = area;
    // Tiles may draw only where the area and the clip already in force overlap. Without an
    // overlap, the inverted rectangle stands for an empty clip.
    if (had && !gr_rect_clip(&area, &old, &clip)) clip = gr_rect_t{0, 0, -1, -1};
    rm->add_clip(rm, &clip);
    // The extra row and column cover the remainder: unturned tiles 30 high in an area of 100 need
    // 100 / 30 + 1 = 4 rows. What sticks out is cut off by the clip.
    int rows = ah / a.height + 1, cols = aw / a.width + 1;
    for (int r = 0; r < rows; ++r)
      for (int k = 0; k < cols; ++k)
        rm->draw_image(rm, img, x + (float)(k * nw), y + (float)(r * nh), nw, nh, cx, cy);
    if (had)
      rm->add_clip(rm, &old);
    else
      rm->remove_clip(rm);
  }
  res->release_ref(res, ref);
  return 0;
}

/* Text --------------------------------------------------------------------------- */

const gr_arg_def_t k_text_args[] = {GR_RENDEREXT_COMMON_ARGS,
                                    {12, "text", "1s0"},
                                    {13, "font", "1s0"},
                                    {14, "size", "4u1"},
                                    {15, "style", "4u1"},
                                    {16, "letter-spacing", "4s1"},
                                    {17, "word-spacing", "4s1"},
                                    {18, "line-height", "4u1"},
                                    {19, "outline-color", "4u1"},
                                    {20, "wrap", "4u1"},
                                    {21, "underline", "4u1"},
                                    {22, "cursor", "4u1"},
                                    {23, "kerning", "4u1"},
                                    {0, nullptr, nullptr}};

// The length of s cut to at most max bytes, at a character boundary.
size_t utf8_cut(const char* s, size_t len, size_t max) {
  // A byte of the form 10xxxxxx continues a character, so the cut moves back to where that
  // character starts. For "aé" (3 bytes) and a max of 2 the result is 1. It can be 0 when not even
  // the first character fits.
  if (len <= max) return len;
  size_t n = max;
  while (n > 0 && ((unsigned char)s[n] & 0xc0) == 0x80) --n;
  return n;
}

// Bytes of the character that starts at s (at most len).
int utf8_char_len(const char* s, int len) {
  // The result is at least 1, so layout() always moves forward even when not one character fits
  // the width.
  int n = 1;
  while (n < len && ((unsigned char)s[n] & 0xc0) == 0x80) ++n;
  return n;
}

template <typename T>
void store_text_field(T* field, T v, gr_renderext_t* e) {
  if (*field == v) return;
  *field = v;
  e->changes++;
}

// Stores one argument and counts a change only when the value differs. Nothing is measured here,
// as that needs the render manager; a layout that became stale is only flagged, and text_render
// rebuilds it.
void text_parse(uint32_t id, void* value, gr_renderext_t* e) {
  text_data* d = (text_data*)e->data;
  if (!d || !value) return;
  switch (id) {
    case 12: {
      const char* t = (const char*)value;
      size_t len = strlen(t);
      if (len > k_max_text - 1) {
        len = utf8_cut(t, len, k_max_text - 1);
        gre_app_log(e->control ? e->control->app : nullptr, 2, "Text of %s cut to %d bytes",
                    e->control && e->control->name ? e->control->name : "", (int)len);
      }
      // The length is compared before the bytes, because t may have been cut above and then has no
      // terminator at len.
      if (d->text && strlen(d->text) == len && memcmp(d->text, t, len) == 0) break;
      // The buffer only grows, so a value that changes often, such as a number, reuses it. When
      // realloc fails, the old text and capacity stay valid.
      if (!d->text || d->cap < len + 1) {
        char* n = (char*)realloc(d->text, len + 1);
        if (!n) break;
        d->text = n;
        d->cap = (uint16_t)(len + 1);
      }
      memcpy(d->text, t, len);
      d->text[len] = 0;
      e->changes++;
      break;
    }
    case 13: {
      const char* f = (const char*)value;
      if (d->font && strcmp(d->font, f) == 0) break;
      char* copy = strdup(f);
      if (!copy) break;
      free(d->font);
      d->font = copy;
      e->changes++;
      break;
    }
    case 14: store_text_field(&d->desc.size, *(uint32_t*)value, e); break;
    case 15: break;
    case 16: store_text_field(&d->desc.letter_spacing, *(int32_t*)value, e); break;
    case 17: store_text_field(&d->desc.word_spacing, *(int32_t*)value, e); break;
    case 18: store_text_field(&d->desc.line_height, (int32_t) * (uint32_t*)value, e); break;
    case 19: store_text_field(&d->desc.outline_colour, *(uint32_t*)value, e); break;
    case 20: set_flag(&d->desc.flags, GR_FONT_WRAP, *(uint32_t*)value, e); break;
    case 21: set_flag(&d->desc.flags, GR_FONT_UNDERLINE, *(uint32_t*)value, e); break;
    case 22: set_flag(&d->desc.flags, GR_FONT_CURSOR, *(uint32_t*)value, e); break;
    case 23: set_flag(&d->desc.flags, GR_FONT_KERNING, *(uint32_t*)value, e); break;
    default: gr_renderext_common_parse(id, value, e); break;
  }
  int wrap = (d->desc.flags & GR_FONT_WRAP) != 0;
  // Line breaks depend on the box, so wrapped text also counts as changed when its size or its
  // control may have changed while the text stayed the same.
  if (e->size_gen != 0 && e->changes == 0 && wrap) e->changes++;
  if (e->control && (e->control->flags & GR_CTRL_DAMAGED) && wrap) e->changes++;
  // Without cached lines no flag is needed, since text_render lays out whenever lines is null.
  if (e->changes && d->lines) d->relayout = 1;
}

// Leaves the cache empty and ready to be filled again; total_height is not touched, layout()
// resets it itself.
void text_mlfree(text_data* d) {
  for (int i = 0; i < d->line_count; ++i) free(d->lines[i].text);
  free(d->lines);
  d->lines = nullptr;
  d->line_cap = d->line_count = 0;
}

void text_free(gr_renderext_t* e);

void text_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  text_data* s = (text_data*)src->data;
  text_data* d = (text_data*)dst->data;
  if (!s || !d) return;
  // This must come before the struct assignment, which overwrites the target's pointers and would
  // leak what they hold.
  text_free(dst);  // the copy replaces what the target's own arguments gave it
  *d = *s;
  // After the assignment both structs share the source's pointers. Each owned one must be
  // duplicated or cleared here, or text_free would later free it twice; the same holds for any
  // owned pointer added to text_data.
  d->text = s->text ? strdup(s->text) : nullptr;
  d->cap = d->text ? (uint16_t)(strlen(d->text) + 1) : 0;
  d->font = s->font ? strdup(s->font) : nullptr;
  d->extra = s->extra ? strdup(s->extra) : nullptr;
  d->lines = nullptr;
  d->line_cap = d->line_count = 0;
  d->relayout = 0;
}

// The pointers to text, font and extra are left dangling, so the data must be discarded or
// overwritten straight afterwards, as text_copy does.
void text_free(gr_renderext_t* e) {
  text_data* d = (text_data*)e->data;
  if (!d) return;
  free(d->text);
  free(d->font);
  free(d->extra);
  text_mlfree(d);
}

}  // namespace

extern "C" {

// Makes room in the lines array and returns its capacity, or 0 on failure with the existing lines
// intact. Growing by half plus extra, a cache filled line by line goes through capacities of 1, 2,
// 4, 7 and 11.
int renderext_ensure_space(void* data, int capacity, int extra) {
  text_data* d = (text_data*)data;
  if (d->line_count + extra < capacity) return capacity;
  int ncap = extra + capacity + capacity / 2;
  if (ncap > UINT16_MAX) ncap = UINT16_MAX;
  if (ncap <= d->line_count) {
    gre_app_log(nullptr, 1, "Failed to grow. Out of memory [%s]", "renderext_ensure_space");
    return 0;
  }
  text_line* n = (text_line*)realloc(d->lines, (size_t)ncap * sizeof *n);
  if (!n) {
    gre_app_log(nullptr, 1, "Failed to grow. Out of memory [%s]", "renderext_ensure_space");
    return 0;
  }
  // New slots are zeroed, so their text pointers are null until add_line fills them.
  memset(n + capacity, 0, (size_t)(ncap - capacity) * sizeof *n);
  d->lines = n;
  d->line_cap = (uint16_t)ncap;
  return ncap;
}

// The cursor is a bar 6 pixels wide and 2 high, as the corners are inclusive.
void renderext_text_cursor(gr_rendermgr_t* rm, int x, int y, uint32_t colour) {
  gr_rect_t r = {(int16_t)x, (int16_t)y, (int16_t)(x + 5), (int16_t)(y + 1)};
  rm->draw_fill(rm, &r, colour);
}

}  // extern "C"

namespace {

// Copies len bytes, since text usually points into the middle of the full string. The line is
// counted only once its copy exists, so after a failure the earlier lines can still be drawn and
// freed.
bool add_line(text_data* d, const char* text, int len, int width, int height) {
  if (d->line_count + 1 >= d->line_cap && renderext_ensure_space(d, d->line_cap, 1) == 0) return false;
  text_line& l = d->lines[d->line_count];
  l.text = (char*)malloc((size_t)len + 1);
  if (!l.text) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "renderext_text_render");
    return false;
  }
  memcpy(l.text, text, (size_t)len);
  l.text[len] = 0;
  l.cap = (uint16_t)(len + 1);
  l.width = (int16_t)width;
  l.height = (int16_t)height;
  d->line_count++;
  d->total_height = (int16_t)(d->total_height + height);
  return true;
}

// A limit_w of 0 measures without a limit. The result is the number of bytes that fit, negative on
// failure, and the width goes to *width.
int measure(gr_rendermgr_t* rm, const char* s, int len, gr_font_desc_t* desc, int limit_w, int* width) {
  gr_extent_line_t ln = {(int16_t)limit_w, (int16_t)(limit_w > 0 ? INT16_MAX : 0)};
  int n = rm->extent_text(rm, s, len, desc, &ln);
  *width = ln.width;
  return n;
}

// Rebuilds the cached lines: the outer loop splits at line breaks, the inner one wraps each
// paragraph. If measuring or memory fails it stops early and keeps the lines made so far.
void layout(gr_rendermgr_t* rm, gr_control_t* c, gr_renderext_t* e, text_data* d, int fh, int rot) {
  text_mlfree(d);
  d->total_height = 0;
  d->relayout = 0;
  // The line height is a percentage of the font height, and values below 1 count as 100: 150 with
  // a font 20 high gives 30.
  int lh = d->desc.line_height < 1 ? 100 : d->desc.line_height;
  int line_h = lh * fh / 100;
  int usable = c->size.height - e->y;
  if (e->height > 0 && e->height < usable) usable = e->height;
  // After a quarter turn the lines run vertically, so the box height limits their length.
  int wrap_w = (rot == 90 || rot == 270) ? box_h(e, c) : box_w(e, c);
  int wrap = (d->desc.flags & GR_FONT_WRAP) != 0;
  const char* p = d->text;
  const char* end = p + strlen(p);
  bool full = false;
  // p may equal end, so a text that ends in a line break gets a last empty line. For the final
  // paragraph next is end + 1, which ends the loop.
  while (p <= end && !full) {
    const char* nl = (const char*)memchr(p, '\n', (size_t)(end - p));
    const char* le = nl ? nl : end;
    const char* next = nl ? nl + 1 : end + 1;
    if (le > p && le[-1] == '\r') --le;
    if (le == p) {
      if (!add_line(d, "", 0, 1, line_h)) return;
    } else {
      const char* s = p;
      while (s < le) {
        int rest = (int)(le - s), w = 0;
        int n = measure(rm, s, rest, &d->desc, wrap ? wrap_w : 0, &w);
        if (n < 0) return;
        int take = rest, skip = 0;
        if (wrap && n < rest) {
          int cut = (int)utf8_cut(s, (size_t)rest, (size_t)n);
          int blank = -1;
          // Looks back for the last blank that fits. For "hello world" with 8 bytes fitting it
          // finds index 5: the line is "hello", the blank is dropped and "world" starts the next
          // line.
          for (int i = cut - 1; i >= 0; --i)
            if (gr_isspace((unsigned char)s[i])) {
              blank = i;
              break;
            }
          if (blank >= 0) {
            take = blank;
            skip = 1;
          } else {
            // No blank fits: break inside the word, always after a whole character.
            take = cut > 0 ? cut : utf8_char_len(s, rest);
          }
          // The piece is now shorter than what was measured, and alignment needs its real width.
          measure(rm, s, take, &d->desc, 0, &w);
        }
        if (!add_line(d, s, take, w, line_h)) return;
        s += take + skip;
        // Lines below the visible height are not laid out. The line that crosses the edge is kept,
        // as part of it shows: with 50 usable and lines of 20, the third brings the total to 60
        // and is the last.
        if (rot == 0 && d->total_height > usable) {
          full = true;
          break;
        }
      }
    }
    if (rot == 0 && d->total_height > usable) break;
    p = next;
  }
  if (d->line_count > 0) {
    // The last line gets the plain font height, so no line spacing hangs below the text: three
    // lines at 150 percent of 20 are 30, 30 and 20 high, 80 in total.
    int extra = (100 - lh) * fh / 100;
    d->lines[d->line_count - 1].height = (int16_t)(d->lines[d->line_count - 1].height + extra);
    d->total_height = (int16_t)(d->total_height + extra);
  }
}

// Takes the font, lays out the text if the cache is missing or stale, then draws the lines inside
// a clip and the cursor last. Once the font reference is held, both ways out must release it and
// clear desc.font.
int text_render(gr_rendermgr_t* rm, gr_control_t* c, gr_renderext_t* e) {
  text_data* d = (text_data*)e->data;
  gr_resourcemgr_t* res = res_of(c);
  if (!d || !res) return 0;
  int cursor = (d->desc.flags & GR_FONT_CURSOR) != 0;
  bool empty = !d->text || !*d->text;
  if (empty && !cursor) return 0;
  gr_rect_t old_clip;
  int had_clip = rm->get_clip && rm->get_clip(rm, &old_clip) == 0;
  d->desc.one = 1;
  gr_resource_ref_t* ref = d->font ? res->get_ref(res, "font", d->font, (intptr_t)&d->desc, 0) : nullptr;
  if (!ref) return 0;
  d->desc.font = res->get_data(res, ref);
  d->desc.colour = e->color;
  uint32_t fh = 0;
  rm->font_get_info(rm, d->desc.font, &fh);
  int whole = (int)e->rotation;
  // Only quarter turns are supported for text. The angle is truncated first, so 90.5 is drawn as
  // 90, while 45 gives 0 and level text.
  int rot = (whole == 90 || whole == 180 || whole == 270) ? whole : 0;
  if (e->rotation != 0.0f) {
    if (rot == 0) {
      rm->draw_disable(rm, 3);
    } else if ((float)rot != e->rotation) {
      float f = (float)rot;
      rm->draw_enable(rm, 3, &f, 4);
    }
  }
  int bw_box = box_w(e, c), bh_box = box_h(e, c);
  if (empty) {
    int w = 0;
    measure(rm, " ", 1, &d->desc, 0, &w);
    int x = gr_renderext_calc_halign((int)e->halign, e->x, bw_box, c->size.width);
    int y = gr_renderext_calc_valign((int)e->valign, e->y, bh_box, c->size.height);
    renderext_text_cursor(rm, c->rect.x1 + x, c->rect.y1 + y + bh_box - 1, e->color);
    res->release_ref(res, ref);
    d->desc.font = nullptr;
    e->changes = 0;
    return 0;
  }
  if (!d->lines || d->relayout) layout(rm, c, e, d, (int)fh, rot);
  int widest = 0;
  for (int i = 0; i < d->line_count; ++i)
    if (d->lines[i].width > widest) widest = d->lines[i].width;
  int total = d->total_height;
  bool quarter = rot == 90 || rot == 270;
  int along = widest, across = total;  // extent along the lines and across them
  if (e->width > 0 && along > e->width) along = e->width;
  if (e->height > 0 && across > e->height) across = e->height;
  if (!quarter && e->width > 0 && widest > e->width) along = e->width;
  // bw and bh are the extents on screen: a block 200 wide and 60 high turned by 90 takes 60 by
  // 200.
  int bw = quarter ? across : along, bh = quarter ? along : across;
  int x0 = gr_renderext_calc_halign((int)e->halign, e->x, bw, c->size.width);
  int y0 = gr_renderext_calc_valign((int)e->valign, e->y, bh, c->size.height);

  gr_rect_t clip = {(int16_t)(c->rect.x1 + e->x), (int16_t)(c->rect.y1 + e->y), 0, 0};
  clip.x2 = (int16_t)(clip.x1 + bw_box - 1);
  clip.y2 = (int16_t)(clip.y1 + bh_box - 1);
  gr_translate_rect(&clip, gr_renderext_calc_halign((int)e->halign, 0, bw_box, c->size.width),
                    gr_renderext_calc_valign((int)e->valign, 0, bh_box, c->size.height));
  // The text must not draw outside a clip set by the caller; with no overlap the clip becomes
  // empty.
  if (had_clip && !gr_rect_clip(&clip, &old_clip, &clip)) clip = gr_rect_t{0, 0, -1, -1};
  rm->add_clip(rm, &clip);

  gr_application_t* app = c->app;
  int acc = 0, last_x = 0, last_y = 0;
  for (int i = 0; i < d->line_count; ++i) {
    text_line& l = d->lines[i];
    int lx = gr_renderext_calc_halign((int)e->halign, 0, l.width, along);
    int x, y;
    switch (rot) {
      case 90:
        x = x0 + bw - acc - l.height;
        y = y0 + lx;
        break;
      case 180:
        x = x0 + bw - lx;
        y = y0 + bh - acc - l.height;
        break;
      case 270:
        // At 270 degrees the lines stack from left to right and start at the bottom.
        x = x0 + acc;
        y = y0 + bh - lx;
        break;
      default: {
        // total differs from bh only when e->height cut the block; the offset then aligns the full
        // text in the smaller box.
        int ly = gr_renderext_calc_valign((int)e->valign, 0, total, bh);
        x = x0 + lx;
        y = y0 + ly + acc;
      }
    }
    int64_t t0 = app && app->perf_cb ? gr_snapshot_time() : 0;
    rm->draw_text(rm, c->rect.x1 + x, c->rect.y1 + y, l.text, (int)strlen(l.text), &d->desc);
    if (app && app->perf_cb) app->perf_cb(app, "qv_String", "render", l.text, gr_snapshot_time() - t0);
    acc += l.height;
    last_x = x + l.width - 1;
    last_y = y + l.height - 1;
  }
  if (had_clip)
    rm->add_clip(rm, &old_clip);
  else
    rm->remove_clip(rm);
  // Drawn after the clip is restored, so the text box doesn't cut it off; it starts at the bottom
  // right of the last line.
  if (cursor && d->line_count > 0) renderext_text_cursor(rm, c->rect.x1 + last_x, c->rect.y1 + last_y, e->color);
  res->release_ref(res, ref);
  d->desc.font = nullptr;
  e->changes = 0;
  return 0;
}

// Image and text need copy and free handlers because their data owns heap memory; rectangle and
// fill have no data of their own.
const gr_renderext_handler_t k_builtins[4] = {
    {"rectangle", 0, k_rect_args, gr_renderext_common_parse, rectangle_render, nullptr, nullptr, nullptr, nullptr,
     nullptr, {nullptr, nullptr}},
    {"fill", 0, k_rect_args, gr_renderext_common_parse, fill_render, nullptr, nullptr, nullptr, nullptr, nullptr,
     {nullptr, nullptr}},
    {"image", sizeof(image_data), k_image_args, image_parse, image_render, nullptr, nullptr, image_copy,
     image_free_data, nullptr, {nullptr, nullptr}},
    {"text", sizeof(text_data), k_text_args, text_parse, text_render, nullptr, nullptr, text_copy, text_free, nullptr,
     {nullptr, nullptr}},
};

}  // namespace

extern "C" {

// The manager is given addresses of static entries, which stay valid as long as the program runs.
void gr_renderext_reg_builtins(gr_modelmgr_t* mm) {
  if (!mm || !mm->rext_add) return;
  for (const auto& h : k_builtins) mm->rext_add(mm, &h);
}

}  // extern "C"
