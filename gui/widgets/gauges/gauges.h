// Round gauges and bars of the driver's screens: render extensions of the GUI engine
// that show one value as a needle over a scale ("Classic Gauge Large/Small",
// "Modern Gauge Large/Small") or as lit blocks or a fill along a track ("Common
// Horizontal/Vertical Bar").
//
// All of them share one scale model: a value range mapped linearly onto an arc of
// angles (gauges) or a run of pixels (bars), optionally bent piecewise through a
// list of ticks given as text ("angle;value;label|..."), and three limit areas
// (0 lower limit reached, 1 normal, 2 upper limit reached) with hysteresis that
// pick the colours. Angles are internal degrees: measured from the positive x axis
// towards positive y (clockwise on the screen); a gauge stores its user start angle
// plus 90, so a user angle of 0 points straight down.
//
// The scale's tables are built at a rebuild (refresh level 0) and kept in the
// instance; a render maps one value and issues one line call per area. Everything
// runs on the engine's main loop only.
#pragma once

#include <stdint.h>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GAUGE_MAX_TICKS 50

typedef struct gauge_tick {
  float angle;  // percent of the span while parsing, then internal degrees (bars: pixel offset)
  float rad, sin, cos;
  float value;
  char* label;  // owned, may be null
  uint8_t area;
} gauge_tick_t;

// One linear piece of the value mapping: angle0 + (v - lo) * span * inv.
typedef struct range {
  float angle0, lo, hi, range, span, inv;
} range_t;

typedef struct gauge_line {
  float x1, y1, x2, y2;
} gauge_line_t;

// The configuration the scale reads (a view onto the widget's own fields).
typedef struct gauge_scale_cfg {
  const char* ticks;
  uint8_t subsections, tick_mode;
  uint8_t lower_limit, upper_limit;
  float lower_value, upper_value, lower_hyst, upper_hyst;
  float angle_start, angle_span;  // internal start angle; bars: unused
  float value_min, value_max;
} gauge_scale_cfg_t;

// The scale's state, held in each instance.
typedef struct gauge_scale {
  float lower_eff, upper_eff;
  gauge_tick_t* ticks;
  int32_t tick_count;
  range_t* ranges;
  int32_t range_count;
  gauge_line_t* lines;
  int32_t lines_per_area[3];
} gauge_scale_t;

// Radii of the tick lines and labels relative to the square's centre c.
typedef struct gauge_geom {
  float c;             // size * 0.5
  float r_major1, r_major2, r_minor1, r_minor2;
  float r_label;
} gauge_geom_t;

/* Tick text ---------------------------------------------------------------------- */

// Splits like strtok_r but keeps empty tokens: text starting with a separator
// yields an empty token; a separator at the very end yields no further token.
char* strtok_r_empty_token_safe(char* str, const char* sep, char** save);

// How field 0 of a tick is read.
#define GAUGE_FIELD0_ANGLE 0  // degrees from the scale start (gauges)
#define GAUGE_FIELD0_PERCENT 1  // percent of the track, used as given (bars)

// Parses, filters, sorts and de-duplicates a tick text into scratch (GAUGE_MAX_TICKS
// entries; labels are heap copies the caller takes over). Ticks without a value
// field, with a value that is not a number or outside the value range are dropped.
// *more is set when the text held further ticks past the limit. Returns the number
// of ticks, or -1 when the text could not be copied.
int gauge_parse_ticks(const gauge_scale_cfg_t* cfg, float lower_eff, float upper_eff, int field0_mode,
                      gauge_tick_t* scratch, int* more);

/* Scale operations ------------------------------------------------------------- */

// Effective limits: classic gauges only within the value range, the others as given.
void gauge_update_limits(gauge_scale_t* s, const gauge_scale_cfg_t* cfg, int within_range);
int gauge_find_area_of_value(const gauge_scale_t* s, float v);
// The limit state with hysteresis; area is the previous state.
int gauge_update_color_area(const gauge_scale_t* s, const gauge_scale_cfg_t* cfg, int area, float v);
void update_range_t_fields_range_and_inv(range_t* r);
// Value to internal angle (the out-of-range rule of the classic gauges included).
float gauge_find_angle_of_value(const gauge_scale_t* s, const gauge_scale_cfg_t* cfg, float v);
// Rebuilds ticks, lines and ranges; prefix names the widget in messages ("Classic
// Gauge Large: "). 0, or -1 with all tables empty.
int gauge_update_tick_data(gauge_scale_t* s, const gauge_scale_cfg_t* cfg, const gauge_geom_t* g,
                           gauge_tick_t* scratch, gr_application_t* app, const char* prefix);
// Parses the tick text and allocates the tick table (n entries, copied from
// scratch) and the line table (1 + (n - 1) * max(subsections, 1) zeroed entries),
// logging with prefix; the number of ticks, or -1 with all tables empty.
int gauge_load_ticks(gauge_scale_t* s, const gauge_scale_cfg_t* cfg, int field0_mode, gauge_tick_t* scratch,
                     gr_application_t* app, const char* prefix);
// Test seam: the next count tick-table allocations fail.
void gauge_fail_tick_alloc(int count);
// A copied instance owns none of the tables of the one it was copied from.
void gauge_scale_forget(gauge_scale_t* s);
// The element's box (wg::widget_box) when it fits the engine's 16-bit rectangles
// and is not empty; 0 (nothing to draw) otherwise.
int gauge_box(const gr_control_t* c, const gr_renderext_t* e, int* x, int* y, int* w, int* h);
// Takes the element's size: 1 (and the new square side) when it changed.
int gauge_resize(int16_t* width, int16_t* height, int16_t* size, int w, int h);
// The value mapping: with piecewise and ticks, one range per gap through the tick
// positions (from first_from before the first tick, to last_to after the last);
// otherwise one range from linear_from over linear_span. 0, or -1 out of memory
// (all tables freed).
int gauge_build_ranges(gauge_scale_t* s, const gauge_scale_cfg_t* cfg, int piecewise, float first_from, float last_to,
                       float linear_from, float linear_span);
void gauge_update_num_points_in_area(gauge_scale_t* s, const gauge_scale_cfg_t* cfg);
void gauge_free_ticks(gauge_scale_t* s);
// Tick lines per area and labels; colours are the three tick colours.
void gauge_draw_ticks(gr_rendermgr_t* r, gr_control_t* c, const gauge_scale_t* s, const gauge_scale_cfg_t* cfg,
                      const gauge_geom_t* g, int x1, int y1, const uint32_t colours[3], const char* font,
                      const char* widget);

/* Drawing helpers ------------------------------------------------------------- */

#define GAUGE_DEFAULT_FONT "fonts/CPMono_v07 Plain.otf"
#define GAUGE_ARGB8888 0x7888820

// Creates "<app dir>/<dir><name><suffix>" at an explicit size (w x h; 0 x 0 the
// image's own); null when the path does not fit or the image cannot be made.
void* gauge_image_create(gr_rendermgr_t* r, gr_application_t* app, const char* dir, const char* name,
                         const char* suffix, int w, int h);

// True when the "cfg" argument n names a chunk of another size than size: the
// gauges then count no change (the framework logs the mismatch when applying).
int gauge_chunk_rejected(int32_t n, int32_t applied, int size);

// Direct drawing on the "dave2d" render manager (nothing elsewhere). A test may
// install an observer that sees every call, on any render manager.
typedef struct gauge_draw_call {
  int kind;  // 0 arc, 1 lines
  float cx, cy, radius;
  uint32_t colour, flags;
  float start, end;
  uint32_t width;  // arc line width
  uint32_t alpha;  // opacity in force (arcs) or given (lines)
  const float* points;
  int count;
  float line_width;
} gauge_draw_call_t;
typedef void (*gauge_draw_observer_t)(const gauge_draw_call_t* call, void* user);
void gauge_set_draw_observer(gauge_draw_observer_t fn, void* user);
void gauge_draw_arc(gr_rendermgr_t* r, float cx, float cy, float radius, uint32_t colour, float start, float end,
                    uint32_t width, uint32_t alpha);
void gauge_draw_lines(gr_rendermgr_t* r, const float* points, int n, float width, uint32_t colour, uint32_t alpha);

// Float to unsigned line width with truncation; 0 for negative or not-a-number.
uint32_t gauge_width_u32(float w);

/* Value text of the modern gauges --------------------------------------------- */

// Builds the printf format of a value text: "%" doubled, the first "<channel
// value>" replaced by a fixed-point conversion with decimals (limited to 0..9).
// Heap text, or null without text or memory.
char* gauge_build_format(const char* text, unsigned decimals);
// Formats value into buf (at most 18 characters and the terminator); the length.
int gauge_format_value(char* buf, const char* format, float value);

#ifdef __cplusplus
}

// The scale's view of a widget record that names its fields like the scale.
template <class T>
gauge_scale_cfg_t gauge_cfg_of(const T* d) {
  gauge_scale_cfg_t c{};
  c.ticks = d->ticks;
  c.subsections = d->subsections;
  c.tick_mode = d->tick_mode;
  c.lower_limit = d->lower_limit;
  c.upper_limit = d->upper_limit;
  c.lower_value = d->lower_value;
  c.upper_value = d->upper_value;
  c.lower_hyst = d->lower_hyst;
  c.upper_hyst = d->upper_hyst;
  if constexpr (requires { d->angle_start; }) {
    c.angle_start = d->angle_start;
    c.angle_span = d->angle_span;
  }
  c.value_min = d->value_min;
  c.value_max = d->value_max;
  return c;
}
#endif
