// The back end: head start, pruning, the oversize watch, writers removed for lagging
// or hanging, subscription limits, action routing by writer type, and the lock.
#include "modules/logger/store/tests/store_test_env.h"

using namespace storetest;

namespace {

// Runs a real Backend against FakeWriter tasks and checks which queued actions each writer
// receives and when nodes or writers are dropped. A test sets storeTimes before it builds the
// Backend, then adds numbered data; the writers' own tasks subscribe and read, so results are
// polled with waitFor before they are compared. Registered writers go with their Backend, so a
// test deletes only one that was refused. Further tests cover the oversize watch, the lock,
// teardown with a hanging write, and the real time limits.
class StoreBackend : public ::testing::Test {
 protected:
  void SetUp() override { freshStore(); }
  void TearDown() override {
    // Deleted before the times are reset, so the Backend spends its whole life under the times its
    // test chose.
    delete be;
    storeTimesReset();
  }
  // Sets the subscription wish before the task starts, so the first pass of the task already sees
  // it. The subscription itself comes later from that task, which is why callers wait for
  // isSubscribed() before adding data that the writer must see. EXPECT is used because ASSERT
  // cannot stand in a function that returns a value.
  FakeWriter* writer(uint8_t type, const char* task, bool subscribe = true) {
    FakeWriter* w = new FakeWriter(type, *be);
    w->wantSubscribe.store(subscribe);
    EXPECT_EQ(w->start(task), 1);
    return w;
  }
  Backend* be = nullptr;
};

TEST_F(StoreBackend, WritersOfTheHeadStartGetEverythingLaterOnesOnlyNewActions) {
  storeTimes.headStartMs = 1500;
  be = new Backend(0);
  for (uint32_t i = 1; i <= 5; i++) be->add(data(i), 36);
  FakeWriter* early = writer(1, "tEarly");
  ASSERT_TRUE(waitFor([&] { return early->seenCount() == 5; }));
  // A writer that subscribed before the head start ended would still be given actions 1 to 5, so
  // the late one is created only after this.
  ASSERT_TRUE(waitFor([&] { return !be->inHeadStart(); }));
  FakeWriter* late = writer(2, "tLate");
  // Action 6 must be added behind the subscription: a writer that joins outside the head start
  // does not see what was queued before.
  ASSERT_TRUE(waitFor([&] { return late->isSubscribed(); }));
  be->add(data(6), 36);
  ASSERT_TRUE(waitFor([&] { return late->seenCount() == 1 && early->seenCount() == 6; }));
  EXPECT_EQ(late->seen[0], 6u);
}

TEST_F(StoreBackend, HeadStartAtItsRealLength) {
  be = new Backend(0);
  for (uint32_t i = 1; i <= 3; i++) be->add(data(i), 36);
  // At 24 s the head start must still hold, and the wait below allows 5 s more, so its end is
  // pinned between 24 s and about 29 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(24000));
  ASSERT_TRUE(be->inHeadStart());
  FakeWriter* at24 = writer(1, "tAt24");
  ASSERT_TRUE(waitFor([&] { return at24->seenCount() == 3; }));
  ASSERT_TRUE(waitFor([&] { return !be->inHeadStart(); }, 5000));
  FakeWriter* after25 = writer(2, "tAfter25");
  ASSERT_TRUE(waitFor([&] { return after25->isSubscribed(); }));
  be->add(data(4), 36);
  ASSERT_TRUE(waitFor([&] { return after25->seenCount() == 1; }));
  EXPECT_EQ(after25->seen[0], 4u);
}

TEST_F(StoreBackend, WithoutWritersTheQueueShrinksToItsNewestNode) {
  storeTimes.headStartMs = 0;
  be = new Backend(0);
  ASSERT_TRUE(waitFor([&] { return !be->inHeadStart(); }));
  for (uint32_t i = 1; i <= 10; i++) be->add(data(i), 36);
  // Pruning stops at one node even with nobody subscribed: ten added, nine removed, and number 10
  // stays.
  ASSERT_TRUE(waitFor([&] { return be->count() == 1; }));
  EXPECT_EQ(be->head()->item->timestamp(), 10u);
  EXPECT_EQ(be->removedCount(), 9u);
  // Each node counts the size given to add() plus 16 bytes, so the one left makes 52.
  EXPECT_EQ(be->bytes(), 36u + 16u);
}

TEST(StoreOversize, WindowOpensAboveTheLimitAndRemovesOnlyWhenTheQueueDidNotShrink) {
  const uint32_t L = 26214400;
  struct Case {
    const char* what;
    std::vector<uint32_t> totals;  // one per 100 ms step
    int trueAt;                    // index of the step that reports true, -1 none
  };
  // window 10 s = 100 steps of 100 ms
  std::vector<uint32_t> growing(102, L + 1), shrinking(102, L + 1000), back(102, L + 5);
  // Falls by one byte per step, from L + 1000 to L + 899, so it stays above the limit throughout
  // and only the shrinking can prevent a report.
  for (size_t i = 0; i < shrinking.size(); i++) shrinking[i] = L + 1000 - (uint32_t)i;
  back[50] = L;  // falls to the limit once: the window closes
  // Windows that open at index 0 are full at index 100, which is why 102 totals are enough. In the
  // last case a window reopened at index 51 could not report before index 151, past the end of the
  // data.
  const Case cases[] = {
      {"exactly the limit opens no window", std::vector<uint32_t>(150, L), -1},
      {"one byte more, not shrinking", growing, 100},
      {"shrinking during the window", shrinking, -1},
      {"back at the limit closes it", back, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new watch for each case, as an open window is carried from step to step.
    OversizeWatch w;
    int at = -1;
    // step() stands first in the condition so that it sees every total, also after the first
    // report; at keeps the index of that first report.
    for (size_t i = 0; i < c.totals.size(); i++)
      if (w.step(c.totals[i], L, 10000, 100) && at < 0) at = (int)i;
    EXPECT_EQ(at, c.trueAt);
  }
}

TEST_F(StoreBackend, ALaggingWriterIsRemovedAndTheOtherGoesOn) {
  storeTimes.headStartMs = 0;
  storeTimes.oversizeBytes = 20000;
  storeTimes.oversizeTicks = 500;
  be = new Backend(0);
  FakeWriter* fast = writer(1, "tFast");
  ASSERT_TRUE(waitFor([&] { return fast->isSubscribed(); }));
  FakeWriter* slow = writer(2, "tSlow");
  ASSERT_TRUE(waitFor([&] { return fast->isSubscribed() && slow->isSubscribed(); }));
  // Pausing makes the writer hold its place in the queue. Dropping the wish as well keeps it from
  // subscribing again after its removal, which the polling could otherwise miss.
  slow->paused.store(true);
  slow->wantSubscribe.store(false);
  uint32_t ts = 1;
  bool removed = waitFor(
      [&] {
        // Each poll adds ten actions of 1028 bytes. The twentieth takes the queue over the 20000
        // byte limit, and the steady supply keeps it from shrinking while the window runs.
        for (int i = 0; i < 10; i++) be->add(data(ts++, 1000), 1028);
        return !slow->isSubscribed();
      },
      20000);
  ASSERT_TRUE(removed);
  auto recs = logtapDrain();
  // The number in brackets is the place in registration order: tFast is 0 and tSlow is 1.
  EXPECT_EQ(logtapCount(recs, "Backend::taskMain(): removing writer tSlow (1) list size exceeded!"), 1);
  EXPECT_TRUE(fast->isSubscribed());
  // ts already points one past the last number used, so this action continues the sequence without
  // a gap.
  uint32_t last = ts;
  be->add(data(last, 8), 36);
  ASSERT_TRUE(waitFor([&] {
    // seen is filled by the writer's task, so it is read under the writer's mutex. This guard ends
    // with the lambda, before the one below is taken.
    std::lock_guard<std::mutex> g(fast->m);
    return !fast->seen.empty() && fast->seen.back() == last;
  }));
  // nothing skipped for the writer that kept up
  std::lock_guard<std::mutex> g(fast->m);
  for (size_t i = 0; i < fast->seen.size(); i++) EXPECT_EQ(fast->seen[i], i + 1);
  // the queue no longer waits for the removed writer
  EXPECT_TRUE(waitFor([&] { return be->count() <= 2; }));
}

TEST_F(StoreBackend, AWriterThatIsNoLongerAliveIsRemoved) {
  storeTimes.headStartMs = 0;
  be = new Backend(0);
  FakeWriter* a = writer(1, "tHung");
  ASSERT_TRUE(waitFor([&] { return a->isSubscribed(); }));
  FakeWriter* b = writer(2, "tFine");
  ASSERT_TRUE(waitFor([&] { return a->isSubscribed() && b->isSubscribed(); }));
  // The wish goes first. With it still set, the writer could subscribe again right after its
  // removal and the wait below might never see it unsubscribed.
  a->wantSubscribe.store(false);
  a->isAlive.store(false);
  ASSERT_TRUE(waitFor([&] { return !a->isSubscribed(); }));
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "Backend::taskMain(): removing writer tHung (0) that is no longer alive!"), 1);
  EXPECT_TRUE(b->isSubscribed());
}

TEST_F(StoreBackend, NinthRegistrationAndSubscriptionAreRefused) {
  storeTimes.headStartMs = 0;
  be = new Backend(0);
  std::vector<FakeWriter*> ws;
  // Constructing a writer registers it. These tasks are never started, so nothing subscribes
  // behind the test's back and the counts stay exact.
  for (int i = 0; i < 8; i++) ws.push_back(new FakeWriter(1, *be));
  FakeWriter* ninth = new FakeWriter(1, *be);  // its registration was refused
  EXPECT_EQ(be->registerWriter(ninth), 0);
  EXPECT_EQ(be->registerWriter(nullptr), 0);
  for (FakeWriter* w : ws) EXPECT_EQ(be->subscribeData(w), 1);
  EXPECT_EQ(be->subscribedCount(), 8);
  EXPECT_EQ(be->subscribeData(ninth), 0);
  EXPECT_EQ(be->subscribeData(ws[0]), 0);  // already subscribed
  // The refused writer is not on the Backend's list, so the test has to delete it; the other eight
  // go with the Backend.
  delete ninth;
}

TEST_F(StoreBackend, ARemovedWriterThatSubscribesAgainStartsAtTheTail) {
  storeTimes.headStartMs = 0;
  be = new Backend(0);
  ASSERT_TRUE(waitFor([&] { return !be->inHeadStart(); }));
  FakeWriter* w = writer(1, "tAgain");
  ASSERT_TRUE(waitFor([&] { return w->isSubscribed(); }));
  be->add(data(1), 36);
  ASSERT_TRUE(waitFor([&] { return w->seenCount() == 1; }));
  // Cleared before the unsubscribe, or the writer's task could rejoin while 2 to 4 are being added
  // and then receive some of them.
  w->wantSubscribe.store(false);
  ASSERT_EQ(be->unsubscribeData(w), 1);
  for (uint32_t i = 2; i <= 4; i++) be->add(data(i), 36);
  w->wantSubscribe.store(true);
  ASSERT_TRUE(waitFor([&] { return w->isSubscribed(); }));
  be->add(data(5), 36);
  ASSERT_TRUE(waitFor([&] { return w->seenCount() == 2; }));
  // Reaching two entries does not show that no third follows, so late arrivals get a moment to
  // turn up before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> g(w->m);
  EXPECT_EQ(w->seen, (std::vector<uint32_t>{1, 5}));
}

// Calls execute() directly on writers of type 1, 2 and 4, without a queue or writer tasks, so each
// result belongs to one action and one writer.
TEST_F(StoreBackend, ActionsReachOnlyTheWriterTypesOfTheirMask) {
  be = new Backend(0);
  FakeWriter* qlf = new FakeWriter(1, *be);
  FakeWriter* usb = new FakeWriter(2, *be);
  FakeWriter* hst = new FakeWriter(4, *be);
  static char dest[] = "usb_meas:";
  CopyFile_t c{0, 0, dest, 0};
  struct Case {
    const char* what;
    Action* a;
    // Expected results of execute() on the three writers: 0 when the action was carried out, 2
    // when its mask leaves the type out. So 0, 0, 2 is an action for types 1 and 2 that passes
    // over type 4.
    uint32_t q, u, h;
  };
  uint8_t* d = (uint8_t*)malloc(4);
  const Case cases[] = {
      {"flush file", new ActionFlushFile(3), 0, 0, 2},
      {"flush dir", new ActionFlushDir(), 0, 0, 2},
      {"flush all", new ActionFlushAll(), 0, 0, 2},
      {"file copy", new ActionFileCopy(c), 3, 2, 2},  // no task: the copy fails on the writer it reaches
      {"data", new ActionData(1, 2, 0, d, 4), 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (std::string(k.what) == "file copy") {
      // Task creation is made to fail, so the copy returns 1 on the writer it is meant for. The
      // fail point is cleared before the other two writers are tried.
      rtosFailPointArm("rtos.task", -1);
      EXPECT_EQ(k.a->execute(*qlf), 1u);
      rtosFailPointClear();
    } else {
      EXPECT_EQ(k.a->execute(*qlf), k.q);
    }
    EXPECT_EQ(k.a->execute(*usb), k.u);
    EXPECT_EQ(k.a->execute(*hst), k.h);
    delete k.a;
  }
  EXPECT_EQ(hst->calls.size(), 1u);  // only the data
}

// One thread takes the lock twice without blocking. The owner text comes from the outermost lock()
// and stays through the inner unlock(), until the nesting has gone from 2 through 1 to 0.
TEST(StoreLock, NestsAndKeepsTheFirstOwner) {
  Lock l(true);
  EXPECT_STREQ(l.owner(), "none");
  ASSERT_EQ(l.lock("first"), 1);
  ASSERT_EQ(l.lock("second"), 1);
  EXPECT_STREQ(l.owner(), "first");
  EXPECT_EQ(l.nesting(), 2u);
  l.unlock();
  EXPECT_STREQ(l.owner(), "first");
  l.unlock();
  EXPECT_STREQ(l.owner(), "none");
  EXPECT_EQ(l.nesting(), 0u);
}

TEST_F(StoreBackend, FlushedQueryAndQueueCountFollowTheWriters) {
  storeTimes.headStartMs = 0;
  be = new Backend(0);
  // The argument is a mask of writer types: 3 covers types 1 and 2, 4 covers type 4. A mask that
  // no writer matches counts as flushed.
  EXPECT_EQ(be->isWriterDataFlushed(3), 1);
  FakeWriter* w = writer(1, "tFl");
  ASSERT_TRUE(waitFor([&] { return w->isSubscribed(); }));
  // Paused before the data is added, so the three actions stay queued and the count can be
  // compared exactly.
  w->paused.store(true);
  for (uint32_t i = 1; i <= 3; i++) be->add(data(i), 36);
  EXPECT_EQ(be->isWriterDataFlushed(3), 0);
  EXPECT_EQ(be->isWriterDataFlushed(4), 1);  // no stream writer
  uint32_t cnt = 99;
  ASSERT_EQ(w->getQueueCnt(cnt), 1);
  EXPECT_EQ(cnt, 3u);  // all of them: the writer holds none yet
  w->paused.store(false);
  ASSERT_TRUE(waitFor([&] { return be->isWriterDataFlushed(3) == 1; }));
  ASSERT_EQ(w->getQueueCnt(cnt), 1);
  EXPECT_EQ(cnt, 0u);
}

}  // namespace

namespace {

// A writer whose write blocks for a while, as on a hanging medium.
class HangingWriter : public FakeWriter {
 public:
  // The counter lives outside the object, because the test reads it after the writer has been
  // deleted.
  HangingWriter(Backend& b, std::atomic<int>* gone) : FakeWriter(1, b), gone_(gone) {}
  ~HangingWriter() override {
    // The task must have ended before this class's members go away, since write() may still be
    // using them. It also makes a count of 1 mean that the task is over.
    taskStop(WAIT_FOREVER);
    gone_->fetch_add(1);
  }
  std::atomic<bool> inWrite{false};
  bool write(int, const void*, uint32_t) override {
    inWrite.store(true);
    // Longer than the 3 s the Backend waits for a task, so the stop is sure to time out with about
    // 1.5 s of the write left.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    return true;
  }

 private:
  std::atomic<int>* gone_;
};

TEST(StoreTeardown, AHangingWriterKeepsItsObjectsUntilItsTaskHasEnded) {
  freshStore();
  storeTimes.headStartMs = 0;
  // Static, so the counter still exists if the writer is deleted after the test function has
  // returned early.
  static std::atomic<int> gone{0};
  gone.store(0);
  Backend* be = new Backend(0);
  // The Pretrigger takes over the Backend, so deleting it below also runs the Backend's
  // destructor. With 0 seconds of buffer, frames pass straight to the queue.
  Pretrigger* pt = new Pretrigger(0, 0, be);
  HangingWriter* w = new HangingWriter(*be, &gone);
  w->wantSubscribe.store(true);
  ASSERT_EQ(w->start("tHang"), 1);
  ASSERT_TRUE(waitFor([&] { return w->isSubscribed(); }));
  pt->putFrame(0, (uint8_t*)calloc(1, 8), 8, 1, 1);
  // The teardown must meet the task inside write(); a task still waiting for data would stop in
  // time.
  ASSERT_TRUE(waitFor([&] { return w->inWrite.load(); }));
  delete pt;  // returns after the 3 s wait; the writer still runs
  EXPECT_EQ(gone.load(), 0);
  EXPECT_EQ(logtapCount(logtapDrain(), "Backend::~Backend() taskStop on writer 0 failed - dangling reference!"), 1);
  ASSERT_TRUE(waitFor([&] { return gone.load() == 1; }));  // deleted once it has ended
  storeTimesReset();
}

}  // namespace

namespace {

// The head start, the alive time-out (twice it since construction) and the oversize
// window at their real lengths; only the byte limit is made small.
TEST(StoreRealTimes, AliveTimeOutAndOversizeWindowAfterTheHeadStart) {
  freshStore();
  storeTimes.oversizeBytes = 20000;
  Backend* be = new Backend(0);
  // Taken just after construction, so since() reads slightly less than the Backend's age. The
  // bounds of 24 and 34 s leave a second below the expected 25 and 35 s.
  auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  FakeWriter* fast = new FakeWriter(1, *be);
  fast->wantSubscribe.store(true);
  fast->start("tRtFast");
  ASSERT_TRUE(waitFor([&] { return fast->isSubscribed(); }));
  FakeWriter* slow = new FakeWriter(2, *be);
  slow->paused.store(true);
  slow->wantSubscribe.store(true);
  slow->start("tRtSlow");
  ASSERT_TRUE(waitFor([&] { return slow->isSubscribed(); }));
  // Cleared only once the writer has joined, so that its later removal is final.
  slow->wantSubscribe.store(false);
  dataWriteCounts_t c{nullptr, nullptr};
  QLFWriter* idle = new QLFWriter(*be, "meas:", c);  // its task never loops
  // Subscribed by hand, as no task of this writer runs to do it or to show that it is alive.
  ASSERT_EQ(be->subscribeData(idle), 1);
  // 40 times 1028 is 41120 bytes, over the limit from the beginning, and the paused writer keeps
  // them queued. Still, the window starts only after the head start.
  for (uint32_t i = 1; i <= 40; i++) be->add(data(i, 1000), 1028);
  // nothing happens in the head start
  std::this_thread::sleep_for(std::chrono::milliseconds(20000));
  EXPECT_TRUE(idle->isSubscribed());
  EXPECT_TRUE(slow->isSubscribed());
  ASSERT_TRUE(waitFor([&] { return !idle->isSubscribed(); }, 10000));  // more than 20 s since construction
  EXPECT_GE(since(), 24.0);
  EXPECT_TRUE(slow->isSubscribed());
  ASSERT_TRUE(waitFor([&] { return !slow->isSubscribed(); }, 20000));  // 10 s of a queue that did not shrink
  EXPECT_GE(since(), 34.0);
  EXPECT_TRUE(fast->isSubscribed());
  auto recs = logtapDrain();
  // The text carries no writer name, so a count of 1 also shows that the paused writer was not
  // taken for a dead one.
  EXPECT_EQ(logtapCount(recs, "that is no longer alive!"), 1);
  EXPECT_EQ(logtapCount(recs, "Backend::taskMain(): removing writer tRtSlow (1) list size exceeded!"), 1);
  delete be;
  storeTimesReset();
}

}  // namespace
