// Shared fixture of the in-process CAN I/O tests: this process's kernel with its CAN
// service, the log tap and the error memory, and helpers that write the tables.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/apal/can.h"
#include "modules/canio/canio.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/raster/tests/logtap.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace caniotest {

inline std::string& testDir() {
  static std::string d;
  return d;
}

class CanIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testDir().empty()) {
      testDir() = woxMakeDeviceDir("canio-test");
      ASSERT_FALSE(testDir().empty());
      woxJoinNamespace("caniotest");
      setenv("WOX_TICK_MODE", "manual", 1);
    }
    rtosSettingsReload();
    kernelInit();
    logtapInit();
    logtapDrain();
    ASSERT_EQ(nvram_dbs_init(), 1);
    ASSERT_EQ(error_mgr_initState(), 1);
    error_mgr_setEventSink([](const void*, const char*, const char*) {});
    ASSERT_EQ(RtpManUsrCan_Init(), 1u);
    CanIn_reset();
    CanIn_initConfig();
    CanOut_initConfig();
    memset(seramSignalPage.memory_canin, 0, sizeof seramSignalPage.memory_canin);
  }
  void TearDown() override {
    rtosFailPointClear();
    error_mgr_setEventSink(nullptr);
    CanIn_reset();
    kernelResetForTest();
    shmUnlink(CANBUS_SHM_NAME);
    msgQUnlink("/msgQ_RX_Can_0");
  }
  std::vector<LogRecord> logs() { return logtapDrain(); }
};

inline void inMailbox(uint32_t mb, uint32_t intf, uint32_t id) { CanInMailBoxConf[mb] = CanInMailBox_t{intf, id, 0}; }

// Input signal: channel ch of mailbox mb. outType 0 signed, 1 unsigned, 2 float.
inline void inSignal(uint32_t ch, uint32_t mb, uint32_t start, uint32_t len, uint32_t bigEndian = 0,
                     uint32_t outType = 1, uint32_t rzType = 0, uint32_t rzValue = 0,
                     uint32_t timeoutMs = CANIN_NO_TIMEOUT, uint32_t timeoutValue = 0) {
  CanInSignalConf[ch] = CanInSignal_t{mb, start, len, outType, bigEndian, rzType, rzValue, timeoutMs, timeoutValue};
}

inline uint32_t canin(uint32_t ch) { return seramSignalPage.memory_canin[ch]; }

// Feeds one frame to the receive callback of message record rec.
inline void rx(uint32_t rec, std::vector<uint8_t> bytes, uint32_t dlc = 0xFFFFFFFFu) {
  uint8_t buf[64] = {0};
  if (!bytes.empty()) memcpy(buf, bytes.data(), bytes.size() < 64 ? bytes.size() : 64);
  if (dlc == 0xFFFFFFFFu) dlc = (uint32_t)bytes.size();  // classic lengths
  CanInRx_msg(rec, 0, 0, dlc, buf);
}

}  // namespace caniotest
