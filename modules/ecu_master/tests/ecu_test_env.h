// The simulated device of the masters' in-process tests: one device folder and name
// scope for the test process (manual ticks), and per test the kernel, the log tap, CAN
// access on can0 and a fresh gateway stand-in.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "modules/apal/can.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/meas_man.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

// A measurement list of the server's kind as a master uses it: its fifo, divisor (the
// prescaler), countdown and request words.
inline void ecuTestList(meas_man_list_t* l, dynkomm_fifo_t* fifo, uint16_t divisor, int32_t* words, uint16_t n) {
  l->fifo = fifo;
  l->divisor = divisor;
  l->countdown = 0;
  l->w = words;
  l->words = n;
}

inline std::string& ecuTestDir() {
  static std::string dir;
  return dir;
}

// Calls the ASSERTs of gtest: use as ASSERT_NO_FATAL_FAILURE(ecuTestSetUp("name")).
inline void ecuTestSetUp(const char* scope) {
  if (ecuTestDir().empty()) {
    std::string tmpl = std::string("/tmp/wox-") + scope + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    ecuTestDir() = tmpl;
    setenv("WOX_DEVICE_DIR", tmpl.c_str(), 1);
    woxJoinNamespace(scope);
    setenv("WOX_TICK_MODE", "manual", 1);
  }
  rtosSettingsReload();
  kernelInit();
  logtapInit();
  logtapDrain();
  ASSERT_EQ(RtpManUsrCan_Init(), 1u);
  gw_double_reset();
  app_pid = 0x26;
}

inline void ecuTestTearDown() {
  rtosFailPointClear();
  kernelResetForTest();
  shmUnlink(CANBUS_SHM_NAME);
  msgQUnlink("/msgQ_RX_Can_0");
}

inline void ecuTestRemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(ecuTestDir(), ec);
}
