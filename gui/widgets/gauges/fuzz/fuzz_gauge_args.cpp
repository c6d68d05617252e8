// Fuzz target: argument parsing and rendering of the six gauge and bar widgets with
// any values (not-a-number and infinite floats, out-of-range bytes, texts) in a GUI
// application on the memory render manager. Input: records of widget (1 byte),
// argument id (1 byte) and a value (4 bytes, or a text up to its NUL for text
// arguments); every widget is rendered after each record.
#include <stdint.h>
#include <string.h>

#include <string>

#define FUZZ_OWN_PLUGINS
#include "gui/engine/fuzz/fuzz_support.h"
#include "gui/engine/model.h"

extern "C" {
gr_plugin_info_fn gre_static_plugins[] = {gre_plugin_classic_gauge_large, gre_plugin_classic_gauge_small,
                                          gre_plugin_modern_gauge_large,  gre_plugin_modern_gauge_small,
                                          gre_plugin_common_bar_horz,     gre_plugin_common_bar_vert,
                                          nullptr};
int dave2d_draw_lines(gr_rendermgr_t*, const float*, int, float, uint32_t, uint32_t) { return 0; }
int dave2d_draw_circle_center_radius(gr_rendermgr_t*, float, float, float, uint32_t, uint32_t, float, float,
                                     uint32_t) {
  return 0;
}
}

int displayIsOptimizedBootEnabled(void) { return 0; }
void syslogss_floodwarn(uint8_t*) {}

namespace {

const char* k_model = R"(<model version="2.0"><dimension width="800" height="480"/><layers>
<layer name="L" width="800" height="480">
<control name="a" x="0" y="0" width="440" height="440"><render handler="Classic Gauge Large"/></control>
<control name="b" x="440" y="0" width="240" height="240"><render handler="Classic Gauge Small"/></control>
<control name="c" x="0" y="0" width="440" height="440"><render handler="Modern Gauge Large"/></control>
<control name="d" x="440" y="240" width="240" height="240"><render handler="Modern Gauge Small"/></control>
<control name="e" x="0" y="400" width="220" height="60"><render handler="Common Horizontal Bar"/></control>
<control name="f" x="700" y="0" width="60" height="220"><render handler="Common Vertical Bar"/></control>
</layer></layers><screens><screen name="main" default="1"><instance layer="L"/></screen></screens></model>)";

struct World {
  gr_application_t* app = nullptr;
  gr_control_t* controls[6] = {};
  World() {
    fuzz_quiet_log();
    app = gr_application_create_args(k_model, GR_SOURCE_TEXT, nullptr, 0);
    if (!app) return;
    gr_layer_t* l = (gr_layer_t*)gr_application_find_layer(app, "L");
    for (int i = 0; l && l->controls && i < 6 && i < gr_darray_size(l->controls); i++) {
      gr_control_t* c = *(gr_control_t**)gr_darray_item(l->controls, i);
      // Bind the handler (and its data block) as the first render would.
      if (c && c->rexts && gr_renderext_validate(c->rexts) == 0) controls[i] = c;
    }
  }
};

const char* format_of(const gr_renderext_t* e, uint32_t id) {
  for (const gr_arg_def_t* a = e->handler->args; a && a->name; a++)
    if (a->id == id) return a->format;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (!w.app) return 0;
  gr_rendermgr_t* r = w.app->managers->render;
  size_t i = 0;
  int records = 0;
  while (i + 2 <= size && records++ < 64) {
    gr_control_t* c = w.controls[data[i] % 6];
    uint32_t id = data[i + 1] % 42;
    i += 2;
    if (!c || !c->rexts) continue;
    gr_renderext_t* e = c->rexts;
    const char* fmt = format_of(e, id);
    if (!fmt) continue;
    if (strcmp(fmt, "1s0") == 0) {
      size_t n = 0;
      while (i + n < size && data[i + n] && n < 200) n++;
      std::string text((const char*)data + i, n);
      i += n + 1;
      e->handler->parse(id, (void*)text.c_str(), e);
    } else {
      uint8_t v[4] = {0, 0, 0, 0};
      for (int k = 0; k < 4 && i < size; k++) v[k] = data[i++];
      e->handler->parse(id, v, e);
    }
    for (gr_control_t* x : w.controls)
      if (x && x->rexts) x->rexts->handler->render(r, x, x->rexts);
    gr_memrender_clear_ops(r);
  }
  return 0;
}
