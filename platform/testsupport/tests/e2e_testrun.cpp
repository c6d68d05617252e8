// The test runner wox-testrun: a test killed mid-way leaves no named object and no
// process of its scope behind, and the runner's --end and --tidy remove what ended
// suites and tests left, never what still runs.
//
// The killed test is testrun_holder, started through the runner: it runs the real
// program, opens a greio queue itself, says "ready" and waits to be killed.
#include <gtest/gtest.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "gui/engine/greio.h"
#include "platform/testsupport/scope_tidy.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string runner() { return woxBuildPath("platform/testsupport/wox-testrun"); }

// The names of the objects the scope (and the scopes below it) has now.
std::vector<std::string> objectsOf(const std::string& scope) {
  std::vector<std::string> found;
  char mq[512];
  std::string dirs[2] = {woxShmDir(), woxMqueueDir(mq, sizeof mq) ? mq : ""};
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (woxScopeOwns(scope.c_str(), e.path().filename().c_str())) found.push_back(e.path().string());
  }
  return found;
}

bool queueExists(const std::string& name) {
  mqd_t q = mq_open(name.c_str(), O_RDONLY | O_NONBLOCK);
  if (q == (mqd_t)-1) return errno != ENOENT;
  mq_close(q);
  return true;
}

// Processes whose environment holds WOX_TEST_SCOPE=<scope>.
int processesOf(const std::string& scope) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream f(e.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string want = "WOX_TEST_SCOPE=" + scope;
    for (size_t at = 0; at < env.size();) {
      size_t z = env.find('\0', at);
      if (z == std::string::npos) z = env.size();
      if (env.compare(at, z - at, want) == 0) n++;
      at = z + 1;
    }
  }
  return n;
}

// A run of testrun_holder through the runner, in a process group of its own
// (as CTest runs a test), its output into a file.
struct HeldTest {
  pid_t pid = -1;
  std::string out;
  explicit HeldTest(const std::string& suite) {
    out = woxMakeDeviceDir("testrun") + "/held.out";
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (suite.empty()) unsetenv("WOX_TEST_SUITE");
      else setenv("WOX_TEST_SUITE", suite.c_str(), 1);
      unsetenv("WOX_TEST_SCOPE");
      std::string holder = woxBuildPath("platform/testsupport/testrun_holder");
      std::string line = "exec '" + runner() + "' '" + holder + "' > '" + out + "' 2>&1";
      execl("/bin/sh", "sh", "-c", line.c_str(), (char*)nullptr);
      _exit(127);
    }
  }
  std::string text() const {
    std::ifstream f(out);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // "ready <scope>" once the program runs and the queues are made.
  std::string waitReady() {
    std::string scope;
    woxWaitUntil(
        [&] {
          std::string t = text();
          size_t at = t.find("ready ");
          if (at == std::string::npos || t.find('\n', at) == std::string::npos) return false;
          scope = t.substr(at + 6, t.find('\n', at) - at - 6);
          return true;
        },
        60000);
    return scope;
  }
  ~HeldTest() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Kill {
  const char* what;
  bool wholeGroup;  // as CTest's time-out does; else only the test process
};

// Killed with its program (as a time-out does) or alone (its program left running):
// the scope's objects and processes are gone soon after.
TEST(TestRun, AKilledTestLeavesNothingOfItsScope) {
  for (Kill k : {Kill{"the whole test", true}, Kill{"the test process alone", false}}) {
    HeldTest t("");
    std::string scope = t.waitReady();
    ASSERT_EQ("t" + std::to_string(t.pid), scope) << k.what << "\n" << t.text();
    // The test's own queue and the program's objects (its listen channel may go
    // already: without a GUI model nobody sends to it).
    EXPECT_TRUE(queueExists("/gre." + scope + ".held")) << k.what;
    std::vector<std::string> held = objectsOf(scope);
    EXPECT_NE(held.end(), std::find_if(held.begin(), held.end(), [&](const std::string& o) {
      return o.find("/wox." + scope + "_1.") != std::string::npos;
    })) << k.what;
    EXPECT_GE(processesOf(scope), 2) << k.what;  // the test and its program
    if (k.wholeGroup) kill(-t.pid, SIGKILL);
    else kill(t.pid, SIGKILL);
    waitpid(t.pid, nullptr, 0);
    t.pid = -1;
    EXPECT_TRUE(woxWaitUntil([&] { return objectsOf(scope).empty() && processesOf(scope) == 0; }, 60000))
        << k.what << ": " << objectsOf(scope).size() << " objects, " << processesOf(scope) << " processes left";
    EXPECT_FALSE(queueExists("/gre." + scope + ".held")) << k.what;
  }
}

// Objects named as a test scope's, made by hand: "wox.<scope>.x" in the shared-memory
// folder and the queue "/gre.<scope>.qvout".
void makeObjects(const std::string& scope) {
  std::ofstream(std::string(woxShmDir()) + "/wox." + scope + ".x") << "x";
  struct mq_attr a = {};
  a.mq_maxmsg = 1;
  a.mq_msgsize = 64;
  // The user's queue memory is shared with whatever else runs: wait for room.
  mqd_t q = (mqd_t)-1;
  woxWaitUntil(
      [&] {
        q = mq_open(("/gre." + scope + ".qvout").c_str(), O_RDWR | O_CREAT, 0600, &a);
        return q != (mqd_t)-1 || errno != EMFILE;
      },
      60000);
  ASSERT_NE((mqd_t)-1, q) << strerror(errno);
  mq_close(q);
}

bool objectsLeft(const std::string& scope) {
  return woxFileExists(std::string(woxShmDir()) + "/wox." + scope + ".x") || queueExists("/gre." + scope + ".qvout");
}

// A pid that no process has now (a child that has ended).
pid_t endedPid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

// A stand-in for a running suite: a process whose command line names scripts/test.sh.
pid_t startSuiteStandIn() {
  pid_t p = fork();
  if (p == 0) {
    execl("/bin/sh", "sh", "-c", "while :; do sleep 1; done", "scripts/test.sh", (char*)nullptr);
    _exit(127);
  }
  return p;
}

TEST(TestRun, EndAndTidyRemoveOnlyWhatNoLongerRuns) {
  pid_t gone = endedPid(), alsoGone = endedPid();
  pid_t suitePid = startSuiteStandIn();
  ASSERT_GT(suitePid, 0);
  // once it has run exec, its command line is the stand-in's
  ASSERT_TRUE(woxWaitUntil(
      [&] {
        std::ifstream f("/proc/" + std::to_string(suitePid) + "/cmdline");
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return cmd.find("test.sh") != std::string::npos;
      },
      10000));
  std::string me = std::to_string(getpid()), suite = "s" + std::to_string(suitePid);
  struct Case {
    std::string scope;
    bool tidied;  // removed by --tidy
  } cases[] = {
      {"s" + std::to_string(gone) + "t" + me, true},         // a suite that has ended
      {"s" + std::to_string(gone) + "t" + me + "_2", true},  // and a scope below one of its tests
      {"t" + std::to_string(alsoGone), true},                 // a test outside a suite that has ended
      {"s" + me + "t" + std::to_string(alsoGone), true},      // a suite whose pid another program has now
      {suite + "t" + std::to_string(alsoGone), false},        // a suite that runs
      {"t" + me + "_9", false},                               // a test outside a suite that runs
  };
  for (const Case& c : cases) makeObjects(c.scope);
  WoxCommandResult r = woxRunCommand("'" + runner() + "' --tidy");
  EXPECT_EQ(0, r.status) << r.out;
  for (const Case& c : cases) EXPECT_EQ(!c.tidied, objectsLeft(c.scope)) << c.scope;

  // The end of a suite removes all of its scopes, whether their tests run or not.
  r = woxRunCommand("'" + runner() + "' --end " + suite);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("named object(s) removed")) << r.out;
  EXPECT_FALSE(objectsLeft(suite + "t" + std::to_string(alsoGone)));
  EXPECT_TRUE(objectsLeft("t" + me + "_9"));
  woxTidyScope(("t" + me + "_9").c_str(), nullptr);
  EXPECT_FALSE(objectsLeft("t" + me + "_9"));
  kill(suitePid, SIGKILL);
  waitpid(suitePid, nullptr, 0);
  r = woxRunCommand("'" + runner() + "' --end bad 2>&1");
  EXPECT_EQ(2, r.status) << r.out;
}

// A test program gets its scope, joins it, and the runner's defaults for the queues.
TEST(TestRun, TheTestGetsItsScopeAndSmallQueues) {
  if (!getenv("WOX_TEST_SCOPE")) GTEST_SKIP() << "not started through wox-testrun";
  std::string scope = getenv("WOX_TEST_SCOPE");
  EXPECT_EQ(scope, woxTestScope());
  EXPECT_STREQ(scope.c_str(), getenv("WOX_NAMESPACE"));
  std::string suite = getenv("WOX_TEST_SUITE") ? getenv("WOX_TEST_SUITE") : "";
  EXPECT_EQ((suite.size() > 1 && suite[0] == 's' ? suite : "") + "t" + std::to_string(getpid()), scope);
  EXPECT_EQ(scope + "_x", woxScopeBelow("x"));
  gre_io_options_t o;
  gre_io_get_options(&o);
  EXPECT_EQ(4, o.depth);
  EXPECT_EQ(4096, o.message_size);
}

}  // namespace
