// The counters in the real program: names across restarts, the shell commands through
// wox-shell, the signals over XCP, the external-master time-out and the test-bench
// reset through online calibration.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>

#include "modules/logger/tests/e2e_util.h"
#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

using loggere2e::A;
using loggere2e::kPid;
using loggere2e::label;
const Bytes kOk = {0xFF};
// Log text in front of the file name. runOnce cuts it off with sizeof - 1, since sizeof counts the
// terminating zero as well.
const char kStartName[] = "LapOutFra_initLapOutCnt(): Starting with file: ";

WoxCommandResult tool(const std::string& args) {
  return woxRunCommand(woxBuildPath("tools/shellcmd/wox-shell") + " " + args + " 2>&1");
}

// Fixture for tests that run the real program in its own device folder. The helpers are static and
// take the WoxProc, so a test can prepare the folder, start the program several times and keep its
// stored counters between the runs.
class Counters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!woxFileExists(WoxProc::executable()) || !woxFileExists(woxBuildPath("tools/shellcmd/wox-shell")))
      GTEST_SKIP() << "wox or wox-shell not built";
    unsetenv("WOX_TICK_MODE");
  }
  static void useXcp(WoxProc& p, uint16_t port) {
    // Both variables have to be set before start(). kPid is the byte that A() puts on top of each
    // address, so program and test must agree on it.
    p.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
    p.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
  }
  static void touch(WoxProc& p, const std::string& name) {
    std::string dir = p.deviceDir() + "/volumes/meas";
    std::string cmd = "mkdir -p " + dir + " && touch " + dir + "/" + name;
    // ASSERT_EQ leaves only this helper, not the test that calls it.
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Starts, gives the name the start logs, and stops again.
  static std::string runOnce(WoxProc& p) {
    // Log position before the start, so that the waits below cannot match lines of an earlier run
    // of the same WoxProc.
    size_t from = p.log().size();
    EXPECT_TRUE(p.start());
    EXPECT_TRUE(p.waitLog("Startup wox: took", 20000, from)) << p.logText();
    int at = p.find(kStartName, from);
    // Without the log line the name stays empty, and the caller's comparison fails instead of an
    // index of -1 being used.
    std::string name = at < 0 ? "" : p.log()[(size_t)at].text.substr(sizeof(kStartName) - 1);
    EXPECT_TRUE(p.postrun(0));
    EXPECT_EQ(p.wait(20000), 0);
    return name;
  }
  static bool shellUp(WoxProc& p) {
    // The start-up line alone does not show that commands are answered, so lof_get is repeated
    // until it succeeds.
    return p.waitLog("Startup wox: took", 20000) &&
           woxWaitUntil([] { return tool("-t 500 0 lof_get").status == 0; }, 10000);
  }
};

TEST_F(Counters, EveryStartNamesANewFile) {
  WoxProc p;
  EXPECT_EQ(runOnce(p), "A0101000.001");
  // The same WoxProc keeps the device folder, so the absolute lap goes on from 0 to 1 and the
  // ending from .001 to .101.
  EXPECT_EQ(runOnce(p), "A0101000.101");
}

TEST_F(Counters, StartSkipsFilesOfBothKindsAndSurvivesALostCounter) {
  WoxProc p;
  // empty NV: the absolute lap restarts above the names on the drive
  for (const char* n : {"A0101000.001", "A0101000.002", "A0101000.003"}) touch(p, n);
  // Not .004: with an empty NV the start leaves the used lap altogether and goes on at absolute
  // lap 1.
  EXPECT_EQ(runOnce(p), "A0101000.101");
  // the next start probes absolute lap 2; a 'B' file of the shared drive counts too
  for (const char* n : {"A0101000.201", "A0101000.202", "A0101000.203", "B0101000.204"}) touch(p, n);
  // Endings .201 to .204 are taken, the last one by the 'B' file alone, so .205 is the first free
  // one. If 'B' files were ignored the name would be .204.
  EXPECT_EQ(runOnce(p), "A0101000.205");
}

TEST_F(Counters, ShellCommandsAndSignals) {
  uint16_t port = freeUdpPort();
  WoxProc p;
  useXcp(p, port);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(shellUp(p)) << p.logText();
  WoxCommandResult r = tool("0 lof_set 5");
  // A missing argument prints the usage but still ends with result 0. The lof_get that follows
  // shows that no counter was changed.
  EXPECT_EQ(r.out, "usage: lof_set lapcnt outcnt\nresult: 0\n");
  r = tool("0 lof_get");
  EXPECT_EQ(r.out,
            "Valid: \t\t\t1\nLap counter: \t\t1\nOuting counter: \t1\nFragment counter: \t1\nTimestamp: \t\t0\n"
            "Absolute lap counter: \t0 (0x0)\nresult: 0\n");
  // 300 is above 255 on purpose: the shell shows it in full, while the lapctr signal read below
  // does not.
  r = tool("0 lof_set 300 2");
  EXPECT_NE(r.out.find("Lap counter: \t\t300\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Absolute lap counter: \t1 (0x1)\n"), std::string::npos) << r.out;

  Master m(port);
  ASSERT_TRUE(p.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 5000));
  ASSERT_EQ(m.connect().size(), 8u);
  for (const char* name : {"lapctr", "outctr", "fractr", "abslap"}) {
    SCOPED_TRACE(name);
    const meascalinfo_t* l = label(name);
    ASSERT_NE(l, nullptr);
    // The table address keeps its low 24 bits, and A() puts the program's id on top. The reply is
    // one status byte and two data bytes, hence size 3.
    Bytes up = m.shortUpload(2, A(l->pAdr & 0xFFFFFF));
    ASSERT_EQ(up.size(), 3u);
    int v = up[1] | up[2] << 8;
    // lapctr carries only the low byte of the lap counter, 300 - 256 = 44. The outing was set to
    // 2; fragment and absolute lap are both 1.
    EXPECT_EQ(v, std::string(name) == "lapctr" ? 44 : std::string(name) == "outctr" ? 2 : 1);
  }

  // Sets the highest 16-bit value, so that the lap trigger after it has to wrap the counter to 0.
  r = tool("0 lof_set 65535 2");
  r = tool("0 lof_laptrig");
  EXPECT_NE(r.out.find("Lap counter: \t\t0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Timestamp: \t\t0\n"), std::string::npos) << r.out;
  r = tool("0 lof_outtrig");
  EXPECT_NE(r.out.find("Outing counter: \t3\n"), std::string::npos) << r.out;
  r = tool("0 lof_fratrig");
  EXPECT_NE(r.out.find("Fragment counter: \t2\n"), std::string::npos) << r.out;
  // The absolute lap was 0 after the start. Two valid lof_set calls and three triggers bring it to
  // 4, not 5, so not every one of these commands counts it up.
  EXPECT_NE(r.out.find("Absolute lap counter: \t4 (0x4)\n"), std::string::npos) << r.out;
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0);
}

TEST_F(Counters, ExternalMasterThatNeverAnswers) {
  WoxProc p;
  {
    // The inner scope closes the stream, so the settings are on disk before the program starts.
    std::ofstream conf(p.deviceDir() + "/device.conf");
    conf << "system.ext_laptrigger_master = 1\nsystem.logging = 1\n";
  }
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(shellUp(p)) << p.logText();
  // With an external master configured the counters are not valid yet, so no start file may be
  // named.
  EXPECT_EQ(p.find(kStartName), -1);
  EXPECT_NE(tool("0 lof_get").out.find("Valid: \t\t\t0\n"), std::string::npos);
  ASSERT_TRUE(p.waitLog("LapOutFra_queryLapOutCntTask() no laptrigger master found via comint", 60000))
      << p.logText();
  std::string em = tool("0 err_mgr_wox").out;
  // path 498 "SYSTEM" and type 20 "laptrigger master" print as their codes
  EXPECT_NE(em.find("   0x2100  0x0050"), std::string::npos) << em;
  // Setting the counters by hand makes them valid even though no master was found.
  WoxCommandResult r = tool("0 lof_set 1 1");
  EXPECT_NE(r.out.find("Valid: \t\t\t1\n"), std::string::npos) << r.out;
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0);
}

TEST_F(Counters, TestbenchResetOnARisingEdgeOfTheActivePage) {
  uint16_t port = freeUdpPort();
  WoxProc p;
  useXcp(p, port);
  p.setEnv("WOX_APPMAN_RESTART_AFTER_STORE", "1");
  // The offsets within the data page serve as the XCP addresses of the two parameters once A() has
  // added the id.
  const uint32_t mode = (uint32_t)offsetof(seram_dataPage_t, OUTINGCTR_MODE);
  const uint32_t reset = (uint32_t)offsetof(seram_dataPage_t, OUTINGCTR_MODE_TESTBENCH_RESET);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 20000)) << p.logText();
  {
    // OUTINGCTR_MODE 1 into the stored data set: working page, then store and restart
    Master m(port);
    ASSERT_EQ(m.connect().size(), 8u);
    // SET_CAL_PAGE, mode 0x83: page 1 becomes the page of both the program and the XCP access, so
    // the download that follows goes there.
    ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), kOk);
    ASSERT_EQ(m.shortDownload(A(mode), {1}), kOk);
    ASSERT_EQ(m.cmd({0xE6, 1, 0}), kOk);  // freeze the segment, then store it
    ASSERT_EQ(m.cmd({0xF9, 1, 0, 0}), kOk);
    ASSERT_TRUE(p.waitLog("Main: Shutdown ended, exiting smoothly", 15000)) << p.logText();
  }
  // The restarted program logs into the same list; starting the search here keeps the first run's
  // XCP line from matching.
  size_t before = p.log().size();
  ASSERT_TRUE(p.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 20000, before)) << p.logText();
  ASSERT_TRUE(shellUp(p));
  // Values other than 1/1, so that the reset is visible, and its log text can be told from one for
  // 9/9.
  ASSERT_NE(tool("0 lof_set 7 3").out.find("Lap counter: \t\t7\n"), std::string::npos);
  Master m(port);
  ASSERT_EQ(m.connect().size(), 8u);
  ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), kOk);  // the working page becomes the active page
  // The rising edge: the parameter was not written before, and it is left at 1 for the rest of the
  // test.
  ASSERT_EQ(m.shortDownload(A(reset), {1}), kOk);
  EXPECT_TRUE(p.waitLog("Testbenchmode, resetting counters from Lap/Out 7/3 to 1/1", 5000, before)) << p.logText();
  EXPECT_TRUE(woxWaitUntil([] { return tool("0 lof_get").out.find("Lap counter: \t\t1\n") != std::string::npos; },
                           5000));
  // held high: no second reset
  ASSERT_NE(tool("0 lof_set 9 9").out.find("Lap counter: \t\t9\n"), std::string::npos);
  // A missing reset cannot be waited for, so the program gets 0.3 s in which the held level could
  // wrongly trigger again.
  rtosSleepNs(300000000ull);
  EXPECT_NE(tool("0 lof_get").out.find("Lap counter: \t\t9\n"), std::string::npos);
  EXPECT_EQ(p.find("Testbenchmode, resetting counters from Lap/Out 9/9"), -1);
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0);
}

}  // namespace
