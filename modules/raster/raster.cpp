// Raster scheduler: dispatcher, raster tasks, backlog watchdog and delay list.
#include "modules/raster/raster.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

#define RASTER_ERR (SYSLOG_LOCAL2 + SYSLOG_ERR)
#define RASTER_DBG (SYSLOG_LOCAL2 + SYSLOG_DEBUG)

rasterTask_t rasterTaskList[RASTER_MAX_TASKS];
char completeTaskNames[RASTER_MAX_TASKS][RASTER_NAME_LEN];
rasterPerf_t rasterPerf[RASTER_MAX_TASKS];

namespace {

struct delayNode_t {
  SEM_ID sem;
  int32_t delta;  // milliseconds after the node before
  delayNode_t* next;
};

std::atomic<uint8_t> g_step0Done{0};
std::atomic<uint8_t> g_startEnable{0};
std::atomic<uint32_t> g_alignRequest{0};
std::atomic<uint32_t> g_alignStamp{0};
uint8_t g_episodeEnded = 0;  // WATCHDOG task only
uint32_t g_wdogPattern = 0;

SEM_ID g_delayMutex = SEM_ID_NULL;
delayNode_t* g_delayHead = nullptr;

std::atomic<uint64_t> g_ticksSeen{0};
std::atomic<uint64_t> g_ticksDone{0};
std::atomic<uint64_t> g_feedsWithheld{0};
std::atomic<uint64_t> g_lastTickTakenNs{0};
std::atomic<uint64_t> g_runCount[RASTER_MAX_TASKS];

uint32_t localMicros(void) { return (uint32_t)(rtosMonotonicNs() / 1000u); }

// Registered slots are filled from 0; a scan stops at the first slot without semaphore.
inline bool slotRegistered(int i) { return rasterTaskList[i].sem != SEM_ID_NULL; }

int rasterTaskBody(_Vx_usr_arg_t slotArg, _Vx_usr_arg_t hookArg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  int slot = (int)slotArg;
  rasterHook_t hook = reinterpret_cast<rasterHook_t>(hookArg);
  SEM_ID sem = rasterTaskList[slot].sem;
  for (;;) {
    if (semTake(sem, WAIT_FOREVER) != OK) {
      if (errno == S_objLib_OBJ_ID_ERROR || errno == S_objLib_OBJ_DELETED) return 0;
      taskDelay(1);  // never spin on a failing wait
      continue;
    }
    hook(slot);
    SEM_INFO info;
    if (semInfoGet(sem, &info) == OK && info.count > 0 && (uint32_t)info.count > rasterPerf[slot].semMax) {
      rasterPerf[slot].semMax = (uint32_t)info.count;
    }
    g_runCount[slot].fetch_add(1);
  }
}

// Releases every periodic raster whose period has elapsed, or, on an alignment tick,
// sets every phase from the synchronised millisecond count.
void releaseRasters(bool align) {
  if (align) {
    uint32_t ms = g_alignStamp.load() / 10u;
    for (int i = 0; i < RASTER_MAX_TASKS && slotRegistered(i); i++) {
      rasterTask_t& r = rasterTaskList[i];
      if (r.rate <= 0) continue;
      r.phase = (int32_t)(ms % (uint32_t)r.rate);
      if (r.phase == 0) semGive(r.sem);
    }
    g_alignRequest.store(0);
    return;
  }
  for (int i = 0; i < RASTER_MAX_TASKS && slotRegistered(i); i++) {
    rasterTask_t& r = rasterTaskList[i];
    if (r.rate <= 0) continue;
    if (++r.phase >= r.rate) {
      r.phase = 0;
      if (semGive(r.sem) != OK) {
        SYSLOGX_FLOOD(RASTER_ERR, "notifyRasterTask(): error %s ", rtosErrnoText(errno));
      }
    }
  }
}

int notifyRasterTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, 0, nullptr);
  if (tick == SEM_ID_NULL) {
    SYSLOGX_FLOOD(RASTER_ERR, "notifyRasterTask(): Error in base tick raster");
    return 0;
  }
  bool first = true;
  uint32_t last = 0;
  for (;;) {
    if (semTake(tick, WAIT_FOREVER) != OK) {
      taskDelay(1);  // the tick went away (kernel ending): never spin
      continue;
    }
    uint64_t takenNs = rtosMonotonicNs();
    g_lastTickTakenNs.store(takenNs, std::memory_order_relaxed);
    g_ticksSeen.fetch_add(1);
    uint32_t now = (uint32_t)(takenNs / 1000u);
    uint32_t gap = now - last;
    if (!first && gap > 2000u) {
      // On a host that is not real-time this varies in every line; without a flood
      // counter it could fill the log.
      SYSLOGX_FLOOD(RASTER_ERR, "notifyRasterTask(): task overtook itself, last call %i us ago!", (int)gap);
    }
    first = false;
    last = now;
    if (g_startEnable.load()) {
      bool aligning = g_alignRequest.load(std::memory_order_acquire) != 0;
      releaseRasters(aligning);
      if (aligning) {
        g_ticksDone.fetch_add(1);
        continue;
      }
    }
    raster_delayTimerTick();
    g_ticksDone.fetch_add(1);
  }
}

// On a host, waking a task on another processor (an idle one, to be woken first)
// costs about as much as the tick's own wake-up: the hand-off from the dispatcher to a
// raster released on every tick doubled its release latency. With the task priorities
// real (rtos.realtime = 1) the dispatcher and each 1 ms raster at least as urgent as
// the sampler (priority 29, r1ms) that was registered without a core run on core 0, the
// sampler's core: the dispatcher gives, ends its tick and sleeps, and the raster runs
// on the same processor at once, as the sampler after it. Other rasters stay free.
constexpr int kTickCore = 0;
constexpr int kTickChainPriority = 29;
bool tickChainBound(void) { return rtosSettingRange("rtos", "rtos.realtime", 0, 0, 1) == 1; }

}  // namespace

int raster_initializeStep0(void) {
  for (int i = 0; i < RASTER_MAX_TASKS; i++) {
    rasterTaskList[i] = rasterTask_t{SEM_ID_NULL, 0, 0, -1, TASK_ID_NULL, 0, 0};
    completeTaskNames[i][0] = '\0';
  }
  g_delayMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (g_delayMutex == SEM_ID_NULL) return 0;
  TASK_ID t = taskSpawn("r_notifyRasterTask", 21, 0, 16384, notifyRasterTask);
  if (t == TASK_ID_NULL) {
    SYSLOGX_FLOOD(RASTER_ERR, "raster_initializeStep0() Fail to create task: %s", "notifyRasterTask");
    return 0;
  }
  if (tickChainBound()) taskCpuAffinitySet(t, 1u << kTickCore);
  g_step0Done.store(1);
  return 1;
}

int raster_initializeStep1(void) {
  if (!g_step0Done.load()) {
    SYSLOGX_FLOOD(RASTER_ERR, "raster_initializeStep1(): Called Raster STEP1 before STEP0, do not initialize");
    return 0;
  }
  // WATCHDOG is registered just before the start enable rather than just after: its
  // phase counts from the enable either way, and the dispatcher, which reads the slots
  // without a lock, then sees every slot complete once it sees the enable.
  int ok = raster_hookFunction("WATCHDOG", 34, 10, raster_watchdogTask, 4096, -1, 3);
  g_startEnable.store(1);
  return ok;
}

int raster_hookFunction(const char* name, int priority, int32_t rate, rasterHook_t hook, int stackSize, int core,
                        int32_t wdogLimit) {
  int slot = -1;
  for (int i = 0; i < RASTER_MAX_TASKS; i++) {
    if (rasterTaskList[i].sem == SEM_ID_NULL && rasterTaskList[i].rate == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return 0;
  if (name == nullptr) name = "";
  rasterTask_t& r = rasterTaskList[slot];
  snprintf(completeTaskNames[slot], RASTER_NAME_LEN, "%s%s", "r_", name);
  snprintf(rasterPerf[slot].name, RASTER_NAME_LEN, "%s", completeTaskNames[slot]);
  SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
  if (sem == SEM_ID_NULL) {
    SYSLOGX_FLOOD(RASTER_ERR, "raster_hookFunction(): no Semaphore");
    return 0;
  }
  // Rate before semaphore: a scan of the dispatcher stops at the first slot without
  // semaphore, so a slot becomes visible only once it is complete.
  r.phase = 0;
  r.rate = rate;
  r.wdogLimit = -1;
  r.sem = sem;
  if (wdogLimit > 0) {
    r.wdogLimit = wdogLimit;
    r.maxPending = 0;
  } else if (wdogLimit != -1 || hook == nullptr) {
    SYSLOGX_FLOOD(RASTER_ERR, "raster_hookFunction: Error hooking %s", name);
    return 0;
  }
  TASK_ID t = taskSpawn(completeTaskNames[slot], priority, VX_FP_TASK, (size_t)(stackSize > 0 ? stackSize : 0),
                        rasterTaskBody, (_Vx_usr_arg_t)slot, reinterpret_cast<_Vx_usr_arg_t>(hook));
  if (t == TASK_ID_NULL) {
    SYSLOGX_FLOOD(RASTER_ERR, "raster_hookFunction(): no Task");
    return 0;
  }
  if (core == -1 && rate == 1 && priority <= kTickChainPriority && tickChainBound()) {
    taskCpuAffinitySet(t, 1u << kTickCore);
  } else if (core != -1) {
    if (core < 0 || core > 31 || taskCpuAffinitySet(t, 1u << core) != OK) {
      taskDelete(t);
      SYSLOGX_FLOOD(RASTER_ERR, "raster_hookFunction(): failed task binding");
      return 0;
    }
  }
  r.task = t;
  return 1;
}

int raster_triggerTask(int32_t eventId) {
  if (!g_startEnable.load()) return 0;
  for (int i = 0; i < RASTER_MAX_TASKS && slotRegistered(i); i++) {
    if (rasterTaskList[i].rate != eventId) continue;
    if (semGive(rasterTaskList[i].sem) != OK) {
      SYSLOGX_FLOOD(RASTER_ERR, "triggerAsyncTask(): Error with semaphore IDX:%d", (int)eventId);
      return 0;
    }
    return 1;
  }
  SYSLOGX_FLOOD(RASTER_ERR, "triggerAsyncTask(): Base rate not found in list (%d)", (int)eventId);
  return 0;
}

void rasterTaskSyncTo100ms(uint32_t timeStamp100us) {
  g_alignStamp.store(timeStamp100us);
  g_alignRequest.store(1, std::memory_order_release);
}

void raster_watchdogTask(int) {
  if (!g_startEnable.load()) return;
  bool exceeded = false;
  for (int i = 0; i < RASTER_MAX_TASKS; i++) {
    rasterTask_t& r = rasterTaskList[i];
    if (r.sem == SEM_ID_NULL) continue;
    SEM_INFO info;
    if (semInfoGet(r.sem, &info) != OK) {
      syslogx(RASTER_ERR, "raster_watchdogTask(): Error reading tasks semaphore %d", i);
      continue;
    }
    if (r.wdogLimit == -1) continue;
    int32_t backlog = info.count;
    int32_t half = (r.wdogLimit + 1) / 2;
    if (backlog > half) {
      if (backlog > r.wdogLimit) {
        exceeded = true;
        if (r.maxPending <= r.wdogLimit) {
          SYSLOGX_FLOOD(RASTER_DBG, "raster_watchdogTask(): Raster '%s' (cycle%d) Watchdog semaphore exceeded (limit %d)",
                        completeTaskNames[i], (int)r.rate, (int)r.wdogLimit);
        }
      }
      if (backlog > r.maxPending) r.maxPending = backlog;
    } else if (r.maxPending > 0) {
      g_episodeEnded = 1;
      r.reported = 0;
    }
  }
  if (exceeded) {
    g_feedsWithheld.fetch_add(1);
    return;
  }
  wdogapp_Feed(&g_wdogPattern);
  if (!g_episodeEnded) return;
  g_episodeEnded = 0;
  for (int i = 0; i < RASTER_MAX_TASKS; i++) {
    rasterTask_t& r = rasterTaskList[i];
    if (r.sem == SEM_ID_NULL || r.maxPending <= 0 || r.reported) continue;
    const char* fmt =
        "raster_watchdogTask(): Raster Watchdog semaphore exceeded for Idx %d (%-16s: Rate:%d) (Count: %d,max %d)";
    if (r.maxPending >= r.wdogLimit) {
      SYSLOGX_FLOOD(RASTER_ERR, fmt, i, completeTaskNames[i], (int)r.rate, (int)r.maxPending, (int)r.wdogLimit);
    } else {
      SYSLOGX_FLOOD(RASTER_DBG, fmt, i, completeTaskNames[i], (int)r.rate, (int)r.maxPending, (int)r.wdogLimit);
    }
    r.maxPending = 0;
    r.reported = 1;
  }
}

void raster_shutdown(void) {
  g_startEnable.store(0);
  wdogapp_EnterShutDown(&g_wdogPattern);
  int busy = 0;
  for (int round = 0; round < 60; round++) {
    busy = 0;
    for (int i = 0; i < RASTER_MAX_TASKS && slotRegistered(i); i++) {
      SEM_INFO info;
      if (semInfoGet(rasterTaskList[i].sem, &info) != OK) {
        syslogx(RASTER_ERR, "raster_shutdown: semInfoGet failed for raster[%d] (%s)", i, completeTaskNames[i]);
        continue;
      }
      if (info.numPended > 1) {
        syslogx(RASTER_ERR, "raster_shutdown: Raster[%d] (%s) More than one task are pending???", i,
                completeTaskNames[i]);
      }
      if (info.count > 0 || info.numPended == 0) busy++;
    }
    if (busy == 0) return;
    taskDelay(1);
  }
  syslogx(RASTER_ERR, "raster_shutdown: %d task(s) are not finished yet... giving up", busy);
}

int raster_taskDelay(SEM_ID sem, int32_t ms) {
  // Before step 0 there is neither a list lock nor a tick that could end the wait.
  if (sem == SEM_ID_NULL || g_delayMutex == SEM_ID_NULL) return 0;
  delayNode_t* node = static_cast<delayNode_t*>(malloc(sizeof(delayNode_t)));
  if (node == nullptr) {
    SYSLOGX_FLOOD(RASTER_ERR, "raster_taskDelay(): out of memory");
    return 0;
  }
  node->sem = sem;
  // A negative delay would raise the delta of the node it is put before.
  node->delta = ms > 0 ? ms : 0;
  node->next = nullptr;
  semTake(g_delayMutex, WAIT_FOREVER);
  delayNode_t** link = &g_delayHead;
  while (*link != nullptr) {
    delayNode_t* n = *link;
    if (n->delta >= node->delta) {
      n->delta -= node->delta;
      break;
    }
    node->delta -= n->delta;
    link = &n->next;
  }
  node->next = *link;
  *link = node;
  semGive(g_delayMutex);
  semTake(sem, WAIT_FOREVER);
  return 1;
}

void raster_delayTimerTick(void) {
  if (g_delayMutex == SEM_ID_NULL) return;
  delayNode_t* expired = nullptr;
  semTake(g_delayMutex, WAIT_FOREVER);
  if (g_delayHead != nullptr) {
    // The tick counts for the first node still waiting; leading nodes of 0 (delays of
    // 0 or less put at the head) expire without taking the tick from those behind.
    delayNode_t* waiting = g_delayHead;
    while (waiting != nullptr && waiting->delta <= 0) waiting = waiting->next;
    if (waiting != nullptr) waiting->delta--;
    delayNode_t** tail = &expired;
    while (g_delayHead != nullptr && g_delayHead->delta <= 0) {
      delayNode_t* n = g_delayHead;
      g_delayHead = n->next;
      n->next = nullptr;
      *tail = n;
      tail = &n->next;
    }
  }
  semGive(g_delayMutex);
  while (expired != nullptr) {
    delayNode_t* n = expired;
    expired = n->next;
    semGive(n->sem);
    free(n);
  }
}

void raster_printStatus(void) {
  printf("\nRaster Task Information:\n");
  for (int i = 0; i < RASTER_MAX_TASKS; i++) {
    const rasterPerf_t& p = rasterPerf[i];
    if (p.name[0] == '\0') continue;
    printf("\nIDX:%02d Task:\"%s\"  semMax:%02d:", i, p.name, (int)p.semMax);
    printf("\n       Runtime Current:");
    for (int k = 0; k < RASTER_RUNTIME_POINTS - 1; k++) printf(" %08d", (int)p.runtime[k]);
    printf("\n       Runtime Max    :");
    for (int k = 0; k < RASTER_RUNTIME_POINTS - 1; k++) printf(" %08d", (int)p.runtimeMax[k]);
  }
  printf("\n");
}

void raster_clearTaskMax(void) {
  for (rasterPerf_t& p : rasterPerf) {
    p.semMax = 0;
    for (uint32_t& m : p.runtimeMax) m = 0;
  }
}

// Run-time points are stamped in microseconds of the local monotonic clock.
void raster_setRuntime(int slot, int point) {
  if (slot < 0 || slot >= RASTER_MAX_TASKS || point < 0 || point >= RASTER_RUNTIME_POINTS) return;
  rasterPerf_t& p = rasterPerf[slot];
  p.stamp[point] = localMicros();
  if (point == 0) return;
  uint32_t d = p.stamp[point] - p.stamp[point - 1];
  p.runtime[point - 1] = d;
  if (d > p.runtimeMax[point - 1]) p.runtimeMax[point - 1] = d;
}

uint64_t raster_ticksSeen(void) { return g_ticksSeen.load(); }
uint64_t raster_ticksDone(void) { return g_ticksDone.load(); }
uint64_t raster_runCount(int slot) {
  return (slot < 0 || slot >= RASTER_MAX_TASKS) ? 0 : g_runCount[slot].load();
}
uint64_t raster_lastTickTakenNs(void) { return g_lastTickTakenNs.load(std::memory_order_relaxed); }
uint64_t raster_feedsWithheld(void) { return g_feedsWithheld.load(); }
uint8_t raster_startEnabled(void) { return g_startEnable.load(); }

bool raster_allIdle(void) {
  for (int i = 0; i < RASTER_MAX_TASKS && slotRegistered(i); i++) {
    if (rasterTaskList[i].task == TASK_ID_NULL) continue;  // never ran: only accumulates
    SEM_INFO info;
    if (semInfoGet(rasterTaskList[i].sem, &info) != OK) return false;
    if (info.count > 0 || info.numPended == 0) return false;
  }
  return true;
}

int raster_delayListSnapshot(SEM_ID* sems, int32_t* deltas, int max) {
  if (g_delayMutex == SEM_ID_NULL) return 0;
  int n = 0;
  semTake(g_delayMutex, WAIT_FOREVER);
  for (delayNode_t* d = g_delayHead; d != nullptr; d = d->next, n++) {
    if (n < max) {
      if (sems) sems[n] = d->sem;
      if (deltas) deltas[n] = d->delta;
    }
  }
  semGive(g_delayMutex);
  return n;
}
