// A text dump of the object tree for tests and diagnostics: one line per object
// with its kind, fully qualified name, geometry and flags, followed by its render
// extensions, actions and attribute variables (read through the data manager, so
// the dump also creates the lazy variables of controls).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/engine/model.h"
#include "gui/engine/motion/motion.h"

namespace {

gr_datamgr_t* app_dm(gr_application_t* app) { return app && app->managers ? app->managers->data : nullptr; }

void line(std::string* out, int indent, const std::string& s) {
  out->append((size_t)indent * 2, ' ');
  *out += s;
  *out += "\n";
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

int args_cb(const char* key, void* value, void* user) {
  std::string* s = (std::string*)user;
  if (!s->empty()) *s += ",";
  *s += key;
  *s += "=";
  *s += (const char*)value;
  return 0;
}

std::string args_text(gr_arg_map_t* m) {
  std::string s;
  if (m) gr_arg_map_traverse(m, args_cb, &s, 1);
  return s;
}

void dump_actions(std::string* out, int indent, gr_action_t* a) {
  for (; a; a = a->next) line(out, indent, fmt("action %s -> %s [%s]", a->event, a->name, args_text(a->args).c_str()));
}

std::string value_text(gr_datamgr_t* dm, const std::string& key) {
  void* v = dm->get_data(dm, key.c_str(), nullptr);
  const char* f = dm->get_format(dm, key.c_str());
  if (!v || !f) return "?";
  int32_t i = 0;
  if (strcmp(f, "1s0") == 0) return (const char*)v;
  if (gr_format_make_int(f, v, &i) == 0) return std::to_string(i);
  return "?";
}

void dump_vars(std::string* out, int indent, gr_datamgr_t* dm, const std::string& prefix, const char* const* names) {
  if (!dm) return;
  std::string s = "vars";
  for (; *names; ++names) s += " " + std::string(*names) + "=" + value_text(dm, prefix + *names);
  line(out, indent, s);
}

const char* const k_ctl_vars[] = {"grd_x", "grd_y", "grd_width", "grd_height", "grd_hidden",
                                  "grd_active", "grd_opaque", "grd_zindex", "grd_findex", nullptr};
const char* const k_tbl_vars[] = {"grd_rows", "grd_cols", "grd_row", "grd_col", "grd_xoffset", "grd_yoffset", nullptr};
const char* const k_inst_vars[] = {"grd_x",      "grd_y",       "grd_hidden", "grd_alpha", "grd_xoffset",
                                   "grd_yoffset", "grd_width", "grd_height", nullptr};

const char* kind_name(uint32_t k) {
  static const char* const n[] = {"control", "table", "cell", "group", "layer", "instance", "screen", "app"};
  return k < 8 ? n[k] : "?";
}

void dump_control(std::string* out, int indent, gr_control_t* c, gr_datamgr_t* dm) {
  char buf[256];
  char* key = gr_alloc_control_data_key(c, nullptr, buf, sizeof buf);
  std::string k = key ? key : "?";
  if (key && key != buf) free(key);
  line(out, indent,
       fmt("%s %s x=%d y=%d w=%d h=%d flags=0x%x z=%u findex=%u", kind_name(c->kind), k.c_str(), c->rect.x1,
           c->rect.y1, c->size.width, c->size.height, c->flags & ~(uint32_t)(GR_CTRL_DAMAGED | GR_CTRL_HASDATA),
           c->zindex, c->findex));
  for (gr_renderext_t* r = c->rexts; r; r = r->next)
    line(out, indent + 1, fmt("render %s [%s]", r->name, args_text(r->args).c_str()));
  dump_actions(out, indent + 1, c->actions);
  if (c->kind != GR_KIND_CELL) dump_vars(out, indent + 1, dm, k + ".", k_ctl_vars);
  if (c->kind == GR_KIND_TABLE && c->table) {
    gr_table_info_t* t = c->table;
    line(out, indent + 1,
         fmt("table rows=%d cols=%d start=%d,%d flags=0x%x offset=%d,%d scroll=%s", t->rows, t->cols, t->start_row,
             t->start_col, t->flags, t->xoffset, t->yoffset, t->scroller ? "yes" : "no"));
    dump_vars(out, indent + 1, dm, k + ".", k_tbl_vars);
    for (int i = 0; i < t->template_slots; ++i)
      if (t->templates[i]) line(out, indent + 1, fmt("template %d %s", i, t->templates[i]->name));
    for (int i = 0; t->cells && i < gr_table_cell_count(c); ++i)
      if (t->cells[i]) dump_control(out, indent + 1, t->cells[i], dm);
  }
  for (int i = 0; i < gr_darray_size(c->children); ++i)
    dump_control(out, indent + 1, *(gr_control_t**)gr_darray_item(c->children, i), dm);
}

struct dump_ctx {
  std::string* out;
  gr_datamgr_t* dm;
};

int layer_cb(const char*, void* value, void* user) {
  dump_ctx* d = (dump_ctx*)user;
  gr_layer_t* l = (gr_layer_t*)value;
  line(d->out, 0,
       fmt("layer %s w=%d h=%d format=0x%x clear=0x%x colorkey=0x%x flags=0x%x", l->name, l->size.width,
           l->size.height, l->format, l->clear_color, l->color_key, l->flags & 4));
  dump_actions(d->out, 1, l->actions);
  for (int i = 0; i < gr_darray_size(l->controls); ++i)
    dump_control(d->out, 1, *(gr_control_t**)gr_darray_item(l->controls, i), d->dm);
  return 0;
}

int screen_cb(const char*, void* value, void* user) {
  dump_ctx* d = (dump_ctx*)user;
  gr_screen_t* s = (gr_screen_t*)value;
  line(d->out, 0, fmt("screen %s flags=0x%x", s->name, s->flags & 1));
  dump_actions(d->out, 1, (gr_action_t*)s->actions);
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = *(gr_layer_instance_t**)gr_darray_item(s->instances, i);
    line(d->out, 1,
         fmt("instance %s.%s index=%u hw=%u x=%d y=%d alpha=%u flags=0x%x offset=%d,%d scroll=%s", s->name,
             li->layer->name, li->index, li->hwindex, li->x, li->y, li->alpha, li->flags, li->xoffset, li->yoffset,
             li->scroller ? "yes" : "no"));
    dump_actions(d->out, 2, li->actions);
    dump_vars(d->out, 2, d->dm, std::string(s->name) + "." + li->layer->name + ".", k_inst_vars);
  }
  return 0;
}

const char* or_dash(const char* s) { return s ? s : "-"; }

int animation_cb(const char*, void* value, void* user) {
  std::string* out = (std::string*)user;
  gr_animation_t* a = (gr_animation_t*)value;
  line(out, 0, fmt("animation %s fps=%d period=%d duration=%s iterations=%s", a->name, a->fps, a->period,
                   or_dash(a->duration), or_dash(a->iterations)));
  static const char* const kinds[3] = {"start", "step", "end"};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < gr_darray_size(a->tasks[k]); ++i) {
      gr_animation_task_t* t = *(gr_animation_task_t**)gr_darray_item(a->tasks[k], i);
      line(out, 1,
           fmt("%s key=%s from=%s to=%s todelta=%s offset=%s duration=%s format=%s rate=%s", kinds[k], t->key,
               or_dash(t->from), or_dash(t->to), or_dash(t->todelta), or_dash(t->offset), or_dash(t->duration),
               or_dash(t->format), or_dash(t->rate)));
    }
  return 0;
}

}  // namespace

extern "C" char* gr_model_dump(gr_application_t* app) {
  if (!app) return nullptr;
  std::string out;
  out += fmt("app %s version=%u.%u w=%u h=%u format=0x%x fps=%d\n", app->name ? app->name : "", app->bundle_major,
             app->bundle_minor, app->width, app->height, app->pixel_format, app->fps);
  dump_actions(&out, 1, (gr_action_t*)app->actions);
  dump_ctx d = {&out, app_dm(app)};
  gr_string_map_traverse(app->layers, layer_cb, &d, 1);
  gr_string_map_traverse(app->screens, screen_cb, &d, 1);
  gr_string_map_traverse(app->animations, animation_cb, &out, 1);
  return strdup(out.c_str());
}
