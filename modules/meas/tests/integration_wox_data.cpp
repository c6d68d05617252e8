// Application data signals on a simulated device: car id and annotation in NV memory,
// the lap-trigger latch, the time signals and the default gateway.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modules/apal/gpio.h"
#include "modules/meas/meas.h"
#include "modules/meas/seram.h"
#include "modules/nvram/tests/nv_test_env.h"
#include "modules/time/time_util.h"
#include "modules/util/util.h"
#include "platform/board/board_io.h"
#include "platform/kernel/kernel.h"

// The lap-trigger input (digital input 0, GPIO pin 74) of the simulated board.
static void setLapPin(int level) {
  static bool gpioUp = gpio_ini() == 1;
  (void)gpioUp;
  board_pinSetInput(74, level);
}

namespace {

class WoxData : public ::testing::Test {
 protected:
  void SetUp() override {
    nvtest::freshDevice();
    ASSERT_EQ(nvram_dbs_init(), 1);
    util_testResetNet();
    wox_data_resetForTest();
    seramSetRefpageActive();
    memset(&seramSignalPage, 0, sizeof seramSignalPage);
    strcpy(seramDataPage.CARID_WOX, "DATASET-CAR");
    strcpy(seramDataPage.ECU_ANNOTATION, "dataset annotation");
    seramDataPage.CARID_WOX_WRITE = 0;
    seramDataPage.ECU_ANNOTATION_WRITE = 0;
    memset(seramDataPage.DEFAULT_GATEWAY_DEVICE_IP, 0, 4);
    setLapPin(0);
  }
  static std::string nvText(uint32_t element, size_t size) {
    std::string s(size, '\0');
    if (nvram_dbs_read(element, 0, s.data(), (uint32_t)size) != (int)size) return "<none>";
    return std::string(s.c_str());
  }
  // A restart of the device: NV store and this module begin again from the medium.
  static void restart() {
    nvram_dbs_reset();
    nvtest::restartKernel();
    ASSERT_EQ(nvram_dbs_init(), 1);
    wox_data_resetForTest();
    memset(&seramSignalPage, 0, sizeof seramSignalPage);
  }
};

TEST_F(WoxData, FirstCycleTakesTheDataSetTextsWhenNvHasNone) {
  wox_data_100ms();
  EXPECT_STREQ(seramSignalPage.carid_wox_info, "DATASET-CAR");
  EXPECT_STREQ(seramSignalPage.ecu_annotation_info, "dataset annotation");
  EXPECT_EQ(nvText(11, 32), "DATASET-CAR");
  EXPECT_EQ(nvText(10, 256), "dataset annotation");
  EXPECT_EQ(kernelNetCommandCount(), 0);  // no gateway configured
}

TEST_F(WoxData, WriteRequestsActOnTheirRisingEdgeAndSurviveARestart) {
  wox_data_100ms();
  strcpy(seramDataPage.CARID_WOX, "CAR-A");
  seramDataPage.CARID_WOX_WRITE = 1;
  wox_data_100ms();
  EXPECT_EQ(nvText(11, 32), "CAR-A");
  EXPECT_STREQ(seramSignalPage.carid_wox_info, "CAR-A");
  strcpy(seramDataPage.CARID_WOX, "CAR-B");  // the request stays 1: no second write
  wox_data_100ms();
  EXPECT_EQ(nvText(11, 32), "CAR-A");
  EXPECT_STREQ(seramSignalPage.carid_wox_info, "CAR-A");
  seramDataPage.CARID_WOX_WRITE = 0;
  wox_data_100ms();
  seramDataPage.CARID_WOX_WRITE = 1;
  wox_data_100ms();
  EXPECT_EQ(nvText(11, 32), "CAR-B");

  // the annotation from the working page, as a PC tool changes it online
  memcpy(&seramWorkPage, &seramDataPage, sizeof seramWorkPage);
  strcpy(seramWorkPage.ECU_ANNOTATION, "set online");
  seramWorkPage.ECU_ANNOTATION_WRITE = 1;
  seramSetWorkpageActive();
  wox_data_100ms();
  EXPECT_STREQ(seramSignalPage.ecu_annotation_info, "set online");
  seramSetRefpageActive();

  restart();
  strcpy(seramDataPage.CARID_WOX, "DATASET-CAR");
  seramDataPage.CARID_WOX_WRITE = 0;  // a request still set would store the data set's text again
  wox_data_100ms();
  EXPECT_STREQ(seramSignalPage.carid_wox_info, "CAR-B");
  EXPECT_STREQ(seramSignalPage.ecu_annotation_info, "set online");
}

TEST_F(WoxData, LapTriggerPulsesAreHeldUntilPublished) {
  // a 2 ms pulse between two 10 ms cycles
  wox_data_10ms();
  setLapPin(1);
  wox_data_1ms();
  wox_data_1ms();
  setLapPin(0);
  for (int i = 0; i < 8; i++) wox_data_1ms();
  wox_data_10ms();
  EXPECT_EQ(seramSignalPage.B_Laptriggerpin, 1);
  wox_data_1ms();  // pin low and published: released
  wox_data_10ms();
  EXPECT_EQ(seramSignalPage.B_Laptriggerpin, 0);
  // a steady high pin stays published
  setLapPin(1);
  for (int c = 0; c < 3; c++) {
    for (int i = 0; i < 10; i++) wox_data_1ms();
    wox_data_10ms();
    EXPECT_EQ(seramSignalPage.B_Laptriggerpin, 1);
  }
}

TEST_F(WoxData, TimeSignalsTestValuesAndPowerOnSeconds) {
  timeDate_t d{2026, 3, 14, 13, 5, 9, 250};
  struct timespec ts;
  ASSERT_EQ(conv_date_to_time(&d, &ts), 1);
  ASSERT_EQ(rtosClockSettime(CLOCK_REALTIME, &ts), 0);
  seramDataPage.SIMU8_3 = 77;
  seramDataPage.SIMU16_5 = 4242;
  wox_data_100ms();
  EXPECT_EQ(seramSignalPage.time_year, 26);
  EXPECT_EQ(seramSignalPage.time_mon, 3);
  EXPECT_EQ(seramSignalPage.time_day, 14);
  EXPECT_EQ(seramSignalPage.time_hour, 13);
  EXPECT_EQ(seramSignalPage.time_min, 5);
  EXPECT_EQ(seramSignalPage.time_hhmmss, 47109u);
  EXPECT_EQ(seramSignalPage.simu8_3, 77);
  EXPECT_EQ(seramSignalPage.simu16_5, 4242);
  for (int i = 0; i < 9; i++) wox_data_100ms();
  EXPECT_EQ(seramSignalPage.time_on, 1);
  seramSignalPage.time_on = 65529;
  for (int i = 0; i < 30; i++) wox_data_100ms();
  EXPECT_EQ(seramSignalPage.time_on, 65530);
}

TEST_F(WoxData, GatewayFromTheDataSetIsSetOnce) {
  const uint8_t gw[4] = {10, 1, 2, 254};
  memcpy(seramDataPage.DEFAULT_GATEWAY_DEVICE_IP, gw, 4);
  int before = kernelNetCommandCount();
  wox_data_100ms();
  wox_data_100ms();
  ASSERT_EQ(kernelNetCommandCount(), before + 1);
  EXPECT_STREQ(kernelNetCommand(kernelNetCommandCount() - 1), "add default 10.1.2.254");
}

}  // namespace
