// "Modern Gauge Large" and "Modern Gauge Small": a thick value arc over a dark
// translucent track, a shadow ring, a needle image turned about the centre and the
// value as formatted text in the middle. The large one adds a white edge line and a
// tick scale; the small one has no ticks and covers the part of its needle that
// lies outside the scale with an opaque arc.
//
// Both keep one record type; the argument ids and chunk offsets of each widget are
// mapped onto its fields by the widget's own table.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gui/widgets/gauges/gauges.h"
#include "gui/widgets/widgets.h"

namespace {

// The order of these values is load-bearing. k_level is indexed by them, and field_ptr finds a
// colour by subtracting the first of its three names, so each colour triple must stay consecutive
// in the order lower, normal, upper.
enum field {
  F_NONE, F_VALUE, F_CFG, F_TEXT, F_FONT, F_TICKS, F_FONT_SIZE, F_ALIGN, F_DECIMALS, F_TICK_MODE, F_SUBSECTIONS,
  F_GAUGE0, F_GAUGE1, F_GAUGE2, F_TEXT0, F_TEXT1, F_TEXT2, F_TICK0, F_TICK1, F_TICK2, F_LOWER_LIMIT, F_UPPER_LIMIT,
  F_LOWER_VALUE, F_UPPER_VALUE, F_LOWER_HYST, F_UPPER_HYST, F_ANGLE_START, F_ANGLE_SPAN, F_VALUE_MIN, F_VALUE_MAX,
  F_COUNT
};

// Refresh level a change of each field requests.
const uint8_t k_level[F_COUNT] = {2, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// One instance's record, used by both widgets. Settings are written by modern_parse and the chunk
// decoders, the rest is derived from them in modern_render. The strings, the text buffer, the
// needle image and the tables in sc belong to the instance, so a new owning pointer also needs
// handling in modern_copy and modern_free.
struct modern_gauge_t {
  float value;
  char* format;
  char* text_buf;
  int32_t text_len;
  // Limit area 0 to 2, the index into the colour triples. It is kept between renders because the
  // hysteresis needs the previous area.
  int32_t area;
  // Pending work: 0 rebuilds scale, needle and format, 1 renews only area and text, 2 needs
  // neither. Parsing only lowers it, rendering raises it again step by step.
  int32_t level;
  int16_t width, height, size;
  // Size relative to the design: 1.0 for a large gauge of 440 pixels, (440 - 80) / 360, or a small
  // one of 240, (240 - 10) / 230.
  float scale;
  void* needle;
  int32_t needle_w, needle_h;
  // dx and dy place the needle image from the square's top left corner. cx and cy are the turning
  // point measured from the image's own corner, so dx + cx comes to about half the square's size.
  float needle_dx, needle_dy, needle_cx, needle_cy;
  gauge_scale_t sc;  // the small gauge keeps its single range in range
  range_t range;
  // configuration block
  int32_t cfg;
  char* text;
  char* font;
  char* ticks;
  uint8_t font_size, alignment, decimals, tick_mode, subsections;
  uint32_t gauge_colour[3], text_colour[3], tick_colour[3];
  uint8_t lower_limit, upper_limit;
  float lower_value, upper_value, lower_hyst, upper_hyst;
  // angle_start holds the internal angle, already 90 degrees more than the argument or chunk gave;
  // angle_span is stored as given, and its sign is the direction of the scale.
  float angle_start, angle_span, value_min, value_max;
};

struct chunk_field {
  field f;
  uint8_t off;
  char type;  // 'r' resource id, 'b' byte, 'u' u32, 'f' f32
};

// What differs between the two widgets as data: names, chunk layout and argument order. Parsing
// and decoding stay common and pick a row by kind_of.
struct modern_kind {
  const char* name;
  const char* prefix;
  int chunk_size;
  const field* ids;  // field of argument id 12, 13, ...
  int id_count;
  const chunk_field* chunk;
  int chunk_count;
};

// Position i belongs to argument id 12 + i, so this list must keep the order of k_args_large. The
// same id can mean different fields in the two widgets: 16 is the ticks here but the font size in
// the small gauge.
const field k_ids_large[] = {F_VALUE,      F_CFG,         F_TEXT,        F_FONT,        F_TICKS,      F_FONT_SIZE,
                             F_ALIGN,      F_DECIMALS,    F_TICK_MODE,   F_SUBSECTIONS, F_GAUGE0,     F_GAUGE1,
                             F_GAUGE2,     F_TEXT0,       F_TEXT1,       F_TEXT2,       F_TICK0,      F_TICK1,
                             F_TICK2,      F_LOWER_LIMIT, F_UPPER_LIMIT, F_LOWER_VALUE, F_UPPER_VALUE, F_LOWER_HYST,
                             F_UPPER_HYST, F_ANGLE_START, F_ANGLE_SPAN,  F_VALUE_MIN,   F_VALUE_MAX};
const field k_ids_small[] = {F_VALUE,       F_CFG,         F_TEXT,        F_FONT,        F_FONT_SIZE,  F_ALIGN,
                             F_DECIMALS,    F_GAUGE0,      F_GAUGE1,      F_GAUGE2,      F_TEXT0,      F_TEXT1,
                             F_TEXT2,       F_LOWER_LIMIT, F_UPPER_LIMIT, F_LOWER_VALUE, F_UPPER_VALUE, F_LOWER_HYST,
                             F_UPPER_HYST,  F_ANGLE_START, F_ANGLE_SPAN,  F_VALUE_MIN,   F_VALUE_MAX};

// Offsets are bytes from the chunk's start. The jumps, such as 20 to 24 and 61 to 64, keep the
// four-byte values on multiples of four.
const chunk_field k_chunk_large[] = {
    {F_TEXT, 4, 'r'},         {F_FONT, 8, 'r'},         {F_TICKS, 12, 'r'},       {F_FONT_SIZE, 16, 'b'},
    {F_ALIGN, 17, 'b'},       {F_DECIMALS, 18, 'b'},    {F_TICK_MODE, 19, 'b'},   {F_SUBSECTIONS, 20, 'b'},
    {F_GAUGE0, 24, 'u'},      {F_GAUGE1, 28, 'u'},      {F_GAUGE2, 32, 'u'},      {F_TEXT0, 36, 'u'},
    {F_TEXT1, 40, 'u'},       {F_TEXT2, 44, 'u'},       {F_TICK0, 48, 'u'},       {F_TICK1, 52, 'u'},
    {F_TICK2, 56, 'u'},       {F_LOWER_LIMIT, 60, 'b'}, {F_UPPER_LIMIT, 61, 'b'}, {F_LOWER_VALUE, 64, 'f'},
    {F_UPPER_VALUE, 68, 'f'}, {F_LOWER_HYST, 72, 'f'},  {F_UPPER_HYST, 76, 'f'},  {F_ANGLE_START, 80, 'f'},
    {F_ANGLE_SPAN, 84, 'f'},  {F_VALUE_MIN, 88, 'f'},   {F_VALUE_MAX, 92, 'f'}};
const chunk_field k_chunk_small[] = {
    {F_TEXT, 4, 'r'},         {F_FONT, 8, 'r'},         {F_FONT_SIZE, 12, 'b'},   {F_ALIGN, 13, 'b'},
    {F_DECIMALS, 14, 'b'},    {F_GAUGE0, 16, 'u'},      {F_GAUGE1, 20, 'u'},      {F_GAUGE2, 24, 'u'},
    {F_TEXT0, 28, 'u'},       {F_TEXT1, 32, 'u'},       {F_TEXT2, 36, 'u'},       {F_LOWER_LIMIT, 40, 'b'},
    {F_UPPER_LIMIT, 41, 'b'}, {F_LOWER_VALUE, 44, 'f'}, {F_UPPER_VALUE, 48, 'f'}, {F_LOWER_HYST, 52, 'f'},
    {F_UPPER_HYST, 56, 'f'},  {F_ANGLE_START, 60, 'f'}, {F_ANGLE_SPAN, 64, 'f'},  {F_VALUE_MIN, 68, 'f'},
    {F_VALUE_MAX, 72, 'f'}};

#define COUNT(a) (int)(sizeof(a) / sizeof((a)[0]))

// Index 0 is the large gauge and 1 the small one, the same numbering as kind_of, k_handlers,
// k_chunk_formats, g_flood and g_appl.
const modern_kind k_kinds[2] = {
    {"Modern Gauge Large", "Modern Gauge Large: ", 96, k_ids_large, COUNT(k_ids_large), k_chunk_large,
     COUNT(k_chunk_large)},
    {"Modern Gauge Small", "Modern Gauge Small: ", 76, k_ids_small, COUNT(k_ids_small), k_chunk_small,
     COUNT(k_chunk_small)},
};

// Ids, formats and k_ids_large have to agree: modern_parse takes the width of a value from the
// field, not from the format string here.
gr_arg_def_t k_args_large[] = {GR_RENDEREXT_COMMON_ARGS,
                               {12, "value", "4f1"},
                               {13, "cfg", "4s1"},
                               {14, "text", "1s0"},
                               {15, "font", "1s0"},
                               {16, "ticks", "1s0"},
                               {17, "font_size", "1u1"},
                               {18, "alignment", "1u1"},
                               {19, "decimals", "1u1"},
                               {20, "tick_mode", "1u1"},
                               {21, "subsections", "1u1"},
                               {22, "lower_gauge", "4s1"},
                               {23, "color_gauge", "4s1"},
                               {24, "upper_gauge", "4s1"},
                               {25, "lower_text", "4s1"},
                               {26, "color_text", "4s1"},
                               {27, "upper_text", "4s1"},
                               {28, "lower_tick", "4s1"},
                               {29, "color_tick", "4s1"},
                               {30, "upper_tick", "4s1"},
                               {31, "lower_limit", "1u1"},
                               {32, "upper_limit", "1u1"},
                               {33, "lower_value", "4f1"},
                               {34, "upper_value", "4f1"},
                               {35, "lower_hyst", "4f1"},
                               {36, "upper_hyst", "4f1"},
                               {37, "angle_start", "4f1"},
                               {38, "angle_span", "4f1"},
                               {39, "value_min", "4f1"},
                               {40, "value_max", "4f1"},
                               {0, nullptr, nullptr}};
gr_arg_def_t k_args_small[] = {GR_RENDEREXT_COMMON_ARGS,
                               {12, "value", "4f1"},
                               {13, "cfg", "4s1"},
                               {14, "text", "1s0"},
                               {15, "font", "1s0"},
                               {16, "font_size", "1u1"},
                               {17, "alignment", "1u1"},
                               {18, "decimals", "1u1"},
                               {19, "lower_gauge", "4s1"},
                               {20, "color_gauge", "4s1"},
                               {21, "upper_gauge", "4s1"},
                               {22, "lower_text", "4s1"},
                               {23, "color_text", "4s1"},
                               {24, "upper_text", "4s1"},
                               {25, "lower_limit", "1u1"},
                               {26, "upper_limit", "1u1"},
                               {27, "lower_value", "4f1"},
                               {28, "upper_value", "4f1"},
                               {29, "lower_hyst", "4f1"},
                               {30, "upper_hyst", "4f1"},
                               {31, "angle_start", "4f1"},
                               {32, "angle_span", "4f1"},
                               {33, "value_min", "4f1"},
                               {34, "value_max", "4f1"},
                               {0, nullptr, nullptr}};

void* field_ptr(modern_gauge_t* d, field f, char* type);

// The chunk's fields by the widget's table; the texts it replaces are released and
// their resource ids (other than the template's, which the framework loads) give
// the new ones.
void decode_fields(const modern_kind& k, const uint8_t* p, modern_gauge_t* d) {
  for (int i = 0; i < k.chunk_count; i++) {
    const chunk_field& cf = k.chunk[i];
    char t;
    void* ptr = field_ptr(d, cf.f, &t);
    if (cf.type == 'r') {
      wg::free_str((char**)ptr);
      if (cf.off != 4) wg::loadCfgResources((char**)ptr, wg::le_u32(p, cf.off));
    } else if (cf.type == 'b') {
      *(uint8_t*)ptr = p[cf.off];
    } else if (cf.type == 'u') {
      *(uint32_t*)ptr = wg::le_u32(p, cf.off);
    } else {
      *(float*)ptr = wg::le_f32(p, cf.off);
    }
  }
  // Turns the user angle into the internal one. This is right once per chunk only because the loop
  // has just stored a fresh angle; without an angle_start entry in the table, each chunk would
  // turn the scale by another 90 degrees.
  d->angle_start += 90.0f;
}
// The decoder callback receives no widget kind, so each kind has its own function that fixes the
// table.
void decode_large(const uint8_t* p, void* data) { decode_fields(k_kinds[0], p, (modern_gauge_t*)data); }
void decode_small(const uint8_t* p, void* data) { decode_fields(k_kinds[1], p, (modern_gauge_t*)data); }
// The sizes must equal chunk_size in k_kinds: modern_parse checks a chunk against that one and
// then hands this one to apply_cfg.
const wg::chunk_format k_chunk_formats[2] = {{"Modern Gauge Large", 96, decode_large},
                                             {"Modern Gauge Small", 76, decode_small}};
uint8_t g_flood[2];

// Scratch space shared by all large gauges. It holds nothing between rebuilds, since each instance
// gets its own tick table copied from it, and sharing relies on everything running on the main
// loop.
gauge_tick_t g_staticticks[GAUGE_MAX_TICKS];  // the large gauge's; the small one has no ticks
// The application each widget was last initialised with, used by modern_free when an element no
// longer leads to one.
gr_application_t* g_appl[2];

// Declared early because the definition compares against k_handlers, which in turn needs the
// functions below.
int kind_of(const gr_renderext_t* e);

// Field storage: returns the address and width of a field ('b' byte, 'u' u32,
// 'f' f32, 's' text).
void* field_ptr(modern_gauge_t* d, field f, char* type) {
  *type = 'u';
  switch (f) {
    case F_VALUE: *type = 'f'; return &d->value;
    case F_TEXT: *type = 's'; return &d->text;
    case F_FONT: *type = 's'; return &d->font;
    case F_TICKS: *type = 's'; return &d->ticks;
    case F_FONT_SIZE: *type = 'b'; return &d->font_size;
    case F_ALIGN: *type = 'b'; return &d->alignment;
    case F_DECIMALS: *type = 'b'; return &d->decimals;
    case F_TICK_MODE: *type = 'b'; return &d->tick_mode;
    case F_SUBSECTIONS: *type = 'b'; return &d->subsections;
    case F_GAUGE0: case F_GAUGE1: case F_GAUGE2: return &d->gauge_colour[f - F_GAUGE0];
    case F_TEXT0: case F_TEXT1: case F_TEXT2: return &d->text_colour[f - F_TEXT0];
    case F_TICK0: case F_TICK1: case F_TICK2: return &d->tick_colour[f - F_TICK0];
    case F_LOWER_LIMIT: *type = 'b'; return &d->lower_limit;
    case F_UPPER_LIMIT: *type = 'b'; return &d->upper_limit;
    case F_LOWER_VALUE: *type = 'f'; return &d->lower_value;
    case F_UPPER_VALUE: *type = 'f'; return &d->upper_value;
    case F_LOWER_HYST: *type = 'f'; return &d->lower_hyst;
    case F_UPPER_HYST: *type = 'f'; return &d->upper_hyst;
    case F_ANGLE_START: *type = 'f'; return &d->angle_start;
    case F_ANGLE_SPAN: *type = 'f'; return &d->angle_span;
    case F_VALUE_MIN: *type = 'f'; return &d->value_min;
    case F_VALUE_MAX: *type = 'f'; return &d->value_max;
    // F_NONE and F_CFG have no storage here. modern_parse handles F_CFG before it asks for an
    // address, and no table lists F_NONE.
    default: return nullptr;
  }
}

// The small gauge has no ticks: its mapping is the one linear range.
gauge_scale_cfg_t scale_cfg(const modern_gauge_t* d, int kind) {
  // The view borrows the ticks pointer from the record, so it is built anew for each render and
  // must not outlive a change of the text.
  gauge_scale_cfg_t c = gauge_cfg_of(d);
  if (kind != 0) {
    c.ticks = nullptr;
    c.tick_mode = 0;
  }
  return c;
}

// Fixed pixel distances from the rim that do not grow with the gauge. For size 440 the centre is
// 220, major ticks run from radius 185 to 195, minor ones from 187.5 to 192.5, and labels sit at
// 205.
gauge_geom_t geom_large(const modern_gauge_t* d) {
  float c = (float)d->size * 0.5f, r = c - 35.0f;
  return {c, r, r + 10.0f, r + 2.5f, r + 7.5f, c - 15.0f};
}

void release_needle(modern_gauge_t* d, gr_rendermgr_t* r) {
  if (d->needle && r) r->image_free(r, d->needle);
  d->needle = nullptr;
}

// Without a template text this fails, and modern_render then returns -1 with level still 0, so the
// whole rebuild is tried again at the next render.
int update_format_string(modern_gauge_t* d, gr_application_t* app) {
  free(d->format);
  d->format = nullptr;
  if (!d->text) return -1;
  d->format = gauge_build_format(d->text, d->decimals);
  if (!d->format) {
    gre_app_log(app, 0, "Failed to allocate format string memory");
    return -1;
  }
  return 0;
}

// The buffer is allocated once and reused. Its 20 bytes cover the longest result of
// gauge_format_value, 18 characters and the terminator.
void update_render_text(modern_gauge_t* d, gr_application_t* app) {
  if (!d->text_buf) {
    d->text_buf = (char*)calloc(1, 20);
    if (!d->text_buf) {
      gre_app_log(app, 0, "Failed to allocate render string memory");
      d->text_len = 0;
      return;
    }
  }
  d->text_len = gauge_format_value(d->text_buf, d->format, d->value);
}

// Stores one argument and notes how much work it causes. Ids outside the widget's own run, which
// starts at 12, go to the engine's common arguments. A changed field lowers level to its k_level
// entry and counts a change for the engine.
void modern_parse(uint32_t id, void* value, gr_renderext_t* e) {
  modern_gauge_t* d = (modern_gauge_t*)e->data;
  int kind = kind_of(e);
  const modern_kind& k = k_kinds[kind];
  if (!d || id < 12 || id >= 12u + (uint32_t)k.id_count) {
    gr_renderext_common_parse(id, value, e);
    return;
  }
  field f = k.ids[id - 12];
  int changed = 0, level = k_level[f];
  if (f == F_CFG) {
    int32_t n;
    memcpy(&n, value, 4);
    // A chunk of the wrong size is logged and counts no change. The text template
    // sits where the framework expects a font (offset 4).
    int rejected = gauge_chunk_rejected(n, d->cfg, k.chunk_size);
    changed = wg::apply_cfg(k_chunk_formats[kind], n, &d->cfg, &d->text, d, &g_flood[kind]) == wg::LEVEL_LAYOUT;
    // Leaves only after apply_cfg has run, so the mismatch is still logged, but neither level nor
    // the change count moves.
    if (rejected) return;
  } else {
    char t;
    void* ptr = field_ptr(d, f, &t);
    if (t == 's') {
      wg::parse_state ps;
      wg::set_str(ps, 0, (char**)ptr, value);
      changed = ps.pending != wg::LEVEL_NONE;
    } else if (t == 'b') {
      uint8_t v = *(const uint8_t*)value;
      changed = *(uint8_t*)ptr != v;
      *(uint8_t*)ptr = v;
    } else if (t == 'u') {
      uint32_t v;
      // Copied bytewise because value is an untyped pointer with no promise of alignment.
      memcpy(&v, value, 4);
      changed = *(uint32_t*)ptr != v;
      *(uint32_t*)ptr = v;
    } else {
      float v;
      memcpy(&v, value, 4);
      // Shifted before the comparison, as the stored angle is the internal one. An argument of 45
      // is compared and kept as 135; comparing the raw 45 would report a change on every parse.
      if (f == F_ANGLE_START) v += 90.0f;
      // Written as a negated equality so that not-a-number, which equals nothing, counts as a
      // change.
      changed = !(*(float*)ptr == v);
      if (changed) *(float*)ptr = v;
    }
  }
  // The deepest request wins: a new tick text (0) followed by a new value (1) leaves level at 0.
  if (changed && level < d->level) d->level = level;
  // Only a changed argument counts a change: the engine parses every argument of a
  // control again for each render pass, and an unchanged gauge is not drawn again.
  if (changed) e->changes++;
}

// The small gauge's needle sits above the centre line for a clockwise scale and
// below it (a mirrored image) for a counter-clockwise one.
bool ccw(const modern_gauge_t* d) { return signbit(d->angle_span) || isnan(d->angle_span); }

void small_needle_geometry(modern_gauge_t* d) {
  d->needle_w = (int32_t)(57.5f * d->scale + 0.5f);
  d->needle_h = (int32_t)(102.861115f * d->scale + 0.5f);
  float k = (float)d->needle_h * 0.018633541f;
  d->needle_dx = (float)(d->size - d->needle_w - 6);
  d->needle_cx = (float)(d->needle_w + 6) - (float)d->size * 0.5f - 0.5f;
  if (!ccw(d)) {
    d->needle_dy = (float)d->size * 0.5f - ((float)d->needle_h - k);
    d->needle_cy = (float)d->needle_h - k - 0.5f;
  } else {
    d->needle_dy = (float)d->size * 0.5f - k;
    d->needle_cy = k;
  }
}

// Sets the opacity, 0 to 255, for the drawing that follows. It stays in force until draw_disable
// with the same 2, so each use needs that call before opaque drawing goes on.
void set_alpha(gr_rendermgr_t* r, uint32_t a) { r->draw_enable(r, 2, &a, 4); }

// The value text inside the square shrunk by inset; -1 only for a text that
// cannot be measured.
int draw_value_text(gr_rendermgr_t* r, gr_control_t* c, modern_gauge_t* d, const wg::clip_frame& clip, int x1,
                    int y1, int inset, const char* widget) {
  if (d->text_len == 0) return 0;
  gr_application_t* app = c->app;
  gr_font_desc_t desc;
  gr_resource_ref_t* ref = nullptr;
  // A font that cannot be had skips the text but does not fail the render.
  if (wg::get_font(widget, c, &desc, d->font, d->font_size, d->text_colour[d->area], &ref) != 0) return 0;
  // Rectangle corners are inclusive, hence the -1 here and the +1 when width and height are taken
  // back.
  gr_rect_t box = {(int16_t)(x1 + inset), (int16_t)(y1 + inset), (int16_t)(x1 + d->size - 1 - inset),
                   (int16_t)(y1 + d->size - 1 - inset)};
  int bw = box.x2 - box.x1 + 1, bh = box.y2 - box.y1 + 1;
  gr_rect_t vis;
  int rc = 0;
  if (bw > 0 && bh > 0 && gr_rect_clip(&box, &clip.saved, &vis)) {
    gr_extent_line_t ext = {0, 0};
    if (r->extent_text(r, d->text_buf, d->text_len, &desc, &ext) < 0) {
      gre_app_log(app, 0, "Failed to get text extent for %s title %s", widget, d->text_buf);
      rc = -1;
    } else {
      uint32_t info[4] = {0, 0, 0, 0};
      r->font_get_info(r, desc.font, info);
      int fh = (int)info[0], tw = ext.width;
      int voff = (bh - fh) / 2;
      // Alignment 1 is left, 2 centred, anything else right. A text 40 wide in a box of 100 starts
      // at 0, 30 or 60.
      int hoff = d->alignment == 1 ? 0 : d->alignment == 2 ? (bw - tw) / 2 : bw - tw;
      r->add_clip(r, &vis);
      r->draw_text(r, box.x1 + hoff, box.y1 + voff, d->text_buf, d->text_len, &desc);
    }
  }
  // Reached after a failed measurement too, so a font that was obtained is given back on both
  // paths.
  wg::release_font(c, &ref, &desc);
  return rc;
}

// Keeps the image until release_needle drops it. Size and direction choose the image, and a change
// of either sets level to 0, which releases it before this runs again.
int load_needle(modern_gauge_t* d, int kind, gr_rendermgr_t* r, gr_application_t* app) {
  if (d->needle) return 0;
  const char* file = kind == 0 ? "needle_large.png" : ccw(d) ? "needle_ccw.png" : "needle_cw.png";
  d->needle = gauge_image_create(r, app, "images/ModernGauge/", file, nullptr, d->needle_w, d->needle_h);
  return d->needle ? 0 : -1;
}

// Brings the derived state up to date as far as level asks, then draws from back to front: ticks,
// track, value arc, shadow, needle, text. Returns 0 also when there is nothing to draw and -1 on
// failure. The change count is cleared only after a complete drawing, so an early return leaves it
// standing.
int modern_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* e) {
  modern_gauge_t* d = (modern_gauge_t*)e->data;
  if (!d || !c || !r) return -1;
  if (e->alpha == 0 || e->rotation != 0.0f) return 0;
  int kind = kind_of(e);
  const modern_kind& k = k_kinds[kind];
  gr_application_t* app = c->app;
  int x1, y1, w, h;
  if (!gauge_box(c, e, &x1, &y1, &w, &h)) return 0;
  if (gauge_resize(&d->width, &d->height, &d->size, w, h)) {
    if (kind == 0) {
      // The large needle is centred vertically and ends 35 pixels from the right rim. Size 440
      // gives an image of 110 x 6 at (295, 217) with the turning point (-75.5, 2.5), which lands
      // at 219.5 on both axes.
      d->scale = (float)(d->size - 80) / 360.0f;
      d->needle_w = (int32_t)(110.0f * d->scale + 0.5f);
      d->needle_h = (int32_t)(6.0f * d->scale + 0.5f);
      d->needle_dx = (float)(d->size - d->needle_w - 35);
      d->needle_dy = (float)(d->size - d->needle_h) * 0.5f;
      d->needle_cx = (float)(d->needle_w + 35) - (float)d->size * 0.5f - 0.5f;
      d->needle_cy = (float)d->needle_h * 0.5f - 0.5f;
    } else {
      d->scale = (float)(d->size - 10) / 230.0f;
      small_needle_geometry(d);
    }
    d->level = 0;
  }
  // A square no larger than the fixed margin leaves no room for the arcs.
  if (!(d->scale > 0.0f)) return 0;
  gauge_scale_cfg_t cfg = scale_cfg(d, kind);
  if (d->level == 0) {
    release_needle(d, r);
    gauge_update_limits(&d->sc, &cfg, 0);
    if (kind == 0) {
      gauge_geom_t g = geom_large(d);
      // On failure level stays 0, so the next render starts the rebuild over.
      if (gauge_update_tick_data(&d->sc, &cfg, &g, g_staticticks, app, k.prefix) != 0) return -1;
      gauge_update_num_points_in_area(&d->sc, &cfg);
    } else {
      // Needed besides the call at a resize: a new angle_span can reverse the direction while the
      // size stays the same.
      small_needle_geometry(d);
      // The two zeros are range and inv, which the next call fills in. A scale of 0 to 100 over
      // 270 degrees from 135 then maps 50 to 270.
      d->range = {d->angle_start, d->value_min, d->value_max, 0, d->angle_span, 0};
      update_range_t_fields_range_and_inv(&d->range);
    }
    if (update_format_string(d, app) != 0) return -1;
    d->level = 1;
  }
  if (d->level == 1) {
    // Takes the real value, not the clamped one below, and passes the old area in for the
    // hysteresis.
    d->area = gauge_update_color_area(&d->sc, &cfg, d->area, d->value);
    update_render_text(d, app);
    d->level = 2;
  }
  // Needle and arcs stop at the ends of the scale; the text shows the real value.
  float v = isnan(d->value) ? d->value_min : d->value;
  if (v < d->value_min) v = d->value_min;
  if (v > d->value_max) v = d->value_max;
  float theta;
  if (kind == 0) {
    theta = gauge_find_angle_of_value(&d->sc, &cfg, v);
  } else {
    theta = d->range.angle0 + (v - d->range.lo) * d->range.span * d->range.inv;
  }

  gr_rect_t square = {(int16_t)x1, (int16_t)y1, (int16_t)(x1 + d->size - 1), (int16_t)(y1 + d->size - 1)};
  wg::clip_frame clip;
  if (!clip.begin(r, c, square)) return 0;
  float half = (float)d->size * 0.5f, cx = (float)x1 + half, cy = (float)y1 + half;
  float s = signbit(d->angle_span) ? -1.0f : 1.0f;
  float start = d->angle_start;
  if (kind == 0) {
    gauge_geom_t g = geom_large(d);
    gauge_draw_ticks(r, c, &d->sc, &cfg, &g, x1, y1, d->tick_colour, d->font, k.name);
    float ring = (float)(d->size - 80);
    uint32_t lw = gauge_width_u32(55.0f * d->scale);
    set_alpha(r, 160);
    // The track runs from a full turn past the start back to the needle, covering just what the
    // value arc leaves free. With start 135 and needle 270 it spans 495 to 270, so the translucent
    // track never lies under the coloured arc.
    gauge_draw_arc(r, cx, cy, ring * 0.5f, 0x121212, start + 360.0f * s, theta, lw, 160);
    set_alpha(r, 255);
    if (theta != start) {
      gauge_draw_arc(r, cx, cy, ring * 0.5f, d->gauge_colour[d->area], start, theta, lw, 255);
      // Its radius, half the size less 35, is where the tick lines begin in geom_large.
      gauge_draw_arc(r, cx, cy, (float)(d->size - 70) * 0.5f, 0xFFFFFF, start, theta, 2, 255);
    }
    set_alpha(r, 38);
    float shadow = 317.0f * d->scale;
    // The ring is as wide as the distance from its own radius to the ring's radius less the arc
    // width. At scale 1 that is 158.5 - (180 - 55) = 33.5, truncated to 33.
    gauge_draw_arc(r, cx, cy, shadow * 0.5f, 0x000000, 0.0f, 360.0f,
                   gauge_width_u32((shadow - (ring - 110.0f * d->scale)) * 0.5f), 38);
    r->draw_disable(r, 2);
  } else {
    float ring = (float)(d->size - 10);
    uint32_t lw = gauge_width_u32(35.0f * d->scale);
    set_alpha(r, 160);
    gauge_draw_arc(r, cx, cy, ring * 0.5f, 0x121212, start + 360.0f * s, theta, lw, 160);
    r->draw_disable(r, 2);
    if (theta != start) gauge_draw_arc(r, cx, cy, ring * 0.5f, d->gauge_colour[d->area], start, theta, lw, 255);
  }
  if (load_needle(d, kind, r, app) != 0) {
    // The clip frame is open from here back to begin, so this failure path has to end it as well.
    clip.end();
    return -1;
  }
  // Mode 3 turns the image by theta about the needle's turning point. It is switched off right
  // after the draw so that later drawing is not turned.
  r->draw_enable(r, 3, &theta, 4);
  r->draw_image(r, d->needle, (float)x1 + d->needle_dx, (float)y1 + d->needle_dy, d->needle_w, d->needle_h,
                d->needle_cx, d->needle_cy);
  r->draw_disable(r, 3);
  if (kind == 1) {
    float ring = (float)(d->size - 10);
    // The part of the circle outside the scale: 495 to 405 for start 135 and span 270. Drawn after
    // the needle, it hides what reaches into the gap. A full-circle scale has no gap and skips it.
    float gap_from = start + 360.0f * s, gap_to = start + d->angle_span;
    if (gap_from != gap_to)
      gauge_draw_arc(r, cx, cy, ring * 0.5f, 0x121212, gap_from, gap_to, gauge_width_u32(35.0f * d->scale), 255);
    set_alpha(r, 38);
    float shadow = 202.0f * d->scale;
    gauge_draw_arc(r, cx, cy, shadow * 0.5f, 0x000000, 0.0f, 360.0f,
                   gauge_width_u32((shadow - (ring - 70.0f * d->scale)) * 0.5f), 38);
    r->draw_disable(r, 2);
  }
  // Shrinks the text box to the hole inside the value arc. At scale 1 the large gauge gets 95, a
  // box of 440 - 190 = 250 pixels; the small one 40, a box of 160.
  int inset = kind == 0 ? (int)(40.5f + 55.0f * d->scale) : (int)(5.5f + 35.0f * d->scale);
  int rc = draw_value_text(r, c, d, clip, x1, y1, inset, k.name);
  clip.end();
  if (rc != 0) return -1;
  e->changes = 0;
  return 0;
}

int modern_noop(gr_rendermgr_t*, gr_control_t*, gr_renderext_t*) { return 0; }

// Copies the record whole, then replaces each owned pointer, as two instances would otherwise free
// the same memory. Texts are duplicated; format, text buffer, needle and scale tables are dropped
// and built again because level is 0. The target must own nothing beforehand, since its pointers
// are overwritten without being freed.
void modern_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  modern_gauge_t* nd = (modern_gauge_t*)dst->data;
  const modern_gauge_t* od = (const modern_gauge_t*)src->data;
  if (!nd || !od) return;
  *nd = *od;
  nd->text = od->text ? strdup(od->text) : nullptr;
  nd->font = od->font ? strdup(od->font) : nullptr;
  nd->ticks = od->ticks ? strdup(od->ticks) : nullptr;
  nd->format = nullptr;
  nd->text_buf = nullptr;
  nd->text_len = 0;
  nd->level = 0;
  nd->needle = nullptr;
  gauge_scale_forget(&nd->sc);
}

void modern_free(gr_renderext_t* e) {
  modern_gauge_t* d = (modern_gauge_t*)e->data;
  if (!d) return;
  int kind = kind_of(e);
  gauge_free_ticks(&d->sc);
  // The image goes back through the render manager, looked up from the element's application or,
  // when the element has none, from the one stored at init.
  release_needle(d, wg::render_of(e->control && e->control->app ? e->control->app : g_appl[kind]));
  free(d->font);
  free(d->text);
  free(d->ticks);
  free(d->format);
  free(d->text_buf);
  d->font = d->text = d->ticks = d->format = d->text_buf = nullptr;
}

// Both widgets share every function; only the name, the argument table and the entry's address
// differ, and kind_of relies on that address.
const gr_renderext_handler_t k_handlers[2] = {
    {"Modern Gauge Large", sizeof(modern_gauge_t), k_args_large, modern_parse, modern_render, modern_noop,
     modern_noop, modern_copy, modern_free, nullptr, {nullptr, nullptr}},
    {"Modern Gauge Small", sizeof(modern_gauge_t), k_args_small, modern_parse, modern_render, modern_noop,
     modern_noop, modern_copy, modern_free, nullptr, {nullptr, nullptr}},
};

// Tells the widgets apart by handler address, so elements must point at the k_handlers entry
// itself. Anything else, null included, counts as the large gauge.
int kind_of(const gr_renderext_t* e) { return e && e->handler == &k_handlers[1] ? 1 : 0; }

int init_kind(int kind, gr_application_t* app) {
  wg::register_handler(app, &k_handlers[kind], kind == 0 ? k_args_large : k_args_small, 13);
  g_appl[kind] = app;
  return 0;
}

int init_large(gr_application_t* app, const char*, void*) { return init_kind(0, app); }
int init_small(gr_application_t* app, const char*, void*) { return init_kind(1, app); }
void fini_noop(gr_application_t*, void*) {}

}  // namespace

extern "C" int gre_plugin_modern_gauge_large(gr_plugin_info_t* info) {
  return wg::plugin_info(info, "Modern Gauge Large", init_large, fini_noop);
}

extern "C" int gre_plugin_modern_gauge_small(gr_plugin_info_t* info) {
  return wg::plugin_info(info, "Modern Gauge Small", init_small, fini_noop);
}
