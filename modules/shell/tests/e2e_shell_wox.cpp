// The shell against the real process: wox started as the application manager would,
// commands through the host tool wox-shell.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "platform/testsupport/wox_proc.h"

namespace {

// Runs wox-shell with the environment of this process (device folder, namespace).
WoxCommandResult tool(const std::string& args) {
  // Error output is merged into out, so a check on out sees both streams. args goes into the
  // command line unquoted and is split at blanks.
  return woxRunCommand(woxBuildPath("tools/shellcmd/wox-shell") + " " + args + " 2>&1");
}

// Each test starts its own process, waits with shellUp before it relies on a command, and expects
// exit status 0 at the end.
class ShellWox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!woxFileExists(WoxProc::executable()) || !woxFileExists(woxBuildPath("tools/shellcmd/wox-shell")))
      GTEST_SKIP() << "wox or wox-shell not built";
    unsetenv("WOX_TICK_MODE");  // the process runs on real ticks
  }
  // Waits in two steps: first for the startup line in the log, then by repeating a harmless
  // command until the tool returns status 0. The log line alone does not show that the shell
  // already answers.
  static bool shellUp(WoxProc& p) {
    return p.waitLog("Startup wox: took", 20000) &&
           woxWaitUntil([] { return tool("-t 500 0 err_mgr_wox").status == 0; }, 10000);
  }
};

TEST_F(ShellWox, ErrorMemoryPrintsThroughTheTool) {
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(shellUp(p)) << p.logText();
  WoxCommandResult r = tool("0 err_mgr_wox");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Source PID:0x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   no errors read"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result: 0"), std::string::npos) << r.out;
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0);
}

TEST_F(ShellWox, FrameCommands) {
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(shellUp(p)) << p.logText();
  // A variable that does not exist still gives result 0, so only the text tells the two cases
  // apart.
  EXPECT_EQ(tool("0 getvar x").out, "variable x not found\nresult: 0\n");
  WoxCommandResult meas = tool("0 meas");
  // rfind with start position 0 is a prefix test: it gives 0 only when the output begins with the
  // usage line.
  EXPECT_EQ(meas.out.rfind("usage meas <commands>\n", 0), 0u) << meas.out;
  WoxCommandResult bad = tool("0 nosuch");
  EXPECT_EQ(bad.status, 2);
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0);
}

TEST_F(ShellWox, AnOrderlyEndLeavesNoShellPipeBehind) {
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(shellUp(p)) << p.logText();
  WoxCommandResult list = tool("-l 0");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("err_mgr_wox\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("scrutInfo_RTP0\n"), std::string::npos) << list.out;
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0);
  // -A also lists names that begin with a dot, so a hidden leftover fails the test too.
  WoxCommandResult ls = woxRunCommand("ls -A " + p.deviceDir() + "/run");
  EXPECT_EQ(ls.out, "") << "left behind in run/";
  EXPECT_EQ(tool("0 err_mgr_wox").out, "wox-shell: process 0 is not running\n");
}

TEST_F(ShellWox, ResetEndsInTheOrderlyShutdown) {
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(shellUp(p)) << p.logText();
  WoxCommandResult r = tool("0 reset_wox");
  EXPECT_EQ(r.out, "ask for reseting RTP\r\nresult: 0\n");
  // There is no postrun here: the reset command alone has to bring the process to its end, with
  // status 0.
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  EXPECT_NE(p.find("No RTP WDog reaction (Debug mode?): ask for RTP shutdown ..."), -1) << p.logText();
  EXPECT_NE(p.find("Main: Shutdown ended, exiting smoothly"), -1) << p.logText();
  // find gives -1 for a text that is not in the log; this line would mean that the orderly path
  // was left.
  EXPECT_EQ(p.find("Try 'exit(0)' ..."), -1);
}

// Both rounds use the same WoxProc. The second start must report 2, so the count has to survive
// the end of the first process.
TEST_F(ShellWox, BootCounterCountsEveryStart) {
  WoxProc p;
  for (int start = 1; start <= 2; start++) {
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.waitLog("Boot counter: " + std::to_string(start), 20000)) << p.logText();
    // The search for the startup line begins at this round's boot line; otherwise the line of the
    // first start could satisfy the second round.
    const size_t boot = (size_t)p.find("Boot counter: " + std::to_string(start));
    ASSERT_TRUE(woxWaitUntil(
        [&] {
          p.drainLog();
          return p.find("Startup wox: took", boot) >= 0;
        },
        20000));
    ASSERT_TRUE(p.postrun(0));
    ASSERT_EQ(p.wait(20000), 0);
  }
}

}  // namespace
