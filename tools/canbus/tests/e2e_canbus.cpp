// wox-can as a separate process on the bus of this process's kernel: frames it sends
// reach receive callbacks in the 1 ms raster, frames this process sends appear in its
// candump output, and a candump log replays onto the bus.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "modules/apal/can.h"
#include "modules/meas/seram.h"
#include "modules/raster/framework.h"
#include "modules/raster/tests/rastertest.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string tool() { return woxBuildPath("tools/canbus/wox-can"); }

int runTool(const std::string& args, std::string* out) {
  // stderr is joined to stdout so that the tests can also look for error messages in *out.
  WoxCommandResult r = woxRunCommand(tool() + " " + args + " 2>&1");
  *out = r.out;
  return r.status;
}

struct Rx {
  std::string task;
  uint32_t arg, id, dlc;
  uint8_t format;
  std::vector<uint8_t> data;
};
// Guards g_rx, which onFrame fills from the raster task while the test thread reads it.
std::mutex g_mx;
std::vector<Rx> g_rx;

// The bytes are copied, so an entry does not depend on the receive buffer after the return. The
// DLC is turned into a length first, as above 8 the two differ: DLC 11 is 20 bytes.
void onFrame(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data) {
  const char* t = taskName(taskIdSelf());
  std::lock_guard<std::mutex> l(g_mx);
  g_rx.push_back(Rx{t ? t : "?", arg, id, dlc, format, std::vector<uint8_t>(data, data + canDLC2length(dlc))});
}

size_t rxCount() {
  std::lock_guard<std::mutex> l(g_mx);
  return g_rx.size();
}

// The tool has exited by the time this is called, but its frames reach the receive queue
// independently of that. Waiting for the delivery count keeps the following poll from running too
// early.
bool waitDelivered(uint64_t n) {
  return waitFor([&] {
    kernel_can_stats_t st;
    kernelCanStats(&st);
    return st.delivered >= n;
  });
}

class CanTool : public ::testing::Test {
 protected:
  // Both names outlive the objects that use them, so they are removed to keep frames of one test
  // from reaching the next.
  void TearDown() override {
    shmUnlink(CANBUS_SHM_NAME);
    msgQUnlink("/msgQ_RX_Can_0");
  }
};

TEST_F(CanTool, AFrameSentByTheToolReachesItsCallbackInThe1msRaster) {
  RASTERTEST_FRESH();
  // The queue and the callbacks are set up before the raster starts, so the first tick already
  // finds them.
  ASSERT_EQ(RtpManUsrCan_Init(), 1u);
  ASSERT_EQ(canRegisterRxFunc(0, 0, 0x123, onFrame, 42), 0u);
  ASSERT_EQ(canRegisterRxFunc(1, 255, 0x18FEF100, onFrame, 43), 0u);
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(framework_initialize(), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);

  std::string out;
  ASSERT_EQ(runTool("send can0 123#DEADBEEF 124#01", &out), 0) << out;
  ASSERT_EQ(runTool("send can1 18FEF100#0102030405060708", &out), 0) << out;
  ASSERT_TRUE(waitDelivered(2));
  // Delivery only fills the queue; callbacks run when the raster polls it.
  EXPECT_EQ(rxCount(), 0u) << "nothing is dispatched before the raster runs";
  giveTicks(1);
  ASSERT_EQ(rxCount(), 2u);
  // Taken only after the last rxCount(), which locks the same mutex; std::mutex must not be locked
  // twice by one thread.
  std::lock_guard<std::mutex> l(g_mx);
  // The task name shows that the callback ran in the 1 ms task and not in the thread of the test.
  EXPECT_EQ(g_rx[0].task, "r_r1ms");
  EXPECT_EQ(g_rx[0].arg, 42u);
  EXPECT_EQ(g_rx[0].id, 0x123u);
  EXPECT_EQ(g_rx[0].format, 0);
  EXPECT_EQ(g_rx[0].dlc, 4u);
  EXPECT_EQ(g_rx[0].data, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(g_rx[1].arg, 43u);
  EXPECT_EQ(g_rx[1].format, 255);
  EXPECT_EQ(g_rx[1].dlc, 8u);
  EXPECT_EQ(seramSignalPage.can_ReceiveCnt[0], 1u);
  EXPECT_EQ(seramSignalPage.can_ReceiveCnt[1], 1u);
}

TEST_F(CanTool, FramesOfCanTxMsgAppearInTheDump) {
  rastertestEnv();
  ASSERT_EQ(RtpManUsrCan_Init(), 1u);
  // Handles count up from 0 in the order of registration, which is why the third one is expected
  // to be 2.
  int32_t hStd = canRegisterTxFunc(0, 0, 0x7E0, 8, 0);
  int32_t hExt = canRegisterTxFunc(1, 255, 0x18DA10F1, 8, 0);
  // DLC 13 stands for 32 bytes, the size of d below; a shorter message may be sent through it.
  int32_t hFd = canRegisterTxFunc(0, 0, 0x321, 13, 1);
  ASSERT_EQ(hStd, 0);
  ASSERT_EQ(hFd, 2);

  std::string cmd = tool() + " dump -n 3 -t 10000 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  // Blocks until the tool listens. Frames sent before that line could be missing from the dump,
  // and the tool would then wait for its third frame until the timeout.
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  ASSERT_STREQ(line, "wox-can: listening\n");

  const uint8_t d[32] = {0x02, 0x10, 0x03, 0, 0, 0, 0, 0, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // 3 bytes through a handle registered with 8: the dump must show the length sent, 021003, not
  // the registered one.
  canTxMsg((uint32_t)hStd, 3, d);
  canTxMsg((uint32_t)hExt, 8, d);
  canTxMsg((uint32_t)hFd, 20, d);  // 20 is an FD length (DLC 11)
  std::vector<std::string> lines;
  // Ends when the tool has printed its three frames and exited.
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s = line;
    ASSERT_EQ(s[0], '(') << s;
    // Cuts the time stamp, which differs on each run, up to and including the first space.
    lines.push_back(s.substr(s.find(' ') + 1));
  }
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "can0 7E0#021003\n");
  EXPECT_EQ(lines[1], "can1 18DA10F1#0210030000000000\n");
  // After ## comes one digit of FD flags, here 0, and then the 20 data bytes.
  EXPECT_EQ(lines[2], "can0 321##00210030000000000090A0B0C0D0E0F1011121314\n");
}

TEST_F(CanTool, ReplaysACandumpLogAndSkipsWhatDoesNotParse) {
  rastertestEnv();
  ASSERT_EQ(RtpManUsrCan_Init(), 1u);
  ASSERT_EQ(canRegisterRxFunc(0, 0, 0x100, onFrame, 1), 0u);
  ASSERT_EQ(canRegisterRxFunc(1, 1, 0x00ABCDEF, onFrame, 2), 0u);
  std::string path = std::string(rtosDeviceDir()) + "/replay.log";
  {
    // The inner block closes the stream, so the file is complete before the tool reads it.
    std::ofstream f(path);
    f << "(1700000000.000000) can0 100#01\n"
      << "# a comment\n"
      << "(1700000000.010000) can0 100#0102\n"
      << "(1700000000.020000) can0 100#GG\n"
      << "(1700000000.030000) can1 00ABCDEF#AABBCCDDEEFF0011\n"
      << "(1700000000.040000) can0 200#55\n";  // not routed here
  }
  std::string out;
  EXPECT_EQ(runTool("replay " + path, &out), 1) << out;
  EXPECT_NE(out.find("replay.log:4: not a frame, skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("4 frames sent, 1 lines skipped"), std::string::npos) << out;
  // Four frames are sent but only three arrive in the queue, since no callback is registered for
  // 200; waiting for 4 would run into the timeout.
  ASSERT_TRUE(waitDelivered(3));
  // No raster runs in this test, so the queue is emptied by a direct call in this thread.
  canPoll_1ms();
  std::lock_guard<std::mutex> l(g_mx);
  ASSERT_EQ(g_rx.size(), 3u);
  EXPECT_EQ(g_rx[0].data, (std::vector<uint8_t>{1}));
  EXPECT_EQ(g_rx[1].data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(g_rx[2].arg, 2u);
  EXPECT_EQ(g_rx[2].dlc, 8u);
}

TEST_F(CanTool, RefusesWhatIsNotAFrameOrInterface) {
  rastertestEnv();
  // Code 1 is for frames or files that cannot be used, 2 for a wrong command line or interface.
  // The first frame has 9 bytes where classic CAN allows 8, and 800 is above the 11-bit limit 7FF.
  struct Case {
    const char* args;
    int rc;
    const char* text;
  } cases[] = {
      {"send can0 123#112233445566778899", 1, "bad frame"},
      {"send can0 800#11", 1, "bad frame"},
      {"send can7 123#11", 2, "unknown interface"},
      {"send can0", 2, "usage"},
      {"replay /nonexistent/x.log", 1, "cannot open"},
      {"dump -t abc", 2, "-t needs a whole number of milliseconds, not 'abc'"},
      {"dump -n -3", 2, "-n needs a whole number of frames"},
      {"dump -t 10x", 2, "usage"},
      {"dump -n", 2, "usage"},
      {"frobnicate", 2, "usage"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(runTool(c.args, &out), c.rc) << c.args;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.args << ": " << out;
  }
}

// A log with every kind of line replays onto the bus and dumps back as it was: remote
// frames stay remote, FD flags bytes stay whole, error frames are skipped (one line
// each) without failing the replay.
TEST_F(CanTool, AReplayedLogOfEveryLineKindDumpsBackUnchanged) {
  rastertestEnv();
  // Each text is both input and expected output, so it must be spelled as the dump prints it:
  // upper-case hex digits, and 8 digits for an extended id.
  const std::vector<std::string> frames = {
      "can0 123#11223344",
      "can1 7FF#",
      "can0 1F334455#0102030405060708",
      "can0 123#R",
      "can1 123#R4",
      "can0 12345678#R8",
      "can0 321##0AABB",
      "can0 321##1AABB",
      "can1 321##3" "00112233445566778899AABB",
      "can0 321##4",
      "can0 321##F11",
  };
  std::string path = std::string(rtosDeviceDir()) + "/every_kind.log";
  {
    std::ofstream f(path);
    long us = 0;
    // Makes rising time stamps 100 us apart, padded to six digits: the first ends in .000100.
    auto stamp = [&] {
      us += 100;
      std::string u = std::to_string(us);
      return "(1700000000." + std::string(6 - u.size(), '0') + u + ") ";
    };
    f << "# recorded on the bench\n\n";
    for (size_t i = 0; i < frames.size(); i++) {
      f << stamp() << frames[i] << "\n";
      if (i == 2) f << stamp() << "can0 20000080#0000000000000000\n";
      if (i == 6) f << "   \n" << stamp() << "can1 20000004#0004000000000000\n";
    }
  }
  // The dump stops after as many frames as the list holds, so an error frame that got onto the bus
  // would take a place and show up in the comparison.
  std::string cmd = tool() + " dump -n " + std::to_string(frames.size()) + " -t 20000 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  ASSERT_STREQ(line, "wox-can: listening\n");

  std::string out;
  // Unlike a malformed line, a skipped error frame leaves the exit code at 0.
  EXPECT_EQ(runTool("replay -x " + path, &out), 0) << out;
  EXPECT_NE(out.find("every_kind.log:6: error frame, skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("every_kind.log:12: error frame, skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("11 frames sent, 2 error frames skipped, 0 lines skipped"), std::string::npos) << out;

  std::vector<std::string> dumped;
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s = line;
    ASSERT_EQ(s[0], '(') << s;
    // The 2 takes off the space and the newline: "(t) ab" with its newline has size 7 and the
    // space at 3, which leaves 7 - 3 - 2 = 2 characters.
    dumped.push_back(s.substr(s.find(' ') + 1, s.size() - s.find(' ') - 2));
  }
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
  EXPECT_EQ(dumped, frames);
}

}  // namespace
