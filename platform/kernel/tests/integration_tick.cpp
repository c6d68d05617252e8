// The real 1 ms base tick: a task waiting on "/BASETICK0" is woken at about 1 kHz.
// Only coarse bounds are checked (the host may be loaded); the latency figures are
// measured by the benchmark.
#include <cerrno>

#include "platform/kernel/tests/kernel_test_env.h"

using ktest::restart;

TEST(KernelTick, RealTickAdvancesAtMostOncePerMillisecond) {
  restart({{"WOX_TICK_MODE", "real"}});
  ASSERT_FALSE(kernelTickManual());
  SEM_ID tick = semOpen(KERNEL_TICK_NAME, SEM_TYPE_BINARY, 0, 0, 0, nullptr);
  ASSERT_NE(tick, SEM_ID_NULL);
  auto start = std::chrono::steady_clock::now();
  uint64_t first = kernelTickCount();
  int taken = 0;
  while (taken < 200) {
    ASSERT_EQ(semTake(tick, 2000), OK) << "no tick within 2 s";
    taken++;
  }
  double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  uint64_t given = kernelTickCount() - first;
  EXPECT_GE(given, 199u);
  EXPECT_LE((double)given, elapsedMs + 3.0) << "more than one tick per millisecond";
  kernelTickStop();
  uint64_t stopped = kernelTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(kernelTickCount(), stopped) << "ticks after stop";
  semClose(tick);
  kernelResetForTest();
}

TEST(KernelTick, UnknownModeFallsBackToRealAndSaysSo) {
  restart({{"WOX_TICK_MODE", "fast"}});
  EXPECT_FALSE(kernelTickManual());
  bool noted = false;
  for (int i = 0; i < kernelLogCount(); i++)
    if (strstr(kernelLogLine(i), "tick.mode")) noted = true;
  EXPECT_TRUE(noted);
  kernelResetForTest();
}
