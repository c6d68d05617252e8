// What the gauges and bars share beyond the scale: fonts, the clip frame of a
// render, the configuration store, the direct drawing calls and the value text.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gui/backend/backend.h"
#include "modules/syslog/syslog.h"
#include "gui/widgets/gauges/gauges.h"

namespace {

gauge_chunk_fn g_chunk = nullptr;
gauge_resource_fn g_resource = nullptr;
gauge_draw_observer_t g_observer = nullptr;
void* g_observer_user = nullptr;

bool is_dave2d(gr_rendermgr_t* r) { return r && r->name && strcmp(r->name, "dave2d") == 0; }

const char k_placeholder[] = "<channel value>";

}  // namespace

extern "C" {

int gauge_get_font(gr_application_t* app, gr_font_desc_t* desc, gr_resource_ref_t** ref, const char* file,
                   uint32_t size, uint32_t colour, const char* widget) {
  memset(desc, 0, sizeof *desc);
  desc->one = 1;
  desc->size = size;
  desc->colour = colour;
  *ref = nullptr;
  if (!file || !*file) file = GAUGE_DEFAULT_FONT;
  gr_resourcemgr_t* rm = app && app->managers ? app->managers->resource : nullptr;
  gr_resource_ref_t* got = rm ? rm->get_ref(rm, "font", file, (intptr_t)desc, 0) : nullptr;
  if (!got) {
    gre_app_log(app, 0, "%s: Couldn't get font reference %s", widget, file);
    return -1;
  }
  desc->font = rm->get_data(rm, got);
  if (!desc->font) {
    rm->release_ref(rm, got);
    gre_app_log(app, 0, "%s: Invalid argument, unable to find font", widget);
    return -1;
  }
  *ref = got;
  return 0;
}

void gauge_put_font(gr_application_t* app, gr_resource_ref_t* ref) {
  gr_resourcemgr_t* rm = app && app->managers ? app->managers->resource : nullptr;
  if (rm && ref) rm->release_ref(rm, ref);
}

int gauge_setup_clip(gr_rendermgr_t* r, gr_control_t* c, const gr_rect_t* rect, gauge_clip_t* clip) {
  clip->had = r->get_clip && r->get_clip(r, &clip->saved) == 0;
  gr_rect_t bounds;
  if (clip->had) {
    bounds = clip->saved;
  } else {
    bounds.x1 = bounds.y1 = 0;
    gr_size_t size = c && c->layer ? c->layer->size : gr_size_t{0, 0};
    gr_size_to_rect(&bounds, &size);
    clip->saved = bounds;
  }
  if (!gr_rect_clip(rect, &bounds, &clip->area)) return 0;
  r->add_clip(r, &clip->area);
  return 1;
}

int gauge_set_inner_clip(gr_rendermgr_t* r, const gauge_clip_t* clip, const gr_rect_t* rect, gr_rect_t* out) {
  if (!gr_rect_clip(rect, &clip->saved, out)) return 0;
  r->add_clip(r, out);
  return 1;
}

void rext_cleanup_clip(gr_rendermgr_t* r, const gauge_clip_t* clip) {
  if (clip->had) {
    gr_rect_t saved = clip->saved;
    r->add_clip(r, &saved);
  } else {
    r->remove_clip(r);
  }
}

void gauge_set_config_store(gauge_chunk_fn chunk, gauge_resource_fn resource) {
  g_chunk = chunk;
  g_resource = resource;
}

// This system's store holds no chunks and no resources.
int gauge_get_chunk(int index, const void** data) {
  *data = nullptr;
  return g_chunk ? g_chunk(index, data) : -1;
}

char* gauge_get_resource(uint32_t id) { return g_resource ? g_resource(id) : nullptr; }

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

const uint8_t* gauge_find_chunk(int n, int size, const char* widget, int* rejected) {
  *rejected = 0;
  const void* data = nullptr;
  int got = gauge_get_chunk(n - 1, &data);
  if (got <= 0 || !data) return nullptr;
  if (got != size) {
    SYSLOGX_FLOOD((SyslogPrio_t)0x92, "%s: cfg(%d) size not matching! %d != %d", widget, n - 1, got, size);
    *rejected = 1;
    return nullptr;
  }
  return (const uint8_t*)data;
}

void gauge_load_resource(char** text, uint32_t id) {
  free(*text);
  *text = id ? gauge_get_resource(id) : nullptr;
}

int gauge_store_text(char** stored, const char* text) {
  if (*stored && text && strcmp(*stored, text) == 0) return 0;
  if (!*stored && !text) return 0;
  free(*stored);
  *stored = text ? strdup(text) : nullptr;
  return 1;
}

int gauge_fill_plugin_info(gr_plugin_info_t* info, const char* name, int (*init)(gr_application_t*, const char*, void*),
                           void (*fini)(gr_application_t*, void*)) {
  memset(info, 0, sizeof *info);
  info->name = strdup(name);
  info->init = init;
  info->fini = fini;
  info->version[0] = 5;
  return info->name ? 0 : -1;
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
