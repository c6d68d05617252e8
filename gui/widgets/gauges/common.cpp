// What the gauges and bars share beyond the scale: fonts, the clip frame of a
// render, the configuration store, the direct drawing calls and the value text.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gui/backend/backend.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/gauges/gauges.h"

namespace {

gauge_draw_observer_t g_observer = nullptr;
void* g_observer_user = nullptr;

bool is_dave2d(gr_rendermgr_t* r) { return r && r->name && strcmp(r->name, "dave2d") == 0; }

const char k_placeholder[] = "<channel value>";

}  // namespace

extern "C" {

void* gauge_image_create(gr_rendermgr_t* r, gr_application_t* app, const char* dir, const char* name,
                         const char* suffix, int w, int h) {
  char path[512];
  int n = snprintf(path, sizeof path, "%s/%s%s%s", app && app->dir ? app->dir : ".", dir, name ? name : "",
                   suffix ? suffix : "");
  if (n < 0 || (size_t)n >= sizeof path) return nullptr;
  int wh[2] = {w, h};
  return r->image_create(r, path, GAUGE_ARGB8888, w > 0 && h > 0 ? wh : nullptr, nullptr);
}

int gauge_box(const gr_control_t* c, const gr_renderext_t* e, int* x, int* y, int* w, int* h) {
  // Position and size come from arguments: keep every corner within 16 bits.
  int64_t bx = (int64_t)c->rect.x1 + e->x, by = (int64_t)c->rect.y1 + e->y;
  int64_t bw = e->width == -1 ? c->size.width : e->width, bh = e->height == -1 ? c->size.height : e->height;
  if (bw <= 0 || bh <= 0 || bx < -32768 || by < -32768 || bx + bw - 1 > 32767 || by + bh - 1 > 32767) return 0;
  *x = (int)bx;
  *y = (int)by;
  *w = (int)bw;
  *h = (int)bh;
  return 1;
}

int gauge_chunk_rejected(int32_t n, int32_t applied, int size) {
  if (n <= 0 || n == applied) return 0;
  const uint8_t* chunk = nullptr;
  int got = bindata_hdl_getChunk(n - 1, &chunk);
  return got > 0 && chunk && got != size;
}

void gauge_set_draw_observer(gauge_draw_observer_t fn, void* user) {
  g_observer = fn;
  g_observer_user = user;
}

void gauge_draw_arc(gr_rendermgr_t* r, float cx, float cy, float radius, uint32_t colour, float start, float end,
                    uint32_t width, uint32_t alpha) {
  // Angles or a radius that are not finite numbers have no arc to show.
  if (!isfinite(cx) || !isfinite(cy) || !isfinite(radius) || !isfinite(start) || !isfinite(end)) return;
  if (g_observer) {
    gauge_draw_call_t call{};
    call.kind = 0;
    call.cx = cx;
    call.cy = cy;
    call.radius = radius;
    call.colour = colour;
    call.flags = 4;
    call.start = start;
    call.end = end;
    call.width = width;
    call.alpha = alpha;
    g_observer(&call, g_observer_user);
  }
  if (is_dave2d(r)) dave2d_draw_circle_center_radius(r, cx, cy, radius, colour, 4, start, end, width);
}

void gauge_draw_lines(gr_rendermgr_t* r, const float* points, int n, float width, uint32_t colour, uint32_t alpha) {
  if (g_observer) {
    gauge_draw_call_t call{};
    call.kind = 1;
    call.colour = colour;
    call.alpha = alpha;
    call.points = points;
    call.count = n;
    call.line_width = width;
    g_observer(&call, g_observer_user);
  }
  if (is_dave2d(r)) dave2d_draw_lines(r, points, n, width, colour, alpha);
}

uint32_t gauge_width_u32(float w) {
  if (!(w > 0.0f)) return 0;
  if (w >= 4294967040.0f) return 0xFFFFFF00u;
  return (uint32_t)w;
}

char* gauge_build_format(const char* text, unsigned decimals) {
  if (!text) return nullptr;
  if (decimals > 9) decimals = 9;  // one digit of the conversion
  const char* ph = strstr(text, k_placeholder);
  size_t pct = 0;
  for (const char* p = text; *p; p++) pct += *p == '%';
  size_t len = strlen(text);
  size_t size = 1 + len + pct - (ph ? sizeof k_placeholder - 1 - 4 : 0);
  char* out = (char*)malloc(size);
  if (!out) return nullptr;
  char* o = out;
  for (const char* p = text; *p;) {
    if (p == ph) {
      *o++ = '%';
      *o++ = '.';
      *o++ = (char)('0' + decimals);
      *o++ = 'f';
      p += sizeof k_placeholder - 1;
      continue;
    }
    if (*p == '%') *o++ = '%';
    *o++ = *p++;
  }
  *o = 0;
  return out;
}

int gauge_format_value(char* buf, const char* format, float value) {
  buf[0] = 0;
  if (!format) return 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format holds at most one conversion, a fixed-point one of a double: every
  // other percent sign of the template was doubled when the format was built.
  int n = snprintf(buf, 19, format, (double)value);
#pragma GCC diagnostic pop
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  return (int)strlen(buf);
}

}  // extern "C"
