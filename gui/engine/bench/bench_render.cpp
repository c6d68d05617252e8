// Benchmarks of control rendering and resources on the memory render manager: the
// dirty check of a layer of 300 controls whose fill colour follows a variable (one
// of them changed per pass) against the same layer with nothing bound, and
// resource-manager hits with 1 and with 200 pooled images; render passes of the
// demo bundle's Main screen: the whole screen, and the update of its bound 300x120
// speed text.
#include <benchmark/benchmark.h>

#include <string>

#include "gui/engine/model.h"
#include "gui/harness/harness.h"

namespace {

std::string layer_model(int controls, bool bound) {
  std::string m = "<model version='2.0'><dimension width='800' height='480'/>";
  for (int c = 0; c < controls; ++c) m += "<data key='v" + std::to_string(c) + "' value='1' format='4u1'/>";
  m += "<layers><layer name='L' width='800' height='480'>";
  for (int c = 0; c < controls; ++c) {
    std::string x = std::to_string((c % 30) * 26), y = std::to_string((c / 30) * 40);
    m += "<control name='c" + std::to_string(c) + "' x='" + x + "' y='" + y + "' width='25' height='39'>";
    if (bound)
      m += "<render handler='fill' dynamic-args='color=${app:v" + std::to_string(c) + "}'/>";
    else
      m += "<render handler='fill' static-args='color=1'/>";
    m += "</control>";
  }
  return m + "</layer></layers><screens><screen name='s' default='1'><instance layer='L'/></screen></screens></model>";
}

// One dirty check and clear of the layer per iteration; with bound controls one
// variable changes each time.
void dirty_check(benchmark::State& state, bool bound) {
  gr_application_t* app = gr_application_create_args(layer_model(300, bound).c_str(), GR_SOURCE_TEXT, nullptr, 0);
  gr_layer_instance_t* li = app ? gr_application_find_layer_instance(app, "s.L") : nullptr;
  if (!li) {
    state.SkipWithError("model did not load");
    if (app) gr_application_free(app);
    return;
  }
  gr_rect_t out;
  gr_layer_check_dirty(li, &out, 0);
  uint32_t n = 0;
  for (auto _ : state) {
    if (bound) {
      ++n;
      gr_application_set_data_sized(app, ("v" + std::to_string(n % 300)).c_str(), "4u1", &n, 4);
    }
    gr_layer_check_dirty(li, &out, 0);
    for (int i = 0; i < gr_darray_size(li->layer->controls); ++i)
      gr_control_clear_dirty(*(gr_control_t**)gr_darray_item(li->layer->controls, i));
    gr_layer_clear_dirty(li->layer);
  }
  state.SetItemsProcessed(state.iterations() * 300);
  gr_application_free(app);
}
void BM_DirtyCheck300Bound(benchmark::State& state) { dirty_check(state, true); }
void BM_DirtyCheck300Unbound(benchmark::State& state) { dirty_check(state, false); }
BENCHMARK(BM_DirtyCheck300Bound);
BENCHMARK(BM_DirtyCheck300Unbound);

void BM_ResourceHit(benchmark::State& state) {
  gr_application_t* app = gr_application_create_args(layer_model(1, false).c_str(), GR_SOURCE_TEXT, nullptr, 0);
  if (!app) {
    state.SkipWithError("model did not load");
    return;
  }
  gr_resourcemgr_t* rm = app->managers->resource;
  int pooled = (int)state.range(0);
  for (int i = 0; i < pooled; ++i) {
    std::string name = "img" + std::to_string(i) + ".png";
    gr_memrender_add_image(app->managers->render, name.c_str(), 4, 4, 0xff000000);
    rm->release_ref(rm, rm->get_ref(rm, "image", name.c_str(), 0, 0));
  }
  std::string probe = "img" + std::to_string(pooled / 2) + ".png";
  for (auto _ : state) {
    gr_resource_ref_t* r = rm->get_ref(rm, "image", probe.c_str(), 0, 0);
    rm->release_ref(rm, r);
  }
  state.SetItemsProcessed(state.iterations());
  gr_application_free(app);
}
BENCHMARK(BM_ResourceHit)->Arg(1)->Arg(200);

std::string demo_bundle() {
  std::string f = __FILE__;
  for (int i = 0; i < 4; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/gui/engine/tests/data/demo";
}

// The benchmark runs inside the main loop, on this thread: a callback queued before
// the loop starts queues the measuring one, which so runs after "gre.init" has drawn
// the first frame, and ends the loop when done.
struct demo_run {
  benchmark::State* state;
  gr_application_t* app;
  bool whole;
};

void measure(gr_iomgr_t*, void* data) {
  demo_run* d = (demo_run*)data;
  gr_application_t* app = d->app;
  gr_screenmgr_t* sm = app->managers->screen;
  gr_screen_t* s = sm->get_current_screen(sm);
  if (!s) {
    d->state->SkipWithError("the demo's screen was not shown");
  } else {
    gr_rect_t screen = {0, 0, (int16_t)(app->width - 1), (int16_t)(app->height - 1)};
    int32_t speed = 0;
    for (auto _ : *d->state) {
      if (d->whole) {
        sm->add_dirty(sm, &screen);
      } else {
        speed = (speed + 1) % 400;
        gr_application_set_data_sized(app, "speed", "4s1", &speed, 4);
      }
      sm->render(sm, s, 1);
      gr_memrender_clear_ops(app->managers->render);
    }
    d->state->SetItemsProcessed(d->state->iterations());
  }
  gr_application_quit(app);
}

void start_measuring(gr_iomgr_t* io, void* data) { io->queue_callback(io, measure, data); }

// Argument 1: the memory render manager neither records nor paints ("bare"), which
// leaves the engine's own share of the pass.
void demo_pass(benchmark::State& state, bool whole) {
  std::string err;
  gui_harness::Options o;
  o.start = false;
  if (state.range(0)) o.engine = {{"render_mgr", "bare"}};
  auto h = gui_harness::Harness::create(demo_bundle(), o, &err);
  if (!h) {
    state.SkipWithError(err.c_str());
    return;
  }
  demo_run d = {&state, h->app(), whole};
  gr_iomgr_t* io = h->app()->managers->io;
  io->queue_callback(io, start_measuring, &d);
  gr_application_run(h->app());
}
void BM_DemoFullRedraw(benchmark::State& state) { demo_pass(state, true); }
void BM_DemoSpeedUpdate(benchmark::State& state) { demo_pass(state, false); }
BENCHMARK(BM_DemoFullRedraw)->Arg(0)->Arg(1);
BENCHMARK(BM_DemoSpeedUpdate)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
