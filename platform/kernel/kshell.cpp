// The kernel-side shell (see kshell.h).
#include "platform/kernel/kshell.h"

#include <fcntl.h>
#include <sys/file.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

struct kshell_cmd_t {
  char name[KSHELL_NAME_LEN];
  uint32_t key;
  bool used;
};

#define KSHELL_MAX_RTPS 16

static std::mutex ksMutex;
static kshell_cmd_t ksTable[KSHELL_MAX_RTPS][KSHELL_MAX_CMDS];

// ------------------------------------------------------------ published table
// The registrations of process n as the host tool reads them: the named shared block
// "/RynShellCmds_<n>" (memory, so a registration costs no file-system work at start-up).
// The writer makes the sequence word odd, rewrites the entries, then makes it even
// again; a reader copies the entries between two equal even readings.

struct ks_shared_t {
  std::atomic<uint32_t> seq;
  uint32_t count;
  struct {
    uint32_t key;
    char name[KSHELL_NAME_LEN];
  } cmds[KSHELL_MAX_CMDS];
};

// The name carries the device folder's full path (the layer turns a long name into a
// short file name with a hash), as a file in the folder would: a client on another
// folder finds no table.
static void tableName(char* out, size_t size, int rtp) {
  char full[PATH_MAX];
  const char* dir = realpath(rtosDeviceDir(), full) != nullptr ? full : rtosDeviceDir();
  size_t n = strlen(dir);
  if (n > 200) dir += n - 200;  // a valid name has at most 254 characters
  snprintf(out, size, "/RynShellCmds_%d:%s", rtp, dir);
}

static ks_shared_t* ksShared[KSHELL_MAX_RTPS];

// ------------------------------------------------------------ running marker
// The shell queues are named objects that outlive their process, so they do not
// tell whether the process runs. The kernel holds an exclusive flock on
// "<device folder>/run/shell_<n>.lock" from the process's first registration to its
// end; the host dies with its locks, so a crash leaves no false "running". An orderly
// end also removes the file.

static void lockPath(char* out, size_t size, int rtp) {
  snprintf(out, size, "%s/run/shell_%d.lock", rtosDeviceDir(), rtp);
}

static int ksLockFd[KSHELL_MAX_RTPS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
static char ksLockFile[KSHELL_MAX_RTPS][1100];
static pid_t ksLockOwner;  // the process that took the locks (a forked child does not remove them)

static void removeLocks(void) {
  if (getpid() != ksLockOwner) return;
  for (int i = 0; i < KSHELL_MAX_RTPS; i++)
    if (ksLockFd[i] >= 0) unlink(ksLockFile[i]);
}

// ksMutex is held.
static void markRunning(int rtp) {
  if (ksLockFd[rtp] >= 0) return;
  char dir[1100];
  snprintf(dir, sizeof dir, "%s/run", rtosDeviceDir());
  mkdir(dir, 0755);
  lockPath(ksLockFile[rtp], sizeof ksLockFile[rtp], rtp);
  int fd = open(ksLockFile[rtp], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    kernelLog("shell of process %d: cannot make %s: %s", rtp, ksLockFile[rtp], strerror(errno));
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    kernelLog("shell of process %d: %s is held by another process with this index", rtp, ksLockFile[rtp]);
    close(fd);
    return;
  }
  if (ksLockOwner != getpid()) {
    ksLockOwner = getpid();
    atexit(removeLocks);
  }
  ksLockFd[rtp] = fd;
}

// ksMutex is held.
static int publish(int rtp) {
  if (ksShared[rtp] == nullptr) {
    char name[300];
    tableName(name, sizeof name, rtp);
    ksShared[rtp] = (ks_shared_t*)shmOpen(name, sizeof(ks_shared_t), true);
    if (ksShared[rtp] == nullptr) {
      kernelLog("shell of process %d: cannot make its command table %s: %s", rtp, name, strerror(errno));
      return -1;
    }
  }
  ks_shared_t* t = ksShared[rtp];
  uint32_t seq = t->seq.load(std::memory_order_relaxed);
  t->seq.store(seq | 1u, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  uint32_t n = 0;
  for (const auto& c : ksTable[rtp]) {
    if (!c.used) continue;
    t->cmds[n].key = c.key;
    memcpy(t->cmds[n].name, c.name, sizeof t->cmds[n].name);
    n++;
  }
  t->count = n;
  t->seq.store((seq | 1u) + 1u, std::memory_order_release);
  return 0;
}

// A name is a printable word that fits the table.
static bool nameOk(const char* name) {
  if (name == nullptr) return false;
  size_t n = strnlen(name, KSHELL_NAME_LEN);
  if (n == 0 || n == KSHELL_NAME_LEN) return false;
  for (size_t i = 0; i < n; i++)
    if ((unsigned char)name[i] <= ' ' || (unsigned char)name[i] >= 0x7F) return false;
  return true;
}

static long ksAdd(const kword_t a[8]) {
  int rtp = (int)a[0];
  const char* name = (const char*)a[1];
  uint32_t key = (uint32_t)a[2];
  if (rtp < 0 || rtp >= KSHELL_MAX_RTPS || !nameOk(name) || key == 0) return 0;
  std::lock_guard<std::mutex> lock(ksMutex);
  kshell_cmd_t* slot = nullptr;
  for (auto& c : ksTable[rtp])
    if (c.used && strcmp(c.name, name) == 0) slot = &c;
  for (auto& c : ksTable[rtp])
    if (slot == nullptr && !c.used) slot = &c;
  if (slot == nullptr) return 0;
  kshell_cmd_t before = *slot;
  snprintf(slot->name, sizeof slot->name, "%s", name);
  slot->key = key;
  slot->used = true;
  if (publish(rtp) != 0) {
    *slot = before;
    return 0;
  }
  markRunning(rtp);
  return 1;
}

static long ksRemove(const kword_t a[8]) {
  int rtp = (int)a[0];
  const char* name = (const char*)a[1];
  if (rtp < 0 || rtp >= KSHELL_MAX_RTPS || !nameOk(name)) return 0;
  std::lock_guard<std::mutex> lock(ksMutex);
  for (auto& c : ksTable[rtp])
    if (c.used && strcmp(c.name, name) == 0) {
      c.used = false;
      publish(rtp);
      return 1;
    }
  return 0;
}

void kshell_register(void) {
  {
    // A new process run starts with no commands, whatever an earlier run left.
    std::lock_guard<std::mutex> lock(ksMutex);
    memset(ksTable, 0, sizeof ksTable);
    // Opened again at the first registration (the block may have gone meanwhile).
    for (ks_shared_t*& t : ksShared) {
      if (t != nullptr) shmClose(t, sizeof(ks_shared_t));
      t = nullptr;
    }
  }
  kernelRegister(KSHELL_SYSCALL_ADD, ksAdd);
  kernelRegister(KSHELL_SYSCALL_REMOVE, ksRemove);
}

// ------------------------------------------------------------------ client side

int kshellRunning(int rtp) {
  char path[1100];
  lockPath(path, sizeof path, rtp);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int running = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // drops the shared lock when we got it
  return running;
}

// The client's mapping of the published table of each process, kept from call to call
// (a mapping made and dropped per call costs more than the command's round trip).
static std::mutex ksClientMutex;
static ks_shared_t* ksClient[KSHELL_MAX_RTPS];
static char ksClientName[KSHELL_MAX_RTPS][300];

// Copies the published table of process rtp: its command count, or -1 when there is
// none (or it never stood still while being read). fresh: map it anew (the block may
// have been removed and made again since).
static int readTable(int rtp, ks_shared_t* out, bool fresh) {
  if (rtp < 0 || rtp >= KSHELL_MAX_RTPS) return -1;
  char name[300];
  tableName(name, sizeof name, rtp);
  std::lock_guard<std::mutex> lock(ksClientMutex);
  ks_shared_t*& t = ksClient[rtp];
  if (t != nullptr && (fresh || strcmp(name, ksClientName[rtp]) != 0)) {
    shmClose(t, sizeof(ks_shared_t));
    t = nullptr;
  }
  if (t == nullptr) {
    t = (ks_shared_t*)shmOpen(name, sizeof(ks_shared_t), false);
    if (t == nullptr) return -1;
    snprintf(ksClientName[rtp], sizeof ksClientName[rtp], "%s", name);
  }
  int n = -1;
  for (int tries = 0; tries < 1000 && n < 0; tries++) {
    uint32_t s1 = t->seq.load(std::memory_order_acquire);
    if (s1 & 1u) {
      usleep(10);
      continue;
    }
    uint32_t count = t->count;
    memcpy(out->cmds, t->cmds, sizeof out->cmds);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (t->seq.load(std::memory_order_relaxed) == s1 && count <= KSHELL_MAX_CMDS) n = (int)count;
  }
  for (int i = 0; i < n; i++) out->cmds[i].name[KSHELL_NAME_LEN - 1] = '\0';
  return n;
}

int kshellList(int rtp, char names[][KSHELL_NAME_LEN], int max) {
  static thread_local ks_shared_t copy;
  int n = readTable(rtp, &copy, true);
  if (n < 0) return -1;
  int listed = 0;
  for (int i = 0; i < n && listed < max; i++) snprintf(names[listed++], KSHELL_NAME_LEN, "%s", copy.cmds[i].name);
  return listed;
}

int kshellLookup(int rtp, const char* name, uint32_t* key) {
  static thread_local ks_shared_t copy;
  // The kept mapping first; a miss looks again at a freshly mapped table.
  for (bool fresh : {false, true}) {
    int n = readTable(rtp, &copy, fresh);
    if (n < 0) {
      if (fresh) return -2;
      continue;
    }
    for (int i = 0; i < n; i++) {
      if (strcmp(copy.cmds[i].name, name) == 0) {
        *key = copy.cmds[i].key;
        return 0;
      }
    }
  }
  return -1;
}

static void putU32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

int kshellBuildRequest(uint32_t key, int argc, const char* const* argv, uint8_t* out, size_t outSize) {
  if (argc < 0 || outSize < 8) return -1;
  size_t strings = 8 + 4 * (size_t)argc;
  if (strings > outSize) return -1;
  size_t pos = strings;
  putU32(out, key);
  putU32(out + 4, (uint32_t)argc);
  for (int i = 0; i < argc; i++) {
    size_t len = strlen(argv[i]) + 1;
    if (len > outSize - pos) return -1;
    putU32(out + 8 + 4 * i, KSHELL_SENDER_BASE + (uint32_t)(pos - strings));
    memcpy(out + pos, argv[i], len);
    pos += len;
  }
  return (int)pos;
}

static void queueName(char* out, size_t size, const char* base, int rtp) { snprintf(out, size, "%s_%d", base, rtp); }

int kshellSendRaw(int rtp, const uint8_t* msg, size_t len, int timeoutMs, uint8_t* reply, size_t replySize) {
  char reqName[64], repName[64];
  queueName(reqName, sizeof reqName, KSHELL_QUEUE_NAME, rtp);
  queueName(repName, sizeof repName, KSHELL_REPLY_QUEUE_NAME, rtp);
  MSG_Q_ID req = msgQOpen(reqName, 1, KSHELL_MSG_MAX, MSG_Q_FIFO, 0, nullptr);
  if (req == MSG_Q_ID_NULL) return KSHELL_ERR_NOSHELL;
  MSG_Q_ID rep = msgQOpen(repName, 1, KSHELL_MSG_MAX, MSG_Q_FIFO, 0, nullptr);
  if (rep == MSG_Q_ID_NULL) {
    msgQClose(req);
    return KSHELL_ERR_NOSHELL;
  }
  uint8_t buf[KSHELL_MSG_MAX];
  while (msgQReceive(rep, (char*)buf, sizeof buf, NO_WAIT) != ERROR) {
  }  // a reply a timed-out client left behind
  long ticks = (long)timeoutMs * sysClkRateGet() / 1000;
  int rc = KSHELL_ERR_TIMEOUT;
  if (msgQSend(req, (const char*)msg, len, ticks, MSG_PRI_NORMAL) == OK) {
    ssize_t n = msgQReceive(rep, (char*)buf, sizeof buf, ticks);
    if (n >= 5) {
      size_t keep = (size_t)n < replySize ? (size_t)n : replySize;
      memcpy(reply, buf, keep);
      rc = (int)n;
    } else if (n >= 0) {
      rc = KSHELL_ERR_REPLY;
    }
  }
  msgQClose(rep);
  msgQClose(req);
  return rc;
}

int kshellCall(int rtp, int argc, const char* const* argv, int timeoutMs, int32_t* result, char* text,
               size_t textSize) {
  if (argc < 1) return KSHELL_ERR_UNKNOWN;
  uint32_t key;
  int found = kshellLookup(rtp, argv[0], &key);
  if (found == -2) return KSHELL_ERR_NOTABLE;
  if (!kshellRunning(rtp)) return KSHELL_ERR_NOTRUNNING;
  if (found != 0) return KSHELL_ERR_UNKNOWN;
  uint8_t msg[KSHELL_MSG_MAX];
  int len = kshellBuildRequest(key, argc, argv, msg, sizeof msg);
  if (len < 0) return KSHELL_ERR_TOOLONG;
  uint8_t reply[KSHELL_MSG_MAX];
  int n = kshellSendRaw(rtp, msg, (size_t)len, timeoutMs, reply, sizeof reply);
  if (n < 0) return n;
  if (reply[n - 1] != 0) return KSHELL_ERR_REPLY;
  *result = (int32_t)(reply[0] | reply[1] << 8 | reply[2] << 16 | (uint32_t)reply[3] << 24);
  if (text != nullptr && textSize > 0) snprintf(text, textSize, "%s", (const char*)reply + 4);
  return KSHELL_OK;
}
