// Shared fixture of the in-process warning tests: this process's kernel with its CAN
// service on manual tick, the log tap, the error memory, the radar interface started
// on a fresh set of signals, and a reader of the frames the process puts on the bus.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/apal/can.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/raster/tests/logtap.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "modules/warning/warning.h"
#include "platform/board/board.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace warningtest {

// One folder for the whole test process. An empty string means that no test has set it up yet.
inline std::string& testDir() {
  static std::string d;
  return d;
}

struct Frame {
  uint32_t node, id;
  std::vector<uint8_t> data;
};

// Every test gets a newly started kernel and bus, while the device folder and the name scope are
// kept for the whole process. Derived fixtures call this SetUp first and start the radar interface
// themselves, after any configuration of their own.
class WarningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testDir().empty()) {
      testDir() = woxMakeDeviceDir("warning-test");
      ASSERT_FALSE(testDir().empty());
      woxJoinNamespace("warningtest");
      setenv("WOX_TICK_MODE", "manual", 1);
    }
    // Must follow the setenv above, or the kernel would start without the manual tick.
    rtosSettingsReload();
    kernelInit();
    logtapInit();
    ASSERT_EQ(nvram_dbs_init(), 1);
    ASSERT_EQ(error_mgr_initState(), 1);
    error_mgr_setEventSink([](const void*, const char*, const char*) {});
    ASSERT_EQ(RtpManUsrCan_Init(), 1u);
    gw_double_reset();
    board_reset();
    // The data page is global and keeps what an earlier test wrote. An address of 0 leaves the
    // input unconfigured.
    seramDataPage.CfgMat_VehSpeed_address = 0;
    seramDataPage.CfgMat_YawRate_address = 0;
    seramDataPage.ZRV_EGOVEHSPEED_INVLD = 0xFFFF;
    seramDataPage.ZRV_EGOYAWRATE_INVLD = 0;
    seramSignalPage.can_NodeState[1] = 0;
    bus_ = canbusAttach();
    ASSERT_NE(bus_, nullptr);
    canbusReaderInit(&reader_, bus_, 0);
    // Drops the records of the start-up, so logs() begins with what the test itself causes.
    logtapDrain();
  }
  void TearDown() override {
    rtosFailPointClear();
    error_mgr_setEventSink(nullptr);
    // TearDown also runs when an ASSERT in SetUp failed, possibly before the bus was attached.
    if (bus_) canbusDetach(bus_);
    kernelResetForTest();
    shmUnlink(CANBUS_SHM_NAME);
    msgQUnlink("/msgQ_RX_Can_0");
  }
  std::vector<LogRecord> logs() { return logtapDrain(); }
  // Frames put on the bus since the last call.
  std::vector<Frame> sent() {
    std::vector<Frame> out;
    canbus_frame_t f;
    while (canbusRecv(&reader_, &f, 0) == 1) out.push_back(Frame{f.node, f.id, {f.data, f.data + f.len}});
    return out;
  }
  static int count(const std::vector<Frame>& fs, uint32_t id) {
    int n = 0;
    for (const Frame& f : fs) n += f.id == id;
    return n;
  }
  canbus_t* bus_ = nullptr;
  canbus_reader_t reader_{};
};

// The radar's race-car frame from raw fields (the radar's signs).
inline std::vector<uint8_t> carFrame(uint32_t dx, uint32_t vx, uint32_t dy, uint32_t lane, uint32_t tto,
                                     uint32_t valid, uint32_t rtg) {
  // The masks cut negative raw values to their field width: vx -16 becomes 0xFF0. Fields cross
  // byte borders, for example rtg 921 puts its low five bits (25) in byte 6 and the rest (28) in
  // byte 7, 28 * 32 + 25 = 921. lane, valid and tto must already fit their fields.
  dx &= 0xFFF, vx &= 0xFFF, dy &= 0x3FFF;
  return {(uint8_t)dx,
          (uint8_t)((dx >> 8) | ((vx & 0xF) << 4)),
          (uint8_t)(vx >> 4),
          (uint8_t)dy,
          (uint8_t)((dy >> 8) | (lane << 6)),
          (uint8_t)tto,
          (uint8_t)(((tto >> 8) & 3) | (valid << 2) | ((rtg & 0x1F) << 3)),
          (uint8_t)(rtg >> 5)};
}

inline void rxCar(uint32_t n, std::vector<uint8_t> d) { Zorvane_RX_RaceCar(n, 0x3D3 + n, 0, (uint32_t)d.size(), d.data()); }
inline void rxOids(std::vector<uint8_t> d) { Zorvane_RX_OIDs(0, 0x3D7, 0, (uint32_t)d.size(), d.data()); }
inline void rxStatus(int8_t temp, uint8_t yawValid, uint8_t speedValid) {
  uint8_t d[8] = {(uint8_t)temp, yawValid, speedValid, 0, 0, 0, 0, 0};
  Zorvane_RX_Status(0, 0x3D2, 0, 8, d);
}
// The seed travels high byte first, the same order in which the key is sent back.
inline void rxSeed(uint32_t seed) {
  uint8_t d[4] = {(uint8_t)(seed >> 24), (uint8_t)(seed >> 16), (uint8_t)(seed >> 8), (uint8_t)seed};
  Zorvane_RX_Seed(0, 0x300, 0, 4, d);
}

}  // namespace warningtest
