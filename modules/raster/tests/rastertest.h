// Test helpers for the rasters: a private namespace for named objects, the kernel's
// manual base tick, and waits for the scheduler to settle after each tick.
//
// The scheduler's tables and tasks live for the whole process (nothing unregisters a
// raster), so each test needs a fresh process; ctest runs every case on its own.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "modules/raster/raster.h"
#include "modules/raster/tests/logtap.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/scope_tidy.h"
#include "platform/testsupport/wox_proc.h"

// Removes the test's device folder and named objects when the process ends.
inline void rastertestCleanup() {
  const char* dir = getenv("WOX_DEVICE_DIR");
  if (dir && strncmp(dir, "/tmp/woxraster", 14) == 0)
    nftw(dir, [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  woxTidyScope(woxScopeBelow("rastertest").c_str(), nullptr, false);
}

// Sets up the environment before the first named object or setting is touched.
inline void rastertestEnv() {
  static bool done = false;
  if (done) return;
  woxJoinNamespace("rastertest");
  setenv("WOX_TICK_MODE", "manual", 1);
  setenv("WOX_WATCHDOG_TIMEOUT_MS", "600000", 0);  // a test may set its own first
  setenv("WOX_WATCHDOG_EXPIRY", "log", 1);
  char dir[] = "/tmp/woxrasterXXXXXX";
  if (mkdtemp(dir) != nullptr) setenv("WOX_DEVICE_DIR", dir, 1);
  atexit(rastertestCleanup);
  kernelInit();
  logtapInit();
  done = true;
}

// Fails the test when a case of this executable already ran in this process.
inline bool rastertestFresh() {
  static int uses = 0;
  return uses++ == 0;
}

#define RASTERTEST_FRESH()                                                   \
  do {                                                                       \
    if (!rastertestFresh()) GTEST_SKIP() << "needs its own process (ctest)"; \
    rastertestEnv();                                                         \
  } while (0)

// Polls cond every 100 us for up to 10 s.
template <typename F>
inline bool waitFor(F cond) {
  for (int i = 0; i < 100000; i++) {
    if (cond()) return true;
    usleep(100);
  }
  return cond();
}

// True when every registered raster except the given slots waits with no backlog.
inline bool idleExcept(std::initializer_list<int> skip) {
  for (int i = 0; i < RASTER_MAX_TASKS && rasterTaskList[i].sem != SEM_ID_NULL; i++) {
    bool skipped = false;
    for (int s : skip) skipped |= s == i;
    if (skipped || rasterTaskList[i].task == TASK_ID_NULL) continue;
    SEM_INFO info;
    if (semInfoGet(rasterTaskList[i].sem, &info) != OK) return false;
    if (info.count > 0 || info.numPended == 0) return false;
  }
  return true;
}

// Gives n base ticks one at a time; after each, waits until the dispatcher has handled
// it and every raster (but the skipped slots) has run what it was released for.
inline void giveTicks(int n, std::initializer_list<int> skip = {}) {
  static uint64_t given = 0;
  for (int i = 0; i < n; i++) {
    kernelTickGive(1);
    given++;
    ASSERT_TRUE(waitFor([&] { return raster_ticksDone() >= given && idleExcept(skip); }))
        << "scheduler did not settle after tick " << given;
  }
}
