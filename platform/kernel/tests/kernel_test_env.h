// Test support: each test process gets its own device folder and name scope, and
// starts the kernel afresh from the environment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"


namespace ktest {

// Keys every test may set; cleared before each test.
inline const char* const kKeys[] = {
    "WOX_TICK_MODE",          "WOX_WATCHDOG_TIMEOUT_MS", "WOX_WATCHDOG_EXPIRY",     "WOX_APPPARAM_PID",
    "WOX_APPPARAM_CORE_AFFINITY", "WOX_APPPARAM_BASE_BOOT_COUNTER", "WOX_APPPARAM_IPV4", "WOX_APPPARAM_NETMASK",
    "WOX_APPPARAM_XCP_PORT",  "WOX_APPPARAM_BC2_PORT_OFFSET", "WOX_APPPARAM_CCP_ENABLE", "WOX_APPPARAM_HOME_DIR",
    "WOX_APPPARAM_NVRAM_DIR", "WOX_DRIVE_MEAS2_PRESENT", "WOX_DRIVE_CFG_PRESENT",   "WOX_FAILPOINTS",
};

inline void setupProcessScope() {
  static bool done = false;
  if (done) return;
  done = true;
  // A death-test child runs in the folder of the test that started it (and leaves the
  // clean-up to it).
  if (getenv("WOX_KERNEL_TEST_SCOPE") != nullptr) return;
  setenv("WOX_KERNEL_TEST_SCOPE", "1", 1);
  static std::string made = woxMakeDeviceDir("kernel-test");
  if (!made.empty())
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
  woxJoinNamespace("kerneltest");
}

// Restarts the kernel with the given settings (key, value pairs of environment names).
// The running kernel's threads are ended before the environment changes: setenv may
// free the array that a getenv in another thread is reading.
inline void restart(std::initializer_list<std::pair<const char*, const char*>> env = {}) {
  setupProcessScope();
  rtosFailPointClear();
  kernelResetForTest();
  for (const char* k : kKeys) unsetenv(k);
  setenv("WOX_TICK_MODE", "manual", 1);
  for (auto& kv : env) setenv(kv.first, kv.second, 1);
  rtosSettingsReload();
  kernelInit();
}

// Waits up to limitMs for a condition, polling every millisecond.
inline bool waitFor(const std::function<bool()>& cond, int limitMs = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// An application-manager call as the process makes it.
inline long appman(int num, kword_t func, uint32_t* out, kword_t nIn, const kword_t* in,
                   uint32_t ifw = KERNEL_IFW_APPMAN) {
  return kernelSyscall(0, (kword_t)ifw, func, (kword_t)out, nIn, (kword_t)in, 0, 0, num);
}

class Kernel : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override { kernelResetForTest(); }
};

}  // namespace ktest
