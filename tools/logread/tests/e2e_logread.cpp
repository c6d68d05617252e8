// wox-logread as a separate process reading the records this process logs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>
#include <string>

#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Runs the wox-logread binary as a child process against the system log queue that this process
// fills, then checks the printed lines and the exit status. The suite setup names the calling task
// and creates the queue before the first record is sent. All tests share that one queue, so a test
// that compares the whole output relies on earlier tests having left it drained.
std::string g_deviceDir;
// The initializer runs before main, so the namespace is joined before a test can touch a named
// object.
const bool g_envReady = [] {
  woxJoinNamespace("logread");
  return true;
}();

// The device folder is made when the tests start, not when the test list is read.
void makeDeviceDir() {
  if (g_deviceDir.empty()) g_deviceDir = woxMakeDeviceDir("logread");
}

std::string tool() { return woxBuildPath("tools/logread/wox-logread"); }

class LogreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    makeDeviceDir();
    // The name given here is the task name the tests expect in each record's tag.
    taskRegisterSelf("tLogreadTest", 100);
    syslog_queue_init();
    ASSERT_EQ(syslog_init(), 0);
  }
  static void TearDownTestSuite() {
    msgQUnlink(SYSLOG_QUEUE_NAME);
    std::filesystem::remove_all(g_deviceDir);
  }
};

TEST_F(LogreadTest, PrintsEveryRecordAsOneLineAndExitsWhenEmpty) {
  ASSERT_TRUE(g_envReady);
  syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "first line");
  syslogx(SYSLOG_LOCAL3 | SYSLOG_ERR, "Failed to initialize SERAM\n");
  // The repeated message is expected as a summary record placed ahead of the next different
  // message, not as a second copy.
  syslogx(SYSLOG_LOCAL3 | SYSLOG_ERR, "Failed to initialize SERAM\n");
  syslogx(SYSLOG_LOCAL2 | SYSLOG_DEBUG, "tab\there");
  WoxCommandResult r = woxRunCommand(tool() + " -n");
  ASSERT_NE(r.status, -1);  // exited
  EXPECT_EQ(r.status, 0);
  const std::string& out = r.out;
  // Each line: "<prio> <ISO time> <tag> NUVIK_WOX: <text>"; the time is checked
  // for its shape, the tag's millisecond number for being a number.
  std::vector<std::string> lines;
  for (size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1) lines.push_back(out.substr(p, e - p));
  // Must stop the test on a mismatch, because the loop below indexes want by line number.
  ASSERT_EQ(lines.size(), 4u) << out;
  // prio is facility * 8 + severity: local3.err gives 19 * 8 + 3 = 155. A null tag marks the
  // summary line, which carries no millisecond number.
  struct {
    const char* prio;
    const char* tag;
    const char* rest;
  } want[] = {
      {"<150>", "tLogreadTest", " NUVIK_WOX: first line"},
      {"<155>", "tLogreadTest", " NUVIK_WOX: Failed to initialize SERAM"},
      {"<155>", nullptr, "[tLogreadTest] NUVIK_WOX: Last message repeated 2 times."},
      {"<151>", "tLogreadTest", " NUVIK_WOX: tab\\x09here"},
  };
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& l = lines[i];
    std::string prio = std::string(want[i].prio) + " ";
    ASSERT_EQ(l.rfind(prio, 0), 0u) << l;
    std::string when = l.substr(prio.size(), 20);
    EXPECT_TRUE(when.size() == 20 && when[4] == '-' && when[7] == '-' && when[10] == 'T' && when[13] == ':' &&
                when[16] == ':' && when[19] == 'Z')
        << l;
    std::string after = l.substr(prio.size() + 21);
    if (want[i].tag == nullptr) {
      EXPECT_EQ(after, want[i].rest) << l;
      continue;
    }
    size_t sp = after.find(' ');
    ASSERT_NE(sp, std::string::npos) << l;
    EXPECT_GT(sp, 0u);
    // The first non-digit being the first blank proves that the whole tag prefix is a number.
    EXPECT_EQ(after.find_first_not_of("0123456789"), sp) << l;
    EXPECT_EQ(after.substr(sp + 1), std::string(want[i].tag) + want[i].rest) << l;
  }
  // Drained: a second run prints nothing.
  EXPECT_EQ(woxRunCommand(tool() + " -n").out, "");
}

// Sends raw records past syslogx to reach lengths and contents of its own choosing. The header
// takes 64 bytes, so the 70-byte record keeps 6 characters of text and the 10-byte one is only
// reported.
TEST_F(LogreadTest, MalformedRecordsAreShownSafely) {
  MSG_Q_ID q = syslog_getQueue();
  SyslogMsg_t m;
  memset(&m, 'A', sizeof(m));  // no terminator anywhere
  m.prio = 150;
  m.time = 0;
  ASSERT_EQ(msgQSend(q, reinterpret_cast<char*>(&m), sizeof(m), NO_WAIT, MSG_PRI_NORMAL), OK);
  ASSERT_EQ(msgQSend(q, reinterpret_cast<char*>(&m), 70, NO_WAIT, MSG_PRI_NORMAL), OK);
  ASSERT_EQ(msgQSend(q, reinterpret_cast<char*>(&m), 10, NO_WAIT, MSG_PRI_NORMAL), OK);
  WoxCommandResult r = woxRunCommand(tool() + " -n");
  EXPECT_EQ(r.status, 0);
  const std::string& out = r.out;
  std::string tag(40, 'A'), dev(16, 'A');
  EXPECT_EQ(out, "<150> 1970-01-01T00:00:00Z " + tag + " " + dev + ": " + std::string(200, 'A') + "\n" +
                     "<150> 1970-01-01T00:00:00Z " + tag + " " + dev + ": " + std::string(6, 'A') + "\n" +
                     "wox-logread: short record of 10 bytes skipped\n");
}

TEST_F(LogreadTest, FollowsUntilTerminated) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::string t = tool();
    // execl returns only on failure; _exit then ends the child without running the test program's
    // exit handlers.
    execl(t.c_str(), t.c_str(), "-f", (char*)nullptr);
    _exit(127);
  }
  // With the parent's write end closed, read reports end of file if the child dies early.
  close(fds[1]);
  // May be sent before the child has opened the queue; the record waits there.
  syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "followed %d", 1);
  std::string out;
  char buf[256];
  // Output can arrive in pieces, so it is collected and searched again, with at most 100 waits of
  // 100 ms.
  for (int i = 0; i < 100 && out.find("followed 1\n") == std::string::npos; i++) {
    struct pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      ssize_t n = read(fds[0], buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, (size_t)n);
    }
  }
  EXPECT_NE(out.find("NUVIK_WOX: followed 1\n"), std::string::npos) << out;
  // The tool's handler only sets a flag, so the process must leave its loop and exit with 0
  // instead of dying from the signal.
  kill(pid, SIGTERM);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(fds[0]);
}

TEST_F(LogreadTest, UsageOnBadOptions) {
  // Usage for a bad option goes to stderr, hence the redirection.
  WoxCommandResult r = woxRunCommand(tool() + " -x 2>&1");
  EXPECT_EQ(r.status, 2);
  const std::string& out = r.out;
  EXPECT_NE(out.find("usage: wox-logread"), std::string::npos);
  EXPECT_NE(out.find("<prio> <time> <tag> <devname>: <text>"), std::string::npos);
}

}  // namespace
