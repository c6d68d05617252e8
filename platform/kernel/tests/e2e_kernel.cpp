// The simulated kernel under the real program: its settings reach the process through
// the parameter block, a refused setting stops start-up with the program's own line,
// and the rasters keep a strict process watchdog fed until the orderly shutdown tells
// it the process is ending. The kernel's own notes are read from its log file in the
// device folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/testsupport/wox_proc.h"

namespace {

std::string kernelLog(const WoxProc& p) {
  std::ifstream f(p.deviceDir() + "/kernel.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool skipWithoutProgram() { return access(WoxProc::executable().c_str(), X_OK) != 0; }

TEST(KernelE2E, ParameterBlockSettingsReachTheProcess) {
  if (skipWithoutProgram()) GTEST_SKIP() << "no program";
  WoxProc p;
  p.setEnv("WOX_APPPARAM_PID", "0x22");
  p.setEnv("WOX_APPPARAM_IPV4", "127.0.0.34");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  EXPECT_NE(p.find("Application PID 34, IPv4 Address 127.0.0.34"), -1) << p.logText();
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  EXPECT_NE(kernelLog(p).find("EPK forwarded: "), std::string::npos) << kernelLog(p);
}

TEST(KernelE2E, RefusedParameterSettingStopsStartUp) {
  if (skipWithoutProgram()) GTEST_SKIP() << "no program";
  WoxProc p;
  p.setEnv("WOX_APPPARAM_XCP_PORT", "70000");
  ASSERT_TRUE(p.start());
  EXPECT_EQ(p.wait(20000), -1) << p.logText();
  p.drainLog();
  EXPECT_NE(p.find("AppMan_init 0: ReadParam: load failed"), -1) << p.logText();
  EXPECT_NE(p.find("Failed to initialize Application Parameters for RTP 0"), -1) << p.logText();
  EXPECT_EQ(p.find("Startup wox: took"), -1);
  EXPECT_NE(kernelLog(p).find("setting appparam.xcp_port refused (above 65535): '70000'"), std::string::npos)
      << kernelLog(p);
}

TEST(KernelE2E, RastersKeepAStrictWatchdogFedUntilShutdown) {
  if (skipWithoutProgram()) GTEST_SKIP() << "no program";
  WoxProc p;
  // Generous for a loaded host: the WATCHDOG raster feeds every 10 ms.
  p.setEnv("WOX_WATCHDOG_TIMEOUT_MS", "1000");
  p.setEnv("WOX_WATCHDOG_EXPIRY", "exit");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  usleep(2000 * 1000);  // real ticks: an expiry would end the process with status 99
  ASSERT_TRUE(p.running()) << kernelLog(p);
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText() << kernelLog(p);
  std::string log = kernelLog(p);
  size_t starts = log.find("watchdog: supervision starts, timeout 1000 ms");
  size_t ends = log.find("watchdog: shutdown entered, supervision ends");
  EXPECT_NE(starts, std::string::npos) << log;
  EXPECT_NE(ends, std::string::npos) << log;
  EXPECT_LT(starts, ends);
  EXPECT_EQ(log.find("expired"), std::string::npos) << log;
}

}  // namespace
