// Benchmarks of motion: one cross-fade frame at 800 x 480 (the old and the new
// screen blitted, the second with alpha) on the memory render manager and on the
// render back end ("dave2d" on the soft GPU, the whole frame cycle from
// display_start to the end of display_update) against two memcpy of the frame, the
// table layout of 1,000 and 100,000 cells, and one animation step of the kinetic
// scroller.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "gui/backend/backend.h"
#include "gui/engine/motion/motion.h"
#include "platform/testsupport/bench_stats.h"
#include "platform/testsupport/wox_proc.h"

namespace {

constexpr int kW = 800, kH = 480;
constexpr int kARGB = 0x7888820;

// The reference of the fade frame: the two screens copied into the frame.
void two_copies(std::vector<uint32_t>& out, const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  memcpy(out.data(), a.data(), out.size() * 4);
  benchmark::ClobberMemory();
  memcpy(out.data(), b.data(), out.size() * 4);
  benchmark::ClobberMemory();
}

void BM_FadeFrame800x480(benchmark::State& state) {
  gr_rendermgr_t* rm = gr_memrender_create(kW, kH);
  rm->display_init(rm, kW, kH, kARGB, 0);
  void* layer = rm->layer_attach(rm, 0);
  rm->layer_config(rm, layer, 0, 0, kW - 1, kH - 1, kARGB, 1);
  // Two opaque screens, as a transition flattens them.
  std::vector<uint32_t> old_px((size_t)kW * kH), new_px((size_t)kW * kH);
  for (size_t i = 0; i < old_px.size(); ++i) {
    old_px[i] = 0xff000000u | (uint32_t)(i * 2654435761u & 0xffffff);
    new_px[i] = 0xff000000u | (uint32_t)(i * 40503u & 0xffffff);
  }
  void* old_buf = rm->surface_create_from(rm, old_px.data(), kW, kH, kW * 4, kARGB);
  void* new_buf = rm->surface_create_from(rm, new_px.data(), kW, kH, kW * 4, kARGB);
  gr_rect_t frame = {0, 0, kW - 1, kH - 1};
  uint32_t alpha = 128;
  for (auto _ : state) {
    rm->draw_begin(rm, nullptr, layer);
    rm->draw_blit(rm, old_buf, &frame, nullptr, &frame);
    rm->draw_enable(rm, 2, &alpha, 4);
    rm->draw_blit(rm, new_buf, &frame, nullptr, &frame);
    rm->draw_disable(rm, 2);
    rm->draw_end(rm);
    gr_memrender_clear_ops(rm);
  }
  rm->surface_free(rm, old_buf);
  rm->surface_free(rm, new_buf);
  rm->fini(rm);
}
BENCHMARK(BM_FadeFrame800x480);

// The same frame as a transition draws it on the render back end, each frame beside
// two copies of the frame made right after it (so both see the same load).
void BM_FadeFrame800x480Dave2d(benchmark::State& state) {
  woxJoinNamespace("bmotion");
  woxMakeDeviceDir("bmotion");
  static gr_application_t app{};
  static gr_app_managers_t mgrs{};
  app.managers = &mgrs;
  mgrs.app = &app;
  gr_rendermgr_t* rm = gr_rendermgr_create();
  mgrs.render = rm;
  rm->app = &app;
  if (!rm || rm->init(rm, &app, nullptr) != 0 || rm->display_init(rm, kW, kH, kARGB, 0) != 0) {
    state.SkipWithError("the render back end did not start");
    return;
  }
  void* old_buf = rm->surface_create(rm, kARGB, kW, kH, 0, 0, 0, 2);
  void* new_buf = rm->surface_create(rm, kARGB, kW, kH, 0, 0, 0, 2);
  gr_rect_t frame = {0, 0, kW - 1, kH - 1};
  // Two opaque screens, as a transition flattens them.
  rm->display_start(rm);
  rm->draw_begin(rm, old_buf, nullptr);
  rm->draw_fill(rm, &frame, 0xff203040u);
  rm->draw_begin(rm, new_buf, nullptr);
  rm->draw_fill(rm, &frame, 0xffc08020u);
  rm->draw_end(rm);
  rm->display_update(rm);
  uint32_t alpha = 128;
  std::vector<uint32_t> a((size_t)kW * kH, 1), b((size_t)kW * kH, 2), out((size_t)kW * kH);
  for (auto _ : state) {
    BenchSideBySide t = benchSideBySide(
        300,
        [&](int) {
          rm->display_start(rm);
          rm->draw_begin(rm, nullptr, nullptr);
          rm->draw_blit(rm, old_buf, &frame, nullptr, &frame);
          rm->draw_enable(rm, 2, &alpha, 4);
          rm->draw_blit(rm, new_buf, &frame, nullptr, &frame);
          rm->draw_disable(rm, 2);
          rm->draw_end(rm);
          rm->display_update(rm);
        },
        [&] { two_copies(out, a, b); });
    state.counters["frame_p50_us"] = t.p50;
    state.counters["frame_p99_us"] = t.p99;
    state.counters["copies_p50_us"] = t.ref_p50;
    state.counters["x_copies"] = t.p50 / t.ref_p50;
  }
  rm->surface_free(rm, old_buf);
  rm->surface_free(rm, new_buf);
  rm->fini(rm);
}
BENCHMARK(BM_FadeFrame800x480Dave2d)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TwoFrameCopies800x480(benchmark::State& state) {
  std::vector<uint32_t> a((size_t)kW * kH, 1), b((size_t)kW * kH, 2), out((size_t)kW * kH);
  for (auto _ : state) two_copies(out, a, b);
}
BENCHMARK(BM_TwoFrameCopies800x480);

std::string table_model(int rows, int cols) {
  return "<model version='2.0'><dimension width='800' height='480'/><layers><layer name='L' width='800' height='480'>"
         "<table name='T' width='800' height='480' rows='" +
         std::to_string(rows) + "' cols='" + std::to_string(cols) +
         "' wrap='1'><templates><control column='*' name='c' width='8' height='12'/></templates></table>"
         "</layer></layers><screens><screen name='s' default='1'><instance layer='L'/></screen></screens></model>";
}

void table_layout(benchmark::State& state, int rows, int cols) {
  gr_application_t* app = gr_application_create_args(table_model(rows, cols).c_str(), GR_SOURCE_TEXT, nullptr, 0);
  gr_control_t* t = app ? gr_application_find_control(app, "L.T", nullptr) : nullptr;
  if (!t || gr_table_cell_count(t) != rows * cols) {
    state.SkipWithError("model did not load");
    if (app) gr_application_free(app);
    return;
  }
  int16_t y = 0;
  for (auto _ : state) {
    t->table->yoffset = (int16_t)(-(y++ % 40));  // a different view each time
    gr_table_layout(t);
  }
  state.SetItemsProcessed(state.iterations() * rows * cols);
  gr_application_free(app);
}
void BM_TableLayout1000Cells(benchmark::State& state) { table_layout(state, 100, 10); }
void BM_TableLayout100000Cells(benchmark::State& state) { table_layout(state, 1000, 100); }
BENCHMARK(BM_TableLayout1000Cells);
BENCHMARK(BM_TableLayout100000Cells);

// A fling that never decays on a long table: each iteration is one step (new
// offset through the data manager, damage, redraw request).
void BM_ScrollerStep(benchmark::State& state) {
  std::string m = table_model(1000, 1);
  m.replace(m.find("<templates>"), 11,
            "<scroll><arg k='vscroll'>1</arg><arg k='decay'>1000000000</arg><arg k='bounce'>0</arg></scroll>"
            "<templates>");
  gr_clock_use_manual(1000000000LL);
  gr_application_t* app = gr_application_create_args(m.c_str(), GR_SOURCE_TEXT, nullptr, 0);
  gr_control_t* t = app ? gr_application_find_control(app, "L.T", nullptr) : nullptr;
  gr_scroll_info_t* s = t ? (gr_scroll_info_t*)t->table->scroller : nullptr;
  if (!s) {
    state.SkipWithError("model did not load");
    if (app) gr_application_free(app);
    gr_clock_set(nullptr);
    return;
  }
  gr_scroller_parse_args(s);
  s->state = GR_SCROLL_FLING;
  s->phase_start = s->last_update = gr_snapshot_time();
  s->min_y = -30000;
  s->max_y = 0;
  int n = 0;
  for (auto _ : state) {
    s->vy = (n++ & 1) ? -1.0f : 1.0f;  // back and forth within the bounds
    s->state = GR_SCROLL_FLING;
    gr_scroller_step(s);
    gr_table_dirty(t, 0);
  }
  gr_application_free(app);
  gr_clock_set(nullptr);
}
BENCHMARK(BM_ScrollerStep);

}  // namespace

BENCHMARK_MAIN();
