// A process killed while it writes NV elements: the medium still holds a whole value.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "modules/nvram/tests/nv_test_env.h"
#include "platform/testsupport/wox_proc.h"

extern char** environ;

using namespace nvtest;

TEST(NvCrash, KilledWriterLeavesAWholeValue) {
  std::string exe = woxBuildPath("modules/shell/persist_host");
  if (!woxFileExists(exe)) GTEST_SKIP() << "persist_host not built";
  freshDevice();
  setenv("WOX_NV_SYNC", "0", 1);  // many stores in flight: the kill lands inside one
  std::mt19937 rng(12345);
  for (int round = 0; round < 6; round++) {
    pid_t pid;
    char* argv[] = {(char*)exe.c_str(), (char*)"nvloop", nullptr};
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 120));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    restartKernel();
    ASSERT_EQ(nvram_dbs_init(), 1);
    uint32_t words[10];
    ASSERT_EQ(nvram_dbs_read(21, 0, words, sizeof words), (int)sizeof words) << "round " << round;
    for (uint32_t w : words) EXPECT_EQ(w, words[0]) << "round " << round;
    EXPECT_GE(words[0], 1u) << "round " << round;
  }
  unsetenv("WOX_NV_SYNC");
}
