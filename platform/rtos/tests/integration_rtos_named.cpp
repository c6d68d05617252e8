// Named objects shared between processes (fork()ed children open them by name).
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_impl.h"
#include "platform/rtos/tests/test_env.h"

namespace {

using rtos_test::uniq;

int waitChild(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The give of a tick source: one look and one give, on a named and on a local
// semaphore alike; a task waiting on it is released by it.
TEST(RtosSemGiveIfEmpty, GivesOnlyAnEmptyBinarySemaphore) {
  const std::string name = uniq("/GiveIfEmpty");
  SEM_ID named = semOpen(name.c_str(), SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE, nullptr);
  SEM_ID local = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  SEM_ID counting = semCCreate(SEM_Q_FIFO, 0);
  ASSERT_NE(named, SEM_ID_NULL);
  for (SEM_ID s : {named, local}) {
    EXPECT_EQ(rtosSemGiveIfEmpty(s), 1);
    EXPECT_EQ(rtosSemGiveIfEmpty(s), 0);  // full: the give would be lost, so it is not made
    EXPECT_EQ(semTake(s, NO_WAIT), OK);
    EXPECT_EQ(semTake(s, NO_WAIT), ERROR);
    std::atomic<int> got{0};
    std::thread waiter([&] { got = semTake(s, 5000) == OK ? 1 : -1; });
    while (semInfoGet(s, nullptr) == OK && got == 0) {
      SEM_INFO info;
      semInfoGet(s, &info);
      if (info.numPended > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rtosSemGiveIfEmpty(s), 1);
    waiter.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(semTake(s, NO_WAIT), ERROR) << "the give went to the waiter";
  }
  EXPECT_EQ(rtosSemGiveIfEmpty(counting), -1);
  EXPECT_EQ(rtosSemGiveIfEmpty(SEM_ID_NULL), -1);
  semClose(named);
  semUnlink(name.c_str());
  semDelete(local);
  semDelete(counting);
}

// A semaphore with a source of gives: the waiter sleeps until the source's next give
// is due and makes it itself; a source with nothing to give is not asked in a busy
// loop. Every handle of the object sees the source.
namespace source {
std::atomic<uint64_t> dueAt{0};
std::atomic<int> calls{0};
std::atomic<bool> gives{true};
std::atomic<pid_t> caller{0};
SEM_ID sem = SEM_ID_NULL;
uint64_t nextDue() { return dueAt.load(); }
void due() {
  calls++;
  caller = (pid_t)syscall(SYS_gettid);
  if (gives && rtosMonotonicNs() >= dueAt.load()) {
    dueAt = 0;
    rtosSemGiveIfEmpty(sem);
  }
}
const rtos_sem_source_t kSource = {nextDue, due};
}  // namespace source

TEST(RtosSemSource, TheWaiterMakesTheDueGiveItself) {
  const std::string name = uniq("/TickLike");
  source::sem = semOpen(name.c_str(), SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, OM_CREATE, nullptr);
  ASSERT_NE(source::sem, SEM_ID_NULL);
  ASSERT_EQ(rtosSemSetSource(source::sem, &source::kSource), OK);
  SEM_ID other = semOpen(name.c_str(), SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, 0, nullptr);
  ASSERT_NE(other, SEM_ID_NULL);

  uint64_t start = rtosMonotonicNs();
  source::dueAt = start + 20 * 1000000ull;
  ASSERT_EQ(semTake(other, 5000), OK);
  EXPECT_GE(rtosMonotonicNs(), start + 20 * 1000000ull) << "not before the give was due";
  EXPECT_EQ(source::caller.load(), (pid_t)syscall(SYS_gettid)) << "made by the waiter";

  // Due, but nothing to give: the take times out after 100 ms of sleeps, not spins.
  source::gives = false;
  source::calls = 0;
  source::dueAt = rtosMonotonicNs();
  EXPECT_EQ(semTake(other, 100), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);
  EXPECT_GE(source::calls.load(), 1);
  EXPECT_LE(source::calls.load(), 600);  // at most one ask per 200 us

  // Without the source the waiter just waits for a give.
  ASSERT_EQ(rtosSemSetSource(source::sem, nullptr), OK);
  source::calls = 0;
  EXPECT_EQ(semTake(other, 30), ERROR);
  EXPECT_EQ(source::calls.load(), 0);
  SEM_ID local = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  EXPECT_EQ(rtosSemSetSource(local, &source::kSource), ERROR) << "named only";
  semDelete(local);
  semClose(other);
  semClose(source::sem);
  semUnlink(name.c_str());
}

TEST(RtosNamed, QueueCrossesProcesses) {
  const std::string name = uniq("/queue/RynShell");
  EXPECT_EQ(msgQOpen(name.c_str(), 4, 16, MSG_Q_FIFO, 0, nullptr), MSG_Q_ID_NULL);  // not there yet
  EXPECT_EQ(errno, S_objLib_OBJ_NOT_FOUND);
  MSG_Q_ID q = msgQOpen(name.c_str(), 1024, 264, MSG_Q_FIFO, OM_CREATE, nullptr);
  ASSERT_NE(q, MSG_Q_ID_NULL);
  EXPECT_EQ(msgQOpen(name.c_str(), 4, 16, MSG_Q_FIFO, OM_CREATE | OM_EXCL, nullptr), MSG_Q_ID_NULL);
  EXPECT_EQ(errno, S_objLib_OBJ_NAME_CLASH);

  pid_t pid = fork();
  if (pid == 0) {
    MSG_Q_ID c = msgQOpen(name.c_str(), 0, 0, 0, 0, nullptr);
    if (!c) _exit(1);
    char big[300] = {0};
    if (msgQSend(c, big, sizeof big, NO_WAIT, MSG_PRI_NORMAL) != ERROR || errno != S_msgQLib_INVALID_MSG_LENGTH)
      _exit(2);
    for (int i = 0; i < 100; i++) {
      char m[32];
      int n = snprintf(m, sizeof m, "msg %d", i);
      if (msgQSend(c, m, (size_t)n, WAIT_FOREVER, MSG_PRI_NORMAL) != OK) _exit(3);
    }
    // wait for the answer on the same queue
    char reply[16];
    taskDelay(50);
    ssize_t r = msgQReceive(c, reply, sizeof reply, 10000);
    msgQClose(c);
    _exit(r == 4 && memcmp(reply, "done", 4) == 0 ? 0 : 4);
  }
  for (int i = 0; i < 100; i++) {
    char m[300];
    ssize_t n = msgQReceive(q, m, sizeof m, 10000);
    ASSERT_GT(n, 0) << rtosErrnoText(errno);
    EXPECT_EQ(std::string(m, (size_t)n), "msg " + std::to_string(i));
  }
  ASSERT_EQ(msgQSend(q, "done", 4, NO_WAIT, MSG_PRI_NORMAL), OK);
  EXPECT_EQ(waitChild(pid), 0);
  EXPECT_EQ(msgQClose(q), OK);
  EXPECT_EQ(msgQUnlink(name.c_str()), OK);
  EXPECT_EQ(msgQUnlink(name.c_str()), ERROR);
}

TEST(RtosNamed, SemaphoreGivenByAnotherProcess) {
  const std::string name = uniq("/SemPostDrive");
  SEM_ID s = semOpen(name.c_str(), SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE, nullptr);
  ASSERT_NE(s, SEM_ID_NULL);
  errno = 0;
  EXPECT_EQ(semTake(s, NO_WAIT), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_UNAVAILABLE);
  errno = 0;
  EXPECT_EQ(semTake(s, 3), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);
  pid_t pid = fork();
  if (pid == 0) {
    SEM_ID c = semOpen(name.c_str(), SEM_TYPE_BINARY, 0, 0, 0, nullptr);
    if (!c) _exit(1);
    taskDelay(20);
    _exit(semGive(c) == OK ? 0 : 2);
  }
  EXPECT_EQ(semTake(s, 10000), OK);
  EXPECT_EQ(waitChild(pid), 0);
  // a different type under the same name is refused
  EXPECT_EQ(semOpen(name.c_str(), SEM_TYPE_MUTEX, 0, 0, 0, nullptr), SEM_ID_NULL);
  EXPECT_EQ(semClose(s), OK);
  EXPECT_EQ(semUnlink(name.c_str()), OK);
}

// A process killed while holding the queue's lock, or a named mutex, leaves neither
// locked for the others.
TEST(RtosNamed, KilledHolderLeavesNothingLocked) {
  const std::string mname = uniq("/ApplComSem");
  SEM_ID m = semOpen(mname.c_str(), SEM_TYPE_MUTEX, 0, SEM_Q_PRIORITY, OM_CREATE, nullptr);
  ASSERT_NE(m, SEM_ID_NULL);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    SEM_ID c = semOpen(mname.c_str(), SEM_TYPE_MUTEX, 0, 0, 0, nullptr);
    if (!c || semTake(c, NO_WAIT) != OK) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  errno = 0;
  EXPECT_EQ(semTake(m, NO_WAIT), ERROR);  // held by the child
  kill(pid, SIGKILL);
  waitChild(pid);
  EXPECT_EQ(semTake(m, 5000), OK);  // taken over from the dead owner
  EXPECT_EQ(semGive(m), OK);
  semClose(m);
  semUnlink(mname.c_str());
  close(ready[0]);
  close(ready[1]);
}

TEST(RtosNamed, KilledProcessDoesNotLeaveQueueLocked) {
  const std::string name = uniq("/syslogq");
  MSG_Q_ID q = msgQOpen(name.c_str(), 1024, 264, MSG_Q_FIFO, OM_CREATE, nullptr);
  ASSERT_NE(q, MSG_Q_ID_NULL);
  ASSERT_EQ(msgQSend(q, "before", 6, NO_WAIT, MSG_PRI_NORMAL), OK);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (!rtos_impl::namedLockAndHoldForTest(name.c_str())) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  kill(pid, SIGKILL);
  waitChild(pid);
  // the next locker recovers the lock and the queue's contents
  EXPECT_EQ(msgQNumMsgs(q), 1);
  char buf[300];
  EXPECT_EQ(msgQReceive(q, buf, sizeof buf, 1000), 6);
  EXPECT_EQ(msgQSend(q, "after", 5, NO_WAIT, MSG_PRI_NORMAL), OK);
  EXPECT_EQ(msgQReceive(q, buf, sizeof buf, 1000), 5);
  msgQClose(q);
  msgQUnlink(name.c_str());
  close(ready[0]);
  close(ready[1]);
}

// Processes killed while waiting on a queue leave nothing behind that could block the
// next send or receive (a dead waiter of a process-shared condition variable would).
TEST(RtosNamed, KilledWaitersDoNotBlockOthers) {
  const std::string name = uniq("/queue/deadwaiters");
  static MSG_Q_ID s_q;
  s_q = msgQOpen(name.c_str(), 4, 8, 0, OM_CREATE, nullptr);
  ASSERT_NE(s_q, MSG_Q_ID_NULL);
  auto receiver = [](_Vx_usr_arg_t n, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    char b[8];
    for (int i = 0; i < (int)n; i++)
      if (msgQReceive(s_q, b, sizeof b, 5000) != 1) return -1;
    return 0;
  };
  alarm(60);  // a hang ends the test instead of the suite's time-out
  for (int round = 0; round < 3; round++) {
    pid_t kids[3];
    for (int k = 0; k < 3; k++) {
      kids[k] = fork();
      if (kids[k] == 0) {
        MSG_Q_ID c = msgQOpen(name.c_str(), 0, 0, 0, 0, nullptr);
        char b[8];
        msgQReceive(c, b, sizeof b, k == 0 ? WAIT_FOREVER : 100000);
        _exit(0);
      }
    }
    taskDelay(100);  // let them sleep in the queue
    for (pid_t k : kids) {
      kill(k, SIGKILL);
      waitChild(k);
    }
    TASK_ID t = taskSpawn("tRecvAfter", 100, 0, 0, receiver, 500);
    for (int i = 0; i < 500; i++) ASSERT_EQ(msgQSend(s_q, "x", 1, 5000, MSG_PRI_NORMAL), OK);
    EXPECT_EQ(taskWait(t, 10000), OK);
  }
  alarm(0);
  EXPECT_EQ(msgQNumMsgs(s_q), 0);
  msgQClose(s_q);
  msgQUnlink(name.c_str());
}

TEST(RtosNamed, SharedMemoryBlock) {
  const std::string name = uniq("/shm/ApplComm");
  EXPECT_EQ(shmOpen(name.c_str(), 4096, false), nullptr);
  unsigned char* b = (unsigned char*)shmOpen(name.c_str(), 4096, true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[100], 0);
  pid_t pid = fork();
  if (pid == 0) {
    unsigned char* c = (unsigned char*)shmOpen(name.c_str(), 4096, false);
    if (!c) _exit(1);
    c[100] = 0xAB;
    shmClose(c, 4096);
    _exit(0);
  }
  EXPECT_EQ(waitChild(pid), 0);
  EXPECT_EQ(b[100], 0xAB);
  EXPECT_EQ(shmOpen(name.c_str(), 8192, false), nullptr);  // larger than the block
  EXPECT_EQ(shmClose(b, 4096), OK);
  EXPECT_EQ(shmUnlink(name.c_str()), OK);
}

// Each kind of named object, made and opened by name.
struct NamedKind {
  const char* what;
  bool (*make)(const char* name, int mode);  // creates (or opens) it; false on failure
  bool (*open)(const char* name);            // opens an existing one
  STATUS (*unlink)(const char* name);
};
bool makeQ(const char* n, int mode) {
  MSG_Q_ID q = msgQOpen(n, 2, 8, 0, OM_CREATE | mode, nullptr);
  if (q != MSG_Q_ID_NULL) msgQClose(q);
  return q != MSG_Q_ID_NULL;
}
bool openQOnly(const char* n) {
  MSG_Q_ID q = msgQOpen(n, 0, 0, 0, 0, nullptr);
  if (q != MSG_Q_ID_NULL) msgQClose(q);
  return q != MSG_Q_ID_NULL;
}
bool makeS(const char* n, int mode) {
  SEM_ID s = semOpen(n, SEM_TYPE_BINARY, 0, 0, OM_CREATE | mode, nullptr);
  if (s != SEM_ID_NULL) semClose(s);
  return s != SEM_ID_NULL;
}
bool openSOnly(const char* n) {
  SEM_ID s = semOpen(n, SEM_TYPE_BINARY, 0, 0, 0, nullptr);
  if (s != SEM_ID_NULL) semClose(s);
  return s != SEM_ID_NULL;
}
bool makeM(const char* n, int mode) {
  void* b = shmOpen(n, 4096, true);
  if (b != nullptr && (mode & 0777) != 0) {
    char path[512];
    rtos_impl::namedPath(n, path, sizeof path);
    chmod(path, (mode_t)(mode & 0777));  // a sibling widening it on purpose
  }
  if (b != nullptr) shmClose(b, 4096);
  return b != nullptr;
}
bool openMOnly(const char* n) {
  void* b = shmOpen(n, 4096, false);
  if (b != nullptr) shmClose(b, 4096);
  return b != nullptr;
}
const NamedKind kKinds[] = {
    {"queue", makeQ, openQOnly, msgQUnlink},
    {"semaphore", makeS, openSOnly, semUnlink},
    {"shared memory", makeM, openMOnly, shmUnlink},
};

// Runs f in a child process as user and group 65534; its exit status.
int asNobody(const std::function<int()>& f) {
  pid_t c = fork();
  if (c == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    _exit(f());
  }
  return c < 0 ? -1 : waitChild(c);
}

// Named objects belong to this program's user: one another user made (even one open to
// everyone) is refused with EACCES, for creating and for opening alike, and the refusal
// names it; one a sibling of the own user widened on purpose opens.
TEST(RtosNamed, ObjectsOfAnotherUserAreRefusedAndOwnWidenedOnesOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "making an object as another user needs root";
  for (const NamedKind& k : kKinds) {
    SCOPED_TRACE(k.what);
    const std::string foreign = uniq("/named/foreign"), own = uniq("/named/own");
    struct Unlink {
      const NamedKind& k;
      std::string a, b;
      ~Unlink() {
        k.unlink(a.c_str());
        k.unlink(b.c_str());
      }
    } unlinkAtEnd{k, foreign, own};
    ASSERT_EQ(asNobody([&] { return k.make(foreign.c_str(), 0666) ? 0 : 1; }), 0);
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_FALSE(k.open(foreign.c_str()));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(k.make(foreign.c_str(), 0600)) << "not replaced either";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(foreign), std::string::npos) << err;
    EXPECT_NE(err.find("belongs to uid 65534, not to this program's uid 0: refused"), std::string::npos) << err;
    ASSERT_TRUE(k.make(own.c_str(), 0666));
    char path[512];
    ASSERT_TRUE(rtos_impl::namedPath(own.c_str(), path, sizeof path));
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "a sibling's wider mode stays";
    EXPECT_TRUE(k.open(own.c_str()));
  }
}

// An object made with a mode wider than asked (as a file system with default ACLs
// would make it) is refused and leaves nothing behind; a symbolic link in the place of
// an object is refused too.
TEST(RtosNamed, AnObjectMadeWiderThanAskedOrALinkIsRefused) {
  for (const NamedKind& k : kKinds) {
    SCOPED_TRACE(k.what);
    const std::string name = uniq("/named/wide");
    char path[512];
    ASSERT_TRUE(rtos_impl::namedPath(name.c_str(), path, sizeof path));
    testing::internal::CaptureStderr();
    rtosFailPointArm("rtos.named_mode", 1);
    errno = 0;
    EXPECT_FALSE(k.make(name.c_str(), 0600));
    EXPECT_EQ(errno, EACCES);
    rtosFailPointClear();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(name + " (" + path + ") was made with mode 0666, wider than the 0600 asked: refused"),
              std::string::npos)
        << err;
    struct stat st;
    EXPECT_NE(lstat(path, &st), 0) << "nothing left behind";
    std::string target = rtos_test::deviceDir() + "/target";
    { FILE* f = fopen(target.c_str(), "w"); if (f) fclose(f); }
    ASSERT_EQ(symlink(target.c_str(), path), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(k.make(name.c_str(), 0600));
    EXPECT_FALSE(k.open(name.c_str()));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is a symbolic link: refused"), std::string::npos) << err;
    unlink(path);
    unlink(target.c_str());
  }
}

TEST(RtosNamed, NamesWithSlashesAndLongNames) {
  const std::string names[] = {uniq("/a/b/c"), uniq("/x%2Fy"), uniq(std::string(250, 'q').c_str()).substr(0, 255)};
  for (const std::string& n : names) {
    MSG_Q_ID q = msgQOpen(n.c_str(), 2, 4, 0, OM_CREATE | OM_EXCL, nullptr);
    ASSERT_NE(q, MSG_Q_ID_NULL) << n << " " << rtosErrnoText(errno);
    EXPECT_EQ(msgQSend(q, "abcd", 4, NO_WAIT, 0), OK);
    MSG_Q_ID q2 = msgQOpen(n.c_str(), 0, 0, 0, 0, nullptr);
    ASSERT_NE(q2, MSG_Q_ID_NULL);
    EXPECT_EQ(msgQNumMsgs(q2), 1);
    msgQClose(q2);
    msgQClose(q);
    EXPECT_EQ(msgQUnlink(n.c_str()), OK) << n;
  }
  EXPECT_EQ(msgQOpen(std::string(256, 'z').c_str(), 1, 1, 0, OM_CREATE, nullptr), MSG_Q_ID_NULL);
  EXPECT_EQ(msgQOpen("bad\nname", 1, 1, 0, OM_CREATE, nullptr), MSG_Q_ID_NULL);
}

// A task pended on a named object ends when deleted, and leaves the object usable.
TEST(RtosNamed, DeletedTaskLeavesNamedWait) {
  const std::string name = uniq("/queue/wait");
  static MSG_Q_ID s_q;
  s_q = msgQOpen(name.c_str(), 2, 8, 0, OM_CREATE, nullptr);
  ASSERT_NE(s_q, MSG_Q_ID_NULL);
  auto body = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    char b[8];
    msgQReceive(s_q, b, sizeof b, WAIT_FOREVER);
    return 0;
  };
  TASK_ID t = taskSpawn("tNamedWait", 100, 0, 0, body);
  for (int i = 0; i < 2000 && !taskIsPended(t); i++) taskDelay(1);
  ASSERT_TRUE(taskIsPended(t));
  EXPECT_EQ(taskDelete(t), OK);
  EXPECT_EQ(taskWait(t, 5000), OK);
  EXPECT_EQ(msgQSend(s_q, "a", 1, NO_WAIT, 0), OK);
  char b[8];
  EXPECT_EQ(msgQReceive(s_q, b, sizeof b, NO_WAIT), 1);
  msgQClose(s_q);
  msgQUnlink(name.c_str());
}

// Processes racing to create the same queue all end up with the one queue.
TEST(RtosNamed, ConcurrentCreationMakesOneObject) {
  const std::string name = uniq("/queue/race");
  const int kChildren = 8;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t kids[kChildren];
  for (int i = 0; i < kChildren; i++) {
    kids[i] = fork();
    if (kids[i] == 0) {
      close(go[1]);
      char x;
      (void)!read(go[0], &x, 1);  // start together
      MSG_Q_ID q = msgQOpen(name.c_str(), 16, 4, 0, OM_CREATE, nullptr);
      if (!q) _exit(1);
      int v = i;
      _exit(msgQSend(q, (char*)&v, sizeof v, NO_WAIT, 0) == OK ? 0 : 2);
    }
  }
  close(go[0]);
  close(go[1]);  // end-of-file releases them all at once
  for (pid_t k : kids) EXPECT_EQ(waitChild(k), 0);
  MSG_Q_ID q = msgQOpen(name.c_str(), 0, 0, 0, 0, nullptr);
  ASSERT_NE(q, MSG_Q_ID_NULL);
  EXPECT_EQ(msgQNumMsgs(q), kChildren);
  msgQClose(q);
  msgQUnlink(name.c_str());
}

// A file at the object's name that is not a valid object (left by an older build, or
// damaged) is refused on open and replaced on create.
TEST(RtosNamed, DamagedFileIsRefusedOrReplaced) {
  const std::string contents[] = {"", std::string(100, 'x'), std::string(70000, '\0')};
  for (const std::string& c : contents) {
    const std::string name = uniq("/queue/damaged");
    char path[600];
    ASSERT_TRUE(rtos_impl::namedPath(name.c_str(), path, sizeof path));
    FILE* f = fopen(path, "w");
    ASSERT_NE(f, nullptr);
    fwrite(c.data(), 1, c.size(), f);
    fclose(f);
    EXPECT_EQ(msgQOpen(name.c_str(), 0, 0, 0, 0, nullptr), MSG_Q_ID_NULL);
    EXPECT_EQ(semOpen(name.c_str(), SEM_TYPE_BINARY, 0, 0, 0, nullptr), SEM_ID_NULL);
    MSG_Q_ID q = msgQOpen(name.c_str(), 4, 8, 0, OM_CREATE, nullptr);
    ASSERT_NE(q, MSG_Q_ID_NULL) << c.size();
    EXPECT_EQ(msgQSend(q, "ok", 2, NO_WAIT, 0), OK);
    EXPECT_EQ(msgQNumMsgs(q), 1);
    msgQClose(q);
    msgQUnlink(name.c_str());
  }
}

// Closing a handle while other tasks wait on it ends their waits with an error (and
// does not pull the mapping from under them).
TEST(RtosNamed, CloseWhileOthersWait) {
  const std::string qname = uniq("/queue/closing");
  const std::string sname = uniq("/SemClosing");
  static MSG_Q_ID s_q;
  static SEM_ID s_s;
  static std::atomic<int> s_err[2];
  s_q = msgQOpen(qname.c_str(), 2, 8, 0, OM_CREATE, nullptr);
  s_s = semOpen(sname.c_str(), SEM_TYPE_BINARY, SEM_EMPTY, 0, OM_CREATE, nullptr);
  ASSERT_NE(s_q, MSG_Q_ID_NULL);
  ASSERT_NE(s_s, SEM_ID_NULL);
  auto onQueue = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    char b[8];
    s_err[0] = msgQReceive(s_q, b, sizeof b, WAIT_FOREVER) == ERROR ? errno : 0;
    return 0;
  };
  auto onSem = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                  _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    s_err[1] = semTake(s_s, WAIT_FOREVER) == ERROR ? errno : 0;
    return 0;
  };
  TASK_ID a = taskSpawn("tQWait", 100, 0, 0, onQueue);
  TASK_ID b = taskSpawn("tSWait", 100, 0, 0, onSem);
  for (int i = 0; i < 2000 && !(taskIsPended(a) && taskIsPended(b)); i++) taskDelay(1);
  EXPECT_EQ(msgQClose(s_q), OK);
  EXPECT_EQ(semClose(s_s), OK);
  EXPECT_EQ(taskWait(a, 5000), OK);
  EXPECT_EQ(taskWait(b, 5000), OK);
  EXPECT_EQ(s_err[0].load(), S_objLib_OBJ_DELETED);
  EXPECT_EQ(s_err[1].load(), S_objLib_OBJ_DELETED);
  EXPECT_EQ(msgQSend(s_q, "x", 1, NO_WAIT, 0), ERROR);  // the handle is gone
  EXPECT_EQ(errno, S_objLib_OBJ_ID_ERROR);
  msgQUnlink(qname.c_str());
  semUnlink(sname.c_str());
}

TEST(RtosNamed, DeleteOnLastClose) {
  const std::string name = uniq("/MQ_TsMr");
  MSG_Q_ID a = msgQOpen(name.c_str(), 10, 4, 0, OM_CREATE | OM_DELETE_ON_LAST_CLOSE, nullptr);
  MSG_Q_ID b = msgQOpen(name.c_str(), 10, 4, 0, 0, nullptr);
  ASSERT_NE(a, MSG_Q_ID_NULL);
  ASSERT_NE(b, MSG_Q_ID_NULL);
  msgQClose(a);
  MSG_Q_ID c = msgQOpen(name.c_str(), 10, 4, 0, 0, nullptr);
  EXPECT_NE(c, MSG_Q_ID_NULL);  // still there: b holds it
  msgQClose(c);
  msgQClose(b);
  EXPECT_EQ(msgQOpen(name.c_str(), 10, 4, 0, 0, nullptr), MSG_Q_ID_NULL);
  EXPECT_EQ(errno, S_objLib_OBJ_NOT_FOUND);
}

}  // namespace
