// Input hardware set-up on the board models: the pull-ups reach the I/O expander; the
// LED type's rows reach the LED array.
#include <algorithm>

#include "modules/apal/adc.h"
#include "modules/apal/led.h"
#include "modules/apal/max7301.h"
#include "modules/apal/tests/board_fixture.h"
#include "modules/awm/tests/awm_test.h"
#include "modules/awm/tests/logic_test.h"

using namespace awmtest;

namespace {

// Fixture for the tests that run the engine's output against the board models. SetUp brings up the
// I/O expander before the pull-ups, after the base fixture, and stops a test early if the pull-ups
// fail to start. Each test then installs the services it needs, lets the engine act and reads the
// result back from model registers, port levels or recorded calls.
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
  // Starting from the default services lets the pull-up calls reach the expander model; just the
  // error and rev calls are stubbed. The table is static because the engine is handed its address.
  svc = awm_default_services;
  svc.errSet = [](uint32_t, uint32_t, uint8_t) { return 0; };
  svc.errClear = [](uint32_t) { return 0; };
  svc.revInitChan = [](uint8_t, float, float, float, uint8_t, uint8_t, uint8_t) {};
  svc.revSetType = [](uint8_t, uint8_t) {};
  awm_engine_restart(&svc);
  for (int n = 0; n < 16; n++) EXPECT_EQ(board_max7301PortLevel(4 + n), 1) << n;  // all off
  // Index 0 leaves input 5 without a pull-up, so one bit must differ from its fifteen neighbours.
  for (int i = 0; i < 16; i++) seramDataPage.CfgMat_HWTindex[i] = (uint16_t)(i == 5 ? 0 : 1);
  awm_man_hwt_ini();
  for (int n = 0; n < 16; n++) EXPECT_EQ(board_max7301PortLevel(4 + n), n == 5 ? 1 : 0) << n;  // on: driven low
  // One bit per input, set when on: 0xFFFF without bit 5 is 0xFFDF.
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
  // Range monitoring has to be off before the first pull-up changes and may return only after the
  // last, hence the checks on the first and last call.
  EXPECT_EQ(c.front(), "rangemon off");
  EXPECT_EQ(c.back(), "rangemon on");
  EXPECT_NE(std::find(c.begin(), c.end(), "pullup 1 15 0"), c.end());
}

}  // namespace

// An LED row of the LED type on the LED-array model: the dimmed colour codes of its LEDs,
// following the brightness switch.

namespace {

TEST_F(AwmBoard, LedRowDrivesTheLedArrayDimmedByTheBrightnessSwitch) {
  ASSERT_EQ(ledArray_init(), 1);
  Logic t;
  static awm_services_t svc;
  svc = logicServices();
  svc.ledSet = awm_default_services.ledSet;  // the LED array itself
  awm_engine_restart(&svc);
  for (float* c : {seramDataPage.CL_DISP_BRIGHT_LED_RED, seramDataPage.CL_DISP_BRIGHT_LED_GREEN,
                   seramDataPage.CL_DISP_BRIGHT_LED_BLUE})
    for (int i = 0; i < 11; i++) c[i] = c[11 + i] = 10.0f * i;  // identity: component x percent / 100
  Ds d = t.add(0x0B);
  // Patterns count colours from 1: 0x01 takes colour 0 (200, 100, 50), 0x02 takes colour 1 (0, 0,
  // 255), and 0x00 leaves the LED dark.
  d.set("row", 2).set("count", 3).set("rank", 255).set("colors", 0xC86432, 0).set("colors", 0x0000FF, 1);
  d.set("adr", 0x406000).set("types", AWM_U8).set("patterns", 0x01).set("patterns", 0x02, 1).set("patterns", 0x00, 2);
  for (uint16_t i = 0; i < 6; i++) d.set("brightness", 100 - 20 * i, i);
  t.start();
  // Feeding works only after the start, which creates the subscription.
  t.feed(0x406000, 1);
  struct {
    uint8_t position;
    // Position 2 picks the second brightness entry, 80, and position 6 the sixth.
    float pct;
  } kCases[] = {{0, 100}, {2, 80}, {6, 1}};  // the sixth entry is 0: limited to 1 %
  for (auto& c : kCases) {
    seramSignalPage.display_brightness = c.position;
    t.step();
    uint32_t led0 = ledArray_getLedPos(2, 0) - SLED_BASE_ADDR, led1 = ledArray_getLedPos(2, 1) - SLED_BASE_ADDR,
             led2 = ledArray_getLedPos(2, 2) - SLED_BASE_ADDR;
    // The colour registers lie 4 bytes apart in the order red, green, blue. At 80 % the first LED
    // expects the codes of 160, 80 and 40.
    EXPECT_EQ(board_sledReg(led0) & 0xFFF, ledArray_code(200 * c.pct / 100)) << (int)c.position;
    EXPECT_EQ(board_sledReg(led0 + 4) & 0xFFF, ledArray_code(100 * c.pct / 100));
    EXPECT_EQ(board_sledReg(led0 + 8) & 0xFFF, ledArray_code(50 * c.pct / 100));
    EXPECT_EQ(board_sledReg(led1) & 0xFFF, 0u);
    EXPECT_EQ(board_sledReg(led1 + 8) & 0xFFF, ledArray_code(255 * c.pct / 100));
    EXPECT_EQ(board_sledReg(led2 + 8) & 0xFFF, 0u);
  }
  // The signal page is shared by the whole process, so the switch goes back to 0 for later tests.
  seramSignalPage.display_brightness = 0;
}

}  // namespace
