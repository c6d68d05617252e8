// A process killed while it writes NV elements: the medium still holds a whole value.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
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
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // The kill must land while stores are in flight, so not before the first one is whole
    // (a loaded machine can take longer to start the writer than the sleep below).
    struct pollfd pfd = {out[0], POLLIN, 0};
    char line[64];
    bool started = poll(&pfd, 1, 30000) == 1 && read(out[0], line, sizeof line) > 0;
    close(out[0]);
    if (!started) kill(pid, SIGKILL);
    ASSERT_TRUE(started) << "round " << round << ": the writer stored nothing";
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
