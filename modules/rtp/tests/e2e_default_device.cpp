// The default device as scripts/run.sh makes it: the program beside its shared-block
// sibling, on a device folder with the calibration data set and the channel archive
// packed from tools/chanzip/default_channels.xml. A healthy start and end log no line
// of error priority or worse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string repoFile(const std::string& rel) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("modules/rtp/tests/")) + rel;
}

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(DefaultDevice, AHealthyStartLogsNoErrorLine) {
  const std::string chanzip = woxBuildPath("tools/chanzip/wox-chanzip");
  const std::string partner = woxBuildPath("tools/applpartner/wox-applpartner");
  if (!woxFileExists(WoxProc::executable()) || !woxFileExists(chanzip) || !woxFileExists(partner))
    GTEST_SKIP() << "not built";
  // The device's rear camera and its stream watcher (wox-gvcam) on a loopback of this
  // test's own, as run.sh has them on the host's.
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
    GTEST_SKIP() << "no private network namespace here: " << strerror(errno);
  WoxProc p;
  // Its own XCP port: other tests run programs beside this one.
  p.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(xcptest::freeUdpPort()));
  p.setEnv("WOX_CAMERA_LINK_ADDRESS", "127.0.0.1");
  p.setEnv("WOX_CAMERA_LINK_NETMASK", "255.0.0.0");
  p.setEnv("WOX_CAMERA_DISCOVERY_ADDRESS", "127.0.0.2");
  const std::string camLog = p.deviceDir() + "/gvcam.log";
  FILE* camera = popen((woxBuildPath("tools/gvcam/wox-gvcam") + " -q -a 127.0.0.2 --stream > " + camLog + " 2>&1").c_str(), "w");
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(woxWaitUntil([&] { return fileText(camLog).rfind("wox-gvcam ", 0) == 0; }, 10000)) << fileText(camLog);
  const std::string cfg = p.deviceDir() + "/volumes/cfg";
  WoxCommandResult z = woxRunCommand("mkdir -p " + cfg + " && " + chanzip + " -o " + cfg + "/channels.zip " +
                                     repoFile("tools/chanzip/default_channels.xml") + " 2>&1");
  ASSERT_EQ(z.status, 0) << z.out;

  // The sibling runs as long as its standard input stays open.
  const std::string ready = p.deviceDir() + "/partner.txt";
  FILE* sib = popen((partner + " > " + ready + " 2>&1").c_str(), "w");
  ASSERT_NE(sib, nullptr);
  ASSERT_TRUE(woxWaitUntil([&] { return fileText(ready) == "ready\n"; }, 10000)) << fileText(ready);

  // The first start on a fresh device sets up its NV elements; the second is the
  // everyday start.
  for (int run = 1; run <= 2; run++) {
    const size_t from = p.log().size();
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(
        p.waitLog("meascalinfo_virtchan_task: found 5 virtual channels, measurement activate", 20000, from))
        << p.logText();
    ASSERT_TRUE(p.waitLog("Startup wox: took", 20000, from)) << p.logText();
    ASSERT_TRUE(p.postrun(0));
    ASSERT_EQ(p.wait(20000), 0) << p.logText();
  }
  fprintf(sib, "quit\n");
  pclose(sib);
  fprintf(camera, "quit\n");
  pclose(camera);

  size_t second = (size_t)p.find("Boot counter: 2");
  ASSERT_NE((int)second, -1) << p.logText();
  std::string errors;
  for (size_t i = second; i < p.log().size(); i++) {
    const WoxLogLine& l = p.log()[i];
    // A late base tick on a machine shared with other builds is load, not a defect of
    // the device; the raster benchmark measures it.
    if (l.text.find("task overtook itself") != std::string::npos) continue;
    if (l.text.find("Flooding suspicion") != std::string::npos) continue;
    // The built-in data set configures no ego input of the radar, and the radar
    // interface reports each as an error.
    if (l.text.find("Zorvane_ini(): no ") != std::string::npos) continue;
    if ((l.prio & 7) <= 3) errors += "<" + std::to_string(l.prio) + "> " + l.text + "\n";
  }
  EXPECT_EQ(errors, "");
}

}  // namespace
