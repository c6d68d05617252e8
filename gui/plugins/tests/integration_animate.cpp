// The animate plugin on the manual clock: model animations started, restarted,
// paused, resumed and stopped through the model's actions and the action manager,
// with their variables, completion events, end data and log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gui/engine/tests/motion_support.h"
#include "gui/plugins/plugins.h"

namespace {

// fps 50 everywhere: a frame every 20 ms of the manual clock.
const char* k_model = R"(<model version="2.0" name="anim">
  <dimension width="20" height="10"/>
  <data key="speed" value="0" format="4s1"/>
  <data key="x" value="0" format="4s1"/>
  <data key="label" value="none" format="1s0"/>
  <data key="ends" value="0" format="4s1"/>
  <data key="lo" value="200" format="4s1"/>
  <data key="hi" value="300" format="4s1"/>
  <data key="dur" value="100" format="4s1"/>
  <data key="off" value="60" format="4s1"/>
  <data key="fl" value="0" format="4f1"/>
  <layers>
    <layer name="main" width="20" height="10">
      <control name="box" x="0" y="0" width="20" height="10">
        <action type="gra.animate" input_event="go" data="name=move,id=7"/>
        <action type="gra.animate" input_event="go.names" data="name=nosuch:empty:move"/>
      </control>
    </layer>
  </layers>
  <screens><screen name="S" default="1"><instance layer="main" index="0"/></screen></screens>
  <animations>
    <animation name="move" fps="50">
      <start key="label" to="moving"/>
      <step key="speed" from="0" to="100" duration="100" rate="no-such-rate"/>
      <end key="label" to="stopped"/>
    </animation>
    <animation name="empty" fps="50"/>
    <animation name="pair" fps="50">
      <step key="speed" from="0" to="100" duration="100"/>
      <step key="x" from="0" to="50" duration="100"/>
    </animation>
    <animation name="iter" fps="50" iterations="3">
      <start key="ends" to="0"/>
      <step key="x" from="0" to="10" duration="40"/>
      <end key="ends" to="1"/>
    </animation>
    <animation name="text" fps="50">
      <step key="label" offset="60" duration="0" to="late"/>
      <step key="x" from="0" to="10" duration="100"/>
    </animation>
    <animation name="refs" fps="50">
      <step key="speed" from="${app:lo}" to="${app:hi}" offset="${app:off}" duration="${app:dur}"/>
      <step key="x" from="0" todelta="${app:lo}" duration="40"/>
      <step key="fl" from="0" to="1" duration="40"/>
    </animation>
  </animations>
</model>)";

// Invokes an animate action in place, on the caller's thread, as a script does.
void invoke(gr_application_t* app, const char* action, const char* args) {
  // The map belongs to this function: it stays valid for the whole invoke and is destroyed right
  // after it.
  gr_arg_map_t* map = gr_parse_arg_list(nullptr, args);
  gr_action_context_t ctx;
  // Only the application is filled in; zeroing makes the rest of the context null, so the action
  // runs without a starting control.
  memset(&ctx, 0, sizeof ctx);
  ctx.app = app;
  gr_actionmgr_t* am = app->managers->action;
  am->invoke(am, &ctx, action, map);
  gr_arg_map_destroy(map, gr_arg_map_cb_free, nullptr);
}

// Each test gets an application of its own, driven by the manual clock. The members are destroyed
// in reverse order, so the application goes before the log capture and the log level it runs
// under.
struct AnimateTest : ::testing::Test {
  wox_test::LevelGuard level{9};
  wox_test::LogCapture log;
  std::unique_ptr<wox_test::MotionApp> m;
  // Advanced by run_until alone; a test that moves the clock itself must not rely on it.
  int64_t t = 0;  // manual ms since the start

  void SetUp() override { start({}); }
  void start(std::vector<const char*> opts) {
    // Ends the old application before the new one is built; the next line alone would construct
    // the new one while the old still lived.
    m.reset();
    m.reset(new wox_test::MotionApp(k_model, opts));
    ASSERT_TRUE(m->app);
    t = 0;
  }
  void act(const std::string& action, const std::string& args, gr_control_t* c = nullptr) { m->action(action, args, c); }
  // Moves the manual clock in 10 ms steps until cond holds (or max ms passed),
  // giving the timer a moment of real time at every step.
  bool run_until(const std::function<bool()>& cond, int max_ms) {
    // The condition is tested before each step, so one that already holds costs no time. A limit
    // that is no multiple of 10 rounds up: 25 gives three steps, 30 ms.
    for (int done = 0; done < max_ms; done += 10) {
      if (cond()) return true;
      // The order matters: the clock moves first, the sleep lets the timer notice it, and settling
      // comes last, so that the next test of the condition sees what this step caused.
      gr_clock_manual_advance_ms(10);
      t += 10;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      m->settle();
    }
    // Looks once more, because the last step may have been the one that made it true.
    return cond();
  }
  void run(int ms) {
    // A condition that never holds uses up the whole time: run(200) makes 20 steps.
    run_until([] { return false; }, ms);
  }
  int count(const std::string& ev) { return (int)m->seen(ev).size(); }
  std::string text(const std::string& key) {
    std::string v;
    // The value is read on the loop's side and copied into v there, so no pointer into the data
    // manager leaves the lambda. A missing or non-text variable gives an empty string.
    m->on_loop([&] {
      gr_datamgr_t* dm = m->app->managers->data;
      const char* f = dm->get_format(dm, key.c_str());
      void* p = dm->get_data(dm, key.c_str(), nullptr);
      if (p && f && gr_format_is_text(f)) v = (const char*)p;
    });
    return v;
  }
  float flt(const std::string& key) {
    // Stays -1 when the variable is missing, a value the animation of "fl" from 0 to 1 does not
    // produce.
    float v = -1;
    m->on_loop([&] {
      gr_datamgr_t* dm = m->app->managers->data;
      const char* f = dm->get_format(dm, key.c_str());
      void* p = dm->get_data(dm, key.c_str(), nullptr);
      if (p && f) gr_format_make_float(f, p, &v);
    });
    return v;
  }
};

TEST_F(AnimateTest, RunsItsStepsAndEndsWithDataEventAndLogLines) {
  act("gra.animate", "name=move");
  EXPECT_TRUE(log.has("Animation Start: [move]"));
  // A speed above 0 proves that a frame has been applied, so the start step can be checked next.
  ASSERT_TRUE(run_until([&] { return m->get_int("speed") > 0; }, 200));
  EXPECT_EQ("moving", text("label"));  // start steps at the first frame
  ASSERT_TRUE(run_until([&] { return m->get_int("speed") >= 40; }, 200));
  EXPECT_LT(m->get_int("speed"), 100);  // an unknown rate runs linearly: under way
  // From 0 to 100 in 100 ms is one unit per millisecond, so the value compares directly with the
  // clock; 25 leaves room for one 20 ms frame and a little more.
  EXPECT_NEAR((double)m->get_int("speed"), (double)t, 25.0);
  ASSERT_TRUE(run_until([&] { return count("gre.animate.complete.move") == 1; }, 500));
  EXPECT_GE(t, 100);
  EXPECT_EQ(100, m->get_int("speed"));
  EXPECT_EQ("stopped", text("label"));
  EXPECT_EQ("move", text("grd.animation.name"));
  EXPECT_GE(m->get_int("grd.animation.frames"), 2);
  EXPECT_GE(m->get_int("grd.animation.duration"), 100);
  auto ev = m->seen("gre.animate.complete.move");
  // Length 5 takes in the terminating NUL, which is part of the event's data.
  EXPECT_EQ(std::string("move", 5), ev[0].data);  // no id: the name with its NUL
  EXPECT_TRUE(log.has("Animation Completed: [move]->[gre.animate.complete.move]"));
  EXPECT_TRUE(log.has("Animation Time: "));
  // Twice the animation's length again, so that a second completion would have time to show up.
  run(200);
  EXPECT_EQ(1, count("gre.animate.complete.move"));
  EXPECT_EQ(0, count("gre.animate.stop."));
}

TEST_F(AnimateTest, CompletionOfAnInstanceCarriesItsIdAndTheStartingControl) {
  // The control's own action supplies "name=move,id=7", so the event data must be the id "7" with
  // its NUL, two bytes, and the target the control that started it.
  gr_application_send_event(m->app, "main.box", "go", nullptr, nullptr, 0);
  ASSERT_TRUE(run_until([&] { return count("gre.animate.complete.move") == 1; }, 500));
  auto ev = m->seen("gre.animate.complete.move")[0];
  EXPECT_EQ(std::string("7", 2), ev.data);
  EXPECT_EQ("main.box", ev.target);
}

TEST_F(AnimateTest, StartsTheFirstOfSeveralNamesThatExistsAndIgnoresOnesWithoutSteps) {
  // Three starts that must do nothing: an animation without steps, an unknown name and no name at
  // all.
  act("gra.animate", "name=empty");
  act("gra.animate", "name=nosuch");
  act("gra.animate", "");
  EXPECT_FALSE(log.has("Animation Start"));
  // The action's list is "nosuch:empty:move": the first is unknown and the second has no steps, so
  // the third runs.
  gr_application_send_event(m->app, "main.box", "go.names", nullptr, nullptr, 0);
  m->settle();
  EXPECT_TRUE(log.has("Animation Start: [move]"));
  // Counts over the whole log, so it also covers the three starts above.
  EXPECT_EQ(1, log.count("Animation Start"));
  ASSERT_TRUE(run_until([&] { return count("gre.animate.complete.") == 1; }, 500));
  EXPECT_EQ(1, count("gre.animate.complete.move"));
}

TEST_F(AnimateTest, RestartUnderTheSameKeyBeginsAgainWithoutAStopEvent) {
  act("gra.animate", "name=move");
  ASSERT_TRUE(run_until([&] { return m->get_int("speed") >= 50; }, 300));
  // Remembers the clock at the restart, when the first run is at least half done.
  int64_t restart = t;
  act("gra.animate", "name=move");
  // The value only rises within a run, so falling below 50 shows that the new run began from 0.
  ASSERT_TRUE(run_until([&] { return m->get_int("speed") < 50; }, 300));
  ASSERT_TRUE(run_until([&] { return count("gre.animate.complete.move") == 1; }, 500));
  // The second run needs its full 100 ms; had the first lived on, its completion would have come
  // after about half of that.
  EXPECT_GE(t, restart + 100);
  EXPECT_EQ(0, count("gre.animate.stop."));
  EXPECT_EQ(2, log.count("Animation Start: [move]"));
}

TEST_F(AnimateTest, InstancesWithIdsRunSideBySideAndStopOnlyByTheirId) {
  // Instance a starts at 0 ms and b at 30 ms, so at 50 ms both are still under way when the stops
  // arrive.
  act("gra.animate", "name=move,id=a");
  run(30);
  act("gra.animate", "name=move,id=b");
  run(20);
  act("gra.animate.stop", "name=move");  // keyed by id: neither is stopped by name
  act("gra.animate.stop", "id=a");
  m->settle();
  auto stops = m->seen("gre.animate.stop.move");
  // Exactly one stop event: the stop by name found nothing, the one by id ended a.
  ASSERT_EQ(1u, stops.size());
  EXPECT_EQ(std::string("a", 2), stops[0].data);
  EXPECT_TRUE(log.has("Animation Stopped: [move]->[gre.animate.stop.move]"));
  // Instance b runs on to its end, untouched by the stop of a.
  ASSERT_TRUE(run_until([&] { return count("gre.animate.complete.move") == 1; }, 500));
  EXPECT_EQ(std::string("b", 2), m->seen("gre.animate.complete.move")[0].data);
  EXPECT_EQ(1, count("gre.animate.stop.move"));
}

TEST_F(AnimateTest, IterationsApplyTheEndStepsEachTimeAndCompleteOnce) {
  // Guards the counter, which the listener raises while the application runs and the test reads at
  // the end.
  std::mutex mu;
  int end_sets = 0;
  struct ctx_t {
    std::mutex* mu;
    int* n;
  } c{&mu, &end_sets};
  m->on_loop([&] {
    gr_datamgr_t* dm = m->app->managers->data;
    dm->add_listener(
        dm,
        [](gr_datamgr_t* dm, const char** keys, int n, void* u) {
          ctx_t* c = (ctx_t*)u;
          std::lock_guard<std::mutex> l(*c->mu);
          // One call can report several variables, so the keys are searched; only a value of 1,
          // set by the end step, counts, not the 0 of the start step.
          for (int i = 0; i < n; ++i)
            if (strcmp(keys[i], "ends") == 0 && *(int32_t*)dm->get_data(dm, "ends", nullptr) == 1) ++*c->n;
        },
        &c);
  });
  act("gra.animate", "name=iter");
  ASSERT_TRUE(run_until([&] { return count("gre.animate.complete.iter") == 1; }, 1000));
  EXPECT_GE(t, 120);  // three runs of 40 ms
  // Time enough for a fourth run of 40 ms, if there were one, to complete and be counted.
  run(200);
  EXPECT_EQ(1, count("gre.animate.complete.iter"));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(3, end_sets);
}

TEST_F(AnimateTest, StepOfDurationZeroSetsItsTextAtItsOffset) {
  act("gra.animate", "name=text");
  // x gains one unit every 10 ms, so 3 is reached around 30 ms, well before the text's offset of
  // 60 ms.
  ASSERT_TRUE(run_until([&] { return m->get_int("x") >= 3; }, 300));
  EXPECT_EQ("none", text("label"));  // before 60 ms
  ASSERT_TRUE(run_until([&] { return text("label") == "late"; }, 300));
  EXPECT_GE(t, 60);
  // Around 60 ms x is near 6; a value of 10 would mean the text came only with the end.
  EXPECT_LT(m->get_int("x"), 10);  // while the animation still runs
}

TEST_F(AnimateTest, PauseMovesTheEndLater) {
  act("gra.animate", "name=move");
  ASSERT_TRUE(run_until([&] { return m->get_int("speed") >= 40; }, 300));
  act("gra.animate.pause", "name=move");
  // Read after the pause, since a frame may still have moved the value between the wait and the
  // pause.
  int held = m->get_int("speed");
  // Twenty times the animation's length: without the pause it would long be over.
  run(2000);
  EXPECT_EQ(held, m->get_int("speed"));
  EXPECT_EQ(0, count("gre.animate.complete.move"));
  int64_t resumed = t;
  act("gra.animate.resume", "name=move");
  ASSERT_TRUE(run_until([&] { return count("gre.animate.complete.move") == 1; }, 500));
  // 2000 ms of pause plus the 100 ms the steps need.
  EXPECT_GE(t, 2100);
  // What was left at one unit per millisecond, less one 20 ms frame: held at 40, the rest must
  // take at least 40 ms.
  EXPECT_GE(t - resumed, 100 - held - 20);
  EXPECT_EQ(100, m->get_int("speed"));
}

TEST_F(AnimateTest, ValuesGivenAsReferencesFollowTheirVariables) {
  act("gra.animate", "name=refs");
  ASSERT_TRUE(run_until([&] { return count("gre.animate.complete.refs") == 1; }, 1000));
  EXPECT_GE(t, 160);  // offset 60 + duration 100 from the variables
  // "speed" runs from "lo" (200) to "hi" (300), so the end value shows that the reference was
  // resolved.
  EXPECT_EQ(300, m->get_int("speed"));
  EXPECT_EQ(200, m->get_int("x"));  // from 0 by the delta in "lo"
  EXPECT_FLOAT_EQ(1.0f, flt("fl"));
  // Values taken at the step's beginning: a changed variable moves the next run.
  m->on_loop([&] {
    int32_t v = 500;
    m->app->managers->data->set_data_sized(m->app->managers->data, "hi", "4s1", &v, 4);
  });
  act("gra.animate", "name=refs");
  // The events add up over the test, so the second run's completion is number 2.
  ASSERT_TRUE(run_until([&] { return count("gre.animate.complete.refs") == 2; }, 1000));
  EXPECT_EQ(500, m->get_int("speed"));
}

TEST_F(AnimateTest, OneListenerCallPerTickForAllAnimatedVariables) {
  std::mutex mu;
  // calls counts the listener calls that name "speed" or "x"; alone counts those that name just
  // one of them.
  int calls = 0, alone = 0;
  struct ctx_t {
    std::mutex* mu;
    int *calls, *alone;
  } c{&mu, &calls, &alone};
  m->on_loop([&] {
    gr_datamgr_t* dm = m->app->managers->data;
    dm->add_listener(
        dm,
        [](gr_datamgr_t*, const char** keys, int n, void* u) {
          ctx_t* c = (ctx_t*)u;
          bool speed = false, x = false;
          for (int i = 0; i < n; ++i) {
            speed |= strcmp(keys[i], "speed") == 0;
            x |= strcmp(keys[i], "x") == 0;
          }
          std::lock_guard<std::mutex> l(*c->mu);
          if (speed || x) ++*c->calls;
          // The flags differ when a call brings one variable without the other. Both steps of
          // "pair" last 100 ms and change at every frame (at 20 ms to 20 and 10), so they belong
          // in the same call.
          if (speed != x) ++*c->alone;
        },
        &c);
  });
  act("gra.animate", "name=pair");
  ASSERT_TRUE(run_until([&] { return count("gre.animate.complete.pair") == 1; }, 500));
  std::lock_guard<std::mutex> l(mu);
  // Keeps the zero below from passing merely because the listener was not called.
  EXPECT_GE(calls, 2);
  EXPECT_EQ(0, alone);
}

TEST_F(AnimateTest, RunningAnimationsEndAsCompletedWhenTheApplicationQuits) {
  act("gra.animate", "name=move,id=q");
  // Well short of the 100 ms the animation needs, so it is still running when the application
  // quits.
  run(30);
  gr_application_quit(m->app);
  // Once the loop's thread has ended, its log lines are complete and the data manager can be read
  // directly, without on_loop.
  m->loop.join();
  EXPECT_TRUE(log.has("Animation Completed: [move]->[gre.animate.complete.move]"));
  gr_datamgr_t* dm = m->app->managers->data;
  const char* name = (const char*)dm->get_data(dm, "grd.animation.name", nullptr);
  ASSERT_TRUE(name);
  EXPECT_STREQ("move", name);
  gr_application_free(m->app);  // the plugin's fini after its stop: nothing is left
  // The fixture still holds m, so the pointer to the freed application must not stay in it.
  m->app = nullptr;
}

TEST(AnimatePlugin, ApplicationFreedWithoutRunningDropsItsInstances) {
  // Without a loop no "gre.quit" comes: the application frees its animations
  // before the plugin stops, which must then not touch them (ASan).
  gr_clock_use_manual(1000LL * 1000000LL);
  gr_application_t* app = gr_application_create_args(k_model, GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_TRUE(app);
  // The two instances have different keys, the name "move" and the id "p", so neither replaces the
  // other.
  for (const char* args : {"name=move", "name=pair,id=p"}) invoke(app, ANIMATE_ACTION_START, args);
  gr_clock_manual_advance_ms(40);
  // Ticks by hand, as no loop runs. At 40 of 100 ms both instances must still be running, which
  // makes the free below meet live ones.
  EXPECT_EQ(2, animate_tick_now(app));
  gr_application_free(app);
  gr_clock_set(nullptr);
}

TEST_F(AnimateTest, FrameRateZeroLeavesThePluginIdle) {
  // Replaces the application that SetUp started. The option wins over the fps="50" of the
  // animation itself.
  start({"model_mgr", "fps=0"});
  act("gra.animate", "name=move");
  run(200);
  EXPECT_FALSE(log.has("Animation Start"));
  EXPECT_EQ(0, m->get_int("speed"));
}

TEST_F(AnimateTest, ActionsInvokedFromAnotherThreadAreSafe) {
  // Scripts call the actions from their own threads while the loop ticks.
  std::thread other([&] {
    // Both animations share the id "t", so each start replaces the one before. Of the 50 rounds 17
    // pause instead of starting, the first before anything runs, and 8 also resume.
    for (int i = 0; i < 50; ++i) {
      const char* args = i % 2 ? "name=move,id=t" : "name=pair,id=t";
      invoke(m->app, i % 3 ? ANIMATE_ACTION_START : ANIMATE_ACTION_PAUSE, args);
      if (i % 7 == 0) invoke(m->app, ANIMATE_ACTION_RESUME, args);
    }
  });
  // Moves the clock here while the other thread invokes, so that ticks and actions overlap.
  run(200);
  other.join();
  act(ANIMATE_ACTION_STOP, "id=t");
  // Resuming an instance that was just stopped must not bring it back; the 300 ms after it would
  // let it complete.
  act(ANIMATE_ACTION_RESUME, "id=t");
  run(300);
  // Replaced instances end silently, so only the last one may raise an event, either completed or
  // stopped but not both.
  EXPECT_LE(count("gre.animate.complete.") + count("gre.animate.stop."), 1);
}

}  // namespace
