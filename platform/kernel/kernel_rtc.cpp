// Real-time clock group: 3904 compatibility check, 3905 clock service.
//
// Function 0 writes the simulated clock chip and sets the process's calendar clock
// from a calendar date (seven u16: year, month, day, hour, minute, second,
// millisecond, read as UTC). The calendar clock of the process is only an offset
// kept by the rtos layer: the host's clock is never touched. A date the chip could
// not hold (outside 1970 to 2099, or a day the month does not have) is refused.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

namespace {

std::mutex g_mutex;
kernel_timedate_t g_last;
int g_writes;

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(unsigned y, unsigned m) {
  static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

bool valid(const kernel_timedate_t& d) {
  if (d.year < 1970 || d.year > 2099) return false;
  if (d.month < 1 || d.month > 12) return false;
  if (d.day < 1 || d.day > daysInMonth(d.year, d.month)) return false;
  return d.hour < 24 && d.minute < 60 && d.second < 60 && d.millisecond < 1000;
}

// Seconds since 1970 of a valid date, UTC.
int64_t toSeconds(const kernel_timedate_t& d) {
  int64_t days = 0;
  for (unsigned y = 1970; y < d.year; y++) days += leap(y) ? 366 : 365;
  for (unsigned m = 1; m < d.month; m++) days += daysInMonth(d.year, m);
  days += d.day - 1;
  return ((days * 24 + d.hour) * 60 + d.minute) * 60 + d.second;
}

long rtcService(const kword_t a[8]) {
  if (a[2] != 0) return kernelFail(EINVAL);
  kword_t p = 0;
  if (!kernelInputWord(a, 0, &p) || p == 0) return kernelFail(EINVAL);
  kernel_timedate_t d;
  memcpy(&d, reinterpret_cast<const void*>(p), sizeof(d));
  if (!valid(d)) return kernelFail(EINVAL);
  struct timespec ts;
  ts.tv_sec = (time_t)toSeconds(d);
  ts.tv_nsec = (long)d.millisecond * 1000000L;
  if (rtosClockSettime(CLOCK_REALTIME, &ts) != 0) return kernelFail(EIO);
  {
    std::lock_guard<std::mutex> l(g_mutex);
    g_last = d;
    g_writes++;
  }
  kernelLog("rtc set to %04u-%02u-%02u %02u:%02u:%02u.%03u", d.year, d.month, d.day, d.hour, d.minute, d.second,
            d.millisecond);
  if (a[3] != 0) *reinterpret_cast<uint32_t*>(a[3]) = 1;
  return 0;
}

}  // namespace

void kgroup_rtc_register(void) {
  kernelRegisterIfw(3904, KERNEL_IFW_RTC, kernelCompatCheck);
  kernelRegisterIfw(3905, KERNEL_IFW_RTC, rtcService);
}

void kernelRtcReset(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_last = kernel_timedate_t{};
  g_writes = 0;
}

int kernelRtcLast(kernel_timedate_t* out) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (out) *out = g_last;
  return g_writes;
}
