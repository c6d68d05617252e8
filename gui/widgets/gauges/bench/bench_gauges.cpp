// Speed of the gauges on the "dave2d" render manager and the soft GPU, each beside
// memcpy of one frame as the reference: a full redraw of four gauges (Classic and
// Modern Gauge Large at 440, Classic and Modern Gauge Small at 240); a value change
// of the Modern Gauge Large (needle, arcs and text in its square); one tick rebuild
// of 50 ticks with 5 subsections.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gui/backend/backend.h"
#include "gui/widgets/gauges/gauges.h"
#include "platform/board/board_gpu.h"
#include "platform/testsupport/bench_stats.h"
#include "platform/testsupport/png_ref.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Measures what drawing the gauges costs, as percentiles over frames and as a multiple of one
// frame copy. The two drawing benchmarks share one Env, built on first use: it writes a small
// bundle, starts the managers, takes the handlers the plugins register and sets the arguments by
// raw id through parse. A timed frame runs from display_start through clip, fill and renders to
// display_update; the frame buffer is copied after that. The tick benchmark calls the scale
// functions directly and needs no Env.
constexpr int W = 800, H = 480;
const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// An opaque image of one colour with a faint pattern (so that it is no flat fill).
void write_png(const std::string& path, int w, int h, uint32_t rgb) {
  std::vector<uint32_t> px((size_t)w * h);
  // The pattern touches only the low four bits, thus the blue channel: at x 1, y 0 it is 3, and
  // 0x203040 becomes 0x203043.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) px[(size_t)y * w + x] = 0xFF000000u | (rgb ^ (uint32_t)((x * 3 + y * 5) & 0x0F));
  woxPngWrite(path, w, h, px.data());
}

// The handlers the plugins register.
std::vector<const gr_renderext_handler_t*> g_handlers;
// Serves as the model's rext_add. The push order matters, because Env later pairs g_handlers[i]
// with g[i].
int capture_rext(gr_modelmgr_t*, const gr_renderext_handler_t* h) {
  g_handlers.push_back(h);
  return 0;
}

// One gauge driven by hand through its handler, so h and e.data have to be set before a setter
// runs. The number setters pass the address of their own parameter, which is gone after the call,
// so parse has to copy the value.
struct Gauge {
  gr_control_t c{};
  gr_renderext_t e{};
  const gr_renderext_handler_t* h = nullptr;
  void arg(uint32_t id, const void* v) { h->parse(id, const_cast<void*>(v), &e); }
  void f(uint32_t id, float v) { arg(id, &v); }
  void s(uint32_t id, int32_t v) { arg(id, &v); }
  void b(uint32_t id, uint8_t v) { arg(id, &v); }
  void t(uint32_t id, const char* v) { arg(id, v); }
};

struct Env {
  gr_application_t app{};
  gr_app_managers_t mgrs{};
  gr_modelmgr_t model{};
  gr_rendermgr_t* r = nullptr;
  std::string dir;
  // Follows the order of fns below: Classic Large, Modern Large, Classic Small, Modern Small.
  Gauge g[4];
  Env() {
    woxJoinNamespace("bgauges");
    dir = woxMakeDeviceDir("bgauges") + "/bundle";
    // mkdir makes one level at a time, so parents come before children; the empty entry makes the
    // bundle directory itself.
    for (const char* d : {"", "/images", "/images/ClassicGauge", "/images/ModernGauge", "/fonts"})
      mkdir((dir + d).c_str(), 0755);
    write_png(dir + "/images/ClassicGauge/white_bg_large.png", 440, 440, 0x203040);
    write_png(dir + "/images/ClassicGauge/white_bg_small.png", 240, 240, 0x203040);
    // The Classic needles have the sizes of their kind records at scale 1, which is the scale at
    // 440 and 240.
    write_png(dir + "/images/ClassicGauge/needle_large.png", 10, 87, 0xFF2020);
    write_png(dir + "/images/ClassicGauge/needle_small.png", 32, 115, 0xFF2020);
    write_png(dir + "/images/ModernGauge/needle_large.png", 110, 6, 0xFF8000);
    write_png(dir + "/images/ModernGauge/needle_cw.png", 58, 103, 0xFF8000);
    {
      std::ifstream in(kFont, std::ios::binary);
      std::ofstream(dir + "/fonts/CPMono_v07 Plain.otf", std::ios::binary) << in.rdbuf();
    }
    app.dir = strdup(dir.c_str());
    app.managers = &mgrs;
    mgrs.app = &app;
    model.size = sizeof model;
    model.rext_add = capture_rext;
    mgrs.model = &model;
    mgrs.fio = gr_fiomgr_create_file();
    mgrs.fio->init(mgrs.fio, &app, nullptr);
    mgrs.resource = gr_resourcemgr_create();
    mgrs.resource->init(mgrs.resource, &app, "");
    r = gr_rendermgr_create();
    mgrs.render = r;
    r->app = &app;
    r->init(r, &app, nullptr);
    r->display_init(r, W, H, 0x7888820, 0);
    gr_plugin_info_fn fns[] = {gre_plugin_classic_gauge_large, gre_plugin_modern_gauge_large,
                               gre_plugin_classic_gauge_small, gre_plugin_modern_gauge_small};
    for (auto fn : fns) {
      gr_plugin_info_t info{};
      fn(&info);
      info.init(&app, nullptr, nullptr);
      free(info.name);
    }
    // Left, top and side of each square. The corners are inclusive: {200, 240, 240} gives 200 to
    // 439 across and 240 to 479 down. The large squares share columns 360 to 439 and the small
    // ones lie partly over them, so the drawing order shows.
    const int pos[4][3] = {{0, 20, 440}, {360, 20, 440}, {200, 240, 240}, {560, 240, 240}};
    for (int i = 0; i < 4; i++) {
      Gauge& x = g[i];
      x.h = g_handlers[(size_t)i];
      x.c.app = &app;
      x.c.rect = {(int16_t)pos[i][0], (int16_t)pos[i][1], (int16_t)(pos[i][0] + pos[i][2] - 1),
                  (int16_t)(pos[i][1] + pos[i][2] - 1)};
      x.c.size = {(int16_t)pos[i][2], (int16_t)pos[i][2]};
      // Zero alpha would make the Classic render return before it draws.
      x.e.alpha = 255;
      x.e.width = x.e.height = -1;
      // Zeroed memory matters: a Classic level of 0 makes the first render build everything.
      x.e.data = calloc(1, x.h->data_size);
      x.e.handler = x.h;
      x.e.control = &x.c;
    }
    std::string ticks;
    for (int v = 0; v <= 300; v += 20) ticks += ";" + std::to_string(v) + ";" + std::to_string(v) + "|";
    // Classic: value 12, cfg 13, font 14, ticks 15, subsections 16, tick_pos 17,
    // colour selectors 19-21, tick colours 22-24, angles 31-34.
    for (int i : {0, 2}) {
      Gauge& x = g[i];
      x.t(15, ticks.c_str());
      x.b(16, 4);
      x.b(17, 1);
      for (uint32_t id = 19; id <= 21; id++) x.s(id, 1);
      for (uint32_t id = 22; id <= 24; id++) x.s(id, 0xFFFFFF);
      // classic_parse adds 90 to this angle, so the scale starts at 135.
      x.f(31, 45);
      x.f(32, 270);
      x.f(33, 0);
      x.f(34, 300);
    }
    // Modern Large: text 14, ticks 16, font_size 17, decimals 19, subsections 21,
    // colours 22-30, angles 37-40. Modern Small: text 14, font_size 16, colours
    // 19-24, angles 31-34.
    Gauge& m = g[1];
    // With 0 decimals gauge_build_format makes "%.0f km/h" of this text.
    m.t(14, "<channel value> km/h");
    m.t(16, ticks.c_str());
    m.b(17, 32);
    m.b(21, 4);
    for (uint32_t id = 22; id <= 30; id++) m.s(id, 0x20C0FF);
    m.f(37, 45);
    m.f(38, 270);
    m.f(39, 0);
    m.f(40, 300);
    Gauge& s = g[3];
    s.t(14, "<channel value> km/h");
    s.b(16, 24);
    for (uint32_t id = 19; id <= 24; id++) s.s(id, 0x20C0FF);
    s.f(31, 45);
    s.f(32, 270);
    s.f(33, 0);
    s.f(34, 300);
  }
  int failed = 0;  // renders that returned -1 (a missing image or font)
  void render(Gauge& x, float v) {
    x.f(12, v);
    failed += x.h->render(r, &x.c, &x.e) != 0;
  }
  // Built at the first call and kept for the whole run, so failed adds up over both drawing
  // benchmarks.
  static Env& get() {
    static Env e;
    return e;
  }
};

void full_frame(Env& e, int f) {
  gr_rect_t all = {0, 0, W - 1, H - 1};
  e.r->display_start(e.r);
  e.r->add_clip(e.r, &all);
  e.r->draw_fill(e.r, &all, 0x000000);
  // Values move by 7 a frame and lie 50 apart: frame 50 gives gauge 1 (350 + 50) % 300 = 100. As 7
  // and 300 share no factor, 600 frames show a gauge each value twice.
  for (int i = 0; i < 4; i++) e.render(e.g[i], (float)((f * 7 + i * 50) % 300));
  e.r->remove_clip(e.r);
  e.r->display_update(e.r);
}

void BM_InstrumentsFullRedraw(benchmark::State& state) {
  Env& e = Env::get();
  std::vector<uint32_t> copy((size_t)W * H);
  for (auto _ : state) {
    std::vector<double> frames, copies;
    for (int f = 0; f < 600; f++) {
      auto t0 = std::chrono::steady_clock::now();
      full_frame(e, f);
      auto t1 = std::chrono::steady_clock::now();
      // Copies 800 * 480 * 4 = 1536000 bytes, outside the span from t0 to t1.
      memcpy(copy.data(), board_frameBuffer(), copy.size() * 4);
      benchmark::DoNotOptimize(copy.data());
      auto t2 = std::chrono::steady_clock::now();
      frames.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      copies.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    double p50 = benchPct(frames, 0.5), mc = benchPct(copies, 0.5);
    state.counters["frame_p50_us"] = p50;
    state.counters["frame_p99_us"] = benchPct(frames, 0.99);
    state.counters["memcpy_p50_us"] = mc;
    state.counters["x_memcpy"] = p50 / mc;
    state.counters["failed_renders"] = e.failed;
  }
}
// One iteration already holds 600 frames, so the percentiles come from a single pass, and the time
// the library prints covers that whole pass with its copies.
BENCHMARK(BM_InstrumentsFullRedraw)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LargeGaugeValueChange(benchmark::State& state) {
  Env& e = Env::get();
  // Lets the first build of images and ticks happen before the timing starts.
  full_frame(e, 0);
  Gauge& m = e.g[1];
  gr_rect_t sq = m.c.rect;
  std::vector<uint32_t> copy((size_t)W * H);
  std::vector<double> t, copies;
  int f = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    e.r->display_start(e.r);
    // Fill and redraw stay within the square of this gauge; the reference copy below still takes
    // the whole frame.
    e.r->add_clip(e.r, &sq);
    e.r->draw_fill(e.r, &sq, 0x000000);
    e.render(m, (float)(f++ % 300));
    e.r->remove_clip(e.r);
    e.r->display_update(e.r);
    auto t1 = std::chrono::steady_clock::now();
    memcpy(copy.data(), board_frameBuffer(), copy.size() * 4);
    benchmark::DoNotOptimize(copy.data());
    auto t2 = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    copies.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["p50_us"] = benchPct(t, 0.5);
  state.counters["p99_us"] = benchPct(t, 0.99);
  state.counters["x_memcpy"] = benchPct(t, 0.5) / benchPct(copies, 0.5);
}
BENCHMARK(BM_LargeGaugeValueChange)->Iterations(600)->Unit(benchmark::kMicrosecond);

void BM_TickRebuild50(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 50; i++) text += ";" + std::to_string(i * 2) + ";" + std::to_string(i * 2) + "|";
  gauge_scale_cfg_t cfg{};
  cfg.ticks = text.c_str();
  cfg.subsections = 5;
  cfg.angle_start = 135;
  cfg.angle_span = 270;
  cfg.value_max = 100;
  // The same numbers geom_of gives for a Classic gauge of 440.
  gauge_geom_t g = {220, 195, 210, 195, 202.5f, 180};
  static gauge_tick_t scratch[GAUGE_MAX_TICKS];
  gauge_scale_t s{};
  gauge_update_limits(&s, &cfg, 1);
  for (auto _ : state) {
    gauge_update_tick_data(&s, &cfg, &g, scratch, nullptr, "bench: ");
    gauge_update_num_points_in_area(&s, &cfg);
    benchmark::DoNotOptimize(s.lines);
  }
  gauge_free_ticks(&s);
}
BENCHMARK(BM_TickRebuild50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
