// libFuzzer target: a model followed by everything its objects react to. Each input
// is loaded as model text; then the event of every action is sent, once without
// target and once aimed at the action's object, every control gets a press,
// motion and release at its centre, and the attribute variables of every control
// (and the size of every table) are written; the loop runs until the quit behind
// all of this, and the application is freed. Nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gui/engine/fuzz/fuzz_support.h"
#include "gui/engine/model.h"

namespace {

struct Plan {
  std::vector<std::pair<std::string, std::string>> events;  // name, target ("" for none)
  std::vector<std::pair<int, int>> points;
  std::vector<std::string> controls;  // data keys
  std::vector<std::string> tables;
};

void add_actions(Plan* p, gr_action_t* list, const std::string& target) {
  for (gr_action_t* a = list; a && p->events.size() < 4000; a = a->next) {
    p->events.emplace_back(a->event, "");
    if (!target.empty()) p->events.emplace_back(a->event, target);
  }
}

std::string key_of(gr_control_t* c) {
  char buf[256];
  char* k = gr_alloc_control_data_key(c, nullptr, buf, sizeof buf);
  std::string s = k ? k : "";
  if (k && k != buf) free(k);
  return s;
}

void add_control(Plan* p, gr_application_t* app, gr_control_t* c, int depth) {
  if (!c || depth > 16 || p->controls.size() > 2000) return;
  std::string k = key_of(c);
  add_actions(p, c->actions, k);
  if (c->kind != GR_KIND_CELL) p->controls.push_back(k);
  if (c->kind == GR_KIND_TABLE) p->tables.push_back(k);
  gr_rect_t r;
  gr_control_get_screen_rect(app->managers->screen, c, &r);
  p->points.emplace_back((r.x1 + r.x2) / 2, (r.y1 + r.y2) / 2);
  for (int i = 0; i < gr_darray_size(c->children); ++i) add_control(p, app, *(gr_control_t**)gr_darray_item(c->children, i), depth + 1);
  for (int i = 0; i < gr_table_cell_count(c) && i < 64; ++i) add_control(p, app, c->table->cells[i], depth + 1);
}

int visit_layer(const char* name, void* value, void* user) {
  auto* ctx = (std::pair<Plan*, gr_application_t*>*)user;
  gr_layer_t* l = (gr_layer_t*)value;
  add_actions(ctx->first, l->actions, name);
  for (int i = 0; i < gr_darray_size(l->controls); ++i)
    add_control(ctx->first, ctx->second, *(gr_control_t**)gr_darray_item(l->controls, i), 0);
  return 0;
}

int visit_screen(const char* name, void* value, void* user) {
  auto* ctx = (std::pair<Plan*, gr_application_t*>*)user;
  gr_screen_t* s = (gr_screen_t*)value;
  add_actions(ctx->first, (gr_action_t*)s->actions, name);
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = *(gr_layer_instance_t**)gr_darray_item(s->instances, i);
    add_actions(ctx->first, li->actions, std::string(name) + "." + (li->layer ? li->layer->name : ""));
  }
  return 0;
}

void set_int(gr_application_t* app, const std::string& key, const char* fmt, int32_t v) {
  gr_application_set_data_sized(app, key.c_str(), fmt, &v, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gr_application_t* app = fuzz_model_app(data, size);
  if (!app) return 0;
  Plan plan;
  std::pair<Plan*, gr_application_t*> ctx{&plan, app};
  add_actions(&plan, (gr_action_t*)app->actions, "");
  gr_string_map_traverse(app->screens, visit_screen, &ctx, 1);
  gr_string_map_traverse(app->layers, visit_layer, &ctx, 1);

  // Attribute writes before the loop runs (the grid of a table is rebuilt at once).
  int32_t seed = (int32_t)(size % 61);
  for (const std::string& k : plan.controls) {
    set_int(app, k + ".grd_x", "2s1", seed - 30);
    set_int(app, k + ".grd_hidden", "4u1", 1);
    set_int(app, k + ".grd_hidden", "4u1", 0);
    set_int(app, k + ".grd_width", "2s1", seed);
  }
  for (const std::string& k : plan.tables) {
    set_int(app, k + ".grd_rows", "4s1", seed);
    set_int(app, k + ".grd_cols", "4s1", 1 + seed % 3);
  }
  for (auto& e : plan.events)
    gr_application_send_event(app, e.second.empty() ? nullptr : e.second.c_str(), e.first.c_str(), nullptr, nullptr, 0);
  const char* pfmt = "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state";
  for (auto& pt : plan.points) {
    uint8_t pd[20] = {0};
    int16_t xy[2] = {(int16_t)pt.first, (int16_t)pt.second};
    memcpy(pd + 10, xy, 4);
    for (const char* n : {"gre.press", "gre.motion", "gre.release"}) gr_application_send_event(app, nullptr, n, pfmt, pd, 20);
  }
  gr_application_quit(app);
  gr_iomgr_t* io = app->managers->io;
  gr_event_t first = {"gre.internalinit", nullptr, nullptr, 0, 0, nullptr};
  io->event_loop(io, &first);  // also without a default screen
  // Writes after the loop (the attribute variables exist now).
  for (const std::string& k : plan.tables) set_int(app, k + ".grd_rows", "4s1", 0);
  char* dump = gr_model_dump(app);
  free(dump);
  gr_application_free(app);
  return 0;
}
