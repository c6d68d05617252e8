// Kinetic scroller on the manual clock: taps, the drag threshold, bounds with and
// without bounce, the spring-back, decay and friction of a fling, content smaller
// than the viewport, a layer instance as owner, very long content and the errors.
#include <gtest/gtest.h>

#include <string>

#include "gui/engine/tests/motion_support.h"

using namespace wox_test;

namespace {

// A table of rows x 20 pixels in an 80 pixel viewport at (10, 10), scrolling
// vertically.
std::string scroll_model(int rows, int bounce, int decay, int friction = 0, int row_height = 20) {
  auto arg = [](const char* k, int v) { return std::string("<arg k='") + k + "'>" + std::to_string(v) + "</arg>"; };
  // The content is rows x row_height tall, so the lowest offset a vertical scroll can reach is 80
  // minus that: 10 rows of 20 pixels give 80 - 200 = -120. Screen p shows the 300 pixel layer P
  // and puts the scroll arguments on the instance itself, which lets a test scroll a layer without
  // any table.
  return "<model version='2.0'><dimension width='100' height='100'/><layers><layer name='L' width='100' height='100'>"
         "<table name='S' active='1' x='10' y='10' width='50' height='80' rows='" +
         std::to_string(rows) + "' cols='1'><scroll>" + arg("vscroll", 1) + arg("bounce", bounce) +
         arg("decay", decay) + arg("friction", friction) +
         "</scroll><templates><control column='*' name='c' width='50' height='" + std::to_string(row_height) +
         "'/></templates></table></layer>"
         "<layer name='P' width='100' height='300'><control name='bg' width='100' height='300'/></layer></layers>"
         "<screens><screen name='s' default='1'><instance layer='L'/></screen>"
         "<screen name='p'><instance layer='P'><scroll><arg k='vscroll'>1</arg></scroll></instance></screen>"
         "</screens></model>";
}

// Scroller fields belong to the loop, so state(), vy() and tick() read them inside on_loop instead
// of straight from the test thread.
struct Scroller : MotionApp {
  explicit Scroller(const std::string& m) : MotionApp(m) {}
  int yoff() { return get_int("L.S.grd_yoffset"); }
  // The other helpers dereference this result, so the model must hold a table S in layer L.
  gr_scroll_info_t* info() {
    gr_control_t* t = control("L.S");
    return t ? (gr_scroll_info_t*)t->table->scroller : nullptr;
  }
  int state() {
    int s = -1;
    gr_scroll_info_t* i = info();
    on_loop([&] { s = i->state; });
    return s;
  }
  float vy() {
    float v = 0;
    gr_scroll_info_t* i = info();
    on_loop([&] { v = i->vy; });
    return v;
  }
  // One tick of the scroller's timer: the clock moves 16 ms and the step that the
  // tick queues has run (or the scroller was already idle).
  void tick() {
    // The clock moves before now is read, because the step stamps its fields with the time after
    // the move. An ordinary step is recognised by last_update, and one that begins a new phase by
    // phase_start.
    gr_clock_manual_advance_ms(16);
    int64_t now = gr_snapshot_time();
    gr_scroll_info_t* i = info();
    wait_until([&] {
      bool done = false;
      on_loop([&] { done = i->state == GR_SCROLL_IDLE || i->last_update == now || i->phase_start == now; });
      return done;
    });
    settle();
  }
  // Ticks until cond holds (at most ms of the manual clock).
  bool run_until(const std::function<bool()>& cond, int ms) {
    // The condition is checked before each tick, so one that already holds costs no time. With ms
    // = 16 the body runs for t = 0 and t = 16, which allows two ticks before the last check.
    for (int t = 0; t <= ms; t += 16) {
      if (cond()) return true;
      tick();
    }
    return cond();
  }
};

TEST(Scroller, TapSendsNothingAndTheDragStartsBeyondNinePixels) {
  Scroller a(scroll_model(10, 0, 0));
  a.pointer("gre.press", 20, 50);
  a.pointer("gre.release", 20, 50);
  EXPECT_TRUE(a.seen("gre.table.").empty());
  EXPECT_EQ(GR_SCROLL_IDLE, a.state());
  a.pointer("gre.press", 20, 50);
  a.pointer("gre.motion", 20, 41);  // 9 pixels
  EXPECT_EQ(GR_SCROLL_PRESSED, a.state());
  EXPECT_TRUE(a.seen("gre.table.drag_start").empty());
  a.pointer("gre.motion", 20, 40);  // 10 pixels
  EXPECT_EQ(GR_SCROLL_DRAG, a.state());
  auto ev = a.seen("gre.table.drag_start");
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ("L.S", ev[0].target);
  EXPECT_EQ("S", ev[0].text_at(0));
  // while dragging a press hits no cell
  gr_control_t* t = a.control("L.S");
  // Starts as the table itself, so a null afterwards can only have come from gr_table_hit.
  gr_control_t* hit = t;
  a.on_loop([&] { hit = gr_table_hit(t, "gre.press", 20, 20, nullptr); });
  EXPECT_EQ(nullptr, hit);
}

TEST(Scroller, WithoutBounceTheContentStopsAtItsEdges) {
  Scroller a(scroll_model(10, 0, 0));
  a.pointer("gre.press", 20, 15);
  // The first motion only starts the drag and moves nothing; the offset is measured from there.
  // The second asks for 85 - 30 = 55 pixels downwards, which the top edge refuses.
  a.pointer("gre.motion", 20, 30);
  a.pointer("gre.motion", 20, 85);
  EXPECT_EQ(0, a.yoff());
  a.pointer("gre.release", 20, 85);
  EXPECT_TRUE(a.run_until([&] { return a.state() == GR_SCROLL_IDLE; }, 100));
  // two sweeps of 65 pixels upwards reach the end of the 200 pixels at -120
  for (int i = 0; i < 2; ++i) {
    // 88 to 77 is 11 pixels and starts the drag, then 77 to 12 moves the content by 65. The second
    // sweep would end at -130 and is held at -120. Waiting for idle between them keeps one
    // gesture's fling out of the next.
    a.pointer("gre.press", 20, 88);
    a.pointer("gre.motion", 20, 77);
    a.pointer("gre.motion", 20, 12);
    a.pointer("gre.release", 20, 12);
    EXPECT_TRUE(a.run_until([&] { return a.state() == GR_SCROLL_IDLE; }, 100));
  }
  EXPECT_EQ(80 - 200, a.yoff());
  auto names = a.names("gre.table.");
  // Three gestures were made, and only the events of the first are compared. It reports a scroll
  // start and stop even though the offset stayed at 0. With fewer than four events, resize pads
  // with empty names and the comparison fails.
  names.resize(4);
  EXPECT_EQ((std::vector<std::string>{"gre.table.drag_start", "gre.table.drag_stop", "gre.table.scroll_start",
                                      "gre.table.scroll_stop"}),
            names);
}

TEST(Scroller, BounceLetsTheContentBePulledAndSpringsBack) {
  Scroller a(scroll_model(10, 40, 0));
  a.pointer("gre.press", 20, 15);
  a.pointer("gre.motion", 20, 30);
  // A pull of 55 pixels is asked for, and the bounce of 40 limits it.
  a.pointer("gre.motion", 20, 85);
  EXPECT_EQ(40, a.yoff());
  a.pointer("gre.release", 20, 85);
  // the first step ends the fling (decay 0) and starts the 200 ms spring-back
  EXPECT_TRUE(a.run_until([&] { return a.state() == GR_SCROLL_SPRING; }, 16));
  // Six ticks are 96 of the 200 ms, so the offset must lie strictly between the pulled position
  // and the edge.
  for (int t = 0; t < 96; t += 16) a.tick();
  int mid = a.yoff();
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 40);
  EXPECT_TRUE(a.run_until([&] { return a.yoff() == 0; }, 200 - 96));
  EXPECT_TRUE(a.run_until([&] { return a.state() == GR_SCROLL_IDLE; }, 32));
  // The fling and the spring-back after it count as one scroll with a single stop event.
  EXPECT_EQ(1u, a.seen("gre.table.scroll_stop").size());
}

TEST(Scroller, DecayZeroEndsAFlingAtItsFirstStep) {
  Scroller a(scroll_model(10, 0, 0));
  a.pointer("gre.press", 20, 80);
  a.pointer("gre.motion", 20, 60);
  a.pointer("gre.motion", 20, 50);
  // Read before the release, so that any movement by the fling would show as a difference.
  int at_release = a.yoff();
  a.pointer("gre.release", 20, 50);
  EXPECT_TRUE(a.run_until([&] { return !a.seen("gre.table.scroll_stop").empty(); }, 16));
  EXPECT_EQ(at_release, a.yoff());
}

TEST(Scroller, FrictionScalesTheSpeedEachFrame) {
  for (int friction : {100, 0}) {
    // A thousand rows and a large decay keep the fling away from the edge and from its end,
    // leaving friction as the only thing that can change the speed.
    Scroller a(scroll_model(1000, 0, 100000, friction));
    a.pointer("gre.press", 20, 80);
    a.pointer("gre.motion", 20, 60);
    a.pointer("gre.motion", 20, 40);
    a.pointer("gre.release", 20, 40);
    float v0 = a.vy();
    // Speeds are negative when the content moves up.
    ASSERT_LT(v0, -1.0f);
    gr_clock_manual_advance_ms(16);  // the first step: less than one frame counts as one
    ASSERT_TRUE(wait_until([&] { return a.vy() != v0 || friction == 0; }));
    a.settle();
    float v1 = a.vy();
    if (friction == 100)
      EXPECT_FLOAT_EQ(v0 * 0.5f, v1);
    else
      EXPECT_FLOAT_EQ(v0, v1);
    EXPECT_EQ(GR_SCROLL_FLING, a.state());
  }
}

TEST(Scroller, SmallContentNeverFlingsAndSpringsBackToZero) {
  // Two rows make 40 pixels of content in the 80 pixel viewport. The pull from 40 to 70 stays
  // within the bounce of 40, so all 30 pixels show.
  Scroller a(scroll_model(2, 40, 10000));
  a.pointer("gre.press", 20, 20);
  a.pointer("gre.motion", 20, 40);
  a.pointer("gre.motion", 20, 70);
  EXPECT_EQ(30, a.yoff());
  a.pointer("gre.release", 20, 70);
  EXPECT_TRUE(a.run_until([&] { return a.state() == GR_SCROLL_IDLE; }, 400));
  EXPECT_EQ(0, a.yoff());
  // dragged upwards it cannot go below 0
  a.pointer("gre.press", 20, 80);
  a.pointer("gre.motion", 20, 60);
  // The lower limit for short content is 0 and not 80 - 40 = 40, which would push the rows down.
  a.pointer("gre.motion", 20, 30);
  EXPECT_EQ(0, a.yoff());
}

TEST(Scroller, LongContentClampsTheOffsetsInsteadOfWrapping) {
  Scroller a(scroll_model(10000, 0, 0, 0, 40));
  gr_scroll_info_t* s = a.info();
  int32_t content = 0;
  a.on_loop([&] { content = s->content_h; });
  EXPECT_EQ(400000, content);
  // The offset is a signed 16 bit value although the content height is not. From -32750 the sweep
  // of 65 pixels would reach -32815, which wraps to 32721 when cut to 16 bits; the expected result
  // is the lowest value, -32768.
  int16_t near_end = -32750;
  gr_application_set_data_sized(a.app, "L.S.grd_yoffset", "2s1", &near_end, 2);
  a.settle();
  a.pointer("gre.press", 20, 88);
  a.pointer("gre.motion", 20, 77);
  a.pointer("gre.motion", 20, 12);
  EXPECT_EQ(-32768, a.yoff());
}

TEST(Scroller, LayerInstanceOwnerAndErrors) {
  // Declared before the application so that it also captures what is logged while the application
  // is built and destroyed.
  LogCapture cap;
  Scroller a(scroll_model(10, 0, 0));
  a.on_loop([&] { gr_screenmgr_set_current(a.app->managers->screen, gr_application_find_screen(a.app, "p")); });
  a.pointer("gre.press", 20, 50);
  a.pointer("gre.motion", 20, 30);
  a.pointer("gre.motion", 20, 10);
  EXPECT_EQ(1u, a.seen("gre.drag.start").size());
  EXPECT_EQ("P", a.seen("gre.drag.start")[0].target);
  // The offset belongs to the instance, so its key starts with the screen name, where a table's
  // key starts with the layer name.
  EXPECT_EQ(-20, a.get_int("p.P.grd_yoffset"));
  a.pointer("gre.release", 20, 30);
  // An action sent by name carries no control or layer to act on, so each of the three handlers
  // has to log and return.
  a.action("gra.table.press", "");
  EXPECT_TRUE(cap.has("scroller_press with no control/layer/context"));
  a.action("gra.table.release", "");
  EXPECT_TRUE(cap.has("scroller_release with no control/layer/context"));
  a.action("gra.table.motion", "");
  EXPECT_TRUE(cap.has("scroller_motion with no control/layer/context"));
  // an instance without scroller
  a.on_loop([&] {
    gr_screen_t* s = gr_application_find_screen(a.app, "s");
    gr_action_context_t ctx;
    // Only the application and the instance are filled in. The press therefore gets past the
    // missing owner check and reaches the one for an instance that has no scroll arguments.
    memset(&ctx, 0, sizeof ctx);
    ctx.app = a.app;
    // gr_darray_item gives the address of the slot, hence the extra dereference.
    ctx.instance = *(gr_layer_instance_t**)gr_darray_item(s->instances, 0);
    a.app->managers->action->invoke(a.app->managers->action, &ctx, "gra.table.press", nullptr);
  });
  EXPECT_TRUE(cap.has("No Scroll Info allocated"));
}

}  // namespace
