// Binary, counting and mutex semaphores.
//
// A semaphore is an entry of a fixed table (so a deleted or foreign id is recognised
// and refused with S_objLib_OBJ_ID_ERROR instead of being followed). A give hands the
// semaphore straight to the first waiter of its wait list (FIFO, or highest priority
// first with SEM_Q_PRIORITY) instead of raising the count, so the wake order is the
// queueing order. A mutex is recursive, may be given only by its owner and passes
// ownership to the waiter it wakes; with SEM_INVERSION_SAFE a waiter of higher
// priority lends its priority to the owner until the owner lets go. Entries opened by
// name (semOpen) point at the shared object in rtos_named.cpp.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_impl.h"

using namespace rtos_impl;

namespace {
struct NamedSemUse {
  NamedSem* n;
  explicit NamedSemUse(NamedSem* x) : n(x) { namedSemHold(n); }
  ~NamedSemUse() { namedSemRelease(n); }
};
}  // namespace

#define SEM_MAX 8192
#define SEM_MAGIC 0x53454d31u

struct rtos_sem {
  uint32_t magic;  // SEM_MAGIC while the entry is live
  bool inUse;
  int type;
  int options;
  int count;           // binary and counting
  pid_t owner;         // mutex: owning thread, 0 when free
  rtos_task* ownerTask;
  bool boosted;        // the owner runs at a lent priority
  int depth;           // mutex: recursion depth
  WaitList waiters;
  pthread_mutex_t lock;
  NamedSem* named;
};

// Runs op on the shared object behind an entry opened by name; the entry is locked on
// entry. The object is held in use and the entry's lock let go before the call, so a
// concurrent close cannot unmap it under us; the hold is released also when a deleted
// task ends in the call.
template <class Op>
static auto callNamed(rtos_sem* s, Op op) {
  NamedSemUse use(s->named);
  unlockWake(&s->lock);
  return op(use.n);
}

namespace {
rtos_sem g_sems[SEM_MAX];
std::mutex g_semTableLock;
std::once_flag g_semInit;
int g_semNext = 0;
}  // namespace

// fork() waits until no thread is inside the table.
static const int g_atforkTable = pthread_atfork([] { g_semTableLock.lock(); }, [] { g_semTableLock.unlock(); }, [] { g_semTableLock.unlock(); });

static void initSems(void) {
  for (int i = 0; i < SEM_MAX; i++) pthread_mutex_init(&g_sems[i].lock, nullptr);
}

static rtos_sem* allocSem(void) {
  std::call_once(g_semInit, initSems);
  if (rtosFailPoint("rtos.sem") || rtosFailPoint("rtos.alloc")) {
    errno = S_memLib_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_semTableLock);
  for (int n = 0; n < SEM_MAX; n++) {
    int i = (g_semNext + n) % SEM_MAX;
    rtos_sem* s = &g_sems[i];
    if (!s->inUse) {
      g_semNext = (i + 1) % SEM_MAX;
      s->inUse = true;
      return s;
    }
  }
  errno = S_memLib_NOT_ENOUGH_MEMORY;
  return nullptr;
}

static void publish(rtos_sem* s, int type, int options, int count) {
  pthread_mutex_lock(&s->lock);
  s->type = type;
  s->options = options;
  s->count = count;
  s->owner = 0;
  s->ownerTask = nullptr;
  s->boosted = false;
  s->depth = 0;
  s->waiters = WaitList();
  s->named = nullptr;
  s->magic = SEM_MAGIC;
  unlockWake(&s->lock);
}

static void freeSem(rtos_sem* s) {
  std::lock_guard<std::mutex> g(g_semTableLock);
  s->inUse = false;
}

// The entry of a live semaphore id, locked; null (errno set) otherwise.
static rtos_sem* lockSem(SEM_ID id) {
  std::call_once(g_semInit, initSems);
  uintptr_t p = (uintptr_t)id;
  uintptr_t b = (uintptr_t)&g_sems[0];
  uintptr_t e = (uintptr_t)&g_sems[SEM_MAX];
  if (p < b || p >= e || (p - b) % sizeof(rtos_sem) != 0) {
    errno = S_objLib_OBJ_ID_ERROR;
    return nullptr;
  }
  rtos_sem* s = (rtos_sem*)id;
  pthread_mutex_lock(&s->lock);
  if (s->magic != SEM_MAGIC) {
    unlockWake(&s->lock);
    errno = S_objLib_OBJ_ID_ERROR;
    return nullptr;
  }
  return s;
}

SEM_ID semBCreate(int options, int initialState) {
  if (initialState != SEM_EMPTY && initialState != SEM_FULL) {
    errno = EINVAL;
    return SEM_ID_NULL;
  }
  rtos_sem* s = allocSem();
  if (!s) return SEM_ID_NULL;
  publish(s, SEM_TYPE_BINARY, options, initialState);
  return s;
}

SEM_ID semCCreate(int options, int initialCount) {
  if (initialCount < 0) {
    errno = EINVAL;
    return SEM_ID_NULL;
  }
  rtos_sem* s = allocSem();
  if (!s) return SEM_ID_NULL;
  publish(s, SEM_TYPE_COUNTING, options, initialCount);
  return s;
}

SEM_ID semMCreate(int options) {
  rtos_sem* s = allocSem();
  if (!s) return SEM_ID_NULL;
  publish(s, SEM_TYPE_MUTEX, options, 0);
  return s;
}

// The owner lets go of mutex `s` (lock held): the first waiter owns it from here on.
static void passMutexLocked(rtos_sem* s) {
  if (s->boosted) {
    releaseInherited(s->ownerTask);
    s->boosted = false;
  }
  s->depth = 0;
  Waiter* w = s->waiters.pop();
  if (w) {
    s->owner = w->tid;
    s->ownerTask = w->task;
    s->depth = 1;
    if (w->owned) w->owned->fetch_add(1);
    if (s->waiters.head && (s->options & SEM_INVERSION_SAFE) && s->ownerTask) {
      inheritPriority(s->ownerTask, s->waiters.head->prio);
      s->boosted = true;
    }
    grant(w, PEND_OK);
  } else {
    s->owner = 0;
    s->ownerTask = nullptr;
  }
}

void rtos_impl::semReleaseOwnedBy(pid_t tid) {
  std::call_once(g_semInit, initSems);
  for (int i = 0; i < SEM_MAX; i++) {
    rtos_sem* s = &g_sems[i];
    pthread_mutex_lock(&s->lock);
    if (s->magic == SEM_MAGIC && !s->named && s->type == SEM_TYPE_MUTEX && s->owner == tid) passMutexLocked(s);
    unlockWake(&s->lock);
  }
  selfOwnedMutexes()->store(0);
}

STATUS semTake(SEM_ID id, _Vx_ticks_t timeout) {
  checkDeleted();
  rtos_sem* s = lockSem(id);
  if (!s) return ERROR;
  if (s->named) return callNamed(s, [&](NamedSem* n) { return namedSemTake(n, timeout); });
  if (s->type == SEM_TYPE_MUTEX) {
    pid_t me = selfTid();
    if (s->owner == 0) {
      s->owner = me;
      s->ownerTask = selfTask();
      s->depth = 1;
      selfOwnedMutexes()->fetch_add(1);
      unlockWake(&s->lock);
      return OK;
    }
    if (s->owner == me) {
      s->depth++;
      unlockWake(&s->lock);
      return OK;
    }
  } else if (s->count > 0) {
    s->count--;
    unlockWake(&s->lock);
    return OK;
  }
  if (timeout == NO_WAIT) {
    unlockWake(&s->lock);
    return fail(S_objLib_OBJ_UNAVAILABLE);
  }
  Waiter w;
  waiterInit(&w);
  s->waiters.add(&w, (s->options & SEM_Q_PRIORITY) != 0);
  if (s->type == SEM_TYPE_MUTEX && (s->options & SEM_INVERSION_SAFE) && s->ownerTask) {
    inheritPriority(s->ownerTask, w.prio);
    s->boosted = true;
  }
  int r = pend(&s->lock, &s->waiters, &w, timeout);
  unlockWake(&s->lock);
  return r == PEND_OK ? OK : fail(pendErr(r));
}

STATUS semGive(SEM_ID id) {
  rtos_sem* s = lockSem(id);
  if (!s) return ERROR;
  if (s->named) return callNamed(s, [&](NamedSem* n) { return namedSemGive(n); });
  if (s->type == SEM_TYPE_MUTEX) {
    if (s->owner != selfTid()) {
      unlockWake(&s->lock);
      return fail(S_semLib_INVALID_OPERATION);
    }
    if (--s->depth > 0) {
      unlockWake(&s->lock);
      return OK;
    }
    selfOwnedMutexes()->fetch_sub(1);
    passMutexLocked(s);
    unlockWake(&s->lock);
    return OK;
  }
  Waiter* w = s->waiters.pop();
  if (w) {
    grant(w, PEND_OK);
  } else if (s->type == SEM_TYPE_BINARY) {
    s->count = 1;  // a give on a full binary semaphore changes nothing
  } else if (s->count < 0x7fffffff) {
    s->count++;
  }
  unlockWake(&s->lock);
  return OK;
}

STATUS semFlush(SEM_ID id) {
  rtos_sem* s = lockSem(id);
  if (!s) return ERROR;
  if (s->named) return callNamed(s, [&](NamedSem* n) { return namedSemFlush(n); });
  if (s->type == SEM_TYPE_MUTEX) {
    unlockWake(&s->lock);
    return fail(S_semLib_INVALID_OPERATION);
  }
  while (Waiter* w = s->waiters.pop()) grant(w, PEND_OK);
  unlockWake(&s->lock);
  return OK;
}

STATUS semDelete(SEM_ID id) {
  rtos_sem* s = lockSem(id);
  if (!s) return ERROR;
  NamedSem* n = s->named;
  s->magic = 0;
  while (Waiter* w = s->waiters.pop()) grant(w, PEND_DELETED);
  if (s->boosted) releaseInherited(s->ownerTask);
  s->named = nullptr;
  unlockWake(&s->lock);
  if (n) namedSemClose(n);
  freeSem(s);
  return OK;
}

int rtosSemGiveIfEmpty(SEM_ID id) {
  rtos_sem* s = lockSem(id);
  if (!s) return -1;
  if (s->named) return callNamed(s, [&](NamedSem* n) { return namedSemGiveIfEmpty(n); });
  if (s->type != SEM_TYPE_BINARY) {
    unlockWake(&s->lock);
    fail(S_semLib_INVALID_OPERATION);
    return -1;
  }
  if (s->count != 0) {
    unlockWake(&s->lock);
    return 0;
  }
  Waiter* w = s->waiters.pop();
  if (w)
    grant(w, PEND_OK);
  else
    s->count = 1;
  unlockWake(&s->lock);
  return 1;
}

STATUS rtosSemSetSource(SEM_ID id, const rtos_sem_source_t* source) {
  rtos_sem* s = lockSem(id);
  if (!s) return ERROR;
  if (!s->named || s->type != SEM_TYPE_BINARY) {
    unlockWake(&s->lock);
    return fail(S_semLib_INVALID_OPERATION);
  }
  return callNamed(s, [&](NamedSem* n) { return namedSemSetSource(n, source); });
}

STATUS semInfoGet(SEM_ID id, SEM_INFO* info) {
  rtos_sem* s = lockSem(id);
  if (!s) return ERROR;
  if (s->named) return callNamed(s, [&](NamedSem* n) { return namedSemInfo(n, info); });
  if (info) {
    info->type = (SEM_TYPE)s->type;
    info->count = s->type == SEM_TYPE_MUTEX ? s->depth : s->count;
    info->numPended = s->waiters.count;
  }
  unlockWake(&s->lock);
  return OK;
}

// ---------------------------------------------------------------- named semaphores

SEM_ID semOpen(const char* name, SEM_TYPE type, int initState, int options, int mode, void* context) {
  (void)context;
  if (!validObjectName(name)) {
    errno = EINVAL;
    return SEM_ID_NULL;
  }
  if (type != SEM_TYPE_BINARY && type != SEM_TYPE_COUNTING && type != SEM_TYPE_MUTEX) {
    errno = EINVAL;
    return SEM_ID_NULL;
  }
  rtos_sem* s = allocSem();
  if (!s) return SEM_ID_NULL;
  NamedSem* n = namedSemOpen(name, type, initState, mode | (options & (OM_CREATE | OM_EXCL | OM_DELETE_ON_LAST_CLOSE)));
  if (!n) {
    int e = errno;
    freeSem(s);
    errno = e;
    return SEM_ID_NULL;
  }
  publish(s, type, options, 0);
  pthread_mutex_lock(&s->lock);
  s->named = n;
  unlockWake(&s->lock);
  return s;
}

STATUS semClose(SEM_ID id) {
  rtos_sem* s = lockSem(id);
  if (!s) return ERROR;
  if (!s->named) {
    unlockWake(&s->lock);
    return fail(S_objLib_OBJ_ID_ERROR);
  }
  unlockWake(&s->lock);
  return semDelete(id);
}
