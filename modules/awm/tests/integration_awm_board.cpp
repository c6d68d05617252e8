// Input hardware set-up on the board models: the pull-ups reach the I/O expander.
#include <algorithm>

#include "modules/apal/adc.h"
#include "modules/apal/max7301.h"
#include "modules/apal/tests/board_fixture.h"
#include "modules/awm/tests/awm_test.h"

using namespace awmtest;

namespace {

class AwmBoard : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    max7301_Init();
    ASSERT_EQ(adc_pullup_init(), 1u);
  }
};

TEST_F(AwmBoard, PullUpsOfAllSixteenInputsOnTheExpander) {
  static awm_services_t svc;
  freshEngine();
  svc = awm_default_services;
  svc.errSet = [](uint32_t, uint32_t, uint8_t) { return 0; };
  svc.errClear = [](uint32_t) { return 0; };
  svc.revInitChan = [](uint8_t, float, float, float, uint8_t, uint8_t, uint8_t) {};
  svc.revSetType = [](uint8_t, uint8_t) {};
  awm_engine_restart(&svc);
  for (int n = 0; n < 16; n++) EXPECT_EQ(board_max7301PortLevel(4 + n), 1) << n;  // all off
  for (int i = 0; i < 16; i++) seramDataPage.CfgMat_HWTindex[i] = (uint16_t)(i == 5 ? 0 : 1);
  awm_man_hwt_ini();
  for (int n = 0; n < 16; n++) EXPECT_EQ(board_max7301PortLevel(4 + n), n == 5 ? 1 : 0) << n;  // on: driven low
  EXPECT_EQ(pullupRegs[0], 0xFFFFu & ~(1u << 5));
  EXPECT_EQ(adc_rangemon_active_get(), 1);
}

}  // namespace

namespace {

TEST_F(AwmBoard, WiringDiagnosisPassSetsTheInputHardwareUpAgain) {
  freshEngine();
  seramDataPage.CfgMat_Board_Channel[0] = 0x0101;
  adc_diagnostic_task();
  auto& c = fake().calls;
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.front(), "rangemon off");
  EXPECT_EQ(c.back(), "rangemon on");
  EXPECT_NE(std::find(c.begin(), c.end(), "pullup 1 15 0"), c.end());
}

}  // namespace
