// What every widget shares: argument stores, limit states, chunks, fonts, images,
// nine-patch tiles and the clip frame of a render.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gui/plugins/plugins.h"
#include "gui/widgets/widgets.h"
#include "modules/display/display.h"
#include "modules/syslog/syslog.h"

namespace wg {

const char* const DEFAULT_FONT = "fonts/CPMono_v07 Plain.otf";

stats& work_stats() {
  static stats s;
  return s;
}
void work_stats_reset() {
  // The counters are cleared one after another, not as one step, so work counted meanwhile may
  // survive in part.
  stats& s = work_stats();
  s.layout = 0;
  s.content = 0;
  s.strlen_calls = 0;
}

/* Argument parsing -------------------------------------------------------------- */

void set_f32(parse_state& ps, int level, float* field, const void* value) {
  float v;
  memcpy(&v, value, sizeof v);
  // A NaN never equals itself, so a repeated NaN counts as a change each time.
  if (v == *field) return;
  *field = v;
  ps.changed(level);
}

namespace {
int32_t arg_s32(const void* value) {
  int32_t v;
  memcpy(&v, value, sizeof v);
  return v;
}
template <typename T>
void store(parse_state& ps, int level, T* field, T v) {
  // An equal value raises no refresh level, so resending the same argument causes no redraw work.
  if (*field == v) return;
  *field = v;
  ps.changed(level);
}
}  // namespace

void set_u32(parse_state& ps, int level, uint32_t* field, const void* value) {
  store(ps, level, field, (uint32_t)arg_s32(value));
}
void set_s32(parse_state& ps, int level, int32_t* field, const void* value) {
  store(ps, level, field, arg_s32(value));
}
void set_s16(parse_state& ps, int level, int16_t* field, const void* value) {
  // Narrowed before the comparison: only the low 16 bits count, so 65537 is stored as 1 and equals
  // a stored 1.
  store(ps, level, field, (int16_t)arg_s32(value));
}
void set_u16(parse_state& ps, int level, uint16_t* field, const void* value) {
  store(ps, level, field, (uint16_t)arg_s32(value));
}
void set_u8(parse_state& ps, int level, uint8_t* field, const void* value) {
  // Reads a full 32-bit argument and keeps its low byte (256 becomes 0), whereas set_byte() reads
  // a single byte from value.
  store(ps, level, field, (uint8_t)arg_s32(value));
}
void set_byte(parse_state& ps, int level, uint8_t* field, const void* value) {
  store(ps, level, field, *(const uint8_t*)value);
}

void set_str(parse_state& ps, int level, char** field, const void* value) {
  const char* s = (const char*)value;
  // Null and "" are different values here: going from one to the other is a change, while null to
  // null is not.
  if (*field && s && strcmp(*field, s) == 0) return;
  if (!*field && !s) return;
  // Copied before the old text is freed, so value may even point into the old text.
  char* copy = dup_str(s);
  if (s && !copy) return;  // out of memory: keep the old text
  free(*field);
  *field = copy;
  ps.changed(level);
}

void parse_done(const parse_state& ps, gr_renderext_t* inst, int32_t* refresh) {
  // Lower numbers mean more work, so the minimum is kept: a content change (1) arriving while a
  // layout refresh (0) is pending leaves the 0 in place.
  if (ps.pending == LEVEL_NONE) return;
  inst->changes++;
  if (ps.pending < *refresh) *refresh = ps.pending;
}

void set_limit(parse_state& ps, limits* l, int k, const void* value) {
  // k counts from the first limit argument: two flags, two values, two hystereses, the lower one
  // first in each pair. Other numbers are ignored.
  switch (k) {
    case 0: set_byte(ps, LEVEL_CONTENT, &l->lower_limit, value); break;
    case 1: set_byte(ps, LEVEL_CONTENT, &l->upper_limit, value); break;
    case 2: set_f32(ps, LEVEL_CONTENT, &l->lower_value, value); break;
    case 3: set_f32(ps, LEVEL_CONTENT, &l->upper_value, value); break;
    case 4: set_f32(ps, LEVEL_CONTENT, &l->lower_hyst, value); break;
    case 5: set_f32(ps, LEVEL_CONTENT, &l->upper_hyst, value); break;
    default: break;
  }
}

char* dup_str(const char* s) { return s ? strdup(s) : nullptr; }
void free_str(char** s) {
  free(*s);
  *s = nullptr;
}

/* Limits and texts ---------------------------------------------------------------- */

int update_color_area(float v, const limits& l, int prev) {
  work_stats().content.fetch_add(1, std::memory_order_relaxed);
  // States are 0 below, 1 normal, 2 above. Entering a limit is tested before hysteresis, so a
  // value can jump from 2 straight to 0; if both limits match, the upper one wins.
  if (l.upper_limit && v >= l.upper_value) return 2;
  if (l.lower_limit && v <= l.lower_value) return 0;
  // A NaN compares false everywhere: it neither enters nor leaves a limit state.
  if (l.upper_limit && prev == 2) return v < l.upper_value - l.upper_hyst ? 1 : 2;
  // Hysteresis delays leaving only. With a lower limit of 10 and a hysteresis of 2, state 0 starts
  // at 10 and holds up to 12; 12.5 returns to 1. The upper side mirrors this.
  if (l.lower_limit && prev == 0) return v > l.lower_value + l.lower_hyst ? 1 : 0;
  return 1;
}

int update_strlen(const char* s) {
  work_stats().strlen_calls.fetch_add(1, std::memory_order_relaxed);
  return s ? (int)strlen(s) : 0;
}

// Iterates over the lines of a text; the caller starts *pos at 0 and calls until false. For
// "a<br>b" with len 6 it yields start 0, length 1, then start 5, length 1. Nothing is copied, so
// the results are offsets into text.
bool next_line(const char* text, int len, int* pos, int* start_out, int* line_len) {
  if (*pos >= len) return false;
  *start_out = *pos;
  const char* start = text + *pos;
  const char* end = text + len;
  const char* sep = nullptr;
  // The bound keeps the four-byte compare inside len, so the text needs no terminator.
  for (const char* p = start; p + 4 <= end; ++p)
    if (memcmp(p, "<br>", 4) == 0) {
      sep = p;
      break;
    }
  if (!sep) {
    *line_len = (int)(end - start);
    *pos = len;
  } else {
    *line_len = (int)(sep - start);
    *pos = (int)(sep + 4 - text);  // an empty line after a final separator draws nothing
  }
  return true;
}

/* Configuration chunks --------------------------------------------------------------- */

uint8_t le_u8(const uint8_t* p, int off) { return p[off]; }
// Built from single bytes, so neither the alignment of the chunk nor the byte order of the host
// matters. The cast restores the sign: FF FF gives -1.
int16_t le_s16(const uint8_t* p, int off) { return (int16_t)(p[off] | (p[off + 1] << 8)); }
uint32_t le_u32(const uint8_t* p, int off) {
  // Widened before shifting: a top byte of 0x80 or more shifted by 24 would not fit a signed int.
  return (uint32_t)p[off] | ((uint32_t)p[off + 1] << 8) | ((uint32_t)p[off + 2] << 16) | ((uint32_t)p[off + 3] << 24);
}
int32_t le_s32(const uint8_t* p, int off) { return (int32_t)le_u32(p, off); }
float le_f32(const uint8_t* p, int off) {
  uint32_t u = le_u32(p, off);
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}
void le_triple(const uint8_t* p, int off, uint32_t out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = le_u32(p, off + 4 * i);
}

// Reads two flag bytes at flags and sixteen bytes of floats at values, with no bounds check;
// apply_cfg() compares the chunk size before any decoder runs.
void le_limits(const uint8_t* p, int flags, int values, limits* l) {
  l->lower_limit = le_u8(p, flags);
  l->upper_limit = le_u8(p, flags + 1);
  l->lower_value = le_f32(p, values);
  l->upper_value = le_f32(p, values + 4);
  l->lower_hyst = le_f32(p, values + 8);
  l->upper_hyst = le_f32(p, values + 12);
}

namespace {
void (*g_chunk_hook)(int, const char*) = nullptr;
}
void set_chunk_log_hook(void (*hook)(int prio, const char* text)) { g_chunk_hook = hook; }

int apply_cfg(const chunk_format& f, int32_t n, int32_t* applied, char** font, void* data, uint8_t* flood) {
  // Chunk numbers in the argument start at 1, so n = 1 reads chunk 0 and 0 means none. Repeating
  // the applied number does nothing; after a failure *applied is unchanged, so the same number is
  // tried again.
  if (n <= 0 || n == *applied) return LEVEL_NONE;
  const uint8_t* chunk = nullptr;
  int size = bindata_hdl_getChunk(n - 1, &chunk);
  if (size <= 0 || !chunk) return LEVEL_NONE;
  if (size != f.size) {
    // The widget's own flood limit: 13 messages, then one warning, then silence.
    if (*flood < 13) {
      (*flood)++;
      char text[160];
      snprintf(text, sizeof text, "%s: cfg(%d) size not matching! %d != %d", f.widget, (int)(n - 1), size, f.size);
      syslogx(0x92, "%s", text);
      if (g_chunk_hook) g_chunk_hook(0x92, text);
    } else if (*flood == 13) {
      (*flood)++;
      syslogss_floodwarn(flood);
    }
    return LEVEL_NONE;
  }
  // Decoders read at fixed offsets, so this must stay behind the size test.
  f.decode(chunk, data);
  // Bytes 4 to 7 of a chunk hold the font's resource id, whatever the widget.
  loadCfgResources(font, le_u32(chunk, 4));
  *applied = n;
  return LEVEL_LAYOUT;
}

void loadCfgResources(char** font, uint32_t id) {
  if (id != 0) loadCfgResourceString(font, id);
  else free_str(font);  // 0 names the default font
}

void loadCfgResourceString(char** dst, uint32_t id) {
  // The returned string is a heap copy that *dst takes over. An unknown id stores null, which
  // get_font() turns into the default font.
  char* text = bindata_hdl_getResource(id);
  free(*dst);
  *dst = text;
}

/* Fonts -------------------------------------------------------------------------------- */

namespace {
gr_resourcemgr_t* resources_of(const gr_control_t* c) {
  gr_application_t* app = c ? c->app : nullptr;
  return app && app->managers ? app->managers->resource : nullptr;
}
}  // namespace

// On 0 the caller owns *ref and must hand it to release_font(); on -1 *ref is null and there is
// nothing to release.
int get_font(const char* widget, gr_control_t* c, gr_font_desc_t* desc, const char* file, int size, uint32_t colour,
             gr_resource_ref_t** ref) {
  memset(desc, 0, sizeof *desc);
  desc->size = (uint32_t)size;
  desc->colour = colour;
  desc->one = 1;
  *ref = nullptr;
  if (!file || !*file) file = DEFAULT_FONT;
  gr_application_t* app = c ? c->app : nullptr;
  gr_resourcemgr_t* rm = resources_of(c);
  // The descriptor is itself a parameter of the lookup, so size and colour have to be filled in
  // before this call.
  gr_resource_ref_t* r = rm && rm->get_ref ? rm->get_ref(rm, "font", file, (intptr_t)desc, 0) : nullptr;
  if (!r) {
    gre_app_log(app, 0, "%s: Couldn't get font reference %s", widget, file);
    return -1;
  }
  desc->font = rm->get_data(rm, r);
  if (!desc->font) {
    // The reference was taken but has no usable font; the caller will see a null *ref, so it must
    // be given back here.
    rm->release_ref(rm, r);
    gre_app_log(app, 0, "%s: Invalid argument, unable to find font", widget);
    return -1;
  }
  *ref = r;
  return 0;
}

// May be called again without harm, as *ref is nulled. The font pointer is cleared too because it
// came from the reference just released.
void release_font(gr_control_t* c, gr_resource_ref_t** ref, gr_font_desc_t* desc) {
  gr_resourcemgr_t* rm = resources_of(c);
  if (*ref && rm) rm->release_ref(rm, *ref);
  *ref = nullptr;
  desc->font = nullptr;
}

void text_extent(gr_rendermgr_t* r, const char* text, int len, gr_font_desc_t* desc, int* w, int* h) {
  gr_extent_line_t line = {0, 0};
  // A failed measurement counts as 0 by 0, so the text is still drawn, only placed as if it had no
  // width.
  if (r->extent_text && r->extent_text(r, text, len, desc, &line) < 0) line = {0, 0};
  *w = line.width;
  *h = line.height;
}

int font_height(gr_rendermgr_t* r, gr_font_desc_t* desc) {
  uint32_t info[4] = {0, 0, 0, 0};
  if (!r->font_get_info || r->font_get_info(r, desc->font, info) != 0) return 0;
  return (int)info[0];
}

/* Images --------------------------------------------------------------------------------- */

void* load_image(const char* widget, gr_rendermgr_t* r, gr_application_t* app, const char* dir, const char* name,
                 const char* suffix) {
  char path[512];
  const char* base = app && app->dir ? app->dir : ".";
  int n = snprintf(path, sizeof path, "%s/%s%s%s", base, dir, name, suffix ? suffix : "");
  // A truncated path could name another file, so it is refused instead of opened.
  if (n < 0 || (size_t)n >= sizeof path) {
    gre_app_log(app, 0, "%s: image path too long for %s%s", widget, name, suffix ? suffix : "");
    return nullptr;
  }
  gre_app_log(app, 2, "%s: Loading image %s", widget, path);
  return r->image_create ? r->image_create(r, path, IMAGE_FORMAT, nullptr, nullptr) : nullptr;
}

void free_image(gr_rendermgr_t* r, void** image) {
  // The slot is emptied even when there is no render manager to free the image with.
  if (*image && r && r->image_free) r->image_free(r, *image);
  *image = nullptr;
}

int shared_image(void** slot, const char* widget, gr_rendermgr_t* r, gr_application_t* app, const char* dir,
                 const char* name, const char* suffix) {
  // A filled slot is kept without looking at the name, so a caller wanting another image must
  // empty it first. A failed load leaves null and is tried again at the next call.
  if (!*slot) *slot = load_image(widget, r, app, dir, name, suffix);
  return *slot ? 0 : -1;
}

void free_shared_images(gr_application_t* app, void** slots, int n) {
  gr_rendermgr_t* r = render_of(app);
  // Returns with the slots untouched, unlike free_image(), which nulls them.
  if (!r) return;
  for (int i = 0; i < n; ++i) free_image(r, &slots[i]);
}

// The position in this list is the colour selector and the name is the start of the file name, so
// reordering changes the colours of existing configurations.
const char* const CLASSIC_COLOURS[11] = {"white1", "white2", "red",    "yellow", "orange", "green",
                                         "blue",   "violet", "grey",   "black1", "black2"};
const char* const MODERN_COLOURS[9] = {"white", "red", "yellow", "orange", "green", "blue", "violet", "grey", "black"};

// Cuts image (w by h) and target (W by H) into three columns and rows, bounds inclusive. The outer
// ones keep their size and the middle one stretches: w = 30, sx = 10, sw = 10, W = 100 maps
// columns 0-9, 10-19, 20-29 to 0-9, 10-89, 90-99. A target too small for the corners gives a
// middle with its end before its start, which draw_nine_patch() skips.
void gen_nine_patch_tiles(tile_set* t, int w, int h, int sx, int sw, int sy, int sh, int W, int H) {
  int sc[3][2] = {{0, sx - 1}, {sx, sx + sw - 1}, {sx + sw, w - 1}};
  int sr[3][2] = {{0, sy - 1}, {sy, sy + sh - 1}, {sy + sh, h - 1}};
  int dc[3][2] = {{0, sx - 1}, {sx, W - (w - (sx + sw - 1))}, {W - (w - (sx + sw)), W - 1}};
  int dr[3][2] = {{0, sy - 1}, {sy, H - (h - (sy + sh - 1))}, {H - (h - (sy + sh)), H - 1}};
  for (int i = 0; i < 9; ++i) {
    int row = i / 3, col = i % 3;
    t->src[i] = rect(sc[col][0], sr[row][0], sc[col][1], sr[row][1]);
    t->dst[i] = rect(dc[col][0], dr[row][0], dc[col][1], dr[row][1]);
  }
}

int update_surfaces(gr_rendermgr_t* r, void* image, tile_set* t, int W, int H) {
  gr_image_attr0_t a = {};
  if (!image || !r->image_get_attr || r->image_get_attr(r, image, 0, &a, sizeof a) != 0) return -1;
  int w = a.width, h = a.height;
  // Without a usable guide the whole image is the stretching span: the centre tile covers
  // everything and the other eight are empty.
  int sx = 0, sw = w, sy = 0, sh = h;
  const gr_ninepatch_guide_t* g = (const gr_ninepatch_guide_t*)a.guide;
  // The spans come from the image file: only spans inside the image are used.
  if (g && (g->w[0] & 0xff) && g->w[1] < (uint32_t)w && g->w[2] >= 1) {
    sx = (int)g->w[1];
    // Clamped to what is left of the image, compared unsigned so that a huge length cannot turn
    // negative: w = 30, start 20, length 15 gives 10.
    sw = (int)(g->w[2] > (uint32_t)(w - sx) ? (uint32_t)(w - sx) : g->w[2]);
  }
  // Judged apart from the horizontal span, so an image may have a guide in one direction only.
  if (g && (g->w[0] & 0xff00) && g->w[5] < (uint32_t)h && g->w[6] >= 1) {
    sy = (int)g->w[5];
    sh = (int)(g->w[6] > (uint32_t)(h - sy) ? (uint32_t)(h - sy) : g->w[6]);
  }
  gen_nine_patch_tiles(t, w, h, sx, sw, sy, sh, W, H);
  return 0;
}

void draw_nine_patch(gr_rendermgr_t* r, void* image, const tile_set* t, int dx, int dy) {
  void* surface = nullptr;
  // Leaves before the translation is added, so adding and removing stay paired.
  if (!image || r->image_get_attr(r, image, 3, &surface, sizeof surface) != 0 || !surface) return;
  // Tiles are cut relative to 0,0, so moving a widget needs no new cut.
  r->add_translation(r, dx, dy);
  for (int i = 0; i < 9; ++i) {
    gr_rect_t s = t->src[i], d = t->dst[i];
    if (s.x2 < s.x1 || s.y2 < s.y1 || d.x2 < d.x1 || d.y2 < d.y1) continue;
    r->draw_blit(r, surface, &s, nullptr, &d);
  }
  r->rem_translation(r, dx, dy);
}

/* Drawing frame ---------------------------------------------------------------------------- */

namespace {
// Positions and sizes come from the model's 32-bit arguments; bounded like this, every
// coordinate a widget derives from them stays inside the render manager's 16 bits.
int bounded(int64_t v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : (int)v; }
}  // namespace

box widget_box(const gr_control_t* c, const gr_renderext_t* e) {
  box b;
  // Added in 64 bits, since two large 32-bit positions could overflow before being bounded.
  b.x = bounded((int64_t)c->rect.x1 + e->x, -8192, 8192);
  b.y = bounded((int64_t)c->rect.y1 + e->y, -8192, 8192);
  // A width or height of -1 in the element means that of the control.
  b.w = bounded(e->width == -1 ? c->size.width : e->width, -1, 8192);
  b.h = bounded(e->height == -1 ? c->size.height : e->height, -1, 8192);
  return b;
}

bool clip_frame::begin(gr_rendermgr_t* rm, const gr_control_t* c, const gr_rect_t& area) {
  r = rm;
  // Remembers the clip in force so that end() can restore it. Without one, the whole layer is the
  // limit: a width of 800 gives 0 to 799.
  had_clip = rm->get_clip && rm->get_clip(rm, &saved) == 0;
  if (!had_clip) {
    int lw = c && c->layer ? c->layer->size.width : 0, lh = c && c->layer ? c->layer->size.height : 0;
    saved = rect(0, 0, lw - 1, lh - 1);
  }
  gr_rect_t out;
  if (!gr_rect_clip(&area, &saved, &out)) {
    r = nullptr;  // nothing drawn, the clip left alone
    return false;
  }
  rm->add_clip(rm, &out);
  return true;
}

bool clip_frame::inner(const gr_rect_t& area) {
  gr_rect_t out;
  // Intersects with the clip saved by begin(), not with the previous inner area, so the title and
  // value areas can follow one another. Valid only after begin() returned true, as r is null
  // otherwise.
  if (!gr_rect_clip(&area, &saved, &out)) return false;
  r->add_clip(r, &out);
  return true;
}

void clip_frame::end() {
  if (!r) return;
  // A clip that was there before is put back; if there was none, ours is removed.
  if (had_clip) r->add_clip(r, &saved);
  else r->remove_clip(r);
  r = nullptr;
}

uint32_t alpha_begin(gr_rendermgr_t* r, uint32_t argb) {
  // An opaque colour needs no blending. For 0x80FF0000 blending is enabled with 128 and 0xFF0000
  // is returned; alpha_end() must get the same argb, or enable and disable no longer match.
  if ((argb >> 24) != 0xFF) {
    int32_t v = (int32_t)(argb >> 24);
    r->draw_enable(r, 2, &v, 4);
  }
  return argb & 0xFFFFFF;
}
void alpha_end(gr_rendermgr_t* r, uint32_t argb) {
  if ((argb >> 24) != 0xFF) r->draw_disable(r, 2);
}

void draw_value_text(const char* widget, gr_rendermgr_t* r, gr_control_t* c, clip_frame& f, gr_rect_t t,
                     const value_text& v) {
  if (v.len == 0 || t.y2 < t.y1) return;
  gr_font_desc_t font;
  gr_resource_ref_t* ref = nullptr;
  if (get_font(widget, c, &font, v.font, v.size, v.colour, &ref) != 0) return;
  if (f.inner(t)) {
    int w = 0, h = 0;
    text_extent(r, v.text, v.len, &font, &w, &h);
    // Centred by the font's height rather than the text's, so the line does not move up and down
    // as the characters change.
    int fh = font_height(r, &font);
    // 1 is left, 2 centred, anything else right. In an area from 0 to 100 with a text 40 wide and
    // margins of 5, x is 5, 30 or 55.
    int x = v.alignment == 1   ? t.x1 + v.left
            : v.alignment == 2 ? t.x1 + ((t.x2 - t.x1) - w) / 2
                               : t.x1 + (t.x2 - t.x1) - w - v.right;
    r->draw_text(r, x, t.y1 + ((t.y2 - t.y1) - fh + v.round) / 2, v.text, v.len, &font);
  }
  // Also reached when the area is clipped away, because the font was taken before that test.
  release_font(c, &ref, &font);
}

bool text_frame::begin(gr_rendermgr_t* r, gr_control_t* ctl, const gr_renderext_t* inst) {
  c = ctl;
  box b = widget_box(ctl, inst);
  x1 = b.x;
  y1 = b.y;
  x2 = b.x + b.w;
  y2 = b.y + b.h;
  h = b.h;
  return f.begin(r, ctl, rect(x1, y1, x2, y2));
}

bool text_frame::get_font(const char* widget, const char* file, int size, uint32_t colour) {
  return wg::get_font(widget, c, &font, file, size, colour, &ref) == 0;
}

// Fits after a failed begin() or get_font() too: without a reference or an active clip those steps
// do nothing.
int text_frame::end(gr_renderext_t* inst) {
  if (ref) release_font(c, &ref, &font);
  f.end();
  inst->changes = 0;
  return 0;
}

int title_text::open(const char* widget, gr_rendermgr_t* r, gr_control_t* c, const char* file, int size,
                     uint32_t colour, const char* text, int len, int top) {
  if (get_font(widget, c, &font, file, size, colour, &ref) != 0) return -1;
  text_extent(r, text, len, &font, &w, &h);
  // Larger fonts start higher: top 17 and size 20 give 17 - 8 = 9. The measured width is kept for
  // draw(), which must therefore get the same text and length.
  y = top - (int)((float)size * 0.4f);
  return 0;
}

void title_text::draw(gr_rendermgr_t* r, clip_frame& f, const gr_rect_t& t, const char* text, int len, int round) {
  // Without an opened title there is no reference, so widgets can call this unconditionally.
  if (!ref || !f.inner(t)) return;
  r->draw_text(r, t.x1 + ((t.x2 - t.x1) - w + round) / 2, t.y1 + y, text, len, &font);
}

void title_text::release(gr_control_t* c) {
  if (ref) release_font(c, &ref, &font);
}

/* Refresh work and handlers ------------------------------------------------------------------- */

bool layout_pass(int32_t refresh) {
  if (refresh != LEVEL_LAYOUT) return false;
  work_stats().layout.fetch_add(1, std::memory_order_relaxed);
  return true;
}

int rext_nothing(gr_rendermgr_t*, gr_control_t*, gr_renderext_t*) { return 0; }
void parse_common(uint32_t id, void* value, gr_renderext_t* inst) { gr_renderext_common_parse(id, value, inst); }
void copy_nothing(gr_renderext_t*, gr_renderext_t*) {}
void free_nothing(gr_renderext_t*) {}
void fini_nothing(gr_application_t*, void*) {}

namespace {
// Passes one argb to both alpha calls, which keeps them paired.
void with_alpha(gr_rendermgr_t* r, gr_rect_t area, uint32_t argb, void (*draw)(gr_rendermgr_t*, gr_rect_t*, uint32_t)) {
  draw(r, &area, alpha_begin(r, argb));
  alpha_end(r, argb);
}
}  // namespace

void fill_rect(gr_rendermgr_t* r, gr_rect_t area, uint32_t argb) { with_alpha(r, area, argb, r->draw_fill); }
void outline_rect(gr_rendermgr_t* r, gr_rect_t area, uint32_t argb) { with_alpha(r, area, argb, r->draw_rect); }

/* Plain labels ------------------------------------------------------------------------------- */

bool plain_label_parse(plain_label* d, uint32_t id, void* value, gr_renderext_t* inst) {
  parse_state ps;  // a change counts on receipt, equal or not
  switch (id) {
    case PLAIN_TEXT: set_str(ps, 1, &d->text, value); break;
    case PLAIN_FONT: set_str(ps, 1, &d->font, value); break;
    // Numbers are read through the pointer, so null is skipped; for the two texts above null is a
    // valid value that clears them.
    case PLAIN_FONT_SIZE: if (value) set_s16(ps, 1, &d->font_size, value); break;
    case PLAIN_ALIGN: if (value) set_u8(ps, 1, &d->alignment, value); break;
    // False tells the caller that the id was not one of the label's own; changes is not counted
    // here for it.
    default: gr_renderext_common_parse(id, value, inst); return false;
  }
  inst->changes++;
  return true;
}

namespace {
// The strings a label owns. Free and copy both walk this list, so a new string field must be added
// here.
constexpr text_field<plain_label> PLAIN_TEXTS[] = {&plain_label::text, &plain_label::font};
}
void plain_label_free(plain_label* d) { free_texts(d, PLAIN_TEXTS); }
void plain_label_copied(plain_label* d) { dup_texts(d, PLAIN_TEXTS); }

/* Registration ---------------------------------------------------------------------------- */

int plugin_info(gr_plugin_info_t* info, const char* name, int (*init)(gr_application_t*, const char*, void*),
                void (*fini)(gr_application_t*, void*)) {
  return gr_plugins_fill_info(info, name, 0, init, fini);
}

int register_handler(gr_application_t* app, const gr_renderext_handler_t* h, gr_arg_def_t* args, uint32_t cfg_id) {
  if (args && displayIsOptimizedBootEnabled()) {
    // With an optimised boot the model configures such widgets by chunk only.
    for (gr_arg_def_t* a = args; a->name; ++a)
      if (a->id == cfg_id && a[1].name) {
        a[1] = gr_arg_def_t{0, nullptr, nullptr};
        break;
      }
  }
  gr_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
  // Comes after the shortening, so the arguments are final when the model manager gets the
  // handler. Without a manager nothing is registered, yet 0 is returned.
  if (mm && mm->rext_add) mm->rext_add(mm, h);
  return 0;
}

// Null when the application or its managers are absent; free_image() and free_shared_images()
// accept that.
gr_rendermgr_t* render_of(gr_application_t* app) { return app && app->managers ? app->managers->render : nullptr; }

}  // namespace wg
