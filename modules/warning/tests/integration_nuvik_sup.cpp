// Warning supervisor on chosen inputs: the camera and radar states and the error-memory
// paths they set and clear, cycle by cycle.
#include "modules/warning/tests/warning_test.h"

using namespace warningtest;

namespace {

class NuvikSup : public WarningTest {
 protected:
  void SetUp() override {
    WarningTest::SetUp();
    nuvik_supReset();
    camera(1, 0, 0);  // link up, searching, stream stable: camera in order
    seramSignalPage.GEV_temperature = 20;
    seramSignalPage.ZRV_Errors = 0;
    seramSignalPage.ZRV_Status_temperature = 20;
  }
  static void camera(uint8_t link, uint32_t session, uint32_t stream) {
    seramSignalPage.gvsp_linkUp = link;
    seramSignalPage.GEV_sessionState = session;
    seramSignalPage.GEV_streamState = stream;
  }
  void cycles(int n) {
    for (int i = 0; i < n; i++) nuvik_10ms();
  }
  // Whether the entry of a path code is there and active (-1: no entry).
  static int active(uint16_t code) {
    for (int i = 0; i < 20; i++) {
      error_mgr_entry_t e;
      error_mgr_getEntry(i, &e);
      if (e.path == code) return (e.flags & ERROR_MGR_FLAG_ACTIVE) ? 1 : 0;
    }
    return -1;
  }
  uint32_t cam() { return seramSignalPage.nuvik_cameraState; }
  uint32_t radar() { return seramSignalPage.nuvik_radarState; }
};

TEST_F(NuvikSup, CameraStatesByRule) {
  struct Case {
    uint8_t link;
    uint32_t session, stream;
    int8_t temp;
    uint32_t state;
  } cases[] = {{0, 2, 0, 20, 1}, {1, 3, 0, 20, 3}, {1, 0, 0, 20, 0}, {1, 2, 0, 20, 0}, {1, 2, 1, 20, 5},
               {1, 0, 1, 20, 2}, {1, 1, 1, 20, 2}, {1, 2, 0, 70, 6}, {1, 2, 0, 69, 6}, {1, 2, 0, 67, 0}};
  for (const Case& c : cases) {
    camera(c.link, c.session, c.stream);
    seramSignalPage.GEV_temperature = c.temp;
    cycles(1);
    EXPECT_EQ(cam(), c.state) << (int)c.link << " " << c.session << " " << c.stream << " " << (int)c.temp;
  }
}

TEST_F(NuvikSup, RadarStatesByRuleWithTemperatureHysteresis) {
  struct Case {
    uint8_t bus;
    uint32_t e;
    int8_t temp;
    uint32_t state;
  } cases[] = {{3, 0, 20, 1},         {0, 0x11F0, 20, 2},  {0, 0x10F3, 20, 3}, {0, 0x1000, 20, 3},
               {0, 0x100, 20, 3},     {0, 0x1, 20, 4},     {0, 0x20000, 20, 4}, {0, 0, 20, 0},
               {0, 0, 120, 5},        {0, 0, 119, 5},      {0, 0, 118, 5},     {0, 0, 117, 0},
               {0, 0, 119, 0},        {0, 0x2, 127, 4}};
  for (const Case& c : cases) {
    seramSignalPage.can_NodeState[1] = c.bus;
    seramSignalPage.ZRV_Errors = c.e;
    seramSignalPage.ZRV_Status_temperature = c.temp;
    cycles(1);
    EXPECT_EQ(radar(), c.state) << (int)c.bus << " 0x" << std::hex << c.e << std::dec << " " << (int)c.temp;
  }
}

TEST_F(NuvikSup, LinkLossSetsItsPathAtCount501AndClearsTheOthers) {
  cycles(1);  // camera in order: diagnosis on
  camera(1, 2, 1);  // under control, stream unstable: 5 after 0, path 503 after count 10
  cycles(11);       // counts 0..10
  EXPECT_EQ(active(0x2204), -1);
  cycles(1);  // count 11
  EXPECT_EQ(active(0x2204), 1);
  camera(0, 2, 1);  // link lost
  cycles(501);      // counts 0..500
  EXPECT_EQ(active(0x2200), -1);
  EXPECT_EQ(active(0x2204), 0);  // cleared at count 51 of the lost link
  cycles(1);  // count 501
  EXPECT_EQ(active(0x2200), 1);
  EXPECT_EQ(active(0x2204), 0);
  // Stream lost after a state other than 0: path 503 at count 51.
  camera(1, 2, 1);
  cycles(51);
  EXPECT_EQ(active(0x2204), 0);
  cycles(1);
  EXPECT_EQ(active(0x2204), 1);
  EXPECT_EQ(active(0x2200), 1);  // its own limit of 500 is not reached yet
}

TEST_F(NuvikSup, SilentRadarDiagnosisStartsInCycle1500) {
  camera(0, 0, 0);  // no camera either: neither diagnosis starts before cycle 1500
  seramSignalPage.ZRV_Errors = 0x10F3;
  cycles(4);
  EXPECT_EQ(radar(), 3u);
  seramSignalPage.ZRV_Errors = 0x11F3;
  cycles(1495);
  EXPECT_EQ(radar(), 2u);
  EXPECT_EQ(active(0x2209), -1);
  EXPECT_EQ(active(0x2200), -1);
  cycles(1);  // cycle 1500
  EXPECT_EQ(active(0x2209), 1);
  EXPECT_EQ(active(0x2200), 1);
  EXPECT_EQ(active(0x220A), -1);
}

TEST_F(NuvikSup, BusErrorAndIncompleteDataLimits) {
  cycles(1);  // radar in order: diagnosis on
  seramSignalPage.can_NodeState[1] = 3;
  cycles(101);
  EXPECT_EQ(active(0x2208), -1);
  cycles(1);
  EXPECT_EQ(active(0x2208), 1);
  seramSignalPage.can_NodeState[1] = 0;
  seramSignalPage.ZRV_Errors = 0x10;
  cycles(11);
  EXPECT_EQ(active(0x220A), -1);
  EXPECT_EQ(active(0x2208), 1);  // 505's limit is 100: not cleared yet
  cycles(1);
  EXPECT_EQ(active(0x220A), 1);
  cycles(89);
  EXPECT_EQ(active(0x2208), 1);
  cycles(1);
  EXPECT_EQ(active(0x2208), 0);
}

TEST_F(NuvikSup, AfterShutdownStatesAreZeroAndNothingIsReported) {
  camera(0, 0, 0);
  seramSignalPage.ZRV_Errors = 0x11F0;
  cycles(10);
  EXPECT_EQ(cam(), 1u);
  EXPECT_EQ(radar(), 2u);
  nuvik_shutdown();
  uint32_t changes = error_mgr_changeCounter();
  cycles(2000);
  EXPECT_EQ(cam(), 0u);
  EXPECT_EQ(radar(), 0u);
  EXPECT_EQ(error_mgr_changeCounter(), changes);
  EXPECT_EQ(error_mgr_numEntries(), 0);
}

}  // namespace
