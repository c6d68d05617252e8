// A process that returns from main with lap-history writes still queued for its NV
// task: the exit stores them, the next start reads the whole history.
#include <spawn.h>
#include <sys/wait.h>

#include "modules/logger/tests/logger_test_env.h"

extern char** environ;

TEST(MeasNvExit, TheExitStoresWhatIsQueued) {
  std::string exe = woxBuildPath("modules/logger/lapstack_host");
  if (!woxFileExists(exe)) GTEST_SKIP() << "lapstack_host not built";
  loggertest::freshStart();
  sb_lapstack_reset_history();
  setenv("WOX_NV_SYNC", "0", 1);
  pid_t pid;
  char count[] = "300";
  char* argv[] = {(char*)exe.c_str(), count, nullptr};
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  unsetenv("WOX_NV_SYNC");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  nvtest::restartKernel();
  loggertest::restartProcess();
  sb_lapstack_check_read();
  EXPECT_EQ(logtapCount(logtapDrain(), "sb_lapstack_check_read"), 0);
  tLapStack st;
  sb_lapstack_snapshot(&st);
  EXPECT_EQ(st.started, 300);
  EXPECT_EQ(st.completed, 300);
  EXPECT_EQ(st.entries[299 % 256][0], (uint8_t)300) << "the last entry";
}
