// The four gauges in a GUI application on the memory render manager: recorded
// image, text and attribute operations, and every arc and line call seen through
// the drawing observer, for worked examples with literal numbers.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "gui/harness/harness.h"
#include "gui/widgets/gauges/gauges.h"
#include "gui/widgets/widgets.h"


using gui_harness::Harness;
using gui_harness::Options;

namespace {

// Held for each push to, copy of or clearing of the recordings below, and for g_chunk_log further
// down. Tests read through the copying accessors of Gauges, or take this lock themselves when they
// index g_points.
std::mutex g_lock;
std::vector<gauge_draw_call_t> g_calls;
// Entry i belongs to g_calls[i]. Each line takes four floats in the order x1, y1, x2, y2, so p[0]
// is the first start x and p[3] the first end y.
std::vector<std::vector<float>> g_points;
std::vector<float> g_rotations;
// The render manager's own draw_enable, saved by the Gauges constructor before record_enable takes
// its place. It must be set before the first render, because record_enable calls it without a
// check.
int (*g_draw_enable)(gr_rendermgr_t*, int, void*, int) = nullptr;

void observe(const gauge_draw_call_t* c, void*) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.push_back(*c);
  // The struct copy in g_calls keeps only the pointer to the points, so the floats are copied here
  // while the call is running. A call without points pushes an empty vector, which keeps both
  // lists at the same index.
  g_points.emplace_back(c->points ? std::vector<float>(c->points, c->points + 4 * c->count) : std::vector<float>());
}

// Stands in for the render manager's draw_enable: it notes the rotation angle and then passes the
// call on unchanged, so the drawing and the return value stay those of the real function. A null
// value is passed on but not recorded, as there is no float to read.
int record_enable(gr_rendermgr_t* r, int attr, void* value, int size) {
  if (attr == 3 && value) {
    std::lock_guard<std::mutex> g(g_lock);
    g_rotations.push_back(*(float*)value);
  }
  return g_draw_enable(r, attr, value, size);
}

// One image per line: path, width, height and colour. The sizes come back in the expected
// draw_image operations, for example the needle of 10 by 87, so a change here must be matched
// there.
const char* k_images =
    "images/ClassicGauge/white_bg_large.png 440 440 0xff303030\n"
    "images/ClassicGauge/red_bg_large.png 440 440 0xff500000\n"
    "images/ClassicGauge/green_bg_large.png 440 440 0xff005000\n"
    "images/ClassicGauge/white_bg_small.png 240 240 0xff303030\n"
    "images/ClassicGauge/needle_large.png 10 87 0xffff0000\n"
    "images/ClassicGauge/needle_small.png 32 115 0xffff0000\n"
    "images/ModernGauge/needle_large.png 110 6 0xffff8000\n"
    "images/ModernGauge/needle_cw.png 58 103 0xffff8000\n"
    "images/ModernGauge/needle_ccw.png 58 103 0xffff8000\n";

// A temporary application directory with the model, the image list and a font file. It lives as
// long as the object, so whatever reads from the directory has to be gone before the destructor
// removes it.
struct Bundle {
  std::string dir;
  Bundle(const std::string& controls, const std::string& data) {
    char tmpl[] = "/tmp/wox_gauges_XXXXXX";
    dir = mkdtemp(tmpl);
    // The stream is a temporary that closes at the end of the statement, so the model is written
    // out in full before Harness::create opens the directory.
    std::ofstream(dir + "/app.gapp") << "<model version=\"2.0\"><dimension width=\"800\" height=\"480\"/>" << data
                                     << "<layers><layer name=\"L\" width=\"800\" height=\"480\">" << controls
                                     << "</layer></layers><screens><screen name=\"main\" default=\"1\">"
                                        "<instance layer=\"L\"/></screen></screens></model>";
    std::ofstream(dir + "/images.lst") << k_images;
    (void)!system(("mkdir -p '" + dir + "/fonts'").c_str());
    // The content is just a word, not font data. Label positions expected by the tests come from
    // the fixed character sizes of the synthetic font.
    std::ofstream(dir + "/fonts/CPMono_v07 Plain.otf") << "font";
  }
  ~Bundle() { (void)!system(("rm -rf " + dir).c_str()); }
};

// Builds the XML of one square control. The name comes from x and y, so two controls at one
// position would share a name. The arguments go into an XML attribute as they are, so a caller has
// to write < as &lt;. Unless told otherwise the value follows the variable v.
std::string control(const std::string& handler, int x, int y, int size, const std::string& args,
                    const std::string& dyn = "value=${app:v}") {
  return "<control name=\"g" + std::to_string(x) + "_" + std::to_string(y) + "\" x=\"" + std::to_string(x) +
         "\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(size) + "\" height=\"" +
         std::to_string(size) + "\"><render handler=\"" + handler + "\" static-args=\"" + args +
         "\" dynamic-args=\"" + dyn + "\"/></control>";
}

// The first render shows 50, the middle of the usual range 0 to 100, so the literal angles for an
// untouched gauge are those of half the span.
const char* k_data = "<data key=\"v\" value=\"50\" format=\"4f1\"/><data key=\"sel\" value=\"1\" format=\"4s1\"/>";

// Runs one application per test. When the constructor returns, the recordings hold the first
// render; a test then calls clear(), changes a variable and looks at what the next render added.
struct Gauges {
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<Harness> h;
  Gauges(const std::string& controls, const std::string& data = k_data, int fail_allocs = 0) {
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_calls.clear();
      g_points.clear();
      g_rotations.clear();
    }
    gauge_set_draw_observer(observe, nullptr);
    bundle = std::make_unique<Bundle>(controls, data);
    Options o;
    // Creation and start are kept apart so that draw_enable can be replaced and the allocation
    // failure armed before anything is rendered. With an immediate start the first rotation would
    // be missed.
    o.start = false;
    std::string err;
    h = Harness::create(bundle->dir, o, &err);
    EXPECT_TRUE(h) << err;
    // A constructor cannot report failure to the test, so h stays null here and each test checks
    // g.h before using it.
    if (!h) return;
    g_draw_enable = h->render()->draw_enable;
    h->render()->draw_enable = record_enable;
    // Has to come before start(), since the first render is the one that builds the tick tables.
    // The default of 0 lets all allocations through.
    gauge_fail_tick_alloc(fail_allocs);
    h->start();
    EXPECT_TRUE(h->settle());
  }
  ~Gauges() {
    // The application goes first, while the observer is still set and the bundle's directory still
    // exists; the members are destroyed only after this body.
    h.reset();
    gauge_set_draw_observer(nullptr, nullptr);
  }
  // Returns copies, so a test can go on comparing after the lock is released. The points pointer
  // in a copy must not be followed; the coordinates are in g_points.
  std::vector<gauge_draw_call_t> arcs() {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<gauge_draw_call_t> out;
    for (auto& c : g_calls)
      if (c.kind == 0) out.push_back(c);
    return out;
  }
  // An entry is one draw call, which can carry many lines of one colour. The size therefore counts
  // batches, and the number of lines is in count.
  std::vector<gauge_draw_call_t> lines() {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<gauge_draw_call_t> out;
    for (auto& c : g_calls)
      if (c.kind == 1) out.push_back(c);
    return out;
  }
  std::vector<float> rotations() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_rotations;
  }
  // Empties the drawing recordings and the harness operations together, so that counts after it
  // cover only later renders.
  void clear() {
    std::lock_guard<std::mutex> g(g_lock);
    g_calls.clear();
    g_points.clear();
    g_rotations.clear();
    h->clear_ops();
  }
  // Writes v as the four-byte float its format 4f1 declares, then waits for the application to
  // settle. Setting the value already held leads to no new drawing.
  void set_value(float v) {
    h->set_data("v", "4f1", &v, 4);
    EXPECT_TRUE(h->settle());
  }
};

struct Arc {
  float cx, cy, radius;
  uint32_t colour;
  float start, end;
  uint32_t width, alpha;
};

// Angles get a tolerance because they are computed in float, while colour, width and alpha must
// match exactly. The flags are the same for all arcs and so are not part of Arc.
void expect_arc(const gauge_draw_call_t& c, const Arc& a, const char* what) {
  EXPECT_FLOAT_EQ(c.cx, a.cx) << what;
  EXPECT_FLOAT_EQ(c.cy, a.cy) << what;
  EXPECT_FLOAT_EQ(c.radius, a.radius) << what;
  EXPECT_EQ(c.colour, a.colour) << what;
  EXPECT_EQ(c.flags, 4u) << what;
  EXPECT_NEAR(c.start, a.start, 1e-3) << what;
  EXPECT_NEAR(c.end, a.end, 1e-3) << what;
  EXPECT_EQ(c.width, a.width) << what;
  EXPECT_EQ(c.alpha, a.alpha) << what;
}

// The drawn angle is angle_start plus 90, so the scale runs from 135 to 405 degrees and value 50
// sits at 270. Five subsections in each gap of 50 put a line at every 10 units. Tests add further
// arguments at the end, starting with a comma.
const std::string k_classic_args =
    "angle_start=45,angle_span=270,value_min=0,value_max=100,color_gauge=1,lower_gauge=2,upper_gauge=5,"
    "tick_pos=1,ticks=;0;0|;50;50|;100;100,subsections=5,color_tick=0xffffff,upper_tick=0xff0000,"
    "upper_limit=1,upper_value=80";

TEST(ClassicGauge, LargeAt440DrawsBackgroundArcTicksAndNeedle) {
  Gauges g(control("Classic Gauge Large", 0, 0, 440, k_classic_args));
  ASSERT_TRUE(g.h);
  EXPECT_EQ(g.h->count_op("draw_image 0.0 0.0 440 440 centre 0.0 0.0"), 1);
  // The corner plus the centre offset gives the pivot: 215 + 5 = 220 and 320 - 100 = 220, the
  // middle of the control. Unrotated, the image lies below the pivot and so points to 90 degrees,
  // which is why the rotation is the value's angle minus 90.
  EXPECT_EQ(g.h->count_op("draw_image 215.0 320.0 10 87 centre 5.0 -100.0"), 1);
  ASSERT_EQ(g.rotations().size(), 1u);
  EXPECT_FLOAT_EQ(g.rotations()[0], 270.0f - 90.0f);
  auto arcs = g.arcs();
  ASSERT_EQ(arcs.size(), 1u);
  expect_arc(arcs[0], {220, 220, 194.5f, 0x808080, 135, 270, 2, 255}, "progress");
  // 11 lines: 8 in area 1, the lines at 80, 90 and 100 in area 2.
  auto lines = g.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].count, 8);
  EXPECT_EQ(lines[0].colour, 0xffffffu);
  EXPECT_EQ(lines[1].count, 3);
  EXPECT_EQ(lines[1].colour, 0xff0000u);
  EXPECT_FLOAT_EQ(lines[0].line_width, 2.0f);
  // Tick 0 at 135 degrees from radius 195 to 210 about (220, 220).
  std::vector<float> p;
  {
    std::lock_guard<std::mutex> l(g_lock);
    // Index 0 is the progress arc, recorded without points; the first batch of lines follows it at
    // index 1.
    p = g_points[1];
  }
  EXPECT_NEAR(p[0], 220 + 195 * cosf(135 * 0.017453292f), 1e-3);
  EXPECT_NEAR(p[3], 220 + 210 * sinf(135 * 0.017453292f), 1e-3);
  // Three labels in font size 16 at radius 180; the synthetic font is 8 pixels a
  // character and 16 high: "50" at the top sits at (220 - 8, 40 - 16).
  EXPECT_EQ(g.h->count_op("draw_text"), 3);
  EXPECT_EQ(g.h->count_op("draw_text 212 24 50"), 1);
}

TEST(ClassicGauge, SmallAt240GeometryAndColour) {
  Gauges g(control("Classic Gauge Small", 100, 50, 240,
                   "angle_start=0,angle_span=360,value_min=0,value_max=100,color_gauge=1"));
  ASSERT_TRUE(g.h);
  EXPECT_EQ(g.h->count_op("draw_image 100.0 50.0 240 240 centre 0.0 0.0"), 1);
  // The pivot is the control's position plus half its size: 204 + 16 = 100 + 120 = 220 across and
  // 147 + 23 = 50 + 120 = 170 down.
  EXPECT_EQ(g.h->count_op("draw_image 204.0 147.0 32 115 centre 16.0 23.0"), 1);
  auto arcs = g.arcs();
  ASSERT_EQ(arcs.size(), 1u);
  expect_arc(arcs[0], {220, 170, 90, 0x4D4D4D, 90, 270, 2, 255}, "progress");
  EXPECT_EQ(g.lines().size(), 0u);  // tick_pos 0: no scale
}

// Values above the range show one degree into the scale (136) and values below it one degree
// before the start (134). Zero and NaN land on the start angle itself, so there is no arc to draw,
// yet the needle is still drawn.
TEST(ClassicGauge, OutOfRangeValuesAndTheMinimum) {
  struct Case {
    float v;
    int arcs;
    float end;
  } cases[] = {{150, 1, 136}, {-5, 1, 134}, {0, 0, 0}, {NAN, 0, 0}, {100, 1, 405}};
  Gauges g(control("Classic Gauge Large", 0, 0, 440, k_classic_args));
  ASSERT_TRUE(g.h);
  // Each case differs from the value before it. A repeated value would not be drawn again, and the
  // check for one rotation would fail.
  for (auto& c : cases) {
    g.clear();
    g.set_value(c.v);
    auto arcs = g.arcs();
    ASSERT_EQ((int)arcs.size(), c.arcs) << c.v;
    if (c.arcs) {
      EXPECT_NEAR(arcs[0].end, c.end, 1e-3) << c.v;
    }
    ASSERT_EQ(g.rotations().size(), 1u) << c.v;
  }
}

TEST(ClassicGauge, ImagesAreKeptForValuesAndMadeForNewAreasAndSelectors) {
  Gauges g(control("Classic Gauge Large", 0, 0, 440, k_classic_args, "value=${app:v},color_gauge=${app:sel}"));
  ASSERT_TRUE(g.h);
  // The background of the current area and the needle; the backgrounds of other areas wait until
  // the value first enters them.
  EXPECT_EQ(g.h->count_op("image_create"), 2);
  g.clear();
  g.set_value(60);
  EXPECT_EQ(g.h->count_op("image_create"), 0);
  EXPECT_EQ(g.h->count_op("draw_image"), 2);
  g.clear();
  g.set_value(90);  // area 2 for the first time: its background
  EXPECT_EQ(g.h->count_op("image_create"), 1);
  EXPECT_EQ(g.h->count_op("image_create " + g.bundle->dir + "/images/ClassicGauge/green_bg_large.png"), 1);
  // Goes back to area 1, where color_gauge picks the background. In area 2 upper_gauge would be in
  // charge and the red image would not be asked for.
  g.set_value(50);
  g.clear();
  int32_t sel = 2;
  g.h->set_data("sel", "4s1", &sel, 4);
  ASSERT_TRUE(g.h->settle());
  // The white and green backgrounds and the needle, the three images made so far: a changed
  // selector drops them all, not just the one in view.
  EXPECT_EQ(g.h->count_op("image_free"), 3);
  EXPECT_EQ(g.h->count_op("image_create " + g.bundle->dir + "/images/ClassicGauge/red_bg_large.png"), 1);
  // Selector 0 in the current area: nothing is drawn, at every render.
  sel = 0;
  // The value changes from 40 to 41 so that the second round renders too; with the same value it
  // would draw nothing anyway and prove nothing.
  for (int i = 0; i < 2; i++) {
    g.clear();
    g.h->set_data("sel", "4s1", &sel, 4);
    g.set_value(40.0f + (float)i);
    EXPECT_EQ(g.h->count_op("draw_image"), 0);
  }
}

TEST(ClassicGauge, AlphaZeroRotationAndOutsideTheClipDrawNothing) {
  // An offset or a size beyond the engine's 16-bit coordinates counts as outside.
  const char* extra[] = {",alpha=0", ",rotation=10", ",x=2147483000", ",width=4000000000"};
  for (const char* x : extra) {
    Gauges g(control("Classic Gauge Large", 0, 0, 440, k_classic_args + x));
    ASSERT_TRUE(g.h);
    EXPECT_EQ(g.h->count_op("draw_image"), 0) << x;
    EXPECT_EQ(g.arcs().size(), 0u) << x;
  }
  // The layer is 800 pixels wide, so an offset of 900 puts the whole gauge past its right edge.
  Gauges g(control("Classic Gauge Large", 0, 0, 440, k_classic_args + ",x=900"));
  ASSERT_TRUE(g.h);
  EXPECT_EQ(g.h->count_op("draw_image"), 0);
}

TEST(ClassicGauge, TickModeOneDrawsLinesWithoutLabels) {
  Gauges g(control("Classic Gauge Large", 0, 0, 440, k_classic_args + ",tick_mode=1"));
  ASSERT_TRUE(g.h);
  EXPECT_EQ(g.lines().size(), 2u);
  EXPECT_EQ(g.h->count_op("draw_text"), 0);
}

// The template's value marker is escaped for the XML attribute. With one decimal and the percent
// sign after it, the value 50 reads "50.0%".
const std::string k_modern_args =
    "angle_start=45,angle_span=270,value_min=0,value_max=100,color_gauge=0x00ff00,color_text=0xffffff,"
    "text=&lt;channel value&gt;%,decimals=1,font_size=20,ticks=;0;0|;100;100,color_tick=0xffffff";

TEST(ModernGauge, LargeAt440ArcsNeedleAndText) {
  Gauges g(control("Modern Gauge Large", 0, 0, 440, k_modern_args));
  ASSERT_TRUE(g.h);
  auto arcs = g.arcs();
  ASSERT_EQ(arcs.size(), 4u);
  // Track and value arc share the circle: 495 is the same direction as the start at 135, and the
  // track runs back from there to the value's angle. It so covers the unused scale and the gap at
  // the bottom, but not the value arc.
  expect_arc(arcs[0], {220, 220, 180, 0x121212, 135 + 360, 270, 55, 160}, "track");
  expect_arc(arcs[1], {220, 220, 180, 0x00ff00, 135, 270, 55, 255}, "value");
  expect_arc(arcs[2], {220, 220, 185, 0xffffff, 135, 270, 2, 255}, "edge");
  expect_arc(arcs[3], {220, 220, 158.5f, 0x000000, 0, 360, 33, 38}, "shadow");
  EXPECT_EQ(g.h->count_op("draw_image 295.0 217.0 110 6 centre -75.5 2.5"), 1);
  ASSERT_EQ(g.rotations().size(), 1u);
  // This needle image points right when unrotated, so the value's angle is used as it is, without
  // the 90 degrees the classic needle takes off.
  EXPECT_FLOAT_EQ(g.rotations()[0], 270.0f);
  // Ticks from radius 185 to 195.
  std::vector<float> p;
  {
    std::lock_guard<std::mutex> l(g_lock);
    // The modern gauge draws its ticks before the arcs, so they are at index 0 here.
    p = g_points[0];
  }
  EXPECT_NEAR(p[0], 220 + 185 * cosf(135 * 0.017453292f), 1e-3);
  EXPECT_NEAR(p[2], 220 + 195 * cosf(135 * 0.017453292f), 1e-3);
  // "50.0%" in a box inset 95 (250 wide): right-aligned, 10 px a character.
  EXPECT_EQ(g.h->count_op("draw_text 295 210 50.0%"), 1);
}

// Here 250 is held at the end of the scale, 405, and -3 at its start, 135, unlike the classic
// gauge with its one degree outside. The text is made from the unlimited value.
TEST(ModernGauge, ValueLimitedForNeedleAndArcsButNotForTheText) {
  Gauges g(control("Modern Gauge Large", 0, 0, 440, k_modern_args + ",alignment=1"));
  ASSERT_TRUE(g.h);
  g.clear();
  g.set_value(250);
  auto arcs = g.arcs();
  ASSERT_EQ(arcs.size(), 4u);
  EXPECT_NEAR(arcs[1].end, 405, 1e-3);
  EXPECT_EQ(g.h->count_op("draw_text 95 210 250.0%"), 1);
  g.clear();
  g.set_value(-3);
  arcs = g.arcs();
  ASSERT_EQ(arcs.size(), 2u);  // a full track and the shadow, no value arc or edge
  expect_arc(arcs[0], {220, 220, 180, 0x121212, 495, 135, 55, 160}, "track");
  EXPECT_EQ(g.h->count_op("draw_text 95 210 -3.0%"), 1);
}

// A text argument that was never given keeps the gauge blank, even after a new value arrives. An
// empty text counts as given: all four arcs appear and only the text operation is missing.
TEST(ModernGauge, WithoutTextNothingIsDrawnAndAnEmptyTextIsValid) {
  {
    Gauges g(control("Modern Gauge Large", 0, 0, 440, "value_min=0,value_max=100,angle_span=270"));
    ASSERT_TRUE(g.h);
    EXPECT_EQ(g.arcs().size(), 0u);
    g.set_value(20);
    EXPECT_EQ(g.arcs().size(), 0u);
    EXPECT_EQ(g.h->count_op("draw_image"), 0);
  }
  Gauges g(control("Modern Gauge Large", 0, 0, 440, "value_min=0,value_max=100,angle_span=270,text="));
  ASSERT_TRUE(g.h);
  EXPECT_EQ(g.arcs().size(), 4u);
  EXPECT_EQ(g.h->count_op("draw_text"), 0);
}

TEST(ModernGauge, SmallAt240ClockwiseAndCounterClockwise) {
  {
    Gauges g(control("Modern Gauge Small", 0, 0, 240,
                     "angle_start=45,angle_span=270,value_min=0,value_max=300,color_gauge=0xff,"
                     "text=&lt;channel value&gt; km/h,font_size=20,alignment=2"));
    ASSERT_TRUE(g.h);
    auto arcs = g.arcs();
    ASSERT_EQ(arcs.size(), 4u);
    // Value 50 of 300 is a sixth of the span: 135 + 45 = 180.
    float theta = 135 + 50.0f * 270 / 300;
    expect_arc(arcs[0], {120, 120, 115, 0x121212, 495, theta, 35, 160}, "track");
    expect_arc(arcs[1], {120, 120, 115, 0xff, 135, theta, 35, 255}, "value");
    expect_arc(arcs[2], {120, 120, 115, 0x121212, 495, 405, 35, 255}, "gap cover");
    expect_arc(arcs[3], {120, 120, 101, 0x000000, 0, 360, 21, 38}, "shadow");
    EXPECT_EQ(g.h->count_op("draw_image 176.0 18.9 58 103 centre -56.5 100.6"), 1);
    EXPECT_EQ(g.h->count_op("image_create " + g.bundle->dir + "/images/ModernGauge/needle_cw.png"), 1);
    // "50 km/h" (7 characters, 70 px) centred in the 160-pixel box inset 40.
    EXPECT_EQ(g.h->count_op("draw_text 85 110 50 km/h"), 1);
  }
  {
    Gauges g(control("Modern Gauge Small", 0, 0, 240,
                     "angle_start=45,angle_span=-270,value_min=0,value_max=100,text=x"));
    ASSERT_TRUE(g.h);
    EXPECT_EQ(g.h->count_op("image_create " + g.bundle->dir + "/images/ModernGauge/needle_ccw.png"), 1);
    EXPECT_EQ(g.h->count_op("draw_image 176.0 118.1 58 103 centre -56.5 1.9"), 1);
    auto arcs = g.arcs();
    ASSERT_GE(arcs.size(), 1u);
    // With a negative span the track wraps the other way round, so a full turn is taken off the
    // start instead of added.
    EXPECT_NEAR(arcs[0].start, 135 - 360, 1e-3);
  }
  Gauges g(control("Modern Gauge Small", 0, 0, 240, "angle_start=45,angle_span=360,value_min=0,value_max=100,text=x"));
  ASSERT_TRUE(g.h);
  auto arcs = g.arcs();
  ASSERT_EQ(arcs.size(), 3u);  // a full scale leaves no gap to cover
  EXPECT_EQ(arcs[2].alpha, 38u);
}

// The engine parses every argument of every control again for each render pass: a
// pass for a variable the gauge does not show, or the value it already holds, draws
// no gauge again; a new value does.
TEST(Gauges, AnUnchangedGaugeIsNotDrawnAgain) {
  const char* kinds[][2] = {
      {"Classic Gauge Large", "angle_start=45,angle_span=270,value_min=0,value_max=100,color_gauge=1,ticks=;0;0|;100;100"},
      {"Classic Gauge Small", "angle_start=45,angle_span=270,value_min=0,value_max=100,color_gauge=1"},
      {"Modern Gauge Large", "angle_start=45,angle_span=270,value_min=0,value_max=100,text=x"},
      {"Modern Gauge Small", "angle_start=45,angle_span=270,value_min=0,value_max=100,text=x"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k[0]);
    Gauges g(control(k[0], 0, 0, 240, k[1]));
    ASSERT_TRUE(g.h);
    // Makes sure the first render drew something; otherwise the empty lists below would pass
    // without meaning anything.
    ASSERT_FALSE(g.arcs().empty());
    g.clear();
    // No control here is bound to sel, so this pass brings the gauge nothing new. The next step
    // sends 50, which v already holds.
    g.h->set_s32("sel", 2);
    ASSERT_TRUE(g.h->settle());
    g.set_value(50);
    EXPECT_TRUE(g.arcs().empty());
    EXPECT_EQ(g.h->count_op("draw_image"), 0);
    g.set_value(60);
    EXPECT_FALSE(g.arcs().empty());
  }
}

// The same arguments draw four arcs at 440, so it is the size of 80 alone that leaves the gauge
// blank.
TEST(ModernGauge, TooSmallForTheMarginDrawsNothing) {
  Gauges g(control("Modern Gauge Large", 0, 0, 80, k_modern_args));
  ASSERT_TRUE(g.h);
  EXPECT_EQ(g.arcs().size(), 0u);
  EXPECT_EQ(g.h->count_op("draw_image"), 0);
}

std::vector<std::string> g_chunk_log;
void on_chunk_log(int prio, const char* text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_chunk_log.push_back(std::to_string(prio) + " " + text);
}

// Copied bytewise so that no offset needs alignment. The offset is not checked: it must leave four
// bytes, and 72 is the last that fits in the 76-byte chunk.
void put_f32(std::vector<uint8_t>& b, int off, float f) { memcpy(&b[(size_t)off], &f, 4); }
void put_u32(std::vector<uint8_t>& b, int off, uint32_t u) { memcpy(&b[(size_t)off], &u, 4); }

// A chunk of the expected 76 bytes sets the whole scale without other arguments; one of 80 bytes
// is refused with a log line and leaves the arguments in force.
TEST(ClassicGauge, ConfigurationChunkAppliedOrRejectedBySize) {
  std::vector<uint8_t> g_chunk(76, 0);
  bindata_test_clear();
  bindata_test_set_resource(7, ";0;0|;100;100");
  wg::set_chunk_log_hook(on_chunk_log);
  put_u32(g_chunk, 8, 7);   // ticks from resource 7
  g_chunk[13] = 1;          // tick_pos
  put_u32(g_chunk, 20, 1);  // color_gauge white
  put_f32(g_chunk, 60, 0);  // angle_start (user)
  put_f32(g_chunk, 64, 180);
  put_f32(g_chunk, 72, 100);
  bindata_test_set_chunk(0, g_chunk.data(), (int)g_chunk.size());
  {
    Gauges g(control("Classic Gauge Large", 0, 0, 440, "cfg=1"));
    ASSERT_TRUE(g.h);
    auto arcs = g.arcs();
    ASSERT_EQ(arcs.size(), 1u);
    EXPECT_NEAR(arcs[0].start, 90, 1e-3);
    // The start of 0 is drawn at 90, and value 50 of 0 to 100 is half the span of 180: 90 + 90 =
    // 180.
    EXPECT_NEAR(arcs[0].end, 180, 1e-3);
    EXPECT_EQ(g.lines().size(), 1u);  // both ticks from the resource text
  }
  g_chunk.assign(80, 0);
  // Registered anew because growing the vector from 76 to 80 bytes can move its buffer, and
  // because the size has changed.
  bindata_test_set_chunk(0, g_chunk.data(), (int)g_chunk.size());
  {
    Gauges g(control("Classic Gauge Large", 0, 0, 440, k_classic_args + ",cfg=1"));
    ASSERT_TRUE(g.h);
    auto arcs = g.arcs();
    ASSERT_EQ(arcs.size(), 1u);
    EXPECT_NEAR(arcs[0].start, 135, 1e-3);  // the arguments stay
  }
  {
    std::lock_guard<std::mutex> l(g_lock);
    // One message over both runs: the chunk with the right size logs nothing.
    ASSERT_EQ(g_chunk_log.size(), 1u);
    EXPECT_EQ(g_chunk_log[0], "146 Classic Gauge Large: cfg(0) size not matching! 80 != 76");
  }
  wg::set_chunk_log_hook(nullptr);
  bindata_test_clear();
}

}  // namespace

namespace {

// A gauge may well draw no arc for such input; the test only demands that the arcs it does draw
// have finite numbers. Nothing is cleared in between, so the check covers the first render as well
// as those for NaN and infinity.
TEST(Gauges, ArgumentsThatAreNotFiniteNumbersDrawNothingUndefined) {
  const char* handlers[] = {"Classic Gauge Large", "Modern Gauge Large", "Modern Gauge Small"};
  const char* bad[] = {"angle_span=nan", "value_min=-inf,value_max=inf", "angle_start=inf", "value_max=nan"};
  for (const char* h : handlers) {
    for (const char* a : bad) {
      Gauges g(control(h, 0, 0, 240, std::string("color_gauge=1,text=x,ticks=;0;0|;50;50,") + a));
      ASSERT_TRUE(g.h) << h << " " << a;
      g.set_value(NAN);
      g.set_value(INFINITY);
      for (auto& c : g.arcs()) {
        EXPECT_TRUE(isfinite(c.start) && isfinite(c.end) && isfinite(c.radius)) << h << " " << a;
      }
    }
  }
}

}  // namespace

namespace {

// One failure is armed, so the first render logs it and draws nothing, and the next one builds the
// table. The argument string serves all three handlers, with color_gauge for the gauges and
// color_bar for the bar.
TEST(Gauges, ATickTableThatCannotBeAllocatedIsRetriedAtTheNextRender) {
  const char* handlers[] = {"Classic Gauge Large", "Modern Gauge Large", "Common Horizontal Bar"};
  for (const char* name : handlers) {
    Gauges g(control(name, 0, 0, 440, "ticks=;0;0|;100;100,value_min=0,value_max=100,text=x,color_gauge=1,color_bar=1"),
             k_data, 1);
    ASSERT_TRUE(g.h);
    EXPECT_EQ(g.h->count_log(std::string(name) + ": Failed to allocate tick memory!"), 1) << name;
    EXPECT_EQ(g.h->count_op("draw_image"), 0) << name;
    EXPECT_EQ(g.h->count_op("draw_fill"), 0) << name;
    g.clear();
    // A new value is needed to bring about the second render, as an unchanged one would not draw
    // again.
    g.set_value(70);
    // The two counts are added so that one check suits both kinds of control, whether they draw
    // with images or fills.
    EXPECT_GT(g.h->count_op("draw_image") + g.h->count_op("draw_fill"), 0) << name;
  }
  gauge_fail_tick_alloc(0);
}

}  // namespace

namespace {

TEST(ClassicGauge, AMissingFontSkipsOnlyTheLabels) {
  Gauges g(control("Classic Gauge Large", 0, 0, 440, k_classic_args + ",font=fonts/nosuch.otf"));
  ASSERT_TRUE(g.h);
  // At least one, because the message may come again if the font is looked up more than once.
  EXPECT_GE(g.h->count_log("Classic Gauge Large: Couldn't get font reference fonts/nosuch.otf"), 1);
  EXPECT_EQ(g.h->count_op("draw_text"), 0);
  // Two batches of lines, one arc and the needle at its usual place are the same as in the test
  // with a font; only the three labels are gone.
  EXPECT_EQ(g.lines().size(), 2u);
  EXPECT_EQ(g.arcs().size(), 1u);
  EXPECT_EQ(g.h->count_op("draw_image 215.0 320.0 10 87 centre 5.0 -100.0"), 1);
}

}  // namespace
