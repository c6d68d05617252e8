// Screen manager rendering on the memory render manager with the loop on a worker
// thread: the first complete frame, redraw requests folded into one pass that draws
// only what changed, "gre.redraw" rectangles, draw modes, several display layers,
// translucent layers drawn off-screen, frame statistics, the software cursor and
// the start-up failures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"
#include "gui/engine/tests/test_support.h"

using namespace wox_test;

namespace {

// The speed control takes its colour from the key col, so changing that key changes one control.
// The tick handler is registered by the frame statistics test only.
const char* k_model = R"(<model version="2.0"><dimension width="200" height="100"/>
<data key="col" value="0xff00ff00" format="4u1"/>
<layers><layer name="L" width="200" height="100">
  <control name="bg" x="0" y="0" width="200" height="100"><render handler="fill" static-args="color=0xff000080"/></control>
  <control name="speed" x="10" y="10" width="20" height="20"><render handler="fill" dynamic-args="color=${app:col}"/></control>
  <control name="other" x="100" y="50" width="20" height="20"><render handler="fill" static-args="color=0xffff0000"/></control>
  <control name="clk" x="150" y="80" width="10" height="10"><render handler="tick"/></control>
</layer>
<layer name="T" width="50" height="50">
  <control name="t" x="0" y="0" width="50" height="50"><render handler="fill" static-args="color=0xffffffff"/></control>
</layer>
<layer name="V" width="50" height="50">
  <control name="v" x="0" y="0" width="50" height="50"><render handler="fill" static-args="color=0xff00ffff"/></control>
</layer></layers>
<screens><screen name="main" default="1">%INSTANCES%</screen></screens></model>)";

std::string model_with(const std::string& instances) {
  std::string m = k_model;
  // 11 is the length of the marker %INSTANCES%.
  m.replace(m.find("%INSTANCES%"), 11, instances);
  return m;
}

// An application whose loop runs on a worker thread; settle() returns once every
// event queued so far (and what their handling queued) has been handled.
struct Gui : LoopSync {
  gr_rendermgr_t* rm = nullptr;
  std::thread loop;
  // blocked and events are shared between the loop thread and the test thread, and both are
  // guarded by the mutex m.
  bool blocked = false;
  std::vector<std::string> events;
  int run_rc = -9;

  // The injected failure, the hook and the listener are all in place before the thread starts,
  // because the first frame is drawn as soon as the loop runs.
  explicit Gui(const std::string& model, std::vector<const char*> opts = {}, const char* fail_op = nullptr,
               void (*before_run)(gr_application_t*) = nullptr) {
    app = gr_application_create_args(model.c_str(), GR_SOURCE_TEXT, opts.data(), (int)opts.size());
    if (!app) return;
    rm = app->managers->render;
    // Makes the named operation fail once; later calls work again, which the tests of a second
    // pass rely on.
    if (fail_op) gr_memrender_fail(rm, fail_op, 1);
    if (before_run) before_run(app);
    // A null event name subscribes to all events, so count_event() can count whichever one a test
    // needs.
    gr_application_add_event_listener(app, nullptr, on_event, this);
    loop = std::thread([this] { run_rc = gr_application_run(app); });
  }
  // The loop thread still uses the application until it is joined, so the order is quit, join,
  // free. Without an application no thread was started.
  ~Gui() {
    if (!app) return;
    gr_application_quit(app);
    loop.join();
    gr_application_free(app);
  }
  // Runs on the loop thread while an event is being handled, so waiting here stops the whole loop.
  static void on_event(gr_application_t*, gr_event_t* ev, void* user) {
    Gui* g = (Gui*)user;
    std::unique_lock<std::mutex> l(g->m);
    g->events.push_back(ev->name);
    if (is_sync(ev)) {
      g->sync_arrived();
    } else if (strcmp(ev->name, "test.block") == 0) {
      // The wait gives up the mutex, so the test thread can still read events and call release().
      g->cv.wait(l, [g] { return !g->blocked; });
    }
  }
  // Holds the loop inside an event until release().
  void block() {
    {
      // Set before the event is sent; otherwise the handler could see false and pass straight
      // through. The inner scope gives the lock back before the waiting starts.
      std::lock_guard<std::mutex> l(m);
      blocked = true;
    }
    gr_application_send_event(app, nullptr, "test.block", nullptr, nullptr, 0);
    // The event being the last one recorded shows that the loop has reached the handler and is
    // held there.
    wait_until([&] {
      std::lock_guard<std::mutex> l(m);
      return !events.empty() && events.back() == "test.block";
    });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    blocked = false;
    cv.notify_all();
  }
  int count_event(const std::string& name) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (auto& e : events) n += e == name;
    return n;
  }
  // Takes no lock, so call it when the loop is idle after settle() or held by block().
  std::vector<std::string> ops() {
    std::vector<std::string> v;
    for (int i = 0; i < gr_memrender_op_count(rm); ++i) v.push_back(gr_memrender_op(rm, i));
    return v;
  }
  // Matches at the start of the line only, so a prefix may carry leading arguments, as in
  // "layer_attach 0".
  int count_op(const std::string& prefix) {
    int n = 0;
    for (auto& o : ops()) n += o.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> ops_with(const std::string& prefix) {
    std::vector<std::string> v;
    for (auto& o : ops())
      if (o.rfind(prefix, 0) == 0) v.push_back(o);
    return v;
  }
  void set_col(uint32_t v) { gr_application_set_data_sized(app, "col", "4u1", &v, 4); }
  uint32_t px(int x, int y) { return gr_memrender_pixel(rm, x, y); }
};

TEST(Screen, FirstFrameIsCompleteAndAChangeRedrawsOnlyItsControl) {
  Gui g(model_with(R"(<instance layer="L"/>)"));
  ASSERT_NE(nullptr, g.app);
  g.settle();
  EXPECT_EQ(1, g.count_op("display_update"));
  // Flip rectangles have inclusive corners, so the 200 x 100 screen reads 0 0 199 99.
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 0 0 199 99"}, g.ops_with("layer_flip"));
  EXPECT_EQ(0xff000080u, g.px(0, 0));
  EXPECT_EQ(0xff00ff00u, g.px(15, 15));
  EXPECT_EQ(0xffff0000u, g.px(110, 60));
  EXPECT_EQ(1, g.count_event("gre.screenshow.pre"));
  EXPECT_EQ(1, g.count_event("gre.screenshow.post"));

  // Drops the operations of the first frame, so the counts below belong to the second pass alone.
  gr_memrender_clear_ops(g.rm);
  g.set_col(0xff123456);
  g.settle();
  EXPECT_EQ(1, g.count_op("display_update"));
  // The speed control starts at 10 and is 20 wide, so it ends at 10 + 20 - 1 = 29.
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 10 10 29 29"}, g.ops_with("layer_flip"));
  // Every control drawn in that pass is drawn inside the speed control's clip.
  for (auto& c : g.ops_with("add_clip")) EXPECT_EQ("add_clip 10 10 29 29", c);
  // The loop above would also pass with no clips at all, so at least one is required.
  EXPECT_FALSE(g.ops_with("add_clip").empty());
  EXPECT_EQ(0xff123456u, g.px(15, 15));
  EXPECT_EQ(0xff000080u, g.px(31, 15));
  EXPECT_EQ(0xffff0000u, g.px(110, 60));
}

TEST(Screen, RequestsBeforeTheLoopRunsFoldIntoOneRedraw) {
  Gui g(model_with(R"(<instance layer="L"/>)"));
  g.settle();
  // The first frame may have caused redraw events of its own, so the test compares with a starting
  // count.
  int before = g.count_event("gre.redraw");
  gr_memrender_clear_ops(g.rm);
  // With the loop held, both changes are waiting when it goes on, and they must lead to a single
  // redraw event and one pass.
  g.block();
  g.set_col(1);
  g.set_col(2);
  g.release();
  g.settle();
  EXPECT_EQ(before + 1, g.count_event("gre.redraw"));
  EXPECT_EQ(1, g.count_op("display_update"));
}

TEST(Screen, RedrawEventRectangles) {
  // A width of 0 or data without all four numbers means the whole screen. "clamped" covers x from
  // 190 to 289 and y from -20 to 9, which the screen cuts to 190 to 199 and 0 to 9. A rectangle
  // completely outside causes no flip.
  struct Case {
    const char* name;
    std::vector<int32_t> data;  // x, y, width, height (fewer: short data)
    const char* flip;           // expected flip, null: none
  } cases[] = {
      {"rect", {5, 5, 10, 10}, "layer_flip 0: 5 5 14 14"},
      {"width 0", {5, 5, 0, 10}, "layer_flip 0: 0 0 199 99"},
      {"short data", {5}, "layer_flip 0: 0 0 199 99"},
      {"clamped", {190, -20, 100, 30}, "layer_flip 0: 190 0 199 9"},
      {"outside", {500, 500, 10, 10}, nullptr},
  };
  Gui g(model_with(R"(<instance layer="L"/>)"));
  g.settle();
  for (auto& c : cases) {
    gr_memrender_clear_ops(g.rm);
    // The size is passed in bytes, so the row with one number sends 4 bytes instead of 16.
    gr_application_send_event(g.app, nullptr, "gre.redraw", "4s1 x 4s1 y 4u1 width 4u1 height", c.data.data(),
                              (int)(c.data.size() * 4));
    g.settle();
    auto flips = g.ops_with("layer_flip");
    if (c.flip)
      EXPECT_EQ(std::vector<std::string>{c.flip}, flips) << c.name;
    else
      EXPECT_TRUE(flips.empty()) << c.name;
  }
}

TEST(Screen, OptionsDrawModeDoubleRedrawCompleteAndDisplayTime) {
  Gui g(model_with(R"(<instance layer="L"/>)"), {"screen_mgr", "draw_mode=double", "screen_mgr", "redraw_complete=1"});
  g.settle();
  // The start-up may take more than one pass, so the later check asks for exactly one more than
  // this.
  int passes = g.count_event("gre.redraw.complete");
  EXPECT_GE(passes, 1);
  EXPECT_EQ(1, g.count_op("layer_config 0 0 199 99 0 2"));
  gr_memrender_clear_ops(g.rm);
  g.set_col(7);
  g.settle();
  // In this mode the whole screen is flipped although only the speed control changed; the first
  // test gets 10 10 29 29 for the same kind of change.
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 0 0 199 99"}, g.ops_with("layer_flip"));
  EXPECT_EQ(passes + 1, g.count_event("gre.redraw.complete"));
  void* v = nullptr;
  char* fmt = nullptr;
  // The value and its format string are allocated for the caller, who frees both.
  ASSERT_EQ(0, gr_application_get_data(g.app, "grd.display_time", &v, &fmt));
  EXPECT_STREQ("4s1", fmt);
  EXPECT_GE(*(int32_t*)v, 0);
  free(v);
  free(fmt);
}

TEST(Screen, SeveralDisplayLayersShareByHwindexAndFlipEachBox) {
  // L and T share hwindex 0 and V has hwindex 1, so two of the four display layers are attached
  // and each is flipped once.
  Gui g(model_with(R"(<instance layer="L" hwindex="0"/><instance layer="T" x="10" y="10" index="1" hwindex="0"/>)"
                   R"(<instance layer="V" x="120" y="20" index="2" hwindex="1"/>)"),
        {"render_mgr", "layers=4"});
  g.settle();
  EXPECT_EQ(1, g.count_op("layer_attach 0"));
  EXPECT_EQ(1, g.count_op("layer_attach 1"));
  EXPECT_EQ(0, g.count_op("layer_attach 2"));
  auto flips = g.ops_with("layer_flip");
  ASSERT_EQ(2u, flips.size());
  EXPECT_EQ("layer_flip 0: 0 0 199 99", flips[0]);
  EXPECT_EQ("layer_flip 1: 0 0 199 99", flips[1]);
  // The shared layer holds both instances; the second layer only its own.
  EXPECT_EQ(0xffffffffu, gr_memrender_layer_pixel(g.rm, 0, 20, 20));
  // T covers 10 to 59 in both directions, so (20, 20) is its white and (100, 5) is the background
  // of L. V starts at (120, 20) on the second layer, where (5, 5) holds no drawing and reads 0.
  EXPECT_EQ(0xff000080u, gr_memrender_layer_pixel(g.rm, 0, 100, 5));
  EXPECT_EQ(0xff00ffffu, gr_memrender_layer_pixel(g.rm, 1, 130, 30));
  EXPECT_EQ(0u, gr_memrender_layer_pixel(g.rm, 1, 5, 5));
  // The dirty areas of a display layer are cleared before it is drawn.
  auto all = g.ops();
  // Positions are stored as index + 1, so that 0 can mean not found.
  size_t clear = 0, fill = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!clear && all[i].rfind("clear ", 0) == 0) clear = i + 1;
    if (!fill && all[i].rfind("draw_fill", 0) == 0) fill = i + 1;
  }
  EXPECT_TRUE(clear && fill && clear < fill);
}

TEST(Screen, ExcludedDisplayLayers) {
  {
    // With dl=2 the renderer still offers four layers, but only 0 and 1 are attached, so the
    // instance on hwindex 2 gets none. With dl=0 no layer is left and nothing is drawn.
    Gui g(model_with(R"(<instance layer="L" hwindex="0"/><instance layer="T" index="1" hwindex="1"/>)"
                     R"(<instance layer="V" index="2" hwindex="2"/>)"),
          {"render_mgr", "layers=4", "screen_mgr", "dl=2"});
    g.settle();
    EXPECT_EQ(1, g.count_op("layer_attach 0"));
    EXPECT_EQ(1, g.count_op("layer_attach 1"));
    EXPECT_EQ(0, g.count_op("layer_attach 2"));
  }
  // Created before the application, because the message comes from the loop thread as soon as it
  // starts.
  LogCapture cap;
  Gui g(model_with(R"(<instance layer="L"/>)"), {"render_mgr", "layers=4", "screen_mgr", "dl=0"});
  g.settle();
  EXPECT_TRUE(cap.has("No layers available for use"));
  EXPECT_EQ(0, g.count_op("draw_begin"));
}

TEST(Screen, TranslucentInstanceIsDrawnOffScreenAndBlended) {
  Gui g(model_with(R"(<instance layer="L"/><instance layer="T" x="20" y="20" index="1" alpha="128"/>)"));
  g.settle();
  // The off-screen surface has the size of layer T, 50 x 50, and is given back after the blend.
  EXPECT_EQ(1, g.count_op("surface_create 126388256 50 50 5"));
  EXPECT_EQ(1, g.count_op("surface_free"));
  // White at alpha 128 over 0xff000080: each channel (255*128 + d*127) / 255.
  auto mix = [](uint32_t s, uint32_t d) {
    uint32_t out = 0;
    // Adding 127 before dividing by 255 rounds to the nearest value. For the blue channel that is
    // (255 * 128 + 128 * 127 + 127) / 255 = 192, so white over 0xff000080 gives 0xff8080c0.
    for (int sh = 0; sh < 32; sh += 8)
      out |= ((((s >> sh) & 0xff) * 128 + ((d >> sh) & 0xff) * 127 + 127) / 255) << sh;
    return out;
  };
  EXPECT_EQ(mix(0xffffffff, 0xff000080), g.px(40, 40));
  // T covers 20 to 69, so (75, 75) lies outside it and keeps the plain background.
  EXPECT_EQ(0xff000080u, g.px(75, 75));
}

TEST(Screen, OffScreenSurfaceFailureKeepsTheLayerForTheNextPass) {
  LogCapture cap;
  Gui g(model_with(R"(<instance layer="L"/><instance layer="T" x="20" y="20" index="1" alpha="128"/>)"), {}, "surface_create");
  g.settle();
  EXPECT_TRUE(cap.has("could not create surface for layer"));
  // The rest of the frame is still drawn; only the translucent layer is left out.
  EXPECT_EQ(0xff000080u, g.px(40, 40));
  // The injected failure is used up by now, so the surface can be created in this pass and T
  // appears.
  gr_application_send_event(g.app, nullptr, "gre.redraw", nullptr, nullptr, 0);
  g.set_col(3);
  g.settle();
  EXPECT_NE(0xff000080u, g.px(40, 40));
}

// Drawing takes 10 ms of the manual clock.
const gr_arg_def_t k_tick_args[] = {GR_RENDEREXT_COMMON_ARGS, {0, nullptr, nullptr}};
int tick_render(gr_rendermgr_t*, gr_control_t*, gr_renderext_t*) {
  // Moving the clock inside the draw call makes the measured render time exact and independent of
  // the machine.
  gr_clock_manual_advance_ms(10);
  return 0;
}
gr_renderext_handler_t k_tick = {"tick",  sizeof(int), k_tick_args, gr_renderext_common_parse, tick_render, nullptr,
                                 nullptr, nullptr,     nullptr,     nullptr,                   {nullptr, nullptr}};

TEST(Screen, FrameStatisticsOnTheManualClock) {
  gr_clock_use_manual(1000LL * 1000000LL);
  LevelGuard lg(5);
  LogCapture cap;
  {
    // The hook registers the tick handler before the loop starts, so the first frame already takes
    // its 10 ms.
    Gui g(model_with(R"(<instance layer="L"/>)"), {"screen_mgr", "fps"}, nullptr,
          [](gr_application_t* app) { app->managers->model->rext_add(app->managers->model, &k_tick); });
    g.settle();
    // The first frame alone does not complete a measuring window, so nothing is reported yet.
    EXPECT_FALSE(cap.has("Screen FPS: "));
    // The window is 10 + 1500 + 10 = 1520 ms. Two frames in 1.52 s give 1.3, shown as 1, and two
    // frames in 20 ms of rendering give 100. The seconds in both messages are cut to whole
    // numbers.
    gr_clock_manual_advance_ms(1500);
    int32_t whole[4] = {0, 0, 0, 0};
    gr_application_send_event(g.app, nullptr, "gre.redraw", "4s1 x 4s1 y 4u1 width 4u1 height", whole, 16);
    g.settle();
    // 2 frames in a window of 1520 ms, of which 20 ms were spent rendering.
    EXPECT_TRUE(cap.has("Screen FPS: 1 (2 frames in 1 seconds)"));
    EXPECT_TRUE(cap.has("Render FPS: 100 (2 frames in 0 seconds)"));
    void* v = nullptr;
    char* fmt = nullptr;
    ASSERT_EQ(0, gr_application_get_data(g.app, "grd_fps", &v, &fmt));
    EXPECT_STREQ("1s0", fmt);
    EXPECT_STREQ("1", (const char*)v);
    free(v);
    free(fmt);
  }
  // Restored only after the inner scope has ended the loop thread, which uses the clock until
  // then.
  gr_clock_set(nullptr);
}

TEST(Screen, SoftwareCursorFollowsMotion) {
  Gui g(model_with(R"(<instance layer="L"/>)"), {"screen_mgr", "swcursor"});
  g.settle();
  // The cursor image is 11 x 19 pixels with 11 * 4 = 44 bytes per row.
  EXPECT_EQ(1, g.count_op("surface_create_from 11 19 44 126388256"));
  gr_memrender_clear_ops(g.rm);
  // Laid out as in the format string below: button and timestamp take 4 bytes each and subtype 2,
  // which puts x at offset 10 and y at 12. With z, id and state the total is 20.
  uint8_t data[20] = {};
  int16_t x = 50, y = 40;
  memcpy(data + 10, &x, 2);
  memcpy(data + 12, &y, 2);
  gr_application_send_event(g.app, nullptr, "gre.motion",
                            "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state", data, 20);
  g.settle();
  // The cursor's top left corner lands on the pointer position, so 11 x 19 pixels reach from (50,
  // 40) to (60, 58).
  EXPECT_EQ(1, g.count_op("draw_blit 0 0 10 18 -> 50 40 60 58"));
  EXPECT_EQ(0xff000000u, g.px(50, 40));  // the tip is black
  EXPECT_EQ(0xffffffffu, g.px(51, 42));  // inside is white
  // Short pointer data is ignored.
  gr_memrender_clear_ops(g.rm);
  // 8 bytes end before x at offset 10, so there is no position to read.
  gr_application_send_event(g.app, nullptr, "gre.motion", nullptr, data, 8);
  g.settle();
  EXPECT_EQ(0, g.count_op("draw_blit"));
}

TEST(Screen, StartUpFailures) {
  struct Case {
    const char* fail;
    const char* line;
  } cases[] = {
      {"display_init", "Can't initialize the display"},
      {"display_get_info", "Can't access the display information"},
  };
  for (auto& c : cases) {
    LogCapture cap;
    Gui g(model_with(R"(<instance layer="L"/>)"), {}, c.fail);
    // Waits for the message and not for settle(), since the loop ends early here and may no longer
    // handle events.
    EXPECT_TRUE(wait_until([&] { return cap.has(c.line); })) << c.fail;
    g.loop.join();  // the application quit by itself
    // A thread can be joined only once. The destructor joins as well, so it gets an empty thread
    // in place of the finished one.
    g.loop = std::thread([] {});
    EXPECT_EQ(0, g.count_op("draw_begin")) << c.fail;
  }
}

TEST(Screen, AttachFailureIsTriedAgainOnTheNextPass) {
  LogCapture cap;
  Gui g(model_with(R"(<instance layer="L"/>)"), {}, "layer_attach");
  g.settle();
  EXPECT_TRUE(cap.has("Can't attach to layer index=0"));
  // The failed pass must not reach the display update, or the display would be updated without a
  // drawn layer.
  EXPECT_EQ(0, g.count_op("display_update"));
  // Changes one control only. The background pixel checked below therefore shows that the area of
  // the failed pass was kept and added to this one.
  g.set_col(5);
  g.settle();
  EXPECT_EQ(1, g.count_op("display_update"));
  EXPECT_EQ(0xff000080u, g.px(0, 0));  // the first pass's whole screen is still drawn
  EXPECT_EQ(5u, g.px(15, 15));
}

TEST(Screen, MissingDefaultScreenEmptyScreenAndOverlayWithoutClear) {
  LevelGuard lg(1);
  LogCapture cap;
  Gui g(model_with(R"(<instance layer="L"/>)"), {"render_mgr", "noclear", "screen_mgr", "overlay"}, nullptr,
        [](gr_application_t* app) {
          // The application frees this string itself, so the old one is released and the new one
          // has to come from strdup.
          free(app->default_screen);
          app->default_screen = strdup("nosuch");
          gr_screenmgr_t* sm = app->managers->screen;
          // Adds a screen without any layers, which is rendered by hand below.
          gr_application_add_screen(app, sm->screen_create(sm, "empty", app));
        });
  g.settle();
  EXPECT_TRUE(cap.has("No default screen found [nosuch] in model"));
  EXPECT_TRUE(cap.has("screen_mgr: overlay option now supported by renderer"));
  EXPECT_EQ(0, g.count_op("draw_begin"));
  gr_screenmgr_t* sm = g.app->managers->screen;
  // render is for the main loop: the loop waits inside an event meanwhile.
  g.block();
  // Called directly from the test thread to get the result code, -1 for a screen that has nothing
  // to show.
  EXPECT_EQ(-1, sm->render(sm, gr_application_find_screen(g.app, "empty"), 1));
  g.release();
  EXPECT_TRUE(cap.has("Transition to a screen (empty) with no layers"));
}

TEST(Screen, AZIndexChangeReordersTheLayerAndRedrawsTheControl) {
  Gui g(model_with(R"(<instance layer="L"/>)"));
  g.settle();
  EXPECT_EQ(0xff00ff00u, g.px(15, 15));
  gr_memrender_clear_ops(g.rm);
  uint32_t z = 5;
  // The key is made of the layer, the control and the variable. The new value lifts bg above the
  // other controls.
  gr_application_set_data_sized(g.app, "L.bg.grd_zindex", "4u1", &z, 4);
  g.settle();
  gr_layer_t* l = (gr_layer_t*)gr_application_find_layer(g.app, "L");
  ASSERT_NE(nullptr, l);
  int n = gr_darray_size(l->controls);
  // The array holds pointers to controls, so each item is a pointer to a pointer. The list is kept
  // in drawing order, with the topmost control last.
  EXPECT_STREQ("bg", (*(gr_control_t**)gr_darray_item(l->controls, n - 1))->name);
  EXPECT_STREQ("speed", (*(gr_control_t**)gr_darray_item(l->controls, 0))->name);
  // bg fills the whole layer, so redrawing that one control flips the full screen.
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 0 0 199 99"}, g.ops_with("layer_flip"));
  EXPECT_EQ(0xff000080u, g.px(15, 15));  // the background now covers the others
}

}  // namespace
