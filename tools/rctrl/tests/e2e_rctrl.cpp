// wox-rctrl against the real program: the PC tools' commands and their replies, the
// refusals and locks seen from the shell, the supervision of a vanished tool by ping
// (made to fail by its fail point; none while an XCP master is connected), bad
// messages, and who may open the queues.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "modules/logger/meas_app.h"
#include "modules/logger/tests/e2e_util.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

using loggere2e::kPid;
using loggere2e::block;
using loggere2e::shell;

std::string tool() { return woxBuildPath("tools/rctrl/wox-rctrl"); }

WoxCommandResult rctrl(const std::string& args) { return woxRunCommand(tool() + " " + args + " 2>&1"); }

class RctrlE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"tools/rctrl/wox-rctrl", "tools/shellcmd/wox-shell", "tools/measfile/wox-measfile"})
      if (!woxFileExists(woxBuildPath(t))) GTEST_SKIP() << t << " not built";
    if (!woxFileExists(WoxProc::executable())) GTEST_SKIP() << "wox not built";
    unsetenv("WOX_TICK_MODE");
  }
  // Logging on "meas:" with both logging kinds, or logging disabled.
  static void setup(WoxProc& p, bool logging) {
    p.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
    std::ofstream(p.deviceDir() + "/device.conf")
        << "system.logging = " << (logging ? 1 : 0) << "\nboard.tsyn.state = 3\n";
    std::filesystem::create_directories(p.deviceDir() + "/volumes/cfg");
    std::ofstream(p.deviceDir() + "/volumes/cfg/m01.xml")
        << "<AcqInfo ident=\"r1\" num_blocks=\"2\" num_conditions=\"0\" version=\"3\" protocol=\"1\">" +
               block(0, "R10ms", "meas_cnt_ecu") + block(1, "R1ms", "meas_cnt_int") + "</AcqInfo>";
    std::ofstream(p.deviceDir() + "/volumes/cfg/m03.xml")
        << "<AcqInfo ident=\"r3\" num_blocks=\"1\" num_conditions=\"0\" version=\"3\" protocol=\"1\">" +
               block(0, "R10ms", "meas_cnt_fde") + "</AcqInfo>";
  }
  // Until the command task has opened its queues.
  static bool queuesOpen() {
    return woxWaitUntil(
        [] {
          MSG_Q_ID q = msgQOpen(RCTRL_TX_QUEUE, 1, RCTRL_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
          if (q == MSG_Q_ID_NULL) return false;
          msgQClose(q);
          return true;
        },
        30000);
  }
  static void startRecording(WoxProc& p) {
    setup(p, true);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.waitLog("meas_app_saveblock(): starting measurement m01 with timestamp: ", 30000)) << p.logText();
    ASSERT_TRUE(queuesOpen());
  }
  static std::vector<std::string> files(WoxProc& p) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p.deviceDir() + "/volumes/meas", ec)) {
      char c = e.path().filename().string()[0];
      if (c == 'A' || c == 'B') out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static WoxCommandResult checkStrict(WoxProc& p) {
    std::string args;
    for (const std::string& f : files(p)) args += " " + f;
    return woxRunCommand(woxBuildPath("tools/measfile/wox-measfile") + " check --strict" + args + " 2>&1");
  }
  // Until the stopped blocks have drained (a start is refused before).
  static bool blocksDrained() {
    return woxWaitUntil(
        [] { return shell("0 meas state").out.find("meas_app_blkstopreq        = 0") != std::string::npos; }, 20000);
  }
  static bool requestsDone() {
    return woxWaitUntil(
        [] {
          std::string st = shell("0 meas state").out;
          for (const char* f : {"meas_app_stopreq ", "meas_app_blkstopreq ", "meas_app_reinitreq ", "meas_app_destroyreq "}) {
            size_t at = st.find(f);
            if (at == std::string::npos || st.compare(st.find('=', at), 3, "= 0") != 0) return false;
          }
          return true;
        },
        20000);
  }
  static bool shutdown(WoxProc& p) {
    p.postrun(0);
    return p.wait(30000) == 0;
  }
};

TEST_F(RctrlE2e, UsageErrorsAndAMissingProgramHaveTheirOwnExitCodes) {
  const struct {
    const char* args;
    int status;
    const char* says;
  } cases[] = {
      {"", 2, "usage: wox-rctrl"},
      {"E1 1.2.3.4 extra", 2, "usage: wox-rctrl"},
      {"XYZ", 2, "'XYZ' is no command code"},
      {"1FF", 2, "'1FF' is no command code"},
      {"E1 1.2.3", 2, "'1.2.3' is no dotted IPv4 address"},
      {"-t 0 E1", 2, "is no time-out"},
      {"E1", 3, "cannot open /MeasAppRCTRL_RX (is the program running?)"},
  };
  // A name scope in which no program runs.
  woxJoinNamespace("rctrl_none");
  for (const auto& c : cases) {
    WoxCommandResult r = rctrl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
  }
  EXPECT_EQ(rctrl("--help").status, 0);
}

TEST_F(RctrlE2e, WithLoggingDisabledCommandsAreAnsweredAtOnceAndBadMessagesAreReported) {
  WoxProc p;
  setup(p, false);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(queuesOpen()) << p.logText();
  ASSERT_TRUE(p.waitLog("remotectrl_lost_task: init:", 30000)) << p.logText();

  WoxCommandResult r = rctrl("E0 127.0.0.1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "00 00 00 00 00\n");
  EXPECT_TRUE(p.waitLog("remotectrl_listenQueue() Selvik connected", 10000)) << p.logText();

  size_t from = p.log().size();
  r = rctrl("-t 1000 0x42");
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_EQ(r.out, "no reply\n");
  EXPECT_TRUE(p.waitLog("remotectrl_listenQueue() received unknown command 0x42", 10000, from)) << p.logText();

  from = p.log().size();
  r = rctrl("D1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "00 00 00 00 00\n");
  EXPECT_TRUE(p.waitLog("remotectrl_listenQueue() Flash request", 10000, from)) << p.logText();
  for (const char* code : {"D2", "D3", "ED", "EE", "EF"}) {
    r = rctrl(code);
    EXPECT_EQ(r.status, 0) << code << ": " << r.out;
    EXPECT_NE(r.out.find("no reply expected"), std::string::npos) << code << ": " << r.out;
  }
  r = rctrl("E1 10.1.2.3");
  EXPECT_EQ(r.out, "00 00 00 00 00\n") << "nothing to stop: answered at once";
  r = rctrl("E2");
  EXPECT_EQ(r.out, "00 00 00 00 00\n");
  EXPECT_TRUE(p.waitLog("meas_app_remotedatatransfer: nothing to do bc logging inactive.", 10000)) << p.logText();

  // A short message, and one longer than the queue takes: a clear error each, and the
  // program goes on.
  MSG_Q_ID rx = msgQOpen(RCTRL_RX_QUEUE, 1, RCTRL_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
  ASSERT_NE(rx, MSG_Q_ID_NULL);
  from = p.log().size();
  const char shortMsg[2] = {(char)0xE0, 0};
  ASSERT_EQ(msgQSend(rx, shortMsg, sizeof shortMsg, 5000, MSG_PRI_NORMAL), OK);
  EXPECT_TRUE(p.waitLog("remotectrl_listenQueue() received a command of 2 bytes (5 expected), ignored", 10000, from))
      << p.logText();
  const char longMsg[6] = {(char)0xE0, 0, 0, 0, 0, 0};
  EXPECT_EQ(msgQSend(rx, longMsg, sizeof longMsg, 5000, MSG_PRI_NORMAL), ERROR) << "the queue holds 5-byte messages";
  msgQClose(rx);
  r = rctrl("E0");
  EXPECT_EQ(r.out, "00 00 00 00 00\n") << p.logText();

  // Both queues are this user's alone.
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    std::string n = e.path().filename().string();
    if (n.find(p.ns()) == std::string::npos || n.find("MeasAppRCTRL_") == std::string::npos) continue;
    struct stat sb {};
    ASSERT_EQ(stat(e.path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << n;
    seen++;
  }
  EXPECT_EQ(seen, 2);
  if (geteuid() == 0 && woxFileExists("/usr/bin/setpriv")) {
    r = woxRunCommand("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + tool() + " E0 2>&1");
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("cannot open /MeasAppRCTRL_RX"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(shutdown(p)) << p.logText();
  EXPECT_LT(p.find("Event Send failed"), 0) << p.logText();
}

TEST_F(RctrlE2e, AQueueMadeByAnotherProcessWithLargerMessagesStillGivesClearErrors) {
  WoxProc p;
  setup(p, false);
  // Made before the program starts, with room for longer messages than a command.
  MSG_Q_ID rx = msgQOpen(RCTRL_RX_QUEUE, 2, 64, MSG_Q_FIFO, OM_CREATE | 0600, nullptr);
  ASSERT_NE(rx, MSG_Q_ID_NULL);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(queuesOpen()) << p.logText();
  const char longMsg[40] = {(char)0xE0};
  ASSERT_EQ(msgQSend(rx, longMsg, sizeof longMsg, 5000, MSG_PRI_NORMAL), OK);
  EXPECT_TRUE(p.waitLog("remotectrl_listenQueue() received a command of 40 bytes (5 expected), ignored", 20000))
      << p.logText();
  WoxCommandResult r = rctrl("E0");
  EXPECT_EQ(r.out, "00 00 00 00 00\n") << p.logText();
  msgQClose(rx);
  EXPECT_TRUE(shutdown(p)) << p.logText();
}

TEST_F(RctrlE2e, AnalysisConfigurationAndTransferToolsControlARunningMeasurement) {
  WoxProc p;
  startRecording(p);
  usleep(3500 * 1000);  // no lap or fragment change in the last 3 s

  // The analysis tool's stop is answered once every file is closed and valid.
  size_t from = p.log().size();
  WoxCommandResult r = rctrl("E1");
  WoxCommandResult chk = checkStrict(p);
  EXPECT_EQ(r.status, 0) << r.out << p.logText();
  EXPECT_EQ(r.out, "00 00 00 00 00\n");
  EXPECT_FALSE(files(p).empty());
  EXPECT_EQ(chk.status, 0) << "at the moment of the reply:\n" << chk.out;
  for (const std::string& f : files(p)) {
    struct stat sb {};
    ASSERT_EQ(stat(f.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0222, 0u) << f << " is read-only";
  }
  EXPECT_TRUE(p.waitLog("remotectrl_listenQueue() Korvian connected", 10000, from));
  EXPECT_TRUE(p.waitLog("Measurement stopped", 10000, from));

  // Its disconnect restarts.
  ASSERT_TRUE(blocksDrained());
  from = p.log().size();
  r = rctrl("EE");
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(p.waitLog("New measurement started", 20000, from)) << p.logText();

  // The data-transfer client while running.
  from = p.log().size();
  r = rctrl("E2");
  EXPECT_EQ(r.out, "00 00 00 00 00\n") << p.logText();
  EXPECT_EQ(rctrl("EF").status, 0);
  p.drainLog();
  EXPECT_LT(p.find("nothing to do", from), 0) << p.logText();

  // The configuration tool destroys and re-creates.
  from = p.log().size();
  r = rctrl("E0 127.0.0.1");
  EXPECT_EQ(r.out, "00 00 00 00 00\n") << p.logText();
  EXPECT_TRUE(p.waitLog("ip 127.0.0.1", 10000, from)) << p.logText();
  WoxCommandResult st = shell("0 meas state");
  EXPECT_NE(st.out.find("MEASURE SG not found"), std::string::npos) << st.out;
  from = p.log().size();
  EXPECT_EQ(rctrl("ED").status, 0);
  ASSERT_TRUE(p.waitLog("Init new measurement", 20000, from)) << p.logText();
  ASSERT_TRUE(p.waitLog("New measurement started", 20000, from)) << p.logText();

  // From the shell, a destroy locks the re-creation until the next stop.
  from = p.log().size();
  EXPECT_EQ(shell("0 meas destroy").status, 0);
  ASSERT_TRUE(woxWaitUntil([] { return shell("0 meas state").out.find("MEASURE SG not found") != std::string::npos; },
                           20000));
  EXPECT_EQ(shell("0 meas create").status, 0);
  ASSERT_TRUE(p.waitLog("meas_app_remoteinit: failed", 10000, from)) << p.logText();
  // A stop is refused while the destroy's requests are pending or its blocks drain, and
  // only an accepted stop clears the lock.
  ASSERT_TRUE(requestsDone());
  EXPECT_EQ(shell("0 meas stop").status, 0);
  ASSERT_TRUE(blocksDrained());
  from = p.log().size();
  ASSERT_TRUE(woxWaitUntil([] { return shell("0 meas state").out.find("meas_app_stopreq           = 0") != std::string::npos; },
                           20000));
  EXPECT_EQ(shell("0 meas create").status, 0);
  ASSERT_TRUE(p.waitLog("Init new measurement", 20000, from)) << p.logText();
  ASSERT_TRUE(p.waitLog("New measurement started", 20000, from)) << p.logText();
  usleep(1500 * 1000);

  EXPECT_TRUE(shutdown(p)) << p.logText();
  chk = checkStrict(p);
  EXPECT_EQ(chk.status, 0) << chk.out << p.logText();
  // No measurement found its file names taken by the late files of the one destroyed before it.
  EXPECT_LT(p.find("QLFWriter::open(): failed to open file"), 0) << p.logText();
}

TEST_F(RctrlE2e, AToolThatVanishesIsNoticedByPingAndLoggingResumesWithTheStartLocked) {
  WoxProc p;
  p.setEnv("WOX_FAILPOINTS", "rtos.ping");
  startRecording(p);

  // The analysis tool vanishes: the fifth failed ping restarts the measurement.
  size_t from = p.log().size();
  WoxCommandResult r = rctrl("E1 10.1.2.3");
  EXPECT_EQ(r.out, "00 00 00 00 00\n") << p.logText();
  ASSERT_TRUE(p.waitLog("remote lost, ping returns errno", 20000, from)) << p.logText();
  ASSERT_TRUE(p.waitLog("remote lost, do a remotestart", 20000, from)) << p.logText();
  ASSERT_TRUE(p.waitLog("New measurement started", 20000, from)) << p.logText();
  WoxCommandResult st = shell("0 meas state");
  EXPECT_NE(st.out.find("remotectrl_remotestart_lock = 1"), std::string::npos) << st.out;
  from = p.log().size();
  EXPECT_EQ(shell("0 meas start").status, 0);
  EXPECT_TRUE(p.waitLog("meas_app_remotestart: failed", 10000, from)) << p.logText();
  // The next stop clears the lock.
  EXPECT_EQ(shell("0 meas stop").status, 0);
  ASSERT_TRUE(blocksDrained());
  from = p.log().size();
  EXPECT_EQ(shell("0 meas start").status, 0);
  ASSERT_TRUE(p.waitLog("New measurement started", 20000, from)) << p.logText();

  // The configuration tool vanishes: the measurement is re-created and locked.
  from = p.log().size();
  r = rctrl("E0 10.1.2.3");
  EXPECT_EQ(r.out, "00 00 00 00 00\n") << p.logText();
  ASSERT_TRUE(p.waitLog("remote lost, do a remoteinit", 20000, from)) << p.logText();
  ASSERT_TRUE(p.waitLog("Init new measurement", 20000, from)) << p.logText();
  ASSERT_TRUE(p.waitLog("New measurement started", 20000, from)) << p.logText();
  from = p.log().size();
  EXPECT_EQ(shell("0 meas create").status, 0);
  EXPECT_TRUE(p.waitLog("meas_app_remoteinit: failed", 10000, from)) << p.logText();

  // A broadcast address is never pinged: the stop holds without supervision.
  from = p.log().size();
  r = rctrl("E1 255.255.255.255");
  EXPECT_EQ(r.out, "00 00 00 00 00\n") << p.logText();
  EXPECT_TRUE(p.waitLog("address 255.255.255.255 is not pinged, no supervision", 10000, from)) << p.logText();
  usleep(4000 * 1000);
  p.drainLog();
  EXPECT_LT(p.find("remote lost", from), 0) << p.logText();
  EXPECT_LT(p.find("Start new measurement", from), 0) << p.logText();
  ASSERT_TRUE(blocksDrained());
  from = p.log().size();
  EXPECT_EQ(rctrl("EE").status, 0);
  ASSERT_TRUE(p.waitLog("New measurement started", 20000, from)) << p.logText();
  usleep(1500 * 1000);

  EXPECT_TRUE(shutdown(p)) << p.logText();
  WoxCommandResult chk = checkStrict(p);
  EXPECT_EQ(chk.status, 0) << chk.out;
}

TEST_F(RctrlE2e, WhileAnXcpMasterIsConnectedTheToolIsNotPinged) {
  WoxProc p;
  const uint16_t port = xcptest::freeUdpPort();
  p.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
  p.setEnv("WOX_FAILPOINTS", "rtos.ping");
  startRecording(p);
  ASSERT_TRUE(p.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 20000)) << p.logText();
  xcptest::Master m(port);
  ASSERT_EQ(m.connect().size(), 8u);
  ASSERT_FALSE(m.cmd({0xFD}).empty());  // the master counts as present from its next command on
  ASSERT_TRUE(p.waitLog("XCP: master present timeout timer setup done", 10000)) << p.logText();
  size_t from = p.log().size();
  WoxCommandResult r = rctrl("E1 10.1.2.3");
  EXPECT_EQ(r.out, "00 00 00 00 00\n") << p.logText();
  // The master stays present with a command every half second.
  for (int i = 0; i < 8; i++) {
    EXPECT_FALSE(m.cmd({0xFD}).empty()) << "GET_STATUS " << i;
    usleep(500 * 1000);
  }
  p.drainLog();
  EXPECT_LT(p.find("remote lost", from), 0) << p.logText();
  // Once it has gone quiet past its time-out, the tool is pinged and found lost.
  EXPECT_TRUE(p.waitLog("remote lost, do a remotestart", 30000, from)) << p.logText();
  EXPECT_TRUE(shutdown(p)) << p.logText();
}

TEST_F(RctrlE2e, AToolOnTheLoopbackAnswersItsPingsAndNothingRestarts) {
  WoxProc p;
  if (ping("127.0.0.1", 1, 0) != OK) GTEST_SKIP() << "this host does not answer ICMP echo on the loopback";
  startRecording(p);
  size_t from = p.log().size();
  WoxCommandResult r = rctrl("E1 127.0.0.1");
  EXPECT_EQ(r.out, "00 00 00 00 00\n") << p.logText();
  usleep(4000 * 1000);
  p.drainLog();
  EXPECT_LT(p.find("remote lost", from), 0) << p.logText();
  EXPECT_LT(p.find("Start new measurement", from), 0) << p.logText();
  ASSERT_TRUE(blocksDrained());
  EXPECT_EQ(rctrl("EE").status, 0);
  EXPECT_TRUE(p.waitLog("New measurement started", 20000, from)) << p.logText();
  EXPECT_TRUE(shutdown(p)) << p.logText();
}

// Runs f in a child process as user and group 65534; its exit status.
int asNobody(const std::function<int()>& f) {
  pid_t c = fork();
  if (c == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    _exit(f());
  }
  int st = 0;
  if (c < 0 || waitpid(c, &st, 0) != c) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A queue that another local user made before the program started, open to everyone
// and holding a command, is not the program's: it is refused with a line naming it and
// its owner, and remote control stays off, so the command is never served.
TEST_F(RctrlE2e, AQueueOfAnotherUserIsRefusedAndRemoteControlStaysOff) {
  if (geteuid() != 0) GTEST_SKIP() << "making a queue as another user needs root";
  WoxProc p;
  setup(p, false);
  struct Unlink {
    ~Unlink() { msgQUnlink(RCTRL_RX_QUEUE); }
  } unlinkAtEnd;
  ASSERT_EQ(asNobody([] {
              MSG_Q_ID q = msgQOpen(RCTRL_RX_QUEUE, 1, RCTRL_MSG_LEN, MSG_Q_FIFO, OM_CREATE | 0666, nullptr);
              if (q == MSG_Q_ID_NULL) return 1;
              const char cmd[RCTRL_MSG_LEN] = {(char)0xE0, 127, 0, 0, 1};
              return msgQSend(q, cmd, sizeof cmd, NO_WAIT, MSG_PRI_NORMAL) == OK ? 0 : 2;
            }),
            0);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("remotectrl_listenQueue() queue(RX) open failed", 30000)) << p.logText();
  EXPECT_NE(p.stderrText().find("/MeasAppRCTRL_RX"), std::string::npos) << p.stderrText();
  EXPECT_NE(p.stderrText().find("belongs to uid 65534"), std::string::npos) << p.stderrText();
  ASSERT_TRUE(p.waitLog("Startup wox: took", 30000)) << p.logText();
  EXPECT_LT(p.find("Selvik connected"), 0) << p.logText();
  EXPECT_TRUE(shutdown(p)) << p.logText();
}

}  // namespace
