// Benchmarks of the GUI engine plugins, each next to the plain operation it adds to:
//   Greio/set        "greio.iodata_set" from another process to the variable set on
//                    the main loop (p50/p99 from send to the data listener)
//   Greio/queue      the same bytes sent and received through a message queue
//   Anim/tick        one tick of 100 running animations of 3 steps each
//   Anim/setdata     300 set_data calls inside one hold and release
//   Log/logger       one log line through the logger plugin's system-log writer
//   Log/syslogx      one direct syslogx call
//   Draw/polygon     a frame with a 50-point filled polygon (render manager "dave2d")
//   Draw/circle      a frame with an ellipse drawn from its cached path (0) or with
//                    its path rebuilt after an argument change (1)
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/engine.h"
#include "gui/engine/greio.h"
#include "gui/engine/model.h"
#include "gui/harness/harness.h"
#include "gui/plugins/plugins.h"
#include "modules/syslog/syslog.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// The simulated GPU, the display and the system-log queue are named objects: this
// process takes a name scope and device folder of its own before anything opens one.
const std::string g_device_dir = [] {
  woxJoinNamespace("benchplugins");
  return woxMakeDeviceDir("benchplugins");
}();

uint32_t now_ns32() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint32_t)((uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec);
}

void report_latency(benchmark::State& state, std::vector<uint32_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
}

const char* k_small_model = R"(<model version="1.0"><dimension width="100" height="50"/>
<data key="bench.v" value="0" format="4u1"/>
<layers><layer name="L"/></layers><screens><screen name="S" default="1"><instance layer="L"/></screen></screens>
</model>)";

constexpr int k_batch = 4000;

// The sending process: k_batch messages, each carrying its send time.
void send_batch(const std::string& ch) {
  gre_io_t* tx = gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE);
  gre_io_buffer_t* b = nullptr;
  for (int i = 0; i < k_batch && tx; ++i) {
    uint32_t t = now_ns32();
    b = gre_io_serialize(b, "bench.v", "greio.iodata_set", "4u1", &t, 4);
    if (!b || gre_io_send(tx, b) < 0) break;
  }
  _exit(0);
}

struct Latencies {
  std::vector<uint32_t> ns;
  std::atomic<int> n{0};
  Latencies() { ns.resize(k_batch * 64); }
};

void BM_GreioSet(benchmark::State& state) {
  std::string ch = "wox-bench-plugins-" + std::to_string(getpid());
  std::string opt = "channel=" + ch;
  const char* opts[] = {"greio", opt.c_str()};
  gr_application_t* app = gr_application_create_args(k_small_model, GR_SOURCE_TEXT, opts, 2);
  if (!app) {
    state.SkipWithError("no application");
    return;
  }
  Latencies lat;
  gr_datamgr_t* dm = app->managers->data;
  dm->add_listener(
      dm,
      [](gr_datamgr_t* d, const char** keys, int count, void* u) {
        Latencies* l = (Latencies*)u;
        uint32_t now = now_ns32();
        for (int i = 0; i < count; ++i) {
          if (strcmp(keys[i], "bench.v") != 0) continue;
          uint32_t sent = 0;
          void* v = d->get_data(d, "bench.v", nullptr);
          if (v) memcpy(&sent, v, 4);
          int k = l->n.load(std::memory_order_relaxed);
          if (k < (int)l->ns.size()) l->ns[(size_t)k] = now - sent;
          l->n.store(k + 1, std::memory_order_release);
        }
      },
      &lat);
  std::thread loop([&] { gr_application_run(app); });
  while (!gr_iomgr_loop_running(app->managers->io)) std::this_thread::yield();
  // The receiver registers its channel on "gre.internalinit": wait until it opens.
  for (int i = 0; i < 2000; ++i) {
    gre_io_t* probe = gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE);
    if (probe) {
      gre_io_close(probe);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  long total = 0;
  for (auto _ : state) {
    int target = lat.n.load() + k_batch;
    pid_t pid = fork();
    if (pid == 0) send_batch(ch);
    waitpid(pid, nullptr, 0);
    // Values equal to the last one set still change the owned variable, so every
    // message reaches the listener.
    for (int i = 0; i < 20000 && lat.n.load(std::memory_order_acquire) < target; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    total += k_batch;
  }
  state.SetItemsProcessed(total);
  int got = std::min(lat.n.load(std::memory_order_acquire), (int)lat.ns.size());
  std::vector<uint32_t> ns(lat.ns.begin(), lat.ns.begin() + got);
  report_latency(state, ns);
  state.counters["received"] = got;
  gr_application_quit(app);
  loop.join();
  gr_application_free(app);
}
BENCHMARK(BM_GreioSet)->Name("Greio/set")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GreioQueue(benchmark::State& state) {
  std::string ch = "wox-bench-queue-" + std::to_string(getpid());
  gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
  if (!rx) {
    state.SkipWithError("no queue");
    return;
  }
  std::vector<uint32_t> ns;
  long total = 0;
  gre_io_buffer_t* in = nullptr;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) send_batch(ch);
    for (int i = 0; i < k_batch; ++i) {
      if (gre_io_receive(rx, &in) < 0) break;
      uint32_t now = now_ns32();
      char *t, *n, *f;
      void* d;
      if (gre_io_unserialize(in, &t, &n, &f, &d) >= 4) {
        uint32_t sent;
        memcpy(&sent, d, 4);
        if (ns.size() < (size_t)k_batch * 64) ns.push_back(now - sent);
      }
    }
    waitpid(pid, nullptr, 0);
    total += k_batch;
  }
  state.SetItemsProcessed(total);
  report_latency(state, ns);
  gre_io_free_buffer(in);
  gre_io_close(rx);
}
BENCHMARK(BM_GreioQueue)->Name("Greio/queue")->UseRealTime()->Unit(benchmark::kMillisecond);

/* Animations ------------------------------------------------------------------ */

std::string animation_model() {
  std::string m = "<model version=\"1.0\"><dimension width=\"100\" height=\"50\"/>";
  for (int i = 0; i < 300; ++i) m += "<data key=\"v" + std::to_string(i) + "\" value=\"0\" format=\"4s1\"/>";
  m += "<layers><layer name=\"L\"/></layers><screens><screen name=\"S\" default=\"1\"><instance layer=\"L\"/>"
       "</screen></screens><animations>";
  for (int a = 0; a < 100; ++a) {
    m += "<animation name=\"a" + std::to_string(a) + "\" fps=\"50\">";
    for (int s = 0; s < 3; ++s)
      m += "<step key=\"v" + std::to_string(a * 3 + s) + "\" from=\"0\" to=\"100000\" duration=\"100000000\"/>";
    m += "</animation>";
  }
  return m + "</animations></model>";
}

void noop_listener(gr_datamgr_t*, const char**, int, void*) {}

void BM_AnimTick(benchmark::State& state) {
  gr_clock_use_manual(1000LL * 1000000LL);
  std::string model = animation_model();
  gr_application_t* app = gr_application_create_args(model.c_str(), GR_SOURCE_TEXT, nullptr, 0);
  if (!app) {
    gr_clock_set(nullptr);
    state.SkipWithError("no application");
    return;
  }
  gr_datamgr_t* dm = app->managers->data;
  dm->add_listener(dm, noop_listener, nullptr);
  gr_actionmgr_t* am = app->managers->action;
  for (int a = 0; a < 100; ++a) {
    std::string args = "name=a" + std::to_string(a);
    gr_arg_map_t* map = gr_parse_arg_list(nullptr, args.c_str());
    gr_action_context_t ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.app = app;
    am->invoke(am, &ctx, ANIMATE_ACTION_START, map);
    gr_arg_map_destroy(map, gr_arg_map_cb_free, nullptr);
  }
  int running = 0;
  for (auto _ : state) {
    state.PauseTiming();
    gr_clock_manual_advance_ms(20);  // every instance has a frame due
    state.ResumeTiming();
    running = animate_tick_now(app);
  }
  state.counters["running"] = running;
  state.SetItemsProcessed(state.iterations());
  gr_application_free(app);
  gr_clock_set(nullptr);
}
BENCHMARK(BM_AnimTick)->Name("Anim/tick");

void BM_AnimSetData(benchmark::State& state) {
  gr_datamgr_t* dm = gr_datamgr_create();
  dm->init(dm, nullptr, nullptr);
  dm->add_listener(dm, noop_listener, nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back("v" + std::to_string(i));
    dm->create_data_entry(dm, keys.back().c_str(), "4s1", GR_DATA_OWNED, nullptr);
  }
  int32_t n = 0;
  for (auto _ : state) {
    dm->hold_listener(dm);
    for (int i = 0; i < 300; ++i) {
      int32_t* v = (int32_t*)malloc(4);  // an owned value, as the animations set them
      *v = ++n;
      if (dm->set_data(dm, keys[(size_t)i].c_str(), v, GR_DATA_OWNED, nullptr) != 0) free(v);
    }
    dm->release_listener(dm);
  }
  state.SetItemsProcessed(state.iterations());
  gr_datamgr_destroy(dm);
}
BENCHMARK(BM_AnimSetData)->Name("Anim/setdata");

/* Log lines ------------------------------------------------------------------- */

// Both log benchmarks write to this process's own system-log queue (nobody reads
// it: once full, records are dropped after formatting, as on a device whose reader
// lags).
bool log_queue() {
  static int rc = [] {
    syslog_queue_init();
    return syslog_init();
  }();
  return rc == 0;
}

void BM_LogLogger(benchmark::State& state) {
  if (!log_queue()) {
    state.SkipWithError("no system-log queue");
    return;
  }
  const char* opts[] = {"logger", "syslogx"};
  gr_application_t* app = gr_application_create_args(k_small_model, GR_SOURCE_TEXT, opts, 2);
  if (!app) {
    state.SkipWithError("no application");
    return;
  }
  int32_t saved = gr_application_debug(nullptr, 0, 3, 0);
  int i = 0;
  for (auto _ : state) gre_app_log(app, 3, "bench line %d", ++i);  // a new text: no repeat folding
  gr_application_debug(nullptr, 0, saved, 0);
  state.SetItemsProcessed(state.iterations());
  gr_application_free(app);
}
BENCHMARK(BM_LogLogger)->Name("Log/logger");

void BM_LogSyslogx(benchmark::State& state) {
  if (!log_queue()) {
    state.SkipWithError("no system-log queue");
    return;
  }
  int i = 0;
  for (auto _ : state) syslogx((SyslogPrio_t)gre_log_syslog_prio(3), "bench line %d", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogSyslogx)->Name("Log/syslogx");

/* Drawing ---------------------------------------------------------------------- */

std::string bundle(const std::string& name, const std::string& body) {
  std::string folder = g_device_dir + "/" + name;
  (void)!system(("mkdir -p " + folder).c_str());
  std::ofstream(folder + "/" + name + ".gapp")
      << "<model version=\"2.0\" name=\"" << name << "\"><dimension width=\"800\" height=\"480\"/>" << body
      << "<screens><screen name=\"S\" default=\"1\"><instance layer=\"main\" index=\"0\"/></screen></screens></model>";
  return folder;
}

// The bundle on the "dave2d" render manager, settled; null (the benchmark skipped)
// when it cannot run.
std::unique_ptr<gui_harness::Harness> open_bundle(const std::string& dir, benchmark::State& state) {
  std::string err;
  auto h = gui_harness::Harness::create(dir, gui_harness::Options(), &err);
  if (!h) {
    state.SkipWithError(err.c_str());
    return nullptr;
  }
  h->settle();
  return h;
}

void BM_DrawPolygon(benchmark::State& state) {
  std::string pts;
  for (int i = 0; i < 50; ++i) {
    double a = 2 * M_PI * i / 50;
    pts += std::to_string(100 + (int)(90 * cos(a))) + ":" + std::to_string(100 + (int)(90 * sin(a))) + " ";
  }
  std::string dir = bundle("poly", "<data key=\"pcol\" value=\"0xffff0000\" format=\"4u1\"/>"
                                   "<layers><layer name=\"main\" width=\"800\" height=\"480\">"
                                   "<control name=\"p\" x=\"0\" y=\"0\" width=\"200\" height=\"200\">"
                                   "<render handler=\"poly\" static-args=\"style=fill,points=" + pts +
                                   "\" dynamic-args=\"color=${app:pcol}\"/></control></layer></layers>");
  auto h = open_bundle(dir, state);
  if (!h) return;
  uint32_t col = 0xffff0000u;
  for (auto _ : state) {
    col ^= 0x00ffff00u;  // another colour: the control is drawn again, its path kept
    h->set_data("pcol", "4u1", &col, 4);
    h->send("gre.redraw");
    h->settle();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawPolygon)->Name("Draw/polygon")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DrawCircle(benchmark::State& state) {
  const bool rebuild = state.range(0) != 0;
  std::string dir = bundle("circle", "<data key=\"eend\" value=\"360\" format=\"4f1\"/>"
                                     "<layers><layer name=\"main\" width=\"800\" height=\"480\">"
                                     "<control name=\"e\" x=\"0\" y=\"0\" width=\"300\" height=\"150\">"
                                     "<render handler=\"circle\" static-args=\"type=fill,start=0,color=0xff00ff00\" "
                                     "dynamic-args=\"end=${app:eend}\"/></control></layer></layers>");
  auto h = open_bundle(dir, state);
  if (!h) return;
  float end = 360;
  for (auto _ : state) {
    if (rebuild) {
      end = end == 360 ? 359 : 360;  // a changed argument drops the cached path
      h->set_data("eend", "4f1", &end, 4);
    }
    h->send("gre.redraw");
    h->settle();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawCircle)->Name("Draw/circle")->Arg(0)->Arg(1)->ArgName("rebuilt")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
