// Time base and calendar conversion.
//
// The local time bases all derive from one free-running 64-bit counter, the device's
// global timer, that ticks every 3 ns: nanoseconds, microseconds, 100 us units and
// milliseconds are that count scaled, with no lock and no system call, because the
// 1 ms dispatcher and every log call read them. Here the counter is the monotonic
// clock of the rtos layer divided by 3, so the derived formulas stay those of the
// device. A stopwatch is simply a remembered tick count.
//
// The calendar conversions work on tables of the seconds at the start of every year
// from 1970 to 2099 and at the end of every month, so they hold for exactly that
// range. conv_date_to_time normalises the caller's date in place first (carries from
// milliseconds up to days, months above 12 into years, days past the end of a month
// into the following months) and then refuses what lies outside the tables. Only the
// first failing date conversion of the process is logged.
#pragma once

#include <cstdint>
#include <ctime>

#define TIME_FIRST_YEAR 1970
#define TIME_LAST_YEAR 2099
#define TIME_END_SECONDS 4102444800u  // 2100-01-01 00:00:00 UTC

// A calendar date and time of day (UTC). Fields in this order, all u16.
struct timeDate_t {
  uint16_t year;    // 1970 to 2099
  uint16_t month;   // 1 to 12
  uint16_t day;     // 1 to 31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
};
static_assert(sizeof(timeDate_t) == 14, "seven u16 fields");

// Stopwatch: the tick count of its start.
struct timeDT_t {
  uint64_t start;
};

// Seconds from 1970-01-01 to the start of the year 1970 + i (i = 0..129), then an end
// mark 0xFFFFFFFF.
extern const uint32_t secs_since_1970_begin_of_year[131];
// [leap][m]: seconds from the start of the year to the end of month m (m = 1..11);
// [.][0] = 0 and [.][12] = 0xFFFFFFFF.
extern const uint32_t month_to_secs[2][13];
// [leap][m]: days of month m (1..12); [.][0] = 0.
extern const uint8_t days_in_month[2][13];

// ---------------------------------------------------------------- time bases
uint64_t timecpu_getHWticks(void);     // raw ticks of 3 ns
uint64_t time_get_time_ns_u64(void);   // ticks * 3
uint64_t time_get_time_us(void);
uint64_t time_get_time_100us(void);
uint64_t time_get_time_ms(void);
void timecpu_getTimeElapsed(struct timespec* ts);  // the time base as seconds + ns

void timeDT_Init(timeDT_t* dt);
uint64_t timeDT_GetElapsed_Ticks(const timeDT_t* dt);
uint64_t timeDT_GetElapsed_us(const timeDT_t* dt);
uint64_t timeDT_GetElapsed_ms(const timeDT_t* dt);
// Reads the tick count and stores it as the new start only when update is 1; returns
// the count read.
uint64_t timeDT_Update_ticks_intern(timeDT_t* dt, uint8_t update);

// ---------------------------------------------------------------- application time
void time_util_ini(void);                   // remembers the start of the application
void clock_appltime(struct timespec* ts);   // monotonic time since time_util_ini
// result = end - start; when end lies before start the result is 0 and a line is
// printed on standard output.
void clock_difftime(const struct timespec* end, const struct timespec* start, struct timespec* result);

// ---------------------------------------------------------------- calendar
uint8_t check_if_leap_year(uint16_t year);
// Seconds since 1970 (below 2100-01-01) to a date; 1 on success, 0 on failure.
uint8_t conv_time_to_date(const struct timespec* t, timeDate_t* d);
// Normalises *d in place and converts it to seconds since 1970; 1 on success, 0 on
// failure.
uint8_t conv_date_to_time(timeDate_t* d, struct timespec* t);

// Test seam: clears the "first failure already reported" flag of conv_date_to_time.
void time_util_testResetDateError(void);
