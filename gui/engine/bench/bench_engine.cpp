// Benchmarks of the GUI engine runtime: event throughput through the queue and the
// loop (1 and 4 producers, 0 and 24 bytes of data), latency from send to listener,
// data-manager sets inside and outside hold/release, and greio messages from another
// process through to dispatch.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/engine.h"
#include "gui/engine/greio.h"

namespace {

// Runs an event loop on its own thread and counts the "ev" events that reach its listener. The
// listener is added before the thread starts, and the constructor returns once the loop reports
// that it is running, so start-up stays out of the measured time.
struct Loop {
  gr_iomgr_t* io;
  std::thread t;
  std::atomic<long> seen{0};
  // Relaxed order is enough: the count publishes no other data, the benchmark just waits for it to
  // reach a number.
  static void count(gr_iomgr_t*, gr_event_t*, void* user) { ((Loop*)user)->seen.fetch_add(1, std::memory_order_relaxed); }
  Loop() {
    io = gr_iomgr_create();
    io->init(io, nullptr, nullptr);
    io->add_listener(io, "ev", count, this);
    t = std::thread([this] { io->event_loop(io, nullptr); });
    while (!gr_iomgr_loop_running(io)) std::this_thread::yield();
  }
  // A nonzero return means the quit event was not queued, so it is sent again until it is; the
  // join depends on it. fini comes after the join because the loop thread uses io until then.
  ~Loop() {
    gr_event_t quit{"gre.quit", nullptr, nullptr, 0, 0, nullptr};
    while (io->queue_event(io, &quit) != 0) std::this_thread::yield();
    t.join();
    io->fini(io);
  }
};

void BM_EventThroughput(benchmark::State& state) {
  const int producers = (int)state.range(0), payload = (int)state.range(1);
  constexpr int k_batch = 20000;
  Loop loop;
  long total = 0;
  for (auto _ : state) {
    // The previous iteration waited for its whole batch, so seen stands still here and the target
    // is exact.
    long target = loop.seen.load() + k_batch;
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
      ts.emplace_back([&, p] {
        uint8_t data[24] = {};
        // 4s6 is six 4-byte values, matching the 24 bytes of data; with a payload of 0 both format
        // and data are null.
        gr_event_t ev{"ev", nullptr, payload ? "4s6 v" : nullptr, 0, payload, payload ? data : nullptr};
        // Producers share the batch by stride: of 4, producer 1 sends 1, 5, 9 and so on, 5000
        // events each, so the total stays 20000 for either producer count.
        for (int i = p; i < k_batch; i += producers) {
          memcpy(data, &i, sizeof i);
          while (loop.io->queue_event(loop.io, &ev) != 0) std::this_thread::yield();
        }
      });
    for (auto& t : ts) t.join();
    while (loop.seen.load() < target) std::this_thread::yield();
    total += k_batch;
  }
  state.SetItemsProcessed(total);
}
// Wall time is the measure because the benchmark thread mostly waits while the producers and the
// loop work.
BENCHMARK(BM_EventThroughput)->ArgsProduct({{1, 4}, {0, 24}})->ArgNames({"producers", "bytes"})->UseRealTime();

struct LatencyLoop {
  gr_iomgr_t* io;
  std::thread t;
  std::atomic<long> seen{0};
  std::vector<int64_t> lat;
  static void on(gr_iomgr_t*, gr_event_t* ev, void* user) {
    LatencyLoop* l = (LatencyLoop*)user;
    int64_t sent;
    memcpy(&sent, ev->data, 8);
    l->lat.push_back(gr_clock_now_ns() - sent);
    // Counted after the sample is stored; the release pairs with the acquire load in the sender's
    // spin.
    l->seen.fetch_add(1, std::memory_order_release);
  }
};

void BM_EventLatency(benchmark::State& state) {
  LatencyLoop l;
  l.io = gr_iomgr_create();
  l.io->init(l.io, nullptr, nullptr);
  l.io->add_listener(l.io, "lat", LatencyLoop::on, &l);
  // Room for 1048576 samples up front, so that growing the vector does not disturb the latencies
  // up to that count.
  l.lat.reserve(1 << 20);
  l.t = std::thread([&] { l.io->event_loop(l.io, nullptr); });
  while (!gr_iomgr_loop_running(l.io)) std::this_thread::yield();
  for (auto _ : state) {
    long before = l.seen.load(std::memory_order_acquire);
    int64_t now = gr_clock_now_ns();
    gr_event_t ev{"lat", nullptr, "8s1 t", 0, 8, &now};
    l.io->queue_event(l.io, &ev);
    // One event is in flight at a time, so a sample holds no wait behind earlier events.
    while (l.seen.load(std::memory_order_acquire) == before) {
    }
  }
  gr_event_t quit{"gre.quit", nullptr, nullptr, 0, 0, nullptr};
  l.io->queue_event(l.io, &quit);
  l.t.join();
  std::sort(l.lat.begin(), l.lat.end());
  if (!l.lat.empty()) {
    // Percentiles are plain picks from the sorted samples: of 1000, p50 is index 500 and p99 index
    // 990. Dividing by 1000 turns nanoseconds into microseconds.
    state.counters["p50_us"] = (double)l.lat[l.lat.size() / 2] / 1000.0;
    state.counters["p99_us"] = (double)l.lat[l.lat.size() * 99 / 100] / 1000.0;
  }
  l.io->fini(l.io);
}
BENCHMARK(BM_EventLatency)->UseRealTime();

void noop_listener(gr_datamgr_t*, const char**, int, void*) {}

void BM_SetData(benchmark::State& state) {
  const bool held = state.range(0) != 0;
  gr_datamgr_t* dm = gr_datamgr_create();
  dm->init(dm, nullptr, nullptr);
  dm->add_listener(dm, noop_listener, nullptr);
  const char* keys[8] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
  for (auto k : keys) dm->create_data_entry(dm, k, "4s1", GR_DATA_OWNED, nullptr);
  // Two banks used in turn, so a key gets another address than in the iteration before. They are
  // declared outside the loop to stay valid between iterations.
  int32_t vals[2][8];
  int flip = 0;
  for (auto _ : state) {
    if (held) dm->hold_listener(dm);
    for (int i = 0; i < 8; ++i) {
      vals[flip][i] = i;
      dm->set_data(dm, keys[i], &vals[flip][i], 0, nullptr);  // a new pointer: a change
    }
    if (held) dm->release_listener(dm);
    flip ^= 1;
  }
  state.SetItemsProcessed(state.iterations() * 8);
  gr_datamgr_destroy(dm);
}
BENCHMARK(BM_SetData)->Arg(0)->Arg(1)->ArgName("held");

void BM_GreioFromProcess(benchmark::State& state) {
  constexpr int k_batch = 5000;
  // The process id keeps the channels of benchmarks running at the same time apart.
  std::string ch = "wox-bench-" + std::to_string(getpid());
  gr_application_t* app = gr_application_create_args(
      "<model version=\"1.0\"><dimension width=\"100\" height=\"50\"/><layers><layer name=\"L\"/></layers>"
      "<screens><screen name=\"main\" default=\"1\"><instance layer=\"L\"/></screen></screens></model>",
      GR_SOURCE_TEXT, nullptr, 0);
  if (!app) {
    state.SkipWithError("the application was not created");
    return;
  }
  std::atomic<long> seen{0};
  gr_application_add_event_listener(
      app, "updateCarData", [](gr_application_t*, gr_event_t*, void* u) { ((std::atomic<long>*)u)->fetch_add(1); },
      &seen);
  std::thread loop([&] { gr_application_run(app); });
  // The channel is created before the first fork, so it exists when the child opens it for
  // writing.
  gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
  long total = 0;
  for (auto _ : state) {
    long target = seen.load() + k_batch;
    pid_t pid = fork();
    if (pid == 0) {
      gre_io_t* tx = gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE);
      int32_t car[6] = {1, 2, 3, 4, 5, 6};
      gre_io_buffer_t* b = gre_io_serialize(nullptr, nullptr, "updateCarData", "4s6 car", car, 24);
      for (int i = 0; i < k_batch && tx && b; ++i) gre_io_send(tx, b);
      // _exit ends the child without running the exit handlers and stdio flushes inherited from
      // the parent.
      _exit(0);
    }
    gre_io_buffer_t* in = nullptr;
    for (int i = 0; i < k_batch; ++i) {
      if (gre_io_receive(rx, &in) < 0) break;
      char *t, *n, *f;
      void* d;
      int size = gre_io_unserialize(in, &t, &n, &f, &d);
      // An empty target or format string is passed on as null, and a nonzero return from the send
      // is tried again.
      if (size >= 0)
        while (gr_application_send_event(app, *t ? t : nullptr, n, *f ? f : nullptr, d, size) != 0)
          std::this_thread::yield();
    }
    gre_io_free_buffer(in);
    waitpid(pid, nullptr, 0);
    while (seen.load() < target) std::this_thread::yield();
    total += k_batch;
  }
  state.SetItemsProcessed(total);
  gre_io_close(rx);
  // Quit, join, free, in this order: the loop thread uses app until gr_application_run returns.
  gr_application_quit(app);
  loop.join();
  gr_application_free(app);
}
BENCHMARK(BM_GreioFromProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
