// Named semaphores, named message queues and shared memory blocks.
//
// Each named object is one file in /dev/shm ("wox.[<namespace>.]<escaped name>",
// see namedPath), mapped by every process that opens it. Linux's own POSIX queues do
// not serve: they refuse names with an inner '/' and cap an ordinary user's queues at
// 10 messages, and we need "/syslogq" with 1024.
//
// An object file starts with a header (magic, layout version, kind, the full name, a
// process-shared robust mutex and two futex words) followed by the kind's state. It is built complete under a temporary name and
// then link()ed to its real name, which fails if the name exists: so creation is
// race-free between processes and nobody ever maps a half-built object. A process
// that dies holding the lock leaves it to the next locker (EOWNERDEAD ->
// pthread_mutex_consistent, then the state is checked); a mutex semaphore whose
// owning thread has died is taken over by the next waiter.
//
// Waiting across processes: a waiter notes a futex word under the lock, unlocks and
// sleeps on the word (absolute time-outs on the monotonic clock); a change of state
// bumps the word and wakes a sleeper. Process-shared condition variables are not used
// on purpose: glibc's keep waiter counts in user memory, and a process killed while
// waiting leaves them so that the next signal blocks for ever. A futex keeps no such
// state: a dead sleeper simply vanishes. Waiters are woken in the host's order, not by
// task priority; a waiter that leaves without taking what it was woken for passes the
// wake on. Every wait wakes at least every 100 ms to notice a deletion request or a
// dead mutex owner.
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_impl.h"

using namespace rtos_impl;

#define NAMED_MAGIC 0x574f584eu  // "WOXN"
#define NAMED_VERSION 2u
#define KIND_SEM 1u
#define KIND_MSGQ 2u
#define SLICE_NS 100000000ull
#define NAMED_MAX_BYTES (256u * 1024u * 1024u)
constexpr uint64_t kSourceRetryNs = 200000;

namespace {

struct Hdr {
  uint32_t magic;
  uint32_t version;
  uint32_t kind;
  uint32_t pad0;
  uint64_t totalSize;
  char name[256];
  pthread_mutex_t lock;
  uint32_t seq;   // futex word: semaphore given / message arrived
  uint32_t seq2;  // futex word: a queue slot became free
  int32_t refs;
  int32_t deleteOnLastClose;
};

struct SemData {
  int32_t type;
  int32_t count;
  int32_t ownerPid;
  int32_t ownerTid;
  int32_t depth;
  int32_t waiters;
  uint32_t flushGen;
  uint32_t pad;
};

struct QData {
  uint32_t maxMsgs;
  uint32_t maxLen;
  uint32_t slotSize;  // 8-byte length word + message, rounded to 8
  uint32_t head;
  uint32_t count;
  int32_t recvWaiters;
  int32_t sendWaiters;
  uint32_t pad;
};

constexpr size_t kSemSize = (sizeof(Hdr) + sizeof(SemData) + 7) / 8 * 8;
constexpr size_t kQHeader = (sizeof(Hdr) + sizeof(QData) + 7) / 8 * 8;

struct Mapping {
  void* base = nullptr;
  size_t size = 0;
  ino_t ino = 0;
  dev_t dev = 0;
  char path[512];
};

}  // namespace

struct rtos_impl::NamedSem {
  Mapping m;
  Hdr* h;
  SemData* d;
  std::atomic<int> users{1};  // the open handle plus every call in progress
  std::atomic<bool> closing{false};
};

struct rtos_impl::NamedMsgQ {
  Mapping m;
  Hdr* h;
  QData* d;
  char* slots;
  std::atomic<int> users{1};  // the open handle plus every call in progress
  std::atomic<bool> closing{false};
  // The queue's geometry as checked when it was opened: every access is bounded by
  // these copies, never by what another process may since have written.
  uint32_t maxMsgs;
  uint32_t maxLen;
  uint32_t slotSize;
};

// ---------------------------------------------------------------- locking

static bool lockHdr(Hdr* h) {
  int r = pthread_mutex_lock(&h->lock);
  if (r == EOWNERDEAD) {
    pthread_mutex_consistent(&h->lock);
    return true;
  }
  if (r != 0) {
    errno = r == ENOTRECOVERABLE ? S_objLib_OBJ_UNAVAILABLE : r;
    return false;
  }
  return true;
}

static void unlockHdr(Hdr* h) { pthread_mutex_unlock(&h->lock); }

// Takes the lock again after a wait, however long that needs.
static void relockHdr(Hdr* h) {
  while (!lockHdr(h)) {
    // not recoverable: cannot happen while every locker makes the lock consistent
    struct timespec d = {0, 1000000};
    nanosleep(&d, nullptr);
  }
}

// Sleeps on the futex word `seq` until it changes, `deadline` (0 = forever) or one
// slice has passed; the object's lock is held on entry and on return.
static void waitSlice(Hdr* h, uint32_t* seq, uint64_t deadline) {
  uint32_t seen = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
  unlockHdr(h);
  uint64_t until = clockNs() + SLICE_NS;
  if (deadline != 0 && deadline < until) until = deadline;
  struct timespec ts;
  nsToTimespec(until, &ts);
  syscall(SYS_futex, seq, FUTEX_WAIT_BITSET, seen, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
  relockHdr(h);
}

// Bumps the word and wakes up to `n` sleepers (lock held). `waiters` is the count of
// waiters on that word (registered under the lock before they sleep): without any,
// the system call is saved.
static void wake(uint32_t* seq, int n, int32_t waiters) {
  __atomic_add_fetch(seq, 1, __ATOMIC_RELEASE);
  if (waiters > 0) syscall(SYS_futex, seq, FUTEX_WAKE, n, nullptr, nullptr, 0);
}

// The same in two halves, for a give on a hot path: the word is bumped under the lock
// (so a waiter that noted the old value cannot miss it), the sleeper is woken after
// the lock is let go. Woken under the lock, it would only run into the lock held by
// the giver and sleep a second time until the giver lets go.
static bool bump(uint32_t* seq, int32_t waiters) {
  __atomic_add_fetch(seq, 1, __ATOMIC_RELEASE);
  return waiters > 0;
}
static void wakeOne(uint32_t* seq) { syscall(SYS_futex, seq, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

static bool threadAlive(int32_t pid, int32_t tid) {
  if (pid <= 0) return false;
  if (syscall(SYS_tgkill, pid, tid, 0) == 0) return true;
  return errno != ESRCH;
}

// ---------------------------------------------------------------- creating and opening

static void initSharedSync(Hdr* h) {
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&h->lock, &ma);
  pthread_mutexattr_destroy(&ma);
  h->seq = 0;
  h->seq2 = 0;
}

typedef void (*InitFn)(void* base, const void* arg);
typedef bool (*CheckFn)(const void* base, size_t size);

static bool mapFd(int fd, size_t size, Mapping* m) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  struct stat st;
  fstat(fd, &st);
  m->base = p;
  m->size = size;
  m->ino = st.st_ino;
  m->dev = st.st_dev;
  return true;
}

static const char* kindText(uint32_t kind) {
  return kind == KIND_SEM ? "semaphore" : kind == KIND_MSGQ ? "message queue" : "shared memory block";
}

// Every named object this program uses must be its own user's: one of another owner
// (or no plain file) could be read and written by whoever made it, so it is refused
// with a line naming it, and the feature that wanted it stays off. Siblings of the same
// user may widen the mode of an object on purpose; that is not checked here.
static bool ownObject(const struct stat& st, uint32_t kind, const char* name, const char* path) {
  if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) return true;
  if (!S_ISREG(st.st_mode))
    fprintf(stderr, "rtos: named %s %s (%s) is no plain file: refused\n", kindText(kind), name, path);
  else
    fprintf(stderr, "rtos: named %s %s (%s) belongs to uid %u, not to this program's uid %u: refused\n",
            kindText(kind), name, path, (unsigned)st.st_uid, (unsigned)geteuid());
  errno = EACCES;
  return false;
}

// An object this program has just made must have the mode it asked for, no wider (a
// default ACL or a changed umask handling would otherwise open it to others).
static bool modeAsAsked(int fd, int perm, uint32_t kind, const char* name, const char* path) {
  if (rtosFailPoint("rtos.named_mode")) fchmod(fd, (mode_t)(perm | 0066));  // as such a file system would
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!ownObject(st, kind, name, path)) return false;
  if ((st.st_mode & 0777 & ~(mode_t)perm) == 0) return true;
  fprintf(stderr, "rtos: named %s %s (%s) was made with mode 0%o, wider than the 0%o asked: refused\n",
          kindText(kind), name, path, (unsigned)(st.st_mode & 0777), (unsigned)perm);
  errno = EACCES;
  return false;
}

// The header of an existing file is that of a named object of `kind` and `name`.
static int checkExisting(int fd, uint32_t kind, const char* name, Mapping* m, CheckFn check) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!ownObject(st, kind, name, m->path)) return -1;
  if ((size_t)st.st_size < sizeof(Hdr) || (uint64_t)st.st_size > NAMED_MAX_BYTES) return 1;
  if (!mapFd(fd, (size_t)st.st_size, m)) return -1;
  const Hdr* h = (const Hdr*)m->base;
  int res = 0;
  if (h->magic != NAMED_MAGIC || h->version != NAMED_VERSION || h->totalSize != (uint64_t)st.st_size ||
      strncmp(h->name, name, sizeof h->name) != 0)
    res = 1;  // not one of ours, or of an older layout
  else if (h->kind != kind)
    res = 2;  // another kind of object holds this name
  else if (!check(m->base, m->size))
    res = 1;
  if (res) {
    munmap(m->base, m->size);
    m->base = nullptr;
  }
  return res;
}

// Opens the named object, creating it when `mode` has OM_CREATE. Builds a new one
// under a temporary name and links it into place; replaces a file that is not a valid
// object of our layout when creating.
static bool openObject(const char* name, uint32_t kind, int mode, size_t size, InitFn init, const void* arg,
                       CheckFn check, Mapping* m) {
  if (!namedPath(name, m->path, sizeof m->path)) {
    errno = EINVAL;
    return false;
  }
  bool create = (mode & OM_CREATE) != 0;
  bool excl = (mode & OM_EXCL) != 0;
  int perm = (mode & 0777) ? (mode & 0777) : 0600;
  for (int attempt = 0; attempt < 8; attempt++) {
    int fd = open(m->path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    bool replace = false;
    ino_t badIno = 0;
    dev_t badDev = 0;
    if (fd >= 0) {
      if (create && excl) {
        close(fd);
        errno = S_objLib_OBJ_NAME_CLASH;
        return false;
      }
      int r = checkExisting(fd, kind, name, m, check);
      struct stat bad;
      if (fstat(fd, &bad) == 0) {
        badIno = bad.st_ino;
        badDev = bad.st_dev;
      }
      close(fd);
      if (r == 0) {
        Hdr* h = (Hdr*)m->base;
        if (!lockHdr(h)) {
          munmap(m->base, m->size);
          return false;
        }
        h->refs++;
        if (mode & OM_DELETE_ON_LAST_CLOSE) h->deleteOnLastClose = 1;
        unlockHdr(h);
        return true;
      }
      if (r < 0) return false;
      if (r == 2 || !create) {
        errno = r == 2 ? S_objLib_OBJ_NAME_CLASH : S_objLib_OBJ_NOT_FOUND;
        return false;
      }
      replace = true;
    } else if (errno == ELOOP) {
      fprintf(stderr, "rtos: named %s %s (%s) is a symbolic link: refused\n", kindText(kind), name, m->path);
      errno = EACCES;
      return false;
    } else if (errno != ENOENT) {
      return false;
    } else if (!create) {
      errno = S_objLib_OBJ_NOT_FOUND;
      return false;
    }
    // Build it complete under a temporary name.
    char tmp[600];
    snprintf(tmp, sizeof tmp, "%s.tmp.%d.%d", m->path, (int)getpid(), (int)selfTid());
    int tfd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (tfd < 0 && errno == EEXIST) {
      unlink(tmp);  // left by a dead process that had our pid and thread id
      tfd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    }
    if (tfd < 0) return false;
    fchmod(tfd, perm);  // not narrowed by the umask: sibling processes must open it
    if (!modeAsAsked(tfd, perm, kind, name, m->path)) {
      close(tfd);
      unlink(tmp);
      errno = EACCES;
      return false;
    }
    if (ftruncate(tfd, (off_t)size) != 0 || !mapFd(tfd, size, m)) {
      int e = errno;
      close(tfd);
      unlink(tmp);
      errno = e == 0 ? S_memLib_NOT_ENOUGH_MEMORY : e;
      return false;
    }
    close(tfd);
    Hdr* h = (Hdr*)m->base;
    memset(h, 0, sizeof *h);
    h->version = NAMED_VERSION;
    h->kind = kind;
    h->totalSize = size;
    snprintf(h->name, sizeof h->name, "%s", name);
    initSharedSync(h);
    h->refs = 1;
    h->deleteOnLastClose = (mode & OM_DELETE_ON_LAST_CLOSE) ? 1 : 0;
    init(m->base, arg);
    __atomic_store_n(&h->magic, NAMED_MAGIC, __ATOMIC_RELEASE);
    int lr;
    if (replace) {
      // Only over the file found damaged: if it has changed meanwhile, another
      // process has replaced it, and theirs is opened instead.
      struct stat now;
      if (stat(m->path, &now) == 0 && now.st_ino == badIno && now.st_dev == badDev) {
        lr = rename(tmp, m->path);
      } else {
        lr = -1;
        errno = EEXIST;
      }
    } else {
      lr = link(tmp, m->path);
    }
    int e = errno;
    if (!replace) unlink(tmp);
    if (lr == 0) {
      struct stat st;
      if (stat(m->path, &st) == 0) {
        m->ino = st.st_ino;
        m->dev = st.st_dev;
      }
      return true;
    }
    munmap(m->base, m->size);
    m->base = nullptr;
    if (replace) unlink(tmp);
    if (e != EEXIST) {
      errno = e;
      return false;
    }
    // somebody else created it first: open theirs
  }
  errno = S_objLib_OBJ_UNAVAILABLE;
  return false;
}

// Drops this process's reference; the last close of an object opened with
// OM_DELETE_ON_LAST_CLOSE removes its name (if the name still means this object).
static void closeObject(Mapping* m) {
  Hdr* h = (Hdr*)m->base;
  bool last = false;
  if (lockHdr(h)) {
    h->refs--;
    last = h->refs <= 0 && h->deleteOnLastClose;
    unlockHdr(h);
  }
  if (last) {
    struct stat st;
    if (stat(m->path, &st) == 0 && st.st_ino == m->ino && st.st_dev == m->dev) unlink(m->path);
  }
  munmap(m->base, m->size);
  m->base = nullptr;
}

static STATUS unlinkObject(const char* name) {
  char path[512];
  if (!namedPath(name, path, sizeof path)) return fail(EINVAL);
  if (unlink(path) == 0) return OK;
  return fail(errno == ENOENT ? S_objLib_OBJ_NOT_FOUND : errno);
}

// A task marked for deletion ends here, leaving the shared state clean.
static void endIfDeleted(Hdr* h, int32_t* counter, uint32_t* seq) {
  if (!deleteRequested()) return;
  if (*counter > 0) (*counter)--;
  wake(seq, 1, *counter);  // whatever this waiter was woken for goes to the next one
  unlockHdr(h);
  setPendState(false);
  checkDeleted();
}

namespace {
// One blocking wait on a shared object: the futex word it sleeps on and the count of
// the waiters registered on that word. The caller holds the object's lock throughout
// and checks its own condition before each turn.
struct SharedWait {
  Hdr* h;
  uint32_t* seq;
  int32_t* waiters;
  const std::atomic<bool>& closing;
  _Vx_ticks_t timeout;
  uint64_t deadline;
  uint64_t wakeAt = 0;  // an earlier wake-up (a source's next give), 0 = none
  bool waited = false;

  SharedWait(Hdr* hdr, uint32_t* word, int32_t* count, const std::atomic<bool>& closingFlag, _Vx_ticks_t t)
      : h(hdr), seq(word), waiters(count), closing(closingFlag), timeout(t), deadline(t < 0 ? 0 : deadlineNs(t)) {}

  // Waits one slice, registering as a waiter on the first turn: 0, or the error that
  // ends the wait (no wait allowed, object closing, time-out).
  int turn() {
    if (timeout == NO_WAIT) return S_objLib_OBJ_UNAVAILABLE;
    if (closing.load()) return S_objLib_OBJ_DELETED;
    if (deadline != 0 && clockNs() >= deadline) return S_objLib_OBJ_TIMEOUT;
    if (!waited) {
      (*waiters)++;
      waited = true;
      setPendState(true);
    }
    uint64_t until = deadline;
    if (wakeAt != 0 && (until == 0 || wakeAt < until)) until = wakeAt;
    waitSlice(h, seq, until);
    endIfDeleted(h, waiters, seq);
    return 0;
  }

  // Unregisters after the wait. A waiter that gives up passes on a wake that may have
  // come too late for it.
  void finish(int err) {
    if (!waited) return;
    if (*waiters > 0) (*waiters)--;
    if (err) wake(seq, 1, *waiters);
    setPendState(false);
  }
};
}  // namespace

// ---------------------------------------------------------------- semaphores

namespace {
struct SemInit {
  SEM_TYPE type;
  int initState;
};
}  // namespace

static void semInitFn(void* base, const void* arg) {
  const SemInit* si = (const SemInit*)arg;
  SemData* d = (SemData*)((char*)base + sizeof(Hdr));
  memset(d, 0, sizeof *d);
  d->type = si->type;
  if (si->type == SEM_TYPE_BINARY) d->count = si->initState ? 1 : 0;
  if (si->type == SEM_TYPE_COUNTING) d->count = si->initState > 0 ? si->initState : 0;
}

static bool semCheckFn(const void* base, size_t size) {
  if (size < sizeof(Hdr) + sizeof(SemData)) return false;
  const SemData* d = (const SemData*)((const char*)base + sizeof(Hdr));
  return d->type == SEM_TYPE_BINARY || d->type == SEM_TYPE_COUNTING || d->type == SEM_TYPE_MUTEX;
}

NamedSem* rtos_impl::namedSemOpen(const char* name, SEM_TYPE type, int initState, int mode) {
  NamedSem* s = new (std::nothrow) NamedSem();
  if (!s) {
    errno = S_memLib_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  SemInit si{type, initState};
  if (!openObject(name, KIND_SEM, mode, kSemSize, semInitFn, &si, semCheckFn, &s->m)) {
    int e = errno;
    delete s;
    errno = e;
    return nullptr;
  }
  s->h = (Hdr*)s->m.base;
  s->d = (SemData*)((char*)s->m.base + sizeof(Hdr));
  if (s->d->type != type) {
    closeObject(&s->m);
    delete s;
    errno = S_objLib_OBJ_NAME_CLASH;  // the name holds a semaphore of another type
    return nullptr;
  }
  return s;
}

void rtos_impl::namedSemHold(NamedSem* s) { s->users.fetch_add(1); }

void rtos_impl::namedSemRelease(NamedSem* s) {
  if (s->users.fetch_sub(1) != 1) return;
  int e = errno;
  closeObject(&s->m);
  delete s;
  errno = e;
}

void rtos_impl::namedSemClose(NamedSem* s) {
  // Under the lock, so a waiter either sees the mark or sleeps on the old word value
  // and is woken; other processes' waiters see a spurious wake.
  bool locked = lockHdr(s->h);
  s->closing.store(true);
  wake(&s->h->seq, INT_MAX, 1);
  if (locked) unlockHdr(s->h);
  namedSemRelease(s);
}

// Sources of gives (rtosSemSetSource), by the object's file: every handle of this
// process on the object sees it.
namespace {
struct SourceSlot {
  std::atomic<const rtos_sem_source_t*> src{nullptr};
  std::atomic<uint64_t> dev{0}, ino{0};
};
SourceSlot g_sources[4];
std::mutex g_sourceLock;

const rtos_sem_source_t* sourceOf(const NamedSem* s) {
  for (SourceSlot& slot : g_sources) {
    const rtos_sem_source_t* src = slot.src.load(std::memory_order_acquire);
    if (src != nullptr && slot.dev.load(std::memory_order_relaxed) == (uint64_t)s->m.dev &&
        slot.ino.load(std::memory_order_relaxed) == (uint64_t)s->m.ino)
      return src;
  }
  return nullptr;
}
}  // namespace

// A forked child has none of the threads behind a source: its waiters are woken by
// gives as any other process's are.
static const int g_atforkSources = pthread_atfork(nullptr, nullptr, [] {
  for (SourceSlot& slot : g_sources) slot.src.store(nullptr);
});

STATUS rtos_impl::namedSemSetSource(NamedSem* s, const rtos_sem_source_t* src) {
  std::lock_guard<std::mutex> g(g_sourceLock);
  SourceSlot* freeSlot = nullptr;
  for (SourceSlot& slot : g_sources) {
    bool same = slot.dev.load() == (uint64_t)s->m.dev && slot.ino.load() == (uint64_t)s->m.ino;
    if (slot.src.load() != nullptr && same) {
      slot.src.store(src, std::memory_order_release);
      return OK;
    }
    if (slot.src.load() == nullptr && freeSlot == nullptr) freeSlot = &slot;
  }
  if (src == nullptr) return OK;
  if (freeSlot == nullptr) return fail(S_memLib_NOT_ENOUGH_MEMORY);
  freeSlot->dev.store((uint64_t)s->m.dev, std::memory_order_relaxed);
  freeSlot->ino.store((uint64_t)s->m.ino, std::memory_order_relaxed);
  freeSlot->src.store(src, std::memory_order_release);
  return OK;
}

STATUS rtos_impl::namedSemTake(NamedSem* s, _Vx_ticks_t timeout) {
  Hdr* h = s->h;
  SemData* d = s->d;
  if (!lockHdr(h)) return ERROR;
  int32_t pid = (int32_t)getpid();
  int32_t tid = (int32_t)selfTid();
  uint32_t gen = d->flushGen;
  const rtos_sem_source_t* src = d->type == SEM_TYPE_BINARY ? sourceOf(s) : nullptr;
  uint64_t retryAt = 0;
  SharedWait w(h, &h->seq, &d->waiters, s->closing, timeout);
  int err = 0;
  for (;;) {
    if (d->type == SEM_TYPE_MUTEX) {
      if (d->ownerPid != 0 && !threadAlive(d->ownerPid, d->ownerTid)) d->ownerPid = 0;  // owner died
      if (d->ownerPid == 0) {
        d->ownerPid = pid;
        d->ownerTid = tid;
        d->depth = 1;
        break;
      }
      if (d->ownerPid == pid && d->ownerTid == tid) {
        d->depth++;
        break;
      }
    } else {
      if (d->count > 0) {
        d->count--;
        break;
      }
      if (w.waited && d->flushGen != gen) break;  // released by a flush
      if (src != nullptr) {
        // A give that is due is made here, by the waiter; a source that had nothing to
        // give after all is asked again only after a short sleep.
        uint64_t due = src->nextDueNs();
        uint64_t now = clockNs();
        if (due != 0 && now >= due && now >= retryAt) {
          unlockHdr(h);
          src->due();
          relockHdr(h);
          if (d->count > 0) continue;
          retryAt = clockNs() + kSourceRetryNs;
        }
        w.wakeAt = due == 0 ? 0 : (due > retryAt ? due : retryAt);
      }
    }
    if ((err = w.turn()) != 0) break;
  }
  w.finish(err);
  unlockHdr(h);
  return err ? fail(err) : OK;
}

STATUS rtos_impl::namedSemGive(NamedSem* s) {
  Hdr* h = s->h;
  SemData* d = s->d;
  if (!lockHdr(h)) return ERROR;
  if (d->type == SEM_TYPE_MUTEX) {
    if (d->ownerPid != (int32_t)getpid() || d->ownerTid != (int32_t)selfTid()) {
      unlockHdr(h);
      return fail(S_semLib_INVALID_OPERATION);
    }
    if (--d->depth <= 0) {
      d->depth = 0;
      d->ownerPid = 0;
      d->ownerTid = 0;
      wake(&h->seq, 1, d->waiters);
    }
  } else {
    if (d->type == SEM_TYPE_BINARY)
      d->count = 1;
    else if (d->count < 0x7fffffff)
      d->count++;
    bool sleeper = bump(&h->seq, d->waiters);
    unlockHdr(h);
    if (sleeper) wakeOne(&h->seq);
    return OK;
  }
  unlockHdr(h);
  return OK;
}

int rtos_impl::namedSemGiveIfEmpty(NamedSem* s) {
  Hdr* h = s->h;
  SemData* d = s->d;
  if (d->type != SEM_TYPE_BINARY) {
    fail(S_semLib_INVALID_OPERATION);
    return -1;
  }
  if (!lockHdr(h)) return -1;
  if (d->count != 0) {
    unlockHdr(h);
    return 0;
  }
  d->count = 1;
  bool sleeper = bump(&h->seq, d->waiters);
  unlockHdr(h);
  if (sleeper) wakeOne(&h->seq);
  return 1;
}

STATUS rtos_impl::namedSemFlush(NamedSem* s) {
  Hdr* h = s->h;
  if (s->d->type == SEM_TYPE_MUTEX) return fail(S_semLib_INVALID_OPERATION);
  if (!lockHdr(h)) return ERROR;
  s->d->flushGen++;
  wake(&h->seq, INT_MAX, s->d->waiters);
  unlockHdr(h);
  return OK;
}

STATUS rtos_impl::namedSemInfo(NamedSem* s, SEM_INFO* info) {
  Hdr* h = s->h;
  SemData* d = s->d;
  if (!lockHdr(h)) return ERROR;
  if (info) {
    info->type = (SEM_TYPE)d->type;
    info->count = d->type == SEM_TYPE_MUTEX ? d->depth : d->count;
    info->numPended = d->waiters;
  }
  unlockHdr(h);
  return OK;
}

STATUS semUnlink(const char* name) { return unlinkObject(name); }

// ---------------------------------------------------------------- message queues

namespace {
struct QInit {
  uint32_t maxMsgs;
  uint32_t maxLen;
  uint32_t slotSize;
};
}  // namespace

static void qInitFn(void* base, const void* arg) {
  const QInit* qi = (const QInit*)arg;
  QData* d = (QData*)((char*)base + sizeof(Hdr));
  memset(d, 0, sizeof *d);
  d->maxMsgs = qi->maxMsgs;
  d->maxLen = qi->maxLen;
  d->slotSize = qi->slotSize;
}

static bool qCheckFn(const void* base, size_t size) {
  if (size < kQHeader) return false;
  const QData* d = (const QData*)((const char*)base + sizeof(Hdr));
  if (d->maxMsgs == 0 || d->slotSize < 8 + (uint64_t)d->maxLen) return false;
  return kQHeader + (uint64_t)d->maxMsgs * d->slotSize == size;
}

NamedMsgQ* rtos_impl::namedMsgQOpen(const char* name, size_t maxMsgs, size_t maxLen, int mode) {
  QInit qi{0, 0, 0};
  size_t size = kQHeader;
  if (mode & OM_CREATE) {
    if (maxMsgs == 0 || maxMsgs > 1000000 || maxLen > 16u * 1024u * 1024u) {
      errno = EINVAL;
      return nullptr;
    }
    uint64_t slot = (8 + (uint64_t)maxLen + 7) / 8 * 8;
    if (kQHeader + slot * maxMsgs > NAMED_MAX_BYTES) {
      errno = S_memLib_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    qi = QInit{(uint32_t)maxMsgs, (uint32_t)maxLen, (uint32_t)slot};
    size = kQHeader + slot * maxMsgs;
  }
  NamedMsgQ* q = new (std::nothrow) NamedMsgQ();
  if (!q) {
    errno = S_memLib_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (!openObject(name, KIND_MSGQ, mode, size, qInitFn, &qi, qCheckFn, &q->m)) {
    int e = errno;
    delete q;
    errno = e;
    return nullptr;
  }
  q->h = (Hdr*)q->m.base;
  q->d = (QData*)((char*)q->m.base + sizeof(Hdr));
  q->slots = (char*)q->m.base + kQHeader;
  q->maxMsgs = q->d->maxMsgs;
  q->maxLen = q->d->maxLen;
  q->slotSize = q->d->slotSize;
  if (q->maxMsgs == 0 || q->slotSize < 8 + (uint64_t)q->maxLen ||
      kQHeader + (uint64_t)q->maxMsgs * q->slotSize != q->m.size) {
    closeObject(&q->m);  // changed under our feet since it was checked
    delete q;
    errno = S_objLib_OBJ_NOT_FOUND;
    return nullptr;
  }
  return q;
}

void rtos_impl::namedMsgQHold(NamedMsgQ* q) { q->users.fetch_add(1); }

void rtos_impl::namedMsgQRelease(NamedMsgQ* q) {
  if (q->users.fetch_sub(1) != 1) return;
  int e = errno;
  closeObject(&q->m);
  delete q;
  errno = e;
}

void rtos_impl::namedMsgQClose(NamedMsgQ* q) {
  bool locked = lockHdr(q->h);
  q->closing.store(true);
  wake(&q->h->seq, INT_MAX, 1);
  wake(&q->h->seq2, INT_MAX, 1);
  if (locked) unlockHdr(q->h);
  namedMsgQRelease(q);
}

// The ring's indexes as another process left them; a damaged ring is emptied.
static void qRepair(NamedMsgQ* q) {
  QData* d = q->d;
  if (d->head >= q->maxMsgs || d->count > q->maxMsgs) {
    d->head = 0;
    d->count = 0;
  }
}


STATUS rtos_impl::namedMsgQSend(NamedMsgQ* q, const char* buf, size_t n, _Vx_ticks_t timeout, int pri) {
  Hdr* h = q->h;
  QData* d = q->d;
  if (n > q->maxLen) return fail(S_msgQLib_INVALID_MSG_LENGTH);
  if (n && !buf) return fail(EINVAL);
  if (!lockHdr(h)) return ERROR;
  qRepair(q);
  SharedWait w(h, &h->seq2, &d->sendWaiters, q->closing, timeout);
  int err = 0;
  while (d->count >= q->maxMsgs) {
    if ((err = w.turn()) != 0) break;
    qRepair(q);
  }
  w.finish(err);
  if (!err) {
    uint32_t slot;
    if (pri == MSG_PRI_URGENT) {
      d->head = (d->head + q->maxMsgs - 1) % q->maxMsgs;
      slot = d->head;
    } else {
      slot = (d->head + d->count) % q->maxMsgs;
    }
    char* p = q->slots + (size_t)slot * q->slotSize;
    uint64_t len = n;
    memcpy(p, &len, 8);
    if (n) memcpy(p + 8, buf, n);
    d->count++;
    wake(&h->seq, 1, d->recvWaiters);
  }
  unlockHdr(h);
  return err ? fail(err) : OK;
}

ssize_t rtos_impl::namedMsgQReceive(NamedMsgQ* q, char* buf, size_t max, _Vx_ticks_t timeout) {
  Hdr* h = q->h;
  QData* d = q->d;
  if (max && !buf) return fail(EINVAL);
  if (!lockHdr(h)) return ERROR;
  qRepair(q);
  SharedWait w(h, &h->seq, &d->recvWaiters, q->closing, timeout);
  int err = 0;
  while (d->count == 0) {
    if ((err = w.turn()) != 0) break;
    qRepair(q);
  }
  w.finish(err);
  size_t got = 0;
  if (!err) {
    char* p = q->slots + (size_t)d->head * q->slotSize;
    uint64_t len;
    memcpy(&len, p, 8);
    if (len > q->maxLen) len = q->maxLen;  // never read past the slot
    got = len < max ? (size_t)len : max;
    if (got) memcpy(buf, p + 8, got);
    d->head = (d->head + 1) % q->maxMsgs;
    d->count--;
    wake(&h->seq2, 1, d->sendWaiters);
  }
  unlockHdr(h);
  return err ? fail(err) : (ssize_t)got;
}

int rtos_impl::namedMsgQNum(NamedMsgQ* q) {
  if (!lockHdr(q->h)) return ERROR;
  qRepair(q);
  int n = (int)q->d->count;
  unlockHdr(q->h);
  return n;
}

STATUS msgQUnlink(const char* name) { return unlinkObject(name); }

// ---------------------------------------------------------------- shared memory

void* shmOpen(const char* name, size_t size, bool create) {
  char path[512];
  if (size == 0 || size > NAMED_MAX_BYTES || !namedPath(name, path, sizeof path)) {
    errno = EINVAL;
    return nullptr;
  }
  if (rtosFailPoint("rtos.alloc")) {
    errno = S_memLib_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // Opened when it exists, else made (exclusively, so that what is made is known).
  int fd = -1;
  bool made = false;
  for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
    fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && create) {
      fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
      made = fd >= 0;
      if (fd < 0 && errno == EEXIST) continue;  // made by another process meanwhile
    }
    if (fd < 0) break;
  }
  if (fd < 0) {
    if (errno == ENOENT) errno = S_objLib_OBJ_NOT_FOUND;
    if (errno == ELOOP) {
      fprintf(stderr, "rtos: named %s %s (%s) is a symbolic link: refused\n", kindText(0), name, path);
      errno = EACCES;
    }
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !(made ? modeAsAsked(fd, 0600, 0, name, path) : ownObject(st, 0, name, path))) {
    int e = errno;
    close(fd);
    if (made) unlink(path);
    errno = e;
    return nullptr;
  }
  if ((size_t)st.st_size < size) {
    // Growing is harmless if two creators race: both ask for the same size, and the
    // new bytes read as zero. Opening a smaller block without create would map pages
    // that do not exist (SIGBUS on access), so that is refused.
    if (!create || ftruncate(fd, (off_t)size) != 0) {
      close(fd);
      errno = EINVAL;
      return nullptr;
    }
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  close(fd);
  if (p == MAP_FAILED) {
    errno = e;
    return nullptr;
  }
  return p;
}

STATUS shmClose(void* block, size_t size) {
  if (!block || size == 0) return fail(EINVAL);
  return munmap(block, size) == 0 ? OK : ERROR;
}

STATUS shmUnlink(const char* name) { return unlinkObject(name); }

// ---------------------------------------------------------------- test seam

// Takes the inner lock of the named object and keeps it (the caller is meant to die
// holding it, as a crashed process would).
bool rtos_impl::namedLockAndHoldForTest(const char* name) {
  char path[512];
  if (!namedPath(name, path, sizeof path)) return false;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || (size_t)st.st_size < sizeof(Hdr)) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  return lockHdr((Hdr*)p);
}
