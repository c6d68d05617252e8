// Test fixture for the board drivers: a private namespace of named objects and device
// folder per test process, the log tap, and the drivers brought up once on the models.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "modules/apal/board_sup.h"
#include "modules/apal/gpio.h"
#include "modules/apal/spi.h"
#include "modules/raster/tests/logtap.h"
#include "platform/board/board_io.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

inline void boardTestProcessInit() {
  static bool done = false;
  if (done) return;
  done = true;
  static char dir[256];
  const char* tmp = getenv("TMPDIR");
  snprintf(dir, sizeof dir, "%s/wox_apalboard_%d", tmp ? tmp : "/tmp", (int)getpid());
  woxJoinNamespace("apalboard");
  setenv("WOX_DEVICE_DIR", dir, 1);
  // Sanitizer builds on a loaded machine may take longer than the device's 10 ms to
  // deliver an interrupt; a lost one still fails well within a second.
  setenv("WOX_SPI_IRQ_TIMEOUT_MS", "500", 0);
  rtosSettingsReload();
  logtapInit();
  gpio_resetForTest();
  EXPECT_EQ(gpio_ini(), 1);
  EXPECT_EQ(spi_IOInit(), 1);
  atexit([] {
    msgQUnlink("/IsrQ_AxiSpi_0");
    msgQUnlink("/IsrQ_AxiSpi_1");
    msgQUnlink(SYSLOG_QUEUE_NAME);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boardTestProcessInit();
    board_ioReset();
    board_sup_resetForTest();
    logtapDrain();
  }
  static int logCount(const std::string& text) { return logtapCount(logtapDrain(), text); }
};
