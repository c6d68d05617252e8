// libFuzzer target: the widgets' argument parsing, chunk decoding and rendering.
// The input is a sequence of records, each
//   u8 widget, u8 op, u8 id, u8 length, then length bytes,
// applied to one instance of each widget kind (made afresh for every input) on a
// control of the memory render manager. op 0 sets argument id (a text for the
// widget's text arguments, the first four bytes otherwise: any id, any value), op 1
// renders, op 2 copies the instance into a second one and renders that, op 3 puts
// the bytes into the chunk store as chunk id (and as resource text id), op 4
// resizes the control.
#define FUZZ_OWN_PLUGINS 1
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/engine/fuzz/fuzz_support.h"
#include "gui/engine/model.h"
#include "gui/widgets/widgets.h"

extern "C" {
int gre_plugin_tbg(gr_plugin_info_t*);
int gre_plugin_basic_box(gr_plugin_info_t*);
int gre_plugin_basic_label(gr_plugin_info_t*);
int gre_plugin_classic_alarm(gr_plugin_info_t*);
int gre_plugin_classic_box(gr_plugin_info_t*);
int gre_plugin_menu_label(gr_plugin_info_t*);
int gre_plugin_modern_alarm(gr_plugin_info_t*);
int gre_plugin_modern_box(gr_plugin_info_t*);
int gre_plugin_scroll_label(gr_plugin_info_t*);
gr_plugin_info_fn gre_static_plugins[] = {gre_plugin_tbg,          gre_plugin_basic_box,   gre_plugin_basic_label,
                                          gre_plugin_classic_alarm, gre_plugin_classic_box, gre_plugin_menu_label,
                                          gre_plugin_modern_alarm,  gre_plugin_modern_box,  gre_plugin_scroll_label,
                                          nullptr};
}
int displayIsOptimizedBootEnabled(void) { return 0; }
void syslogss_floodwarn(uint8_t*) {}

namespace {

const char* const KINDS[] = {"tbg",          "Basic Box",  "Label",        "Classic Alarm", "Classic Box",
                             "Menu Label",   "Modern Alarm", "Modern Box", "Scroll Label"};
constexpr int NKINDS = sizeof KINDS / sizeof KINDS[0];

const char* k_model = R"(<model version="1.0"><dimension width="800" height="480"/>
<layers><layer name="L"><control name="c" x="0" y="0" width="50" height="50"/></layer></layers>
<screens><screen name="S" default="1"><instance layer="L"/></screen></screens>
</model>)";

gr_application_t* app() {
  static gr_application_t* a = [] {
    fuzz_quiet_log();
    gr_application_t* p = gr_application_create_args(k_model, GR_SOURCE_TEXT, nullptr, 0);
    if (!p) abort();
    gr_rendermgr_t* r = p->managers->render;
    gr_memrender_add_font(r, wg::DEFAULT_FONT);
    gr_ninepatch_guide_t g{};
    g.w[0] = 0x0101;
    g.w[1] = g.w[2] = g.w[5] = g.w[6] = 8;
    const char* names[] = {"white", "white1", "red", "yellow", "grey", "black"};
    for (const char* n : names) {
      for (const char* s : {"_box.9.png", "_title.9.png", "_box1.9.png", "_box2.9.png", "_box3.9.png"})
        gr_memrender_add_image9(r, (std::string(n) + s).c_str(), 24, 24, 0xff808080, &g);
      gr_memrender_add_image(r, (std::string(n) + "_line.png").c_str(), 32, 1, 0xff000000);
      gr_memrender_add_image(r, (std::string("cross_") + n + ".png").c_str(), 75, 75, 0xffffffff);
    }
    gr_memrender_add_image(r, "white_reset.png", 20, 20, 0xffffffff);
    return p;
  }();
  return a;
}

bool is_text(const gr_renderext_t* e, uint32_t id) {
  for (const gr_arg_def_t* a = e->handler->args; a && a->name; ++a)
    if (a->id == id) return strcmp(a->format, "1s0") == 0;
  return false;
}

struct Inst {
  gr_layer_t layer{};
  gr_control_t c{};
  gr_renderext_t* e = nullptr;
  gr_renderext_t* copy = nullptr;
  Inst(const char* kind) {
    layer.size = {800, 480};
    c.layer = &layer;
    c.app = app();
    c.rect = {10, 10, 209, 69};
    c.size = {200, 60};
    e = gr_renderext_create(&c, kind, nullptr);
    if (e && gr_renderext_validate(e) != 0) {
      gr_renderext_free(e);
      e = nullptr;
    }
  }
  ~Inst() {
    if (copy) gr_renderext_free(copy);
    if (e) gr_renderext_free(e);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gr_rendermgr_t* r = app()->managers->render;
  Inst* inst[NKINDS];
  for (int i = 0; i < NKINDS; ++i) inst[i] = new Inst(KINDS[i]);
  size_t pos = 0;
  int steps = 0;
  while (pos + 4 <= size && steps++ < 256) {
    Inst* w = inst[data[pos] % NKINDS];
    uint8_t op = data[pos + 1] % 5, id = data[pos + 2], len = data[pos + 3];
    pos += 4;
    if (len > size - pos) len = (uint8_t)(size - pos);
    const uint8_t* p = data + pos;
    pos += len;
    if (!w->e) continue;
    switch (op) {
      case 0:
        if (is_text(w->e, id)) {
          std::string text((const char*)p, len);
          w->e->handler->parse(id, (void*)text.c_str(), w->e);
        } else {
          uint8_t v[8] = {0};
          memcpy(v, p, len < 8 ? len : 8);
          w->e->handler->parse(id, v, w->e);
        }
        break;
      case 1:
        gr_memrender_clear_ops(r);
        w->e->handler->render(r, &w->c, w->e);
        break;
      case 2:
        if (!w->copy) {
          w->copy = gr_renderext_create(&w->c, KINDS[data[pos - len - 4] % NKINDS], nullptr);
          if (w->copy && gr_renderext_validate(w->copy) != 0) {
            gr_renderext_free(w->copy);
            w->copy = nullptr;
          }
        }
        if (w->copy) {
          gr_renderext_copy(w->copy, w->e);
          w->copy->handler->render(r, &w->c, w->copy);
        }
        break;
      case 3: {
        bindata_test_set_chunk(id % 8, p, len);
        std::string text((const char*)p, len);
        bindata_test_set_resource(id, text.c_str());
        break;
      }
      case 4:
        w->c.size = {(int16_t)(p && len > 0 ? p[0] * 4 : 0), (int16_t)(len > 1 ? p[1] * 2 : 0)};
        break;
    }
  }
  for (Inst* i : inst) delete i;
  bindata_test_clear();
  gr_memrender_clear_ops(r);
  return 0;
}
