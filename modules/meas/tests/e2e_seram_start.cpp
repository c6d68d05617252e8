// Start-up of the real process on provisioned, missing and corrupt calibration images.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "modules/meas/seram.h"
#include "platform/kernel/calpage.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string imagePath(const WoxProc& p) { return p.deviceDir() + "/calpage.bin"; }

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(SeramStart, ProvisionedImageStartsAndForwardsTheEpk) {
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 15000)) << p.logText();
  EXPECT_GE(p.find("SERAM: REFPAGE ACTIVE"), 0);
  EXPECT_LT(p.find("Failed to initialize SERAM"), 0);
  ASSERT_TRUE(p.postrun());
  EXPECT_EQ(p.wait(15000), 0) << p.logText();
  EXPECT_NE(readFile(p.deviceDir() + "/kernel.log").find("EPK forwarded: " SERAM_BUILTIN_EPK), std::string::npos);
}

// The command registered by the calibration RAM writes the record; nothing prepares
// the identification at start-up, so the Data ID is zero.
TEST(SeramStart, ScrutineeringRecordThroughTheShell) {
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 15000)) << p.logText();
  // The shell server may not take commands yet right after the start-up line.
  WoxCommandResult r{-1, ""};
  woxWaitUntil(
      [&] {
        r = woxRunCommand(woxBuildPath("tools/shellcmd/wox-shell") + " -t 1000 0 scrutInfo_RTP0 2>&1");
        return r.status == 0;
      },
      15000);
  const std::string& out = r.out;
  EXPECT_EQ(r.status, 0) << out;
  EXPECT_NE(out.find("DataID: 00000000-00000000-00000000-00000000-00000000"), std::string::npos) << out;
  EXPECT_NE(readFile(p.deviceDir() + "/volumes/c/vrkt/upload/scrutineering.xml")
                .find("      <DataID>00000000-00000000-00000000-00000000-00000000</DataID>\n"),
            std::string::npos);
  ASSERT_TRUE(p.postrun());
  EXPECT_EQ(p.wait(15000), 0) << p.logText();
}

struct BadImage {
  const char* name;
  int kind;  // -1: no image at all
  const char* line;
  const char* why;  // what standard error says is wrong
};

class SeramStartRefused : public ::testing::TestWithParam<BadImage> {};

TEST_P(SeramStartRefused, EndsWithItsLogLinesAndStatusMinusOne) {
  const BadImage& c = GetParam();
  WoxProc p;
  if (c.kind < 0)
    ASSERT_EQ(unlink(imagePath(p).c_str()), 0);
  else
    ASSERT_EQ(seramProvisionFile(imagePath(p).c_str(), (seram_image_kind_t)c.kind), 0);
  ASSERT_TRUE(p.start());
  EXPECT_EQ(p.wait(15000), -1) << p.logText();
  int at = p.find(c.line);
  EXPECT_GE(at, 0) << p.logText();
  int reprogram = p.find("SERAM: Please reprogram the dataset in order to start the ECU", at < 0 ? 0 : at);
  EXPECT_GT(reprogram, at);
  EXPECT_GT(p.find("Failed to initialize SERAM", reprogram < 0 ? 0 : reprogram), reprogram);
  EXPECT_LT(p.find("Startup wox"), 0);
  // A bare start has nobody reading the system log: standard error names the file, what
  // is wrong with it and how to provision the folder.
  std::string err = p.stderrText();
  EXPECT_NE(err.find("wox: no usable calibration data set in " + imagePath(p) + " (" + c.why + ")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\"wox-provision " + p.deviceDir() + "\""), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Images, SeramStartRefused,
    ::testing::Values(BadImage{"missing", -1, "seramReadRefpageBin() cannot load RefPage. Use default data",
                               "the file is missing"},
                      BadImage{"short", SERAM_IMAGE_WRONG_SIZE,
                               "seramReadRefpageBin() cannot load RefPage. Use default data",
                               "the file cannot be read or has the wrong size"},
                      BadImage{"epk", SERAM_IMAGE_WRONG_EPK,
                               "SERAM: EPK does not match, use default data '" SERAM_BUILTIN_EPK "' vs 'X",
                               "it is the data set of another build (its EPK differs)"},
                      BadImage{"crc", SERAM_IMAGE_WRONG_CRC, "SERAM: Refpage corrupted (Wrong CRC)",
                               "its CRC is wrong"}),
    [](const ::testing::TestParamInfo<BadImage>& i) { return std::string(i.param.name); });

}  // namespace
