// The real program, started and stopped as the device's application manager would.
#include <gtest/gtest.h>
#include <signal.h>

#include <climits>

#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// The order is checked by comparing positions in the log. find() gives -1 for a missing line, so
// once the first position is known to be 0 or more, a strictly rising chain also proves that each
// later line is there.
TEST(Startup, StartsInOrderAndShutsDownSmoothly) {
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  int stars = p.find(std::string(74, '*'));
  int banner = p.find("Start Application Number 0, Application PID ");
  int apal = p.find("apalInit() success! EPKID: ");
  int up = p.find("Startup wox: took");
  ASSERT_GE(stars, 0) << p.logText();
  EXPECT_LT(stars, banner);
  EXPECT_LT(banner, apal);
  EXPECT_LT(apal, up);
  // The row has to be exactly 74 stars, since a longer one would satisfy the search as well.
  EXPECT_EQ(p.log()[stars].text.size(), 74u);
  EXPECT_NE(p.find("IPv4 Address "), -1);
  EXPECT_NE(p.find("Boot counter: "), -1);
  EXPECT_EQ(p.log()[up].devname, "NUVIK_WOX");

  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  int begin = p.find("rtpShutdown(): starting RTP shutdown routine");
  int finished = p.find("LoggerShutdown(): shutdown finished, took ");
  int end = p.find("Main: Shutdown ended, exiting smoothly");
  // The same chain as for start-up: with begin present, the two comparisons fail if either later
  // line is missing.
  ASSERT_GE(begin, 0) << p.logText();
  EXPECT_LT(begin, finished);
  EXPECT_LT(finished, end);
  EXPECT_EQ(p.find("LoggerShutdown(): timeout occurred"), -1);
  // A logger that reports its data flushed at once: one tick, then a fifth of a second.
  int took = atoi(p.log()[finished].text.c_str() + strlen("LoggerShutdown(): shutdown finished, took "));
  // The number right after the prefix is the duration in ms. Below 200 the final fifth of a second
  // was cut short; 950 is the limit at which the logger is abandoned and the timeout line appears
  // instead.
  EXPECT_GE(took, 200);
  EXPECT_LT(took, 950);
}

TEST(Startup, AShutdownRequestFromBeforeTheStartIsDropped) {
  WoxProc p;
  // A request given while no process ran: the next start must not end at once.
  SEM_ID s = semOpen("/SemPostDrive0", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE, nullptr);
  ASSERT_NE(s, SEM_ID_NULL);
  ASSERT_EQ(semGive(s), OK);
  // Only this test's handle goes; the request given above has to stay pending in the named
  // semaphore for the start below to meet it.
  semClose(s);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  EXPECT_FALSE(p.waitLog("rtpShutdown(): starting", 300)) << p.logText();
  // A request made after start-up must still work, so dropping the old one may not leave the
  // semaphore deaf to new ones.
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

TEST(Startup, LoggerThatNeverFlushesIsAbandonedAfter950ms) {
  WoxProc p;
  p.setEnv("WOX_FAILPOINTS", "logger.noflush");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  ASSERT_TRUE(p.postrun(0));
  // Giving up on the logger does not count as a failure: the exit status is still that of an
  // orderly shutdown.
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  EXPECT_NE(p.find("LoggerShutdown(): timeout occurred (state 1) force shutdown after 950ms"), -1)
      << p.logText();
  EXPECT_EQ(p.find("LoggerShutdown(): shutdown finished"), -1);
  EXPECT_NE(p.find("Main: Shutdown ended, exiting smoothly"), -1);
}

// Ctrl-C or SIGTERM to the bare executable is the device being switched off: the
// orderly shutdown, as "/SemPostDrive0" gives it.
TEST(Startup, SigintAndSigtermAskForTheOrderlyShutdown) {
  for (int signo : {SIGINT, SIGTERM}) {
    WoxProc p;
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
    ASSERT_EQ(kill(p.pid(), signo), 0);
    // Status 0 shows that the program handled the signal; a process killed by it would give -1000
    // - signo.
    EXPECT_EQ(p.wait(20000), 0) << signo << "\n" << p.logText();
    EXPECT_NE(p.find("rtpShutdown(): starting RTP shutdown routine"), -1) << p.logText();
    EXPECT_NE(p.find("LoggerShutdown(): shutdown finished"), -1) << p.logText();
    EXPECT_NE(p.find("Main: Shutdown ended, exiting smoothly"), -1) << p.logText();
  }
}

// A signal during start-up, before the post-run semaphore is open, is not lost.
TEST(Startup, ASignalDuringStartUpEndsInTheOrderlyShutdown) {
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Start Application Number 0", 20000)) << p.logText();
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  // Start-up runs to its end first and the pending request is served afterwards, so both lines
  // appear.
  EXPECT_NE(p.find("Startup wox: took"), -1) << p.logText();
  EXPECT_NE(p.find("Main: Shutdown ended, exiting smoothly"), -1) << p.logText();
}

// A second signal ends the process at once, in the middle of its shutdown (the logger
// that never flushes holds the shutdown for about a second).
TEST(Startup, ASecondSignalEndsTheProcessAtOnce) {
  WoxProc p;
  p.setEnv("WOX_FAILPOINTS", "logger.noflush");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  ASSERT_EQ(kill(p.pid(), SIGINT), 0);
  const std::string klog = p.deviceDir() + "/kernel.log";
  // The second signal may go out only once the first has been taken, or the two could be pending
  // together. grep -c prints the number of matching lines, so the wait ends at exactly one; a log
  // file not yet there gives other output and the wait goes on.
  ASSERT_TRUE(woxWaitUntil(
      [&] { return woxRunCommand("grep -c 'SIGINT: orderly shutdown asked for' " + klog).out == "1\n"; }, 20000));
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  // Death by a signal is reported as -1000 minus its number, here -1015 for SIGTERM (15), which
  // keeps it apart from the exit status -1 of a fatal start-up.
  EXPECT_EQ(p.wait(20000), -1000 - SIGTERM) << p.logText();
  EXPECT_EQ(p.find("Main: Shutdown ended, exiting smoothly"), -1) << p.logText();
}

// One way for start-up to fail, with the log line and exit status it must end in.
struct FatalCase {
  const char* name;
  std::vector<std::string> args;
  const char* failpoints;  // WOX_FAILPOINTS of the child, or null
  const char* line;        // expected log line (prefix)
  int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FatalCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalStartup : public ::testing::TestWithParam<FatalCase> {};

// No shutdown is requested here: the process has to end by itself, and a start-up that went
// through by mistake shows up as a timeout in wait().
TEST_P(FatalStartup, EndsWithItsLineAndStatus) {
  const FatalCase& c = GetParam();
  WoxProc p;
  if (c.failpoints) p.setEnv("WOX_FAILPOINTS", c.failpoints);
  ASSERT_TRUE(p.start(c.args));
  EXPECT_EQ(p.wait(20000), c.status) << p.logText();
  EXPECT_NE(p.find(c.line), -1) << p.logText();
  EXPECT_EQ(p.find("Startup wox: took"), -1);
}

// The two parameter cases share one log line and differ only in the failpoint, so the line alone
// does not tell which step failed.
const FatalCase kFatal[] = {
    {"NoArgument", {}, nullptr, "Wrong number of arguments for RTP", -1},
    {"TwoArguments", {"0", "1"}, nullptr, "Wrong number of arguments for RTP", -1},
    {"CompatibilityRefused", {"0"}, "syscall.2752", "Failed to initialize Application Parameters for RTP 0", -1},
    {"ParameterReadFails", {"0"}, "syscall.2753.0", "Failed to initialize Application Parameters for RTP 0", -1},
    {"EpkForwardingFails", {"0"}, "syscall.2700", "Forwarding EPK failed", -1},
    {"RasterStep0Fails", {"0"}, "rtos.task.r_notifyRasterTask", "Failed to initialize STEP0", -1},
    {"ErrorMemoryFails", {"0"}, "syscall.2692", "Failed to initialize ERROR MGR", -1},
    {"ModelPartitionsFail", {"0"}, "simulink_initialize", "Failed to initialize Simlink", -1},
    {"FrameworkFails", {"0"}, "rtos.task.r_r1ms", "Failed to initialize Framework", -1},
    {"EventLoggingFails", {"0"}, "rtos.task.r_EventService", "Failed to initialize Eventlogging Service", -1},
    {"RasterStep1Fails", {"0"}, "rtos.task.r_WATCHDOG", "Failed to initialize STEP1", -1},
    {"XcpFails", {"0"}, "xcpInitialize", "Failed to initialize XCP", -1},
};

// The name becomes part of the test's name, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FatalStartup, ::testing::ValuesIn(kFatal),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
