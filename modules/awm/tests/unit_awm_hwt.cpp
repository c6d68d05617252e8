// Input hardware set-up from the calibration, through the engine's service table.
#include <algorithm>

#include "modules/awm/tests/awm_test.h"

using namespace awmtest;

namespace {

std::vector<std::string> callsStarting(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& c : fake().calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

TEST(HardwareSetup, PullUpsOfAllPresentInputsAtBankOne) {
  freshEngine();
  for (int i = 0; i < 16; i++) seramDataPage.CfgMat_HWTindex[i] = 1;
  awm_man_hwt_ini();
  std::vector<std::string> want;
  for (int p = 0; p < 16; p++) want.push_back(fmt("pullup 1 %d 1", p));
  EXPECT_EQ(callsStarting("pullup"), want);
  // Range monitor off first and on last, after the 100 ms settle wait.
  ASSERT_GE(fake().calls.size(), 3u);
  EXPECT_EQ(fake().calls.front(), "rangemon off");
  EXPECT_EQ(fake().calls[fake().calls.size() - 2], "wait 100");
  EXPECT_EQ(fake().calls.back(), "rangemon on");
  // Unused inputs get neither range monitor nor diagnosis.
  EXPECT_TRUE(callsStarting("rangemon 0").empty());
  EXPECT_TRUE(callsStarting("diag").empty());
}

TEST(HardwareSetup, AbsentInputsThatVcsUseAreNotConfigured) {
  freshEngine();
  fake().anaPresent[2] = false;  // analog input 3
  fake().revPresent[1] = false;  // rotational-speed input 2
  seramDataPage.CfgMat_Board_Channel[0] = 0x0103;
  seramDataPage.CfgMat_Board_Channel[1] = 0x0104;
  seramDataPage.CfgMat_Board_Channel[5] = 0x0202;
  seramDataPage.CfgMat_HWTindex[3] = 1;
  seramDataPage.CfgMat_HWTRangeMonUpper[3] = 4500.0f;
  seramDataPage.CfgMat_HWTRangeMonLower[3] = 250.0f;
  awm_man_hwt_ini();
  auto& err = fake().errors;
  EXPECT_NE(std::find(err.begin(), err.end(), "set 3 15 0"), err.end());
  EXPECT_NE(std::find(err.begin(), err.end(), "set 194 15 0"), err.end());  // 0xC2 "REV02"
  EXPECT_EQ(std::find(err.begin(), err.end(), "clear 3"), err.end());
  EXPECT_NE(std::find(err.begin(), err.end(), "clear 4"), err.end());  // first call clears present inputs
  EXPECT_NE(std::find(err.begin(), err.end(), "clear 193"), err.end());
  // Input 4 takes the pull-up position that input 3 would have had.
  auto pu = callsStarting("pullup");
  ASSERT_EQ(pu.size(), 15u);
  EXPECT_EQ(pu[2], "pullup 1 2 1");
  EXPECT_EQ(callsStarting("rangemon 3"), (std::vector<std::string>{"rangemon 3 0x100 3 4500 250"}));
  EXPECT_EQ(callsStarting("diag"), (std::vector<std::string>{"diag 3 0x100 3 1 2 1"}));
  // Errors of present inputs are cleared on the first run only; absent inputs are set again.
  err.clear();
  awm_man_hwt_ini();
  EXPECT_EQ(err, (std::vector<std::string>{"set 3 15 0", "set 194 15 0"}));
}

TEST(HardwareSetup, RotationalSpeedInputs) {
  freshEngine();
  seramDataPage.CfgMat_HWTindex[16] = 3;  // bits 0 and 1: type 2
  seramDataPage.CfgMat_HWTindex[17] = 2;  // bit 1: type 1
  seramDataPage.CfgMat_HWTindex[18] = 0;
  seramDataPage.CfgMat_HWTindex[19] = 1;
  awm_man_hwt_ini();
  std::vector<std::string> init, type;
  for (int j = 0; j < 4; j++) init.push_back(fmt("revinit %d 2 0.5 0.001 16 8 0", j));
  EXPECT_EQ(callsStarting("revinit"), init);
  EXPECT_EQ(callsStarting("revtype"),
            (std::vector<std::string>{"revtype 0 2", "revtype 1 1", "revtype 2 0", "revtype 3 2"}));
}

}  // namespace
