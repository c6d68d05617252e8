// Timer manager driven by the manual clock: one-shot and periodic firing, dropped
// counts, disarming, ordering, destruction from a callback, and recovery when the
// main loop refuses the timer's work.
#include <atomic>
#include <cstring>

#include "gui/engine/tests/test_support.h"

using wox_test::wait_until;

namespace {

// Shared between the test thread and the loop thread. The mutex guards the vectors and the thread
// id, while the counters are atomic so a test can poll them without it. on_fire fills all of the
// guarded fields under one lock, so once size() reports n calls, the other vectors hold n entries
// too.
struct Fired {
  std::mutex m;
  std::vector<int> dropped;
  std::vector<std::string> order;
  std::vector<int64_t> at_ms;
  std::thread::id thread;
  int stop_after = 0;  // a periodic timer stops itself after this many calls
  bool destroy_self = false;
  std::atomic<int> calls{0};
  std::atomic<int> released{0};
  std::string name = "t";
  int size() {
    std::lock_guard<std::mutex> g(m);
    return (int)dropped.size();
  }
};

int on_fire(gr_timer_t* t, void* arg, int dropped) {
  Fired* f = (Fired*)arg;
  {
    std::lock_guard<std::mutex> g(f->m);
    f->dropped.push_back(dropped);
    f->order.push_back(f->name);
    f->at_ms.push_back(gr_snapshot_time());
    f->thread = std::this_thread::get_id();
  }
  int n = ++f->calls;
  if (f->destroy_self) {
    // The callback is still running here, so the destroy only unlinks and marks the timer. run_due
    // calls the release function and frees the timer after this function returns.
    gr_timer_destroy(t);
    EXPECT_EQ(0, f->released.load());  // released only after the callback returns
  }
  // A nonzero result makes run_due disarm the timer. With stop_after = 2 the first call returns 0
  // and the second returns 1; with 0 the timer is never stopped this way.
  return f->stop_after && n >= f->stop_after;
}

void on_release(void* arg) { ((Fired*)arg)->released++; }

struct TimerApp {
  gr_application_t* app = nullptr;
  gr_timermgr_t* tm = nullptr;
  std::thread loop;
  std::thread::id loop_id;
  explicit TimerApp(const char** opts = nullptr, int n = 0, bool run = true) {
    gr_clock_use_manual(5000LL * 1000000LL);
    app = gr_application_create_args(wox_test::mini_model("screen main default\n").c_str(), GR_SOURCE_TEXT, opts, n);
    EXPECT_NE(nullptr, app);
    tm = app->managers->timer;
    if (run) start();
  }
  void start() {
    loop = std::thread([this] { gr_application_run(app); });
    loop_id = loop.get_id();
    EXPECT_TRUE(wait_until([&] { return gr_iomgr_loop_running(app->managers->io) == 1; }));
  }
  // The loop thread uses app, so it is joined before app is freed. A Fired declared after the
  // TimerApp is gone before this runs, so a test must destroy its timers first.
  ~TimerApp() {
    if (loop.joinable()) {
      gr_application_quit(app);
      loop.join();
    }
    gr_application_free(app);
    gr_clock_set(nullptr);
  }
  // Sleeps in real time, which the manual clock does not affect, to give the timer and loop
  // threads a chance to act before a test checks that nothing more happened.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
};

TEST(Timer, OneShotFiresOnceOnTheLoopAndStaysDisarmed) {
  TimerApp a;
  Fired f;
  gr_timer_t* t = gr_timer_create(a.tm, on_fire, on_release, &f);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(&f, gr_timer_get_args(t));
  gr_timer_set(t, 100, 0);
  gr_clock_manual_advance_ms(99);
  a.settle();
  EXPECT_EQ(0, f.size());
  gr_clock_manual_advance_ms(1);
  ASSERT_TRUE(wait_until([&] { return f.size() == 1; }));
  gr_clock_manual_advance_ms(500);
  a.settle();
  EXPECT_EQ(1, f.size());
  EXPECT_EQ(0, f.dropped[0]);
  EXPECT_EQ(a.loop_id, f.thread);
  // run_due clears first_ms when a one-shot fires, so the timer counts as disarmed without being
  // destroyed.
  EXPECT_EQ(0, gr_timer_is_armed(t));
  EXPECT_EQ(0, gr_timer_destroy(t));
  EXPECT_EQ(1, f.released.load());
}

TEST(Timer, PeriodicCountsFromEachFiringAndReportsDropped) {
  TimerApp a;
  Fired f;
  gr_timer_t* t = gr_timer_create(a.tm, on_fire, nullptr, &f);
  int64_t t0 = gr_snapshot_time();
  gr_timer_set(t, 100, 50);
  gr_clock_manual_advance_ms(100);
  ASSERT_TRUE(wait_until([&] { return f.size() == 1; }));
  // The first firing at 100 ms sets the next deadline to 150, so 149 must still be silent.
  gr_clock_manual_advance_ms(49);
  a.settle();
  EXPECT_EQ(1, f.size());
  gr_clock_manual_advance_ms(1);
  ASSERT_TRUE(wait_until([&] { return f.size() == 2; }));
  EXPECT_EQ(100, f.at_ms[0] - t0);
  EXPECT_EQ(150, f.at_ms[1] - t0);
  // A 10 ms timer that runs 35 ms late: three periods were dropped.
  Fired g;
  gr_timer_t* p = gr_timer_create(a.tm, on_fire, nullptr, &g);
  gr_timer_set(t, 0, 50);  // disarms, clears the repeat interval
  EXPECT_EQ(0, gr_timer_is_armed(t));
  gr_timer_set(p, 10, 10);
  gr_clock_manual_advance_ms(45);
  ASSERT_TRUE(wait_until([&] { return g.size() == 1; }));
  // 45 ms elapsed since arming, so (45 - 10) / 10 gives 3 in whole periods.
  EXPECT_EQ(3, g.dropped[0]);
  // Moves from 195 to 205 ms, past the 200 at which the first timer would have fired had it stayed
  // armed.
  gr_clock_manual_advance_ms(10);
  ASSERT_TRUE(wait_until([&] { return g.size() == 2; }));
  EXPECT_EQ(0, g.dropped[1]);
  a.settle();
  EXPECT_EQ(2, f.size());  // the disarmed timer stayed silent
  gr_timer_destroy(p);
  gr_timer_destroy(t);
}

TEST(Timer, SameInstantRunsInReverseOrderOfArming) {
  TimerApp a;
  Fired f;
  gr_timer_t* first = gr_timer_create(a.tm, on_fire, nullptr, &f);
  // Both timers share one record, so this callback swaps the name around on_fire to show which of
  // them ran.
  gr_timer_t* second = gr_timer_create(a.tm, [](gr_timer_t* t, void* arg, int d) {
    Fired* ff = (Fired*)arg;
    ff->name = "second";
    int r = on_fire(t, arg, d);
    ff->name = "first";
    return r;
  }, nullptr, &f);
  f.name = "first";
  // The manual clock stands still between the two calls, so both deadlines are equal and
  // insert_due puts the later one in front.
  gr_timer_set(first, 30, 0);
  gr_timer_set(second, 30, 0);
  gr_clock_manual_advance_ms(30);
  ASSERT_TRUE(wait_until([&] { return f.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"second", "first"}), f.order);
  gr_timer_destroy(first);
  gr_timer_destroy(second);
}

TEST(Timer, DestroyInsideCallbackAndStopByResult) {
  TimerApp a;
  Fired self;
  self.destroy_self = true;
  gr_timer_t* t = gr_timer_create(a.tm, on_fire, on_release, &self);
  gr_timer_set(t, 10, 10);
  Fired stopper;
  stopper.stop_after = 2;
  gr_timer_t* s = gr_timer_create(a.tm, on_fire, nullptr, &stopper);
  gr_timer_set(s, 10, 10);
  // Steps one period at a time, because a single 50 ms jump would be one call with four dropped.
  for (int i = 0; i < 5; ++i) {
    gr_clock_manual_advance_ms(10);
    a.settle();
  }
  ASSERT_TRUE(wait_until([&] { return self.released.load() == 1; }));
  EXPECT_EQ(1, self.calls.load());
  EXPECT_EQ(2, stopper.calls.load());
  EXPECT_EQ(0, gr_timer_is_armed(s));
  wox_test::LogCapture cap;
  gr_timer_destroy(s);
  EXPECT_EQ(nullptr, gr_timer_create(nullptr, on_fire, nullptr, nullptr));
  EXPECT_TRUE(cap.has("Attempted to create a timer without a timer-mgr"));
}

TEST(Timer, RetriesWhenTheLoopRefusesItsWork) {
  const char* opts[] = {"io_mgr", "queue_size=256"};
  TimerApp a(opts, 2, false);  // the loop is not running yet
  int32_t pad[6] = {};
  int queued = 0;
  while (gr_application_send_event(a.app, nullptr, "filler", "4s6 p", pad, 24) == 0) ++queued;
  ASSERT_GT(queued, 0);
  Fired f;
  gr_timer_t* t = gr_timer_create(a.tm, on_fire, nullptr, &f);
  gr_timer_set(t, 5, 0);
  gr_clock_manual_advance_ms(5);
  a.settle();  // the timer thread finds the queue full
  a.start();   // the loop drains the queue
  a.settle();
  // After a refusal the thread waits 10 ms on the manual clock, so 20 ms is enough to pass that
  // retry time.
  gr_clock_manual_advance_ms(20);  // the next wake retries
  ASSERT_TRUE(wait_until([&] { return f.size() == 1; }));
  gr_timer_destroy(t);
}

}  // namespace
