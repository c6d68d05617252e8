// Message queues.
//
// A queue is an entry of a fixed table with a ring of maxMsgs slots of maxMsgLength
// bytes. A send to a queue with a waiting receiver copies the message straight into
// that receiver's buffer; a receive from a full queue with waiting senders moves the
// first sender's message into the freed slot. So waiters are served strictly in their
// queueing order (FIFO, or highest priority first with MSG_Q_PRIORITY), and a message
// is never seen by two receivers. MSG_PRI_URGENT puts a message at the head. A message
// longer than maxMsgLength is refused; a receive buffer that is too small gets the
// start of the message and the rest is dropped.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_impl.h"

using namespace rtos_impl;

namespace {
struct NamedMsgQUse {
  NamedMsgQ* n;
  explicit NamedMsgQUse(NamedMsgQ* x) : n(x) { namedMsgQHold(n); }
  ~NamedMsgQUse() { namedMsgQRelease(n); }
};
}  // namespace

#define MSGQ_MAX 2048
#define MSGQ_MAGIC 0x4d534731u
#define MSGQ_MAX_BYTES (64u * 1024u * 1024u)  // ring size limit of one queue

struct rtos_msgq {
  uint32_t magic;
  bool inUse;
  int options;
  size_t maxMsgs;
  size_t maxLen;
  size_t head;   // slot of the oldest message
  size_t count;  // messages in the ring
  char* ring;    // maxMsgs slots of maxLen bytes
  size_t* lens;  // length of each slot's message
  WaitList receivers;
  WaitList senders;
  pthread_mutex_t lock;
  NamedMsgQ* named;
};

// Runs op on the shared object behind an entry opened by name; the entry is locked on
// entry. The object is held in use and the entry's lock let go before the call, so a
// concurrent close cannot unmap it under us; the hold is released also when a deleted
// task ends in the call.
template <class Op>
static auto callNamed(rtos_msgq* q, Op op) {
  NamedMsgQUse use(q->named);
  unlockWake(&q->lock);
  return op(use.n);
}

namespace {
rtos_msgq g_qs[MSGQ_MAX];
std::mutex g_qTableLock;
std::once_flag g_qInit;
int g_qNext = 0;
}  // namespace

// fork() waits until no thread is inside the table.
static const int g_atforkTable = pthread_atfork([] { g_qTableLock.lock(); }, [] { g_qTableLock.unlock(); }, [] { g_qTableLock.unlock(); });

static void initQs(void) {
  for (int i = 0; i < MSGQ_MAX; i++) pthread_mutex_init(&g_qs[i].lock, nullptr);
}

static rtos_msgq* allocQ(void) {
  std::call_once(g_qInit, initQs);
  if (rtosFailPoint("rtos.msgq") || rtosFailPoint("rtos.alloc")) {
    errno = S_memLib_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_qTableLock);
  for (int n = 0; n < MSGQ_MAX; n++) {
    int i = (g_qNext + n) % MSGQ_MAX;
    if (!g_qs[i].inUse) {
      g_qNext = (i + 1) % MSGQ_MAX;
      g_qs[i].inUse = true;
      return &g_qs[i];
    }
  }
  errno = S_memLib_NOT_ENOUGH_MEMORY;
  return nullptr;
}

static void freeQ(rtos_msgq* q) {
  std::lock_guard<std::mutex> g(g_qTableLock);
  q->inUse = false;
}

static rtos_msgq* lockQ(MSG_Q_ID id) {
  std::call_once(g_qInit, initQs);
  uintptr_t p = (uintptr_t)id;
  uintptr_t b = (uintptr_t)&g_qs[0];
  uintptr_t e = (uintptr_t)&g_qs[MSGQ_MAX];
  if (p < b || p >= e || (p - b) % sizeof(rtos_msgq) != 0) {
    errno = S_objLib_OBJ_ID_ERROR;
    return nullptr;
  }
  rtos_msgq* q = (rtos_msgq*)id;
  pthread_mutex_lock(&q->lock);
  if (q->magic != MSGQ_MAGIC) {
    unlockWake(&q->lock);
    errno = S_objLib_OBJ_ID_ERROR;
    return nullptr;
  }
  return q;
}

// Makes an allocated entry a live queue: a local ring, or (named) the shared queue.
static void publish(rtos_msgq* q, int options, size_t maxMsgs, size_t maxLen, char* ring, size_t* lens, NamedMsgQ* named) {
  pthread_mutex_lock(&q->lock);
  q->options = options;
  q->maxMsgs = maxMsgs;
  q->maxLen = maxLen;
  q->head = 0;
  q->count = 0;
  q->ring = ring;
  q->lens = lens;
  q->receivers = WaitList();
  q->senders = WaitList();
  q->named = named;
  q->magic = MSGQ_MAGIC;
  unlockWake(&q->lock);
}

MSG_Q_ID msgQCreate(int maxMsgs, size_t maxMsgLength, int options) {
  if (maxMsgs < 0 || maxMsgLength > MSGQ_MAX_BYTES || (maxMsgs > 0 && maxMsgLength > MSGQ_MAX_BYTES / (size_t)maxMsgs)) {
    errno = maxMsgs < 0 ? EINVAL : S_memLib_NOT_ENOUGH_MEMORY;
    return MSG_Q_ID_NULL;
  }
  rtos_msgq* q = allocQ();
  if (!q) return MSG_Q_ID_NULL;
  size_t slots = maxMsgs > 0 ? (size_t)maxMsgs : 1;
  char* ring = (char*)malloc(slots * (maxMsgLength ? maxMsgLength : 1));
  size_t* lens = (size_t*)calloc(slots, sizeof(size_t));
  if (!ring || !lens) {
    free(ring);
    free(lens);
    freeQ(q);
    errno = S_memLib_NOT_ENOUGH_MEMORY;
    return MSG_Q_ID_NULL;
  }
  publish(q, options, (size_t)maxMsgs, maxMsgLength, ring, lens, nullptr);
  return q;
}

// Puts a message into the ring (room checked by the caller).
static void ringPut(rtos_msgq* q, const char* buf, size_t n, int pri) {
  size_t slot;
  if (pri == MSG_PRI_URGENT) {
    q->head = (q->head + q->maxMsgs - 1) % q->maxMsgs;
    slot = q->head;
  } else {
    slot = (q->head + q->count) % q->maxMsgs;
  }
  if (n) memcpy(q->ring + slot * q->maxLen, buf, n);
  q->lens[slot] = n;
  q->count++;
}

STATUS msgQSend(MSG_Q_ID id, const char* buffer, size_t nBytes, _Vx_ticks_t timeout, int priority) {
  checkDeleted();
  rtos_msgq* q = lockQ(id);
  if (!q) return ERROR;
  if (q->named) return callNamed(q, [&](NamedMsgQ* n) { return namedMsgQSend(n, buffer, nBytes, timeout, priority); });
  if (nBytes > q->maxLen) {
    unlockWake(&q->lock);
    return fail(S_msgQLib_INVALID_MSG_LENGTH);
  }
  if (nBytes && !buffer) {
    unlockWake(&q->lock);
    return fail(EINVAL);
  }
  if (Waiter* r = q->receivers.pop()) {
    size_t n = nBytes < r->rlen ? nBytes : r->rlen;
    if (n) memcpy(r->rbuf, buffer, n);
    r->got = n;
    grant(r, PEND_OK);
    unlockWake(&q->lock);
    return OK;
  }
  if (q->count < q->maxMsgs) {
    ringPut(q, buffer, nBytes, priority);
    unlockWake(&q->lock);
    return OK;
  }
  if (timeout == NO_WAIT) {
    unlockWake(&q->lock);
    return fail(S_objLib_OBJ_UNAVAILABLE);
  }
  Waiter w;
  waiterInit(&w);
  w.sbuf = buffer;
  w.slen = nBytes;
  w.spri = priority;
  q->senders.add(&w, (q->options & MSG_Q_PRIORITY) != 0);
  int r = pend(&q->lock, &q->senders, &w, timeout);
  unlockWake(&q->lock);
  return r == PEND_OK ? OK : fail(pendErr(r));
}

ssize_t msgQReceive(MSG_Q_ID id, char* buffer, size_t maxNBytes, _Vx_ticks_t timeout) {
  checkDeleted();
  rtos_msgq* q = lockQ(id);
  if (!q) return ERROR;
  if (q->named) return callNamed(q, [&](NamedMsgQ* n) { return namedMsgQReceive(n, buffer, maxNBytes, timeout); });
  if (maxNBytes && !buffer) {
    unlockWake(&q->lock);
    return fail(EINVAL);
  }
  if (q->count > 0) {
    size_t len = q->lens[q->head];
    size_t n = len < maxNBytes ? len : maxNBytes;
    if (n) memcpy(buffer, q->ring + q->head * q->maxLen, n);
    q->head = (q->head + 1) % q->maxMsgs;
    q->count--;
    if (Waiter* s = q->senders.pop()) {
      ringPut(q, s->sbuf, s->slen, s->spri);
      grant(s, PEND_OK);
    }
    unlockWake(&q->lock);
    return (ssize_t)n;
  }
  if (Waiter* s = q->senders.pop()) {
    // a queue without slots: take the message straight from the sender
    size_t n = s->slen < maxNBytes ? s->slen : maxNBytes;
    if (n) memcpy(buffer, s->sbuf, n);
    grant(s, PEND_OK);
    unlockWake(&q->lock);
    return (ssize_t)n;
  }
  if (timeout == NO_WAIT) {
    unlockWake(&q->lock);
    return fail(S_objLib_OBJ_UNAVAILABLE);
  }
  Waiter w;
  waiterInit(&w);
  w.rbuf = buffer;
  w.rlen = maxNBytes;
  q->receivers.add(&w, (q->options & MSG_Q_PRIORITY) != 0);
  int r = pend(&q->lock, &q->receivers, &w, timeout);
  unlockWake(&q->lock);
  if (r != PEND_OK) return fail(pendErr(r));
  return (ssize_t)w.got;
}

int msgQNumMsgs(MSG_Q_ID id) {
  rtos_msgq* q = lockQ(id);
  if (!q) return ERROR;
  if (q->named) return callNamed(q, [&](NamedMsgQ* n) { return namedMsgQNum(n); });
  int n = (int)q->count;
  unlockWake(&q->lock);
  return n;
}

STATUS msgQDelete(MSG_Q_ID id) {
  rtos_msgq* q = lockQ(id);
  if (!q) return ERROR;
  NamedMsgQ* n = q->named;
  q->magic = 0;
  while (Waiter* w = q->receivers.pop()) grant(w, PEND_DELETED);
  while (Waiter* w = q->senders.pop()) grant(w, PEND_DELETED);
  free(q->ring);
  free(q->lens);
  q->ring = nullptr;
  q->lens = nullptr;
  q->named = nullptr;
  unlockWake(&q->lock);
  if (n) namedMsgQClose(n);
  freeQ(q);
  return OK;
}

// ---------------------------------------------------------------- named queues

MSG_Q_ID msgQOpen(const char* name, size_t maxMsgs, size_t maxMsgLength, int options, int mode, void* context) {
  (void)context;
  if (!validObjectName(name)) {
    errno = EINVAL;
    return MSG_Q_ID_NULL;
  }
  rtos_msgq* q = allocQ();
  if (!q) return MSG_Q_ID_NULL;
  NamedMsgQ* n =
      namedMsgQOpen(name, maxMsgs, maxMsgLength, mode | (options & (OM_CREATE | OM_EXCL | OM_DELETE_ON_LAST_CLOSE)));
  if (!n) {
    int e = errno;
    freeQ(q);
    errno = e;
    return MSG_Q_ID_NULL;
  }
  publish(q, options, 0, 0, nullptr, nullptr, n);
  return q;
}

STATUS msgQClose(MSG_Q_ID id) {
  rtos_msgq* q = lockQ(id);
  if (!q) return ERROR;
  bool named = q->named != nullptr;
  unlockWake(&q->lock);
  if (!named) return fail(S_objLib_OBJ_ID_ERROR);
  return msgQDelete(id);
}
