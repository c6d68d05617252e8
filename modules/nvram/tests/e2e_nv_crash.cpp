// A process killed while it writes NV elements: the medium still holds a whole value.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <glob.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "modules/nvram/tests/nv_test_env.h"
#include "platform/testsupport/wox_proc.h"

extern char** environ;

using namespace nvtest;

// Starts the test host's NV writer with `args` after the program name; its stdout is the
// returned pipe end.
static int spawnWriter(const std::string& exe, std::vector<const char*> args, pid_t* pid) {
  std::vector<char*> argv{(char*)exe.c_str()};
  for (const char* a : args) argv.push_back((char*)a);
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  int rc = posix_spawn(pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  return out[0];
}

TEST(NvCrash, KilledWriterLeavesAWholeValue) {
  std::string exe = woxBuildPath("modules/shell/persist_host");
  if (!woxFileExists(exe)) GTEST_SKIP() << "persist_host not built";
  freshDevice();
  setenv("WOX_NV_SYNC", "0", 1);  // many stores in flight: the kill lands inside one
  std::mt19937 rng(12345);
  for (int round = 0; round < 6; round++) {
    pid_t pid;
    int fd = spawnWriter(exe, {"nvloop"}, &pid);
    ASSERT_GE(fd, 0) << "cannot start " << exe;
    // The kill must land while stores are in flight, so not before the first one is whole
    // (a loaded machine can take longer to start the writer than the sleep below).
    struct pollfd pfd = {fd, POLLIN, 0};
    char line[64];
    bool started = poll(&pfd, 1, 30000) == 1 && read(fd, line, sizeof line) > 0;
    close(fd);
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

// Every value the writer was told is stored is still there after kill -9, with the
// medium synced in the background (the default) and without sync: a store is in the
// kernel's image of the medium when it returns, and the next start takes the image.
// The image is gone once the last user has closed the medium, and the file holds it.
TEST(NvCrash, KilledWriterLosesNoAcknowledgedValue) {
  std::string exe = woxBuildPath("modules/shell/persist_host");
  if (!woxFileExists(exe)) GTEST_SKIP() << "persist_host not built";
  std::mt19937 rng(777);
  for (const char* sync : {"1", "0"}) {
    freshDevice();
    setenv("WOX_NV_SYNC", sync, 1);
    for (int round = 0; round < 4; round++) {
      pid_t pid;
      int fd = spawnWriter(exe, {"nvloop", "acks"}, &pid);
      ASSERT_GE(fd, 0) << "cannot start " << exe;
      // Reads the acknowledgements as they come; the kill lands a while after the
      // first one (the writer must not block on a full pipe meanwhile).
      std::string text;
      auto drain = [&](int timeoutMs) {
        struct pollfd pfd = {fd, POLLIN, 0};
        char buf[4096];
        if (poll(&pfd, 1, timeoutMs) != 1) return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, (size_t)n);
        return true;
      };
      while (text.find("first value written\n") == std::string::npos && drain(30000)) {
      }
      if (text.find("first value written\n") == std::string::npos) kill(pid, SIGKILL);
      ASSERT_NE(text.find("first value written\n"), std::string::npos) << "round " << round << ": nothing stored";
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30 + rng() % 120);
      while (std::chrono::steady_clock::now() < until) drain(5);
      kill(pid, SIGKILL);
      while (drain(1000)) {
      }
      close(fd);
      int status;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
      // The last whole line is the last acknowledged value.
      size_t end = text.rfind('\n');
      size_t start = text.rfind('\n', end - 1) + 1;
      uint32_t acked = (uint32_t)strtoul(text.substr(start, end - start).c_str(), nullptr, 10);
      ASSERT_GE(acked, 1u) << "round " << round;
      restartKernel();
      ASSERT_EQ(nvram_dbs_init(), 1);
      uint32_t words[10];
      ASSERT_EQ(nvram_dbs_read(21, 0, words, sizeof words), (int)sizeof words) << "round " << round;
      for (uint32_t w : words) EXPECT_EQ(w, words[0]) << "nv.sync " << sync << " round " << round;
      EXPECT_GE(words[0], acked) << "nv.sync " << sync << " round " << round << ": an acknowledged value was lost";
      EXPECT_LE(words[0], acked + 1) << "nv.sync " << sync << " round " << round;
      // Closed by its last user, the medium is the file alone.
      nvMediaClose();
      std::string ns = getenv("WOX_NAMESPACE");
      glob_t g;
      std::string pattern = std::string(rtosSetting("rtos.shmdir", "/dev/shm")) + "/wox." + ns + ".nvimage-*";
      EXPECT_NE(glob(pattern.c_str(), 0, nullptr, &g), 0) << "an image is left: " << g.gl_pathv[0];
      globfree(&g);
      restartKernel();
      ASSERT_EQ(nvram_dbs_init(), 1);
      ASSERT_EQ(nvram_dbs_read(21, 0, words, sizeof words), (int)sizeof words);
      EXPECT_GE(words[0], acked) << "nv.sync " << sync << " round " << round << ": the file lacks it";
    }
    unsetenv("WOX_NV_SYNC");
  }
}
