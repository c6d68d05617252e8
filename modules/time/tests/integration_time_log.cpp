// The error lines of the date conversion, read back from the system log queue: only
// the first failing conversion of the process is reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "modules/raster/tests/logtap.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_util.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string g_deviceDir;
// Runs during static initialisation, before main() and so before the test body creates its queue
// and folder under the joined name.
const bool g_envReady = [] {
  woxJoinNamespace("timelog");
  return true;
}();

// The texts waiting on the system-log queue, oldest first.
std::vector<std::string> drain() {
  std::vector<std::string> out;
  for (const LogRecord& r : logtapDrain()) out.push_back(r.text);
  return out;
}

TEST(TimeLog, OnlyTheFirstFailingDateIsLogged) {
  ASSERT_TRUE(g_envReady);
  // The device folder is made when the tests start, not when the test list is read.
  if (g_deviceDir.empty()) g_deviceDir = woxMakeDeviceDir("timelog");
  syslog_queue_init();
  ASSERT_EQ(syslog_init(), 0);
  // Discards what start-up left on the queue, so the exact comparisons below see only the
  // conversion's own lines.
  drain();
  time_util_testResetDateError();

  // Three failing dates in a row: day 0, then the years on either side of 1970 to 2099. Each call
  // returns 0, but only the first leaves its pair of lines.
  timeDate_t d{2020, 5, 0, 0, 0, 0, 0};
  struct timespec t;
  EXPECT_EQ(conv_date_to_time(&d, &t), 0);
  timeDate_t y{1969, 5, 1, 0, 0, 0, 0};
  EXPECT_EQ(conv_date_to_time(&y, &t), 0);
  timeDate_t z{2100, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(conv_date_to_time(&z, &t), 0);
  EXPECT_EQ(drain(), (std::vector<std::string>{
                          "conv_date_to_time(): invalid parameter date_ryn->DAY: 00",
                          "conv_date_to_time(): Year: 2020, month: 05, day: 00, hour: 00, min.: 00, sec.: 00, ms: 000",
                      }));

  time_util_testResetDateError();
  // The year passed is still in range, but day 32 of December runs over into 2100. The first
  // expected line names that resulting year, while the second prints the fields as they were
  // passed.
  timeDate_t w{2099, 12, 32, 25, 0, 0, 0};
  EXPECT_EQ(conv_date_to_time(&w, &t), 0);
  EXPECT_EQ(drain(), (std::vector<std::string>{
                          "conv_date_to_time(): invalid parameter date_ryn->YEAR: 2100, max. year is 2099",
                          "conv_date_to_time(): Year: 2099, month: 12, day: 32, hour: 25, min.: 00, sec.: 00, ms: 000",
                      }));
  time_util_testResetDateError();
  timeDate_t v{1969, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(conv_date_to_time(&v, &t), 0);
  EXPECT_EQ(drain(), (std::vector<std::string>{
                          "conv_date_to_time(): invalid parameter date_ryn->YEAR: 1969, first possible year is: 1970.",
                          "conv_date_to_time(): Year: 1969, month: 01, day: 01, hour: 00, min.: 00, sec.: 00, ms: 000",
                      }));

  // This is 2100-01-01 00:00:00 UTC, one second past the last valid time. Its line is expected
  // although v has just been reported and no reset follows, so that report does not silence this
  // direction.
  struct timespec bad {
    4102444800, 0
  };
  timeDate_t out;
  EXPECT_EQ(conv_time_to_date(&bad, &out), 0);
  EXPECT_EQ(drain(), (std::vector<std::string>{"conv_time_to_date(): invalid parameter os_time->tv_sec: "
                                                "4102444800 or os_time->tv_nsec: 0"}));

  // The queue is a named object and the folder is on disk, so neither goes away with the test's
  // local variables.
  msgQUnlink(SYSLOG_QUEUE_NAME);
  std::filesystem::remove_all(g_deviceDir);
}

}  // namespace
