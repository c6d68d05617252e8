// The screen manager ("screen_mgr") as far as the model needs it: screens with their
// layer instances in index order, the current screen (the one set, else the default
// screen), the focus control, a screen-wide dirty list, layer translations and the
// hit test of pointer events. Rendering of screens builds on this table later.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gui/engine/model.h"

namespace {

struct screenmgr_priv {
  gr_screenmgr_t ops;
  gr_application_t* app;
  gr_screen_t* current;
  gr_control_t* focus;
  gr_dirty_list_t dirty;
};

screenmgr_priv* SM(gr_screenmgr_t* t) { return (screenmgr_priv*)t; }
void* ptr_at(gr_darray_t* a, int i) { return *(void**)gr_darray_item(a, i); }

int s_init(gr_screenmgr_t* t, gr_application_t* app, const char*) {
  screenmgr_priv* sm = SM(t);
  sm->app = app;
  return 0;
}

// The dirty list covers the display, whose size the model gives after the managers
// are initialised: it is set up on first use once the size is known.
gr_dirty_list_t* screen_dirty(screenmgr_priv* sm) {
  gr_application_t* app = sm->app;
  if (sm->dirty.capacity == 0 && app && app->width > 0 && app->height > 0) {
    gr_rect_t b = {0, 0, (int16_t)(app->width - 1), (int16_t)(app->height - 1)};
    if (gr_rect_create_dirty(&sm->dirty, &b, 4) != 0) gre_app_log(app, 0, "Unable to allocate dirty list");
  }
  return sm->dirty.capacity ? &sm->dirty : nullptr;
}

void s_fini(gr_screenmgr_t* t) {
  gr_rect_free_dirty(&SM(t)->dirty);
  free(t);
}

gr_screen_t* s_create(gr_screenmgr_t*, const char* name, gr_application_t* app) {
  gr_screen_t* s = (gr_screen_t*)calloc(1, sizeof *s);
  if (s) {
    s->name = strdup(name ? name : "");
    s->instances = gr_darray_create(sizeof(void*), 4, nullptr);
  }
  if (!s || !s->name || !s->instances) {
    gre_app_log(app, 0, "Unable to allocate screen: name=%s errno=%d", name ? name : "NULL", errno);
    if (s) {
      free(s->name);
      gr_darray_free(s->instances);
      free(s);
    }
    return nullptr;
  }
  s->kind = GR_KIND_SCREEN;
  s->app = app;
  return s;
}

void s_free(gr_screenmgr_t* t, gr_screen_t* s) {
  if (!s) return;
  screenmgr_priv* sm = SM(t);
  gr_application_t* app = s->app;
  // The default name goes only with the screen registered under it: a screen
  // replaced by a later one of the same name leaves the marking to its successor.
  if (app && app->default_screen && strcmp(app->default_screen, s->name) == 0 &&
      gr_application_find_screen(app, s->name) == s) {
    free(app->default_screen);
    app->default_screen = nullptr;
  }
  if (sm && sm->current == s) sm->current = nullptr;
  for (int i = 0; i < gr_darray_size(s->instances); ++i) gr_layer_instance_free((gr_layer_instance_t*)ptr_at(s->instances, i));
  gr_darray_free(s->instances);
  gr_action_list_free((gr_action_t*)s->actions);
  free(s->name);
  free(s);
}

int s_add_layer(gr_screenmgr_t* t, gr_screen_t* s, void* inst) {
  gr_layer_instance_t* li = (gr_layer_instance_t*)inst;
  if (!s || !li || !li->layer) return -1;
  int pos = gr_darray_size(s->instances);
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* o = (gr_layer_instance_t*)ptr_at(s->instances, i);
    if (o->layer && strcmp(o->layer->name, li->layer->name) == 0) {
      gre_app_log(SM(t)->app, 1, "Duplicate layer name found [%s]", li->layer->name);
      return -1;
    }
    if (o->index > li->index && pos == gr_darray_size(s->instances)) pos = i;
  }
  return gr_darray_add(s->instances, &li, pos);
}

gr_screen_t* s_current(gr_screenmgr_t* t) {
  screenmgr_priv* sm = SM(t);
  if (sm->current) return sm->current;
  if (sm->app && sm->app->default_screen) return gr_application_find_screen(sm->app, sm->app->default_screen);
  return nullptr;
}

void s_set_flags(gr_screenmgr_t* t, gr_screen_t* s, uint32_t flags) {
  if (!s) s = s_current(t);
  if (s) s->flags |= flags;
}

void s_add_dirty(gr_screenmgr_t* t, gr_rect_t* r) { gr_rect_add_dirty(screen_dirty(SM(t)), r); }

int s_layer_translation(gr_screenmgr_t* t, const char* layer, int* x, int* y) {
  gr_screen_t* s = s_current(t);
  if (!s || !layer) return -1;
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = (gr_layer_instance_t*)ptr_at(s->instances, i);
    if (li->layer && strcmp(li->layer->name, layer) == 0) {
      if (x) *x = li->x;
      if (y) *y = li->y;
      return 0;
    }
  }
  return -1;
}

int usable(gr_control_t* c) { return c->hidden == 0 && c->active != 0; }

// Walks the controls of list (last first) at local point (x, y); returns 1 when an
// opaque control was hit (the walk of the layer stops there).
int hit_list(gr_darray_t* list, int x, int y, gr_darray_t* out, int* any) {
  for (int i = gr_darray_size(list) - 1; i >= 0; --i) {
    gr_control_t* c = (gr_control_t*)ptr_at(list, i);
    if (!usable(c)) continue;
    int hit = 0;
    if (c->kind == GR_KIND_GROUP) {
      int before = gr_darray_size(out), child_any = 0;
      hit_list(c->children, x - c->rect.x1, y - c->rect.y1, out, &child_any);
      if (gr_darray_size(out) > before) {
        gr_darray_add(out, &c, -1);
        hit = 1;
      }
    } else if (gr_point_in_rect(x, y, &c->rect)) {
      if (c->kind == GR_KIND_TABLE && c->table && c->table->cells) {
        int lx = x - c->rect.x1, ly = y - c->rect.y1;
        for (int k = 0; k < gr_table_cell_count(c); ++k) {
          gr_control_t* cell = c->table->cells[k];
          if (cell && gr_point_in_rect(lx, ly, &cell->rect)) {
            gr_darray_add(out, &cell, -1);
            break;
          }
        }
      }
      gr_darray_add(out, &c, -1);
      hit = 1;
    }
    if (hit) {
      *any = 1;
      if (c->opaque) return 1;
    }
  }
  return 0;
}

gr_darray_t* s_object_hit(gr_screenmgr_t* t, gr_screen_t* s, const char*, int x, int y) {
  if (!s) s = s_current(t);
  if (!s || gr_darray_size(s->instances) == 0) return nullptr;
  gr_darray_t* out = gr_darray_create(sizeof(void*), 5, nullptr);
  if (!out) {
    gre_app_log(SM(t)->app, 1, "Unable to allocate darray for object hit detection");
    return nullptr;
  }
  for (int i = gr_darray_size(s->instances) - 1; i >= 0; --i) {
    gr_layer_instance_t* li = (gr_layer_instance_t*)ptr_at(s->instances, i);
    if (li->hidden || (li->flags & 1) || !li->layer) continue;
    gr_layer_t* l = li->layer;
    // The edge is inclusive of x + width (not x + width - 1), as the hit test has
    // always done.
    if (x < li->x || x > li->x + l->size.width || y < li->y || y > li->y + l->size.height) continue;
    int any = 0;
    int opaque_hit = hit_list(l->controls, x - li->x, y - li->y, out, &any);
    gr_darray_add(out, &li, -1);
    gr_darray_add(out, &l, -1);
    if (opaque_hit || (li->flags & 8)) break;
  }
  return out;
}

int s_focus_set(gr_screenmgr_t* t, void* c) {
  gr_control_t* ctl = (gr_control_t*)c;
  if (ctl && !(ctl->flags & GR_CTRL_FOCUSABLE)) return -1;
  SM(t)->focus = ctl;
  return 0;
}

void* s_focus_get(gr_screenmgr_t* t) { return SM(t)->focus; }

}  // namespace

extern "C" {

gr_screenmgr_t* gr_screenmgr_create(void) {
  screenmgr_priv* sm = (screenmgr_priv*)calloc(1, sizeof *sm);
  if (!sm) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_screenmgr_create");
    return nullptr;
  }
  sm->ops.size = sizeof sm->ops;
  sm->ops.init = s_init;
  sm->ops.fini = s_fini;
  sm->ops.screen_create = s_create;
  sm->ops.screen_free = s_free;
  sm->ops.add_layer = s_add_layer;
  sm->ops.set_flags = s_set_flags;
  sm->ops.add_dirty = s_add_dirty;
  sm->ops.get_layer_translation = s_layer_translation;
  sm->ops.object_hit = s_object_hit;
  sm->ops.focus_set = s_focus_set;
  sm->ops.focus_get = s_focus_get;
  sm->ops.get_current_screen = s_current;
  return &sm->ops;
}

const gr_dirty_list_t* gr_screenmgr_dirty(gr_screenmgr_t* t) { return t ? screen_dirty(SM(t)) : nullptr; }

// Makes screen the current one (null returns to the default screen).
void gr_screenmgr_set_current(gr_screenmgr_t* t, gr_screen_t* s) {
  if (t) SM(t)->current = s;
}

}  // extern "C"
