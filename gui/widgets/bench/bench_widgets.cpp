// Benchmarks of the widgets on the memory render manager (which records every
// operation as a text line, so the figures are an upper bound of the widgets' own
// work): a redraw of each widget of the status strip after a value change (refresh
// level 1) and after a layout change (level 0, tiles cut again), against a memcpy of
// one full 800 x 480 ARGB frame in the same run. The goal: the value-change redraw
// of one box costs at most one frame memcpy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui/harness/harness.h"
#include "gui/widgets/widgets.h"

extern "C" gr_rendermgr_t* gr_rendermgr_create(void) { return gr_memrender_create(800, 480); }

namespace {

gui_harness::Harness* app() {
  static std::unique_ptr<gui_harness::Harness> h = [] {
    const char* b = getenv("WOX_BUILD_DIR");
    std::string dir = std::string(b ? b : ".") + "/gui/testbundle/widgets.gapp";
    gui_harness::Options o;
    o.start = false;
    std::string err;
    return gui_harness::Harness::create(dir, o, &err);
  }();
  return h.get();
}

struct Widget {
  gr_layer_t layer{};
  gr_control_t c{};
  gr_renderext_t* e = nullptr;
  gr_rendermgr_t* r = nullptr;
  Widget(const char* handler, int w, int h) {
    r = app()->render();
    layer.size = {800, 480};
    c.layer = &layer;
    c.app = app()->app();
    c.rect = {10, 10, (int16_t)(10 + w - 1), (int16_t)(10 + h - 1)};
    c.size = {(int16_t)w, (int16_t)h};
    e = gr_renderext_create(&c, handler, nullptr);
    if (e && gr_renderext_validate(e) != 0) e = nullptr;
  }
  ~Widget() {
    if (e) gr_renderext_free(e);
  }
  void s32(uint32_t id, int32_t v) { e->handler->parse(id, &v, e); }
  void f32(uint32_t id, float v) { e->handler->parse(id, &v, e); }
  void str(uint32_t id, const char* v) { e->handler->parse(id, (void*)v, e); }
};

// Argument ids of each kind: value, text, font size, a layout argument (a title or
// the font size) and the colours to set.
struct Kind {
  const char* handler;
  int w, h;
  uint32_t value, text, font_size, colours_from, colours;
  int colour_value;
} kinds[] = {
    {"Basic Box", 200, 60, 12, 14, 15, 19, 12, (int)0xFF808080},
    {"Classic Box", 202, 60, 12, 14, 15, 25, 3, 3},
    {"Modern Box", 200, 60, 12, 14, 15, 25, 3, 2},
    {"Classic Alarm", 300, 120, 12, 13, 16, 23, 3, 4},
    {"Modern Alarm", 300, 120, 12, 13, 16, 23, 3, 2},
    {"Label", 200, 40, 12, 13, 16, 18, 3, (int)0xFFFFFFFF},
};

void redraw(benchmark::State& state, const Kind& k, bool layout) {
  if (!app()) {
    state.SkipWithError("widget test bundle missing (set WOX_BUILD_DIR)");
    return;
  }
  Widget w(k.handler, k.w, k.h);
  if (!w.e) {
    state.SkipWithError("no such widget");
    return;
  }
  for (uint32_t i = 0; i < k.colours; ++i) w.s32(k.colours_from + i, k.colour_value);
  w.s32(k.font_size, 24);
  w.str(k.text, "123");
  gr_memrender_clear_ops(w.r);
  float v = 0.0f;
  int size = 24;
  for (auto _ : state) {
    if (layout) w.s32(k.font_size, size = size == 24 ? 25 : 24);
    else w.f32(k.value, v += 1.0f);
    w.e->handler->render(w.r, &w.c, w.e);
    gr_memrender_clear_ops(w.r);
  }
}

void BM_frame_memcpy(benchmark::State& state) {
  std::vector<uint32_t> a(800 * 480, 0x11223344u), b(800 * 480);
  for (auto _ : state) {
    memcpy(b.data(), a.data(), a.size() * 4);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_frame_memcpy);

const bool registered = [] {
  for (const Kind& k : kinds) {
    std::string n = k.handler;
    for (char& ch : n)
      if (ch == ' ') ch = '_';
    benchmark::RegisterBenchmark(("BM_value_redraw/" + n).c_str(), [&k](benchmark::State& s) { redraw(s, k, false); });
    benchmark::RegisterBenchmark(("BM_layout_redraw/" + n).c_str(), [&k](benchmark::State& s) { redraw(s, k, true); });
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
