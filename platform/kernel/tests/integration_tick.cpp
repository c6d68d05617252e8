// The real 1 ms base tick: a task waiting on "/BASETICK0" is woken at about 1 kHz.
// Only coarse bounds are checked (the host may be loaded); the latency figures are
// measured by the benchmark.
#include <sys/wait.h>

#include <cerrno>

#include "platform/kernel/tests/kernel_test_env.h"

using ktest::restart;

TEST(KernelTick, RealTickAdvancesAtMostOncePerMillisecond) {
  restart({{"WOX_TICK_MODE", "real"}});
  ASSERT_FALSE(kernelTickManual());
  SEM_ID tick = semOpen(KERNEL_TICK_NAME, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, 0, nullptr);
  ASSERT_NE(tick, SEM_ID_NULL);
  auto start = std::chrono::steady_clock::now();
  uint64_t first = kernelTickCount() + kernelTickPending();
  int taken = 0;
  while (taken < 200) {
    ASSERT_EQ(semTake(tick, 2000), OK) << "no tick within 2 s";
    taken++;
  }
  double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Ticks that fell due in the interval (given or still pending).
  uint64_t due = kernelTickCount() + kernelTickPending() - first;
  EXPECT_GE(due, 100u);
  EXPECT_LE((double)due, elapsedMs + 3.0) << "more than one tick per millisecond";
  kernelTickStop();
  uint64_t stopped = kernelTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(kernelTickCount(), stopped) << "ticks after stop";
  semClose(tick);
  kernelResetForTest();
}

TEST(KernelTick, ALateWaiterGetsEveryTickItMissed) {
  restart({{"WOX_TICK_MODE", "real"}});
  SEM_ID tick = semOpen(KERNEL_TICK_NAME, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, 0, nullptr);
  ASSERT_NE(tick, SEM_ID_NULL);
  ASSERT_EQ(semTake(tick, 2000), OK);
  uint64_t before = kernelTickCount() + kernelTickPending();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Ticks fell due while nobody took: the first is on the semaphore, the others
  // pending; every one of them is handed over.
  uint64_t due = kernelTickCount() + kernelTickPending() - before;
  EXPECT_GE(due, 10u);
  EXPECT_GE(kernelTickPending(), 1u);
  for (uint64_t i = 0; i < due; i++) ASSERT_EQ(semTake(tick, 2000), OK) << i;
  semClose(tick);
  kernelResetForTest();
}

TEST(KernelTick, ASiblingProcessOpensTheTickByName) {
  restart({{"WOX_TICK_MODE", "real"}});
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SEM_ID tick = semOpen(KERNEL_TICK_NAME, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, 0, nullptr);
    if (tick == SEM_ID_NULL) _exit(2);
    for (int i = 0; i < 20; i++)
      if (semTake(tick, 2000) != OK) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no such semaphore, 3: no tick within 2 s";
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
