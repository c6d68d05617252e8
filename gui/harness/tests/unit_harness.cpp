// The harness itself on a small bundle written for each test: the first frame, data
// set on the loop redrawing only its control inside its clip, pointer input reaching
// the control, the manual clock driving a timer-like redraw, the bundle's image list,
// PNG output, the value encoder and the command interpreter's errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gui/harness/harness.h"
#include "platform/testsupport/png_ref.h"

using gui_harness::Harness;
using gui_harness::Options;

namespace {

// The tests rely on this geometry: bg fills the 120 x 60 screen, v covers 10 to 29 both ways and
// takes its colour from col, btn covers x 60 to 89 and y 10 to 29 and turns col red on press and
// cyan on touch.
const char* k_model = R"(<model version="2.0"><dimension width="120" height="60"/>
<data key="col" value="0xff00ff00" format="4u1"/>
<layers><layer name="L" width="120" height="60">
  <control name="bg" x="0" y="0" width="120" height="60"><render handler="fill" static-args="color=0xff000080"/></control>
  <control name="v" x="10" y="10" width="20" height="20"><render handler="fill" dynamic-args="color=${app:col}"/></control>
  <control name="btn" x="60" y="10" width="30" height="20">
    <action type="gra.datachange" input_event="gre.press" data="${app:col}=0xffff0000"/>
    <action type="gra.datachange" input_event="gre.touch" data="${app:col}=0xff00ffff"/>
    <render handler="image" static-args="name=icons/dot.png"/></control>
  <control name="lbl" x="0" y="40" width="120" height="20"><render handler="text" static-args="text=ab,font=f.ttf,size=10,color=0xffffffff"/></control>
</layer></layers>
<screens><screen name="main" default="1"><instance layer="L"/></screen></screens></model>)";

// A temporary folder that lives as long as the object. Tests declare it before the harness, so it
// is removed after the harness is gone.
struct Bundle {
  std::string dir;
  explicit Bundle(const std::string& images = "icons/dot.png 30 20 0xff112233\n") {
    char tmpl[] = "/tmp/wox_harness_XXXXXX";
    // mkdtemp() writes the final name into its argument, so this has to be an array and not a
    // string literal.
    dir = mkdtemp(tmpl);
    // Each stream is a temporary that is flushed and closed at the end of its statement, so the
    // files are complete before create() reads them.
    std::ofstream(dir + "/app.gapp") << k_model;
    std::ofstream(dir + "/images.lst") << "# name width height colour\n" << images;
    std::ofstream(dir + "/f.ttf") << "font";
  }
  ~Bundle() {
    (void)!system(("rm -rf " + dir).c_str());
  }
};

// Settles so that the first frame is painted before a test looks at it. EXPECT is used because
// ASSERT needs a void function; callers check the pointer themselves.
std::unique_ptr<Harness> make(const Bundle& b, Options o = {}) {
  std::string err;
  auto h = Harness::create(b.dir, o, &err);
  EXPECT_TRUE(h) << err;
  if (h) {
    EXPECT_TRUE(h->settle());
  }
  return h;
}

TEST(Harness, FirstFrameImagesFontsAndPng) {
  Bundle b;
  auto h = make(b);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->memory_render());
  EXPECT_EQ(120, h->width());
  EXPECT_EQ(60, h->height());
  // Only bg covers this corner.
  EXPECT_EQ(0xff000080u, h->pixel(0, 0));
  EXPECT_EQ(0xff00ff00u, h->pixel(15, 15));
  EXPECT_EQ(0xff112233u, h->pixel(70, 15));  // the listed image
  EXPECT_EQ(0xffffffffu, h->pixel(1, 45));   // a glyph box of the synthetic font
  EXPECT_EQ(1, h->count_event("gre.init"));
  EXPECT_EQ(1, h->count_op("display_update"));
  std::string png = b.dir + "/out.png";
  ASSERT_TRUE(h->write_png(png));
  int w = 0, hh = 0;
  std::vector<uint32_t> px;
  ASSERT_TRUE(woxPngRead(png, &w, &hh, &px));
  EXPECT_EQ(120, w);
  EXPECT_EQ(60, hh);
  // The file has to give back every pixel including its alpha.
  EXPECT_EQ(h->frame(), px);
}

TEST(Harness, DataSetOnTheLoopRedrawsItsControlInsideItsClip) {
  Bundle b;
  auto h = make(b);
  ASSERT_TRUE(h);
  // Drops the recording of the first frame, so what follows belongs to the change of col.
  h->clear_ops();
  ASSERT_EQ(0, h->set_u32("col", 0xff0000ffu));
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(1, h->count_op("display_update"));
  EXPECT_EQ(0xff0000ffu, h->pixel(15, 15));
  int draws = 0;
  for (auto& op : h->ops()) {
    // draw_begin and draw_end share the prefix but are not checked for a clip here.
    if (op.line.rfind("draw_", 0) != 0 || op.line.rfind("draw_begin", 0) == 0 || op.line.rfind("draw_end", 0) == 0)
      continue;
    ++draws;
    ASSERT_TRUE(op.clipped) << op.line;
    EXPECT_EQ(10, op.clip.x1);
    EXPECT_EQ(10, op.clip.y1);
    // The clip's ends are inclusive: 10 + 20 - 1 = 29.
    EXPECT_EQ(29, op.clip.x2);
    EXPECT_EQ(29, op.clip.y2);
  }
  // Without this the test would pass if nothing had been drawn and the loop had checked nothing.
  EXPECT_GT(draws, 0);
}

TEST(Harness, PointerInputAndScriptCommands) {
  Bundle b;
  auto h = make(b);
  ASSERT_TRUE(h);
  std::string err;
  // The point lies inside btn, while the colour is checked at (15, 15) inside v, which shows that
  // the action reached the variable and the redraw followed.
  EXPECT_EQ(0, run_command(*h, "press 70 15", &err)) << err;
  EXPECT_EQ(0xffff0000u, h->pixel(15, 15));  // the press action set the colour
  EXPECT_EQ(1, h->count_event("gre.press"));
  // The model has no action for gre.release; the colour changes through the one for gre.touch,
  // which a release on the pressed control brings about.
  EXPECT_EQ(0, run_command(*h, "release 70 15", &err)) << err;
  EXPECT_EQ(1, h->count_event("gre.release"));
  EXPECT_EQ(0xff00ffffu, h->pixel(15, 15));  // the touch action
  EXPECT_EQ(0, run_command(*h, "set col 4u1 0xff010203", &err)) << err;
  EXPECT_EQ(0xff010203u, h->pixel(15, 15));
  // The four words after the event name form the format, 7 and 9 are the values.
  EXPECT_EQ(0, run_command(*h, "send my.event 4s1 x 2u1 y 7 9", &err)) << err;
  EXPECT_EQ(1, h->count_event("my.event"));
  EXPECT_EQ(0, run_command(*h, "send plain", &err)) << err;
  EXPECT_EQ(0, run_command(*h, "# a comment", &err));
  EXPECT_EQ(0, run_command(*h, "", &err));
  EXPECT_EQ(0, run_command(*h, "advance 5", &err)) << err;
  EXPECT_EQ(1, run_command(*h, "quit", &err));
  struct Bad {
    const char* line;
    const char* why;
  } bad[] = {
      {"press 1", "usage: press x y"},
      {"press a b", "usage: press x y"},
      {"set col 4u1", "usage: set key format value"},
      {"set col 4q1 5", "bad format"},
      {"send ev 4s1 x", "too few values"},
      {"send ev 4s1 x 1 2", "more values"},
      {"advance -1", "usage: advance ms"},
      {"png", "usage: png file"},
      {"png /nonexistent/dir/x.png", "cannot write"},
      {"fly 1 2", "unknown command"},
  };
  // The message is cleared each time so that the text of an earlier case cannot satisfy the check.
  for (auto& c : bad) {
    err.clear();
    EXPECT_EQ(-1, run_command(*h, c.line, &err)) << c.line;
    EXPECT_NE(std::string::npos, err.find(c.why)) << c.line << ": " << err;
  }
}

TEST(Harness, ValueEncoder) {
  struct Case {
    const char* format;
    const char* values;
    std::vector<uint8_t> bytes;  // empty with ok false: refused
    bool ok;
  } cases[] = {
      {"4s1 x 2u1 y", "-2 0x102", {0xfe, 0xff, 0xff, 0xff, 0x02, 0x01}, true},
      {"1u1 a 1s0 t", "5 hello world", {5, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0}, true},
      {"1s0", "", {0}, true},
      {"2u2 pair", "1 2", {1, 0, 2, 0}, true},
      {"4f1 f", "1.5", {0, 0, 0xc0, 0x3f}, true},
      {"4u1 a", "", {}, false},
      {"4u1 a", "1 2", {}, false},
      {"4u1 a", "x", {}, false},
      {"3u1 a", "1", {}, false},
  };
  // Accepted values are compared byte for byte in little-endian order: 1.5 is 0x3fc00000 and so 00
  // 00 c0 3f. Refused ones have to give a reason.
  for (auto& c : cases) {
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_EQ(c.ok, gui_harness::encode_values(c.format, c.values, &out, &err)) << c.format << " " << c.values;
    if (c.ok) {
      EXPECT_EQ(c.bytes, out) << c.format;
    } else {
      EXPECT_FALSE(err.empty());
    }
  }
}

TEST(Harness, ManualClockAdvances) {
  Bundle b;
  Options o;
  o.manual_clock = true;
  auto h = make(b, o);
  ASSERT_TRUE(h);
  // Read after make() has settled; from here on advance() alone moves the clock.
  int64_t t0 = gr_clock_now_ns();
  EXPECT_TRUE(h->advance(250));
  // Exact equality is possible because the 25 steps of 10 ms add up without any real time creeping
  // in.
  EXPECT_EQ(250 * 1000000LL, gr_clock_now_ns() - t0);
}

TEST(Harness, BundleErrors) {
  std::string err;
  EXPECT_FALSE(Harness::create("/nonexistent/bundle.gapp", {}, &err));
  EXPECT_NE(std::string::npos, err.find("cannot open"));
  char tmpl[] = "/tmp/wox_harness_XXXXXX";
  std::string empty = mkdtemp(tmpl);
  EXPECT_FALSE(Harness::create(empty, {}, &err));
  EXPECT_NE(std::string::npos, err.find("no model file"));
  // Succeeds only on an empty folder, which it still is as the failed create() put nothing there.
  rmdir(empty.c_str());
  Bundle bad("dot.png 30 x 0xff\n");
  EXPECT_FALSE(Harness::create(bad.dir, {}, &err));
  EXPECT_NE(std::string::npos, err.find("images.lst:2"));
}

TEST(Harness, StartupFailureEndsTheLoop) {
  Bundle b;
  Options o;
  // Leaves room to arm the failure before the loop runs. make() cannot be used, as its settle()
  // gives false without a loop.
  o.start = false;
  std::string err;
  auto h = Harness::create(b.dir, o, &err);
  ASSERT_TRUE(h) << err;
  gr_memrender_fail(h->render(), "display_init", 1);
  ASSERT_EQ(0, h->start());
  // The loop ends by itself here, and an ended loop counts as settled.
  EXPECT_TRUE(h->settle());
  EXPECT_EQ(1, h->count_log("Can't initialize the display"));
}

}  // namespace
