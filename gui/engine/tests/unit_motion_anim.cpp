// Animation records and tweens: values computed here from the easing formulas (not
// by the engine's code), the records' task lists, and the model's animations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "gui/engine/motion/motion.h"
#include "gui/engine/tests/test_support.h"

namespace {

struct TweenApp {
  gr_application_t* app;
  TweenApp() {
    app = gr_application_create_args(wox_test::mini_model("screen s default").c_str(), GR_SOURCE_TEXT, nullptr, 0);
  }
  ~TweenApp() { gr_application_free(app); }
  const gr_tween_t* tween(const char* name) {
    return (const gr_tween_t*)app->managers->model->animation_tween_get(app->managers->model, name);
  }
};

float p5(float s) { return s * s * s * s * s; }

TEST(Tween, BuiltinValuesAgainstTheirFormulas) {
  TweenApp t;
  ASSERT_NE(nullptr, t.app);
  struct Case {
    const char* rate;
    int32_t time;
    float from, to;
    int32_t d;
    float want;
  };
  const Case cases[] = {
      {"easein", 0, 100, 0, 1000, 100.0f},
      {"easein", 500, 100, 0, 1000, 100.0f - 100.0f * p5(0.5f)},
      {"easein", 1000, 100, 0, 1000, 0.0f},
      {"easein", 250, 0, 100, 1000, 100.0f * p5(0.25f)},
      {"easein", 250, -50, 50, 1000, 100.0f * p5(0.25f) - 50.0f},  // the same range shifted
      {"easeout", 250, 0, 100, 1000, 100.0f * (p5(0.25f - 1.0f) + 1.0f)},
      {"easeout", 250, -50, 50, 1000, 100.0f * (p5(0.25f - 1.0f) + 1.0f) - 50.0f},
      {"linear", 300, 0, 100, 1000, 30.0f},
      {"linear", 300, -50, 50, 1000, -20.0f},
      // easeinout halves 1001 to 500: at 250 it is half the way of the first half
      {"easeinout", 250, 0, 100, 1001, 100.0f * p5(0.5f) * 0.5f},
      {"easeinout", 750, 0, 100, 1001, 100.0f * (p5(1.5f - 2.0f) + 2.0f) * 0.5f},
      {"bounce", 200, 0, 100, 1000, 100.0f * 7.5625f * 0.2f * 0.2f},
      {"bounce", 1000, 0, 100, 1000, 100.0f},
      {"bounce", 1000, 30, 10, 1000, 10.0f},
      // durations of 0 or less give the end value; d = 1 still has a half of 1 ms
      {"easein", 5, 10, 20, 0, 20.0f},
      {"easeinout", 0, 10, 20, 1, 10.0f},
      {"linear", 3, 10, 20, -5, 20.0f},
  };
  for (const Case& c : cases) {
    const gr_tween_t* tw = t.tween(c.rate);
    ASSERT_NE(nullptr, tw) << c.rate;
    EXPECT_NEAR(c.want, gr_animation_tween(c.time, c.from, c.to, c.d, tw), 1e-3)
        << c.rate << " t=" << c.time << " d=" << c.d;
  }
  EXPECT_EQ(0.0f, gr_animation_tween(1000, 100, 0, 1000, t.tween("easein")));  // exactly the end
  // bounce never leaves its range
  for (int32_t ms = 0; ms <= 1000; ms += 7) {
    float v = gr_animation_tween(ms, 20, 80, 1000, t.tween("bounce"));
    EXPECT_GE(v, 20.0f);
    EXPECT_LE(v, 80.0f);
  }
  // the registry's order of the built-ins does not matter to lookups; the defaults
  EXPECT_STREQ("linear", gr_tween_find(t.app, "nosuch")->name);
  EXPECT_STREQ("bounce", gr_tween_find(t.app, "bounce")->name);
}

TEST(Tween, BezierRateOfTheDiagonalIsLinearAndNothingNonFiniteEscapes) {
  gr_bezier_data_t diag = {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  gr_tween_t rate = {"diag", gr_tween_cubic_bezier, &diag, 0};
  for (int32_t ms = 0; ms <= 400; ms += 23) {
    // the solver stops within 1 / (d x 0.2) of the curve's x
    EXPECT_NEAR(ms / 4.0f, gr_animation_tween(ms, 0, 100, 400, &rate), 100.0f / (400 * 0.2f)) << ms;
  }
  EXPECT_EQ(1, diag.computed);
  // an ease curve lies below the diagonal early and above it late
  gr_bezier_data_t ease = {0.42f, 0, 0.58f, 1, 0, 0, 0, 0, 0, 0, 0};
  gr_tween_t er = {"ease", gr_tween_cubic_bezier, &ease, 0};
  EXPECT_LT(gr_animation_tween(200, 0, 100, 1000, &er), 20.0f);
  EXPECT_GT(gr_animation_tween(800, 0, 100, 1000, &er), 80.0f);
  // d = 0 makes the solver's epsilon infinite: the end value, never NaN
  EXPECT_EQ(100.0f, gr_animation_tween(0, 0, 100, 0, &er));
  EXPECT_EQ(100.0f, gr_tween_cubic_bezier(5, 0, 100, 0, &ease));
  // a curve with absurd control points may not give NaN to the callers
  gr_bezier_data_t wild = {1e30f, -1e30f, -1e30f, 1e30f, 0, 0, 0, 0, 0, 0, 0};
  gr_tween_t wr = {"wild", gr_tween_cubic_bezier, &wild, 0};
  for (int32_t ms : {0, 1, 500, 999}) EXPECT_TRUE(std::isfinite(gr_animation_tween(ms, 0, 100, 1000, &wr))) << ms;
}

TEST(Animation, TasksByKindAndOtherKindsRefused) {
  gr_animation_t* a = gr_animation_create(nullptr, "a", 0, "100", nullptr, 0);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1, a->fps);
  EXPECT_EQ(1000, a->period);
  for (int kind : {GR_TASK_STEP, GR_TASK_STEP, GR_TASK_START, 3, -1}) {
    gr_animation_task_t* t = gr_animation_task_create(nullptr, "k", kind);
    ASSERT_NE(nullptr, t);
    if (gr_animation_add_task(a, t) != 0) gr_animation_task_free(t);
  }
  EXPECT_EQ(1, gr_darray_size(a->tasks[GR_TASK_START]));
  EXPECT_EQ(2, gr_darray_size(a->tasks[GR_TASK_STEP]));
  EXPECT_EQ(nullptr, a->tasks[GR_TASK_END]);
  gr_animation_free(a);
}

TEST(Animation, ModelAnimationsWithTasksFpsInheritanceAndDuplicates) {
  wox_test::LogCapture cap;
  wox_test::LevelGuard level(1);
  std::string text =
      "<model version='1.0'><dimension width='10' height='10'/>"
      "<animations>"
      "<animation name='first'><step key='k' to='1'/></animation>"  // no fps before it: dropped
      "<animation name='a' fps='30' duration='200'>"
      "<end key='e' to='9'/><start key='s' from='1' to='2' todelta='5'/><step key='n'/><step to='3'/>"
      "<step key='d' todelta='4' rate='bounce' offset='10' duration='50' format='2s1'/></animation>"
      "<animation name='b'><start key='x' to='1'/></animation>"  // 30 fps from a
      "<animation name='b' fps='10'/>"                            // replaces the first b
      "</animations></model>";
  gr_application_t* app = gr_application_create_args(text.c_str(), GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  EXPECT_EQ(nullptr, gr_application_find_animation(app, "first"));
  auto* a = (gr_animation_t*)gr_application_find_animation(app, "a");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(30, a->fps);
  EXPECT_EQ(33, a->period);
  ASSERT_EQ(1, gr_darray_size(a->tasks[GR_TASK_START]));
  ASSERT_EQ(1, gr_darray_size(a->tasks[GR_TASK_STEP]));
  ASSERT_EQ(1, gr_darray_size(a->tasks[GR_TASK_END]));
  auto* s = *(gr_animation_task_t**)gr_darray_item(a->tasks[GR_TASK_START], 0);
  EXPECT_STREQ("2", s->to);
  EXPECT_EQ(nullptr, s->todelta);  // "to" wins
  EXPECT_STREQ("200", s->duration);
  EXPECT_STREQ("4s1", s->format);
  auto* d = *(gr_animation_task_t**)gr_darray_item(a->tasks[GR_TASK_STEP], 0);
  EXPECT_STREQ("4", d->todelta);
  EXPECT_STREQ("bounce", d->rate);
  EXPECT_STREQ("10", d->offset);
  EXPECT_STREQ("50", d->duration);
  EXPECT_STREQ("2s1", d->format);
  auto* b = (gr_animation_t*)gr_application_find_animation(app, "b");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(10, b->fps);
  EXPECT_TRUE(cap.has("Duplicate animation names [b] detected"));
  gr_application_free(app);
}

}  // namespace
