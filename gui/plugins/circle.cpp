// The render extension "circle": a filled or outlined circle, ring, arc sector or
// ellipse inside the control's box. The extension orders and normalises the angles
// and limits the line width; the render manager "dave2d" draws it and caches an
// ellipse's outline as a path in the instance, rebuilt after any change. On another
// render manager the extension draws nothing.
#include <stdlib.h>
#include <string.h>

#include "gui/backend/backend.h"
#include "gui/engine/model.h"
#include "gui/plugins/plugins.h"

namespace {

struct circle_data {
  int16_t width, height;  // effective size of the last render
  uint32_t flags;         // 2 fill, 4 outline, 0 before any type
  float start, end;       // degrees
  void* path;             // cached ellipse outline
};

enum { ARG_TYPE = 12, ARG_START = 13, ARG_END = 14 };
const gr_arg_def_t k_circle_args[] = {GR_RENDEREXT_COMMON_ARGS,
                                      {ARG_TYPE, "type", "1s0"},
                                      {ARG_START, "start", "4f1"},
                                      {ARG_END, "end", "4f1"},
                                      {0, nullptr, nullptr}};

gr_rendermgr_t* render_of(gr_renderext_t* e) {
  gr_control_t* c = e ? e->control : nullptr;
  return c && c->app && c->app->managers ? c->app->managers->render : nullptr;
}

void drop_path(gr_renderext_t* e, circle_data* d) {
  if (!d || !d->path) return;
  gr_rendermgr_t* r = render_of(e);
  if (r && r->path_free) r->path_free(r, d->path);
  d->path = nullptr;
}

bool is_dave2d(gr_rendermgr_t* r) { return r && r->name && strcmp(r->name, "dave2d") == 0; }

void circle_parse(uint32_t id, void* value, gr_renderext_t* e) {
  circle_data* d = (circle_data*)e->data;
  if (!d || !value) return;
  float f;
  switch (id) {
    case ARG_TYPE:
      if (strcmp((const char*)value, "fill") == 0) d->flags = 2;
      else if (strcmp((const char*)value, "outline") == 0) d->flags = 4;
      break;
    case ARG_START:
      memcpy(&f, value, 4);
      if (f != d->start) d->start = f;
      break;
    case ARG_END:
      memcpy(&f, value, 4);
      if (f != d->end) d->end = f;
      break;
    default:
      gr_renderext_common_parse(id, value, e);
      break;
  }
  e->changes++;
  drop_path(e, d);
}

int circle_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* e) {
  circle_data* d = (circle_data*)e->data;
  if (!d || !c) return -1;
  float span = d->end - d->start;
  if (span == 0.0f) return 0;
  float lo = d->start < d->end ? d->start : d->end;
  float hi = d->start < d->end ? d->end : d->start;
  if (hi - lo > 360.0f) hi = lo + 360.0f;
  while (hi >= 360.0f) {
    hi -= 360.0f;
    lo -= 360.0f;
  }
  while (lo < -360.0f) {
    hi += 360.0f;
    lo += 360.0f;
  }
  int w = e->width == -1 ? c->size.width : e->width;
  int h = e->height == -1 ? c->size.height : e->height;
  d->width = (int16_t)w;
  d->height = (int16_t)h;
  if (w <= 0 || h <= 0) return 0;
  int ox = gr_renderext_calc_halign((int)e->halign, e->x, w, c->size.width);
  int oy = gr_renderext_calc_valign((int)e->valign, e->y, h, c->size.height);
  int lw = (int)e->linewidth;
  if (lw > w / 2) lw = w / 2;
  if (lw > h / 2) lw = h / 2;
  if (lw < 1) lw = 1;
  gr_application_t* app = c->app;
  gre_app_log(app, 9, "line Width: %d", lw);
  gre_app_log(app, 9, "Outer Width/Height: %d/%d", w, h);
  if (e->size_gen != 0 && d->path) {
    drop_path(e, d);
    e->size_gen = 0;
  }
  if (!is_dave2d(r)) return 0;
  int x1 = c->rect.x1 + ox, y1 = c->rect.y1 + oy;
  gr_rect_t rect = {(int16_t)x1, (int16_t)y1, (int16_t)(x1 + w - 1), (int16_t)(y1 + h - 1)};
  return dave2d_draw_circle(r, e, rect, e->color, d->flags, lo, hi, (uint32_t)lw, &d->path);
}

int circle_noop(gr_rendermgr_t*, gr_control_t*, gr_renderext_t*) { return 0; }

void circle_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  circle_data* dd = (circle_data*)dst->data;
  circle_data* sd = (circle_data*)src->data;
  if (!dd || !sd) return;
  drop_path(dst, dd);
  *dd = *sd;
  dd->path = nullptr;
}

void circle_free(gr_renderext_t* e) { drop_path(e, (circle_data*)e->data); }

const gr_renderext_handler_t k_circle = {
    "circle",    sizeof(circle_data), k_circle_args, circle_parse, circle_render, circle_noop, circle_noop,
    circle_copy, circle_free,         nullptr,       {nullptr, nullptr}};

int rext_circle_init(gr_application_t* app, const char*, void*) {
  gr_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
  if (mm && mm->rext_add) mm->rext_add(mm, &k_circle);
  return 0;
}

// The application frees the plugin's data after fini; there is none here.
void rext_circle_fini(gr_application_t*, void*) {}

}  // namespace

extern "C" int gre_plugin_circle(gr_plugin_info_t* info) {
  return gr_plugins_fill_info(info, "circle", 0, rext_circle_init, rext_circle_fini);
}
