// Tasks, waiting and task events.
//
// A task is a pthread with an entry of a fixed-capacity registry: name, recorded
// priority, state, pending events and the condition variable it sleeps on. Threads
// this layer did not start (main's, those of libraries) get an entry the first time
// they ask for their identity, and lose it when they end. Entries are never freed
// memory, so a stale TASK_ID is recognised (taskIdVerify) rather than dereferenced
// into nothing; an ended task keeps its entry (for taskWait) until the slot is needed.
//
// Priorities are recorded; they become SCHED_FIFO priorities only with the setting
// "rtos.realtime" = 1 and when the OS allows it. Deleting another task marks it: it
// ends (pthread_exit, unwinding its stack) at its next pend or delay, which the mark
// also interrupts.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_impl.h"

using namespace rtos_impl;

#define TASK_MAX 1024
#define TASK_NAME_MAX 128
#define TASK_MAGIC 0x5441534bu
#define TASK_MIN_STACK (256u * 1024u)

enum { T_FREE = 0, T_LIVE = 1, T_ENDED = 2 };
enum { S_READY = 0, S_PEND = 1, S_DELAY = 2, S_SUSPEND = 3 };

struct rtos_task {
  uint32_t magic;
  int slotState;  // T_*, under g_taskLock
  bool spawned;   // started by taskSpawn (else a registered foreign thread)
  char name[TASK_NAME_MAX];
  std::atomic<int> priority;      // effective priority (inheritance may raise it)
  std::atomic<int> basePriority;  // priority set by the task's owner
  int inherited;                  // boosted mutexes held
  int options;
  size_t stackSize;
  pthread_t thread;
  pid_t tid;          // kernel thread id, 0 until the thread runs (under g_taskLock)
  bool hasCpuSet;     // affinity asked for before the thread ran
  cpu_set_t cpuSet;
  FUNCPTR entry;
  _Vx_usr_arg_t args[10];
  std::atomic<int> runState;
  std::atomic<bool> deleteRequested;
  std::atomic<pthread_mutex_t*> pendLock;  // lock of the object being waited on
  pthread_cond_t cond;                     // the task sleeps on this
  pthread_mutex_t evLock;                  // events and the delay sleep
  uint32_t events;
  pthread_cond_t endCond;  // broadcast when the task ends (taskWait), with g_taskLock
  uint64_t endSeq;
};

namespace {
std::mutex g_taskLock;
pthread_mutex_t g_taskMutex = PTHREAD_MUTEX_INITIALIZER;  // for endCond
rtos_task g_tasks[TASK_MAX];
std::once_flag g_tasksInit;
uint64_t g_endSeq = 0;
int g_autoNameCounter = 0;
cpu_set_t g_allowedCpus;
int g_allowedCount = 0;
}  // namespace

static void initCond(pthread_cond_t* c) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(c, &a);
  pthread_condattr_destroy(&a);
}

// Waits on a condition variable (its mutex held) until signalled or `deadline`
// (0 = no deadline): 0, or ETIMEDOUT.
static int condWaitUntil(pthread_cond_t* cond, pthread_mutex_t* lock, uint64_t deadline) {
  if (deadline == 0) return pthread_cond_wait(cond, lock);
  struct timespec ts;
  nsToTimespec(deadline, &ts);
  return pthread_cond_timedwait(cond, lock, &ts);
}

static void initTasks(void) {
  for (int i = 0; i < TASK_MAX; i++) {
    rtos_task* t = &g_tasks[i];
    t->magic = 0;
    t->slotState = T_FREE;
    initCond(&t->cond);
    initCond(&t->endCond);
    pthread_mutex_init(&t->evLock, nullptr);
  }
  CPU_ZERO(&g_allowedCpus);
  if (sched_getaffinity(0, sizeof g_allowedCpus, &g_allowedCpus) == 0) g_allowedCount = CPU_COUNT(&g_allowedCpus);
}

static void ensureInit(void) { std::call_once(g_tasksInit, initTasks); }

namespace rtos_impl {

struct ThreadCtx {
  rtos_task* task = nullptr;
  pid_t tid = 0;
  std::atomic<int> owned{0};  // mutex semaphores this thread owns
  pthread_cond_t cond;  // used only when the thread has no registry entry
  ThreadCtx() {
    initCond(&cond);
    tid = (pid_t)syscall(SYS_gettid);
  }
  ~ThreadCtx();
};

static thread_local ThreadCtx t_ctx;

// fork() keeps the registry's locks out of a half-done state in the child, and the
// child's only thread (the one that forked) gets its own thread id.
static void beforeFork(void) {
  pthread_mutex_lock(&g_taskMutex);
  g_taskLock.lock();
}
static void afterForkParent(void) {
  g_taskLock.unlock();
  pthread_mutex_unlock(&g_taskMutex);
}
static void afterForkChild(void) {
  afterForkParent();
  t_ctx.tid = (pid_t)syscall(SYS_gettid);
}
static const int g_atfork = pthread_atfork(beforeFork, afterForkParent, afterForkChild);

ThreadCtx* self(void) { return &t_ctx; }
std::atomic<int>* selfOwnedMutexes(void) { return &t_ctx.owned; }
pid_t selfTid(void) { return t_ctx.tid; }

}  // namespace rtos_impl

static void markEnded(rtos_task* t) {
  pthread_mutex_lock(&g_taskMutex);
  {
    std::lock_guard<std::mutex> g(g_taskLock);
    t->slotState = T_ENDED;
    t->endSeq = ++g_endSeq;
    t->runState.store(S_READY);
  }
  pthread_cond_broadcast(&t->endCond);
  pthread_mutex_unlock(&g_taskMutex);
}

// A thread that ends owning mutexes would leave their waiters blocked for ever.
static void releaseOwned(void) {
  if (t_ctx.owned.load() > 0) semReleaseOwnedBy(t_ctx.tid);
}

rtos_impl::ThreadCtx::~ThreadCtx() {
  releaseOwned();
  if (task && !task->spawned) markEnded(task);
  task = nullptr;
  // cond is left alone: another thread may still hold its address until it notices
  // the record was granted (it is only signalled under an object's lock).
}

// A free slot, else the ended slot that ended longest ago. g_taskLock held.
static rtos_task* allocSlotLocked(void) {
  rtos_task* best = nullptr;
  for (int i = 0; i < TASK_MAX; i++) {
    rtos_task* t = &g_tasks[i];
    if (t->slotState == T_FREE) return t;
    if (t->slotState == T_ENDED && (!best || t->endSeq < best->endSeq)) best = t;
  }
  return best;
}

static void fillSlot(rtos_task* t, const char* name, int priority) {
  t->magic = TASK_MAGIC;
  t->slotState = T_LIVE;
  t->spawned = false;
  if (name && *name) {
    snprintf(t->name, sizeof t->name, "%s", name);
  } else {
    snprintf(t->name, sizeof t->name, "t%d", ++g_autoNameCounter);
  }
  t->priority.store(priority);
  t->basePriority.store(priority);
  t->inherited = 0;
  t->options = 0;
  t->stackSize = 0;
  t->tid = 0;
  t->hasCpuSet = false;
  t->entry = nullptr;
  t->runState.store(S_READY);
  t->deleteRequested.store(false);
  t->pendLock.store(nullptr);
  t->events = 0;
  t->endSeq = 0;
}

rtos_task* rtos_impl::selfTask(void) {
  ThreadCtx* c = self();
  if (c->task) return c->task;
  ensureInit();
  std::lock_guard<std::mutex> g(g_taskLock);
  rtos_task* t = allocSlotLocked();
  if (!t) return nullptr;
  char nm[32];
  snprintf(nm, sizeof nm, "tThread%d", (int)c->tid);
  fillSlot(t, nm, 100);
  t->thread = pthread_self();
  t->tid = c->tid;
  c->task = t;
  return t;
}

int rtos_impl::selfPriority(void) {
  rtos_task* t = selfTask();
  return t ? t->priority.load() : 100;
}

static rtos_task* checkTask(TASK_ID tid) {
  if (tid == TASK_ID_NULL) return selfTask();
  ensureInit();
  uintptr_t p = (uintptr_t)tid;
  uintptr_t b = (uintptr_t)&g_tasks[0];
  uintptr_t e = (uintptr_t)&g_tasks[TASK_MAX];
  if (p < b || p >= e || (p - b) % sizeof(rtos_task) != 0) return nullptr;
  rtos_task* t = (rtos_task*)tid;
  return t->magic == TASK_MAGIC ? t : nullptr;
}

static rtos_task* liveTask(TASK_ID tid) {
  rtos_task* t = checkTask(tid);
  if (!t) return nullptr;
  std::lock_guard<std::mutex> g(g_taskLock);
  return t->slotState == T_LIVE ? t : nullptr;
}

// ---------------------------------------------------------------- scheduling

static bool realtimeWanted(void) { return rtosSettingRange("rtos", "rtos.realtime", 0, 0, 1) == 1; }

static int fifoPriority(int prio) { return 99 - (prio * 98) / 255; }  // 0 -> 99, 255 -> 1

// Threads are addressed by their kernel id, never by a pthread_t that may belong to
// a thread that has ended meanwhile.
static pid_t taskTid(rtos_task* t) {
  std::lock_guard<std::mutex> g(g_taskLock);
  return t->slotState == T_LIVE ? t->tid : 0;
}

static void applyPriority(rtos_task* t) {
  if (!realtimeWanted()) return;
  pid_t tid = taskTid(t);
  if (tid == 0) return;  // not running yet: the thread applies it when it starts
  struct sched_param sp;
  sp.sched_priority = fifoPriority(t->priority.load());
  sched_setscheduler(tid, SCHED_FIFO, &sp);  // refused without privileges: recorded only
}

static void threadName(const char* name) {
  char n[16];  // the kernel keeps 15 characters
  size_t len = strnlen(name, sizeof n - 1);
  memcpy(n, name, len);
  n[len] = 0;
  pthread_setname_np(pthread_self(), n);
}

static void* taskTrampoline(void* arg) {
  rtos_task* t = (rtos_task*)arg;
  ThreadCtx* c = self();
  c->task = t;
  bool pin;
  cpu_set_t set;
  {
    std::lock_guard<std::mutex> g(g_taskLock);
    t->tid = c->tid;
    pin = t->hasCpuSet;
    set = t->cpuSet;
  }
  if (pin) sched_setaffinity(0, sizeof set, &set);
  applyPriority(t);
  threadName(t->name);
  struct EndGuard {
    rtos_task* t;
    ~EndGuard() {
      releaseOwned();
      self()->task = nullptr;
      markEnded(t);
    }
  } guard{t};
  t->entry(t->args[0], t->args[1], t->args[2], t->args[3], t->args[4], t->args[5], t->args[6], t->args[7],
           t->args[8], t->args[9]);
  return nullptr;
}

TASK_ID taskSpawn(const char* name, int priority, int options, size_t stackSize, FUNCPTR entry, _Vx_usr_arg_t a1,
                  _Vx_usr_arg_t a2, _Vx_usr_arg_t a3, _Vx_usr_arg_t a4, _Vx_usr_arg_t a5, _Vx_usr_arg_t a6,
                  _Vx_usr_arg_t a7, _Vx_usr_arg_t a8, _Vx_usr_arg_t a9, _Vx_usr_arg_t a10) {
  ensureInit();
  if (!entry) {
    errno = EINVAL;
    return TASK_ID_NULL;
  }
  if (priority < 0 || priority > 255) {
    errno = S_taskLib_ILLEGAL_PRIORITY;
    return TASK_ID_NULL;
  }
  char point[80];
  snprintf(point, sizeof(point), "rtos.task.%s", name ? name : "");
  if (rtosFailPoint("rtos.task") || rtosFailPoint(point)) {
    errno = S_memLib_NOT_ENOUGH_MEMORY;
    return TASK_ID_NULL;
  }
  rtos_task* t;
  {
    std::lock_guard<std::mutex> g(g_taskLock);
    t = allocSlotLocked();
    if (!t) {
      errno = S_memLib_NOT_ENOUGH_MEMORY;
      return TASK_ID_NULL;
    }
    fillSlot(t, name, priority);
    t->spawned = true;
    t->options = options;
    t->entry = entry;
    _Vx_usr_arg_t a[10] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
    memcpy(t->args, a, sizeof a);
  }
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t stack = stackSize < TASK_MIN_STACK ? TASK_MIN_STACK : stackSize;
  stack = (stack + page - 1) / page * page;
  t->stackSize = stack;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack);
  // Not the spawner's binding: the initial task is bound to core 1, and every task it
  // spawned crowded onto that one processor (a bound task sets its own when it starts).
  if (g_allowedCount > 0) pthread_attr_setaffinity_np(&attr, sizeof g_allowedCpus, &g_allowedCpus);
  int rc = EPERM;
  if (realtimeWanted()) {
    struct sched_param sp;
    sp.sched_priority = fifoPriority(priority);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &sp);
    rc = pthread_create(&t->thread, &attr, taskTrampoline, t);
    if (rc != 0) pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
  }
  if (rc != 0) rc = pthread_create(&t->thread, &attr, taskTrampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::lock_guard<std::mutex> g(g_taskLock);
    t->magic = 0;
    t->slotState = T_FREE;
    errno = S_memLib_NOT_ENOUGH_MEMORY;
    return TASK_ID_NULL;
  }
  return t;
}

void taskRegisterSelf(const char* name, int priority) {
  rtos_task* t = selfTask();
  if (!t) return;
  {
    std::lock_guard<std::mutex> g(g_taskLock);
    if (name && *name) snprintf(t->name, sizeof t->name, "%s", name);
    if (priority >= 0 && priority <= 255) {
      t->priority.store(priority);
      t->basePriority.store(priority);
    }
  }
  threadName(t->name);
  applyPriority(t);
}

TASK_ID taskIdSelf(void) { return selfTask(); }

STATUS taskIdVerify(TASK_ID tid) {
  if (tid == TASK_ID_NULL) return fail(S_objLib_OBJ_ID_ERROR);
  return liveTask(tid) ? OK : fail(S_objLib_OBJ_ID_ERROR);
}

const char* taskName(TASK_ID tid) {
  rtos_task* t = liveTask(tid);
  return t ? t->name : nullptr;
}

TASK_ID taskNameToId(const char* name) {
  if (!name) return TASK_ID_NULL;
  ensureInit();
  std::lock_guard<std::mutex> g(g_taskLock);
  for (int i = 0; i < TASK_MAX; i++)
    if (g_tasks[i].slotState == T_LIVE && strcmp(g_tasks[i].name, name) == 0) return &g_tasks[i];
  errno = S_objLib_OBJ_NOT_FOUND;
  return TASK_ID_NULL;
}

STATUS taskPriorityGet(TASK_ID tid, int* priority) {
  rtos_task* t = liveTask(tid);
  if (!t) return fail(S_objLib_OBJ_ID_ERROR);
  if (priority) *priority = t->priority.load();
  return OK;
}

STATUS taskPrioritySet(TASK_ID tid, int priority) {
  if (priority < 0 || priority > 255) return fail(S_taskLib_ILLEGAL_PRIORITY);
  rtos_task* t = liveTask(tid);
  if (!t) return fail(S_objLib_OBJ_ID_ERROR);
  {
    std::lock_guard<std::mutex> g(g_taskLock);
    t->basePriority.store(priority);
    if (t->inherited == 0 || priority < t->priority.load()) t->priority.store(priority);
  }
  applyPriority(t);
  return OK;
}

void rtosUnbindSelf(void) {
  ensureInit();
  if (g_allowedCount > 0) sched_setaffinity(0, sizeof g_allowedCpus, &g_allowedCpus);
}

STATUS taskCpuAffinitySet(TASK_ID tid, unsigned mask) {
  rtos_task* t = liveTask(tid);
  if (!t) return fail(S_objLib_OBJ_ID_ERROR);
  if (mask == 0 || g_allowedCount == 0 || rtosSettingRange("rtos", "rtos.affinity", 1, 0, 1) == 0) return OK;
  // Core n of the mask is a processor this process may use: the n-th after one chosen
  // by the process id (wrapping round), so that several programs on one host (parallel
  // tests) do not all crowd onto the first processors, while the cores of one program
  // stay apart.
  int allowed[CPU_SETSIZE];
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE && n < g_allowedCount; c++)
    if (CPU_ISSET(c, &g_allowedCpus)) allowed[n++] = c;
  if (n == 0) return OK;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int bit = 0; bit < 32; bit++)
    if (mask & (1u << bit)) CPU_SET(allowed[(bit + (int)(getpid() % n)) % n], &set);
  pid_t kid;
  {
    std::lock_guard<std::mutex> g(g_taskLock);
    t->cpuSet = set;
    t->hasCpuSet = true;  // for a thread that has not started yet
    kid = t->tid;
  }
  if (kid != 0) sched_setaffinity(kid, sizeof set, &set);  // a refusal is tolerated
  return OK;
}

// ---------------------------------------------------------------- waiting

namespace rtos_impl {

void WaitList::add(Waiter* w, bool byPriority) {
  Waiter** pp = &head;
  if (byPriority) {
    while (*pp && (*pp)->prio <= w->prio) pp = &(*pp)->next;
  } else {
    while (*pp) pp = &(*pp)->next;
  }
  w->next = *pp;
  *pp = w;
  count++;
}

void WaitList::remove(Waiter* w) {
  for (Waiter** pp = &head; *pp; pp = &(*pp)->next) {
    if (*pp == w) {
      *pp = w->next;
      w->next = nullptr;
      count--;
      return;
    }
  }
}

Waiter* WaitList::pop(void) {
  Waiter* w = head;
  if (w) {
    head = w->next;
    w->next = nullptr;
    count--;
  }
  return w;
}

void waiterInit(Waiter* w) {
  rtos_task* t = selfTask();
  w->task = t;
  w->tid = selfTid();
  w->owned = selfOwnedMutexes();
  w->prio = t ? t->priority.load() : 100;
  w->cond = t ? &t->cond : &self()->cond;
  w->result = PEND_WAITING;
  w->next = nullptr;
}

namespace {
struct Deferred {
  pthread_cond_t* conds[32];
  int n = 0;
};
thread_local Deferred t_wakes;
}  // namespace

void grant(Waiter* w, int result) {
  w->result = result;
  // A task's condition variable lives as long as the registry; the one of a thread
  // without an entry may go with its thread once the lock is released.
  if (w->task && t_wakes.n < 32)
    t_wakes.conds[t_wakes.n++] = w->cond;
  else
    pthread_cond_signal(w->cond);
}

void unlockWake(pthread_mutex_t* lock) {
  pthread_mutex_unlock(lock);
  int n = t_wakes.n;
  t_wakes.n = 0;
  for (int i = 0; i < n; i++) pthread_cond_signal(t_wakes.conds[i]);
}

[[noreturn]] static void endSelf(void) { pthread_exit(nullptr); }

void setPendState(bool pended) {
  rtos_task* t = self()->task;
  if (t) t->runState.store(pended ? S_PEND : S_READY);
}

int pend(pthread_mutex_t* lock, WaitList* list, Waiter* w, _Vx_ticks_t timeout) {
  uint64_t deadline = timeout < 0 ? 0 : deadlineNs(timeout);
  rtos_task* t = w->task;
  if (t) {
    t->pendLock.store(lock);
    t->runState.store(S_PEND);
  }
  while (w->result == PEND_WAITING) {
    if (t && t->deleteRequested.load()) {
      list->remove(w);
      t->pendLock.store(nullptr);
      pthread_mutex_unlock(lock);
      endSelf();
    }
    int rc = condWaitUntil(w->cond, lock, deadline);
    if (rc == ETIMEDOUT && w->result == PEND_WAITING) {
      list->remove(w);
      w->result = PEND_TIMEOUT;
    }
  }
  if (t) {
    t->pendLock.store(nullptr);
    t->runState.store(S_READY);
  }
  return w->result;
}

bool deleteRequested(void) {
  rtos_task* t = self()->task;
  return t && t->deleteRequested.load();
}

void checkDeleted(void) {
  rtos_task* t = self()->task;
  if (t && t->deleteRequested.load()) endSelf();
}

void sleepUntil(uint64_t deadline) {
  rtos_task* t = selfTask();
  if (!t) {
    // no registry entry: a plain sleep
    if (deadline == 0) {
      for (;;) pause();
    }
    struct timespec ts;
    nsToTimespec(deadline, &ts);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    return;
  }
  pthread_mutex_lock(&t->evLock);
  t->pendLock.store(&t->evLock);
  for (;;) {
    if (t->deleteRequested.load()) {
      t->pendLock.store(nullptr);
      pthread_mutex_unlock(&t->evLock);
      endSelf();
    }
    int rc = condWaitUntil(&t->cond, &t->evLock, deadline);
    if (rc == ETIMEDOUT || (deadline != 0 && clockNs() >= deadline)) break;
  }
  t->pendLock.store(nullptr);
  pthread_mutex_unlock(&t->evLock);
}

void inheritPriority(rtos_task* owner, int prio) {
  if (!owner) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(g_taskLock);
    if (prio < owner->priority.load()) {
      owner->priority.store(prio);
      owner->inherited++;
      changed = true;
    }
  }
  if (changed) applyPriority(owner);
}

void releaseInherited(rtos_task* owner) {
  if (!owner) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(g_taskLock);
    if (owner->inherited > 0) {
      owner->inherited = 0;
      owner->priority.store(owner->basePriority.load());
      changed = true;
    }
  }
  if (changed) applyPriority(owner);
}

}  // namespace rtos_impl

STATUS taskDelay(_Vx_ticks_t ticks) {
  checkDeleted();
  if (ticks == 0) {
    sched_yield();
    return OK;
  }
  rtos_task* t = selfTask();
  if (t) t->runState.store(S_DELAY);
  sleepUntil(ticks < 0 ? 0 : deadlineNs(ticks));
  if (t) t->runState.store(S_READY);
  return OK;
}

void rtosSleepUntilNs(uint64_t deadline) {
  checkDeleted();
  if (deadline == 0) deadline = 1;  // 0 means "forever" inside; this is "long ago"
  if (deadline <= clockNs()) return;
  rtos_task* t = selfTask();
  if (t) t->runState.store(S_DELAY);
  sleepUntil(deadline);
  if (t) t->runState.store(S_READY);
}

void rtosSleepNs(uint64_t ns) {
  if (ns > 1000000000000000000ull) ns = 1000000000000000000ull;
  rtosSleepUntilNs(clockNs() + ns);
}

STATUS taskSuspend(TASK_ID tid) {
  rtos_task* me = selfTask();
  if (tid != TASK_ID_NULL && tid != me) return fail(S_objLib_OBJ_ID_ERROR);
  if (me) me->runState.store(S_SUSPEND);
  sleepUntil(0);  // until the task is deleted
  return OK;
}

STATUS taskDelete(TASK_ID tid) {
  rtos_task* me = selfTask();
  if (tid == TASK_ID_NULL || tid == me) {
    checkDeleted();
    pthread_exit(nullptr);
  }
  rtos_task* t = liveTask(tid);
  if (!t) return fail(S_objLib_OBJ_ID_ERROR);
  t->deleteRequested.store(true);
  // Wake it if it sleeps: under the lock it waits with, so the wake cannot fall
  // between its check of the mark and its sleep.
  pthread_mutex_t* l = t->pendLock.load();
  if (l) {
    pthread_mutex_lock(l);
    pthread_cond_broadcast(&t->cond);
    pthread_mutex_unlock(l);
  }
  return OK;
}

STATUS taskWait(TASK_ID tid, _Vx_ticks_t timeout) {
  rtos_task* t = checkTask(tid);
  if (!t || tid == TASK_ID_NULL) return fail(S_objLib_OBJ_ID_ERROR);
  uint64_t deadline = timeout < 0 ? 0 : deadlineNs(timeout);
  pthread_mutex_lock(&g_taskMutex);
  for (;;) {
    int st;
    {
      std::lock_guard<std::mutex> g(g_taskLock);
      st = t->slotState;
    }
    if (st != T_LIVE) break;
    if (timeout == NO_WAIT) {
      pthread_mutex_unlock(&g_taskMutex);
      return fail(S_objLib_OBJ_UNAVAILABLE);
    }
    int rc = condWaitUntil(&t->endCond, &g_taskMutex, deadline);
    if (rc == ETIMEDOUT) {
      std::lock_guard<std::mutex> g(g_taskLock);
      if (t->slotState == T_LIVE) {
        pthread_mutex_unlock(&g_taskMutex);
        return fail(S_objLib_OBJ_TIMEOUT);
      }
    }
  }
  pthread_mutex_unlock(&g_taskMutex);
  return OK;
}

bool taskIsPended(TASK_ID tid) {
  rtos_task* t = liveTask(tid);
  return t && t->runState.load() == S_PEND;
}

bool taskIsReady(TASK_ID tid) {
  rtos_task* t = liveTask(tid);
  return t && t->runState.load() == S_READY;
}

// ---------------------------------------------------------------- task events

STATUS eventSend(TASK_ID tid, uint32_t events) {
  rtos_task* t = liveTask(tid);
  if (!t) return fail(S_objLib_OBJ_ID_ERROR);
  pthread_mutex_lock(&t->evLock);
  t->events |= events;
  pthread_cond_broadcast(&t->cond);
  pthread_mutex_unlock(&t->evLock);
  return OK;
}

static bool eventsMet(uint32_t have, uint32_t want, uint8_t options) {
  if (options & EVENTS_WAIT_ANY) return (have & want) != 0;
  return (have & want) == want;
}

STATUS eventReceive(uint32_t events, uint8_t options, _Vx_ticks_t timeout, uint32_t* eventsReceived) {
  rtos_task* t = selfTask();
  if (!t) return fail(S_objLib_OBJ_ID_ERROR);
  checkDeleted();
  pthread_mutex_lock(&t->evLock);
  if (options & EVENTS_FETCH) {
    if (eventsReceived) *eventsReceived = t->events;
    pthread_mutex_unlock(&t->evLock);
    return OK;
  }
  if (events == 0) {
    pthread_mutex_unlock(&t->evLock);
    if (eventsReceived) *eventsReceived = 0;
    return OK;
  }
  uint64_t deadline = timeout < 0 ? 0 : deadlineNs(timeout);
  int err = 0;
  if (!eventsMet(t->events, events, options)) {
    if (timeout == NO_WAIT) {
      err = S_objLib_OBJ_UNAVAILABLE;
    } else {
      t->pendLock.store(&t->evLock);
      t->runState.store(S_PEND);
      while (!eventsMet(t->events, events, options)) {
        if (t->deleteRequested.load()) {
          t->pendLock.store(nullptr);
          pthread_mutex_unlock(&t->evLock);
          pthread_exit(nullptr);
        }
        int rc = condWaitUntil(&t->cond, &t->evLock, deadline);
        if (rc == ETIMEDOUT && !eventsMet(t->events, events, options)) {
          err = S_objLib_OBJ_TIMEOUT;
          break;
        }
      }
      t->pendLock.store(nullptr);
      t->runState.store(S_READY);
    }
  }
  uint32_t got = (options & EVENTS_RETURN_ALL) ? t->events : (t->events & events);
  if (err == 0) {
    // The wanted events are consumed; the others too unless asked to keep them.
    if (options & EVENTS_KEEP_UNWANTED)
      t->events &= ~(got & events);
    else
      t->events = 0;
  }
  pthread_mutex_unlock(&t->evLock);
  if (eventsReceived) *eventsReceived = got;
  return err ? fail(err) : OK;
}

STATUS eventClear(void) {
  rtos_task* t = selfTask();
  if (!t) return fail(S_objLib_OBJ_ID_ERROR);
  pthread_mutex_lock(&t->evLock);
  t->events = 0;
  pthread_mutex_unlock(&t->evLock);
  return OK;
}
