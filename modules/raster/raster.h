// Raster scheduler.
//
// All cyclic work of the process runs in rasters: tasks that each call one hook
// whenever they are released. The kernel gives the named semaphore "/BASETICK0" every
// millisecond; the dispatcher task "r_notifyRasterTask" then releases every periodic
// raster whose period has elapsed by giving that raster's counting semaphore. Event
// rasters (negative rate) are released only by raster_triggerTask. A raster that falls
// behind keeps its backlog as the semaphore's count and catches up; nothing is queued
// elsewhere. The scheduler's own raster "WATCHDOG" looks at every backlog every 10 ms
// and feeds the process watchdog of the application manager only while no supervised
// raster is above its limit. The same tick drives a delta list on which tasks sleep for
// whole milliseconds (raster_taskDelay).
//
// Life: step 0 (slots free, dispatcher counting ticks, no releases), registrations,
// step 1 (start enabled: releases, triggers and watchdog), shutdown (start disabled).
// Nothing unregisters a raster.
#pragma once

#include <cstdint>

#include "platform/rtos/rtos.h"

#define RASTER_MAX_TASKS 64
#define RASTER_NAME_LEN 64
#define RASTER_RUNTIME_POINTS 8

typedef void (*rasterHook_t)(int slot);

struct rasterTask_t {
  SEM_ID sem;          // counting, priority-ordered, initial count 0
  int32_t phase;       // base ticks since the last release
  int32_t rate;        // period in ms when positive, event id when negative
  int32_t wdogLimit;   // backlog limit, -1 = not supervised
  TASK_ID task;
  int32_t maxPending;  // largest backlog of the current watchdog episode
  uint8_t reported;    // episode already reported
};

struct rasterPerf_t {
  char name[RASTER_NAME_LEN];
  uint32_t semMax;  // largest semaphore count left after a run of the hook
  uint32_t stamp[RASTER_RUNTIME_POINTS];
  uint32_t runtime[RASTER_RUNTIME_POINTS - 1];
  uint32_t runtimeMax[RASTER_RUNTIME_POINTS - 1];
};

extern rasterTask_t rasterTaskList[RASTER_MAX_TASKS];
extern char completeTaskNames[RASTER_MAX_TASKS][RASTER_NAME_LEN];
extern rasterPerf_t rasterPerf[RASTER_MAX_TASKS];

int raster_initializeStep0(void);
int raster_initializeStep1(void);
// Registers a raster; core -1 = any core; wdogLimit -1 = unsupervised. 1 or 0.
int raster_hookFunction(const char* name, int priority, int32_t rate, rasterHook_t hook, int stackSize, int core,
                        int32_t wdogLimit);
int raster_triggerTask(int32_t eventId);
// Aligns every periodic raster to the synchronised millisecond grid at the next tick.
void rasterTaskSyncTo100ms(uint32_t timeStamp100us);
void raster_shutdown(void);
// Sleeps on the caller's own semaphore for ms base ticks (0 or less: the next tick);
// 1 after the wait, 0 for a null semaphore, before step 0 or without memory.
int raster_taskDelay(SEM_ID sem, int32_t ms);

void raster_watchdogTask(int slot);
void raster_delayTimerTick(void);

void raster_printStatus(void);
void raster_clearTaskMax(void);
void raster_setRuntime(int slot, int point);

// Observation for tests and diagnostics.
uint64_t raster_ticksSeen(void);    // base ticks taken by the dispatcher
uint64_t raster_ticksDone(void);    // base ticks fully handled (releases and delay list)
uint64_t raster_runCount(int slot);  // completed hook runs of a slot
// True when every registered raster waits on its semaphore with no backlog.
bool raster_allIdle(void);
uint8_t raster_startEnabled(void);
uint64_t raster_feedsWithheld(void);  // WATCHDOG runs that did not feed
uint64_t raster_lastTickTakenNs(void);  // monotonic instant the dispatcher took the last tick
// Copies the delay list (semaphores and deltas, head first); returns its length.
int raster_delayListSnapshot(SEM_ID* sems, int32_t* deltas, int max);
