// Engine log (levels, prefix, writer chain, system-log fallback) and the data
// format notation (sizes, comparison, conversions, argument maps).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gui/engine/tests/test_support.h"

using wox_test::LevelGuard;
using wox_test::LogCapture;

namespace {

// Receives what the log hands to test_writer, as (level, text) pairs in order of arrival. It is
// reached through the user pointer given to gr_register_log_cb, so it has to live as long as an
// application that logs into it.
struct WriterLog {
  std::vector<std::pair<int, std::string>> lines;
};

void test_writer(gr_application_t*, int level, const char* text, void* user) {
  ((WriterLog*)user)->lines.push_back({level, text});
}

// A bare application object: enough for the log, which reads only the level
// pointer, the writer and the start time.
struct BareApp {
  // Value-initialised, so fields the constructor does not set are zero or null.
  gr_application_t app{};
  WriterLog log;
  BareApp() {
    app.log_level = &g_debug_log_level;
    app.start_time = gr_snapshot_time();
    // The application keeps a pointer to this object's log, so a BareApp must stay where it was
    // built: in a copy, app would still write into the first object's log.
    gr_register_log_cb(&app, test_writer, &log, nullptr);
  }
};

TEST(EngineLog, LevelFilterAndPrefix) {
  LevelGuard lg(1);
  BareApp a;
  gre_app_log(&a.app, 2, "dropped");
  gre_app_log(&a.app, 1, "warn");
  gre_app_log(&a.app, 0, "err");
  gre_app_log(&a.app, -1, "raw %d", 5);
  // Level 1 lets through 1, 0 and -1 and drops 2, so three of the four calls arrive. This has to
  // be an ASSERT because the next lines index into the vector.
  ASSERT_EQ(3u, a.log.lines.size());
  EXPECT_EQ(0u, a.log.lines[0].second.find("WARN   ["));
  EXPECT_EQ(0u, a.log.lines[1].second.find("ERROR  ["));
  EXPECT_EQ("raw 5", a.log.lines[2].second);
  // Raises the shared level far enough for a level 12 message to pass. That level has no name such
  // as WARN, so its prefix carries the number.
  gr_application_debug(nullptr, 0, 12, 0);
  gre_app_log(&a.app, 12, "x");
  ASSERT_EQ(4u, a.log.lines.size());
  EXPECT_EQ(0u, a.log.lines[3].second.find("LOG-12 ["));
  std::string longline(100, 'y');
  gre_app_log(&a.app, 0, "%s", longline.c_str());
  EXPECT_NE(std::string::npos, a.log.lines.back().second.find(longline));  // written whole
}

TEST(EngineLog, ElapsedTimeFromManualClock) {
  // The manual clock must be in place before BareApp is built, because the constructor takes the
  // start time from it. The advance of 65004 ms then shows as 65.004 in the prefix.
  gr_clock_use_manual(1000LL * 1000000LL);
  BareApp a;
  gr_clock_manual_advance_ms(65004);
  gre_app_log(&a.app, 0, "abc");
  // Reset ahead of the ASSERT, which returns from the test on failure and would otherwise leave
  // later tests on the manual clock.
  gr_clock_set(nullptr);
  ASSERT_EQ(1u, a.log.lines.size());
  EXPECT_EQ("ERROR  [65.004]:abc", a.log.lines[0].second);
}

TEST(EngineLog, SystemLogFallbackAndWriterChain) {
  LevelGuard lg(3);
  LogCapture cap;
  gre_app_log(nullptr, 3, "no app %s", "%s%n");  // the text is never used as a format
  auto lines = cap.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0x96, lines[0].prio);
  EXPECT_NE(std::string::npos, lines[0].text.find("no app %s%n"));
  struct Case {
    int level, prio;
  } prios[] = {{0, 0x93}, {1, 0x94}, {2, 0x95}, {3, 0x96}, {4, 0x97}, {9, 0x97}, {-1, 0x97}};
  // The priority is 0x93 plus the level, capped at 0x97: level 2 gives 0x95 and level 9 gives
  // 0x97. The negative level, used for raw text, lands on 0x97 too.
  for (auto& c : prios) EXPECT_EQ(c.prio, gre_log_syslog_prio(c.level)) << c.level;

  gr_application_t app{};
  app.log_level = &g_debug_log_level;
  app.log_writer = gre_default_log_writer;
  WriterLog w;
  // Starts out non-null so that the null check below proves the call stored the earlier writer's
  // user pointer.
  void* prev_user = (void*)1;
  gr_log_writer_t prev = gr_register_log_cb(&app, test_writer, &w, &prev_user);
  EXPECT_EQ((gr_log_writer_t)gre_default_log_writer, prev);
  EXPECT_EQ(nullptr, prev_user);
  gre_app_log(&app, 2, "to writer");
  EXPECT_EQ(1u, w.lines.size());
  // Still the one line from the call without an application: the registered writer took the place
  // of the default one, so "to writer" did not also go to the system log.
  EXPECT_EQ(1u, cap.lines().size());
}

TEST(EngineLog, FormatReturnsNeededLength) {
  char buf[8];
  va_list ap;
  // Wraps the va_list function in a variadic call. Level -1 asks for no prefix, so the returned
  // length is that of the text alone.
  auto call = [&](const char* fmt, ...) {
    va_start(ap, fmt);
    int n = gre_log_format(buf, sizeof buf, nullptr, -1, fmt, ap);
    va_end(ap);
    return n;
  };
  // As with snprintf, the result is the full length without the NUL, 11 here, while the 8-byte
  // buffer keeps 7 characters and a NUL.
  EXPECT_EQ(11, call("%s", "hello world"));
  EXPECT_STREQ("hello w", buf);
}

TEST(Format, Sizes) {
  int unit = -1;
  // Four fields of 4 bytes give 16, and the unit reported is the 4-byte element size.
  EXPECT_EQ(16, gr_format_calculate_size_and_unit("4s1 x 4s1 y 4u1 width 4u1 height", nullptr, -1, &unit));
  EXPECT_EQ(4, unit);
  EXPECT_EQ(4, gr_format_calculate_size("1s0", "abc"));
  char data[8] = {7, 0, 0, 0, 'a', 'b', 0, 0};
  // A text field is measured in the data, including its NUL: 4 bytes for id plus 'a', 'b' and NUL
  // make 7, so the eighth byte is not counted.
  EXPECT_EQ(7, gr_format_calculate_size("4u1 id 1s0 name", data));
  EXPECT_EQ(5, gr_format_calculate_size_and_unit("1s0", "abcdefg", 5, nullptr));  // no NUL within 5
  EXPECT_EQ(0, gr_format_calculate_size(nullptr, nullptr));
  EXPECT_EQ(0, gr_format_calculate_size("", nullptr));
  EXPECT_EQ(4, gr_format_calculate_size_and_unit("4u1 a 4u1 b", nullptr, 4, nullptr));  // clipped
  EXPECT_EQ(0, gr_format_calculate_size("1s0", nullptr));
}

// Field names do not count. The result is 0 when size, type and repeat count agree field by field
// and -1 otherwise, also when one side has an extra field. A null format equals an empty one.
TEST(Format, CompareLooksAtSizeTypeAndCount) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"4f1 a", "4s1 b", -1}, {"4f1 a", "2s1 b", -1}, {"4u1 a 4u1 b", "4u1 a", -1},
      {"4s1 a", "4s1 b", 0},  {"1s0", "1s0 name", 0}, {"4s2 x", "4s1 x", -1},
      {nullptr, "", 0},       {"4s12 x", "4s12 y", 0}, {"4s12 x", "4s13 y", -1},
  };
  for (auto& c : cases) EXPECT_EQ(c.result, gr_format_compare(c.a, c.b)) << c.a << " vs " << (c.b ? c.b : "");
}

// Copies the value out of a converted block and frees the block, which the caller owns. The
// pointer must not be null, so cases that expect a refusal compare the pointer directly instead.
template <typename T>
T take(void* p) {
  T v;
  memcpy(&v, p, sizeof v);
  free(p);
  return v;
}

TEST(Format, TextToValue) {
  EXPECT_EQ(16, take<uint16_t>(gr_format_str_to_type("2u1", "0x10")));
  EXPECT_EQ(16, take<int32_t>(gr_format_str_to_type("4s1", "0x10")));
  EXPECT_FLOAT_EQ(16.0f, take<float>(gr_format_str_to_type("4f1", "0x10")));
  EXPECT_EQ(-5, take<int64_t>(gr_format_str_to_type("8s1", "-5")));
  EXPECT_EQ(8, take<int32_t>(gr_format_str_to_type("4s1", "010")));  // octal
  char* t = (char*)gr_format_str_to_type("1s0", "text");
  EXPECT_STREQ("text", t);
  free(t);
  // Text converts to a single value here: a count of 2, an 8-byte float and an unknown type letter
  // are each refused with null.
  EXPECT_EQ(nullptr, gr_format_str_to_type("4s2", "1"));
  EXPECT_EQ(nullptr, gr_format_str_to_type("8f1", "1"));
  EXPECT_EQ(nullptr, gr_format_str_to_type("4x1", "1"));
}

TEST(Format, ValueToValue) {
  float f;
  f = 2.5f;
  // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  EXPECT_EQ(3, take<int32_t>(gr_format_type_to_type("4f1", "4s1", &f)));
  f = -2.5f;
  EXPECT_EQ(-3, take<int32_t>(gr_format_type_to_type("4f1", "4s1", &f)));
  f = 2.0f;
  EXPECT_EQ(2, take<int32_t>(gr_format_type_to_type("4f1", "4s1", &f)));
  f = -1.7f;
  EXPECT_EQ(0u, take<uint32_t>(gr_format_type_to_type("4f1", "4u1", &f)));
  // Narrowing saturates, NaN gives 0.
  f = 1e10f;
  EXPECT_EQ(INT32_MAX, take<int32_t>(gr_format_type_to_type("4f1", "4s1", &f)));
  EXPECT_EQ(127, take<int8_t>(gr_format_type_to_type("4f1", "1s1", &f)));
  EXPECT_EQ(65535, take<uint16_t>(gr_format_type_to_type("4f1", "2u1", &f)));
  f = -1e10f;
  EXPECT_EQ(INT32_MIN, take<int32_t>(gr_format_type_to_type("4f1", "4s1", &f)));
  f = std::nanf("");
  EXPECT_EQ(0, take<int32_t>(gr_format_type_to_type("4f1", "4s1", &f)));
  EXPECT_EQ(0u, take<uint32_t>(gr_format_type_to_type("4f1", "4u1", &f)));

  int8_t m1 = -1;
  char* t = (char*)gr_format_type_to_type("1s1", "1s0", &m1);
  EXPECT_STREQ("-1", t);
  free(t);
  EXPECT_EQ(-1, take<int32_t>(gr_format_type_to_type("1s1", "4s1", &m1)));
  // Integer to integer keeps the low bits, so -1 becomes 65535 in two unsigned bytes. A negative
  // float going to an unsigned target gives 0 instead, as tested above.
  EXPECT_EQ(65535, take<uint16_t>(gr_format_type_to_type("1s1", "2u1", &m1)));
  uint8_t u255 = 255;
  t = (char*)gr_format_type_to_type("1u1", "1s0", &u255);
  EXPECT_STREQ("255", t);
  free(t);
  EXPECT_EQ(255, take<int32_t>(gr_format_type_to_type("1u1", "4s1", &u255)));
  int32_t i = 7;
  EXPECT_FLOAT_EQ(7.0f, take<float>(gr_format_type_to_type("4s1", "4f1", &i)));
  EXPECT_EQ(nullptr, gr_format_type_to_type("4s1", "4s1", nullptr));
  // A converted block has room for the target's count and is zero-filled.
  int32_t* two = (int32_t*)gr_format_type_to_type("4s1", "4s2", &i);
  ASSERT_NE(nullptr, two);
  EXPECT_EQ(7, two[0]);
  EXPECT_EQ(0, two[1]);
  free(two);
  // A text source of known length is read only within it.
  char raw[4] = {'1', '2', '3', '4'};
  // Two bytes of "1234" are offered and there is no NUL, so the number is 12. The next line offers
  // the same 2 bytes for a 4-byte integer, which is too short and gives null.
  EXPECT_EQ(12, take<int32_t>(gr_format_type_to_type_len("1s0", "4s1", raw, 2)));
  EXPECT_EQ(nullptr, gr_format_type_to_type_len("4s1", "4s1", raw, 2));
}

TEST(Format, MakeIntAndFloat) {
  int32_t v = 0;
  float f = 0;
  EXPECT_EQ(0, gr_format_make_int("1s0", "0x20", &v));
  EXPECT_EQ(32, v);
  EXPECT_EQ(-1, gr_format_make_int("1s0", "abc", &v));
  int16_t s16 = -3;
  EXPECT_EQ(0, gr_format_make_int("2s1", &s16, &v));
  EXPECT_EQ(-3, v);
  uint16_t u16 = 65535;
  EXPECT_EQ(0, gr_format_make_int("2u1", &u16, &v));
  EXPECT_EQ(65535, v);
  float neg = -4.0f;
  // A negative float comes out as 0 here, unlike the 4f1 to 4s1 conversion above, which keeps the
  // sign.
  EXPECT_EQ(0, gr_format_make_int("4f1", &neg, &v));
  EXPECT_EQ(0, v);
  EXPECT_EQ(-1, gr_format_make_int("4s2", &v, &v));
  EXPECT_EQ(0, gr_format_make_int("4s1", &v, nullptr));
  EXPECT_EQ(0, gr_format_make_float("1s0", "2.5", &f));
  EXPECT_FLOAT_EQ(2.5f, f);
  EXPECT_EQ(0, gr_format_make_float("1s0", "0x10", &f));
  EXPECT_FLOAT_EQ(16.0f, f);
  EXPECT_EQ(-1, gr_format_make_float("1s0", "zz", &f));
  int64_t big = -9;
  EXPECT_EQ(0, gr_format_make_float("8s1", &big, &f));
  EXPECT_FLOAT_EQ(-9.0f, f);
  EXPECT_EQ(-1, gr_format_make_float("8f1", &big, &f));
}

TEST(Format, MultiTouchLayout) {
  // 4 bytes of timestamp, 2 of point count, then six arrays of three 2-byte values: 4 + 2 + 6 * 3
  // * 2 = 42.
  EXPECT_EQ(42, gr_mt_get_event_data_size(3));
  std::vector<uint8_t> data(42, 0);
  int16_t n = 3;
  // The point count sits right behind the 4-byte timestamp.
  memcpy(data.data() + 4, &n, 2);
  // The value 10 * a + p differs for each pair, so a mix-up of array and point would show: array
  // 4, point 2 holds 42.
  for (int a = 0; a < 6; ++a)
    for (int p = 0; p < 3; ++p) gr_mt_set_point_element(data.data(), (int16_t)(10 * a + p), a, p);
  uint16_t out[6];
  gr_mt_get_point_data(out, data.data(), 2);
  for (int a = 0; a < 6; ++a) EXPECT_EQ(10 * a + 2, out[a]);
  // Index 3 is one past the last of three points. The output still holds the values of point 2, so
  // the zeros prove it was overwritten.
  gr_mt_get_point_data(out, data.data(), 3);
  for (int a = 0; a < 6; ++a) EXPECT_EQ(0, out[a]);
  char* fmt = gr_mt_get_event_fmt_string(nullptr, 3);
  EXPECT_STREQ("4u1 timestamp 2s1 npoints 2s3 x 2s3 y 2s3 z 2s3 id 2s3 state 2s3 spare", fmt);
  EXPECT_EQ(42, gr_format_calculate_size(fmt, nullptr));
  free(fmt);
}

}  // namespace
