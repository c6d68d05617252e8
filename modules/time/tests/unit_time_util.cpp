// Time bases and calendar conversions; the conversions are checked against libc's
// timegm/gmtime_r wherever both define the result.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "modules/time/time_util.h"
#include "platform/rtos/rtos.h"

namespace {

// Checks the time tables, the two calendar conversions, the time difference and the stopwatch,
// with libc as the reference where it defines the result. Dates are built with D, or with fromTm
// from libc's broken-down time, and compared as text from str, so a failure prints both dates. The
// calendar tests go from the tables to a round trip of each day, then to hand-picked edges and
// pseudo-random overflowing fields. conv_date_to_time rewrites the date it is given, so the tests
// with overflowing dates pass a copy and inspect that copy afterwards.
timeDate_t D(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return timeDate_t{(uint16_t)y, (uint16_t)mo, (uint16_t)d, (uint16_t)h, (uint16_t)mi, (uint16_t)s, (uint16_t)ms};
}

// Seven 16-bit fields take at most 35 digits plus 6 separators, so 64 bytes also hold the
// out-of-range dates of the tests.
std::string str(const timeDate_t& d) {
  char b[64];
  snprintf(b, sizeof(b), "%04u-%02u-%02u %02u:%02u:%02u.%03u", d.year, d.month, d.day, d.hour, d.minute, d.second,
           d.millisecond);
  return b;
}

// struct tm counts years from 1900 and months from 0, and has no milliseconds, so those come
// separately.
timeDate_t fromTm(const struct tm& tm, int ms) {
  return D(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

TEST(TimeTables, AgreeWithTimegm) {
  for (int i = 0; i < 130; i++) {
    struct tm tm {};
    tm.tm_year = 70 + i;
    tm.tm_mday = 1;
    ASSERT_EQ((time_t)secs_since_1970_begin_of_year[i], timegm(&tm)) << i;
  }
  // The slot after 2099 holds an all-ones end marker and not the start of 2100, which would be
  // 4102444800.
  EXPECT_EQ(secs_since_1970_begin_of_year[130], 0xFFFFFFFFu);
  for (int leap = 0; leap < 2; leap++) {
    int year = leap ? 2024 : 2023;
    EXPECT_EQ(month_to_secs[leap][0], 0u);
    EXPECT_EQ(month_to_secs[leap][12], 0xFFFFFFFFu);
    EXPECT_EQ(days_in_month[leap][0], 0);
    for (int m = 1; m <= 12; m++) {
      struct tm a {}, b {};
      a.tm_year = b.tm_year = year - 1900;
      a.tm_mday = b.tm_mday = 1;
      // tm_mon counts from 0, so m names the month after month m. For m = 12 timegm carries into
      // January of the next year, which gives December its length below.
      b.tm_mon = m;  // start of the next month
      time_t start = timegm(&a);
      // Slot 12 is the end marker checked above, not a number of seconds.
      if (m <= 11) {
        EXPECT_EQ((time_t)month_to_secs[leap][m], timegm(&b) - start) << m;
      }
      a.tm_mon = m - 1;
      EXPECT_EQ(days_in_month[leap][m] * 86400, timegm(&b) - timegm(&a)) << m;
    }
  }
}

TEST(TimeLeapYear, GregorianRule) {
  struct {
    uint16_t y;
    // 1900 and 2100 divide by 100 but not by 400 and are common years; 2000 and 2400 divide by 400
    // and are leap years.
    uint8_t leap;
  } cases[] = {{1970, 0}, {1972, 1}, {1900, 0}, {2000, 1}, {2100, 0}, {2400, 1}, {2023, 0}, {2024, 1}};
  for (auto& c : cases) EXPECT_EQ(check_if_leap_year(c.y), c.leap) << c.y;
}

// Every day from 1970 to 2099 at a time of day that moves from day to day, both ways.
TEST(TimeCalendar, EveryDayAgreesWithLibc) {
  const int64_t days = (TIME_END_SECONDS) / 86400;
  for (int64_t day = 0; day < days; day++) {
    // Day 1 is tested at 7919 s, 02:11:59. As 7919 shares no factor with 86400 and there are fewer
    // days than that, no time of day comes up twice.
    int64_t secs = day * 86400 + (day * 7919) % 86400;
    // The 123456 ns lie below a millisecond and cannot be held by the date, so the way back must
    // yield whole milliseconds only.
    struct timespec t {
      (time_t)secs, (long)((day % 1000) * 1000000 + 123456)
    };
    struct tm tm;
    time_t tt = (time_t)secs;
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    timeDate_t d;
    ASSERT_EQ(conv_time_to_date(&t, &d), 1) << secs;
    timeDate_t want = fromTm(tm, (int)(day % 1000));
    ASSERT_EQ(str(d), str(want)) << secs;
    struct timespec back {};
    ASSERT_EQ(conv_date_to_time(&d, &back), 1) << str(d);
    ASSERT_EQ(back.tv_sec, (time_t)secs);
    ASSERT_EQ(back.tv_nsec, (long)((day % 1000) * 1000000));
    ASSERT_EQ(str(d), str(want)) << "a valid date is left as it is";
  }
}

TEST(TimeCalendar, EdgesOfTimeToDate) {
  struct {
    int64_t sec;
    long nsec;
    uint8_t ok;
    const char* date;
  } cases[] = {
      {0, 0, 1, "1970-01-01 00:00:00.000"},
      {951825600, 0, 1, "2000-02-29 12:00:00.000"},
      {4102444799, 999999999, 1, "2099-12-31 23:59:59.999"},
      {4102444800, 0, 0, nullptr},
      {0, 1000000000, 0, nullptr},
      {-1, 0, 0, nullptr},
      {0, -1, 0, nullptr},
  };
  for (auto& c : cases) {
    struct timespec t {
      (time_t)c.sec, c.nsec
    };
    timeDate_t d{};
    ASSERT_EQ(conv_time_to_date(&t, &d), c.ok) << c.sec;
    if (c.ok) {
      EXPECT_EQ(str(d), c.date);
    }
  }
  timeDate_t d;
  struct timespec t {};
  EXPECT_EQ(conv_time_to_date(nullptr, &d), 0);
  EXPECT_EQ(conv_time_to_date(&t, nullptr), 0);
}

// Dates outside the plain calendar: the caller's structure is normalised in place.
TEST(TimeCalendar, NormalisationRules) {
  // Day 92 of November 2020 loses 30 days for November and 31 for December, which leaves 31
  // January 2021. A null text marks a date that must be refused.
  struct {
    timeDate_t in;
    uint8_t ok;
    const char* normalised;
  } cases[] = {
      {D(2019, 14, 1), 1, "2020-02-01 00:00:00.000"},
      {D(2021, 2, 29), 1, "2021-03-01 00:00:00.000"},
      {D(2020, 12, 32), 1, "2021-01-01 00:00:00.000"},
      {D(2020, 1, 1, 0, 0, 90), 1, "2020-01-01 00:01:30.000"},
      {D(2019, 24, 1), 1, "2020-12-01 00:00:00.000"},  // a multiple of 12 is December
      {D(2019, 36, 31), 1, "2021-12-31 00:00:00.000"},
      {D(2019, 12, 1), 1, "2019-12-01 00:00:00.000"},
      {D(2019, 13, 1), 1, "2020-01-01 00:00:00.000"},
      {D(2020, 0, 15), 1, "2020-01-15 00:00:00.000"},  // month 0 is January of that year
      {D(2020, 11, 92), 1, "2021-01-31 00:00:00.000"},  // day carry passes December
      {D(2020, 1, 0, 24), 1, "2020-01-01 00:00:00.000"},  // the hours carry before day 0 is checked
      {D(2020, 3, 1, 0, 0, 0, 61500), 1, "2020-03-01 00:01:01.500"},
      {D(2099, 12, 31, 23, 59, 59, 999), 1, "2099-12-31 23:59:59.999"},
      {D(1970, 1, 1), 1, "1970-01-01 00:00:00.000"},
      {D(2020, 5, 0), 0, nullptr},
      {D(1969, 12, 31), 0, nullptr},
      {D(1969, 13, 1), 1, "1970-01-01 00:00:00.000"},  // the month fix runs before the year check
      {D(2100, 1, 1), 0, nullptr},
      {D(2099, 12, 32), 0, nullptr},
      {D(2099, 13, 1), 0, nullptr},
      {D(2020, 65535, 65535, 65535, 65535, 65535, 65535), 0, nullptr},
  };
  for (auto& c : cases) {
    timeDate_t d = c.in;
    // Preset to 12 s and 34 ns: if the call reported success without writing t, the conversion
    // back would show 1970-01-01 00:00:12.
    struct timespec t {
      12, 34
    };
    ASSERT_EQ(conv_date_to_time(&d, &t), c.ok) << str(c.in);
    // What a refused date contains afterwards is not checked.
    if (!c.ok) continue;
    EXPECT_EQ(str(d), c.normalised) << str(c.in);
    timeDate_t back;
    ASSERT_EQ(conv_time_to_date(&t, &back), 1);
    EXPECT_EQ(str(back), c.normalised);
  }
  struct timespec t {};
  timeDate_t d = D(2020, 1, 1);
  EXPECT_EQ(conv_date_to_time(nullptr, &t), 0);
  EXPECT_EQ(conv_date_to_time(&d, nullptr), 0);
}

// Fields above their range carry upward as timegm carries them.
TEST(TimeCalendar, CarriesAgreeWithTimegm) {
  // The fixed seed repeats the same numbers in each run. The shift by 8 drops the low bits, which
  // repeat quickly in a generator of this kind.
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  int checked = 0;
  for (int i = 0; i < 200000; i++) {
    // Month and day start at 1 because the rules differ at 0: timegm takes month 0 as December of
    // the year before, the conversion takes it as January.
    timeDate_t in = D(1970 + (int)next(130), 1 + (int)next(40), 1 + (int)next(400), (int)next(200), (int)next(300),
                      (int)next(300), (int)next(5000));
    struct tm tm {};
    tm.tm_year = in.year - 1900;
    tm.tm_mon = in.month - 1;
    tm.tm_mday = in.day;
    tm.tm_hour = in.hour;
    tm.tm_min = in.minute;
    // Whole seconds in the milliseconds are added here, as struct tm cannot carry them: 4999 ms
    // gives 4 s, and the other 999 ms are checked in tv_nsec.
    tm.tm_sec = in.second + in.millisecond / 1000;
    time_t want = timegm(&tm);
    timeDate_t d = in;
    struct timespec t {};
    uint8_t ok = conv_date_to_time(&d, &t);
    // Carries from a late year can run past 2099; such dates must be refused and are not counted
    // as checked.
    if (want >= (time_t)TIME_END_SECONDS) {
      ASSERT_EQ(ok, 0) << str(in);
      continue;
    }
    ASSERT_EQ(ok, 1) << str(in);
    ASSERT_EQ(t.tv_sec, want) << str(in);
    ASSERT_EQ(t.tv_nsec, (long)(in.millisecond % 1000) * 1000000L);
    // timegm has normalised tm in place, so it now holds the date expected in d.
    ASSERT_EQ(str(d), str(fromTm(tm, in.millisecond % 1000))) << str(in);
    checked++;
  }
  // Guards against a loop that mostly skips: more than half of the 200000 dates must have been
  // compared in full.
  EXPECT_GT(checked, 100000);
}

TEST(TimeDiff, BorrowAndNegative) {
  struct timespec r;
  struct timespec a {5, 0}, b {4, 999999999};
  // The nanoseconds give 0 - 999999999, so one second is borrowed: 1000000000 - 999999999 = 1 ns,
  // and 5 - 4 - 1 = 0 s.
  clock_difftime(&a, &b, &r);
  EXPECT_EQ(r.tv_sec, 0);
  EXPECT_EQ(r.tv_nsec, 1);
  struct timespec c {7, 500}, d {2, 200};
  clock_difftime(&c, &d, &r);
  EXPECT_EQ(r.tv_sec, 5);
  EXPECT_EQ(r.tv_nsec, 300);

  struct timespec e {4, 0}, f {5, 0};
  // Nonzero values beforehand, so the zeros expected below must come from the call.
  r = {9, 9};
  testing::internal::CaptureStdout();
  clock_difftime(&e, &f, &r);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "clock_difftime() calculated negative time \n");
  EXPECT_EQ(r.tv_sec, 0);
  EXPECT_EQ(r.tv_nsec, 0);
}

TEST(TimeBase, DerivedCountsAndStopwatch) {
  uint64_t ticks = timecpu_getHWticks();
  // Read after the ticks, so time passing between the two calls can only widen the margin. The
  // same order is kept for the milliseconds and microseconds below.
  uint64_t ns = time_get_time_ns_u64();
  EXPECT_GE(ns, ticks * 3);
  uint64_t ms = time_get_time_ms();
  uint64_t us = time_get_time_us();
  EXPECT_GE(us / 1000, ms);
  EXPECT_GE(time_get_time_100us(), ms * 10);

  timeDT_t sw;
  timeDT_Init(&sw);
  taskDelay(5);
  uint64_t t = timeDT_GetElapsed_Ticks(&sw);
  // 5 ms are 5000000 ns, so at 3 ns a tick at least 1666667 ticks must have passed.
  EXPECT_GE(t * 3, 5000000u);
  EXPECT_GE(timeDT_GetElapsed_ms(&sw), 5u);
  EXPECT_GE(timeDT_GetElapsed_us(&sw), 5000u);
  // Reading does not restart it, nor does an update without the flag.
  uint64_t start = sw.start;
  timeDT_Update_ticks_intern(&sw, 0);
  EXPECT_EQ(sw.start, start);
  // With the flag set the call restarts the stopwatch and returns the new start.
  uint64_t now = timeDT_Update_ticks_intern(&sw, 1);
  EXPECT_EQ(sw.start, now);
  EXPECT_GT(now, start);

  struct timespec el;
  timecpu_getTimeElapsed(&el);
  EXPECT_GE(el.tv_nsec, 0);
  EXPECT_LT(el.tv_nsec, 1000000000);
}

TEST(TimeBase, ApplicationTimeSinceIni) {
  time_util_ini();
  struct timespec a, b;
  clock_appltime(&a);
  taskDelay(2);
  clock_appltime(&b);
  // Across a second boundary tv_nsec falls back, so there a larger tv_sec is enough; within one
  // second the gap must be at least 2000000 ns.
  EXPECT_TRUE(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec >= a.tv_nsec + 2000000));
}

}  // namespace
