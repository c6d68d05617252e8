// The render extensions "poly" and "path" (one handler set): a polyline, a closed
// polyline, a filled polygon, a filled and outlined polygon, or a dashed polyline
// from a list of integer points given as text ("x:y x:y ..."). The render-manager
// path is built once and drawn every frame; a dashed line is cut into one two-point
// path per dash, the pattern running on around corners.
//
// Both parsers read text that may come from variables: the point scanner never
// passes the text's end and never writes beyond the points it counted (points it
// could not read are dropped), and a dash pattern needs at least two lengths, each
// a number above 0, or the line is drawn plain ("Could not create dash pattern").
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "gui/engine/model.h"
#include "gui/plugins/plugins.h"

namespace {

constexpr int k_copy = 0x1;

struct dash_segment {
  float x1, y1, x2, y2;
  void* path;
  dash_segment* next;
};

struct dash_pattern {
  float* lengths;
  int count;
  int index;
  float used;
  int pen_down;
  int steps;  // pattern lengths run through since the polyline's start
};

// Pattern lengths one polyline may run through: lengths far below a pixel (valid
// numbers above 0) would otherwise cut a long line into millions of dashes.
constexpr int k_max_dash_steps = 1 << 17;

struct poly_data {
  float* points;
  void* path;
  int count;
  float cx, cy;
  int type;   // 0 open, 1 closed, 2 polygon
  int flags;  // 2 fill, 4 outline
  dash_segment* segments;
  uint32_t outline;
  char* dash_text;
  dash_pattern pattern;
  uint32_t antialias;
  int dashed;
};

enum { ARG_STYLE = 12, ARG_POINTS, ARG_ANTIALIAS, ARG_OUTLINE, ARG_CX, ARG_CY, ARG_DASH };
const gr_arg_def_t k_poly_args[] = {GR_RENDEREXT_COMMON_ARGS,          {ARG_STYLE, "style", "1s0"},
                                    {ARG_POINTS, "points", "1s0"},      {ARG_ANTIALIAS, "antialias", "4u1"},
                                    {ARG_OUTLINE, "outlinecolor", "4u1"}, {ARG_CX, "centerx", "4u1"},
                                    {ARG_CY, "centery", "4u1"},         {ARG_DASH, "dash", "1s0"},
                                    {0, nullptr, nullptr}};

gr_rendermgr_t* render_of(gr_renderext_t* e) {
  gr_control_t* c = e ? e->control : nullptr;
  return c && c->app && c->app->managers ? c->app->managers->render : nullptr;
}

void free_segments(gr_rendermgr_t* r, dash_segment* s) {
  while (s) {
    dash_segment* n = s->next;
    if (s->path && r && r->path_free) r->path_free(r, s->path);
    free(s);
    s = n;
  }
}

void free_geometry(gr_renderext_t* e, poly_data* d) {
  gr_rendermgr_t* r = render_of(e);
  if (d->path && r && r->path_free) r->path_free(r, d->path);
  d->path = nullptr;
  free_segments(r, d->segments);
  d->segments = nullptr;
}

// Reads an optional '-' and decimal digits after blanks and tabs, modulo 65536 as a
// signed 16-bit number; *digits tells whether there were any.
int16_t scan_number(const char** p, bool* digits) {
  const char* s = *p;
  while (*s == ' ' || *s == '\t') ++s;
  bool neg = false;
  if (*s == '-') {
    neg = true;
    ++s;
  }
  uint16_t v = 0;
  *digits = false;
  while (*s >= '0' && *s <= '9') {
    v = (uint16_t)(v * 10 + (uint16_t)(*s - '0'));
    *digits = true;
    ++s;
  }
  *p = s;
  return (int16_t)(neg ? (uint16_t)(0u - v) : v);
}

// The list holds as many points as ':' and ',' characters; each point is two numbers,
// each ended by one character (normally ':' and a blank). A point equal to the one
// before it is dropped.
void parse_points(poly_data* d, const char* text) {
  d->points = nullptr;
  d->count = 0;
  if (!text) return;
  int n = 0;
  for (const char* t = text; *t; ++t) n += *t == ':' || *t == ',';
  if (n == 0) return;
  d->points = (float*)calloc((size_t)n, 2 * sizeof(float));
  if (!d->points) return;
  const char* p = text;
  int got = 0;
  for (int i = 0; i < n; ++i) {
    bool dx, dy;
    int16_t x = scan_number(&p, &dx);
    if (!dx) break;
    if (*p) ++p;
    int16_t y = scan_number(&p, &dy);
    if (!dy) break;
    if (*p) ++p;
    if (got > 0 && d->points[2 * got - 2] == x && d->points[2 * got - 1] == y) continue;
    d->points[2 * got] = x;
    d->points[2 * got + 1] = y;
    ++got;
  }
  d->count = got;
  if (got == 0) {
    free(d->points);
    d->points = nullptr;
  }
}

void free_pattern(dash_pattern* p) {
  free(p->lengths);
  memset(p, 0, sizeof *p);
}

// At least two lengths separated by commas, each a number above 0; else -1.
int create_dash_pattern(const char* text, dash_pattern* p) {
  free_pattern(p);
  if (!text || !strchr(text, ',')) return -1;
  int n = 1;
  for (const char* t = text; *t; ++t) n += *t == ',';
  p->lengths = (float*)calloc((size_t)n, sizeof(float));
  if (!p->lengths) return -1;
  const char* s = text;
  for (int i = 0; i < n; ++i) {
    char* end = nullptr;
    double v = strtod(s, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (end == s || !end || (*end != ',' && *end != 0) || !(v > 0) || !isfinite(v) || v > 1e6) {
      free_pattern(p);
      return -1;
    }
    p->lengths[i] = (float)v;
    if (!(p->lengths[i] > 0)) {  // above 0 as a double, 0 as a float
      free_pattern(p);
      return -1;
    }
    s = *end ? end + 1 : end;
  }
  p->count = n;
  p->pen_down = 1;
  return 0;
}

void reset_dash_pattern(dash_pattern* p) {
  p->index = 0;
  p->used = 0;
  p->pen_down = 1;
  p->steps = 0;
}

dash_segment* create_segment(gr_rendermgr_t* r, float x1, float y1, float x2, float y2, dash_segment** last) {
  dash_segment* s = (dash_segment*)calloc(1, sizeof *s);
  if (!s) return nullptr;
  s->x1 = x1, s->y1 = y1, s->x2 = x2, s->y2 = y2;
  float pts[4] = {x1, y1, x2, y2};
  s->path = r ? r->path_create(r, 0, pts, 2, k_copy) : nullptr;
  if (*last) (*last)->next = s;
  *last = s;
  return s;
}

// Dashes one line; the pattern's state carries over to the next line.
void segment_dash(gr_rendermgr_t* r, float x1, float y1, float x2, float y2, dash_pattern* p, dash_segment** first,
                  dash_segment** last) {
  float dx = x2 - x1, dy = y2 - y1;
  float len = sqrtf(dx * dx + dy * dy);
  if (!(len > 0)) return;
  float ux = dx / len, uy = dy / len, cx = x1, cy = y1;
  while (len > 0 && p->steps < k_max_dash_steps) {
    float rest = p->lengths[p->index] - p->used;
    if (len >= rest) {
      float px = cx + ux * rest, py = cy + uy * rest;
      if (p->pen_down) {
        dash_segment* s = create_segment(r, cx, cy, px, py, last);
        if (s && !*first) *first = s;
      }
      cx = px, cy = py;
      len -= rest;
      p->used = 0;
      p->index = (p->index + 1) % p->count;
      p->steps++;
      p->pen_down = !p->pen_down;
    } else {
      if (p->pen_down) {
        dash_segment* s = create_segment(r, cx, cy, x2, y2, last);
        if (s && !*first) *first = s;
      }
      p->used += (float)(int)(len + 0.5f);  // whole pixels, as the pattern counts them
      len = 0;
    }
  }
}

void poly_parse(uint32_t id, void* value, gr_renderext_t* e) {
  poly_data* d = (poly_data*)e->data;
  if (!d || !value) return;
  const char* text = (const char*)value;
  uint32_t u;
  switch (id) {
    case ARG_STYLE:
      d->dashed = 0;
      if (strcmp(text, "fill") == 0) d->type = 2, d->flags = 2;
      else if (strcmp(text, "line") == 0) d->type = 0;
      else if (strcmp(text, "loop") == 0) d->type = 1;
      else if (strcmp(text, "filloutline") == 0) d->type = 2, d->flags = 6;
      else if (strcmp(text, "dash") == 0) d->type = 0, d->dashed = 1;
      break;
    case ARG_POINTS:
      free_geometry(e, d);
      free(d->points);
      parse_points(d, text);
      e->changes++;
      break;
    case ARG_ANTIALIAS:
      memcpy(&d->antialias, value, 4);
      break;
    case ARG_OUTLINE:
      memcpy(&d->outline, value, 4);
      break;
    case ARG_CX:
      memcpy(&u, value, 4);
      d->cx = (float)u;
      break;
    case ARG_CY:
      memcpy(&u, value, 4);
      d->cy = (float)u;
      break;
    case ARG_DASH:
      if (!d->dash_text || strcmp(d->dash_text, text) != 0) {
        free(d->dash_text);
        d->dash_text = strdup(text);
        free_segments(render_of(e), d->segments);
        d->segments = nullptr;
        create_dash_pattern(d->dash_text, &d->pattern);
        e->changes++;
      }
      break;
    default:
      gr_renderext_common_parse(id, value, e);
      break;
  }
}

int poly_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* e) {
  poly_data* d = (poly_data*)e->data;
  if (!d || !c || !d->points || d->count == 0) return 0;
  gr_rect_t old;
  int had = r->get_clip && r->get_clip(r, &old) == 0;
  gr_rect_t box;
  if (e->rotation == 0.0f) {
    int w = e->width == -1 ? c->size.width : e->width, h = e->height == -1 ? c->size.height : e->height;
    if (w <= 0 || h <= 0) return 0;
    int x1 = c->rect.x1 + e->x, y1 = c->rect.y1 + e->y;
    box = {(int16_t)x1, (int16_t)y1, (int16_t)(x1 + w - 1), (int16_t)(y1 + h - 1)};
  } else {
    box = c->rect;
  }
  if (had) {
    if (box.x1 < old.x1) box.x1 = old.x1;
    if (box.y1 < old.y1) box.y1 = old.y1;
    if (box.x2 > old.x2) box.x2 = old.x2;
    if (box.y2 > old.y2) box.y2 = old.y2;
    if (box.x1 > box.x2 || box.y1 > box.y2) return 0;
  }
  r->add_clip(r, &box);
  int tx = c->rect.x1 + e->x, ty = c->rect.y1 + e->y;
  r->add_translation(r, tx, ty);
  float centre[2] = {d->cx, d->cy};
  r->draw_enable(r, 4, centre, 8);
  bool dashed = d->dashed && d->pattern.count >= 2;
  if (!dashed) {
    if (!d->path) d->path = r->path_create(r, d->type, d->points, d->count, d->flags | k_copy);
    if (d->path) r->draw_path(r, d->path, e->color, d->outline, (int)d->antialias);
  } else {
    if (!d->segments) {
      reset_dash_pattern(&d->pattern);
      dash_segment* last = nullptr;
      for (int i = 0; i + 1 < d->count; ++i)
        segment_dash(r, d->points[2 * i], d->points[2 * i + 1], d->points[2 * i + 2], d->points[2 * i + 3],
                     &d->pattern, &d->segments, &last);
    }
    for (dash_segment* s = d->segments; s; s = s->next)
      if (s->path) r->draw_path(r, s->path, e->color, e->color, (int)d->antialias);
  }
  r->draw_disable(r, 4);
  r->rem_translation(r, tx, ty);
  if (had) r->add_clip(r, &old);
  else r->remove_clip(r);
  e->changes = 0;
  return 0;
}

int poly_noop(gr_rendermgr_t*, gr_control_t*, gr_renderext_t*) { return 0; }

void poly_free(gr_renderext_t* e) {
  poly_data* d = (poly_data*)e->data;
  if (!d) return;
  free_geometry(e, d);
  free_pattern(&d->pattern);
  free(d->points);
  d->points = nullptr;
  free(d->dash_text);
  d->dash_text = nullptr;
}

void poly_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  poly_data* dd = (poly_data*)dst->data;
  poly_data* sd = (poly_data*)src->data;
  if (!dd || !sd) return;
  poly_free(dst);
  *dd = *sd;
  dd->path = nullptr;
  dd->segments = nullptr;
  dd->points = nullptr;
  dd->dash_text = sd->dash_text ? strdup(sd->dash_text) : nullptr;
  memset(&dd->pattern, 0, sizeof dd->pattern);
  if (sd->points) {
    dd->points = (float*)malloc((size_t)sd->count * 2 * sizeof(float));
    if (dd->points) memcpy(dd->points, sd->points, (size_t)sd->count * 2 * sizeof(float));
    else dd->count = 0;
  }
  if (dd->dash_text && create_dash_pattern(dd->dash_text, &dd->pattern) != 0)
    gre_app_log(dst->control ? dst->control->app : nullptr, 1, "Could not create dash pattern\n");
}

const gr_renderext_handler_t k_handlers[2] = {
    {"poly", sizeof(poly_data), k_poly_args, poly_parse, poly_render, poly_noop, poly_noop, poly_copy, poly_free,
     nullptr, {nullptr, nullptr}},
    {"path", sizeof(poly_data), k_poly_args, poly_parse, poly_render, poly_noop, poly_noop, poly_copy, poly_free,
     nullptr, {nullptr, nullptr}},
};

int rext_poly_init(gr_application_t* app, const char*, void*) {
  gr_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
  if (mm && mm->rext_add)
    for (const auto& h : k_handlers) mm->rext_add(mm, &h);
  return 0;
}

void rext_poly_fini(gr_application_t*, void*) {}

}  // namespace

extern "C" int poly_parse_check(const char* points, const char* dash, int* dashes) {
  poly_data d;
  memset(&d, 0, sizeof d);
  parse_points(&d, points);
  int n = d.count;
  if (dashes) *dashes = -1;
  if (create_dash_pattern(dash, &d.pattern) == 0) {
    reset_dash_pattern(&d.pattern);
    dash_segment *first = nullptr, *last = nullptr;
    for (int i = 0; i + 1 < d.count; ++i)
      segment_dash(nullptr, d.points[2 * i], d.points[2 * i + 1], d.points[2 * i + 2], d.points[2 * i + 3],
                   &d.pattern, &first, &last);
    int count = 0;
    for (dash_segment* s = first; s; s = s->next) ++count;
    if (dashes) *dashes = count;
    free_segments(nullptr, first);
  }
  free_pattern(&d.pattern);
  free(d.points);
  return n;
}

extern "C" int gre_plugin_poly(gr_plugin_info_t* info) {
  return gr_plugins_fill_info(info, "poly", 0, rext_poly_init, rext_poly_fini);
}
