// The scale model of the gauges and bars: tick text parsing, tick geometry, the
// value-to-angle mapping and the limit areas.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "gui/widgets/gauges/gauges.h"
#include "gui/widgets/widgets.h"

extern "C" {

// Splits text in place like strtok_r but also reports empty tokens, so a left-out field keeps its
// position: "a||b" gives "a", "", "b", and ";50;50" gives "", "50", "50". Pass the text first,
// then nullptr with the same save pointer.
char* strtok_r_empty_token_safe(char* str, const char* sep, char** save) {
  char* p = str ? str : *save;
  // The end test has to come before strchr, which would also match the terminating zero. It also
  // means that a separator at the very end adds no last empty token.
  if (!p || !*p) {
    *save = p;
    return nullptr;
  }
  if (strchr(sep, *p)) {  // an empty token; move past this one separator
    *p = 0;
    *save = p + 1;
    return p;
  }
  char* end = p + strcspn(p, sep);
  if (*end) {
    *end = 0;
    *save = end + 1;
  } else {
    *save = end;
  }
  return p;
}

// An empty range gets inv 0 instead of a division by zero, so interpolating over it yields the
// range's start angle.
void update_range_t_fields_range_and_inv(range_t* r) {
  r->range = r->hi - r->lo;
  r->inv = r->range != 0.0f ? 1.0f / r->range : 0.0f;
}

// A limit not in use becomes an infinity, so no finite value reaches it and the area tests need no
// flags. With within_range set, a limit beyond its end of the scale is ignored too, such as an
// upper limit of 120 on 0..100.
void gauge_update_limits(gauge_scale_t* s, const gauge_scale_cfg_t* cfg, int within_range) {
  s->upper_eff = INFINITY;
  s->lower_eff = -INFINITY;
  if (cfg->upper_limit && (!within_range || cfg->upper_value <= cfg->value_max)) s->upper_eff = cfg->upper_value;
  if (cfg->lower_limit && (!within_range || cfg->lower_value >= cfg->value_min)) s->lower_eff = cfg->lower_value;
}

// Areas are 0 lower, 1 middle and 2 upper. A value equal to a limit belongs to the limit's area,
// the upper limit wins if both match, and a value that is not a number gives 1.
int gauge_find_area_of_value(const gauge_scale_t* s, float v) {
  if (v >= s->upper_eff) return 2;
  if (v <= s->lower_eff) return 0;
  return 1;
}

// Takes the previous area and returns the next. With an upper limit of 80 and a hysteresis of 5,
// area 2 starts at 80, still holds at 75 and ends just below that. Limits are tested first, so a
// jump from one limit area to the other is immediate.
int gauge_update_color_area(const gauge_scale_t* s, const gauge_scale_cfg_t* cfg, int area, float v) {
  if (v >= s->upper_eff) return 2;
  if (v <= s->lower_eff) return 0;
  // Leaving a limit area waits for the hysteresis; a value that is not a number
  // compares false everywhere and so stays where it was (only while that limit is
  // in use).
  if (area == 2 && s->upper_eff != INFINITY) return v < s->upper_eff - cfg->upper_hyst ? 1 : 2;
  if (area == 0 && s->lower_eff != -INFINITY) return v > s->lower_eff + cfg->lower_hyst ? 1 : 0;
  return 1;
}

}  // extern "C"

namespace {

// Returns -1 for a value outside the scale or a scale without positive length, which also avoids
// dividing by zero.
float linear_percent_of_value(const gauge_scale_cfg_t* cfg, float v) {
  if (v < cfg->value_min || v > cfg->value_max || !(cfg->value_max - cfg->value_min > 0.0f)) return -1.0f;
  return (v - cfg->value_min) * (100.0f / (cfg->value_max - cfg->value_min));
}

void free_labels(gauge_tick_t* t, int n) {
  for (int i = 0; i < n; i++) {
    free(t[i].label);
    t[i].label = nullptr;
  }
}

void line_at(gauge_line_t* l, float c, float r1, float r2, float co, float si) {
  l->x1 = c + r1 * co;
  l->y1 = c + r1 * si;
  l->x2 = c + r2 * co;
  l->y2 = c + r2 * si;
}

}  // namespace

extern "C" {

// Parses ticks written as "angle;value;label" and separated by "|" into scratch, which needs room
// for GAUGE_MAX_TICKS entries. Returns the number kept, sorted by value without repeats, or -1 if
// the text can't be copied. The labels are heap copies that the caller must take over or free;
// entries past the returned count may hold stale label pointers and must not be used.
int gauge_parse_ticks(const gauge_scale_cfg_t* cfg, float lower_eff, float upper_eff, int field0_mode,
                      gauge_tick_t* scratch, int* more) {
  *more = 0;
  if (!cfg->ticks) return 0;
  char* text = strdup(cfg->ticks);
  if (!text) return -1;
  gauge_scale_t lim{};
  lim.lower_eff = lower_eff;
  lim.upper_eff = upper_eff;
  int n = 0;
  char* save = nullptr;
  for (char* tok = strtok_r_empty_token_safe(text, "|", &save); tok; tok = strtok_r_empty_token_safe(nullptr, "|", &save)) {
    // Dropped ticks don't advance n, so the cap counts accepted ticks rather than written ones.
    if (n >= GAUGE_MAX_TICKS) {
      *more = 1;
      break;
    }
    gauge_tick_t* t = &scratch[n];
    memset(t, 0, sizeof *t);
    bool has_angle = false, has_value = false;
    char* fsave = nullptr;
    int field = 0;
    for (char* f = strtok_r_empty_token_safe(tok, ";", &fsave); f && field < 3;
         f = strtok_r_empty_token_safe(nullptr, ";", &fsave), field++) {
      if (field == 0) {
        // The continue still runs the loop's increment, so an empty field counts as a position.
        if (!*f) continue;
        has_angle = true;
        float a = strtof(f, nullptr);
        if (field0_mode == GAUGE_FIELD0_PERCENT) t->angle = a;
        else t->angle = cfg->angle_span != 0.0f ? a * 100.0f / cfg->angle_span : 0.0f;
      } else if (field == 1) {
        if (!*f) continue;
        has_value = true;
        t->value = strtof(f, nullptr);
        t->area = (uint8_t)gauge_find_area_of_value(&lim, t->value);
        // The written angle survives only from tick_mode 3 up; otherwise the position follows from
        // the value, so 25 on a scale of 0..100 gives 25 percent.
        if (!(has_angle && cfg->tick_mode >= 3)) t->angle = linear_percent_of_value(cfg, t->value);
      } else {
        free(t->label);
        // If the copy fails the label stays null and the tick is kept; gauge_draw_ticks passes
        // over null labels.
        t->label = strdup(f);
      }
    }
    // A tick needs a value inside the range; one without (or not a number) is dropped.
    if (!has_value || isnan(t->value) || t->value < cfg->value_min || t->value > cfg->value_max ||
        isnan(t->angle)) {
      // The next tick reuses this slot and clears it with memset, which would lose the label.
      free(t->label);
      t->label = nullptr;
      continue;
    }
    n++;
  }
  free(text);
  // Stable insertion sort by value; a repeated value keeps the tick written first.
  for (int i = 1; i < n; i++) {
    gauge_tick_t k = scratch[i];
    int j = i - 1;
    while (j >= 0 && scratch[j].value > k.value) {
      scratch[j + 1] = scratch[j];
      j--;
    }
    scratch[j + 1] = k;
  }
  int w = 0;
  for (int i = 0; i < n; i++) {
    // The values are sorted, so comparing with the last kept tick finds all repeats: 0, 50, 50,
    // 100 shrinks to 0, 50, 100.
    if (w > 0 && scratch[i].value == scratch[w - 1].value) {
      free(scratch[i].label);
      scratch[i].label = nullptr;
      continue;
    }
    scratch[w++] = scratch[i];
  }
  return w;
}

// Labels go before the array that points to them. Clearing the pointers and counts makes a second
// call harmless and leaves the scale ready for a new load.
void gauge_free_ticks(gauge_scale_t* s) {
  if (s->ticks) free_labels(s->ticks, s->tick_count);
  free(s->ticks);
  free(s->ranges);
  free(s->lines);
  s->ticks = nullptr;
  s->ranges = nullptr;
  s->lines = nullptr;
  s->tick_count = 0;
  s->range_count = 0;
  s->lines_per_area[0] = s->lines_per_area[1] = s->lines_per_area[2] = 0;
}

// Number of coming loads that are to act as if the tick allocation had failed; a load uses one up
// when it reaches the allocation.
static int g_fail_tick_alloc = 0;
void gauge_fail_tick_alloc(int count) { g_fail_tick_alloc = count; }

// Replaces the scale's ticks and returns their count, 0 for none or -1 on failure.
// gauge_update_limits must have run before, since the ticks' areas come from the limits in s.
// Lines are allocated here but filled by gauge_update_tick_data.
int gauge_load_ticks(gauge_scale_t* s, const gauge_scale_cfg_t* cfg, int field0_mode, gauge_tick_t* scratch,
                     gr_application_t* app, const char* prefix) {
  gauge_free_ticks(s);
  int n = 0, more = 0;
  if (!cfg->ticks) return 0;
  n = gauge_parse_ticks(cfg, s->lower_eff, s->upper_eff, field0_mode, scratch, &more);
  if (n < 0) {
    gre_app_log(app, 0, "%sFailed to allocate string memory!", prefix);
    return -1;
  }
  if (more) gre_app_log(app, 1, "%sMore than %u ticks are not supported!", prefix, (unsigned)GAUGE_MAX_TICKS);
  if (n < 1) return 0;
  int sub = cfg->subsections > 1 ? cfg->subsections : 1;
  bool fail = g_fail_tick_alloc > 0 && g_fail_tick_alloc--;
  s->ticks = fail ? nullptr : (gauge_tick_t*)malloc(sizeof(gauge_tick_t) * (size_t)n);
  // One line per tick plus sub - 1 between neighbours: 3 ticks with 5 subsections need 1 + 2 * 5 =
  // 11.
  s->lines = fail ? nullptr : (gauge_line_t*)calloc((size_t)(1 + (n - 1) * sub), sizeof(gauge_line_t));
  if (!s->ticks || !s->lines) {
    // The labels still belong to scratch here. tick_count is 0 after the earlier gauge_free_ticks,
    // so the second call frees the arrays without reading uninitialised ticks.
    free_labels(scratch, n);
    gauge_free_ticks(s);
    gre_app_log(app, 0, "%sFailed to allocate tick memory!", prefix);
    return -1;
  }
  // The label pointers move with the bytes, so from here s owns them and scratch must not free
  // them.
  memcpy(s->ticks, scratch, sizeof(gauge_tick_t) * (size_t)n);
  s->tick_count = n;
  return n;
}

// Drops the pointers without freeing, for a scale whose arrays are owned elsewhere; on the sole
// owner it would leak them.
void gauge_scale_forget(gauge_scale_t* s) {
  s->ticks = nullptr;
  s->ranges = nullptr;
  s->lines = nullptr;
  s->tick_count = s->range_count = 0;
  s->lines_per_area[0] = s->lines_per_area[1] = s->lines_per_area[2] = 0;
}

int gauge_resize(int16_t* width, int16_t* height, int16_t* size, int w, int h) {
  if (w == *width && h == *height) return 0;
  *width = (int16_t)w;
  *height = (int16_t)h;
  *size = (int16_t)(w < h ? w : h);
  return 1;
}

// Loads the ticks, turns their percentages into angles, fills the lines in rising value order and
// then builds the ranges. Without ticks it still builds one linear range, so values can be mapped.
int gauge_update_tick_data(gauge_scale_t* s, const gauge_scale_cfg_t* cfg, const gauge_geom_t* g,
                           gauge_tick_t* scratch, gr_application_t* app, const char* prefix) {
  int n = gauge_load_ticks(s, cfg, GAUGE_FIELD0_ANGLE, scratch, app, prefix);
  if (n < 0) return -1;
  if (n >= 1) {
    int sub = cfg->subsections > 1 ? cfg->subsections : 1;
    for (int i = 0; i < n; i++) {
      gauge_tick_t* t = &s->ticks[i];
      // Overwrites the percentage with degrees, so it may run just once per load: 50 with start
      // 135 and span 270 becomes 270.
      t->angle = cfg->angle_start + t->angle * (cfg->angle_span * 0.01f);
      t->rad = t->angle * 0.017453292f;
      t->sin = sinf(t->rad);
      t->cos = cosf(t->rad);
    }
    gauge_line_t* l = s->lines;
    line_at(l++, g->c, g->r_major1, g->r_major2, s->ticks[0].cos, s->ticks[0].sin);
    for (int i = 1; i < n; i++) {
      float a0 = s->ticks[i - 1].rad, a1 = s->ticks[i].rad;
      for (int j = 1; j < sub; j++) {
        // Minor lines divide the angle between two ticks evenly, even where the ticks themselves
        // are unevenly spaced.
        float a = a0 + (float)j * (a1 - a0) / (float)sub;
        line_at(l++, g->c, g->r_minor1, g->r_minor2, cosf(a), sinf(a));
      }
      line_at(l++, g->c, g->r_major1, g->r_major2, s->ticks[i].cos, s->ticks[i].sin);
    }
  }
  return gauge_build_ranges(s, cfg, cfg->tick_mode == 3, cfg->angle_start, cfg->angle_start + cfg->angle_span,
                            cfg->angle_start, cfg->angle_span);
}

// Builds the value-to-angle pieces in rising order. It overwrites s->ranges without freeing it, so
// the old array must already be gone, as it is after gauge_load_ticks. On failure the ticks are
// released too.
int gauge_build_ranges(gauge_scale_t* s, const gauge_scale_cfg_t* cfg, int piecewise, float first_from, float last_to,
                       float linear_from, float linear_span) {
  int n = s->tick_count;
  piecewise = piecewise && n >= 1;
  // n ticks have n - 1 gaps, plus at most one piece before the first tick and one after the last,
  // hence n + 1.
  s->ranges = (range_t*)calloc((size_t)(piecewise ? n + 1 : 1), sizeof(range_t));
  if (!s->ranges) {
    gauge_free_ticks(s);
    return -1;
  }
  int k = 0;
  if (piecewise) {
    const gauge_tick_t* t = s->ticks;
    if (cfg->value_min < t[0].value)
      s->ranges[k++] = {first_from, cfg->value_min, t[0].value, 0, t[0].angle - first_from, 0};
    for (int i = 1; i < n; i++)
      s->ranges[k++] = {t[i - 1].angle, t[i - 1].value, t[i].value, 0, t[i].angle - t[i - 1].angle, 0};
    if (t[n - 1].value < cfg->value_max)
      s->ranges[k++] = {t[n - 1].angle, t[n - 1].value, cfg->value_max, 0, last_to - t[n - 1].angle, 0};
  }
  // Covers the linear case and also a single tick on a scale whose minimum and maximum both equal
  // its value, where no piece was added.
  if (k == 0) s->ranges[k++] = {linear_from, cfg->value_min, cfg->value_max, 0, linear_span, 0};
  for (int i = 0; i < k; i++) update_range_t_fields_range_and_inv(&s->ranges[i]);
  s->range_count = k;
  return 0;
}

float gauge_find_angle_of_value(const gauge_scale_t* s, const gauge_scale_cfg_t* cfg, float v) {
  // A value that is not a number shows as the start of the scale.
  if (isnan(v)) v = cfg->value_min;
  float sign = signbit(cfg->angle_span) ? -1.0f : 1.0f;
  if (v > cfg->value_max) return cfg->angle_start + sign;
  if (v < cfg->value_min) return cfg->angle_start - sign;
  if (cfg->tick_mode == 3) {
    for (int i = 0; i < s->range_count; i++) {
      const range_t* r = &s->ranges[i];
      // Takes the first piece that doesn't end below v. A value on a shared border uses the lower
      // piece, whose end angle is the next one's start.
      if (!(r->hi < v)) return r->angle0 + (v - r->lo) * r->span * r->inv;
    }
    return -1.0f;
  }
  if (s->range_count < 1) return cfg->angle_start;
  const range_t* r = &s->ranges[0];
  // For 25 on 0..100 with start 135 and span 270 this is 135 + 25 * 270 * 0.01 = 202.5.
  return r->angle0 + (v - r->lo) * r->span * r->inv;
}

// Counts how many entries of s->lines fall in each area. Lines are sorted by value, so an area's
// lines are contiguous and gauge_draw_ticks can find them from the counts alone. Ticks use the
// area stored when parsed and minor lines the current limits, so both must stem from the same
// limits.
void gauge_update_num_points_in_area(gauge_scale_t* s, const gauge_scale_cfg_t* cfg) {
  int32_t* c = s->lines_per_area;
  c[0] = c[1] = c[2] = 0;
  int n = s->tick_count;
  if (n < 1) return;
  const gauge_tick_t* t = s->ticks;
  c[t[0].area]++;
  int sub = cfg->subsections;
  for (int i = 1; i < n; i++) {
    if (sub < 2) {
      c[t[i].area]++;
    } else if (t[i].area == t[i - 1].area) {
      c[t[i].area] += sub;
    } else {
      c[t[i].area]++;
      float step = (t[i].value - t[i - 1].value) / (float)sub;
      for (int j = 1; j < sub; j++) c[gauge_find_area_of_value(s, t[i - 1].value + step * (float)j)]++;
    }
  }
}

// Draws the lines and then the labels, area by area in that area's colour. The counts from
// gauge_update_num_points_in_area must be current, as they decide where each area's lines start.
void gauge_draw_ticks(gr_rendermgr_t* r, gr_control_t* c, const gauge_scale_t* s, const gauge_scale_cfg_t* cfg,
                      const gauge_geom_t* g, int x1, int y1, const uint32_t colours[3], const char* font,
                      const char* widget) {
  r->add_translation(r, x1, y1);
  int pos = 0;
  for (int a = 0; a < 3; a++) {
    int n = s->lines_per_area[a];
    if (n) gauge_draw_lines(r, &s->lines[pos].x1, n, 2.0f, colours[a], 255);
    pos += n;
  }
  // Mode 1 shows lines without labels.
  if (cfg->tick_mode != 1) {
    int i = 0;
    for (int a = 0; a < 3; a++) {
      gr_font_desc_t desc;
      gr_resource_ref_t* ref = nullptr;
      if (wg::get_font(widget, c, &desc, font, 16, colours[a], &ref) != 0) continue;
      // i carries on across the areas. If an area's font can't be had, its labels are still
      // pending and the next area's pass draws them in its own colour.
      for (; i < s->tick_count && s->ticks[i].area <= a; i++) {
        const gauge_tick_t* t = &s->ticks[i];
        if (!t->label || !*t->label) continue;
        int len = (int)strlen(t->label);
        gr_extent_line_t ext = {0, 0};
        if (r->extent_text(r, t->label, len, &desc, &ext) < 0) continue;
        // Centres the text across the label point and, in y, puts its bottom edge there; the added
        // half rounds positive positions in the cast to int.
        float x = g->c + g->r_label * t->cos - (float)ext.width * 0.5f + 0.5f;
        float y = g->c + g->r_label * t->sin - (float)ext.height + 0.5f;
        r->draw_text(r, (int)x, (int)y, t->label, len, &desc);
      }
      wg::release_font(c, &ref, &desc);
    }
  }
  // Undoes the translation added at the start; a return in between would shift whatever is drawn
  // next.
  r->rem_translation(r, x1, y1);
}

}  // extern "C"
