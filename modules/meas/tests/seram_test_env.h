// Test support for the calibration RAM: a device folder and name scope of the test
// process, a fresh simulated kernel, and a provisioned calibration page image.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <string>

#include "modules/meas/seram.h"
#include "modules/raster/tests/logtap.h"
#include "platform/kernel/calpage.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace seramtest {

inline std::string& deviceDir() {
  static std::string dir;
  return dir;
}

inline void setupProcessScope() {
  if (!deviceDir().empty()) return;
  deviceDir() = woxMakeDeviceDir("seram-test");
  if (deviceDir().empty()) abort();
  woxJoinNamespace("seramtest");
  setenv("WOX_TICK_MODE", "manual", 1);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(deviceDir(), ec);
  });
}

inline std::string imagePath() { return deviceDir() + "/calpage.bin"; }

// The built-in image, as provisioning writes it, taken once before any test changes
// the reference page.
inline const std::vector<uint8_t>& defaultImage() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> v(SERAM_IMAGE_SIZE);
    seramBuildDefaultImage(v.data());
    return v;
  }();
  return image;
}

// A fresh kernel on the test's device folder with the given image (the built-in one
// by default).
inline void freshKernel(const std::vector<uint8_t>& image = defaultImage()) {
  setupProcessScope();
  rtosSettingsReload();
  rtosFailPointClear();
  kernelResetForTest();
  kernelInit();
  ASSERT_EQ(calPageWriteFile(imagePath().c_str(), image.data(), image.size()), 0);
}

// The text of every system-log record sent since the last call (the log is started
// on first use).
inline std::vector<std::string> drainLog() {
  logtapInit();
  std::vector<std::string> lines;
  for (const LogRecord& r : logtapDrain()) lines.push_back(r.text);
  return lines;
}

inline bool logged(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Puts the built-in data set back into the reference page (tests change it).
inline void restoreReferencePage() {
  memcpy(&seramArea.ref, defaultImage().data(), SERAM_IMAGE_SIZE);
}

}  // namespace seramtest
