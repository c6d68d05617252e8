// Copies of gauge and bar instances, as the engine makes them when it duplicates a
// control: each copy builds its own tick, range and line tables and images at its
// first render, and freeing one leaves the other whole (the sanitizer builds run
// this too).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "gui/widgets/gauges/gauges.h"

namespace {

std::vector<const gr_renderext_handler_t*> g_handlers;
int capture(gr_modelmgr_t*, const gr_renderext_handler_t* h) {
  g_handlers.push_back(h);
  return 0;
}

struct Env {
  gr_application_t app{};
  gr_app_managers_t mgrs{};
  gr_modelmgr_t model{};
  gr_rendermgr_t* r = nullptr;
  std::string dir;
  Env() {
    char tmpl[] = "/tmp/wox_gauge_copies_XXXXXX";
    dir = mkdtemp(tmpl);
    app.dir = dir.data();
    app.managers = &mgrs;
    mgrs.app = &app;
    model.size = sizeof model;
    model.rext_add = capture;
    mgrs.model = &model;
    r = gr_memrender_create(800, 480);
    r->init(r, &app, nullptr);
    mgrs.render = r;
    for (const char* n : {"images/ClassicGauge/white_bg_large.png", "images/ClassicGauge/needle_large.png",
                          "images/ModernGauge/needle_large.png", "images/CommonBar/white_fill.9.png",
                          "images/CommonBar/white_mark.9.png"})
      gr_memrender_add_image(r, n, 20, 20, 0xFFFFFFFF);
    g_handlers.clear();
    for (auto fn : {gre_plugin_classic_gauge_large, gre_plugin_modern_gauge_large, gre_plugin_common_bar_horz}) {
      gr_plugin_info_t info{};
      fn(&info);
      info.init(&app, nullptr, nullptr);
      free(info.name);
    }
  }
  ~Env() {
    r->fini(r);
    (void)!system(("rm -rf " + dir).c_str());
  }
};

struct Inst {
  gr_control_t c{};
  gr_renderext_t e{};
  Inst(gr_application_t* app, const gr_renderext_handler_t* h) {
    c.app = app;
    c.rect = {0, 0, 439, 439};
    c.size = {440, 440};
    e.alpha = 255;
    e.width = e.height = -1;
    e.handler = h;
    e.control = &c;
    e.data = calloc(1, h->data_size);
  }
  ~Inst() {
    e.handler->free(&e);
    free(e.data);
  }
};

TEST(GaugeCopies, EachCopyOwnsItsTablesAndImages) {
  Env env;
  ASSERT_EQ(g_handlers.size(), 3u);
  for (const gr_renderext_handler_t* h : g_handlers) {
    gr_rect_t all = {0, 0, 799, 479};
    env.r->add_clip(env.r, &all);
    auto* a = new Inst(&env.app, h);
    const char* ticks = ";0;0|;50;50|;100;100";
    float lo = 0, hi = 100, v = 40;
    uint32_t sel = 1;
    // The ticks, range and colour arguments by name from the handler's table.
    for (const gr_arg_def_t* d = h->args; d->name; d++) {
      std::string n = d->name;
      if (n == "ticks") h->parse(d->id, (void*)ticks, &a->e);
      if (n == "text") h->parse(d->id, (void*)"<channel value>", &a->e);
      if (n == "value_min") h->parse(d->id, &lo, &a->e);
      if (n == "value_max") h->parse(d->id, &hi, &a->e);
      if (n == "value") h->parse(d->id, &v, &a->e);
      if (n == "color_gauge" || n == "color_bar" || n == "tick_pos") h->parse(d->id, &sel, &a->e);
    }
    EXPECT_EQ(h->render(env.r, &a->c, &a->e), 0) << h->name;
    auto* b = new Inst(&env.app, h);
    h->copy(&b->e, &a->e);
    EXPECT_EQ(h->render(env.r, &b->c, &b->e), 0) << h->name;
    delete a;  // frees only the original's tables and images
    v = 60;
    for (const gr_arg_def_t* d = h->args; d->name; d++)
      if (std::string(d->name) == "value") h->parse(d->id, &v, &b->e);
    EXPECT_EQ(h->render(env.r, &b->c, &b->e), 0) << h->name;
    delete b;
    env.r->remove_clip(env.r);
  }
}

}  // namespace
