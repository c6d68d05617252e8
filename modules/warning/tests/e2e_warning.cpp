// The warning supervisor in the real program, simulation off: a silent radar and a
// missing camera reach the error memory once diagnosis starts (cycle 1500, 15 s), and
// CAN node 1 out of order becomes the radar's bus error. The error memory prints path
// codes: 0x2200 NUVIK_CAMERA_Link, 0x2208 NUVIK_RADAR_BusErr, 0x2209 NUVIK_RADAR_NoData.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/testsupport/wox_proc.h"

namespace {

WoxCommandResult shell(const std::string& args) {
  return woxRunCommand(woxBuildPath("tools/shellcmd/wox-shell") + " " + args + " 2>&1");
}

bool errorMemoryShows(const std::string& text, int ms, std::string* last) {
  return woxWaitUntil(
      [&] {
        *last = shell("-t 500 0 err_mgr_wox").out;
        return last->find(text) != std::string::npos;
      },
      ms);
}

TEST(WarningE2E, SilentRadarAndMissingCameraReachTheErrorMemory) {
  if (!woxFileExists(WoxProc::executable()) || !woxFileExists(woxBuildPath("tools/shellcmd/wox-shell")))
    GTEST_SKIP() << "not built";
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  std::string em;
  EXPECT_TRUE(errorMemoryShows("   0x2209  ", 60000, &em)) << em;
  EXPECT_NE(em.find("   0x2200  "), std::string::npos) << em;
  EXPECT_EQ(em.find("   0x2208  "), std::string::npos) << em;
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

TEST(WarningE2E, NodeOneOutOfOrderIsTheRadarsBusError) {
  const std::string partner = woxBuildPath("tools/applpartner/wox-applpartner");
  if (!woxFileExists(WoxProc::executable()) || !woxFileExists(partner) ||
      !woxFileExists(woxBuildPath("tools/shellcmd/wox-shell")))
    GTEST_SKIP() << "not built";
  WoxProc p;
  // The sibling's shared block exists before the program starts, as on the device.
  const std::string out = p.deviceDir() + "/partner.txt";
  FILE* sib = popen((partner + " -e \"can 1 3\" > " + out + " 2>&1").c_str(), "w");
  ASSERT_NE(sib, nullptr);
  ASSERT_TRUE(woxWaitUntil([&] { return woxRunCommand("cat " + out).out.find("ready") != std::string::npos; },
                           10000));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  std::string em;
  EXPECT_TRUE(errorMemoryShows("   0x2208  ", 60000, &em)) << em;
  EXPECT_EQ(em.find("   0x2209  "), std::string::npos) << em;
  fprintf(sib, "quit\n");
  pclose(sib);
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

}  // namespace
