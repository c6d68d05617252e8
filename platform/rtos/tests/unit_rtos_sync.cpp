// Semaphores, message queues, tasks and events within one process.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "platform/rtos/rtos.h"
#include "platform/rtos/tests/test_env.h"

namespace {

// Waits (bounded) until `tid` is pended on something.
bool waitPended(TASK_ID tid) {
  // At 1000 ticks a second this gives up after about two seconds or more. The delay of one tick
  // lets the watched task run.
  for (int i = 0; i < 2000; i++) {
    if (taskIsPended(tid)) return true;
    taskDelay(1);
  }
  return false;
}

TEST(RtosSem, BinaryGiveOnFullDoesNothingAndTakeFailsWithErrno) {
  SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_FULL);
  ASSERT_NE(s, SEM_ID_NULL);
  EXPECT_EQ(semGive(s), OK);  // already full
  // Had the give on the full semaphore been counted, the second take below would succeed as well.
  EXPECT_EQ(semTake(s, NO_WAIT), OK);
  errno = 0;
  EXPECT_EQ(semTake(s, NO_WAIT), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_UNAVAILABLE);
  errno = 0;
  // The same empty semaphore gives two different errors: unavailable if the caller did not wait,
  // time-out if it waited in vain.
  EXPECT_EQ(semTake(s, 5), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);
  SEM_INFO info;
  ASSERT_EQ(semInfoGet(s, &info), OK);
  EXPECT_EQ(info.type, SEM_TYPE_BINARY);
  EXPECT_EQ(info.count, 0);
  EXPECT_EQ(semDelete(s), OK);
}

TEST(RtosSem, DeletedOrBogusIdIsRefused) {
  SEM_ID s = semCCreate(SEM_Q_FIFO, 0);
  ASSERT_EQ(semDelete(s), OK);
  // A null id, one that was valid until its deletion, and an address that never belonged to an
  // object: each must be refused without being followed.
  const SEM_ID bad[] = {SEM_ID_NULL, s, (SEM_ID)(intptr_t)0x1234};
  for (SEM_ID id : bad) {
    errno = 0;
    EXPECT_EQ(semGive(id), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_ID_ERROR);
    errno = 0;
    EXPECT_EQ(semTake(id, NO_WAIT), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_ID_ERROR);
  }
}

TEST(RtosSem, CountingKeepsCountAndReportsWaiters) {
  SEM_ID s = semCCreate(SEM_Q_FIFO, 2);
  ASSERT_NE(s, SEM_ID_NULL);
  // Unlike a binary semaphore, each give adds one: 2 + 3 = 5, and exactly five takes then succeed.
  for (int i = 0; i < 3; i++) semGive(s);
  SEM_INFO info;
  ASSERT_EQ(semInfoGet(s, &info), OK);
  EXPECT_EQ(info.type, SEM_TYPE_COUNTING);
  EXPECT_EQ(info.count, 5);
  EXPECT_EQ(info.numPended, 0);
  for (int i = 0; i < 5; i++) EXPECT_EQ(semTake(s, NO_WAIT), OK);
  EXPECT_EQ(semTake(s, NO_WAIT), ERROR);

  // Static, because a lambda that serves as a task entry cannot capture; such a task gets its data
  // through statics or its ten arguments.
  static SEM_ID s_sem;
  s_sem = s;
  auto body = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    return semTake(s_sem, WAIT_FOREVER);
  };
  TASK_ID a = taskSpawn("tWaitA", 100, 0, 0, body);
  TASK_ID b = taskSpawn("tWaitB", 100, 0, 0, body);
  // Both tasks must be in the queue before the count is read and the flush is made, or the flush
  // would miss a late one and leave it blocked.
  ASSERT_TRUE(waitPended(a));
  ASSERT_TRUE(waitPended(b));
  ASSERT_EQ(semInfoGet(s, &info), OK);
  EXPECT_EQ(info.numPended, 2);
  EXPECT_EQ(info.count, 0);
  // Releases both waiters in one call, where a give would release one.
  EXPECT_EQ(semFlush(s), OK);
  EXPECT_EQ(taskWait(a, 5000), OK);
  EXPECT_EQ(taskWait(b, 5000), OK);
  ASSERT_EQ(semInfoGet(s, &info), OK);
  EXPECT_EQ(info.numPended, 0);
  semDelete(s);
}

// Priority queueing wakes the highest-priority waiter first, FIFO the first to come.
TEST(RtosSem, WakeOrderFollowsQueueing) {
  struct Case {
    int options;
    std::vector<int> expect;  // order of waiter indexes woken
  };
  // A lower number is more urgent, so the priority order is 20, 90, 150, which are the indexes 1,
  // 2, 0.
  const int prios[] = {150, 20, 90};
  const Case cases[] = {{SEM_Q_PRIORITY, {1, 2, 0}}, {SEM_Q_FIFO, {0, 1, 2}}};
  for (const Case& c : cases) {
    static SEM_ID s_sem;
    static std::atomic<int> s_order[3];
    static std::atomic<int> s_next;
    s_sem = semBCreate(c.options, SEM_EMPTY);
    // Statics survive from one case to the next, so the slot counter starts again here.
    s_next = 0;
    auto body = [](_Vx_usr_arg_t idx, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
      if (semTake(s_sem, WAIT_FOREVER) != OK) return -1;
      // The atomic increment hands each woken task its own slot, so slot k holds the index of the
      // k-th task to get through.
      s_order[s_next++] = (int)idx;
      return 0;
    };
    TASK_ID t[3];
    for (int i = 0; i < 3; i++) {
      t[i] = taskSpawn("tOrder", prios[i], 0, 0, body, i);
      ASSERT_NE(t[i], TASK_ID_NULL);
      ASSERT_TRUE(waitPended(t[i]));  // queue them in index order
    }
    for (int i = 0; i < 3; i++) {
      // The next give waits until the woken task has taken its slot. With two tasks awake at once,
      // the scheduler and not the queue could decide the order recorded.
      int before = s_next.load();
      semGive(s_sem);
      for (int k = 0; k < 5000 && s_next.load() == before; k++) taskDelay(1);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(taskWait(t[i], 5000), OK);
    for (int i = 0; i < 3; i++) EXPECT_EQ(s_order[i].load(), c.expect[i]) << "options " << c.options << " slot " << i;
    semDelete(s_sem);
  }
}

TEST(RtosSem, MutexIsRecursiveAndOwnerOnly) {
  static SEM_ID s_m;
  // SEM_INVERSION_SAFE is what makes a waiter lend its priority to the owner, which is checked
  // further down.
  s_m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  ASSERT_NE(s_m, SEM_ID_NULL);
  EXPECT_EQ(semTake(s_m, NO_WAIT), OK);
  EXPECT_EQ(semTake(s_m, NO_WAIT), OK);
  SEM_INFO info;
  semInfoGet(s_m, &info);
  EXPECT_EQ(info.type, SEM_TYPE_MUTEX);
  // For a mutex the count is the depth of ownership: two takes, so two gives are needed to free
  // it.
  EXPECT_EQ(info.count, 2);

  // Another task can neither take nor give it.
  static std::atomic<int> s_res[3];
  auto other = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                  _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    errno = 0;
    // errno belongs to the calling thread, so the task has to save it for the main thread to
    // compare.
    s_res[0] = semGive(s_m) == ERROR ? errno : 0;
    errno = 0;
    // A limit of 3 ticks, since the main thread holds the mutex throughout and a wait without end
    // would never return.
    s_res[1] = semTake(s_m, 3) == ERROR ? errno : 0;
    return 0;
  };
  TASK_ID t = taskSpawn("tOther", 100, 0, 0, other);
  ASSERT_EQ(taskWait(t, 5000), OK);
  EXPECT_EQ(s_res[0].load(), S_semLib_INVALID_OPERATION);
  EXPECT_EQ(s_res[1].load(), S_objLib_OBJ_TIMEOUT);

  // A waiter gets the mutex only after the last give.
  auto waiter = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    s_res[2] = semTake(s_m, WAIT_FOREVER) == OK ? 1 : -1;
    semGive(s_m);
    return 0;
  };
  s_res[2] = 0;
  int myPrio = 0;
  // Gives the main thread a known priority of 120, so both the loan and its return can be
  // measured.
  taskRegisterSelf("tMain", 120);
  TASK_ID w = taskSpawn("tWaiter", 10, 0, 0, waiter);
  // The loan exists only while the more urgent task is waiting, so the priority must not be read
  // earlier.
  ASSERT_TRUE(waitPended(w));
  // A null id stands for the calling task.
  taskPriorityGet(TASK_ID_NULL, &myPrio);
  EXPECT_EQ(myPrio, 10);  // lent by the waiter
  EXPECT_EQ(semGive(s_m), OK);
  // Leaves time for the waiter to get in wrongly: after one of two gives the depth is still 1 and
  // the mutex must stay closed.
  taskDelay(5);
  EXPECT_EQ(s_res[2].load(), 0);
  EXPECT_EQ(semGive(s_m), OK);
  ASSERT_EQ(taskWait(w, 5000), OK);
  EXPECT_EQ(s_res[2].load(), 1);
  // The loan ended with the last give, so the thread is back at its own 120.
  taskPriorityGet(TASK_ID_NULL, &myPrio);
  EXPECT_EQ(myPrio, 120);
  EXPECT_EQ(semGive(s_m), ERROR);  // not owned
  semDelete(s_m);
}

TEST(RtosSem, DeleteWakesWaitersWithError) {
  static SEM_ID s_sem;
  static std::atomic<int> s_err;
  s_sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  auto body = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    s_err = semTake(s_sem, WAIT_FOREVER) == ERROR ? errno : 0;
    return 0;
  };
  TASK_ID t = taskSpawn("tDelWait", 100, 0, 0, body);
  // Without this the deletion could come before the take, which would then report an invalid id
  // and not a deletion under a waiter.
  ASSERT_TRUE(waitPended(t));
  semDelete(s_sem);
  ASSERT_EQ(taskWait(t, 5000), OK);
  EXPECT_EQ(s_err.load(), S_objLib_OBJ_DELETED);
}

// ---------------------------------------------------------------- message queues

TEST(RtosMsgQ, FullEmptyUrgentAndTruncate) {
  // Room for two messages of at most 8 bytes; the limits below are tried one past each.
  MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
  ASSERT_NE(q, MSG_Q_ID_NULL);
  char buf[16];
  errno = 0;
  EXPECT_EQ(msgQReceive(q, buf, sizeof buf, NO_WAIT), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_UNAVAILABLE);
  errno = 0;
  EXPECT_EQ(msgQReceive(q, buf, sizeof buf, 3), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);
  errno = 0;
  // Nine bytes exceed the limit of 8, so the send is refused as a whole and nothing is queued.
  EXPECT_EQ(msgQSend(q, "123456789", 9, NO_WAIT, MSG_PRI_NORMAL), ERROR);
  EXPECT_EQ(errno, S_msgQLib_INVALID_MSG_LENGTH);

  EXPECT_EQ(msgQSend(q, "first", 5, NO_WAIT, MSG_PRI_NORMAL), OK);
  // Sent second but placed ahead of "first", as the receive order below shows.
  EXPECT_EQ(msgQSend(q, "urgent", 6, NO_WAIT, MSG_PRI_URGENT), OK);
  EXPECT_EQ(msgQNumMsgs(q), 2);
  errno = 0;
  EXPECT_EQ(msgQSend(q, "x", 1, NO_WAIT, MSG_PRI_NORMAL), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_UNAVAILABLE);
  errno = 0;
  // The same full queue, now with a wait of 3 ticks, reports a time-out instead of being
  // unavailable.
  EXPECT_EQ(msgQSend(q, "x", 1, 3, MSG_PRI_NORMAL), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);

  EXPECT_EQ(msgQReceive(q, buf, sizeof buf, NO_WAIT), 6);
  EXPECT_EQ(memcmp(buf, "urgent", 6), 0);
  // The buffer takes 3 bytes and the other 2 of "first" are lost with the message: the queue is
  // empty afterwards.
  EXPECT_EQ(msgQReceive(q, buf, 3, NO_WAIT), 3);  // truncated
  EXPECT_EQ(memcmp(buf, "fir", 3), 0);
  EXPECT_EQ(msgQNumMsgs(q), 0);
  // An empty message is a real message, so a receive result of 0 is a success and only ERROR is a
  // failure.
  EXPECT_EQ(msgQSend(q, "", 0, NO_WAIT, MSG_PRI_NORMAL), OK);
  EXPECT_EQ(msgQReceive(q, buf, sizeof buf, NO_WAIT), 0);
  EXPECT_EQ(msgQDelete(q), OK);
  errno = 0;
  EXPECT_EQ(msgQSend(q, "x", 1, NO_WAIT, MSG_PRI_NORMAL), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_ID_ERROR);
}

// Blocked senders and receivers are served in order and nothing is lost or doubled.
TEST(RtosMsgQ, ProducersAndConsumersLoseNothing) {
  static MSG_Q_ID s_q;
  static std::atomic<long> s_sum;
  // Only four places for 4000 messages, so producers and consumers are both likely to block often.
  s_q = msgQCreate(4, sizeof(int), MSG_Q_PRIORITY);
  s_sum = 0;
  const int kPer = 2000;
  auto producer = [](_Vx_usr_arg_t base, _Vx_usr_arg_t n, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    for (int i = 0; i < (int)n; i++) {
      int v = (int)base + i;
      // Every seventh message is urgent and jumps the queue, so arrival order says nothing here
      // and only the sum is compared.
      if (msgQSend(s_q, (char*)&v, sizeof v, WAIT_FOREVER, i % 7 == 0 ? MSG_PRI_URGENT : MSG_PRI_NORMAL) != OK)
        return -1;
    }
    return 0;
  };
  auto consumer = [](_Vx_usr_arg_t n, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    for (int i = 0; i < (int)n; i++) {
      int v;
      // A message of the wrong length ends the task; the sum would then fall short.
      if (msgQReceive(s_q, (char*)&v, sizeof v, WAIT_FOREVER) != (ssize_t)sizeof v) return -1;
      s_sum += v;
    }
    return 0;
  };
  TASK_ID t[4];
  t[0] = taskSpawn("tProd0", 100, 0, 0, producer, 0, kPer);
  // The ranges 0 to 1999 and 100000 to 101999 do not overlap, which makes a lost or doubled value
  // visible in the sum.
  t[1] = taskSpawn("tProd1", 90, 0, 0, producer, 100000, kPer);
  // Two consumers of 2000 each take exactly what two producers send, so all four tasks end without
  // a stop signal.
  t[2] = taskSpawn("tCons0", 80, 0, 0, consumer, kPer);
  t[3] = taskSpawn("tCons1", 70, 0, 0, consumer, kPer);
  for (TASK_ID id : t) EXPECT_EQ(taskWait(id, 20000), OK);
  long expect = 0;
  // Adds one value from each producer per step; the total is 203998000.
  for (int i = 0; i < kPer; i++) expect += i + 100000 + i;
  EXPECT_EQ(s_sum.load(), expect);
  EXPECT_EQ(msgQNumMsgs(s_q), 0);
  msgQDelete(s_q);
}

// ---------------------------------------------------------------- tasks and events

TEST(RtosTask, RegistryNamesPrioritiesAndForeignThreads) {
  taskRegisterSelf("tMainTask", 42);
  TASK_ID me = taskIdSelf();
  ASSERT_NE(me, TASK_ID_NULL);
  EXPECT_STREQ(taskName(me), "tMainTask");
  EXPECT_STREQ(taskName(TASK_ID_NULL), "tMainTask");
  EXPECT_EQ(taskNameToId("tMainTask"), me);
  int p = -1;
  EXPECT_EQ(taskPriorityGet(me, &p), OK);
  EXPECT_EQ(p, 42);
  // Priorities end at 255, so 256 is the first one refused.
  EXPECT_EQ(taskPrioritySet(me, 256), ERROR);
  EXPECT_EQ(errno, S_taskLib_ILLEGAL_PRIORITY);

  static std::atomic<TASK_ID> s_seen;
  // Far longer than a usual task name; the spawn must still succeed.
  const std::string longName(100, 'n');
  auto body = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    s_seen = taskIdSelf();
    return 0;
  };
  TASK_ID t = taskSpawn(longName.c_str(), 77, VX_FP_TASK, 1024, body);
  ASSERT_NE(t, TASK_ID_NULL);
  EXPECT_EQ(taskWait(t, 5000), OK);
  // The id the task sees for itself is the one taskSpawn returned to its creator.
  EXPECT_EQ(s_seen.load(), t);
  EXPECT_EQ(taskIdVerify(t), ERROR);  // ended
  EXPECT_EQ(taskSpawn("tBad", 300, 0, 0, body), TASK_ID_NULL);
  EXPECT_EQ(errno, S_taskLib_ILLEGAL_PRIORITY);
}

TEST(RtosTask, DeleteEndsTaskAtItsNextWait) {
  // One task waits in a delay and the other on a semaphore, so that deletion is tried on both
  // kinds of wait.
  auto sleeper = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    taskDelay(WAIT_FOREVER);
    return 0;
  };
  auto pender = [](_Vx_usr_arg_t sem, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    semTake((SEM_ID)sem, WAIT_FOREVER);
    return 0;
  };
  SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  TASK_ID a = taskSpawn("tSleeper", 100, 0, 0, sleeper);
  // The semaphore travels as the first task argument, so no static is needed.
  TASK_ID b = taskSpawn("tPender", 100, 0, 0, pender, (_Vx_usr_arg_t)s);
  ASSERT_TRUE(waitPended(b));
  EXPECT_TRUE(taskIsPended(b));
  // A wait without time to spare fails while the task is alive, which shows that the later success
  // comes from the deletion.
  EXPECT_EQ(taskWait(a, NO_WAIT), ERROR);
  EXPECT_EQ(taskDelete(a), OK);
  EXPECT_EQ(taskDelete(b), OK);
  EXPECT_EQ(taskWait(a, 5000), OK);
  EXPECT_EQ(taskWait(b, 5000), OK);
  SEM_INFO info;
  semInfoGet(s, &info);
  // The deleted task must have left the wait queue, or a later give could be spent on a task that
  // no longer exists.
  EXPECT_EQ(info.numPended, 0);
  semDelete(s);
}

TEST(RtosEvents, AnyAllAndTimeouts) {
  static TASK_ID s_main;
  s_main = taskIdSelf();
  // Events sent to this thread earlier would upset the first checks.
  eventClear();
  uint32_t got = 0;
  errno = 0;
  EXPECT_EQ(eventReceive(0x1, EVENTS_WAIT_ANY, NO_WAIT, &got), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_UNAVAILABLE);
  errno = 0;
  EXPECT_EQ(eventReceive(0x1, EVENTS_WAIT_ANY, 3, &got), ERROR);
  EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);

  // 0x5 is 0x1 and 0x4 together.
  EXPECT_EQ(eventSend(s_main, 0x5), OK);
  EXPECT_EQ(eventReceive(0x3, EVENTS_WAIT_ALL, NO_WAIT, &got), ERROR);  // 0x2 missing
  // The failed wait above must not have used up 0x1. Of the wanted 0x3 only 0x1 is pending, so
  // that is what comes back, and the flag keeps 0x4 for later.
  EXPECT_EQ(eventReceive(0x3, EVENTS_WAIT_ANY | EVENTS_KEEP_UNWANTED, NO_WAIT, &got), OK);
  EXPECT_EQ(got, 0x1u);
  EXPECT_EQ(eventReceive(0, EVENTS_FETCH, NO_WAIT, &got), OK);
  EXPECT_EQ(got, 0x4u);  // the unwanted one was kept

  auto sender = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    // The two events come apart, so the receiver must go on waiting after 0x2 and collect both
    // before it returns.
    taskDelay(5);
    eventSend(s_main, 0x2);
    taskDelay(5);
    eventSend(s_main, 0x8);
    return 0;
  };
  TASK_ID t = taskSpawn("tEvSend", 100, 0, 0, sender);
  // 0xA is 0x2 and 0x8. Without EVENTS_KEEP_UNWANTED, a successful receive also drops pending
  // events nobody asked for.
  EXPECT_EQ(eventReceive(0xA, EVENTS_WAIT_ALL, 10000, &got), OK);
  EXPECT_EQ(got, 0xAu);
  EXPECT_EQ(eventReceive(0, EVENTS_FETCH, NO_WAIT, &got), OK);
  EXPECT_EQ(got, 0u);  // 0x4 was not kept this time
  taskWait(t, 5000);
}

TEST(RtosTask, FailPointMakesCreationFail) {
  struct Case {
    const char* point;
  };
  const Case cases[] = {{"rtos.task"}, {"rtos.sem"}, {"rtos.msgq"}, {"rtos.alloc"}};
  auto body = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int { return 0; };
  for (const Case& c : cases) {
    // Removes any point still armed from an earlier case, so that the failure can come only from
    // the one under test.
    rtosFailPointClear();
    rtosFailPointArm(c.point, 1);
    errno = 0;
    bool failed = false;
    if (strcmp(c.point, "rtos.task") == 0) failed = taskSpawn("tFp", 100, 0, 0, body) == TASK_ID_NULL;
    // rtos.alloc has no creation call of its own here; it is tried through a semaphore, which must
    // fail in the same way.
    if (strcmp(c.point, "rtos.sem") == 0 || strcmp(c.point, "rtos.alloc") == 0)
      failed = semBCreate(0, 0) == SEM_ID_NULL;
    if (strcmp(c.point, "rtos.msgq") == 0) failed = msgQCreate(1, 1, 0) == MSG_Q_ID_NULL;
    EXPECT_TRUE(failed) << c.point;
    EXPECT_EQ(errno, S_memLib_NOT_ENOUGH_MEMORY) << c.point;
    // one hit only: the next creation works
    SEM_ID s = semBCreate(0, 0);
    EXPECT_NE(s, SEM_ID_NULL) << c.point;
    semDelete(s);
  }
  // A count of -1 sets no limit: the point keeps firing until it is cleared.
  rtosFailPointArm("x.every", -1);
  EXPECT_TRUE(rtosFailPoint("x.every"));
  EXPECT_TRUE(rtosFailPoint("x.every"));
  EXPECT_FALSE(rtosFailPoint("x.other"));
  rtosFailPointClear();
  EXPECT_FALSE(rtosFailPoint("x.every"));
}

TEST(RtosClock, TicksAndCalendarOffset) {
  // One tick is one millisecond, so the tick counts in these tests can be read as milliseconds.
  EXPECT_EQ(sysClkRateGet(), 1000);
  _Vx_ticks64_t t0 = tick64Get();
  taskDelay(20);
  // Only lower limits are checked for sleeps, as a busy machine may wake a thread late but never
  // early.
  EXPECT_GE(tick64Get() - t0, 20u);
  EXPECT_EQ(taskDelay(0), OK);
  uint64_t n0 = rtosMonotonicNs();
  rtosSleepNs(2000000);
  EXPECT_GE(rtosMonotonicNs() - n0, 2000000u);
  rtosSleepUntilNs(n0);  // in the past: returns at once
  rtosSleepUntilNs(rtosMonotonicNs() + 1000000);
  // Counted from n0: 2 ms of sleep and then 1 ms up to the later target, at least 3000000 ns in
  // all.
  EXPECT_GE(rtosMonotonicNs() - n0, 3000000u);

  // The calendar is set to 1000000000 seconds, far from the host's own time, so the two cannot be
  // mistaken for each other.
  struct timespec host, set = {1000000000, 0}, now;
  clock_gettime(CLOCK_REALTIME, &host);
  ASSERT_EQ(rtosClockSettime(CLOCK_REALTIME, &set), 0);
  rtosClockGettime(CLOCK_REALTIME, &now);
  // Five seconds of tolerance cover the time that passes between setting and reading.
  EXPECT_NEAR((double)now.tv_sec, 1000000000.0, 5.0);
  EXPECT_NEAR((double)rtosTime(), 1000000000.0, 5.0);
  struct timespec hostAfter;
  clock_gettime(CLOCK_REALTIME, &hostAfter);
  EXPECT_GE(hostAfter.tv_sec, host.tv_sec);  // the host clock was not touched
  // Only the calendar clock can be set; tick and sleep times must not jump.
  EXPECT_EQ(rtosClockSettime(CLOCK_MONOTONIC, &set), -1);
  EXPECT_STREQ(rtosErrnoText(S_objLib_OBJ_TIMEOUT), "S_objLib_OBJ_TIMEOUT");
  // Codes of the host's own errno range get the C library's text.
  EXPECT_STREQ(rtosErrnoText(ENOENT), strerror(ENOENT));
}

}  // namespace

namespace {

// Time-outs racing with gives: every give is either taken or still counted, never
// lost or doubled, however the two interleave.
TEST(RtosRace, TimeoutsRacingGivesConserveCounts) {
  static SEM_ID s_sem;
  static std::atomic<int> s_taken;
  static std::atomic<bool> s_stop;
  s_sem = semCCreate(SEM_Q_PRIORITY, 0);
  s_taken = 0;
  s_stop = false;
  auto taker = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                  _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    while (!s_stop) {
      // A limit of one tick makes many waits expire at about the moment a give arrives, which is
      // the case under test.
      if (semTake(s_sem, 1) == OK) s_taken++;
    }
    return 0;
  };
  TASK_ID t[3];
  for (int i = 0; i < 3; i++) t[i] = taskSpawn("tTaker", 100 + i, 0, 0, taker);
  const int kGives = 3000;
  for (int i = 0; i < kGives; i++) {
    semGive(s_sem);
    // A short pause after every 50 gives lets the takers drain the semaphore and run into their
    // time-outs.
    if (i % 50 == 0) taskDelay(1);
  }
  s_stop = true;
  // The counters are final only when all takers have ended.
  for (TASK_ID id : t) EXPECT_EQ(taskWait(id, 10000), OK);
  SEM_INFO info;
  semInfoGet(s_sem, &info);
  // If 2990 gives were taken, 10 must still be counted. A smaller sum means a lost give, a larger
  // one a give that was used twice.
  EXPECT_EQ(s_taken.load() + info.count, kGives);
  EXPECT_EQ(info.numPended, 0);
  semDelete(s_sem);
}

TEST(RtosRace, QueueTimeoutsNeitherLoseNorDuplicate) {
  static MSG_Q_ID s_q;
  static std::atomic<long> s_sentSum, s_recvSum;
  static std::atomic<bool> s_stop;
  // With two places and one-tick limits, both sends and receives will time out now and then.
  s_q = msgQCreate(2, sizeof(int), MSG_Q_FIFO);
  s_sentSum = 0;
  s_recvSum = 0;
  s_stop = false;
  auto sender = [](_Vx_usr_arg_t base, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    for (int i = 1; i <= 3000; i++) {
      int v = (int)base + i;
      // Only a send that reports success is added, so a message queued in spite of a reported
      // time-out would make the received sum too large.
      if (msgQSend(s_q, (char*)&v, sizeof v, 1, MSG_PRI_NORMAL) == OK) s_sentSum += v;
    }
    return 0;
  };
  auto receiver = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    int n = 0;
    while (!s_stop) {
      int v;
      if (msgQReceive(s_q, (char*)&v, sizeof v, 1) == (ssize_t)sizeof v) s_recvSum += v;
      if (++n % 100 == 0) taskDelay(1);  // let the queue fill now and then
    }
    return 0;
  };
  TASK_ID s1 = taskSpawn("tSend1", 100, 0, 0, sender, 0);
  // The senders use 1 to 3000 and 1000001 to 1003000, so no value occurs twice. The sum can reach
  // 3009003000, beyond the range of int.
  TASK_ID s2 = taskSpawn("tSend2", 100, 0, 0, sender, 1000000);
  TASK_ID r1 = taskSpawn("tRecv1", 100, 0, 0, receiver);
  TASK_ID r2 = taskSpawn("tRecv2", 100, 0, 0, receiver);
  EXPECT_EQ(taskWait(s1, 20000), OK);
  EXPECT_EQ(taskWait(s2, 20000), OK);
  // Set after both senders have ended, so receivers do not quit while messages are still being
  // sent.
  s_stop = true;
  EXPECT_EQ(taskWait(r1, 10000), OK);
  EXPECT_EQ(taskWait(r2, 10000), OK);
  // Receivers may stop with messages left in the queue; these count as delivered once they are
  // drained here.
  long rest = 0;
  int v;
  while (msgQReceive(s_q, (char*)&v, sizeof v, NO_WAIT) == (ssize_t)sizeof v) rest += v;
  EXPECT_EQ(s_recvSum.load() + rest, s_sentSum.load());
  msgQDelete(s_q);
}

TEST(RtosTask, StackIsAtLeast64KiB) {
  static std::atomic<size_t> s_stack;
  auto body = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    pthread_attr_t a;
    // Stays 0 if the attributes cannot be read, so the check at the end fails instead of passing
    // unnoticed.
    size_t sz = 0;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
      pthread_attr_getstacksize(&a, &sz);
      pthread_attr_destroy(&a);
    }
    s_stack = sz;
    return 0;
  };
  // Asks for only 1024 bytes; the layer must raise that to a size host code can run in.
  TASK_ID t = taskSpawn("r_rtpReset", 200, 0, 1024, body);
  ASSERT_NE(t, TASK_ID_NULL);
  ASSERT_EQ(taskWait(t, 5000), OK);
  EXPECT_GE(s_stack.load(), 64u * 1024u);
}

}  // namespace

namespace {

// Receivers of a priority queue get messages highest priority first; senders blocked
// on a full FIFO queue get in by order of arrival.
TEST(RtosMsgQ, WaitersServedInQueueingOrder) {
  static MSG_Q_ID s_q;
  static std::atomic<int> s_got[3];
  // One place only, so the second part of the test can fill the queue with a single message.
  s_q = msgQCreate(1, sizeof(int), MSG_Q_PRIORITY);
  const int prios[] = {150, 20, 90};
  auto receiver = [](_Vx_usr_arg_t idx, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    int v = -1;
    msgQReceive(s_q, (char*)&v, sizeof v, WAIT_FOREVER);
    s_got[idx] = v;
    return 0;
  };
  TASK_ID t[3];
  for (int i = 0; i < 3; i++) {
    t[i] = taskSpawn("tRecv", prios[i], 0, 0, receiver, i);
    // Each receiver is queued before the next one starts, so arrival order is 0, 1, 2 and differs
    // from priority order.
    ASSERT_TRUE(waitPended(t[i]));
  }
  // The value sent is its place in the sequence, so s_got[i] tells at which turn receiver i was
  // served.
  for (int v = 0; v < 3; v++) ASSERT_EQ(msgQSend(s_q, (char*)&v, sizeof v, WAIT_FOREVER, MSG_PRI_NORMAL), OK);
  for (TASK_ID id : t) ASSERT_EQ(taskWait(id, 5000), OK);
  EXPECT_EQ(s_got[1].load(), 0);  // priority 20 first
  EXPECT_EQ(s_got[2].load(), 1);
  EXPECT_EQ(s_got[0].load(), 2);
  msgQDelete(s_q);

  s_q = msgQCreate(1, sizeof(int), MSG_Q_FIFO);
  int first = 100;
  msgQSend(s_q, (char*)&first, sizeof first, NO_WAIT, MSG_PRI_NORMAL);  // now full
  auto sender = [](_Vx_usr_arg_t v, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    int x = (int)v;
    return msgQSend(s_q, (char*)&x, sizeof x, WAIT_FOREVER, MSG_PRI_NORMAL);
  };
  // The same mixed priorities again: a FIFO queue must ignore them, where priority order would let
  // the senders in as 1, 2, 0.
  for (int i = 0; i < 3; i++) {
    t[i] = taskSpawn("tSend", prios[i], 0, 0, sender, i);
    ASSERT_TRUE(waitPended(t[i]));
  }
  // The message that filled the queue comes out first, then the senders' values by arrival. Each
  // receive frees the one place and lets the next sender finish.
  int expect[] = {100, 0, 1, 2};
  for (int e : expect) {
    int v = -1;
    ASSERT_EQ(msgQReceive(s_q, (char*)&v, sizeof v, 5000), (ssize_t)sizeof v);
    EXPECT_EQ(v, e);
  }
  for (TASK_ID id : t) ASSERT_EQ(taskWait(id, 5000), OK);
  msgQDelete(s_q);
}

}  // namespace

namespace {

// A task that ends (returns, or is deleted) while owning a mutex hands it on instead
// of leaving its waiters blocked for ever.
TEST(RtosSem, MutexOfEndedOwnerIsPassedOn) {
  static SEM_ID s_m;
  static SEM_ID s_block;
  s_m = semMCreate(SEM_Q_PRIORITY);
  s_block = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  auto returns = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    semTake(s_m, WAIT_FOREVER);
    semTake(s_m, WAIT_FOREVER);  // twice: depth does not matter
    return 0;
  };
  auto pendsForever = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                         _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    semTake(s_m, WAIT_FOREVER);
    semTake(s_block, WAIT_FOREVER);
    return 0;
  };
  TASK_ID a = taskSpawn("tOwnerReturns", 100, 0, 0, returns);
  ASSERT_EQ(taskWait(a, 5000), OK);
  // The limit of 2000 ticks turns a mutex that was never handed on into a failed check instead of
  // a test that hangs.
  EXPECT_EQ(semTake(s_m, 2000), OK);
  EXPECT_EQ(semGive(s_m), OK);

  TASK_ID b = taskSpawn("tOwnerDeleted", 100, 0, 0, pendsForever);
  // The mutex is free when b starts, so b can be pended only on s_block and therefore already owns
  // s_m.
  ASSERT_TRUE(waitPended(b));
  EXPECT_EQ(semTake(s_m, NO_WAIT), ERROR);  // b owns it
  taskDelete(b);
  // Waiting for the end of b makes sure its clean-up is over before the mutex is tried.
  ASSERT_EQ(taskWait(b, 5000), OK);
  EXPECT_EQ(semTake(s_m, 2000), OK);
  EXPECT_EQ(semGive(s_m), OK);
  semDelete(s_m);
  semDelete(s_block);
}

}  // namespace

namespace {

TEST(RtosTask, AffinityMapsCoresOntoAllowedProcessors) {
  cpu_set_t allowed;
  // The processors this process may use can be fewer than the machine has, and need not start at
  // 0.
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int n = CPU_COUNT(&allowed);
  static std::atomic<int> s_count[2];
  static std::atomic<int> s_cpu[2];
  static SEM_ID s_go;
  // A gate: the tasks look at their affinity only after both have been pinned.
  s_go = semCCreate(SEM_Q_FIFO, 0);
  auto body = [](_Vx_usr_arg_t idx, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) -> int {
    semTake(s_go, WAIT_FOREVER);
    cpu_set_t set;
    // Id 0 means the calling thread, so each task reads its own mask.
    sched_getaffinity(0, sizeof set, &set);
    s_count[idx] = CPU_COUNT(&set);
    // Keeps the last processor found; with a count of 1, as checked below, it is the only one.
    for (int c = 0; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &set)) s_cpu[idx] = c;
    return 0;
  };
  TASK_ID t[2];
  for (int i = 0; i < 2; i++) {
    t[i] = taskSpawn("tPinned", 100, 0, 0, body, i);
    // Masks 1 and 2 name cores 0 and 1. These are numbers on the device, which the layer maps to
    // host processors.
    ASSERT_EQ(taskCpuAffinitySet(t[i], 1u << i), OK);
  }
  semGive(s_go);
  semGive(s_go);
  for (TASK_ID id : t) ASSERT_EQ(taskWait(id, 5000), OK);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(s_count[i].load(), 1);
    // With only processors 4 and 5 allowed, for example, cores 0 and 1 must land on those and not
    // on 0 and 1.
    EXPECT_TRUE(CPU_ISSET(s_cpu[i].load(), &allowed));
  }
  // With a single allowed processor both cores have to share it, so the check is left out.
  if (n > 1) {
    EXPECT_NE(s_cpu[0].load(), s_cpu[1].load());  // cores 0 and 1 stay apart
  }
  EXPECT_EQ(taskCpuAffinitySet((TASK_ID)(intptr_t)0x10, 1), ERROR);
  semDelete(s_go);
}

}  // namespace
