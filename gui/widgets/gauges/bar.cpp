// "Common Horizontal Bar" and "Common Vertical Bar": a value shown as 14-pixel
// blocks spaced 20 pixels apart that light up from one end of a track (or as a
// continuous fill), with an optional title, a scale of ticks beside the track and
// a plain or shiny frame. One implementation: the layout is computed along the
// track ("along") and across it ("across"), and the vertical bar only exchanges
// the axes when it talks to the render manager.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "gui/widgets/gauges/gauges.h"
#include "gui/widgets/widgets.h"

namespace {

// A colour selector runs from 1 to 7 and indexes this table and the two below as selector - 1, so
// the three must keep the same order. The name here becomes part of the image file name.
const char* const k_names[7] = {"white", "red", "yellow", "orange", "green", "blue", "violet"};
const uint32_t k_tick_colour[7] = {0xFFFFFF, 0xFF0000, 0xFFDE00, 0xFF7200, 0x4EEC00, 0x00B4FF, 0xBA0065};
const uint32_t k_block_colour[7] = {0x2C2C2C, 0x370303, 0x2C2802, 0x2C1C02, 0x082208, 0x0A1E2C, 0x220817};

// The last field decode_chunk reads is the four-byte value_max at offset 80, hence 84 bytes.
#define BAR_CHUNK_SIZE 84

// What differs between the two widgets. Entry 0 is horizontal and entry 1 vertical, the same
// numbering kind_of returns and the other two-element tables use.
struct bar_kind {
  const char* name;
  const char* prefix;
  bool vertical;
  const char* block_suffix;
  const char* focus_suffix;
  const char* fill_suffix;
  const char* shine_suffix;
};

const bar_kind k_kinds[2] = {
    {"Common Horizontal Bar", "Common Horizontal Bar: ", false, "_fill.9.png", "_mark.9.png", "_fill_v.9.png",
     "_shine_top.png"},
    {"Common Vertical Bar", "Common Vertical Bar: ", true, "_fill_v.9.png", "_mark_v.9.png", "_fill.9.png",
     "_shine_left.png"},
};

// Instance data, in three parts: argument values, results cached by bar_render, and the
// configuration block that decode_chunk fills. The strings and the shine images belong to the
// instance, so bar_copy and bar_free must deal with any pointer added here.
struct bar_t {
  float value;
  char* render_title;
  uint8_t tick_pos, tick_mode;
  int32_t title_len;
  // Index 0 to 2 of the lower, normal or upper colour for the current value. It picks the title
  // colour, the shine image and the colour of a continuous fill.
  int32_t area;
  // How much of the cached data is current: 0 means the layout must be redone, 1 that just the
  // colour area is stale, 2 that bar_render can draw at once.
  int32_t level;
  // One per colour area, created when first drawn. Their size follows the track length, so they
  // cannot be shared between instances and are dropped at every new layout.
  void* shine[3];
  // Set once tiles fits the present inner_thick, and cleared by a new layout.
  uint8_t tiles_cut;
  wg::tile_set tiles;
  int16_t width, height;
  int16_t title_ext, scale_off, scale_ext, bar_off;
  int16_t length, thickness, inner_off, inner_thick;
  gauge_scale_t sc;
  // Blocks in the lower, normal and upper area, counted from the start of the track. Their sum is
  // the number of blocks that fit.
  int32_t blocks[3];
  // configuration block
  int32_t cfg;
  char* font;
  char* ticks;
  uint8_t is_modern, subsections, style, orientation, title_alignment;
  int32_t bar_sel[3], tick_sel[3];
  uint32_t title_colour[3];
  uint8_t lower_limit, upper_limit;
  float lower_value, upper_value, lower_hyst, upper_hyst;
  float value_min, value_max;
};

// Images shared by all instances of a widget type, per colour selector.
struct shared_images {
  // Indexed by selector - 1 and loaded on first use. A null entry means not loaded yet, and
  // fini_kind frees them.
  void* block[7];
  void* focus[7];
  void* fill[7];
};
shared_images g_images[2];
gauge_tick_t g_staticticks[2][GAUGE_MAX_TICKS];
// The application that last initialised each widget type, which bar_free falls back on for an
// instance without a control.
gr_application_t* g_appl[2];

// The ids must match the cases in bar_parse, and the entry with the null name ends the table.
#define BAR_ARGS                                                                                     \
  {GR_RENDEREXT_COMMON_ARGS,                                                                         \
   {12, "value", "4f1"},           {13, "render_title", "1s0"},    {14, "tick_pos", "1u1"},           \
   {15, "tick_mode", "1u1"},       {16, "cfg", "4s1"},             {17, "font", "1s0"},               \
   {18, "ticks", "1s0"},           {19, "is_modern", "1u1"},       {20, "subsections", "1u1"},        \
   {21, "style", "1u1"},           {22, "orientation", "1u1"},     {23, "title_alignment", "1u1"},    \
   {24, "lower_bar", "4s1"},       {25, "color_bar", "4s1"},       {26, "upper_bar", "4s1"},          \
   {27, "lower_tick", "4s1"},      {28, "color_tick", "4s1"},      {29, "upper_tick", "4s1"},         \
   {30, "lower_title", "4s1"},     {31, "color_title", "4s1"},     {32, "upper_title", "4s1"},        \
   {33, "lower_limit", "1u1"},     {34, "upper_limit", "1u1"},     {35, "lower_value", "4f1"},        \
   {36, "upper_value", "4f1"},     {37, "lower_hyst", "4f1"},      {38, "upper_hyst", "4f1"},         \
   {39, "value_min", "4f1"},       {40, "value_max", "4f1"},       {0, nullptr, nullptr}}

// One table per widget: an optimised boot ends each after "cfg".
gr_arg_def_t k_args[2][42] = {BAR_ARGS, BAR_ARGS};

// Declared early because the answer depends on the address of k_handlers, which can be defined
// only after the functions it lists.
int kind_of(const gr_renderext_t* e);
// Guards each use of sel - 1 as a table index; selectors come from arguments or chunk data and may
// hold any number.
bool valid(int32_t sel) { return sel >= 1 && sel <= 7; }

gauge_scale_cfg_t scale_cfg(const bar_t* d) { return gauge_cfg_of(d); }

// A rectangle given along and across the track, in screen axes.
gr_rect_t rect_of(bool vertical, int a1, int b1, int a2, int b2) {
  // For example along 10 to 89 and across 0 to 39 becomes x 0 to 39, y 10 to 89 on the vertical
  // bar.
  if (vertical) return {(int16_t)b1, (int16_t)a1, (int16_t)b2, (int16_t)a2};
  return {(int16_t)a1, (int16_t)b1, (int16_t)a2, (int16_t)b2};
}

void translate(gr_rendermgr_t* r, bool vertical, int along, int across) {
  if (vertical) r->add_translation(r, across, along);
  else r->add_translation(r, along, across);
}
// Takes back what translate added. The drawing loops add many small steps and undo them with one
// call, so they must pass the exact sum.
void untranslate(gr_rendermgr_t* r, bool vertical, int along, int across) {
  if (vertical) r->rem_translation(r, across, along);
  else r->rem_translation(r, along, across);
}

// Value to pixel along the track; not-a-number shows as value_min.
float find_pos_of_value(const bar_t* d, float v) {
  // This has to come first: comparisons with not-a-number are false, so it would slip through both
  // range tests below.
  if (isnan(v)) v = d->value_min;
  // Outside the range the result is infinite, on the side where the value would lie. Callers test
  // for that or pass the result through trunc_pos before converting it to an integer.
  if (v < d->value_min) return d->orientation == 0 ? -INFINITY : INFINITY;
  if (v > d->value_max) return d->orientation == 0 ? INFINITY : -INFINITY;
  const gauge_scale_t* s = &d->sc;
  if (d->tick_mode == 3) {
    // Mode 3 is piecewise linear. The first range whose upper end is not below v is used, so a
    // value on a boundary belongs to the earlier range.
    for (int i = 0; i < s->range_count; i++)
      if (!(s->ranges[i].hi < v)) return s->ranges[i].angle0 + (v - s->ranges[i].lo) * s->ranges[i].span * s->ranges[i].inv;
    return -1.0f;
  }
  if (s->range_count < 1) return 0.0f;
  const range_t* r = &s->ranges[0];
  return r->angle0 + (v - r->lo) * r->span * r->inv;
}

// Truncation of a pixel position kept within reach of the track.
int trunc_pos(float p, int length) {
  // Converting not-a-number, an infinity or a huge float to int is undefined, so those cases are
  // settled before the cast. With length 180 plus infinity becomes 220 and minus infinity -40.
  if (isnan(p)) return 0;
  if (p < -40.0f) return -40;
  if (p > (float)length + 40.0f) return length + 40;
  return (int)p;
}

// Stacks title, scale and bar across the track. For a horizontal bar 200 by 100 with a title,
// tick_pos 1 and a 30-pixel scale: length 180, thickness 45, scale at 25, bar at 55, inner part at
// 62 and 31 thick. With tick_pos 2 the bar is at 25 and the scale at 70. A small control gives
// zero or negative sizes, which bar_render tests before drawing.
void update_layout(bar_t* d, bool vertical) {
  int W = vertical ? d->height : d->width;   // along
  int H = vertical ? d->width : d->height;   // across
  d->title_ext = d->title_len ? 25 : 0;
  // Mode 1 draws ticks without labels, so it gets by with half the strip.
  d->scale_ext = d->tick_pos == 0 ? 0 : d->tick_mode == 1 ? 15 : 30;
  // Ten pixels stay free at each end of the track; bar_render, draw_ticks and draw_title add the
  // same 10 when they place things.
  d->length = (int16_t)(W - 20);
  d->thickness = (int16_t)(H - d->title_ext - d->scale_ext);
  if (d->tick_pos == 0) {
    d->bar_off = d->title_ext;
    d->scale_off = 0;
  } else if (d->tick_pos == 1) {
    d->scale_off = d->title_ext;
    d->bar_off = (int16_t)(d->title_ext + d->scale_ext);
  } else {
    d->bar_off = d->title_ext;
    d->scale_off = (int16_t)(d->title_ext + d->thickness);
  }
  // The frame takes 7 pixels on both sides, so the inner part is 14 thinner than the bar.
  d->inner_off = (int16_t)(d->bar_off + 7);
  d->inner_thick = (int16_t)(d->thickness - 14);
}

// Needs the length and scale_ext from update_layout. Returns non-zero on failure, which leaves
// level at 0, so the next render tries again.
int update_tick_data(bar_t* d, int kind, gr_application_t* app) {
  const bar_kind& k = k_kinds[kind];
  gauge_scale_t* s = &d->sc;
  gauge_scale_cfg_t cfg = scale_cfg(d);
  int n = gauge_load_ticks(s, &cfg, GAUGE_FIELD0_PERCENT, g_staticticks[kind], app, k.prefix);
  if (n < 0) return -1;
  int len = d->length;
  int sub = d->subsections > 1 ? d->subsections : 1;
  if (n >= 1) {
    for (int i = 0; i < n; i++) {
      // The loaded tick holds a percentage in angle, overwritten here by its pixel position. With
      // length 180, 25 percent becomes 45, or 134 when the orientation is reversed. Converting
      // twice would be wrong, so the ticks are loaded anew for each layout.
      float pct = s->ticks[i].angle;
      s->ticks[i].angle = d->orientation == 0 ? pct * (float)len * 0.01f : (float)(len - 1) - pct * (float)len * 0.01f;
    }
    if (d->tick_pos != 0) {
      int ext = d->scale_ext;
      // Long strokes are 12 pixels and short ones 5.5. With the scale before the bar they end at
      // the strip's far edge, next to the bar (17 to 29 in a 30-pixel strip); otherwise they start
      // at 0, which is then the bar's side.
      float maj1 = d->tick_pos == 1 ? (float)ext - 13 : 0, maj2 = d->tick_pos == 1 ? (float)ext - 1 : 12;
      float min1 = d->tick_pos == 1 ? (float)ext - 6.5f : 0, min2 = d->tick_pos == 1 ? (float)ext - 1 : 5.5f;
      bool v = k_kinds[kind].vertical;
      gauge_line_t* l = s->lines;
      auto put = [&](float a, float b1, float b2) {
        *l++ = v ? gauge_line_t{b1, a, b2, a} : gauge_line_t{a, b1, a, b2};
      };
      // Lines are stored in tick order: the first long one, then for each gap sub - 1 short ones
      // and the next long one. Three ticks with 5 subsections make 1 + 2 * 5 = 11 lines, the count
      // update_num_points_and_blocks_in_area works out again.
      put(s->ticks[0].angle, maj1, maj2);
      for (int i = 1; i < n; i++) {
        float p0 = s->ticks[i - 1].angle, p1 = s->ticks[i].angle;
        for (int j = 1; j < sub; j++) put(p0 + (float)j * (p1 - p0) / (float)sub, min1, min2);
        put(p1, maj1, maj2);
      }
    }
  }
  // A reversed bar starts at the last pixel and has a negative span, so positions fall as values
  // rise. For length 180 the four numbers are 0, 179, 0, 180 or 179, 0, 179, -180.
  bool o0 = d->orientation == 0;
  return gauge_build_ranges(s, &cfg, d->tick_mode == 3, o0 ? 0.0f : (float)(len - 1), o0 ? (float)(len - 1) : 0.0f,
                            o0 ? 0.0f : (float)(len - 1), o0 ? (float)len : -(float)len);
}

// Splits the tick lines and the blocks among the three colour areas. Needs the effective limits,
// the layout and the ranges, so it runs last in the layout step.
void update_num_points_and_blocks_in_area(bar_t* d, bool vertical) {
  gauge_scale_t* s = &d->sc;
  float pu = find_pos_of_value(d, s->upper_eff), pl = find_pos_of_value(d, s->lower_eff);
  // An infinite limit is pushed past its own end of the track whatever its sign, so that no line
  // or block falls in that area.
  if (isinf(s->upper_eff)) pu = d->orientation == 0 ? INFINITY : -INFINITY;
  if (isinf(s->lower_eff)) pl = d->orientation == 0 ? -INFINITY : INFINITY;
  int32_t* c = s->lines_per_area;
  c[0] = c[1] = c[2] = 0;
  int nlines = s->tick_count ? 1 + (s->tick_count - 1) * (d->subsections > 1 ? d->subsections : 1) : 0;
  for (int i = 0; i < nlines; i++) {
    float a = vertical ? s->lines[i].y1 : s->lines[i].x1;
    // The upper limit is tested first and wins where the two meet or cross. draw_ticks takes these
    // counts as consecutive runs of the line array.
    if (d->orientation == 0) c[a >= pu ? 2 : a <= pl ? 0 : 1]++;
    else c[a <= pu ? 2 : a >= pl ? 0 : 1]++;
  }
  d->blocks[0] = d->blocks[1] = d->blocks[2] = 0;
  int len = d->length;
  if (len < 14) return;
  // The last block needs no 6-pixel gap after it, so 6 is added before dividing by the spacing:
  // length 14 holds one block, 180 holds nine (the last ends at pixel 173).
  int n = (len + 6) / 20;
  // Mirrored into distances from the start of the bar, so the rest serves both orientations.
  if (d->orientation != 0) {
    pl = (float)(len - 1) - pl;
    pu = (float)(len - 1) - pu;
  }
  // The upper limit lies below value_min: the whole track is upper area.
  if (pu == -INFINITY) {
    d->blocks[2] = n;
    return;
  }
  // Only blocks that end before the limit stay out of the upper area. With length 180 and pu 134,
  // (134 + 6) / 20 = 7 blocks stay out and 2 of the 9 are upper.
  if (pu < (float)(len - 1)) d->blocks[2] = n - (trunc_pos(pu, len) + 6) / 20;
  if (d->blocks[2] < 0) d->blocks[2] = 0;
  if (d->blocks[2] > n) d->blocks[2] = n;
  // Below 14 not even the first block lies wholly under the lower limit. With pl 45, (45 + 6) / 20
  // = 2 blocks are lower. The count is capped at what the upper area left, so the normal area
  // never goes negative.
  if (pl >= 14.0f) {
    int b = pl > (float)len ? n : (trunc_pos(pl, len) + 6) / 20;  // beyond the track: every block
    d->blocks[0] = b < n - d->blocks[2] ? b : n - d->blocks[2];
  }
  d->blocks[1] = n - d->blocks[0] - d->blocks[2];
}

// Without a render manager the pointers are just dropped.
void free_shine(bar_t* d, gr_rendermgr_t* r) {
  for (void*& im : d->shine) {
    if (im && r) r->image_free(r, im);
    im = nullptr;
  }
}

// sel must have passed valid, since it indexes the name table directly.
void* create_image(gr_rendermgr_t* r, gr_application_t* app, int sel, const char* suffix, int w, int h) {
  return gauge_image_create(r, app, "images/CommonBar/", k_names[sel - 1], suffix, w, h);
}

// Loads what one area is about to draw: the fill image for a continuous bar, otherwise the
// ordinary block, the last-block image or both. Shared images already present are reused. Returns
// -1 if an image or the tile set cannot be made.
int check_or_load_static_images(bar_t* d, int kind, gr_rendermgr_t* r, gr_application_t* app, int s, bool block,
                                bool last) {
  shared_images& im = g_images[kind];
  const bar_kind& k = k_kinds[kind];
  if (d->style != 0) {
    if (!im.fill[s - 1]) im.fill[s - 1] = create_image(r, app, s, k.fill_suffix, 0, 0);
    return im.fill[s - 1] ? 0 : -1;
  }
  void* made = nullptr;
  if (block && !im.block[s - 1]) {
    if (!(im.block[s - 1] = create_image(r, app, s, k.block_suffix, 0, 0))) return -1;
    made = im.block[s - 1];
  }
  if (last && !im.focus[s - 1]) {
    if (!(im.focus[s - 1] = create_image(r, app, s, k.focus_suffix, 0, 0))) return -1;
    made = im.focus[s - 1];
  }
  if (!d->tiles_cut) {
    void* src = made;
    // Nothing was loaded just now, perhaps because another instance had done it, so any loaded
    // block image serves as the source for cutting the tiles. The one tile set is then used for
    // block and last-block images of every colour.
    for (int i = 0; !src && i < 7; i++) src = im.block[i] ? im.block[i] : im.focus[i];
    if (!src) return -1;
    int W = k.vertical ? d->inner_thick : 14, H = k.vertical ? 14 : d->inner_thick;
    if (wg::update_surfaces(r, src, &d->tiles, W, H) != 0) return -1;
    d->tiles_cut = 1;
  }
  return 0;
}

// Unlit blocks, from the block farthest from the start towards it.
void draw_bar_background(bar_t* d, bool vertical, gr_rendermgr_t* r, const gr_rect_t& track, int n) {
  if (n <= 0) return;
  // rr is the space left beyond the last block. With length 180 it is 6, so the farthest block
  // starts at 160, or at 6 when the orientation is reversed.
  int len = d->length, rr = (len + 6) % 20;
  int x0 = d->orientation == 0 ? len - rr - 14 : rr, step = d->orientation == 0 ? -20 : 20;
  int base_a = vertical ? track.y1 : track.x1, base_b = vertical ? track.x1 : track.y1;
  // Running total of the moves along the track, so a single untranslate at the end undoes them.
  int at = x0;
  translate(r, vertical, base_a + at, base_b);
  // The upper area lies at the far end, so the areas are walked backwards until n unlit blocks are
  // drawn.
  for (int area = 2; area >= 0 && n > 0; area--) {
    int32_t sel = d->bar_sel[area];
    if (!valid(sel)) continue;
    for (int b = 0; b < d->blocks[area] && n > 0; b++, n--) {
      gr_rect_t cell = rect_of(vertical, 0, 0, 13, d->inner_thick - 1);
      r->draw_fill(r, &cell, k_block_colour[sel - 1]);
      translate(r, vertical, step, 0);
      at += step;
    }
  }
  untranslate(r, vertical, base_a + at, base_b);
}

// Lit blocks from the start; the last one with the last-block image.
int draw_bar_foreground_blocks(bar_t* d, int kind, gr_rendermgr_t* r, gr_application_t* app, const gr_rect_t& track,
                               int m) {
  if (m < 0) return 0;
  bool vertical = k_kinds[kind].vertical;
  int x0 = d->orientation == 0 ? 0 : d->length - 14, step = d->orientation == 0 ? 20 : -20;
  int base_a = vertical ? track.y1 : track.x1, base_b = vertical ? track.x1 : track.y1;
  int at = x0;
  translate(r, vertical, base_a + at, base_b);
  int rc = 0;
  for (int area = 0; area < 3 && rc == 0; area++) {
    int32_t s = d->bar_sel[area];
    if (!valid(s)) continue;
    // The last lit block is in this area when the m blocks still to draw fit in it. With 4 lit and
    // areas of 2, 5 and 2 blocks, the first area needs just ordinary blocks, and the second,
    // reached with m = 2, needs both images.
    if (check_or_load_static_images(d, kind, r, app, s, m > 0, m <= d->blocks[area]) != 0) {
      rc = -1;
      break;
    }
    for (int b = 0; b < d->blocks[area] && m > 0; b++) {
      // Counted down before the choice, so m is 0 exactly for the last lit block.
      m--;
      void* img = m == 0 ? g_images[kind].focus[s - 1] : g_images[kind].block[s - 1];
      wg::draw_nine_patch(r, img, &d->tiles, 0, 0);
      translate(r, vertical, step, 0);
      at += step;
    }
  }
  // Reached after a failed load too, since the loop is left with break; returning from inside it
  // would leave the translation in place.
  untranslate(r, vertical, base_a + at, base_b);
  return rc;
}

int draw_bar_foreground_filled(bar_t* d, int kind, gr_rendermgr_t* r, gr_application_t* app, const gr_rect_t& track,
                               const wg::clip_frame& clip, int p) {
  bool vertical = k_kinds[kind].vertical;
  gr_rect_t visible;
  if (!gr_rect_clip(&track, &clip.saved, &visible)) return 0;
  int a1 = vertical ? track.y1 : track.x1, a2 = vertical ? track.y2 : track.x2;
  int b1 = vertical ? track.x1 : track.y1, b2 = vertical ? track.x2 : track.y2;
  // p is a position on the track, so a reversed bar is lit from p to the far edge.
  gr_rect_t lit = d->orientation == 0 ? rect_of(vertical, a1, b1, a1 + p, b2) : rect_of(vertical, a1 + p, b1, a2, b2);
  gr_rect_t part;
  if (!gr_rect_clip(&lit, &visible, &part)) return 0;
  // The picture below is stretched over the full track and cut off by this clip, so its shading
  // stays put while the value moves. bar_render ends the clip frame even when this function fails.
  r->add_clip(r, &part);
  int32_t s = d->bar_sel[d->area];
  if (!valid(s)) return -1;
  if (check_or_load_static_images(d, kind, r, app, s, false, false) != 0) return -1;
  void* surface = nullptr;
  if (r->image_get_attr(r, g_images[kind].fill[s - 1], 3, &surface, sizeof surface) != 0) return -1;
  r->add_translation(r, track.x1, track.y1);
  // A strip one pixel wide and 88 long, stretched both along and across the track.
  gr_rect_t src = vertical ? gr_rect_t{1, 1, 1, 88} : gr_rect_t{1, 1, 88, 1};
  gr_rect_t dst = rect_of(vertical, 0, 0, d->length - 1, d->inner_thick - 1);
  r->draw_blit(r, surface, &src, nullptr, &dst);
  r->rem_translation(r, track.x1, track.y1);
  return 0;
}

void draw_ticks(bar_t* d, int kind, gr_rendermgr_t* r, gr_control_t* c, const gr_rect_t& strip) {
  bool vertical = k_kinds[kind].vertical;
  // Tick positions count from the start of the track, which lies 10 pixels inside the strip.
  int tx = vertical ? strip.x1 : strip.x1 + 10, ty = vertical ? strip.y1 + 10 : strip.y1;
  r->add_translation(r, tx, ty);
  const gauge_scale_t* s = &d->sc;
  int pos = 0;
  for (int a = 0; a < 3; a++) {
    int n = s->lines_per_area[a];
    if (n && valid(d->tick_sel[a]))
      gauge_draw_lines(r, &s->lines[pos].x1, n, 2.0f, k_tick_colour[d->tick_sel[a] - 1], 255);
    // Moves on even if the area was not drawn, or the next area would start at the wrong line.
    pos += n;
  }
  if (d->tick_mode != 1) {
    // Labels go on the side of the strip away from the bar, clear of the long strokes.
    int b = d->tick_pos == 1 ? 0 : 11;
    if (vertical) {
      float rot = 270.0f;
      r->draw_enable(r, 3, &rot, 4);
    }
    // One index serves all three passes, which relies on the ticks being in area order; the font
    // is fetched once per area because its descriptor carries the colour.
    int i = 0;
    for (int a = 0; a < 3; a++) {
      if (!valid(d->tick_sel[a])) continue;
      gr_font_desc_t desc;
      gr_resource_ref_t* ref = nullptr;
      if (wg::get_font(k_kinds[kind].name, c, &desc, d->font, 16, k_tick_colour[d->tick_sel[a] - 1], &ref) != 0)
        continue;
      for (; i < s->tick_count && s->ticks[i].area <= a; i++) {
        const gauge_tick_t* t = &s->ticks[i];
        if (!t->label || !*t->label) continue;
        int len = (int)strlen(t->label);
        gr_extent_line_t ext = {0, 0};
        if (r->extent_text(r, t->label, len, &desc, &ext) < 0) continue;
        int p = trunc_pos(t->angle, d->length);
        // Centres the label on its tick. Vertical text runs upwards, so it starts half its width
        // below: for a width of 20 at position 45 the start is 55, and 35 on a horizontal bar.
        if (vertical) r->draw_text(r, b, p + ext.width / 2, t->label, len, &desc);
        else r->draw_text(r, p - ext.width / 2, b, t->label, len, &desc);
      }
      wg::release_font(c, &ref, &desc);
    }
    if (vertical) r->draw_disable(r, 3);
  }
  r->rem_translation(r, tx, ty);
}

// The title strip; -1 only for a title that cannot be measured.
int draw_title(bar_t* d, int kind, gr_rendermgr_t* r, gr_control_t* c, const wg::clip_frame& clip, int x1, int y1,
               int x2, int y2) {
  const bar_kind& k = k_kinds[kind];
  gr_application_t* app = c->app;
  gr_font_desc_t desc;
  gr_resource_ref_t* ref = nullptr;
  // With no font the title is left out and the rest of the bar is still drawn.
  if (wg::get_font(k.name, c, &desc, d->font, 20, d->title_colour[d->area], &ref) != 0) return 0;
  gr_rect_t strip = k.vertical ? gr_rect_t{(int16_t)x1, (int16_t)(y1 + 10), (int16_t)(x1 + 24), (int16_t)(y2 - 10)}
                               : gr_rect_t{(int16_t)(x1 + 10), (int16_t)y1, (int16_t)(x2 - 10), (int16_t)(y1 + 24)};
  gr_rect_t vis;
  int rc = 0;
  if (gr_rect_clip(&strip, &clip.saved, &vis)) {
    gr_extent_line_t ext = {0, 0};
    if (r->extent_text(r, d->render_title, d->title_len, &desc, &ext) < 0) {
      gre_app_log(app, 0, "Failed to get text extent for %s title %s", k.name, d->render_title);
      rc = -1;
    } else {
      int tw = ext.width;
      r->add_clip(r, &vis);
      if (k.vertical) {
        int sh = strip.y2 - strip.y1 + 1;
        // Rotated text grows upwards from its start. In a strip of 180 with text 60 long the
        // offsets are 60 (top), 120 (middle) and 180 (bottom).
        int off = d->title_alignment == 1 ? tw : d->title_alignment == 4 ? (sh + tw) / 2 : sh;
        float rot = 270.0f;
        r->draw_enable(r, 3, &rot, 4);
        r->draw_text(r, x1, y1 + 10 + off, d->render_title, d->title_len, &desc);
        r->draw_disable(r, 3);
      } else {
        int sw = strip.x2 - strip.x1 + 1;
        // Centre is 2 here but 4 on the vertical bar. With the same sizes the offsets are 0, 60
        // and 120.
        int off = d->title_alignment == 1 ? 0 : d->title_alignment == 2 ? (sw - tw) / 2 : sw - tw;
        r->draw_text(r, x1 + 10 + off, y1, d->render_title, d->title_len, &desc);
      }
    }
  }
  wg::release_font(c, &ref, &desc);
  return rc;
}

int draw_frame(bar_t* d, int kind, gr_rendermgr_t* r, gr_application_t* app, const gr_rect_t& bar) {
  const bar_kind& k = k_kinds[kind];
  int len = d->length;
  if (d->is_modern == 0) {
    // The plain frame is a two-pixel line along each long edge; the ends stay open.
    gr_rect_t e1 = k.vertical ? gr_rect_t{bar.x1, bar.y1, (int16_t)(bar.x1 + 1), bar.y2}
                              : gr_rect_t{bar.x1, bar.y1, bar.x2, (int16_t)(bar.y1 + 1)};
    gr_rect_t e2 = k.vertical ? gr_rect_t{(int16_t)(bar.x2 - 1), bar.y1, bar.x2, bar.y2}
                              : gr_rect_t{bar.x1, (int16_t)(bar.y2 - 1), bar.x2, bar.y2};
    r->draw_fill(r, &e1, 0xFFFFFF);
    r->draw_fill(r, &e2, 0xFFFFFF);
    return 0;
  }
  int32_t s = d->bar_sel[d->area];
  if (!valid(s)) return -1;
  int w = k.vertical ? 11 : len, h = k.vertical ? len : 11;
  // Kept for later renders. A changed bar colour must therefore force a new layout, which frees
  // it, or the old colour would stay.
  if (!d->shine[d->area] && !(d->shine[d->area] = create_image(r, app, s, k.shine_suffix, w, h))) return -1;
  r->draw_image(r, d->shine[d->area], (float)bar.x1, (float)bar.y1, w, h, 0.0f, 0.0f);
  float rot = 180.0f;
  r->draw_enable(r, 3, &rot, 4);
  if (k.vertical)
    r->draw_image(r, d->shine[d->area], (float)(bar.x2 + 1 - 11), (float)bar.y1, w, h, 5.5f, (float)len * 0.5f);
  else
    r->draw_image(r, d->shine[d->area], (float)bar.x1, (float)(bar.y2 + 1 - 11), w, h, (float)len * 0.5f, 5.5f);
  r->draw_disable(r, 3);
  return 0;
}

// Brings the cached data up to date as far as level demands, then draws title, scale, frame, unlit
// blocks and lit part in that order. Returns 0 when there is nothing to show and -1 on failure.
int bar_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* e) {
  bar_t* d = (bar_t*)e->data;
  if (!d || !c || !r) return -1;
  if (e->alpha == 0 || e->rotation != 0.0f) return 0;
  int kind = kind_of(e);
  const bar_kind& k = k_kinds[kind];
  gr_application_t* app = c->app;
  int x1, y1, w, h;
  if (!gauge_box(c, e, &x1, &y1, &w, &h)) return 0;
  int x2 = x1 + w - 1, y2 = y1 + h - 1;
  if (w != d->width || h != d->height) {
    d->width = (int16_t)w;
    d->height = (int16_t)h;
    d->level = 0;
  }
  gauge_scale_cfg_t cfg = scale_cfg(d);
  // The order matters: the limits are needed for the area counts, the layout gives the length the
  // ticks are placed by, and the counts need both. Level moves on only after success.
  if (d->level == 0) {
    d->tiles_cut = 0;
    d->title_len = d->render_title ? (int32_t)strlen(d->render_title) : 0;
    free_shine(d, r);
    gauge_update_limits(&d->sc, &cfg, 0);
    update_layout(d, k.vertical);
    if (update_tick_data(d, kind, app) != 0) return -1;
    update_num_points_and_blocks_in_area(d, k.vertical);
    d->level = 1;
  }
  if (d->level == 1) {
    // The previous area goes in as well, since with hysteresis the result depends on where the
    // value came from.
    d->area = gauge_update_color_area(&d->sc, &cfg, d->area, d->value);
    d->level = 2;
  }
  gr_rect_t whole = {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
  wg::clip_frame clip;
  if (!clip.begin(r, c, whole)) return 0;
  int rc = 0;
  if (d->title_ext && d->title_len) rc = draw_title(d, kind, r, c, clip, x1, y1, x2, y2);
  if (rc == 0 && d->scale_ext) {
    gr_rect_t strip = k.vertical ? rect_of(false, x1 + d->scale_off, y1, x1 + d->scale_off + d->scale_ext - 1, y2)
                                 : rect_of(false, x1, y1 + d->scale_off, x2, y1 + d->scale_off + d->scale_ext - 1);
    if (clip.inner(strip)) draw_ticks(d, kind, r, c, strip);
  }
  // A track of no length has neither frame nor blocks.
  if (rc == 0 && d->length > 0) {
    int a1 = (k.vertical ? y1 : x1) + 10, a2 = (k.vertical ? y2 : x2) - 10, b0 = k.vertical ? x1 : y1;
    gr_rect_t bar = rect_of(k.vertical, a1, b0 + d->bar_off, a2, b0 + d->bar_off + d->thickness - 1);
    if (d->thickness > 0 && clip.inner(bar)) rc = draw_frame(d, kind, r, app, bar);
    if (rc == 0 && d->inner_thick >= 1) {
      // Unlike find_pos_of_value, drawing pins values outside the range to its ends, so they show
      // as an empty or full bar.
      float v = isnan(d->value) ? d->value_min : d->value;
      if (v < d->value_min) v = d->value_min;
      if (v > d->value_max) v = d->value_max;
      int p = trunc_pos(find_pos_of_value(d, v), d->length);
      // A block lights once the position reaches its last pixel. Position 12 gives 19 / 20 = 0
      // blocks, 13 gives 1, and 90 gives 97 / 20 = 4. The reversed form is the same sum on the
      // distance from the other end.
      int lit = d->orientation == 0 ? p + 7 : d->length - p + 6;
      int lit_blocks = lit / 20, n = (d->length + 6) / 20;
      if (d->length < 14) n = lit_blocks = 0;
      gr_rect_t track = rect_of(k.vertical, a1, b0 + d->inner_off, a2, b0 + d->inner_off + d->inner_thick - 1);
      if (clip.inner(track)) {
        draw_bar_background(d, k.vertical, r, track, n - lit_blocks);
        rc = d->style == 0 ? draw_bar_foreground_blocks(d, kind, r, app, track, lit_blocks)
                           : draw_bar_foreground_filled(d, kind, r, app, track, clip, p);
      }
    }
  }
  clip.end();
  if (rc != 0) return -1;
  // Cleared only after a complete render; a failed one leaves the changes pending.
  e->changes = 0;
  return 0;
}

// The chunk's fields; its font (offset 4) the framework loads, the ticks (8) here.
void decode_chunk(const uint8_t* p, void* data) {
  bar_t* d = (bar_t*)data;
  // The old strings are released before new ones take their place; the numbers simply overwrite
  // the old values.
  wg::free_str(&d->font);
  wg::free_str(&d->ticks);
  wg::loadCfgResources(&d->ticks, wg::le_u32(p, 8));
  d->is_modern = p[12];
  d->subsections = p[13];
  d->style = p[14];
  d->orientation = p[15];
  d->title_alignment = p[16];
  // Three arrays of three words follow one another: for i = 2 the offsets are 28, 40 and 52, so
  // they end at 56, where the limit flags begin.
  for (int i = 0; i < 3; i++) {
    d->bar_sel[i] = wg::le_s32(p, 20 + 4 * i);
    d->tick_sel[i] = wg::le_s32(p, 32 + 4 * i);
    d->title_colour[i] = wg::le_u32(p, 44 + 4 * i);
  }
  d->lower_limit = p[56];
  d->upper_limit = p[57];
  d->lower_value = wg::le_f32(p, 60);
  d->upper_value = wg::le_f32(p, 64);
  d->lower_hyst = wg::le_f32(p, 68);
  d->upper_hyst = wg::le_f32(p, 72);
  d->value_min = wg::le_f32(p, 76);
  d->value_max = wg::le_f32(p, 80);
}

const wg::chunk_format k_chunks[2] = {{"Common Horizontal Bar", BAR_CHUNK_SIZE, decode_chunk},
                                      {"Common Vertical Bar", BAR_CHUNK_SIZE, decode_chunk}};
uint8_t g_flood[2];

// Ids 12 to 40 are handled here and others go to the common parser. Each setter records in ps what
// a change makes stale, and parse_done applies the outcome to level once at the end.
void bar_parse(uint32_t id, void* value, gr_renderext_t* e) {
  bar_t* d = (bar_t*)e->data;
  if (!d || id < 12 || id > 40) {
    gr_renderext_common_parse(id, value, e);
    return;
  }
  wg::parse_state ps;
  // L0 is for values that the layout, the ticks, the block counts or cached images depend on; L1
  // is for those read afresh at drawing time, such as tick colours and the font. A new argument
  // needs the right one, or stale data is drawn.
  const int L0 = wg::LEVEL_LAYOUT, L1 = wg::LEVEL_CONTENT;
  switch (id) {
    case 12: wg::set_f32(ps, L1, &d->value, value); break;
    case 13: wg::set_str(ps, L0, &d->render_title, value); break;
    case 14: wg::set_byte(ps, L0, &d->tick_pos, value); break;
    case 15: wg::set_byte(ps, L0, &d->tick_mode, value); break;
    case 16: {
      int32_t n;
      // Copied by bytes because value carries no promise of alignment.
      memcpy(&n, value, 4);
      int kind = kind_of(e);
      ps.changed(wg::apply_cfg(k_chunks[kind], n, &d->cfg, &d->font, d, &g_flood[kind]));
      break;
    }
    case 17: wg::set_str(ps, L1, &d->font, value); break;
    case 18: wg::set_str(ps, L0, &d->ticks, value); break;
    case 19: wg::set_byte(ps, L0, &d->is_modern, value); break;
    case 20: wg::set_byte(ps, L0, &d->subsections, value); break;
    case 21: wg::set_byte(ps, L0, &d->style, value); break;
    case 22: wg::set_byte(ps, L0, &d->orientation, value); break;
    case 23: wg::set_byte(ps, L1, &d->title_alignment, value); break;
    case 24: case 25: case 26: wg::set_s32(ps, L0, &d->bar_sel[id - 24], value); break;
    case 27: case 28: case 29: wg::set_s32(ps, L1, &d->tick_sel[id - 27], value); break;
    case 30: case 31: case 32: wg::set_u32(ps, L1, &d->title_colour[id - 30], value); break;
    case 33: wg::set_byte(ps, L0, &d->lower_limit, value); break;
    case 34: wg::set_byte(ps, L0, &d->upper_limit, value); break;
    case 35: wg::set_f32(ps, L0, &d->lower_value, value); break;
    case 36: wg::set_f32(ps, L0, &d->upper_value, value); break;
    case 37: wg::set_f32(ps, L0, &d->lower_hyst, value); break;
    case 38: wg::set_f32(ps, L0, &d->upper_hyst, value); break;
    case 39: wg::set_f32(ps, L0, &d->value_min, value); break;
    case 40: wg::set_f32(ps, L0, &d->value_max, value); break;
    default: break;
  }
  wg::parse_done(ps, e, &d->level);
}

int bar_noop(gr_rendermgr_t*, gr_control_t*, gr_renderext_t*) { return 0; }

// The plain assignment makes both instances point at the same strings, images and ticks. Each such
// pointer is then duplicated or dropped, or both instances would free it. Level 0 makes the copy
// build its own cached data on its first render.
void bar_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  bar_t* nd = (bar_t*)dst->data;
  const bar_t* od = (const bar_t*)src->data;
  if (!nd || !od) return;
  *nd = *od;
  nd->font = wg::dup_str(od->font);
  nd->ticks = wg::dup_str(od->ticks);
  nd->render_title = wg::dup_str(od->render_title);
  memset(nd->shine, 0, sizeof nd->shine);
  gauge_scale_forget(&nd->sc);
  nd->level = 0;
}

// Releases what the instance owns but not the block e->data itself. The shared images stay, as
// other instances may be using them.
void bar_free(gr_renderext_t* e) {
  bar_t* d = (bar_t*)e->data;
  if (!d) return;
  // The instance's own application: the one the plugin saw last may be another.
  gr_application_t* app = e->control && e->control->app ? e->control->app : g_appl[kind_of(e)];
  gauge_free_ticks(&d->sc);
  free_shine(d, wg::render_of(app));
  wg::free_str(&d->font);
  wg::free_str(&d->ticks);
  wg::free_str(&d->render_title);
}

// kind_of compares addresses in this table, so its order must match k_kinds, k_args and k_chunks.
// The two no-op entries fill callbacks for which the bar has nothing to do.
const gr_renderext_handler_t k_handlers[2] = {
    {"Common Horizontal Bar", sizeof(bar_t), k_args[0], bar_parse, bar_render, bar_noop, bar_noop, bar_copy,
     bar_free, nullptr, {nullptr, nullptr}},
    {"Common Vertical Bar", sizeof(bar_t), k_args[1], bar_parse, bar_render, bar_noop, bar_noop, bar_copy, bar_free,
     nullptr, {nullptr, nullptr}},
};

int kind_of(const gr_renderext_t* e) { return e && e->handler == &k_handlers[1] ? 1 : 0; }

int init_kind(int kind, gr_application_t* app) {
  // 16 is the id of "cfg" in the argument table.
  wg::register_handler(app, &k_handlers[kind], k_args[kind], 16);
  g_appl[kind] = app;
  g_images[kind] = shared_images{};
  return 0;
}

void fini_kind(int kind, gr_application_t* app) {
  gr_rendermgr_t* r = wg::render_of(app);
  // Another application may have registered since, and its entry must stay.
  if (g_appl[kind] == app) g_appl[kind] = nullptr;
  shared_images& im = g_images[kind];
  for (int i = 0; i < 7; i++) {
    for (void** p : {&im.block[i], &im.focus[i], &im.fill[i]}) {
      if (*p && r) r->image_free(r, *p);
      *p = nullptr;
    }
  }
}

// The plugin callbacks receive no widget type, so each type has its own thin pair of functions.
int init_horz(gr_application_t* app, const char*, void*) { return init_kind(0, app); }
int init_vert(gr_application_t* app, const char*, void*) { return init_kind(1, app); }
void fini_horz(gr_application_t* app, void*) { fini_kind(0, app); }
void fini_vert(gr_application_t* app, void*) { fini_kind(1, app); }

}  // namespace

extern "C" int gre_plugin_common_bar_horz(gr_plugin_info_t* info) {
  return wg::plugin_info(info, "Common Horizontal Bar", init_horz, fini_horz);
}

extern "C" int gre_plugin_common_bar_vert(gr_plugin_info_t* info) {
  return wg::plugin_info(info, "Common Vertical Bar", init_vert, fini_vert);
}
