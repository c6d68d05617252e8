// Benchmarks of the GUI model: one untargeted event through 20 shown layers of 10
// actions each (the all-layer dispatch plus screen and application lists), and
// creating an application from a model text of about 1 MiB.
#include <benchmark/benchmark.h>

#include <string>

#include "gui/engine/model.h"

namespace {

// The barrier gives the empty action an effect the compiler must keep.
void noop(gr_action_context_t*, const char*, gr_arg_map_t*, void*) { benchmark::ClobberMemory(); }

// Builds a model whose actions all match "ev": 20 layers of 10 give 200 calls of noop per event.
// The one screen shows every layer.
std::string layered_model(int layers, int actions) {
  std::string m = "<model><dimension width='800' height='480'/><layers>";
  for (int l = 0; l < layers; ++l) {
    m += "<layer name='L" + std::to_string(l) + "'>";
    for (int a = 0; a < actions; ++a) m += "<action type='noop' input_event='ev' data='n=" + std::to_string(a) + "'/>";
    m += "</layer>";
  }
  m += "</layers><screens><screen name='s' default='1'>";
  for (int l = 0; l < layers; ++l) m += "<instance layer='L" + std::to_string(l) + "' index='" + std::to_string(l) + "'/>";
  return m + "</screen></screens></model>";
}

void BM_UntargetedEvent20x10(benchmark::State& state) {
  gr_application_t* app = gr_application_create_args(layered_model(20, 10).c_str(), GR_SOURCE_TEXT, nullptr, 0);
  if (!app) {
    state.SkipWithError("model did not load");
    return;
  }
  // The name must equal the action type written by layered_model, and it is registered before the
  // first event is dispatched.
  app->managers->action->add_action(app->managers->action, "noop", noop, nullptr);
  gr_screen_t* s = gr_current_screen(app);
  gr_event_t ev = {"ev", nullptr, nullptr, 0, 0, nullptr};
  for (auto _ : state) {
    gr_invoke_all_layer_actions(app, s, nullptr, &ev);
    // The model puts no actions on the screen or the application, so this adds the cost of looking
    // through lists without a match.
    gr_invoke_screen_app_actions(app, s, &ev);
  }
  // An item is one event, not one action call.
  state.SetItemsProcessed(state.iterations());
  gr_application_free(app);
}
BENCHMARK(BM_UntargetedEvent20x10);

std::string big_model() {
  std::string m = "<model version='2.0'><dimension width='800' height='480'/><layers>";
  int layer = 0;
  // The size is tested between layers, so the text passes 1 MiB by less than one layer, plus the
  // closing part with the screen. The number of layers follows from the size and is used again for
  // the instances.
  while (m.size() < 1024 * 1024) {
    m += "<layer name='L" + std::to_string(layer) + "'>";
    for (int c = 0; c < 20; ++c) {
      std::string n = "c" + std::to_string(c);
      m += "<control name='" + n + "' x='" + std::to_string(c * 10) + "' y='5' width='10' height='10'>"
           "<data key='value' value='" + std::to_string(c) + "' format='4s1'/>"
           "<render handler='fill' static-args='color=0xff0000' dynamic-args='x=${control:value}'/>"
           "<action type='gra.datachange' input_event='gre.press' data='${app:last}=" + n + "'/></control>";
    }
    m += "</layer>";
    ++layer;
  }
  m += "</layers><screens><screen name='s' default='1'>";
  for (int l = 0; l < layer; ++l) m += "<instance layer='L" + std::to_string(l) + "'/>";
  return m + "</screen></screens></model>";
}

void BM_LoadModel1MiB(benchmark::State& state) {
  std::string text = big_model();
  for (auto _ : state) {
    gr_application_t* app = gr_application_create_args(text.c_str(), GR_SOURCE_TEXT, nullptr, 0);
    if (!app) {
      state.SkipWithError("model did not load");
      // SkipWithError does not leave the loop by itself, hence the break.
      break;
    }
    // Freeing is kept out of the timing, so the result covers creation alone.
    state.PauseTiming();
    gr_application_free(app);
    state.ResumeTiming();
  }
  // Reports throughput in bytes of model text, which stays comparable if the model's size changes.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_LoadModel1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
