// The timer plugin on the manual clock through the engine harness: counted and
// endless timers, stopping by name, a restart from another control, and timers
// still running when the application stops.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/tests/test_support.h"
#include "gui/harness/harness.h"

namespace {

const std::string k_model = wox_test::source_path("gui/plugins/tests/data/plugins.gapp");

struct TimerTest : ::testing::Test {
  std::unique_ptr<gui_harness::Harness> h;
  void SetUp() override {
    gui_harness::Options o;
    o.manual_clock = true;
    std::string err;
    h = gui_harness::Harness::create(k_model, o, &err);
    ASSERT_TRUE(h) << err;
    ASSERT_TRUE(h->settle());
  }
  void to_box(const std::string& ev) { h->send(ev, "", nullptr, 0, "main.box"); }
  int64_t now = 0;
  // Moves the manual clock to t ms after the start and waits (real time, generous)
  // until name was raised count times in all. A count that should not change is
  // checked after a short real-time pause, in which a wrong firing would show.
  bool at(int t, const std::string& name, int count) {
    gr_clock_manual_advance_ms(t - now);
    now = t;
    for (int i = 0; i < 1000 && h->count_event(name) < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      h->settle();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    h->settle();
    return h->count_event(name) == count;
  }
};

TEST_F(TimerTest, CountedTimerFiresAtItsTimesAndStops) {
  to_box("start.blink");
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(at(499, "timer.blink", 0));
  EXPECT_TRUE(at(500, "timer.blink", 1));
  EXPECT_TRUE(at(749, "timer.blink", 1));
  EXPECT_TRUE(at(750, "timer.blink", 2));
  EXPECT_TRUE(at(1000, "timer.blink", 3));
  EXPECT_TRUE(at(1250, "timer.blink", 3));
  EXPECT_TRUE(at(3000, "timer.blink", 3));
}

TEST_F(TimerTest, NameAloneStopsARunningTimerAndIgnoresAnUnknownOne) {
  to_box("stop.unknown");
  to_box("start.forever");
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(at(100, "timer.forever", 1));
  EXPECT_TRUE(at(200, "timer.forever", 2));
  to_box("stop.forever");
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(at(1000, "timer.forever", 2));
  to_box("start.forever");  // made again after the stop destroyed it
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(at(1100, "timer.forever", 3));
}

TEST_F(TimerTest, RestartFromAnotherControlTargetsThatControl) {
  std::vector<std::string> targets;
  gr_application_add_event_listener(
      h->app(), "timer.blink",
      [](gr_application_t*, gr_event_t* ev, void* u) {
        ((std::vector<std::string>*)u)->push_back(ev->target ? ev->target : "");
      },
      &targets);
  to_box("start.blink");
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(at(500, "timer.blink", 1));
  h->send("restart.blink", "", nullptr, 0, "main.other");  // re-armed: 100 ms, count 2
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(at(600, "timer.blink", 2));
  EXPECT_TRUE(at(700, "timer.blink", 3));
  EXPECT_TRUE(at(1500, "timer.blink", 3));
  ASSERT_EQ(3u, targets.size());
  EXPECT_EQ("main.box", targets[0]);
  EXPECT_EQ("main.other", targets[1]);
  EXPECT_EQ("main.other", targets[2]);
}

TEST_F(TimerTest, RunningTimersAreDestroyedWhenTheApplicationStops) {
  to_box("start.forever");
  to_box("start.blink");
  ASSERT_TRUE(h->settle());
  h.reset();  // under ASan a timer left behind would leak or fire into freed state
}

}  // namespace
