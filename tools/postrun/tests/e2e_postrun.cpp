// wox-postrun as a separate process giving the post-run semaphore of this process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/rtos/rtos.h"

namespace {

std::string g_deviceDir;
const bool g_envReady = [] {
  setenv("WOX_NAMESPACE", ("postrun" + std::to_string(getpid())).c_str(), 1);
  return true;
}();

// The device folder is made when the tests start, not when the test list is read.
void makeDeviceDir() {
  if (!g_deviceDir.empty()) return;
  char tmpl[] = "/tmp/wox_postrun_XXXXXX";
  if (mkdtemp(tmpl) != nullptr) {
    g_deviceDir = tmpl;
    setenv("WOX_DEVICE_DIR", tmpl, 1);
  }
}

class PostrunEnv : public ::testing::Environment {
 public:
  void SetUp() override { makeDeviceDir(); }
  void TearDown() override {
    if (!g_deviceDir.empty()) std::filesystem::remove_all(g_deviceDir);
  }
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new PostrunEnv);

std::string run(const std::string& args, int* code) {
  const char* b = getenv("WOX_BUILD_DIR");
  std::string cmd = std::string(b ? b : ".") + "/tools/postrun/wox-postrun " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(Postrun, GivesTheSemaphoreOfTheIndex) {
  ASSERT_TRUE(g_envReady);
  SEM_ID sem = semOpen("/SemPostDrive3", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE, nullptr);
  ASSERT_NE(sem, SEM_ID_NULL);
  EXPECT_EQ(semTake(sem, NO_WAIT), ERROR);
  int code = -1;
  std::string out = run("3", &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(semTake(sem, 2000), OK);
  semClose(sem);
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
  for (auto& c : cases) {
    int code = -1;
    std::string out = run(c.args, &code);
    EXPECT_EQ(code, c.code) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
  int code = -1;
  run("4", &code);
  SEM_ID sem = semOpen("/SemPostDrive4", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, 0, nullptr);
  EXPECT_EQ(sem, SEM_ID_NULL);
}

}  // namespace
