// The logger's NV task: queued writes reach NV in their order and only then, the lap
// history and the counters keep what NV will hold while their writes wait, a failed
// store is logged, a full queue loses nothing, and a stop stores what is queued.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "modules/logger/meas_nv.h"
#include "modules/logger/tests/logger_test_env.h"

namespace {

using loggertest::freshStart;
using loggertest::restartProcess;

class MeasNv : public ::testing::Test {
 protected:
  void SetUp() override {
    freshStart();
    meas_nv_start();
  }
  void TearDown() override {
    meas_nv_pauseForTest(0);
    meas_nv_stop();
    rtosFailPointClear();
  }
  static int counters(uint16_t* out) { return nvram_dbs_read(nvram_lapStackCnt.id, 0, out, 4); }
};

TEST_F(MeasNv, QueuedWritesReachNvInTheirOrderOnlyOnceStored) {
  meas_nv_pauseForTest(1);
  const uint16_t a[2] = {1, 0}, c[2] = {1, 1};
  const uint8_t e[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(meas_nv_write(nvram_lapStackCnt.id, 0, a, sizeof a), 1);
  ASSERT_EQ(meas_nv_write(nvram_lapStack.id, 5, e, sizeof e), 1);
  ASSERT_EQ(meas_nv_write(nvram_lapStackCnt.id, 0, c, sizeof c), 1);
  EXPECT_EQ(meas_nv_pending(nvram_lapStackCnt.id), 2u);
  EXPECT_EQ(meas_nv_pending(nvram_lapStack.id), 1u);
  EXPECT_EQ(meas_nv_pending(nvram_LapOutFra_Elem.id), 0u);
  EXPECT_EQ(meas_nv_idle(), 0);
  uint16_t got[2] = {9, 9};
  EXPECT_LT(counters(got), 4) << "nothing is stored while the task is held";
  meas_nv_pauseForTest(0);
  ASSERT_EQ(meas_nv_flush(10000), 1);
  EXPECT_EQ(meas_nv_idle(), 1);
  EXPECT_EQ(meas_nv_pending(nvram_lapStackCnt.id), 0u);
  ASSERT_EQ(counters(got), 4);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 1) << "the later write of the same instance is stored last";
  uint8_t back[6] = {};
  ASSERT_EQ(nvram_dbs_read(nvram_lapStack.id, 5, back, 6), 6);
  EXPECT_EQ(memcmp(back, e, 6), 0);
  // what a queued write cannot carry is refused at once
  uint8_t big[MEAS_NV_MAX_BYTES + 1] = {};
  EXPECT_EQ(meas_nv_write(nvram_lapStack.id, 0, big, sizeof big), 0);
  EXPECT_EQ(meas_nv_write(nvram_lapStack.id, 0, nullptr, 6), 0);
}

// While the history's writes wait, its reads and additions work on the RAM state (NV
// is behind it and would look unwritten or torn); once stored, a new process reads the
// same history from NV.
TEST_F(MeasNv, LapHistoryWhileItsWritesWaitAndAfterARestart) {
  meas_nv_pauseForTest(1);
  sb_lapstack_reset_history();
  sb_lapstack_add_entry(1, 6000, 1.5f);
  sb_lapstack_add_entry(2, 6100, 2.5f);
  EXPECT_EQ(meas_nv_pending(nvram_lapStack.id), 258u);  // 256 cleared slots, two entries
  std::vector<uint8_t> sec(2 + 6 * 256);
  ASSERT_EQ(sb_lapstack_get(sec.data(), (int)sec.size()), 2 + 12);
  EXPECT_EQ(sec[1], 2);
  EXPECT_EQ(sec[2], 1);
  EXPECT_EQ(sec[8], 2);
  std::vector<LogRecord> recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "sb_lapstack_check_read"), 0) << "no repair of a history whose writes wait";
  meas_nv_pauseForTest(0);
  ASSERT_EQ(meas_nv_flush(20000), 1);
  restartProcess();
  sb_lapstack_check_read();
  tLapStack st;
  sb_lapstack_snapshot(&st);
  EXPECT_EQ(st.started, 2);
  EXPECT_EQ(st.completed, 2);
  EXPECT_EQ(st.entries[1][0], 2);
  EXPECT_EQ(logtapCount(logtapDrain(), "sb_lapstack_check_read"), 0);
}

TEST_F(MeasNv, CountersAreStoredByTheTask) {
  ASSERT_EQ(LapOutFra_init(), 0);
  meas_nv_pauseForTest(1);
  LapOutFra_initLapOutCnt(4, 7);
  LapOutFraState_t s{};
  LapOutFra_getState(&s);
  EXPECT_EQ(s.lap, 4);
  EXPECT_EQ(s.outing, 7);
  EXPECT_GE(meas_nv_pending(nvram_LapOutFra_Elem.id), 1u);
  meas_nv_pauseForTest(0);
  ASSERT_EQ(meas_nv_flush(10000), 1);
  uint16_t elem0[3] = {};
  ASSERT_EQ(nvram_dbs_read(nvram_LapOutFra_Elem.id, 0, elem0, sizeof elem0), 6);
  EXPECT_EQ(elem0[1], 7);  // fragment, outing, lap
  EXPECT_EQ(elem0[2], 4);
}

TEST_F(MeasNv, AFailedStoreIsLoggedAndCounted) {
  const uint32_t before = meas_nv_failures();
  rtosFailPointArm("syscall.2692", -1);
  const uint16_t c[2] = {3, 3};
  ASSERT_EQ(meas_nv_write(nvram_lapStackCnt.id, 0, c, sizeof c), 1);
  ASSERT_EQ(meas_nv_flush(10000), 1);
  rtosFailPointClear();
  EXPECT_EQ(meas_nv_failures(), before + 1);
  EXPECT_EQ(logtapCount(logtapDrain(), "meas_nv: nvram_dbs_write of element 1 instance 0 failed"), 1);
  EXPECT_EQ(meas_nv_pending(nvram_lapStackCnt.id), 0u);
}

// A writer that finds the queue full waits for room; nothing is dropped.
TEST_F(MeasNv, AFullQueueMakesTheWriterWaitAndLosesNothing) {
  meas_nv_pauseForTest(1);
  for (uint32_t i = 0; i < MEAS_NV_QUEUE; i++) {
    uint8_t e[6] = {(uint8_t)i, 0, 0, 0, 0, 0};
    ASSERT_EQ(meas_nv_write(nvram_lapStack.id, i % 256, e, sizeof e), 1);
  }
  std::atomic<bool> done{false};
  std::thread late([&] {
    const uint16_t c[2] = {77, 77};
    meas_nv_write(nvram_lapStackCnt.id, 0, c, sizeof c);
    done = true;
  });
  meas_nv_pauseForTest(0);
  late.join();
  EXPECT_TRUE(done.load());
  ASSERT_EQ(meas_nv_flush(30000), 1);
  uint16_t got[2] = {};
  ASSERT_EQ(counters(got), 4);
  EXPECT_EQ(got[0], 77);
  uint8_t back[6] = {};
  ASSERT_EQ(nvram_dbs_read(nvram_lapStack.id, 255, back, 6), 6);
  EXPECT_EQ(back[0], (uint8_t)(MEAS_NV_QUEUE - 1)) << "the last round of the ring";
}

// A stop stores what is queued, also while the task is held; afterwards writes are
// stored by their callers.
TEST_F(MeasNv, AStopStoresTheQueueAndWritesGoStraightAfterwards) {
  meas_nv_pauseForTest(1);
  const uint16_t c[2] = {5, 5};
  ASSERT_EQ(meas_nv_write(nvram_lapStackCnt.id, 0, c, sizeof c), 1);
  meas_nv_stop();
  uint16_t got[2] = {};
  ASSERT_EQ(counters(got), 4);
  EXPECT_EQ(got[0], 5);
  const uint16_t d[2] = {6, 6};
  ASSERT_EQ(meas_nv_write(nvram_lapStackCnt.id, 0, d, sizeof d), 1);
  ASSERT_EQ(counters(got), 4);
  EXPECT_EQ(got[0], 6) << "stored before the call returned";
  EXPECT_EQ(meas_nv_pending(nvram_lapStackCnt.id), 0u);
}

// A write made while a stop stores the queue lands after everything queued before it.
TEST_F(MeasNv, AWriteDuringAStopLandsAfterTheQueue) {
  meas_nv_pauseForTest(1);
  uint8_t e[6] = {};
  for (uint32_t i = 0; i < 600; i++) ASSERT_EQ(meas_nv_write(nvram_lapStack.id, i % 256, e, sizeof e), 1);
  const uint16_t one[2] = {1, 1}, two[2] = {2, 2};
  ASSERT_EQ(meas_nv_write(nvram_lapStackCnt.id, 0, one, sizeof one), 1);
  std::thread stopper([] { meas_nv_stop(); });
  ASSERT_EQ(meas_nv_write(nvram_lapStackCnt.id, 0, two, sizeof two), 1);
  stopper.join();
  uint16_t got[2] = {};
  ASSERT_EQ(counters(got), 4);
  EXPECT_EQ(got[0], 2) << "the later write is not overtaken by the queue";
}

}  // namespace
