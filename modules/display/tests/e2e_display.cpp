// The backlight in the real program: the configured percentage reaches PWM output 0
// (followed in the device folder's kernel.log), "wox-shell 0 display brightness N"
// sets it by hand, and the next start lights the backlight with the output kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testsupport/wox_proc.h"

namespace {

WoxCommandResult tool(const std::string& args) {
  return woxRunCommand(woxBuildPath("tools/shellcmd/wox-shell") + " " + args + " 2>&1");
}

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(DisplayE2E, BacklightFollowsConfigurationAndShell) {
  if (!woxFileExists(WoxProc::executable()) || !woxFileExists(woxBuildPath("tools/shellcmd/wox-shell")))
    GTEST_SKIP() << "wox or wox-shell not built";
  unsetenv("WOX_TICK_MODE");
  WoxProc p;
  const std::string cfg = p.deviceDir() + "/volumes/cfg";
  ASSERT_EQ(system(("mkdir -p '" + cfg + "'").c_str()), 0);
  std::ofstream(cfg + "/display.xml") << "<?xml version=\"1.0\"?>\n<Display version=\"1\">\n  <Brightness>\n"
                                         "    <perc value=\"10\"/><perc value=\"20\"/><perc value=\"60\"/>\n"
                                         "  </Brightness>\n</Display>\n";
  const std::string klog = p.deviceDir() + "/kernel.log";
  auto klogHas = [&](const std::string& t) { return fileText(klog).find(t) != std::string::npos; };

  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("displayCtrl_ini(): initial output 95.00% at 20000.0Hz", 20000)) << p.logText();
  ASSERT_TRUE(p.waitLog("brightnessCtrl_ini(): scanned display.xml until line:", 20000)) << p.logText();
  // A new device has no stored position: position 1, 10 %, a duty of 1 % at 10 kHz.
  EXPECT_TRUE(woxWaitUntil([&] { return klogHas("pwm: output 0 duty 1.00% frequency 10000.0 Hz"); }, 20000))
      << fileText(klog);
  ASSERT_TRUE(woxWaitUntil([] { return tool("-t 500 0 display").status == 0; }, 10000));

  WoxCommandResult r = tool("0 display brightness 3");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(woxWaitUntil([&] { return klogHas("pwm: output 0 duty 38.00% frequency 20000.0 Hz"); }, 10000))
      << fileText(klog);
  r = tool("0 display brightness x");
  EXPECT_NE(r.out.find("Invalid brightness switch position."), std::string::npos) << r.out;
  r = tool("0 display");
  EXPECT_NE(r.out.find("usage: display <command> [<par>]"), std::string::npos) << r.out;

  ASSERT_TRUE(p.postrun(0));
  ASSERT_EQ(p.wait(20000), 0) << p.logText();
  const size_t from = p.log().size();
  ASSERT_TRUE(p.start());
  EXPECT_TRUE(p.waitLog("displayCtrl_ini(): initial output 38.00% at 20000.0Hz", 20000, from)) << p.logText();
  ASSERT_TRUE(p.postrun(0));
  ASSERT_EQ(p.wait(20000), 0) << p.logText();
}

}  // namespace
