// wox-postrun as a separate process giving the post-run semaphore of this process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Runs wox-postrun as a child process and checks its exit status, its messages and its effect on
// semaphores opened here. The namespace is joined during static initialisation, so both processes
// resolve the same semaphore names. A global test environment makes the device folder before the
// first test and removes it after the last.
std::string g_deviceDir;
const bool g_envReady = [] {
  woxJoinNamespace("postrun");
  return true;
}();

// The device folder is made when the tests start, not when the test list is read.
void makeDeviceDir() {
  if (g_deviceDir.empty()) g_deviceDir = woxMakeDeviceDir("postrun");
}

class PostrunEnv : public ::testing::Environment {
 public:
  void SetUp() override { makeDeviceDir(); }
  void TearDown() override {
    if (!g_deviceDir.empty()) std::filesystem::remove_all(g_deviceDir);
  }
};
// googletest takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new PostrunEnv);

// Merges stderr into the output, as the tool prints its errors there.
WoxCommandResult run(const std::string& args) {
  return woxRunCommand(woxBuildPath("tools/postrun/wox-postrun ") + args + " 2>&1");
}

TEST(Postrun, GivesTheSemaphoreOfTheIndex) {
  ASSERT_TRUE(g_envReady);
  SEM_ID sem = semOpen("/SemPostDrive3", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE, nullptr);
  ASSERT_NE(sem, SEM_ID_NULL);
  // Proves the semaphore starts empty, so the later take can succeed only through the tool.
  EXPECT_EQ(semTake(sem, NO_WAIT), ERROR);
  WoxCommandResult r = run("3");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(semTake(sem, 2000), OK);
  semClose(sem);
  // Closing leaves the name in place; unlinking removes it.
  semUnlink("/SemPostDrive3");
}

TEST(Postrun, RefusesWhatItCannotGive) {
  struct {
    const char* args;
    int code;
    const char* says;
  } cases[] = {
      {"4", 1, "/SemPostDrive4 does not exist"},  // no such process: not created either
      {"", 2, "usage: wox-postrun <index>"},
      {"x", 2, "'x' is not a process index"},
      {"1a", 2, "is not a process index"},
      {"-1", 2, "is not a process index"},
      {"99999999999999999999", 2, "is not a process index"},
      {"1 2", 2, "usage"},
  };
  // Status 1 means no such semaphore, 2 a bad command line. The empty case passes no argument at
  // all, and the 20-digit number overflows strtol, which sets errno.
  for (auto& c : cases) {
    WoxCommandResult r = run(c.args);
    EXPECT_EQ(r.status, c.code) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
  }
  run("4");
  // Opens without OM_CREATE, so a null result shows that the tool left no semaphore behind.
  SEM_ID sem = semOpen("/SemPostDrive4", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, 0, nullptr);
  EXPECT_EQ(sem, SEM_ID_NULL);
}

}  // namespace
