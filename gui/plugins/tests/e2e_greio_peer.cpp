// wox-gui with the greio receiver on a channel of its own and a greio peer in
// another process (greio_peer.py: the C library's message queues through Python's
// ctypes, the layout through struct): a set redraws the bound control, a variable
// created by a set is read back with its format, a get of the wrong size gets no
// answer (and says so, once the peer raised the log level), a set of several
// records with stray bytes after them sets them all and says so, and the channel
// goes when the program ends, also when it is stopped in the middle of a burst.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testsupport/png_ref.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string source_path(const std::string& rel) {
  std::string f = __FILE__;
  for (int i = 0; i < 4; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/" + rel;
}

struct GreioPeerTest : ::testing::Test {
  std::string dir, channel, err_file;
  FILE* gui = nullptr;

  void SetUp() override {
    // A program that ended early makes the writes to its pipe fail, rather than end the
    // test (which then reports it and removes its folder).
    signal(SIGPIPE, SIG_IGN);
    // wox-gui and every peer run in this scope of their own (they inherit it).
    woxJoinNamespace("greiopeer");
    char t[] = "/tmp/wox_greio_peer_XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    dir = t;
    channel = "woxpeer" + std::to_string(getpid());
    err_file = dir + "/gui.err";
    std::string cmd = woxBuildPath("tools/gui/wox-gui") + " --manual-clock -o greio=channel=" + channel + " " +
                      source_path("gui/plugins/tests/data/plugins.gapp") + " 2>" + err_file;
    gui = popen(cmd.c_str(), "w");
    ASSERT_TRUE(gui);
    // The receiver's queue exists once a message can be sent to it.
    ASSERT_TRUE(woxWaitUntil([&] { return peer("event test.ping").status == 0; }, 20000)) << log();
    // Level 3 shows the receiver's notes ("greio.verbosity" with 4 bytes).
    ASSERT_EQ(0, peer("verbosity 3").status);
  }
  void TearDown() override {
    if (gui) pclose(gui);
    (void)!system(("rm -rf " + dir).c_str());
  }
  void command(const std::string& line) {
    fputs((line + "\n").c_str(), gui);
    fflush(gui);
  }
  std::string log() {
    std::ifstream in(err_file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The program prints the engine's lines after each command: keep it busy.
  bool wait_log(const std::string& part) {
    return woxWaitUntil(
        [&] {
          command("advance 1");
          return log().find(part) != std::string::npos;
        },
        20000);
  }
  WoxCommandResult peer(const std::string& args) {
    return woxRunCommand("python3 " + source_path("gui/plugins/tests/greio_peer.py") + " " + channel + " " + args +
                         " 2>&1");
  }
  std::string reply(const std::string& key, const std::string& size = "") {
    WoxCommandResult r = peer("get " + key + " " + channel + "r" + (size.empty() ? "" : " " + size));
    EXPECT_EQ(0, r.status) << r.out;
    return r.out;
  }
  uint32_t pixel(int n) {
    std::string png = dir + "/f" + std::to_string(n) + ".png";
    command("png " + png);
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    if (!woxWaitUntil([&] { return woxPngRead(png, &w, &h, &px); }, 10000) || px.empty()) return 0;
    return px[0];
  }
};

TEST_F(GreioPeerTest, RequestsFromAnotherProcess) {
  ASSERT_EQ(0xff0000ffu, pixel(0));
  // One variable: the bound control redraws in the new colour.
  WoxCommandResult r = peer("set col 4u1 0xff00ff00");
  ASSERT_EQ(0, r.status) << r.out;
  int n = 1;
  EXPECT_TRUE(woxWaitUntil([&] { return pixel(n++) == 0xff00ff00u; }, 20000)) << log();
  EXPECT_EQ("reply greio.iodata_get_reply col 4u1 00ff00ff\n", reply("col"));

  // A missing key is created with the message's format.
  ASSERT_EQ(0, peer("set fresh 4s1 -5").status);
  EXPECT_TRUE(woxWaitUntil([&] { return reply("fresh") == "reply greio.iodata_get_reply fresh 4s1 fbffffff\n"; },
                           20000));

  // A get must carry exactly 25 bytes: 24 and 26 get no answer.
  EXPECT_EQ("no reply\n", reply("col", "24"));
  EXPECT_EQ("no reply\n", reply("col", "26"));
  EXPECT_TRUE(wait_log("Invalid data get event size [24]"));
  EXPECT_TRUE(wait_log("Invalid data get event size [26]"));

  // Three records and 10 stray bytes: all three set, then the complaint.
  r = peer("mset 10 ma 4s1 1 mb 4s1 2 mc 1s0 hi");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(wait_log("mdata buffer is incorrect size")) << log();
  EXPECT_EQ("reply greio.iodata_get_reply ma 4s1 01000000\n", reply("ma"));
  EXPECT_EQ("reply greio.iodata_get_reply mb 4s1 02000000\n", reply("mb"));
  EXPECT_EQ("reply greio.iodata_get_reply mc 1s0 686900\n", reply("mc"));

  // The receiver runs on after all of it; at the end the channel goes.
  ASSERT_EQ(0, peer("set col 4u1 0xffff0000").status);
  EXPECT_TRUE(woxWaitUntil([&] { return pixel(n++) == 0xffff0000u; }, 20000));
  command("quit");
  EXPECT_EQ(0, pclose(gui));
  gui = nullptr;
  EXPECT_EQ(2, peer("set col 4u1 1").status);
}

// A peer fills the channel with a burst (large, cut-off and malformed messages among
// them) and closes it at once; the program is told to quit while its receiver is
// still working through the queue. It ends cleanly (in the sanitizer builds: no
// leak, in particular no receive buffer, and no bad access) and takes its channel.
TEST_F(GreioPeerTest, StopWhileTheReceiverWorksThroughABurst) {
  WoxCommandResult r = peer("burst 300");
  ASSERT_EQ(0, r.status) << r.out;
  ASSERT_NE(std::string::npos, r.out.find("sent ")) << r.out;
  command("quit");
  EXPECT_EQ(0, pclose(gui)) << log();
  gui = nullptr;
  EXPECT_EQ(std::string::npos, log().find("Sanitizer")) << log();
  EXPECT_EQ(2, peer("event test.ping").status);
}

}  // namespace
