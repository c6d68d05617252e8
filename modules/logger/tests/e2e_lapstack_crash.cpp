// A process killed at random moments while it adds lap-stack entries: the next check
// accepts the history whole or drops only the interrupted entry.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "modules/logger/tests/logger_test_env.h"

extern char** environ;

TEST(LapStackCrash, KilledWriterLeavesAConsistentHistory) {
  std::string exe = woxBuildPath("modules/logger/lapstack_host");
  if (!woxFileExists(exe)) GTEST_SKIP() << "lapstack_host not built";
  loggertest::freshStart();
  sb_lapstack_reset_history();  // a valid empty history to start from
  setenv("WOX_NV_SYNC", "0", 1);  // many stores in flight: the kill lands inside one
  std::mt19937 rng(4711);
  int dropped = 0;
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    pid_t pid;
    char* argv[] = {(char*)exe.c_str(), nullptr};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // Killed at a random moment once it adds entries (its start takes long on a loaded
    // machine, under AddressSanitizer most of all).
    pollfd pf{out[0], POLLIN, 0};
    char said[8] = {};
    bool adding = poll(&pf, 1, 60000) == 1 && read(out[0], said, 7) == 7 && strcmp(said, "adding\n") == 0;
    close(out[0]);
    if (adding) std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 150));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(adding) << "the writer never said it adds entries";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    nvtest::restartKernel();
    loggertest::restartProcess();
    sb_lapstack_check_read();
    auto recs = logtapDrain();
    EXPECT_EQ(logtapCount(recs, "lapstack corrupt"), 0);
    EXPECT_EQ(logtapCount(recs, "error reading lapstack"), 0);
    dropped += logtapCount(recs, "last entry not written correctly, deleting last entry");
    tLapStack st;
    sb_lapstack_snapshot(&st);
    EXPECT_EQ(st.started, st.completed);
    // every kept entry is whole: entry number k holds lap k + 1 and lap time 7 (k + 1).
    // With a full ring the dropped entry had already replaced the oldest one in its
    // slot, so that slot may hold either.
    uint32_t n = st.completed < 256 ? st.completed : 256;
    for (uint32_t k = st.completed - n; k < st.completed; k++) {
      const uint8_t* e = st.entries[k % 256];
      bool oldest = n == 256 && k == st.completed - n;
      // (lap numbers and the counters wrap at 65536)
      uint16_t next = (uint16_t)(k + 1);
      uint16_t lap = oldest && e[3] != (uint8_t)(next * 7u % 100) ? (uint16_t)(k + 257) : next;
      EXPECT_EQ(e[0], (uint8_t)lap) << "entry " << k;
      EXPECT_EQ(e[3], (uint8_t)(lap * 7u % 100)) << "entry " << k;
    }
    EXPECT_GT(st.completed, 0);
  }
  unsetenv("WOX_NV_SYNC");
  RecordProperty("dropped", dropped);
}
