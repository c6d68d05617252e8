// The scale model: tick text, the value-to-angle mapping, the limit areas and the
// value text, with worked examples in literal numbers.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "gui/widgets/gauges/gauges.h"

namespace {

struct LogCapture {
  gr_application_t app{};
  int32_t level = 9;
  std::vector<std::pair<int, std::string>> lines;
  LogCapture() {
    app.log_level = &level;
    app.log_writer = [](gr_application_t*, int lvl, const char* text, void* user) {
      ((LogCapture*)user)->lines.emplace_back(lvl, text);
    };
    app.log_user = this;
  }
  int count(const std::string& part) const {
    int n = 0;
    for (auto& l : lines) n += l.second.find(part) != std::string::npos;
    return n;
  }
};

// A classic large gauge at 440: centre 220, ticks from 195 to 210.
gauge_geom_t classic_geom() { return {220.0f, 195.0f, 210.0f, 195.0f, 202.5f, 180.0f}; }

gauge_scale_cfg_t cfg_of(const char* ticks, float user_start, float span, float lo, float hi) {
  gauge_scale_cfg_t c{};
  c.ticks = ticks;
  c.angle_start = user_start + 90.0f;
  c.angle_span = span;
  c.value_min = lo;
  c.value_max = hi;
  return c;
}

struct Scale {
  gauge_scale_t s{};
  gauge_tick_t scratch[GAUGE_MAX_TICKS];
  LogCapture log;
  int build(const gauge_scale_cfg_t& c, int within = 1) {
    gauge_update_limits(&s, &c, within);
    gauge_geom_t g = classic_geom();
    int rc = gauge_update_tick_data(&s, &c, &g, scratch, &log.app, "Classic Gauge Large: ");
    gauge_update_num_points_in_area(&s, &c);
    return rc;
  }
  ~Scale() { gauge_free_ticks(&s); }
};

std::vector<std::string> split_all(const char* text, const char* sep) {
  std::vector<std::string> out;
  std::string buf = text;
  char* save = nullptr;
  for (char* t = strtok_r_empty_token_safe(&buf[0], sep, &save); t; t = strtok_r_empty_token_safe(nullptr, sep, &save))
    out.emplace_back(t);
  return out;
}

TEST(GaugeTickText, SplitKeepsEmptyTokensButNotATrailingSeparator) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"a|b", {"a", "b"}},
      {"|a", {"", "a"}},
      {"a||b", {"a", "", "b"}},
      {"a|", {"a"}},
      {"", {}},
      {";0;0", {"", "0", "0"}},
  };
  for (auto& c : cases) EXPECT_EQ(split_all(c.text, c.text[0] == ';' ? ";" : "|"), c.want) << c.text;
}

TEST(GaugeMapping, LinearAnglesFollowStartAndSpan) {
  struct Case {
    float start, span, v, want;
  } cases[] = {
      {0, 270, 0, 90},        // user 0: straight down
      {45, 270, 0, 135},      // lower left
      {45, 270, 50, 270},     // top
      {45, 270, 100, 405},    // lower right
      {45, -270, 100, -135},  // counter-clockwise
      {45, 270, 101, 136},    // above the range: one degree into the scale
      {45, 270, -1, 134},     // below: one degree before the start
      {45, -270, 101, 134},
      {45, -270, -1, 136},
      {45, 270, NAN, 135},    // not a number shows as the start
  };
  for (auto& c : cases) {
    Scale sc;
    auto cfg = cfg_of(nullptr, c.start, c.span, 0, 100);
    ASSERT_EQ(sc.build(cfg), 0);
    EXPECT_FLOAT_EQ(gauge_find_angle_of_value(&sc.s, &cfg, c.v), c.want) << c.start << " " << c.span << " " << c.v;
  }
}

TEST(GaugeMapping, PiecewiseThroughTicksAndOwnAnglesWithMode4) {
  // Ticks at 0 -> 0 deg, 10 -> 135 deg, 100 -> 270 deg from the start (user 45).
  const char* t = "0;0;0|135;10;10|270;100;100";
  struct Case {
    uint8_t mode;
    const char* ticks;
    float lo, v, want;
  } cases[] = {
      {3, t, 0, 5, 135 + 67.5f},
      {3, t, 0, 10, 270},
      {3, t, 0, 55, 337.5f},
      {3, "135;10;10|270;100;100", 0, 5, 135 + 67.5f},  // leading range from value_min
      {3, nullptr, 0, 50, 270},                          // no ticks: linear
      {4, t, 0, 10, 135 + 27},                           // own angles, linear mapping
  };
  for (auto& c : cases) {
    Scale sc;
    auto cfg = cfg_of(c.ticks, 45, 270, c.lo, 100);
    cfg.tick_mode = c.mode;
    ASSERT_EQ(sc.build(cfg), 0);
    EXPECT_NEAR(gauge_find_angle_of_value(&sc.s, &cfg, c.v), c.want, 1e-3) << (int)c.mode << " " << c.v;
  }
  // Mode 4 draws the tick at its own angle: tick 10 sits 135 degrees in.
  Scale sc;
  auto cfg = cfg_of(t, 45, 270, 0, 100);
  cfg.tick_mode = 4;
  ASSERT_EQ(sc.build(cfg), 0);
  EXPECT_NEAR(sc.s.ticks[1].angle, 270, 1e-3);
}

TEST(GaugeTicks, SortedDeduplicatedFilteredAndCounted) {
  struct Case {
    const char* text;
    std::vector<float> values;
    std::vector<std::string> labels;
  } cases[] = {
      {";0;0|;100;100|;50;50", {0, 50, 100}, {"0", "50", "100"}},
      {";50;first|;50;second", {50}, {"first"}},
      {";0;a||;100;b", {0, 100}, {"a", "b"}},          // a pair of "|": an empty tick
      {";-1;x|;101;y|;20;z", {20}, {"z"}},             // outside the range: dropped
      {"30|;40;k", {40}, {"k"}},                       // no value field: dropped
      {";nan;n|;60;m", {60}, {"m"}},                   // not a number: dropped
      {";10", {10}, {""}},                             // no label
  };
  for (auto& c : cases) {
    Scale sc;
    auto cfg = cfg_of(c.text, 45, 270, 0, 100);
    ASSERT_EQ(sc.build(cfg), 0) << c.text;
    ASSERT_EQ(sc.s.tick_count, (int)c.values.size()) << c.text;
    for (int i = 0; i < sc.s.tick_count; i++) {
      EXPECT_EQ(sc.s.ticks[i].value, c.values[i]) << c.text;
      EXPECT_EQ(sc.s.ticks[i].label ? sc.s.ticks[i].label : "", c.labels[i]) << c.text;
    }
  }
}

TEST(GaugeTicks, MoreThanFiftyKeepsTheFirstFiftyAndWarnsOnce) {
  std::string text;
  for (int i = 0; i < 51; i++) text += ";" + std::to_string(i) + ";" + std::to_string(i) + "|";
  Scale sc;
  auto cfg = cfg_of(text.c_str(), 0, 300, 0, 100);
  ASSERT_EQ(sc.build(cfg), 0);
  EXPECT_EQ(sc.s.tick_count, 50);
  EXPECT_EQ(sc.s.ticks[49].value, 49);
  ASSERT_EQ(sc.log.count("Classic Gauge Large: More than 50 ticks are not supported!"), 1);
  EXPECT_EQ(sc.log.lines[0].first, 1);
}

TEST(GaugeTicks, LinesGeometryAndMinorTicksPerGap) {
  struct Case {
    uint8_t sub;
    int lines;
  } cases[] = {{0, 3}, {1, 3}, {4, 9}, {5, 11}};
  for (auto& c : cases) {
    Scale sc;
    auto cfg = cfg_of(";0;0|;50;50|;100;100", 0, 360, 0, 100);
    cfg.subsections = c.sub;
    ASSERT_EQ(sc.build(cfg), 0);
    EXPECT_EQ(sc.s.lines_per_area[0] + sc.s.lines_per_area[1] + sc.s.lines_per_area[2], c.lines) << (int)c.sub;
  }
  // Start 0 (down): tick 0 runs from (220, 415) to (220, 430); a minor line is shorter.
  Scale sc;
  auto cfg = cfg_of(";0;0|;100;100", 0, 90, 0, 100);
  cfg.subsections = 2;
  ASSERT_EQ(sc.build(cfg), 0);
  gauge_line_t* l = sc.s.lines;
  EXPECT_NEAR(l[0].x1, 220, 1e-3);
  EXPECT_NEAR(l[0].y1, 415, 1e-3);
  EXPECT_NEAR(l[0].y2, 430, 1e-3);
  // Minor at 135 deg: radius 195 to 202.5.
  EXPECT_NEAR(l[1].x1, 220 + 195 * cosf(135 * 0.017453292f), 1e-3);
  EXPECT_NEAR(l[1].x2, 220 + 202.5f * cosf(135 * 0.017453292f), 1e-3);
  // End at 180 deg: to the left.
  EXPECT_NEAR(l[2].x2, 10, 1e-3);
}

TEST(GaugeAreas, LinesCountedPerAreaAndLimitsByGaugeKind) {
  // Ticks 0, 50, 100 with 5 subsections and the upper limit at 80: lines at 80, 90,
  // 100 are in area 2.
  Scale sc;
  auto cfg = cfg_of(";0;0|;50;50|;100;100", 0, 270, 0, 100);
  cfg.subsections = 5;
  cfg.upper_limit = 1;
  cfg.upper_value = 80;
  ASSERT_EQ(sc.build(cfg), 0);
  EXPECT_EQ(sc.s.lines_per_area[0], 0);
  EXPECT_EQ(sc.s.lines_per_area[1], 8);
  EXPECT_EQ(sc.s.lines_per_area[2], 3);

  // A lower limit below value_min: the classic rule ignores it, the modern one not.
  auto low = cfg_of(nullptr, 0, 270, 10, 100);
  low.lower_limit = 1;
  low.lower_value = 5;
  gauge_scale_t s{};
  gauge_update_limits(&s, &low, 1);
  EXPECT_EQ(gauge_update_color_area(&s, &low, 1, 5), 1);
  gauge_update_limits(&s, &low, 0);
  EXPECT_EQ(gauge_update_color_area(&s, &low, 1, 5), 0);
}

TEST(GaugeAreas, HysteresisDelaysLeavingALimitArea) {
  auto cfg = cfg_of(nullptr, 0, 270, 0, 200);
  cfg.upper_limit = 1;
  cfg.upper_value = 100;
  cfg.upper_hyst = 5;
  cfg.lower_limit = 1;
  cfg.lower_value = 20;
  cfg.lower_hyst = 2;
  gauge_scale_t s{};
  gauge_update_limits(&s, &cfg, 0);
  struct Step {
    float v;
    int want;
  } steps[] = {{50, 1},  {100, 2}, {97, 2},  {95, 2}, {94.9f, 1}, {NAN, 1}, {100, 2}, {NAN, 2},
               {20, 0},  {21, 0},  {22, 0},  {NAN, 0}, {22.5f, 1}, {150, 2}, {10, 0}};
  int area = 0;
  for (auto& st : steps) {
    area = gauge_update_color_area(&s, &cfg, area, st.v);
    EXPECT_EQ(area, st.want) << st.v;
  }
  // Both limits off: state 1 for everything, also from the start state 0.
  auto off = cfg_of(nullptr, 0, 270, 0, 200);
  gauge_update_limits(&s, &off, 0);
  EXPECT_EQ(gauge_update_color_area(&s, &off, 0, NAN), 1);
  EXPECT_EQ(gauge_update_color_area(&s, &off, 2, 1000), 1);
}

TEST(GaugeValueText, FormatBuiltFromTheTemplate) {
  struct Case {
    const char* text;
    unsigned decimals;
    float value;
    const char* want;
  } cases[] = {
      {"<channel value>%", 1, 42.25f, "42.2%"},
      {"<channel value> km/h", 0, 87.6f, "88 km/h"},
      {"<channel value><channel value>", 0, 1.5f, "2<channel value>"},
      {"100% <channel value>", 0, 3, "100% 3"},
      {"<channel value>", 200, 1, "1.000000000"},  // decimals limited to 9
      {"<channel value>abcdefghijklmnopqrstuvwxyz", 0, 7, "7abcdefghijklmnopq"},
      {"", 0, 1, ""},
      {"no value %d", 0, 1, "no value %d"},
  };
  for (auto& c : cases) {
    char* f = gauge_build_format(c.text, c.decimals);
    ASSERT_NE(f, nullptr) << c.text;
    char buf[20];
    int n = gauge_format_value(buf, f, c.value);
    EXPECT_STREQ(buf, c.want) << c.text;
    EXPECT_EQ(n, (int)strlen(c.want));
    free(f);
  }
  EXPECT_EQ(gauge_build_format(nullptr, 0), nullptr);
}

TEST(GaugeWidth, LineWidthConversionIsDefinedForEveryFloat) {
  EXPECT_EQ(gauge_width_u32(55.9f), 55u);
  EXPECT_EQ(gauge_width_u32(-3.0f), 0u);
  EXPECT_EQ(gauge_width_u32(NAN), 0u);
  EXPECT_EQ(gauge_width_u32(INFINITY), 0xFFFFFF00u);
}

}  // namespace
