// Time base and calendar conversion; see time_util.h.
#include "modules/time/time_util.h"

#include <cstdio>

#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

// Scales one monotonic tick count into time units and stopwatch readings, keeps the start time of
// the application, and converts between seconds since 1970 and calendar dates by table lookup. The
// time bases and the stopwatch go through timecpu_getHWticks, while the application time reads the
// rtos clock directly. time_util_ini has to run before clock_appltime, which otherwise logs and
// gives zero. Both conversions share the year and month tables; the failure exits of
// conv_date_to_time share dateErrorReported, which silences later failures.
#define TIME_LOG_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

// The index is the year minus 1970, and neighbours differ by 365 or 366 days: 94694400 - 63072000
// = 31622400 s makes 1972 a leap year. The end mark stops the year search of conv_time_to_date in
// 2099 without a bounds check, because an accepted time is always below it.
const uint32_t secs_since_1970_begin_of_year[131] = {
    0u, 31536000u, 63072000u, 94694400u, 126230400u, 157766400u,
    189302400u, 220924800u, 252460800u, 283996800u, 315532800u, 347155200u,
    378691200u, 410227200u, 441763200u, 473385600u, 504921600u, 536457600u,
    567993600u, 599616000u, 631152000u, 662688000u, 694224000u, 725846400u,
    757382400u, 788918400u, 820454400u, 852076800u, 883612800u, 915148800u,
    946684800u, 978307200u, 1009843200u, 1041379200u, 1072915200u, 1104537600u,
    1136073600u, 1167609600u, 1199145600u, 1230768000u, 1262304000u, 1293840000u,
    1325376000u, 1356998400u, 1388534400u, 1420070400u, 1451606400u, 1483228800u,
    1514764800u, 1546300800u, 1577836800u, 1609459200u, 1640995200u, 1672531200u,
    1704067200u, 1735689600u, 1767225600u, 1798761600u, 1830297600u, 1861920000u,
    1893456000u, 1924992000u, 1956528000u, 1988150400u, 2019686400u, 2051222400u,
    2082758400u, 2114380800u, 2145916800u, 2177452800u, 2208988800u, 2240611200u,
    2272147200u, 2303683200u, 2335219200u, 2366841600u, 2398377600u, 2429913600u,
    2461449600u, 2493072000u, 2524608000u, 2556144000u, 2587680000u, 2619302400u,
    2650838400u, 2682374400u, 2713910400u, 2745532800u, 2777068800u, 2808604800u,
    2840140800u, 2871763200u, 2903299200u, 2934835200u, 2966371200u, 2997993600u,
    3029529600u, 3061065600u, 3092601600u, 3124224000u, 3155760000u, 3187296000u,
    3218832000u, 3250454400u, 3281990400u, 3313526400u, 3345062400u, 3376684800u,
    3408220800u, 3439756800u, 3471292800u, 3502915200u, 3534451200u, 3565987200u,
    3597523200u, 3629145600u, 3660681600u, 3692217600u, 3723753600u, 3755376000u,
    3786912000u, 3818448000u, 3849984000u, 3881606400u, 3913142400u, 3944678400u,
    3976214400u, 4007836800u, 4039372800u, 4070908800u, 0xFFFFFFFFu,
};
// Entry m - 1 is also the start of month m, which is how both conversions use it. The rows part
// after February: 5097600 s are 59 days, 5184000 s are 60. The last entry is a stop mark instead
// of the length of the year, so the month search ends at December.
const uint32_t month_to_secs[2][13] = {
    {0u, 2678400u, 5097600u, 7776000u, 10368000u, 13046400u, 15638400u, 18316800u, 20995200u, 23587200u, 26265600u, 28857600u, 0xFFFFFFFFu},
    {0u, 2678400u, 5184000u, 7862400u, 10454400u, 13132800u, 15724800u, 18403200u, 21081600u, 23673600u, 26352000u, 28944000u, 0xFFFFFFFFu},
};
// The zero at index 0 matters: conv_date_to_time looks up month 0 as well, takes no days off and
// moves on to January.
const uint8_t days_in_month[2][13] = {
    {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

static struct timespec applStartTime;
// Tells a start time that was never taken from one that is zero.
static uint32_t applStartTimeSet;
static uint8_t dateErrorReported;

// ---------------------------------------------------------------- time bases

// The global timer ticks every 3 ns; the monotonic clock stands in for it.
uint64_t timecpu_getHWticks(void) { return rtosMonotonicNs() / 3u; }

// Multiplying back gives multiples of 3 ns, so the result can lie up to 2 ns below the clock: 1000
// ns are 333 ticks, which read as 999 ns and therefore as 0 us.
uint64_t time_get_time_ns_u64(void) { return timecpu_getHWticks() * 3u; }
uint64_t time_get_time_us(void) { return time_get_time_ns_u64() / 1000u; }
uint64_t time_get_time_100us(void) { return time_get_time_ns_u64() / 100000u; }
uint64_t time_get_time_ms(void) { return time_get_time_ns_u64() / 1000000u; }

void timecpu_getTimeElapsed(struct timespec* ts) {
  if (ts == nullptr) return;
  uint64_t ns = time_get_time_ns_u64();
  ts->tv_sec = (time_t)(ns / 1000000000u);
  ts->tv_nsec = (long)(ns % 1000000000u);
}

void timeDT_Init(timeDT_t* dt) {
  if (dt != nullptr) dt->start = timecpu_getHWticks();
}

// A null stopwatch reads as zero elapsed time, in the scaled variants too.
uint64_t timeDT_GetElapsed_Ticks(const timeDT_t* dt) {
  if (dt == nullptr) return 0;
  return timecpu_getHWticks() - dt->start;
}

// Multiplying before dividing keeps the precision: 400 ticks are 1200 ns and give 1 us, while
// dividing first would give 0.
uint64_t timeDT_GetElapsed_us(const timeDT_t* dt) { return timeDT_GetElapsed_Ticks(dt) * 3u / 1000u; }
uint64_t timeDT_GetElapsed_ms(const timeDT_t* dt) { return timeDT_GetElapsed_Ticks(dt) * 3u / 1000000u; }

// The count returned is the same one that is stored, so back-to-back intervals join without losing
// ticks between two reads. A null stopwatch still gets the count.
uint64_t timeDT_Update_ticks_intern(timeDT_t* dt, uint8_t update) {
  uint64_t now = timecpu_getHWticks();
  if (dt != nullptr && update == 1) dt->start = now;
  return now;
}

// ---------------------------------------------------------------- application time

void time_util_ini(void) {
  if (rtosClockGettime(CLOCK_MONOTONIC, &applStartTime) != 0) {
    applStartTime.tv_sec = 0;
    applStartTime.tv_nsec = 0;
    SYSLOGX_FLOOD(TIME_LOG_ERR, "time_util_ini: could not get application start time");
  }
  // Set after a failed clock read too. The start is then zero, and clock_appltime returns the
  // whole monotonic time.
  applStartTimeSet = 1;
}

// The result is zeroed before end and start are read, so it must not be the same object as either
// of them. Every early exit after that leaves it at zero.
void clock_difftime(const struct timespec* end, const struct timespec* start, struct timespec* result) {
  if (result == nullptr) return;
  result->tv_sec = 0;
  result->tv_nsec = 0;
  if (end == nullptr || start == nullptr) return;
  if (end->tv_sec < start->tv_sec || (end->tv_sec == start->tv_sec && end->tv_nsec < start->tv_nsec)) {
    printf("clock_difftime() calculated negative time \n");
    fflush(stdout);
    return;
  }
  time_t sec = end->tv_sec - start->tv_sec;
  long nsec = end->tv_nsec - start->tv_nsec;
  // Borrows one second: from 3 s 200 ns to 5 s 100 ns the raw difference is 2 s and -100 ns, which
  // becomes 1 s and 999999900 ns. The order check above guarantees there is a second to borrow.
  if (nsec < 0) {
    nsec += 1000000000L;
    sec -= 1;
  }
  result->tv_sec = sec;
  result->tv_nsec = nsec;
}

void clock_appltime(struct timespec* ts) {
  if (ts == nullptr) return;
  ts->tv_sec = 0;
  ts->tv_nsec = 0;
  struct timespec now;
  if (rtosClockGettime(CLOCK_MONOTONIC, &now) != 0) {
    SYSLOGX_FLOOD(TIME_LOG_ERR, "clock_appltime: could not get time");
    return;
  }
  if (applStartTimeSet == 0) {
    SYSLOGX_FLOOD(TIME_LOG_ERR, "clock_appltime: start time not set");
    return;
  }
  clock_difftime(&now, &applStartTime, ts);
}

// ---------------------------------------------------------------- calendar

uint8_t check_if_leap_year(uint16_t year) {
  // Century years count only when divisible by 400: 2000 is a leap year, 2100 is not.
  return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

uint8_t conv_time_to_date(const struct timespec* t, timeDate_t* d) {
  if (t == nullptr || d == nullptr) {
    SYSLOGX_FLOOD(TIME_LOG_ERR, "conv_time_to_date(): invalid parameter (NULL-)pointer");
    return 0;
  }
  // Negative values cannot be a time of the table range either.
  if (t->tv_sec < 0 || (uint64_t)t->tv_sec >= TIME_END_SECONDS || t->tv_nsec < 0 || t->tv_nsec > 999999999L) {
    SYSLOGX_FLOOD(TIME_LOG_ERR,
                  "conv_time_to_date(): invalid parameter os_time->tv_sec: %.2lld or os_time->tv_nsec: %ld",
                  (long long)t->tv_sec, (long)t->tv_nsec);
    return 0;
  }
  // The range check makes this cast lossless, as TIME_END_SECONDS fits in 32 bits.
  uint32_t secs = (uint32_t)t->tv_sec;
  // Finds the last year start not after secs, then the month in the same way. For 951782400 the
  // year index is 30 (2000) with 5097600 s left; the leap row gives month 2 with 2419200 s left,
  // which is 28 full days and so 29 February.
  int i = 0;
  while (secs_since_1970_begin_of_year[i + 1] <= secs) i++;
  uint16_t year = (uint16_t)(TIME_FIRST_YEAR + i);
  uint32_t r = secs - secs_since_1970_begin_of_year[i];
  const uint32_t* months = month_to_secs[check_if_leap_year(year)];
  int m = 1;
  while (months[m] <= r) m++;
  r -= months[m - 1];
  d->year = year;
  d->month = (uint16_t)m;
  d->day = (uint16_t)(r / 86400u + 1u);
  r %= 86400u;
  d->hour = (uint16_t)(r / 3600u);
  r %= 3600u;
  d->minute = (uint16_t)(r / 60u);
  d->second = (uint16_t)(r % 60u);
  // The fraction is cut off, not rounded, so 999999999 ns give 999 ms and never carry into the
  // second.
  d->millisecond = (uint16_t)(t->tv_nsec / 1000000L);
  return 1;
}

// Logs one line of a failed date conversion, only while no failure has been reported.
#define DATE_ERR(...)                                                   \
  do {                                                                  \
    if (dateErrorReported == 0) SYSLOGX_FLOOD(TIME_LOG_ERR, __VA_ARGS__); \
  } while (0)

static void dateErrorDetail(const timeDate_t* in) {
  DATE_ERR("conv_date_to_time(): Year: %.4d, month: %.2d, day: %.2d, hour: %.2d, min.: %.2d, sec.: %.2d, ms: %.3d",
           in->year, in->month, in->day, in->hour, in->minute, in->second, in->millisecond);
}

uint8_t conv_date_to_time(timeDate_t* d, struct timespec* t) {
  if (d == nullptr || t == nullptr) {
    DATE_ERR("conv_date_to_time(): invalid parameter (NULL-)pointer");
    dateErrorReported = 1;
    return 0;
  }
  // Kept for the log, which shows the date as the caller passed it and not the half-normalised
  // one.
  const timeDate_t in = *d;

  // The carries run in 32 bits so that large field values cannot wrap; the caller's
  // u16 fields get the normalised values back at every exit.
  uint32_t ms = d->millisecond, sec = d->second, min = d->minute, hour = d->hour;
  uint32_t day = d->day, month = d->month, year = d->year;
  // Captures by reference, so each exit writes back the values reached at that point. Day and year
  // saturate at 65535 instead of wrapping to a small, plausible number.
  auto store = [&]() {
    d->millisecond = (uint16_t)ms;
    d->second = (uint16_t)sec;
    d->minute = (uint16_t)min;
    d->hour = (uint16_t)hour;
    d->day = (uint16_t)(day > 0xFFFFu ? 0xFFFFu : day);
    d->month = (uint16_t)month;
    d->year = (uint16_t)(year > 0xFFFFu ? 0xFFFFu : year);
  };

  // The carries must run from the smallest unit up, as each one feeds the next: 23:59:59 with 1500
  // ms becomes 00:00:00 with 500 ms on the following day.
  sec += ms / 1000u;
  ms %= 1000u;
  min += sec / 60u;
  sec %= 60u;
  hour += min / 60u;
  min %= 60u;
  day += hour / 24u;
  hour %= 24u;

  // Tested after the carries, so day 0 with hour 24 has already become day 1 and passes.
  if (day == 0) {
    store();
    // Both lines have to go out before dateErrorReported is set, because DATE_ERR drops everything
    // after that.
    DATE_ERR("conv_date_to_time(): invalid parameter date_ryn->DAY: %.2d", (int)day);
    dateErrorDetail(&in);
    dateErrorReported = 1;
    return 0;
  }
  // Month 13 is January of the next year, 24 December of the next year.
  if (month > 12) {
    year += (month - 1u) / 12u;
    month = (month - 1u) % 12u + 1u;
  }
  // Checked after the month carry but before the days roll: month 13 of 1969 counts as January
  // 1970 and passes, while 32 December 1969 is refused.
  if (year < TIME_FIRST_YEAR) {
    store();
    DATE_ERR("conv_date_to_time(): invalid parameter date_ryn->YEAR: %d, first possible year is: %d.", (int)year,
             TIME_FIRST_YEAR);
    dateErrorDetail(&in);
    dateErrorReported = 1;
    return 0;
  }
  // Days past the end of the month roll into the following months; month 0 has no
  // days, so it counts as January of the same year. The day is below 2^17 here, so
  // the loop stays short.
  for (;;) {
    // Computed on the 32-bit year, since the carry from the months can take it past the u16
    // parameter of check_if_leap_year.
    bool leapYear = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    uint32_t dim = days_in_month[leapYear ? 1 : 0][month];
    // Day 60 of January 2023 loses 31 and then 28 days and ends as 1 March.
    if (day <= dim) break;
    day -= dim;
    month++;
    if (month > 12) {
      year += (month - 1u) / 12u;
      month = (month - 1u) % 12u + 1u;
    }
  }
  // Has to follow the roll, which can itself leave the table range: 32 December 2099 becomes 1
  // January 2100 and is refused.
  if (year > TIME_LAST_YEAR) {
    store();
    DATE_ERR("conv_date_to_time(): invalid parameter date_ryn->YEAR: %d, max. year is %d", (int)year,
             TIME_LAST_YEAR);
    dateErrorDetail(&in);
    dateErrorReported = 1;
    return 0;
  }
  store();
  uint32_t leap = check_if_leap_year((uint16_t)year);
  // The year is now 1970 to 2099, so the index is within 0 to 129. The largest sum, the last
  // second of 2099, is 4102444799 and fits in 32 bits.
  uint32_t s = secs_since_1970_begin_of_year[year - TIME_FIRST_YEAR] + month_to_secs[leap][month - 1] +
               (day - 1u) * 86400u + hour * 3600u + min * 60u + sec;
  t->tv_sec = (time_t)s;
  t->tv_nsec = (long)ms * 1000000L;
  return 1;
}

void time_util_testResetDateError(void) { dateErrorReported = 0; }
