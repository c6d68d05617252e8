// The demo bundle through the test harness on the memory render manager with the
// manual clock: its frames equal the reference PNG files, a bound variable redraws
// only its control, the button follows press and release, the warning bars come and
// go with their events and a moved control damages its old and new rectangles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gui/engine/model.h"
#include "gui/harness/harness.h"

namespace {

// Finds the source root by cutting __FILE__ at its last slash four times:
// "R/gui/engine/tests/unit_demo.cpp" loses the file name, then tests, engine and gui, leaving "R".
// The path therefore needs a directory above gui.
std::string source_path(const std::string& rel) {
  std::string f = __FILE__;
  for (int i = 0; i < 4; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/" + rel;
}

const std::string k_bundle = source_path("gui/engine/tests/data/demo");
const std::string k_refs = source_path("gui/engine/tests/data/demo/ref");

// Loads the demo bundle and settles it, so a test starts with the first frame drawn. h stays null
// when loading fails, hence the ASSERT_TRUE(d.h) that opens each test using it.
struct Demo {
  std::unique_ptr<gui_harness::Harness> h;
  Demo() {
    gui_harness::Options o;
    // With the manual clock, time does not run on by itself, which keeps the frames repeatable.
    o.manual_clock = true;
    std::string err;
    h = gui_harness::Harness::create(k_bundle, o, &err);
    EXPECT_TRUE(h) << err;
    if (h) {
      EXPECT_TRUE(h->settle());
    }
  }
  // Drawing operations (not the pass's bookkeeping) of the recorded lines.
  std::vector<gui_harness::Op> drawing() {
    std::vector<gui_harness::Op> v;
    for (auto& op : h->ops()) {
      const std::string& l = op.line;
      // rfind with position 0 tests for a prefix. The blank in "clear " keeps out longer operation
      // names that merely begin with that word.
      if (l.rfind("draw_fill", 0) == 0 || l.rfind("draw_rect", 0) == 0 || l.rfind("draw_blit", 0) == 0 ||
          l.rfind("draw_image", 0) == 0 || l.rfind("draw_text", 0) == 0 || l.rfind("draw_path", 0) == 0 ||
          l.rfind("clear ", 0) == 0)
        v.push_back(op);
    }
    return v;
  }
};

// Each reference shows the state left by the steps before it. "pressed", for example, still has
// speed 123 and gear 3, so the steps cannot be reordered.
TEST(Demo, FramesEqualTheirReferences) {
  Demo d;
  ASSERT_TRUE(d.h);
  // The result is a text that is empty when the frame matches, so a failure prints what it says.
  EXPECT_EQ("", d.h->check_reference(k_refs, "main"));
  ASSERT_EQ(0, d.h->set_s32("speed", 123));
  ASSERT_EQ(0, d.h->set_text("gear", "3"));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ("", d.h->check_reference(k_refs, "speed"));
  ASSERT_EQ(0, d.h->press(400, 410));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ("", d.h->check_reference(k_refs, "pressed"));
  ASSERT_EQ(0, d.h->release(400, 410));
  ASSERT_EQ(0, d.h->send("warn.left.show"));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ("", d.h->check_reference(k_refs, "warn_left"));
}

// A layer instance at alpha 128 over the demo's colours, drawn off-screen and blended.
TEST(Demo, ATranslucentInstanceIsDrawnOffScreenAndBlended) {
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/wox_demo_alpha_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The temporary stream closes the file at the end of this statement, so the model is complete on
  // disk before the harness loads it.
  std::ofstream(dir + "/alpha.gapp") << R"(<model version="2.0"><dimension width="160" height="100"/>
<layers><layer name="back" width="160" height="100">
  <control name="bg" x="0" y="0" width="160" height="100"><render handler="fill" static-args="color=0xff102030"/></control>
  <control name="bar" x="0" y="40" width="160" height="20"><render handler="fill" static-args="color=0xffff0000"/></control>
</layer><layer name="panel" width="80" height="60">
  <control name="p" x="0" y="0" width="80" height="60"><render handler="fill" static-args="color=0xffffffff"/></control>
  <control name="q" x="10" y="10" width="30" height="30"><render handler="fill" static-args="color=0xff2060c0"/></control>
</layer></layers>
<screens><screen name="S" default="1"><instance layer="back"/><instance layer="panel" x="40" y="20" index="1" alpha="128"/></screen></screens></model>)";
  {
    // The enclosing block destroys the harness before the directory it was loaded from is removed.
    gui_harness::Options o;
    o.manual_clock = true;
    std::string err;
    auto h = gui_harness::Harness::create(dir, o, &err);
    ASSERT_TRUE(h) << err;
    ASSERT_TRUE(h->settle());
    // The off-screen surface has the size of layer "panel", 80 by 60, not that of the screen. It
    // is begun once: the "back" instance is opaque and is drawn directly.
    EXPECT_EQ(1, h->count_op("draw_begin surface 80 60"));
    EXPECT_EQ("", h->check_reference(k_refs, "translucent"));
  }
  (void)!system(("rm -rf " + dir).c_str());
}

TEST(Demo, ABoundVariableRedrawsOnlyItsControl) {
  Demo d;
  ASSERT_TRUE(d.h);
  // Drops the operations of the first frame, so the counts below belong to the single update
  // caused by "speed".
  d.h->clear_ops();
  ASSERT_EQ(0, d.h->set_s32("speed", 88));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(1, d.h->count_op("display_update"));
  // Rectangles are given by inclusive corners: 250..549 by 120..239 is an area of 300 by 120
  // pixels.
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 250 120 549 239"}, d.h->ops_with("layer_flip"));
  auto ops = d.drawing();
  ASSERT_FALSE(ops.empty());
  for (auto& op : ops) {
    // An operation without a clip could paint outside the control, so each one must have a clip
    // and that clip must lie within the flipped rectangle.
    ASSERT_TRUE(op.clipped) << op.line;
    EXPECT_TRUE(op.clip.x1 >= 250 && op.clip.y1 >= 120 && op.clip.x2 <= 549 && op.clip.y2 <= 239) << op.line;
  }
  EXPECT_EQ(1, d.h->count_op("draw_text"));
}

TEST(Demo, ButtonFollowsPressAndRelease) {
  Demo d;
  ASSERT_TRUE(d.h);
  // (400, 410) lies in the button's coloured area. The same point is read before, during and after
  // the press.
  EXPECT_EQ(0xff2060c0u, d.h->pixel(400, 410));
  ASSERT_EQ(0, d.h->press(400, 410));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xffe04040u, d.h->pixel(400, 410));
  EXPECT_EQ(0xff606060u, d.h->pixel(322, 382));  // the nine-patch frame stays
  ASSERT_EQ(0, d.h->release(400, 410));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xff2060c0u, d.h->pixel(400, 410));
  // Outside the button nothing changes colour.
  ASSERT_EQ(0, d.h->press(100, 300));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xff2060c0u, d.h->pixel(400, 410));
}

TEST(Demo, WarningBarsShownAndHiddenByEvents) {
  Demo d;
  ASSERT_TRUE(d.h);
  // The left edge still shows the background colour, as no warning bar is shown at the start.
  EXPECT_EQ(0xff102030u, d.h->pixel(5, 100));
  d.h->clear_ops();
  ASSERT_EQ(0, d.h->send("warn.right.show"));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xffff0000u, d.h->pixel(795, 100));
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 760 0 799 479"}, d.h->ops_with("layer_flip"));
  d.h->clear_ops();
  // Hiding has to flip the same 40 columns, 760 to 799, as showing did. Otherwise the red pixels
  // would stay on the display.
  ASSERT_EQ(0, d.h->send("warn.right.hide"));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xff102030u, d.h->pixel(795, 100));
  // Its old rectangle is redrawn once, without the bar.
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 760 0 799 479"}, d.h->ops_with("layer_flip"));
  EXPECT_EQ(0, d.h->count_op("draw_fill 760 0 799 479 0xffff0000"));
  d.h->clear_ops();
  // A redraw of width 0 redraws the whole screen.
  ASSERT_EQ(0, d.h->send_text("gre.redraw", "4s1 x 4s1 y 4u1 width 4u1 height", "0 0 0 0"));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 0 0 799 479"}, d.h->ops_with("layer_flip"));
  // The bar must stay away in a full redraw too, which shows that it is really hidden and was not
  // just painted over.
  EXPECT_EQ(0, d.h->count_op("draw_fill 760 0 799 479 0xffff0000"));
}

TEST(Demo, AMovedControlDamagesItsOldAndNewRectangles) {
  Demo d;
  ASSERT_TRUE(d.h);
  d.h->clear_ops();
  // The position attribute is a 16-bit value, hence set_s16. The control is 48 pixels wide, so
  // moving it from 60 to 200 joins 60..107 and 200..247 into one flip.
  ASSERT_EQ(0, d.h->set_s16("main.fuel.grd_x", 200));
  ASSERT_TRUE(d.h->settle());
  EXPECT_EQ(0xff102030u, d.h->pixel(70, 50));
  EXPECT_EQ(0xffff8000u, d.h->pixel(210, 50));
  // The flip covers both: the old 60..107 and the new 200..247 columns.
  EXPECT_EQ(std::vector<std::string>{"layer_flip 0: 60 40 247 87"}, d.h->ops_with("layer_flip"));
}

}  // namespace

namespace {

// Returns how many controls of the layer are realised and stores their number in total. An unknown
// layer gives 0 of 0, and the loop then never touches the null pointer.
int realised(gr_application_t* app, const char* layer, int* total) {
  gr_layer_t* l = (gr_layer_t*)gr_application_find_layer(app, layer);
  int n = 0;
  *total = l ? gr_darray_size(l->controls) : 0;
  // An array item is the address of a slot and the slot holds a control pointer, so it is
  // dereferenced twice.
  for (int i = 0; i < *total; ++i) n += ((*(gr_control_t**)gr_darray_item(l->controls, i))->flags & GR_CTRL_REALIZED) != 0;
  return n;
}

TEST(Demo, TheShownScreenIsRealisedAndUnrealisingClearsIt) {
  Demo d;
  ASSERT_TRUE(d.h);
  gr_application_t* app = d.h->app();
  int total = 0;
  EXPECT_EQ(7, realised(app, "main", &total));
  EXPECT_EQ(7, total);
  // The "menu" layer belongs to a screen that is not shown, so none of its controls is realised
  // yet.
  EXPECT_EQ(0, realised(app, "menu", &total));
  gr_layer_t* main_layer = (gr_layer_t*)gr_application_find_layer(app, "main");
  EXPECT_TRUE(main_layer->flags & GR_LAYER_REALIZED);
  // The loop is idle after settle(): the model may be touched here.
  gr_screenmgr_t* sm = app->managers->screen;
  gr_screen_t* menu = gr_application_find_screen(app, "Menu");
  gr_screen_t* main_screen = gr_application_find_screen(app, "Main");
  // The two walks swap the screens by hand: leaving "Main" clears the flag on its controls and on
  // the layer, and entering "Menu" sets it on that layer's three controls.
  sm->control_iterate(sm, main_screen, gr_screen_control_unrealize_cb, app->managers->render);
  sm->control_iterate(sm, menu, gr_screen_control_realize_cb, app->managers->render);
  EXPECT_EQ(0, realised(app, "main", &total));
  EXPECT_FALSE(main_layer->flags & GR_LAYER_REALIZED);
  EXPECT_EQ(3, realised(app, "menu", &total));
}

TEST(Demo, EachPassDrawsIntoItsScreensBatch) {
  gui_harness::Options o;
  o.manual_clock = true;
  // Selects the render manager whose batch operations are recorded and checked below.
  o.engine = {{"render_mgr", "batcher"}};
  std::string err;
  auto h = gui_harness::Harness::create(k_bundle, o, &err);
  ASSERT_TRUE(h) << err;
  ASSERT_TRUE(h->settle());
  // Causes a second pass. The screen's batch is created once and reused, so selecting and ending
  // it are each counted twice.
  ASSERT_EQ(0, h->set_s32("speed", 5));
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(std::vector<std::string>{"batch_create Main"}, h->ops_with("batch_create"));
  EXPECT_EQ(2, h->count_op("batch_select 1"));
  EXPECT_EQ(2, h->count_op("batch_end 1"));
  // Selected after the pass starts the display and before it draws; ended before the push.
  std::vector<std::string> ops = h->op_lines();
  // Gives the index of the first operation with this prefix, so the order comparisons below look
  // at the earliest occurrence of each.
  auto at = [&](const std::string& p) {
    for (size_t i = 0; i < ops.size(); ++i)
      if (ops[i].rfind(p, 0) == 0) return (int)i;
    return -1;
  };
  EXPECT_LT(at("display_start"), at("batch_select"));
  EXPECT_LT(at("batch_select"), at("draw_fill"));
  EXPECT_LT(at("batch_end"), at("display_update"));
}

}  // namespace
