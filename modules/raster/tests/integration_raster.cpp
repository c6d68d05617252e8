// Raster scheduler driven by the kernel's manual base tick: releases, events,
// alignment, backlog watchdog, delay list and shutdown.
#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "modules/raster/raster.h"
#include "modules/raster/tests/rastertest.h"

namespace {

// Runs per slot, written by the raster tasks and read by the test, hence atomic.
std::atomic<int> g_runs[RASTER_MAX_TASKS];
// The hook is handed its own slot number, so one function can serve any number of rasters.
void countingHook(int slot) { g_runs[slot]++; }

// Expects the full name with the "r_" that registration puts in front. Returns -1 when no slot has
// that name.
int slotOf(const char* taskName) {
  for (int i = 0; i < RASTER_MAX_TASKS; i++) {
    if (strcmp(completeTaskNames[i], taskName) == 0) return i;
  }
  return -1;
}

uint64_t feeds() {
  kernel_watchdog_t w;
  kernelWatchdogGet(&w);
  return w.feeds;
}

TEST(Raster, PeriodicRastersCountFromTheStartEnableEventRastersOnlyOnTrigger) {
  RASTERTEST_FRESH();
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(raster_hookFunction("t10", 60, 10, countingHook, 65536, -1, 30), 1);
  ASSERT_EQ(raster_hookFunction("t1", 60, 1, countingHook, 65536, -1, -1), 1);
  ASSERT_EQ(raster_hookFunction("lap", 60, -4, countingHook, 65536, -1, -1), 1);
  EXPECT_STREQ(completeTaskNames[0], "r_t10");
  EXPECT_EQ(raster_triggerTask(-4), 0);  // before step 1: refused, silently
  // If these 25 ticks counted, t10 would be halfway through its period and would run within the
  // next 9 ticks. It must not, so the count starts at step 1.
  giveTicks(25);
  EXPECT_EQ(g_runs[0] + g_runs[1] + g_runs[2], 0);

  ASSERT_EQ(raster_initializeStep1(), 1);
  int wd = slotOf("r_WATCHDOG");
  // Step 1 registers WATCHDOG like any other raster, in the first free slot after the three above.
  ASSERT_EQ(wd, 3);
  giveTicks(9);
  EXPECT_EQ(g_runs[0], 0);
  EXPECT_EQ(g_runs[1], 9);
  giveTicks(1);
  EXPECT_EQ(g_runs[0], 1);  // 10 ticks after step 1
  giveTicks(20);
  EXPECT_EQ(g_runs[0], 3);
  EXPECT_EQ(g_runs[1], 30);
  // 30 ticks give 3 runs, so WATCHDOG has a period of 10 ticks and feeds once in each of these
  // runs.
  EXPECT_EQ(raster_runCount(wd), 3u);
  EXPECT_EQ(feeds(), 3u);
  EXPECT_EQ(g_runs[2], 0);  // never by the tick

  EXPECT_EQ(raster_triggerTask(-4), 1);
  EXPECT_TRUE(waitFor([] { return g_runs[2] == 1 && idleExcept({}); }));
  // Throws away the earlier records, so that the count below covers the unknown rate alone.
  logtapDrain();
  EXPECT_EQ(raster_triggerTask(-5), 0);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "triggerAsyncTask(): Base rate not found in list (-5)"), 1);
  EXPECT_EQ(g_runs[2], 1);
}

TEST(Raster, SixtyFourSlotsThenRegistrationFails) {
  RASTERTEST_FRESH();
  ASSERT_EQ(raster_initializeStep0(), 1);
  // A limit of 0 fails but keeps its slot.
  EXPECT_EQ(raster_hookFunction("bad", 60, 1000, countingHook, 65536, -1, 0), 0);
  // -1 is accepted as a limit, but smaller values are refused like 0.
  EXPECT_EQ(raster_hookFunction("bad2", 60, 1000, countingHook, 65536, -1, -2), 0);
  // Starts at 2 because the two failed registrations hold slots 0 and 1. The name s63 thus ends up
  // in slot 63, the last one.
  for (int i = 2; i < RASTER_MAX_TASKS; i++) {
    std::string name = "s" + std::to_string(i);
    ASSERT_EQ(raster_hookFunction(name.c_str(), 60, 1000, countingHook, 65536, -1, -1), 1) << i;
  }
  EXPECT_EQ(raster_hookFunction("one-too-many", 60, 1000, countingHook, 65536, -1, -1), 0);
  EXPECT_STREQ(completeTaskNames[63], "r_s63");
  // With the table full, step 1 cannot add WATCHDOG.
  EXPECT_EQ(raster_initializeStep1(), 0);
  auto recs = logtapDrain();
  // The text also matches the record for "bad2", which makes two.
  EXPECT_EQ(logtapCount(recs, "raster_hookFunction: Error hooking bad"), 2);
}

TEST(Raster, AlignmentSetsPhasesFromTheSynchronisedMillisecond) {
  RASTERTEST_FRESH();
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(raster_hookFunction("t5", 60, 5, countingHook, 65536, -1, 30), 1);
  ASSERT_EQ(raster_hookFunction("t100", 60, 100, countingHook, 65536, -1, 30), 1);
  ASSERT_EQ(raster_hookFunction("ev", 60, -7, countingHook, 65536, -1, -1), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);
  // Fewer than 5 ticks, so t5 has not run yet. Without the alignment its first release would come
  // at tick 5, not at the next one.
  giveTicks(3);
  EXPECT_EQ(g_runs[0], 0);

  rasterTaskSyncTo100ms(123456);  // M = 12345
  giveTicks(1);
  EXPECT_EQ(g_runs[0], 1);  // 12345 mod 5 = 0: released at once
  EXPECT_EQ(g_runs[1], 0);
  EXPECT_EQ(g_runs[2], 0);  // an alignment never releases an event raster
  // The alignment tick stood for 12345, so 54 more reach 12399, one short of the next multiple of
  // 100.
  giveTicks(54);
  EXPECT_EQ(g_runs[1], 0);
  giveTicks(1);
  EXPECT_EQ(g_runs[1], 1);  // 55 ticks after the alignment: its phase was set to 45
  // One release at the alignment and 55 / 5 = 11 after it.
  EXPECT_EQ(g_runs[0], 1 + 11);
  EXPECT_EQ(g_runs[2], 0);
}

TEST(Raster, AlignmentTickDoesNotAdvanceTheDelayList) {
  RASTERTEST_FRESH();
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);
  SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  std::atomic<bool> woke{false};
  struct Arg {
    SEM_ID s;
    std::atomic<bool>* woke;
  } arg{s, &woke};
  TASK_ID t = taskSpawn(
      "t_delay", 100, 0, 65536,
      [](_Vx_usr_arg_t a, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
         _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
        Arg* p = reinterpret_cast<Arg*>(a);
        raster_taskDelay(p->s, 2);
        *p->woke = true;
        return 0;
      },
      reinterpret_cast<_Vx_usr_arg_t>(&arg));
  ASSERT_NE(t, TASK_ID_NULL);
  // The delay must be in the list before the ticks start, or they could pass without counting for
  // it.
  ASSERT_TRUE(waitFor([] { return raster_delayListSnapshot(nullptr, nullptr, 0) == 1; }));
  rasterTaskSyncTo100ms(1000);
  // The first of these ticks performs the alignment and leaves the delay at 2; the second brings
  // it to 1. The delay therefore ends at the third tick.
  giveTicks(2);
  EXPECT_FALSE(woke);
  giveTicks(1);
  EXPECT_TRUE(waitFor([&] { return woke.load(); }));
  // The task works on arg and woke, which live on this stack frame, so wait for it before leaving.
  taskWait(t, 1000);
}

struct Sleeper {
  SEM_ID sem;
  int32_t ms;
  // 0 while the delay is running, 1 when raster_taskDelay returned 1, and -1 for any other result.
  std::atomic<int> done{0};
};

int sleeperBody(_Vx_usr_arg_t a, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  Sleeper* s = reinterpret_cast<Sleeper*>(a);
  s->done = raster_taskDelay(s->sem, s->ms) == 1 ? 1 : -1;
  return 0;
}

TEST(Raster, DelaysOfTheSameMillisecondEndTogetherLaterRequestFirst) {
  RASTERTEST_FRESH();
  ASSERT_EQ(raster_initializeStep0(), 1);
  Sleeper a{semBCreate(SEM_Q_FIFO, SEM_EMPTY), 5}, b{semBCreate(SEM_Q_FIFO, SEM_EMPTY), 5};
  Sleeper c{semBCreate(SEM_Q_FIFO, SEM_EMPTY), 7}, d{semBCreate(SEM_Q_FIFO, SEM_EMPTY), -3};
  // Refused at once with 0; this call runs in the test's own task and must not block it.
  EXPECT_EQ(raster_taskDelay(SEM_ID_NULL, 5), 0);
  TASK_ID ta = taskSpawn("t_sleepA", 100, 0, 65536, sleeperBody, reinterpret_cast<_Vx_usr_arg_t>(&a));
  // Waiting for the list to grow after each spawn fixes the order of the requests, which decides
  // the order of equal delays.
  ASSERT_TRUE(waitFor([] { return raster_delayListSnapshot(nullptr, nullptr, 0) == 1; }));
  TASK_ID tb = taskSpawn("t_sleepB", 100, 0, 65536, sleeperBody, reinterpret_cast<_Vx_usr_arg_t>(&b));
  ASSERT_TRUE(waitFor([] { return raster_delayListSnapshot(nullptr, nullptr, 0) == 2; }));
  TASK_ID tc = taskSpawn("t_sleepC", 100, 0, 65536, sleeperBody, reinterpret_cast<_Vx_usr_arg_t>(&c));
  ASSERT_TRUE(waitFor([] { return raster_delayListSnapshot(nullptr, nullptr, 0) == 3; }));

  SEM_ID sems[4];
  int32_t deltas[4];
  ASSERT_EQ(raster_delayListSnapshot(sems, deltas, 4), 3);
  EXPECT_EQ(sems[0], b.sem);  // the later request goes first
  EXPECT_EQ(sems[1], a.sem);
  EXPECT_EQ(sems[2], c.sem);
  // Each entry holds only the milliseconds after the one before it. 5, 0 and 2 add up to delays of
  // 5, 5 and 7.
  EXPECT_EQ(deltas[0], 5);
  EXPECT_EQ(deltas[1], 0);
  EXPECT_EQ(deltas[2], 2);

  giveTicks(1);
  // A negative delay goes to the head and leaves the others' deltas alone.
  TASK_ID td = taskSpawn("t_sleepD", 100, 0, 65536, sleeperBody, reinterpret_cast<_Vx_usr_arg_t>(&d));
  ASSERT_TRUE(waitFor([] { return raster_delayListSnapshot(nullptr, nullptr, 0) == 4; }));
  ASSERT_EQ(raster_delayListSnapshot(sems, deltas, 4), 4);
  EXPECT_EQ(sems[0], d.sem);
  EXPECT_EQ(deltas[0], 0);
  // b had 5 and one tick has passed. The new head with delta 0 takes nothing off it.
  EXPECT_EQ(deltas[1], 4);
  giveTicks(1);
  EXPECT_TRUE(waitFor([&] { return d.done == 1; }));
  // Four ticks since the first requests, one short of their 5 ms.
  giveTicks(2);
  EXPECT_EQ(a.done + b.done, 0);
  giveTicks(1);  // the 5th tick after the request
  EXPECT_TRUE(waitFor([&] { return a.done == 1 && b.done == 1; }));
  EXPECT_EQ(c.done, 0);
  giveTicks(2);
  EXPECT_TRUE(waitFor([&] { return c.done == 1; }));
  // The sleepers are locals that the tasks still point to, so the tasks must end first.
  for (TASK_ID t : {ta, tb, tc, td}) taskWait(t, 1000);
}

SEM_ID g_block = SEM_ID_NULL;
// The exchange lets exactly one call block, and later runs pass straight through. Without that,
// the raster would block again while catching up its backlog. Nothing here sets the flag again.
std::atomic<bool> g_blockOnce{true};
void blockingHook(int slot) {
  // Counts before blocking, so a test can see that the hook has been entered.
  g_runs[slot]++;
  if (g_blockOnce.exchange(false)) semTake(g_block, WAIT_FOREVER);
}

TEST(Raster, BlockedRasterStopsTheFeedAboveItsLimitAndIsSummarisedAfter) {
  // Shorter than the 2 s sleep below, so the kernel watchdog runs out during it.
  setenv("WOX_WATCHDOG_TIMEOUT_MS", "1500", 1);
  RASTERTEST_FRESH();
  g_block = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(raster_hookFunction("blocked", 60, 10, blockingHook, 65536, -1, 30), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);
  logtapDrain();
  // The hook blocks at its first release (tick 10); each later release adds one to
  // the backlog, which WATCHDOG sees right after the release of the same tick.
  giveTicks(10 * 31, {0});
  EXPECT_EQ(feeds(), 31u);  // backlog 30 at tick 310: still fed
  EXPECT_EQ(__atomic_load_n(&rasterTaskList[0].maxPending, __ATOMIC_RELAXED), 30);
  giveTicks(10 * 9, {0});
  EXPECT_EQ(feeds(), 31u);  // backlog 31..39: starved
  auto recs = logtapDrain();
  // Nine WATCHDOG runs found the backlog too high, yet the message appears once.
  EXPECT_EQ(logtapCount(recs, "raster_watchdogTask(): Raster 'r_blocked' (cycle10) Watchdog semaphore exceeded "
                              "(limit 30)"),
            1);
  // The summary has to wait until the backlog is gone, because only then is its peak known.
  EXPECT_EQ(logtapCount(recs, "Watchdog semaphore exceeded for Idx"), 0);
  // The application manager sees the gap: the watchdog runs out while starved.
  kernel_watchdog_t w;
  kernelWatchdogGet(&w);
  uint64_t expiriesBefore = w.expiries;
  // The kernel watchdog runs on real time and not on the manual tick, so the test really has to
  // sleep.
  usleep(2000000);

  semGive(g_block);  // the raster catches up its backlog
  ASSERT_TRUE(waitFor([] { return idleExcept({}); }));
  // 400 ticks made 40 releases, and none was lost while the hook was blocked.
  EXPECT_EQ(g_runs[0], 40);
  giveTicks(10);
  // The first WATCHDOG run after the catch-up feeds again and writes the summary with the peak of
  // 39.
  EXPECT_EQ(feeds(), 32u);
  recs = logtapDrain();
  ASSERT_EQ(logtapCount(recs, "raster_watchdogTask(): Raster Watchdog semaphore exceeded for Idx 0 (r_blocked       : "
                              "Rate:10) (Count: 39,max 30)"),
            1);
  for (const LogRecord& r : recs) {
    if (r.text.find("for Idx 0") != std::string::npos) {
      // The peak went above the limit, so the summary is an error; an episode that stays below it
      // is logged as debug.
      EXPECT_EQ(r.prio, (unsigned)(SYSLOG_LOCAL2 + SYSLOG_ERR));
    }
  }
  giveTicks(20);
  EXPECT_EQ(feeds(), 34u);
  EXPECT_EQ(logtapCount(logtapDrain(), "exceeded for Idx"), 0);  // once per episode
  kernelWatchdogGet(&w);
  EXPECT_GT(w.expiries, expiriesBefore);
  EXPECT_GE(w.maxGapMs, 2000u);
}

TEST(Raster, EpisodeBelowTheLimitIsSummarisedAsDebugAndNeverStarves) {
  RASTERTEST_FRESH();
  g_block = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(raster_hookFunction("slow", 60, 10, blockingHook, 65536, -1, 30), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);
  logtapDrain();
  giveTicks(10 * 20, {0});  // backlog 19: an episode (above 15) without starving
  // A backlog of 19 stays under the limit of 30, so all 20 WATCHDOG runs feed.
  EXPECT_EQ(feeds(), 20u);
  EXPECT_EQ(__atomic_load_n(&rasterTaskList[0].maxPending, __ATOMIC_RELAXED), 19);
  semGive(g_block);
  ASSERT_TRUE(waitFor([] { return idleExcept({}); }));
  giveTicks(10);
  EXPECT_EQ(feeds(), 21u);
  auto recs = logtapDrain();
  // The message for a raster above its limit must not appear.
  EXPECT_EQ(logtapCount(recs, "Raster 'r_slow'"), 0);
  int summaries = 0;
  for (const LogRecord& r : recs) {
    if (r.text.find("exceeded for Idx 0 (r_slow") == std::string::npos) continue;
    summaries++;
    EXPECT_EQ(r.prio, (unsigned)(SYSLOG_LOCAL2 + SYSLOG_DEBUG));
    EXPECT_NE(r.text.find("(Count: 19,max 30)"), std::string::npos);
  }
  EXPECT_EQ(summaries, 1);
}

TEST(Raster, ShutdownStopsReleasesTellsTheWatchdogAndGivesUpOnBusyRasters) {
  RASTERTEST_FRESH();
  g_block = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(raster_hookFunction("idle", 60, 2, countingHook, 65536, -1, 30), 1);
  ASSERT_EQ(raster_hookFunction("stuck", 60, 10, blockingHook, 65536, -1, 30), 1);
  ASSERT_EQ(raster_hookFunction("ev", 60, -4, countingHook, 65536, -1, -1), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);
  // Five runs of the 2 ms raster, and one of the 10 ms raster, which stays in its hook.
  giveTicks(10, {1});
  ASSERT_TRUE(waitFor([] { return g_runs[1] == 1; }));  // blocked in its hook
  logtapDrain();
  uint64_t t0 = rtosMonotonicNs();
  raster_shutdown();
  uint64_t tookMs = (rtosMonotonicNs() - t0) / 1000000u;
  // The lower bound leaves some slack for the 60 ticks.
  EXPECT_GE(tookMs, 50u);  // 60 rounds of one tick each
  auto recs = logtapDrain();
  // Only the raster inside its hook counts as unfinished. The two that wait for a release do not.
  EXPECT_EQ(logtapCount(recs, "raster_shutdown: 1 task(s) are not finished yet... giving up"), 1);
  kernel_watchdog_t w;
  kernelWatchdogGet(&w);
  EXPECT_TRUE(w.shutdown);
  EXPECT_EQ(raster_startEnabled(), 0);

  int idleRuns = g_runs[0];
  // While running, these 20 ticks would have released the 2 ms raster ten times.
  giveTicks(20, {1});
  EXPECT_EQ(g_runs[0], idleRuns);  // no more releases
  EXPECT_EQ(raster_triggerTask(-4), 0);
  semGive(g_block);
  ASSERT_TRUE(waitFor([] { return idleExcept({}); }));
  raster_shutdown();  // all idle now: returns at once and quietly
  EXPECT_EQ(logtapCount(logtapDrain(), "giving up"), 0);
}

TEST(Raster, StepOneAndDelaysBeforeStepZeroAreRefused) {
  RASTERTEST_FRESH();
  // The call runs in the test's own task, so accepting it would hang the test.
  EXPECT_EQ(raster_taskDelay(semBCreate(SEM_Q_FIFO, SEM_EMPTY), 5), 0);  // would never end
  EXPECT_EQ(raster_initializeStep1(), 0);
  EXPECT_EQ(logtapCount(logtapDrain(), "raster_initializeStep1(): Called Raster STEP1 before STEP0, do not initialize"),
            1);
}

TEST(Raster, LateTicksAreReportedUnderAFloodCounter) {
  RASTERTEST_FRESH();
  ASSERT_EQ(raster_initializeStep0(), 1);
  logtapDrain();
  for (int i = 0; i < 20; i++) {
    giveTicks(1);
    usleep(3000 + 500 * i);  // every gap is above 2 ms, and no two are alike
  }
  auto recs = logtapDrain();
  // 20 ticks have 19 gaps between them. Only 13 records of this kind may appear, so the flood
  // counter keeps back the rest.
  EXPECT_EQ(logtapCount(recs, "notifyRasterTask(): task overtook itself, last call"), 13);
  EXPECT_EQ(logtapCount(recs, "Flooding suspicion!"), 1);
}

TEST(Raster, RuntimePointsAndStatus) {
  RASTERTEST_FRESH();
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(raster_hookFunction("perf", 60, 1, countingHook, 65536, -1, 30), 1);
  raster_setRuntime(0, 0);
  usleep(2000);
  raster_setRuntime(0, 1);
  raster_setRuntime(0, 8);   // out of range: nothing
  raster_setRuntime(64, 1);  // out of range: nothing
  // Point 1 stores the time since point 0 in runtime[0]. The bound is half the sleep, to leave
  // room for timing differences.
  EXPECT_GE(rasterPerf[0].runtime[0], 1000u);
  EXPECT_EQ(rasterPerf[0].runtimeMax[0], rasterPerf[0].runtime[0]);
  // Set by hand, so that the printed status has a known value to look for.
  rasterPerf[0].semMax = 4;
  testing::internal::CaptureStdout();
  raster_printStatus();
  std::string out = testing::internal::GetCapturedStdout();
  // rfind from position 0 matches only at the very start, so nothing may be printed before the
  // heading.
  EXPECT_EQ(out.rfind("\nRaster Task Information:\n", 0), 0u);
  EXPECT_NE(out.find("\nIDX:00 Task:\"r_perf\"  semMax:04:\n       Runtime Current: "), std::string::npos);
  raster_clearTaskMax();
  EXPECT_EQ(rasterPerf[0].runtimeMax[0], 0u);
  EXPECT_EQ(rasterPerf[0].semMax, 0u);
}

}  // namespace

namespace {

// The processors a thread of this process may run on, by the thread's name.
bool cpusOf(const std::string& name, cpu_set_t* set) {
  // This directory has one entry per thread of the process, named by its thread id.
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> comm;
    // Linux keeps only 15 characters of a thread name, so "r_notifyRasterTask" is found as
    // "r_notifyRasterT". Names that agree in their first 15 characters cannot be told apart, and
    // the first match is taken.
    if (comm != name.substr(0, 15)) continue;
    found = sched_getaffinity((pid_t)atoi(e->d_name), sizeof *set, set) == 0;
    break;
  }
  closedir(d);
  return found;
}

}  // namespace

// With the task priorities real, the dispatcher and the urgent 1 ms rasters share one
// processor (the hand-off then needs no wake-up of another one); slower or less urgent
// rasters and rasters bound to a core of their own keep their placement.
TEST(Raster, InTheRealTimeModeTheTickChainSharesOneProcessor) {
  setenv("WOX_RTOS_REALTIME", "1", 1);
  RASTERTEST_FRESH();
  // Comes after the variable is set and before step 0, so that the raster tasks are created under
  // the new setting.
  rtosSettingsReload();
  ASSERT_EQ(raster_initializeStep0(), 1);
  // The other two rasters each differ from this one in a single property: fastlow in its priority,
  // ten in its rate. A wrong placement therefore points to the rule that failed.
  ASSERT_EQ(raster_hookFunction("fast", 29, 1, countingHook, 65536, -1, 30), 1);
  ASSERT_EQ(raster_hookFunction("fastlow", 132, 1, countingHook, 65536, -1, 30), 1);
  ASSERT_EQ(raster_hookFunction("ten", 29, 10, countingHook, 65536, -1, 30), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);
  giveTicks(10);  // every task has started
  cpu_set_t dispatcher, fast, fastlow, ten, all;
  // Process id 0 means the calling thread. Its set serves as the reference for a thread that has
  // not been bound.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(cpusOf("r_notifyRasterTask", &dispatcher));
  ASSERT_TRUE(cpusOf("r_fast", &fast));
  ASSERT_TRUE(cpusOf("r_fastlow", &fastlow));
  ASSERT_TRUE(cpusOf("r_ten", &ten));
  EXPECT_EQ(CPU_COUNT(&dispatcher), 1);
  // Both having one processor would not be enough; it must be the same one.
  EXPECT_TRUE(CPU_EQUAL(&dispatcher, &fast));
  EXPECT_TRUE(CPU_EQUAL(&fastlow, &all));
  EXPECT_TRUE(CPU_EQUAL(&ten, &all));
  unsetenv("WOX_RTOS_REALTIME");
}
