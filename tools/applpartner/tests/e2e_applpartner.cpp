// The shared block against wox-applpartner as a separate process: node codes become
// error-memory entries after the start delay, loads become signals, the blink request
// reaches the partner (13 stays final, also after the real program's shutdown), and
// without a partner the module stays unused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modules/apal/applcomm.h"
#include "modules/apal/can.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/nvram/tests/nv_test_env.h"
#include "modules/raster/tests/logtap.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// The partner tool with a pipe to its commands and one from its answers.
class Partner {
 public:
  // "in" carries commands to the child and "out" its answers. True means that "ready" was read, so
  // the mutex and the block exist and a test may call applComm_ini() next.
  bool start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    std::string exe = woxBuildPath("tools/applpartner/wox-applpartner");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must not keep the write end of its own command pipe, or it would never see the
      // end of its input.
      close(in[1]);
      close(out[0]);
      execl(exe.c_str(), exe.c_str(), (char*)nullptr);
      // Reached only when execl failed. _exit skips the exit handlers and stdio buffers copied
      // from the test process; the parent then reads "<eof>" and start() returns false.
      _exit(127);
    }
    close(in[0]);
    // With this copy of the write end closed, the exit of the child ends the answer stream, and
    // line() returns instead of blocking.
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return line() == "ready";
  }
  // Sends one command and blocks for one answer line, so commands and answers stay in step only
  // for commands that answer.
  std::string cmd(const std::string& c) {
    fprintf(to_, "%s\n", c.c_str());
    fflush(to_);
    return line();
  }
  // "quit" has no answer: cmd() returns "<eof>" once the partner has ended. The result is its exit
  // code, or -1 when it was not running or was ended by a signal.
  int stop() {
    if (pid_ <= 0) return -1;
    cmd("quit");
    fclose(to_);
    fclose(from_);
    int st = 0;
    waitpid(pid_, &st, 0);
    // Tells the destructor that nothing is left to kill.
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Covers tests that end without stop(), including those left early by a failed ASSERT.
  ~Partner() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  std::string line() {
    char buf[256];
    if (fgets(buf, sizeof buf, from_) == nullptr) return "<eof>";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Ev {
  std::string path, text;
};
std::vector<Ev> g_events;
// Ev holds strings, so both texts are copied and stay valid after the call.
void sink(const void*, const char* name, const char* text) { g_events.push_back(Ev{name, text}); }

class ApplComm : public ::testing::Test {
 protected:
  // The device and the error memory come first. The event list and the log are emptied after that,
  // so what the initialisation reports does not count in a test.
  void SetUp() override {
    nvtest::freshDevice();
    ASSERT_EQ(nvram_dbs_init(), 1);
    ASSERT_EQ(error_mgr_initState(), 1);
    error_mgr_setEventSink(sink);
    g_events.clear();
    logtapInit();
    logtapDrain();
    applComm_resetForTest();
  }
  void TearDown() override {
    applComm_resetForTest();
    error_mgr_setEventSink(nullptr);
  }
  // Calls the 10 ms function directly; no time passes, and the start delay is counted in calls.
  static void runs(int n) {
    for (int i = 0; i < n; i++) applComm_10ms();
  }
  static int eventsOf(const char* path) {
    int n = 0;
    for (const Ev& e : g_events) n += e.path == path;
    return n;
  }
};

TEST_F(ApplComm, NodeCodesBecomeEntriesAfterTheStartDelayAndReachTheCanLayer) {
  Partner p;
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.cmd("can 0 3"), "ok");  // present from start-up
  ASSERT_EQ(applComm_ini(), 1);
  // Tests the boundary: exactly APPLCOMM_START_DELAY calls report nothing, and the one after them
  // reports the code that was there from the start.
  runs(APPLCOMM_START_DELAY);
  EXPECT_EQ(eventsOf("CAN01"), 0) << "nothing before 5 s";
  EXPECT_EQ(canBusState(0), 0) << "the codes reach the CAN layer only after the delay";
  runs(1);
  ASSERT_EQ(eventsOf("CAN01"), 1);
  EXPECT_EQ(g_events[0].text, "Busoff");
  EXPECT_EQ(canBusState(0), 3);
  uint32_t type = 0;
  EXPECT_EQ(error_mgr_get_path(0x0400, &type), 0);
  EXPECT_EQ(type, 0x0112u);
  // An entry is made on a change of the code, not on each run: 20 runs with 3 add none, while the
  // change to 0 adds the second.
  runs(20);  // 3 again: no new entry
  EXPECT_EQ(eventsOf("CAN01"), 1);
  ASSERT_EQ(p.cmd("can 0 0"), "ok");
  runs(1);
  EXPECT_EQ(eventsOf("CAN01"), 2) << "the clear";
  EXPECT_EQ(canBusState(0), 0);
  runs(5);
  EXPECT_EQ(eventsOf("CAN01"), 2);

  // A code without a type text is logged, makes no entry, and is still reported.
  ASSERT_EQ(p.cmd("can 1 24"), "ok");
  runs(3);
  EXPECT_EQ(eventsOf("CAN02"), 0);
  EXPECT_EQ(canBusState(1), 24);
  // One log line after three runs shows that the unknown code is logged once, not on each copy.
  EXPECT_EQ(logtapCount(logtapDrain(), "applComm: unknown error code 24 of CAN node 1"), 1);
  ASSERT_EQ(p.cmd("can 1 1"), "ok");
  runs(1);
  ASSERT_EQ(eventsOf("CAN02"), 1);
  EXPECT_EQ(g_events.back().text, "Warning");
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(ApplComm, LoadsAndFieldsOfThePartnerArePublished) {
  Partner p;
  ASSERT_TRUE(p.start());
  for (const char* c : {"load 12.5 30", "load10 1 2", "load100 3 4", "task 2 77 9.5", "stamp 1234 1000",
                        "usb 2 17", "card 31000000", "pids 5 6"})
    ASSERT_EQ(p.cmd(c), "ok") << c;
  // These refusals leave the block as it was, so the values checked below are still those of the
  // commands above.
  EXPECT_EQ(p.cmd("task 4 1 1"), "error: task 0..3");
  EXPECT_EQ(p.cmd("can 0 x"), "error: 'x' is not a number");
  EXPECT_EQ(p.cmd("nonsense"), "error: unknown command 'nonsense'");
  ASSERT_EQ(applComm_ini(), 1);  // the first copy happens here
  // Read before any 10 ms run, so the value can only come from the copy made in applComm_ini().
  // The signal page is checked after one run.
  EXPECT_EQ(applComm_getUsb_mediastate(), 2u);
  runs(1);
  EXPECT_FLOAT_EQ(seramSignalPage.cpu_load[0], 12.5f);
  EXPECT_FLOAT_EQ(seramSignalPage.cpu_load[1], 30.0f);
  EXPECT_FLOAT_EQ(seramSignalPage.cpu_load_10ms[1], 2.0f);
  EXPECT_FLOAT_EQ(seramSignalPage.cpu_load_100ms[0], 3.0f);
  EXPECT_EQ(seramSignalPage.prf_mon_meas_tid[2], 77u);
  EXPECT_FLOAT_EQ(seramSignalPage.cpu_task_load[2], 9.5f);
  EXPECT_EQ(seramSignalPage.prf_timestamp, 1234u);
  EXPECT_EQ(seramSignalPage.prf_baserate, 1000u);
  EXPECT_EQ(applComm_getUsb_errcnt(), 17u);
  // The partner reads numbers as double, which holds every 32-bit integer exactly; float would not
  // above 16777216.
  EXPECT_EQ(applComm_getCardSize(), 31000000u);
  EXPECT_EQ(applComm_getLaptrigPID(), 5u);
  EXPECT_EQ(applComm_getFuelconsPID(), 6u);
}

TEST_F(ApplComm, BlinkRequestReachesThePartnerAndThirteenIsFinal) {
  Partner p;
  ASSERT_TRUE(p.start());
  ASSERT_EQ(applComm_ini(), 1);
  applComm_setBlink(0, 4);
  // applComm_setBlink() changes only the local copy; the shared word follows with the next run.
  EXPECT_EQ(p.cmd("blink"), "blink 0") << "only the next copy sends it";
  runs(1);
  EXPECT_EQ(p.cmd("blink"), "blink 4");
  applComm_setBlink(1, 7);
  EXPECT_EQ(logtapCount(logtapDrain(), "applComm_setBlink() wrong appID 1"), 1);
  applComm_setBlink(0, 13);
  // Both requests come before one copy, so the 2 has to be refused locally: 13 was not yet in the
  // block.
  applComm_setBlink(0, 2);
  runs(1);
  EXPECT_EQ(p.cmd("blink"), "blink 13");
}

TEST_F(ApplComm, WithoutAPartnerNothingIsTouched) {
  EXPECT_EQ(applComm_ini(), 0);
  auto logs = logtapDrain();
  EXPECT_EQ(logtapCount(logs, "applComm_ini(): semOpen failed : S_objLib_OBJ_NOT_FOUND"), 1);
  runs(APPLCOMM_START_DELAY + 5);
  // The runs go past the start delay, so the part that works after it is covered as well.
  EXPECT_EQ(applComm_local.blink[0], 0u);
  applComm_setBlink(0, 13);  // refused: no local mutex
  EXPECT_EQ(applComm_local.blink[0], 0u);

  // The semaphore exists but the block does not: still nothing is copied.
  SEM_ID sem = semOpen(APPLCOMM_SEM_NAME, SEM_TYPE_MUTEX, SEM_FULL, OM_CREATE, 0600, nullptr);
  // The test now plays the partner step by step, so that each failing stage of applComm_ini()
  // gives its own log text: mutex missing, block missing, block too small.
  ASSERT_NE(sem, SEM_ID_NULL);
  EXPECT_EQ(applComm_ini(), 0);
  EXPECT_EQ(logtapCount(logtapDrain(), "applComm: could not open shared memory"), 1);
  runs(3);
  // A block too small to map.
  void* small = shmOpen(APPLCOMM_SHM_NAME, 64, true);
  // 64 bytes instead of the 4096 that the partner creates.
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(applComm_ini(), 0);
  EXPECT_EQ(logtapCount(logtapDrain(), "applComm: could not map shared memory"), 1);
  runs(3);
  shmClose(small, 64);
  shmUnlink(APPLCOMM_SHM_NAME);
  semClose(sem);
  semUnlink(APPLCOMM_SEM_NAME);
}

// The real program: with the partner running, the orderly shutdown leaves 13 in the
// blink word; without one the program starts and ends as usual.
TEST(ApplCommProgram, BlinkWordHoldsThirteenAfterShutdown) {
  WoxProc w;
  Partner p;
  // The partner has to run first, because the program looks for the mutex and the block during its
  // start-up.
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.cmd("load 10 20"), "ok");
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.waitLog("Startup wox: took", 15000)) << w.logText();
  ASSERT_TRUE(w.postrun());
  EXPECT_EQ(w.wait(20000), 0) << w.logText();
  EXPECT_EQ(w.find("Failed to initialize applcomm"), -1) << w.logText();
  // Read after the program has ended. The partner still holds the block, so the last word written
  // can be asked for.
  EXPECT_EQ(p.cmd("blink"), "blink 13");
  EXPECT_EQ(p.stop(), 0);
}

TEST(ApplCommProgram, WithoutThePartnerTheProgramRunsOn) {
  WoxProc w;
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.waitLog("Startup wox: took", 15000)) << w.logText();
  // find() gives -1 for a missing text, so >= 0 means that the line was logged.
  EXPECT_GE(w.find("Failed to initialize applcomm"), 0) << w.logText();
  EXPECT_GE(w.find("applComm_ini(): semOpen failed"), 0) << w.logText();
  // The CAN start-up of the same program: queue, bit timing and activation succeed.
  EXPECT_EQ(w.find("can_rtp_init: could not open queue"), -1) << w.logText();
  EXPECT_EQ(w.find("can_CtrlInit() failed!"), -1) << w.logText();
  ASSERT_TRUE(w.postrun());
  EXPECT_EQ(w.wait(20000), 0) << w.logText();
}

}  // namespace
