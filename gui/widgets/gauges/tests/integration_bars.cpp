// The bars in a GUI application on the memory render manager: block grid, lit and
// unlit blocks, layout of title and scale, frames and the fill, by their recorded
// operations.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "gui/harness/harness.h"

using gui_harness::Harness;
using gui_harness::Options;

namespace {

const char* k_images =
    "images/CommonBar/white_fill.9.png 90 46 0xffe0e0e0 3 84 3 40\n"
    "images/CommonBar/white_mark.9.png 90 46 0xffffffff 3 84 3 40\n"
    "images/CommonBar/white_fill_v.9.png 46 90 0xffe0e0e0 3 40 3 84\n"
    "images/CommonBar/white_mark_v.9.png 46 90 0xffffffff 3 40 3 84\n"
    "images/CommonBar/red_fill.9.png 90 46 0xffe00000 3 84 3 40\n"
    "images/CommonBar/red_mark.9.png 90 46 0xffff0000 3 84 3 40\n"
    "images/CommonBar/white_shine_top.png 200 11 0x80ffffff\n";

struct Bar {
  std::string dir;
  std::unique_ptr<Harness> h;
  Bar(const std::string& handler, int w, int hgt, const std::string& args) {
    char tmpl[] = "/tmp/wox_bars_XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/app.gapp")
        << "<model version=\"2.0\"><dimension width=\"800\" height=\"480\"/>"
           "<data key=\"v\" value=\"1\" format=\"4f1\"/>"
           "<layers><layer name=\"L\" width=\"800\" height=\"480\"><control name=\"b\" x=\"0\" y=\"0\" width=\""
        << w << "\" height=\"" << hgt << "\"><render handler=\"" << handler << "\" static-args=\""
        << "value_min=0,value_max=100," << args
        << "\" dynamic-args=\"value=${app:v}\"/></control></layer></layers>"
           "<screens><screen name=\"main\" default=\"1\"><instance layer=\"L\"/></screen></screens></model>";
    std::ofstream(dir + "/images.lst") << k_images;
    (void)!system(("mkdir -p '" + dir + "/fonts'").c_str());
    std::ofstream(dir + "/fonts/CPMono_v07 Plain.otf") << "font";
    std::string err;
    h = Harness::create(dir, Options{}, &err);
    EXPECT_TRUE(h) << err;
    if (h) {
      EXPECT_TRUE(h->settle());
    }
  }
  ~Bar() {
    h.reset();
    (void)!system(("rm -rf " + dir).c_str());
  }
  void value(float v) {
    h->clear_ops();
    h->set_data("v", "4f1", &v, 4);
    EXPECT_TRUE(h->settle());
  }
  int fills(const char* colour) { return h->count_op(std::string("draw_fill 0 0 13 45 ") + colour); }
  int blits() { return h->count_op("draw_blit"); }
};

const char* k_dark = "0x002c2c2c";

TEST(HorizontalBar, BlocksLightUpToTheValue) {
  struct Case {
    float v;
    int lit, unlit;
  } cases[] = {{50, 5, 5}, {100, 10, 0}, {150, 10, 0}, {-5, 0, 10}, {0, 0, 10}};
  Bar b("Common Horizontal Bar", 220, 60, "color_bar=1");
  ASSERT_TRUE(b.h);
  for (auto& c : cases) {
    b.value(c.v);
    EXPECT_EQ(b.blits(), 9 * c.lit) << c.v;
    EXPECT_EQ(b.fills(k_dark), c.unlit) << c.v;
  }
  // Unlit blocks start at the far end (x = 180 of the track, which begins at 10,7).
  b.value(50);
  EXPECT_EQ(b.h->count_op("add_translation 190 7"), 1);
  EXPECT_EQ(b.h->count_op("add_translation 10 7"), 1);  // lit blocks from the start
  // The plain frame: two white 2-pixel fills along the bar's edges.
  EXPECT_EQ(b.h->count_op("draw_fill 10 0 209 1 0x00ffffff"), 1);
  EXPECT_EQ(b.h->count_op("draw_fill 10 58 209 59 0x00ffffff"), 1);
  // The last lit block takes the last-block image's tiles, cut for 14 x 46.
  EXPECT_EQ(b.h->count_op("draw_blit 87 43 89 45 -> 11 43 13 45"), 5);
}

TEST(HorizontalBar, OrientationAndGridOfAShortTrack) {
  {
    Bar b("Common Horizontal Bar", 220, 60, "color_bar=1,orientation=1");
    ASSERT_TRUE(b.h);
    b.value(50);
    EXPECT_EQ(b.blits(), 45);
    EXPECT_EQ(b.fills(k_dark), 5);
    EXPECT_EQ(b.h->count_op("add_translation 196 7"), 1);  // lit from the right end
  }
  Bar b("Common Horizontal Bar", 219, 60, "color_bar=1,orientation=1");
  ASSERT_TRUE(b.h);
  b.value(0);
  EXPECT_EQ(b.fills(k_dark), 10);
  EXPECT_EQ(b.h->count_op("add_translation 15 7"), 1);  // the grid starts at x = 5
}

TEST(HorizontalBar, TitleAndScaleStrips) {
  struct Case {
    const char* args;
    int frame_top;
  } cases[] = {
      {"render_title=GAP", 25},
      {"render_title=GAP,tick_pos=1,tick_mode=1", 40},
      {"render_title=GAP,tick_pos=1,tick_mode=2", 55},
      {"tick_pos=2,tick_mode=2", 0},
  };
  for (auto& c : cases) {
    Bar b("Common Horizontal Bar", 220, 100, std::string("color_bar=1,color_tick=1,") + c.args);
    ASSERT_TRUE(b.h);
    EXPECT_EQ(b.h->count_op("draw_fill 10 " + std::to_string(c.frame_top) + " 209"), 1) << c.args;
  }
  Bar b("Common Horizontal Bar", 220, 100,
        "color_bar=1,color_tick=1,tick_pos=2,tick_mode=2,ticks=;0;0|;50;50|;100;100");
  ASSERT_TRUE(b.h);
  EXPECT_EQ(b.h->count_op("draw_text 92 11 50"), 1);  // 11 below the scale's top
  EXPECT_EQ(b.h->count_op("draw_text -4 11 0"), 1);
}

TEST(HorizontalBar, UpperLimitColoursLinesAndTheLastBlocks) {
  Bar b("Common Horizontal Bar", 220, 60,
        "color_bar=1,upper_bar=2,color_tick=1,upper_tick=2,upper_limit=1,upper_value=80,"
        "ticks=;0;0|;50;50|;100;100,subsections=5");
  ASSERT_TRUE(b.h);
  // The upper area's last-block image is made at the first render, lit or not.
  EXPECT_EQ(b.h->count_op("image_create " + b.dir + "/images/CommonBar/red_mark.9.png"), 1);
  b.value(0);
  EXPECT_EQ(b.fills(k_dark), 8);
  EXPECT_EQ(b.fills("0x00370303"), 2);
  // The lit blocks of the upper area use its images.
  b.value(100);
  EXPECT_EQ(b.blits(), 90);
  EXPECT_EQ(b.h->count_op("image_create " + b.dir + "/images/CommonBar/red_fill.9.png"), 1);
}

TEST(HorizontalBar, InvalidSelectorsAndShortTracksDrawNoBlocks) {
  const char* args[] = {"color_bar=0", "color_bar=8", "color_bar=1,style=1,color_bar=0"};
  for (const char* a : args) {
    Bar b("Common Horizontal Bar", 220, 60, a);
    ASSERT_TRUE(b.h);
    EXPECT_EQ(b.blits(), 0) << a;
    EXPECT_EQ(b.h->count_op("draw_fill 0 0 13"), 0) << a;
  }
  {
    Bar b("Common Horizontal Bar", 33, 60, "color_bar=1");  // length 13
    ASSERT_TRUE(b.h);
    EXPECT_EQ(b.blits(), 0);
    EXPECT_EQ(b.h->count_op("draw_fill 0 0 13"), 0);
  }
  {
    Bar big("Common Horizontal Bar", 220, 60, "color_bar=1,width=4000000000,y=-2147483000");
    ASSERT_TRUE(big.h);
    EXPECT_EQ(big.h->count_op("draw_fill"), 0);
  }
  Bar z("Common Horizontal Bar", 15, 60, "color_bar=1,is_modern=1");  // no track at all
  ASSERT_TRUE(z.h);
  EXPECT_EQ(z.h->count_op("image_create"), 0);
}

TEST(HorizontalBar, FilledStyleAndShinyFrame) {
  Bar b("Common Horizontal Bar", 220, 60, "color_bar=1,style=1,is_modern=1");
  ASSERT_TRUE(b.h);
  EXPECT_EQ(b.h->count_op("draw_blit 1 1 88 1 -> 0 0 199 45"), 1);
  EXPECT_EQ(b.h->count_op("draw_image 10.0 0.0 200 11 centre 0.0 0.0"), 1);
  EXPECT_EQ(b.h->count_op("draw_image 10.0 49.0 200 11 centre 100.0 5.5"), 1);
  EXPECT_EQ(b.h->count_op("image_create " + b.dir + "/images/CommonBar/white_fill_v.9.png"), 1);
}

TEST(Bars, TitlePlacementByAlignment) {
  struct Case {
    const char* handler;
    int w, h, align;
    const char* text;
  } cases[] = {
      {"Common Horizontal Bar", 220, 60, 2, "draw_text 95 0 GAP"},
      {"Common Horizontal Bar", 220, 60, 4, "draw_text 180 0 GAP"},
      {"Common Horizontal Bar", 220, 60, 1, "draw_text 10 0 GAP"},
      {"Common Vertical Bar", 60, 220, 4, "draw_text 0 125 GAP"},
      {"Common Vertical Bar", 60, 220, 2, "draw_text 0 210 GAP"},
      {"Common Vertical Bar", 60, 220, 1, "draw_text 0 40 GAP"},
  };
  for (auto& c : cases) {
    Bar b(c.handler, c.w, c.h, "render_title=GAP,title_alignment=" + std::to_string(c.align));
    ASSERT_TRUE(b.h);
    EXPECT_EQ(b.h->count_op(c.text), 1) << c.handler << " " << c.align;
  }
}

TEST(VerticalBar, BlocksStepDownTheTrack) {
  Bar b("Common Vertical Bar", 60, 220, "color_bar=1");
  ASSERT_TRUE(b.h);
  b.value(50);
  EXPECT_EQ(b.blits(), 45);
  EXPECT_EQ(b.h->count_op("draw_fill 0 0 45 13 0x002c2c2c"), 5);
  EXPECT_EQ(b.h->count_op("add_translation 7 190"), 1);
}

}  // namespace

namespace {

// Values and arguments that are not finite numbers: every widget keeps drawing,
// the bar's blocks and the gauges' needles show the start of the scale.
TEST(Bars, ValuesThatAreNotFiniteNumbers) {
  Bar b("Common Horizontal Bar", 220, 60, "color_bar=1,upper_limit=1,upper_value=80");
  ASSERT_TRUE(b.h);
  // The two blocks of the upper area have no colour selector and are passed over.
  b.value(NAN);
  EXPECT_EQ(b.fills(k_dark), 8);
  b.value(INFINITY);
  EXPECT_EQ(b.blits(), 72);
  b.value(-INFINITY);
  EXPECT_EQ(b.fills(k_dark), 8);
}

TEST(Bars, FilledVerticalBarWithAnInfiniteRange) {
  Bar v("Common Vertical Bar", 60, 220, "color_bar=1,style=1,value_max=inf,orientation=1");
  ASSERT_TRUE(v.h);
  v.value(NAN);
  v.value(5);
  EXPECT_TRUE(v.h->settle());
}

}  // namespace
