// The real program on a board whose time-sync core starts in a given state: the 10 ms
// publication logs the state, and the measurement time's first run aligns the rasters.
#include <gtest/gtest.h>

#include "platform/testsupport/wox_proc.h"

namespace {

TEST(TimeServE2E, SyncStateOfTheBoardIsLoggedAndTheFirstRunAligns) {
  struct Case {
    const char* state;
    const char* extsync;
    const char* line;
  } cases[] = {
      {nullptr, nullptr, "syncState NO_SIGNAL at LocTime "},
      {"3", "1", "syncState EXT_FULL_SYNC at LocTime "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WoxProc p;
    if (c.state != nullptr) p.setEnv("WOX_BOARD_TSYN_STATE", c.state);
    if (c.extsync != nullptr) p.setEnv("WOX_BOARD_TSYN_EXTSYNC", c.extsync);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
    EXPECT_TRUE(p.waitLog(c.line, 5000)) << p.logText();
    EXPECT_TRUE(p.waitLog("timeserv_MeasTime_1ms: Initial sync: ", 5000)) << p.logText();
    ASSERT_TRUE(p.postrun(0));
    EXPECT_EQ(p.wait(20000), 0) << p.logText();
    EXPECT_EQ(p.find("External sync"), -1) << "no entry into state 7 after the first run";
  }
}

}  // namespace
