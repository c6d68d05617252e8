// Screen transitions and focus through the test harness on the memory render
// manager with the manual clock: replace and its events, the cross-fade's frames
// and blend, shared layers, per-layer fades, hold and release, the error paths and
// focus navigation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "gui/engine/model.h"
#include "gui/engine/tests/test_support.h"
#include "gui/harness/harness.h"

namespace {

using wox_test::source_path;

const std::string k_model = source_path("gui/engine/tests/data/motion/motion.gapp");

std::unique_ptr<gui_harness::Harness> make(std::vector<std::pair<std::string, std::string>> engine = {}) {
  static wox_test::LevelGuard level(5);  // the transition lines are at level 5
  gui_harness::Options o;
  o.manual_clock = true;
  o.engine = std::move(engine);
  std::string err;
  auto h = gui_harness::Harness::create(k_model, o, &err);
  EXPECT_TRUE(h) << err;
  if (h) {
    EXPECT_TRUE(h->settle());
  }
  return h;
}

const uint32_t kRed = 0xffff0000, kBlue = 0xff0000ff, kGreen = 0xff00ff00;

std::vector<std::string> screen_events(gui_harness::Harness& h) {
  std::vector<std::string> v;
  for (auto& e : h.events())
    if (e.rfind("gre.screen", 0) == 0) v.push_back(e);
  return v;
}

// The timer runs on its own thread: after each step of the clock wait until the
// loop has handled what the step made due.
bool step_until(gui_harness::Harness& h, int step_ms, const std::function<bool()>& cond) {
  if (!h.advance(step_ms)) return false;
  return wox_test::wait_until([&] { return h.settle() && cond(); }, 10000);
}

// Steps a running fade frame by frame to its end; the frames drawn.
int run_fade(gui_harness::Harness& h, int period) {
  int ends = h.count_event("gre.screenhide.post");
  int base = h.count_log("Transition time: ");
  for (int i = 1; i < 1000; ++i) {
    bool ok = step_until(h, period, [&] {
      return h.count_log("Transition time: ") >= base + i || h.count_event("gre.screenhide.post") > ends;
    });
    if (!ok) return -1;
    if (h.count_event("gre.screenhide.post") > ends) return i - 1;
  }
  return -1;
}

gr_screen_t* current(gui_harness::Harness& h) {
  gr_screenmgr_t* sm = h.app()->managers->screen;
  return sm->get_current_screen(sm);
}

TEST(Transition, ReplaceSendsTheEventsInOrderAndDrawsTheNewScreen) {
  auto h = make();
  ASSERT_TRUE(h);
  EXPECT_EQ(kRed, h->pixel(50, 20));
  h->clear_events();
  h->send("go.self");
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(screen_events(*h).empty());  // the current screen: nothing
  h->send("go.b");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ((std::vector<std::string>{"gre.screenshow.pre", "gre.screenhide.pre", "gre.screenshow.post",
                                      "gre.screenhide.post"}),
            screen_events(*h));
  EXPECT_EQ(kBlue, h->pixel(50, 20));
  EXPECT_EQ(kGreen, h->pixel(50, 55));
  EXPECT_STREQ("B", current(*h)->name);
  // the old screen's controls were unrealised, the new one's realised
  auto realised = [&](const char* fqn) {
    gr_control_t* c = gr_application_find_control(h->app(), fqn, nullptr);
    return c && (c->flags & GR_CTRL_REALIZED);
  };
  EXPECT_FALSE(realised("a.bg"));
  EXPECT_TRUE(realised("b.bg"));
  EXPECT_TRUE(realised("status.bar"));
  // a name nobody registered that begins with gra.screen is a replace
  h->send("go.a");
  ASSERT_TRUE(h->settle());
  h->send("go.slide");
  ASSERT_TRUE(h->settle());
  EXPECT_STREQ("B", current(*h)->name);
  EXPECT_EQ(kBlue, h->pixel(50, 20));
}

TEST(Transition, FadePlansItsFramesAndBlendsBothScreens) {
  auto h = make();
  ASSERT_TRUE(h);
  h->clear_log();
  h->clear_events();
  h->send("fade.b");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(kRed, h->pixel(50, 20));  // nothing drawn before the first frame
  h->send("fade.a");                  // a second fade meanwhile is not performed
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(step_until(*h, 40, [&] { return h->count_log("Transition time: ") >= i; })) << i;
  uint32_t p = h->pixel(50, 20);
  // half way (200 of 400 ms): alpha 127 of blue over red
  EXPECT_NEAR(0xff - 127, (int)((p >> 16) & 0xff), 2) << std::hex << p;
  EXPECT_NEAR(127, (int)(p & 0xff), 2) << std::hex << p;
  EXPECT_EQ(kGreen, h->pixel(50, 55));
  EXPECT_EQ(4, run_fade(*h, 40));
  EXPECT_EQ(kBlue, h->pixel(50, 20));
  EXPECT_STREQ("B", current(*h)->name);
  EXPECT_EQ(1, h->count_log("Transition: frames=9 duration=400 fps=22.50"));
  EXPECT_EQ(9, h->count_log("Transition time: "));
  EXPECT_EQ(1, h->count_log("Transition time: 360/400 Frames: 9"));
  gr_datamgr_t* dm = h->app()->managers->data;
  EXPECT_EQ(9, *(int32_t*)dm->get_data(dm, "grd.transition.frames", nullptr));
  EXPECT_EQ(400, *(int32_t*)dm->get_data(dm, "grd.transition.duration", nullptr));
  EXPECT_EQ(1, h->count_event("gre.screenshow.post"));
  // the screen actions are back: a fade to A works
  h->send("fade.a");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(9, run_fade(*h, 40));
  EXPECT_EQ(kRed, h->pixel(50, 20));
}

TEST(Transition, SharedLayersStayOutOfTheFadeAndLateDataIsDrawnAtTheEnd) {
  auto h = make();
  ASSERT_TRUE(h);
  h->clear_ops();
  h->send("fade.delta");
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(step_until(*h, 40, [&] { return h->count_log("Transition time: ") >= i; })) << i;
  // new and old buffers without the status bar, and the status bar below them
  EXPECT_EQ(3, h->count_op("surface_create"));
  EXPECT_EQ(kGreen, h->pixel(50, 55));
  uint32_t grey = 0xff808080;
  ASSERT_EQ(0, h->set_u32("b_col", grey));
  EXPECT_EQ(4, run_fade(*h, 40));
  EXPECT_EQ(grey, h->pixel(50, 20));
  EXPECT_EQ(kGreen, h->pixel(50, 55));
  EXPECT_EQ(3, h->count_op("surface_free"));
}

TEST(Transition, FadeRatesAndFailures) {
  auto h = make();
  ASSERT_TRUE(h);
  // "frames" is the older name of fps
  h->send("fade.frames");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(3, run_fade(*h, 50));
  EXPECT_EQ(1, h->count_log("ScreenMgr: Using depricated *frames* in a transition, use *fps* instead"));
  EXPECT_EQ(1, h->count_log("Transition: frames=3 duration=200"));
  h->send("go.a");
  ASSERT_TRUE(h->settle());
  // no fps: the application's (60 fps, frames of 16 ms)
  h->send("fade.nofps");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(5, run_fade(*h, 16));
  EXPECT_EQ(1, h->count_log("Transition: frames=5 duration=96"));
  h->send("go.a");
  ASSERT_TRUE(h->settle());
  // a huge fps is clamped to 1000: frames of 1 ms
  h->send("fade.fast");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(19, run_fade(*h, 1));
  EXPECT_STREQ("B", current(*h)->name);
  h->send("go.a");
  ASSERT_TRUE(h->settle());
  // a buffer that cannot be made: the new screen at once
  gr_memrender_fail(h->render(), "surface_create", 1);
  h->send("fade.b");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(1, h->count_log("ScreenMgr: Unable to initialize transition"));
  EXPECT_EQ(kBlue, h->pixel(50, 20));
  EXPECT_STREQ("B", current(*h)->name);
}

TEST(Transition, AnApplicationEndingDuringAFadeFreesIt) {
  auto h = make();
  ASSERT_TRUE(h);
  h->send("fade.b");
  ASSERT_TRUE(step_until(*h, 40, [&] { return h->count_log("Transition time: ") >= 1; }));
  h.reset();  // the sanitizer builds find a leak or a late timer here
}

TEST(Transition, PerLayerFadeAndItsFallback) {
  for (bool fail : {false, true}) {
    auto h = make({{"render_mgr", "layers=2"}});
    ASSERT_TRUE(h);
    h->clear_ops();
    if (fail) gr_memrender_fail(h->render(), "layer_attach", 1);  // display layer 1
    h->send("fade.b");
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(step_until(*h, 40, [&] { return h->count_log("Transition time: ") >= i; })) << i;
    if (!fail) {
      EXPECT_EQ(0, h->count_op("surface_create"));
      // the new screen's layer: hidden at the start, then alpha and shown each frame
      EXPECT_EQ(1 + 3, h->count_op("layer_set_attr 6 4"));
    } else {
      EXPECT_EQ(2, h->count_op("surface_create"));
    }
    EXPECT_EQ(6, run_fade(*h, 40));
    EXPECT_EQ(kBlue, h->pixel(50, 20)) << fail;
    EXPECT_STREQ("B", current(*h)->name);
  }
}

TEST(Transition, HoldAndReleaseGiveOneRedraw) {
  auto h = make();
  ASSERT_TRUE(h);
  h->send("go.b");
  ASSERT_TRUE(h->settle());
  h->clear_events();
  h->send("hold");
  ASSERT_TRUE(h->settle());
  ASSERT_EQ(0, h->set_u32("b_col", 0xff101010));
  ASSERT_TRUE(h->settle());
  ASSERT_EQ(0, h->set_s32("x", 5));
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(0, h->count_event("gre.redraw"));
  EXPECT_EQ(kBlue, h->pixel(50, 20));
  h->send("release");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(1, h->count_event("gre.redraw"));
  EXPECT_EQ(0xff101010, h->pixel(50, 20));
}

TEST(Transition, ErrorPaths) {
  auto h = make();
  ASSERT_TRUE(h);
  struct Case {
    const char* event;
    const char* line;
  } cases[] = {
      {"go.none", "Transition to NULL screen"},
      {"go.unknown", "Transition to invalid screen"},
  };
  for (auto& c : cases) {
    h->clear_log();
    h->clear_events();
    h->send(c.event);
    ASSERT_TRUE(h->settle());
    EXPECT_EQ(1, h->count_log(c.line)) << c.event;
    EXPECT_TRUE(screen_events(*h).empty()) << c.event;
    EXPECT_STREQ("A", current(*h)->name);
  }
}

TEST(Focus, NextPrevDirectionAndSetWithTheirEvents) {
  auto h = make();
  ASSERT_TRUE(h);
  gr_screenmgr_t* sm = h->app()->managers->screen;
  auto focused = [&] {
    gr_control_t* c = (gr_control_t*)sm->focus_get(sm);
    return std::string(c ? c->name : "");
  };
  EXPECT_EQ("f1", focused());  // the first focusable control of the new screen
  h->clear_events();
  h->send("focus.next");
  h->send("focus.next");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ("f3", focused());
  h->send("focus.next");  // f4 is hidden: wraps to f1
  ASSERT_TRUE(h->settle());
  EXPECT_EQ("f1", focused());
  h->send("focus.prev");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ("f3", focused());
  h->send("focus.index");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ("f2", focused());
  h->send("focus.name");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ("f3", focused());
  h->send("focus.index");
  h->send("focus.next");
  h->send("focus.next");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ("f1", focused());
  h->send("focus.right");  // f2 and f3 score alike: the earlier in the list
  ASSERT_TRUE(h->settle());
  EXPECT_EQ("f2", focused());
  h->send("focus.down");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ("f3", focused());
  int got = h->count_event("gre.gotfocus"), lost = h->count_event("gre.lostfocus");
  EXPECT_EQ(got, lost);
  EXPECT_EQ(11, got);
}

TEST(Focus, SetWithoutCurrentScreenLogs) {
  wox_test::LevelGuard level(5);
  gui_harness::Options o;
  o.manual_clock = true;
  std::string err;
  // The same model without a default screen.
  std::string text;
  {
    FILE* f = fopen(k_model.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  text.replace(text.find(" default=\"1\""), 12, "");
  std::string dir = std::string(::testing::TempDir()) + "motion_nodefault";
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/m.gapp";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  o.start = false;  // the action is invoked here, before the loop runs
  auto h = gui_harness::Harness::create(path, o, &err);
  ASSERT_TRUE(h) << err;
  gr_action_context_t ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.app = h->app();
  gr_actionmgr_t* am = h->app()->managers->action;
  gr_arg_map_t* args = gr_parse_arg_list(nullptr, "control=f1");
  am->invoke(am, &ctx, "gra.screen.focus.set", args);
  gr_arg_map_destroy(args, gr_arg_map_cb_free, nullptr);
  EXPECT_EQ(1, h->count_log("ACTION: No Current screen unable to set focus [gra.screen.focus.set]"));
}

}  // namespace
