// "Classic Gauge Large" and "Classic Gauge Small": a background image in the colour
// of the value's area, a thin progress arc from the scale start to the value, tick
// lines with labels and a needle image turned to the value. One implementation;
// the two widgets differ only in the constants of their kind record.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gui/widgets/gauges/gauges.h"
#include "gui/widgets/widgets.h"

namespace {

// Draws two round gauges with one set of functions; the address of an extension's handler gives
// its kind, 0 or 1, which picks the constants, scratch table and application. classic_parse stores
// an argument and, if that changed something, lowers the gauge's level: 0 asks for images and
// ticks to be rebuilt, 1 for the colour area to be chosen again, 2 for nothing. classic_render
// does the pending work from that level upwards, then paints background, arc, ticks and needle.
// The plugin's init has to run first, as it registers the handler.
struct classic_kind {
  const char* name;
  const char* prefix;  // name + ": "
  float ref_size;
  float needle_w, needle_h;  // at scale 1
  float arc_diameter;
  uint32_t arc_colour;
  const char* bg_suffix;
  const char* needle_file;
};

const classic_kind k_kinds[2] = {
    {"Classic Gauge Large", "Classic Gauge Large: ", 440.0f, 10.0f, 87.0f, 389.0f, 0x808080, "_bg_large.png",
     "needle_large.png"},
    {"Classic Gauge Small", "Classic Gauge Small: ", 240.0f, 32.0f, 115.0f, 180.0f, 0x4D4D4D, "_bg_small.png",
     "needle_small.png"},
};

// Selectors count from 1, so 1 is white and 7 is violet; load_images subtracts one.
const char* const k_colour_names[7] = {"white", "red", "yellow", "orange", "green", "blue", "violet"};

// The last field, value_max, starts at byte 72 and takes 4.
#define CLASSIC_CHUNK_SIZE 76

// State of one gauge, held in e->data. It owns its images, its two texts and the tick data in sc,
// so two gauges must not share them. Zero-filled memory is a valid start, as level 0 asks for a
// full build.
struct classic_gauge_t {
  float value;
  // Index into bg and gauge_sel, so it has to stay within 0 to 2.
  int32_t area;
  int32_t level;
  int16_t width, height, size;
  float scale;
  void* bg[3];
  void* needle;
  int32_t needle_w, needle_h;
  // Top left of the needle image relative to the square, then the turning centre relative to that
  // image. needle_dx + needle_cx and needle_dy + needle_cy both give half the size, the middle of
  // the gauge.
  float needle_dx, needle_dy, needle_cx, needle_cy;
  gauge_scale_t sc;
  // configuration block (the chunk's fields)
  int32_t cfg;
  char* font;
  char* ticks;
  uint8_t subsections, tick_pos, tick_mode;
  int32_t gauge_sel[3];
  uint32_t tick_colour[3];
  uint8_t lower_limit, upper_limit;
  float lower_value, upper_value, lower_hyst, upper_hyst;
  // angle_start is kept with 90 already added, by decode_chunk and by classic_parse alike.
  float angle_start, angle_span, value_min, value_max;
};

// The order carries meaning: classic_parse takes A_VALUE to A_VALUE_MAX as its own range, and
// turns the three gauge and three tick ids into array indexes by subtraction, so each trio has to
// stay together.
enum {
  A_VALUE = 12, A_CFG, A_FONT, A_TICKS, A_SUBSECTIONS, A_TICK_POS, A_TICK_MODE, A_LOWER_GAUGE, A_COLOR_GAUGE,
  A_UPPER_GAUGE, A_LOWER_TICK, A_COLOR_TICK, A_UPPER_TICK, A_LOWER_LIMIT, A_UPPER_LIMIT, A_LOWER_VALUE,
  A_UPPER_VALUE, A_LOWER_HYST, A_UPPER_HYST, A_ANGLE_START, A_ANGLE_SPAN, A_VALUE_MIN, A_VALUE_MAX
};

#define CLASSIC_ARGS                                                                                            \
  {GR_RENDEREXT_COMMON_ARGS,                                                                                    \
   {A_VALUE, "value", "4f1"},                                                                                   \
   {A_CFG, "cfg", "4s1"},                                                                                       \
   {A_FONT, "font", "1s0"},                                                                                     \
   {A_TICKS, "ticks", "1s0"},                                                                                   \
   {A_SUBSECTIONS, "subsections", "1u1"},                                                                       \
   {A_TICK_POS, "tick_pos", "1u1"},                                                                             \
   {A_TICK_MODE, "tick_mode", "1u1"},                                                                           \
   {A_LOWER_GAUGE, "lower_gauge", "4s1"},                                                                       \
   {A_COLOR_GAUGE, "color_gauge", "4s1"},                                                                       \
   {A_UPPER_GAUGE, "upper_gauge", "4s1"},                                                                       \
   {A_LOWER_TICK, "lower_tick", "4s1"},                                                                         \
   {A_COLOR_TICK, "color_tick", "4s1"},                                                                         \
   {A_UPPER_TICK, "upper_tick", "4s1"},                                                                         \
   {A_LOWER_LIMIT, "lower_limit", "1u1"},                                                                       \
   {A_UPPER_LIMIT, "upper_limit", "1u1"},                                                                       \
   {A_LOWER_VALUE, "lower_value", "4f1"},                                                                       \
   {A_UPPER_VALUE, "upper_value", "4f1"},                                                                       \
   {A_LOWER_HYST, "lower_hyst", "4f1"},                                                                         \
   {A_UPPER_HYST, "upper_hyst", "4f1"},                                                                         \
   {A_ANGLE_START, "angle_start", "4f1"},                                                                       \
   {A_ANGLE_SPAN, "angle_span", "4f1"},                                                                         \
   {A_VALUE_MIN, "value_min", "4f1"},                                                                           \
   {A_VALUE_MAX, "value_max", "4f1"},                                                                           \
   {0, nullptr, nullptr}}

gr_arg_def_t k_args_large[] = CLASSIC_ARGS;
gr_arg_def_t k_args_small[] = CLASSIC_ARGS;

// One scratch tick table per widget type, used only while a tick text is parsed.
gauge_tick_t g_staticticks[2][GAUGE_MAX_TICKS];
gr_application_t* g_appl[2];

int kind_of(const gr_renderext_t* e);

gauge_scale_cfg_t scale_cfg(const classic_gauge_t* d) { return gauge_cfg_of(d); }

// The distances from the rim are fixed pixels and do not follow scale: size 440 gives 220, 195,
// 210, 195, 202.5 and 180.
gauge_geom_t geom_of(const classic_gauge_t* d) {
  float c = (float)d->size * 0.5f, r = c - 25.0f;
  return {c, r, r + 15.0f, r, r + 7.5f, c - 40.0f};
}

gr_rendermgr_t* render_of(int kind) { return wg::render_of(g_appl[kind]); }

void free_images(classic_gauge_t* d, gr_rendermgr_t* r) {
  for (void*& im : d->bg) {
    if (im && r) r->image_free(r, im);
    im = nullptr;
  }
  if (d->needle && r) r->image_free(r, d->needle);
  d->needle = nullptr;
}

// Compares before it writes and returns 1 only for a change, which lets classic_parse ignore
// repeated arguments. The bytes go through memcpy because value is an untyped pointer with no
// promised alignment.
template <typename T>
int store(T* field, const void* value) {
  T v;
  memcpy(&v, value, sizeof v);
  if (*field == v) return 0;
  *field = v;
  return 1;
}

int store_u8(uint8_t* field, const void* value) { return store(field, value); }

// The chunk's fields; the texts it replaces are released first and its resource
// ids (font at 4, handled by the framework, and ticks at 8) give the new ones.
void decode_chunk(const uint8_t* p, void* data) {
  classic_gauge_t* d = (classic_gauge_t*)data;
  wg::free_str(&d->font);
  wg::free_str(&d->ticks);
  wg::loadCfgResources(&d->ticks, wg::le_u32(p, 8));
  d->subsections = p[12];
  d->tick_pos = p[13];
  d->tick_mode = p[14];
  for (int i = 0; i < 3; i++) {
    d->gauge_sel[i] = wg::le_s32(p, 16 + 4 * i);
    d->tick_colour[i] = wg::le_u32(p, 28 + 4 * i);
  }
  d->lower_limit = p[40];
  d->upper_limit = p[41];
  d->lower_value = wg::le_f32(p, 44);
  d->upper_value = wg::le_f32(p, 48);
  d->lower_hyst = wg::le_f32(p, 52);
  d->upper_hyst = wg::le_f32(p, 56);
  d->angle_start = wg::le_f32(p, 60) + 90.0f;
  d->angle_span = wg::le_f32(p, 64);
  d->value_min = wg::le_f32(p, 68);
  d->value_max = wg::le_f32(p, 72);
}

const wg::chunk_format k_chunks[2] = {{"Classic Gauge Large", CLASSIC_CHUNK_SIZE, decode_chunk},
                                      {"Classic Gauge Small", CLASSIC_CHUNK_SIZE, decode_chunk}};
uint8_t g_flood[2];

int store_text(char** field, const void* value) {
  wg::parse_state ps;
  wg::set_str(ps, 0, field, value);
  return ps.pending != wg::LEVEL_NONE;
}

void classic_parse(uint32_t id, void* value, gr_renderext_t* e) {
  classic_gauge_t* d = (classic_gauge_t*)e->data;
  // Ids outside the gauge's own range belong to the framework, and without a data block it gets
  // the others as well.
  if (!d || id < A_VALUE || id > A_VALUE_MAX) {
    gr_renderext_common_parse(id, value, e);
    return;
  }
  int kind = kind_of(e);
  int level = 2, changed = 0;
  switch (id) {
    case A_VALUE:
      changed = store(&d->value, value);
      level = 1;
      break;
    case A_CFG: {
      int32_t n;
      memcpy(&n, value, 4);
      level = 0;
      // A chunk of the wrong size is logged and counts no change.
      int rejected = gauge_chunk_rejected(n, d->cfg, CLASSIC_CHUNK_SIZE);
      // The rejection test has to come before this call, which gets a pointer to d->cfg: the test
      // compares n with the id applied so far.
      changed = wg::apply_cfg(k_chunks[kind], n, &d->cfg, &d->font, d, &g_flood[kind]) == wg::LEVEL_LAYOUT;
      if (rejected) return;
      break;
    }
    case A_FONT:
      changed = store_text(&d->font, (const char*)value);
      level = 1;
      break;
    case A_TICKS:
      changed = store_text(&d->ticks, (const char*)value);
      level = 0;
      break;
    case A_SUBSECTIONS: changed = store_u8(&d->subsections, value), level = 0; break;
    case A_TICK_POS: changed = store_u8(&d->tick_pos, value), level = 0; break;
    case A_TICK_MODE: changed = store_u8(&d->tick_mode, value), level = 0; break;
    // Level 0 is needed because bg keeps an image once loaded, whatever its selector says later;
    // free_images has to run before the new colour can load.
    case A_LOWER_GAUGE:
    case A_COLOR_GAUGE:
    case A_UPPER_GAUGE: changed = store(&d->gauge_sel[id - A_LOWER_GAUGE], value), level = 0; break;
    case A_LOWER_TICK:
    case A_COLOR_TICK:
    case A_UPPER_TICK: changed = store(&d->tick_colour[id - A_LOWER_TICK], value), level = 1; break;
    case A_LOWER_LIMIT: changed = store_u8(&d->lower_limit, value), level = 0; break;
    case A_UPPER_LIMIT: changed = store_u8(&d->upper_limit, value), level = 0; break;
    case A_LOWER_VALUE: changed = store(&d->lower_value, value), level = 0; break;
    case A_UPPER_VALUE: changed = store(&d->upper_value, value), level = 0; break;
    case A_LOWER_HYST: changed = store(&d->lower_hyst, value), level = 0; break;
    case A_UPPER_HYST: changed = store(&d->upper_hyst, value), level = 0; break;
    case A_ANGLE_START: {
      float f;
      memcpy(&f, value, 4);
      // Added before the comparison, as the stored angle includes it: 45 arrives and is compared
      // as 135.
      f += 90.0f;
      changed = store(&d->angle_start, &f);
      level = 0;
      break;
    }
    case A_ANGLE_SPAN: changed = store(&d->angle_span, value), level = 0; break;
    case A_VALUE_MIN: changed = store(&d->value_min, value), level = 0; break;
    case A_VALUE_MAX: changed = store(&d->value_max, value), level = 0; break;
    default: break;
  }
  // The level is only lowered here, so a later argument cannot cancel pending work: new ticks (0)
  // followed by a new value (1) leave 0.
  if (changed && level < d->level) d->level = level;
  // Only a changed argument counts a change: the engine parses every argument of a
  // control again for each render pass, and an unchanged gauge is not drawn again.
  if (changed) e->changes++;
}

// Loads on demand the background of the current area and the needle. A loaded background stays in
// its slot, so a value moving between areas loads each picture once until the next full rebuild.
int load_images(classic_gauge_t* d, const classic_kind& k, gr_rendermgr_t* r, gr_application_t* app) {
  if (!d->bg[d->area]) {
    int sel = d->gauge_sel[d->area];
    if (sel < 1 || sel > 7) return -1;
    d->bg[d->area] =
        gauge_image_create(r, app, "images/ClassicGauge/", k_colour_names[sel - 1], k.bg_suffix, d->size, d->size);
    if (!d->bg[d->area]) return -1;
  }
  if (!d->needle)
    d->needle = gauge_image_create(r, app, "images/ClassicGauge/", k.needle_file, nullptr, d->needle_w, d->needle_h);
  return d->needle ? 0 : -1;
}

// Returns 0 also when there is nothing to draw. The changes count is cleared only after a complete
// drawing, so the early returns leave it standing.
int classic_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* e) {
  classic_gauge_t* d = (classic_gauge_t*)e->data;
  if (!d || !c || !r) return -1;
  if (e->alpha == 0 || e->rotation != 0.0f) return 0;
  int kind = kind_of(e);
  const classic_kind& k = k_kinds[kind];
  gr_application_t* app = c->app;
  int x1, y1, w, h;
  if (!gauge_box(c, e, &x1, &y1, &w, &h)) return 0;
  if (gauge_resize(&d->width, &d->height, &d->size, w, h)) {
    d->scale = (float)d->size / k.ref_size;
    d->needle_w = (int32_t)(k.needle_w * d->scale + 0.5f);
    d->needle_h = (int32_t)(k.needle_h * d->scale + 0.5f);
    d->needle_dx = (float)(d->size - d->needle_w) * 0.5f;
    d->needle_cx = (float)d->needle_w * 0.5f;
    if (kind == 0) {
      // The large needle image begins 100 below the middle and turns about a point above itself:
      // at 440, 320 - 100 = 220.
      d->needle_dy = (float)d->size * 0.5f + 100.0f * d->scale;
      d->needle_cy = -100.0f * d->scale;
    } else {
      // Here the turning point lies inside the image: at 240 the needle is 32 wide and 0.71875 *
      // 32 = 23, so the image starts at 97, and 97 + 23 = 120.
      d->needle_dy = (float)d->size * 0.5f - 0.71875f * (float)d->needle_w;
      d->needle_cy = 0.71875f * (float)d->needle_w;
    }
    // The images were made for the old size and the ticks for the old radii, so both are rebuilt.
    d->level = 0;
  }
  if (d->size <= 0) return 0;
  gauge_scale_cfg_t cfg = scale_cfg(d);
  if (d->level == 0) {
    free_images(d, r);
    gauge_update_limits(&d->sc, &cfg, 1);
    gauge_geom_t g = geom_of(d);
    // On failure the level is still 0, so the next render tries again.
    if (gauge_update_tick_data(&d->sc, &cfg, &g, g_staticticks[kind], app, k.prefix) != 0) return -1;
    gauge_update_num_points_in_area(&d->sc, &cfg);
    d->level = 1;
  }
  if (d->level == 1) {
    d->area = gauge_update_color_area(&d->sc, &cfg, d->area, d->value);
    d->level = 2;
  }
  float theta = gauge_find_angle_of_value(&d->sc, &cfg, d->value);

  gr_rect_t square = {(int16_t)x1, (int16_t)y1, (int16_t)(x1 + d->size - 1), (int16_t)(y1 + d->size - 1)};
  wg::clip_frame clip;
  if (!clip.begin(r, c, square)) return 0;
  // Comes after the clip test, so a gauge whose clip is refused loads no image. The clip already
  // begun has to be ended on the error path as well.
  if (load_images(d, k, r, app) != 0) {
    clip.end();
    return -1;
  }
  // Painted first because it covers the whole square; arc, ticks and needle go on top in that
  // order.
  r->draw_image(r, d->bg[d->area], (float)x1, (float)y1, d->size, d->size, 0.0f, 0.0f);
  float half = (float)d->size * 0.5f;
  if (theta != d->angle_start)
    gauge_draw_arc(r, (float)x1 + half, (float)y1 + half, k.arc_diameter * d->scale * 0.5f, k.arc_colour,
                   d->angle_start, theta, 2, 255);
  if (d->tick_pos == 1) {
    gauge_geom_t g = geom_of(d);
    gauge_draw_ticks(r, c, &d->sc, &cfg, &g, x1, y1, d->tick_colour, d->font, k.name);
  }
  // Takes off the 90 added when the start angle was stored. Unturned, the needle image hangs below
  // the middle; a start argument of 45 gives theta 135 at the scale start and a turn of 45.
  float rot = theta - 90.0f;
  r->draw_enable(r, 3, &rot, 4);
  r->draw_image(r, d->needle, (float)x1 + d->needle_dx, (float)y1 + d->needle_dy, d->needle_w, d->needle_h,
                d->needle_cx, d->needle_cy);
  // Left on, the turn would also apply to what is drawn next.
  r->draw_disable(r, 3);
  clip.end();
  e->changes = 0;
  return 0;
}

int classic_noop(gr_rendermgr_t*, gr_control_t*, gr_renderext_t*) { return 0; }

// The assignment copies the pointers too, so the owned ones are replaced right after: texts by
// duplicates, images by null, while the tick data is forgotten, not freed, as it still belongs to
// src. Level 0 makes the copy build its own. What dst held before is overwritten, so it must own
// nothing.
void classic_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  classic_gauge_t* nd = (classic_gauge_t*)dst->data;
  const classic_gauge_t* od = (const classic_gauge_t*)src->data;
  if (!nd || !od) return;
  *nd = *od;
  nd->font = wg::dup_str(od->font);
  nd->ticks = wg::dup_str(od->ticks);
  memset(nd->bg, 0, sizeof nd->bg);
  nd->needle = nullptr;
  gauge_scale_forget(&nd->sc);
  nd->level = 0;
}

// Releases what the gauge owns but not the data block itself. The render manager comes from the
// control's application or, without one, from the application kept at init.
void classic_free(gr_renderext_t* e) {
  classic_gauge_t* d = (classic_gauge_t*)e->data;
  if (!d) return;
  gauge_free_ticks(&d->sc);
  free_images(d, e->control && e->control->app ? wg::render_of(e->control->app) : render_of(kind_of(e)));
  wg::free_str(&d->font);
  wg::free_str(&d->ticks);
}

// The position in this table is the kind; kind_of compares against the address of entry 1.
const gr_renderext_handler_t k_handlers[2] = {
    {"Classic Gauge Large", sizeof(classic_gauge_t), k_args_large, classic_parse, classic_render, classic_noop,
     classic_noop, classic_copy, classic_free, nullptr, {nullptr, nullptr}},
    {"Classic Gauge Small", sizeof(classic_gauge_t), k_args_small, classic_parse, classic_render, classic_noop,
     classic_noop, classic_copy, classic_free, nullptr, {nullptr, nullptr}},
};

int kind_of(const gr_renderext_t* e) { return e && e->handler == &k_handlers[1] ? 1 : 0; }

int init_kind(int kind, gr_application_t* app) {
  wg::register_handler(app, &k_handlers[kind], kind == 0 ? k_args_large : k_args_small, A_CFG);
  g_appl[kind] = app;
  return 0;
}

int init_large(gr_application_t* app, const char*, void*) { return init_kind(0, app); }
int init_small(gr_application_t* app, const char*, void*) { return init_kind(1, app); }
// Nothing to undo for the type, since each gauge releases its own data in classic_free.
void fini_noop(gr_application_t*, void*) {}

}  // namespace

extern "C" int gre_plugin_classic_gauge_large(gr_plugin_info_t* info) {
  return wg::plugin_info(info, "Classic Gauge Large", init_large, fini_noop);
}

extern "C" int gre_plugin_classic_gauge_small(gr_plugin_info_t* info) {
  return wg::plugin_info(info, "Classic Gauge Small", init_small, fini_noop);
}
