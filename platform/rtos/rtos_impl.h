// Inner helpers shared by the source files of the RTOS services layer (not part of its
// interface: modules include only rtos.h).
//
// Waiting. Every pend of a local object (semaphore, message queue, task events) uses
// one wait record on the caller's stack, kept in the object's wait list under the
// object's lock. A give or send hands the object directly to the chosen record (the
// head of a FIFO list, the highest-priority record of a priority list) and wakes that
// one thread, so wake order is exactly the queueing order and a late-comer cannot
// steal what was handed over. Each thread sleeps on its own condition variable (on the
// monotonic clock); taskDelete of a pended task wakes it through the same variable.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <pthread.h>

#include "platform/rtos/rtos.h"

namespace rtos_impl {

// ---- clock (the one place that reads the host's monotonic clock)
uint64_t clockNs(void);                       // monotonic ns since an arbitrary origin
uint64_t deadlineNs(_Vx_ticks_t ticks);       // absolute monotonic ns after `ticks` ticks; 0 = never
void nsToTimespec(uint64_t ns, struct timespec* ts);

// ---- threads
struct ThreadCtx;
ThreadCtx* self(void);
pid_t selfTid(void);
rtos_task* selfTask(void);  // registers the thread on first use; null when the table is full
std::atomic<int>* selfOwnedMutexes(void);
// Gives up every mutex semaphore the ending thread `tid` still owns (rtos_sem.cpp).
void semReleaseOwnedBy(pid_t tid);
int selfPriority(void);

// Wait record of one pended thread.
enum { PEND_WAITING = 0, PEND_OK = 1, PEND_TIMEOUT = 2, PEND_DELETED = 3 };
// The error of a pend that did not end with PEND_OK.
inline int pendErr(int result) { return result == PEND_TIMEOUT ? S_objLib_OBJ_TIMEOUT : S_objLib_OBJ_DELETED; }
struct Waiter {
  Waiter* next = nullptr;
  int prio = 0;
  int result = PEND_WAITING;
  pthread_cond_t* cond = nullptr;
  rtos_task* task = nullptr;
  pid_t tid = 0;
  std::atomic<int>* owned = nullptr;  // mutexes the waiting thread owns
  // message queues: receiver's buffer or sender's message
  char* rbuf = nullptr;
  size_t rlen = 0;
  size_t got = 0;
  const char* sbuf = nullptr;
  size_t slen = 0;
  int spri = 0;
  // task events
  uint32_t events = 0;
};

struct WaitList {
  Waiter* head = nullptr;
  int count = 0;
  void add(Waiter* w, bool byPriority);
  void remove(Waiter* w);
  Waiter* pop(void);
};

// Fills `w` for the calling thread.
void waiterInit(Waiter* w);
// Pends the caller (lock held, w already in `list`) until granted, timed out or the
// object is deleted. Returns the record's result; on a time-out the record has been
// taken out of the list. A task marked for deletion ends here.
int pend(pthread_mutex_t* lock, WaitList* list, Waiter* w, _Vx_ticks_t timeout);
// Hands `w` its result (lock of the object held). The wake itself is deferred to
// unlockWake, so the woken thread does not run straight into the held lock.
void grant(Waiter* w, int result);
// Unlocks the object's lock, then wakes the threads granted under it.
void unlockWake(pthread_mutex_t* lock);
// Sleeps until the deadline (0 = forever) or a deletion request; ends a deleted task.
void sleepUntil(uint64_t deadline);
// Ends the calling task if another task asked for its deletion.
void checkDeleted(void);
bool deleteRequested(void);

// Priority inheritance bookkeeping for mutex semaphores.
void inheritPriority(rtos_task* owner, int prio);
void releaseInherited(rtos_task* owner);
void setPendState(bool pended);

// ---- errors
inline STATUS fail(int err) {
  errno = err;
  return ERROR;
}

// Makes a folder and its missing parents (mode 0755): 0, or -1 when the last one
// could not be made.
int makeDirs(const char* path);

// ---- volumes and logger drives (rtos_io.cpp, rtos_drive.cpp)
// Volume index of a volume path ("meas:/x" -> 2), -1 for a host path; its name ("meas").
int volumeOfPath(const char* path);
const char* volumeName(int vol);
// Refuses an open of a volume file on an absent (EIO) or read-only (EROFS) drive: 0 / -1.
int driveOpenCheck(int vol, int flags);
// Records the descriptor's volume; marks a file opened for writing on a measurement
// volume with the archive bit.
void driveOpened(int fd, int vol, int flags);
void driveMarkArchive(int vol, const char* hostPath);
void driveClosed(int fd);
// The drive calls of rtosIoctl on volume descriptors; *handled 0 leaves the request to
// the generic ones.
int driveIoctl(int fd, int request, intptr_t arg, int* handled);
// ---- names of shared objects
// Host file of the named object `name`: "<shm dir>/wox.[<ns>.]<escaped name>".
bool namedPath(const char* name, char* out, size_t outSize);
bool validObjectName(const char* name);
// Writes `name` with letters, digits, '_' and '-' as they are and every other byte as
// "%XX", as far as it fits in outSize bytes (always terminated); gives the length.
size_t escapeObjectName(const char* name, char* out, size_t outSize);

// ---- named objects (rtos_named.cpp)
struct NamedSem;
struct NamedMsgQ;
NamedSem* namedSemOpen(const char* name, SEM_TYPE type, int initState, int mode);
STATUS namedSemTake(NamedSem* s, _Vx_ticks_t timeout);
STATUS namedSemGive(NamedSem* s);
int namedSemGiveIfEmpty(NamedSem* s);  // binary only: 1 given, 0 was full, -1 error
STATUS namedSemSetSource(NamedSem* s, const rtos_sem_source_t* src);
STATUS namedSemFlush(NamedSem* s);
STATUS namedSemInfo(NamedSem* s, SEM_INFO* info);
// A handle may be closed while other tasks of this process use it: users hold it
// (under the entry's lock) and release it; the last release unmaps it, and waits on a
// closed handle end with S_objLib_OBJ_DELETED.
void namedSemHold(NamedSem* s);
void namedSemRelease(NamedSem* s);
void namedSemClose(NamedSem* s);
NamedMsgQ* namedMsgQOpen(const char* name, size_t maxMsgs, size_t maxLen, int mode);
STATUS namedMsgQSend(NamedMsgQ* q, const char* buf, size_t n, _Vx_ticks_t timeout, int pri);
ssize_t namedMsgQReceive(NamedMsgQ* q, char* buf, size_t max, _Vx_ticks_t timeout);
int namedMsgQNum(NamedMsgQ* q);
void namedMsgQHold(NamedMsgQ* q);
void namedMsgQRelease(NamedMsgQ* q);
void namedMsgQClose(NamedMsgQ* q);
bool namedLockAndHoldForTest(const char* name);

// ---- pipes (files)
bool pipeLookup(const char* name, char* fifoPath, size_t size);

}  // namespace rtos_impl
