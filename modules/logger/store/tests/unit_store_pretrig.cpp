// Pretrigger and fragmenter: pass-through, the buffer window on integer time stamps
// (also above 2^24 ticks and across the wrap), re-arm cycles and the fragment limits.
#include "modules/logger/store/tests/store_test_env.h"
#include "modules/meas/seram.h"

using namespace storetest;

namespace {

// What reached the back end: 'D' + newest record time stamp for data, 'O' open,
// 'C' close, 'A' flush all, 'M' meta data.
std::vector<std::string> contents(Backend* be) {
  std::vector<std::string> out;
  Node<Action>* n = be->head();
  for (uint32_t i = 0; i < be->count() && n; i++, n = n->next.load()) {
    Action* a = n->item;
    if (dynamic_cast<ActionMetaData*>(a)) out.push_back("M");
    else if (dynamic_cast<ActionData*>(a)) out.push_back("D" + std::to_string(a->timestamp()));
    else if (dynamic_cast<ActionOpen*>(a)) out.push_back("O");
    else if (dynamic_cast<ActionClose*>(a)) out.push_back("C");
    else if (dynamic_cast<ActionFlushAll*>(a)) out.push_back("A");
    else out.push_back("?");
  }
  return out;
}

class StorePretrig : public ::testing::Test {
 protected:
  void SetUp() override {
    freshStore();
    tsyn_freeze(true);
  }
  void TearDown() override {
    delete pt;
    tsyn_freeze(false);
    virtualFiles.clearForTest();
    seramDataPage.FILEFRAGMENTATION_SIZE = 5;
    seramDataPage.FILEFRAGMENTATION_TIME = 300;
  }
  void make(float seconds) {
    be = new Backend(0);
    pt = new Pretrigger(0, seconds, be);
  }
  void frameAt(uint32_t firstTs, uint32_t lastTs, uint32_t len = 40, int vf = 0) {
    pt->putFrame(vf, (uint8_t*)calloc(1, len), (int)len, firstTs, lastTs);
  }
  // waits until the pretrigger task has emptied its own list
  bool settled() {
    return waitFor([&] {
      uint32_t c = 1;
      pt->getMeasValues(nullptr, nullptr, nullptr, &c, nullptr);
      return c == 0;
    });
  }
  Backend* be = nullptr;
  Pretrigger* pt = nullptr;
};

TEST_F(StorePretrig, WithoutBufferEveryActionGoesStraightThrough) {
  tsyn_setTimestamp(100000);
  make(0);
  EXPECT_EQ(pt->state(), STATE_NONE);
  EXPECT_TRUE(pt->passThrough());
  frameAt(10, 20);
  pt->flushDir();
  EXPECT_EQ(be->count(), 2u);  // at once, not by the task
  pt->trigArm();
  pt->trigTrigger();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pt->state(), STATE_NONE);
  EXPECT_EQ(be->count(), 2u);
}

TEST_F(StorePretrig, OldDataIsDiscardedAndTheCloseBehindItForwarded) {
  const uint32_t T = 1000000;
  tsyn_setTimestamp(T);
  make(2.5f);
  EXPECT_EQ(pt->state(), STATE_BUFFERING);
  EXPECT_FALSE(pt->measRunning());
  MeasAppStore_FileInfo_s* r = record(0, 1, T - 40000);
  pt->openFile(r);
  ASSERT_EQ(r->vfIdx, 0);
  frameAt(T - 27000, T - 26000);  // its newest record is 2.6 s old
  pt->closeFile(0);
  ASSERT_TRUE(settled());
  EXPECT_EQ(contents(be), (std::vector<std::string>{"O", "C"}));
}

TEST_F(StorePretrig, ATriggerReleasesExactlyTheWindowOnIntegerTicks) {
  const uint32_t B = 25000;  // 2.5 s
  const uint32_t cases[] = {1000001, (1u << 24) + B + 1, 0xF0000001u, 5000 /* the window crosses the wrap */};
  for (uint32_t T : cases) {
    SCOPED_TRACE(T);
    tsyn_setTimestamp(T);
    make(2.5f);
    frameAt(T - B - 100, T - B - 1);  // just outside
    frameAt(T - B - 5000, T - B);     // its newest record is at the edge: whole frame released
    frameAt(T - 12000, T - 10000);
    frameAt(T - 10, T);
    // the buffering task drops only what is outside the window already
    ASSERT_TRUE(waitFor([&] {
      uint32_t c = 0;
      pt->getMeasValues(nullptr, nullptr, nullptr, &c, nullptr);
      return c == 3;
    }));
    pt->trigTrigger();  // no arm before: still a trigger
    EXPECT_EQ(pt->triggerTs(), T);
    EXPECT_EQ(pt->startTs(), T - B);
    ASSERT_TRUE(waitFor([&] { return pt->state() == STATE_FLUSHED; }));
    EXPECT_EQ(contents(be), (std::vector<std::string>{"D" + std::to_string(T - B), "D" + std::to_string(T - 10000),
                                                      "D" + std::to_string(T)}));
    frameAt(T, T + 1);  // passes straight through now
    EXPECT_EQ(be->count(), 4u);
    delete pt;
    pt = nullptr;
  }
}

TEST_F(StorePretrig, RearmAndTriggerCyclesGiveSeparateWindows) {
  uint32_t T = 2000000;
  tsyn_setTimestamp(T);
  make(1.0f);
  frameAt(T - 5000, T - 5000);
  pt->trigTrigger();
  ASSERT_TRUE(waitFor([&] { return pt->state() == STATE_FLUSHED; }));
  // a trigger while passing through changes neither time stamp
  tsyn_setTimestamp(T + 50000);
  pt->trigTrigger();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(pt->triggerTs(), T);
  EXPECT_EQ(pt->startTs(), T - 10000);
  EXPECT_EQ(pt->state(), STATE_FLUSHED);
  pt->trigArm();
  ASSERT_TRUE(waitFor([&] { return pt->state() == STATE_BUFFERING; }));
  uint32_t T2 = T + 100000;
  tsyn_setTimestamp(T2);
  frameAt(T2 - 30000, T2 - 20000);  // outside the second window
  frameAt(T2 - 9000, T2 - 9000);
  pt->trigTrigger();
  EXPECT_EQ(pt->triggerTs(), T2);
  ASSERT_TRUE(waitFor([&] { return pt->state() == STATE_FLUSHED; }));
  EXPECT_EQ(contents(be), (std::vector<std::string>{"D" + std::to_string(T - 5000), "A", "D" + std::to_string(T2 - 9000)}));
}

TEST_F(StorePretrig, HeldBackBytesCountOnlyOnceForwarded) {
  uint32_t T = 3000000;
  tsyn_setTimestamp(T);
  make(2.0f);
  MeasAppStore_FileInfo_s* r = record(0, 1, T - 1000);
  pt->openFile(r);
  EXPECT_EQ(pt->fragmenter().written(), 0u);
  frameAt(T - 100, T - 50, 300);
  frameAt(T - 40, T - 30, 200);
  EXPECT_EQ(pt->fragmenter().written(), 0u);
  EXPECT_EQ(pt->fragmenter().heldBack(), 500u);
  pt->trigTrigger();
  ASSERT_TRUE(waitFor([&] { return pt->state() == STATE_FLUSHED; }));
  EXPECT_EQ(pt->fragmenter().written(), 500u);
  EXPECT_EQ(pt->fragmenter().heldBack(), 0u);
  // a stop deletes what is held back and forwards the control actions
  pt->trigArm();
  ASSERT_TRUE(waitFor([&] { return pt->state() == STATE_BUFFERING; }));
  frameAt(T - 10, T, 100);
  pt->closeFile(0);
  pt->measStop();
  EXPECT_EQ(pt->fragmenter().heldBack(), 0u);
  EXPECT_EQ(logtapCount(logtapDrain(), "Pretrigger::measStop(0): cleaned 1, forwarded 1 nodes"), 1);
}

TEST_F(StorePretrig, FragmentLimits) {
  const uint32_t S = 0xFFFFF000u;  // the time limit lies beyond the wrap
  tsyn_setTimestamp(S);
  struct Case {
    uint8_t sizeMiB;
    uint16_t seconds;
    uint32_t bytes;     // written; the header has 100
    uint32_t advance;   // ticks after the start
    int want;
  };
  const Case cases[] = {
      {5, 300, 5u * 1048576u, 0, 1},           // the built-in size limit
      {5, 300, 5u * 1048576u - 1, 0, 0},
      {5, 300, 200, 300u * 10000u, 2},         // the built-in time limit, more than the header written
      {5, 300, 200, 300u * 10000u - 1, 0},
      {5, 300, 100, 300u * 10000u + 5, 0},     // only the header
      {0, 300, 0xF0000000u, 0, 0},             // size limit off
      {5, 0, 200, 0x70000000u, 0},             // time limit off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (int)c.sizeMiB << "/" << c.seconds << "/" << c.bytes << "/" << c.advance);
    seramDataPage.FILEFRAGMENTATION_SIZE = c.sizeMiB;
    seramDataPage.FILEFRAGMENTATION_TIME = c.seconds;
    tsyn_setTimestamp(S);
    Fragmenter f;
    EXPECT_EQ(f.checkFragment(), 0);  // not active before init
    f.init(0, S, 100);
    f.write(0, c.bytes);
    tsyn_setTimestamp(S + c.advance);
    EXPECT_EQ(f.checkFragment(), c.want);
    f.triggerFragment();
    EXPECT_EQ(f.checkFragment(), 0);
  }
  // an init with an index that is not greater is ignored
  Fragmenter f;
  f.init(5, S, 10);
  f.write(5, 70);
  f.init(5, S, 10);
  f.init(3, S, 10);
  EXPECT_EQ(f.written(), 70u);
  f.write(3, 5);  // not the current file
  EXPECT_EQ(f.written(), 70u);
  f.init(6, S, 10);
  EXPECT_EQ(f.written(), 0u);
}

}  // namespace
