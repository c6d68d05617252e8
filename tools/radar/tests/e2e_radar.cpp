// wox-radar against the real program (simulation off): the program's request gets a
// seed, its key unlocks the peer, and the peer's bursts of the fixed scene flow; the
// peer prints its events and never a seed or key.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/testsupport/wox_proc.h"

namespace {

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(RadarPeer, ProgramUnlocksThePeerAndItsBurstsFlow) {
  const std::string tool = woxBuildPath("tools/radar/wox-radar");
  if (!woxFileExists(WoxProc::executable()) || !woxFileExists(tool)) GTEST_SKIP() << "not built";
  WoxProc p;
  const std::string events = p.deviceDir() + "/radar.txt", log = p.deviceDir() + "/radar.log";
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  std::string cmd = tool + " -S 0x12345678 -l -d 6000 -t 3000 > " + log + " 2> " + events + " &";
  ASSERT_EQ(woxRunCommand(cmd).status, 0);
  EXPECT_TRUE(woxWaitUntil([&] { return fileText(events).find("data stopped") != std::string::npos; }, 20000))
      << fileText(events);
  std::string e = fileText(events);
  size_t req = e.find("wox-radar: request"), seed = e.find("wox-radar: seed"), acc = e.find("key accepted"),
         unl = e.find("wox-radar: unlocked");
  ASSERT_NE(acc, std::string::npos) << e;
  EXPECT_LT(req, seed);
  EXPECT_LT(seed, acc);
  EXPECT_LT(acc, unl);
  EXPECT_EQ(e.find("key rejected"), std::string::npos) << e;
  EXPECT_EQ(e.find("12345678"), std::string::npos) << e;
  std::string frames = fileText(log);
  EXPECT_NE(frames.find(" can1 3D7#0B07221300000000"), std::string::npos) << frames.substr(0, 400);
  EXPECT_NE(frames.find(" can1 3D2#D801010000000000"), std::string::npos) << frames.substr(0, 400);
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

}  // namespace
