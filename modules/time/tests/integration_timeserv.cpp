// Time service: frames handed to the comint handlers, the clocks of the simulated
// kernel, the TSYN model and the error memory.
#include <vector>

#include "modules/time/tests/timetest.h"
#include "modules/nvram/nvramst.h"
#include "modules/util/boot_count.h"
#include "modules/util/checksum.h"

using namespace timetest;

namespace {

// The node under test has PID 0x21, as its sent frames show, so both of these are foreign masters.
constexpr uint16_t kMasterA = 0x05;
constexpr uint16_t kMasterB = 0x07;
constexpr uint32_t kIdA = 0xA0A0A0A0u, kIdB = 0xB0B0B0B0u;

// Every test starts on a fresh device as a slave with write access: the first argument of
// timeserv_init() is the write access, the second the master role. The log is drained last, so the
// tests count only lines they caused themselves.
class TimeServ : public ::testing::Test {
 protected:
  void SetUp() override {
    freshDevice();
    ASSERT_EQ(nvram_dbs_init(), 1);
    ASSERT_EQ(error_mgr_initState(), 1);
    ASSERT_EQ(timeserv_init(1, 0), 1);
    drainLog();
  }
  // Copies the sent frames by index and clears nothing, so frames pile up over a test. A test that
  // needs an empty list halfway calls comint_testClear() first.
  static std::vector<ci_msg_t> sent() {
    std::vector<ci_msg_t> out;
    for (uint32_t i = 0; i < comint_testSentCount(); i++) {
      ci_msg_t m;
      if (comint_testSent(i, &m)) out.push_back(m);
    }
    return out;
  }
  // State 3 together with the external flag. The flag makes no difference to the resync of the
  // date, but it decides whether the measurement time realigns.
  static void fullSync() { tsyn_setState(3, true); }
  // A slave that has synchronised once (resync flag clear) with quality q.
  static void syncedWithQuality(uint32_t q) {
    fullSync();
    timeserv_distributeTime_cmd(&distribute(kMasterA, dateAt(0), q, kIdA, 1));
    ASSERT_EQ(timeserv_resyncPending(), 0);
    // Set by hand because the resync may leave the own quality as it was, for example when the
    // frame's quality is lower.
    rtc_qualifier = q;
    drainLog();
  }
};

// With no master known, a single frame is enough: its identity is taken at once, without the
// ten-frame count and without the warning that a change of master brings.
TEST_F(TimeServ, SlaveStartsWithoutMasterAndTakesTheFirstIdentity) {
  uint32_t id = 0, boot = 0;
  EXPECT_EQ(timeserv_getMasterIds(&id, &boot), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(timeserv_isMaster(), 0);
  EXPECT_EQ(tsyn_control() & TSYN_CTL_MASTER, 0u);

  timeserv_distributeTime_cmd(&distribute(kMasterA, dateAt(0), 2, kIdA, 17, 0xBEEF));
  EXPECT_EQ(timeserv_getMasterIds(&id, &boot), 1);
  EXPECT_EQ(id, kIdA);
  EXPECT_EQ(boot, 17u);
  EXPECT_EQ(timeserv_getMasterPid(), kMasterA);
  // Either output pointer may be null; the return value alone tells whether a master is known.
  EXPECT_EQ(timeserv_getMasterIds(nullptr, nullptr), 1);
  EXPECT_EQ(tsyn_lastPutNextGap(), 0xBEEFu) << "the next gap goes into the core";
  EXPECT_EQ(countLog(drainLog(), "trying to change"), 0);
}

// A change of master needs ten frames in a row from the same identity, which is the PID together
// with the ID and boot count. Two masters sending in turn keep breaking each other's row, so the
// first one stays.
TEST_F(TimeServ, AlternatingMastersNeverChangeItTenInARowDo) {
  timeserv_distributeTime_cmd(&distribute(kMasterA, dateAt(0), 0, kIdA, 1));
  for (int i = 0; i < 30; i++) {
    timeserv_distributeTime_cmd(&distribute(kMasterB, dateAt(0), 0, kIdB, 1));
    timeserv_distributeTime_cmd(&distribute(kMasterA, dateAt(0), 0, kIdA, 1));
  }
  EXPECT_EQ(timeserv_getMasterPid(), kMasterA);
  auto lines = drainLog();
  // Thirty frames of B give one warning. A single frame of A in between does not end the pending
  // change, so the next frame of B does not start a new one from nothing.
  EXPECT_EQ(countLog(lines, "timeserv_distributeTime_cmd: trying to change time master PID to 0x07"), 1)
      << "warned only when a change started from nothing";
  EXPECT_EQ(countLog(lines, "changing time master to"), 0);

  // The known master's frames while a change is pending: 10 in a row confirm it.
  for (int i = 0; i < 9; i++) timeserv_distributeTime_cmd(&distribute(kMasterA, dateAt(0), 0, kIdA, 1));
  // Drained here so that the single warning expected below belongs to the new attempt, which
  // starts from nothing again.
  drainLog();
  // The known master stops; a new one sends: it is taken on its tenth frame.
  for (int i = 1; i <= 10; i++) {
    timeserv_distributeTime_cmd(&distribute(kMasterB, dateAt(0), 0, kIdB, 4));
    uint32_t id = 0;
    timeserv_getMasterIds(&id, nullptr);
    // Frames 1 to 9 leave PID and ID of A in place, and the tenth switches both together.
    EXPECT_EQ(timeserv_getMasterPid(), i < 10 ? kMasterA : kMasterB) << "frame " << i;
    EXPECT_EQ(id, i < 10 ? kIdA : kIdB) << "frame " << i;
  }
  lines = drainLog();
  EXPECT_EQ(countLog(lines, "timeserv_distributeTime_cmd: trying to change time master PID to 0x07"), 1);
  EXPECT_EQ(countLog(lines, "timeserv_distributeTime_cmd: changing time master to PID 0x07"), 1);

  // A reboot of the master (same PID, new boot count) is a change like any other.
  for (int i = 0; i < 10; i++) timeserv_distributeTime_cmd(&distribute(kMasterB, dateAt(0), 0, kIdB, 5));
  uint32_t boot = 0;
  timeserv_getMasterIds(nullptr, &boot);
  EXPECT_EQ(boot, 5u);
}

// In this frame the next gap is at byte 0, the date at 4 with seven 16-bit fields, the quality at
// 20, the ID at 24 and the boot count at 28. Sixteen bytes therefore end right after the second,
// and 32 hold everything.
TEST_F(TimeServ, OptionalFieldsFollowThePayloadLength) {
  timeserv_distributeTime_cmd(&distribute(kMasterA, dateAt(0), 0, kIdA, 1));
  comint_testClear();  // quality 0 below the own one asked for a suggestion
  timeDate_t d{2026, 7, 8, 9, 10, 11, 999};
  // 16 bytes: no millisecond, no quality, no identity.
  Frame f16 = distribute(kMasterB, d, 9, kIdB, 2, 0x2222, 16);
  timeDate_t got{};
  timeserv_getDateFromTSCmd(&f16, &got);
  EXPECT_EQ(got.millisecond, 0);
  EXPECT_EQ(got.second, 11);
  EXPECT_EQ(got.year, 2026);
  // One byte more than the minimum is enough for the millisecond field at byte 16 to be taken.
  Frame f17 = distribute(kMasterB, d, 9, kIdB, 2, 0x2222, 17);
  timeserv_getDateFromTSCmd(&f17, &got);
  EXPECT_EQ(got.millisecond, 999);

  // The frame's bytes do hold quality 9 and the identity of B, but its length of 16 leaves them
  // out. Only the gap, which lies inside the length, has an effect.
  timeserv_distributeTime_cmd(&f16);
  EXPECT_EQ(tsyn_lastPutNextGap(), 0x2222u);
  EXPECT_EQ(timeserv_getMasterPid(), kMasterA);
  EXPECT_EQ(countLog(drainLog(), "trying to change"), 0) << "no identity below 32 bytes";
  EXPECT_TRUE(sent().empty()) << "a frame without quality asks for no suggestion";
  EXPECT_EQ(timeserv_shortFrames(), 0u);
}

// Apart from the empty frame, each length is one below the handler's minimum: 16 for a distributed
// time (gap and date up to the second), 14 for a new system time (the whole date), 20 for a
// suggestion (the date and the quality at 16).
TEST_F(TimeServ, ShortFramesAreIgnoredAndCounted) {
  fullSync();
  timeDate_t far{2031, 1, 2, 3, 4, 5, 6};
  uint32_t gaps = tsyn_putNextGapCount();
  uint32_t q0 = rtc_qualifier;
  int64_t before = nowNs();
  struct Case {
    uint16_t cmd, len;
    void (*handler)(const ci_msg_t*);
  } cases[] = {
      {TIMESERV_CMD_DISTRIBUTE, 15, timeserv_distributeTime_cmd},
      {TIMESERV_CMD_DISTRIBUTE, 0, timeserv_distributeTime_cmd},
      {TIMESERV_CMD_NEW_SYSTIME, 13, timeserv_newSystemTime_cmd},
      {TIMESERV_CMD_SUGGEST, 19, timeserv_suggestOwnTime_cmd},
  };
  for (const Case& c : cases) {
    Frame f(c.cmd, kMasterA, c.len);
    // A distributed time has the gap in front of its date, so date and quality lie four bytes
    // later than in the other two commands. Both are written whatever the length says, so a
    // handler that looked past the length would find a plausible date in 2031 and quality 99.
    size_t dateOff = c.cmd == TIMESERV_CMD_DISTRIBUTE ? 4 : 0;
    f.date(dateOff, far).u32(dateOff == 4 ? 20 : 16, 99);
    c.handler(&f);
  }
  EXPECT_EQ(timeserv_shortFrames(), 4u);
  EXPECT_EQ(tsyn_putNextGapCount(), gaps);
  EXPECT_LT(nowNs() - before, 5000000000LL) << "the clock was not set from unreceived bytes";
  EXPECT_EQ(rtcWrites(), 0);
  EXPECT_EQ(rtc_qualifier, q0);
  // Full sync is set, so an accepted frame would have cleared the flag.
  EXPECT_EQ(timeserv_resyncPending(), 1);
  EXPECT_EQ(countLog(drainLog(), "ignored, payload"), 4);

  // The shortest accepted lengths are taken.
  timeserv_newSystemTime_cmd(&Frame(TIMESERV_CMD_NEW_SYSTIME, kMasterA, 14).date(0, far));
  // The clock has now moved by years, so 100 s is ample proof that the date was taken. The frame
  // has no room for a quality, and 5 is used instead.
  EXPECT_GT(nowNs() - before, 100000000000LL);
  EXPECT_EQ(rtc_qualifier, 5u);
  EXPECT_EQ(timeserv_shortFrames(), 4u);
}

// Frames of every length with random contents, as a damaged peer might send them, in
// every role and sync state: the handlers never read past what the length field
// covers in a way that matters, and every frame below its minimum is only counted.
TEST_F(TimeServ, RandomFramesOfEveryLengthAreHandledOrCounted) {
  // A fixed seed gives the same frames in every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto rnd = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so they are shifted out.
    return seed >> 8;
  };
  const struct {
    uint16_t cmd;
    uint16_t minLen;
    void (*handler)(const ci_msg_t*);
  } kinds[] = {
      {TIMESERV_CMD_DISTRIBUTE, 16, timeserv_distributeTime_cmd},
      {TIMESERV_CMD_NEW_SYSTIME, 14, timeserv_newSystemTime_cmd},
      {TIMESERV_CMD_SUGGEST, 20, timeserv_suggestOwnTime_cmd},
  };
  uint32_t expectShort = 0;
  for (int round = 0; round < 2; round++) {
    // The second round repeats everything as master. The expected count is not restarted, because
    // the counter of short frames keeps its value over another init.
    if (round == 1) {
      ASSERT_EQ(timeserv_init(1, 1), 1);
    }
    for (uint32_t state = 0; state < 8; state++) {
      // The two low bits are the sync state and bit 2 is the external flag: 6 gives state 2 with
      // the flag, 3 gives full sync without it.
      tsyn_setState(state & 3u, (state & 4u) != 0);
      for (const auto& k : kinds) {
        // Lengths run one by one up to 41 and then in steps of 38 (79, 117 and so on), so each
        // minimum is tried from both sides. The short ones are 16 + 14 + 20 = 50 per state, which
        // makes 800 over 8 states and 2 rounds.
        for (uint32_t len = 0; len <= CI_MAX_PAYLOAD; len += 1 + (len > 40 ? 37 : 0)) {
          Frame f(k.cmd, (uint16_t)(rnd() & 0x3F), (uint16_t)len);
          for (uint32_t i = 0; i < len; i++) f.m.data[i] = (uint8_t)rnd();
          k.handler(&f);
          if (len < k.minLen) expectShort++;
        }
      }
    }
  }
  EXPECT_EQ(timeserv_shortFrames(), expectShort);
  timeDate_t now{};
  EXPECT_EQ(timeserv_readSystemTime(&now), 1) << "the clock still holds a date";
}

// Only a master quality strictly below the own one draws a suggestion. Against an own quality of
// 3, a frame that ends before its quality and one with 3 stay unanswered, and one with 2 is
// answered.
TEST_F(TimeServ, SlaveWithTheBetterClockSuggestsItsDate) {
  rtc_qualifier = 3;
  timeserv_distributeTime_cmd(&distribute(kMasterA, dateAt(0), 0, kIdA, 1, 0, 20));  // no quality
  timeserv_distributeTime_cmd(&distribute(kMasterA, dateAt(0), 3, kIdA, 1));         // equal
  EXPECT_TRUE(sent().empty());
  timeserv_distributeTime_cmd(&distribute(kMasterA, dateAt(0), 2, kIdA, 1));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  const ci_msg_t& m = frames[0];
  EXPECT_EQ(ci_get16(&m.cmd), TIMESERV_CMD_SUGGEST);
  EXPECT_EQ(ci_get16(&m.length), 40);
  EXPECT_EQ(ci_get16(&m.dstPid), CI_PID_ALL);
  EXPECT_EQ(ci_get16(&m.srcPid), 0x21);
  EXPECT_EQ(m.handleA, 0u);
  EXPECT_EQ(m.handleB, 0u);
  EXPECT_EQ(ci_get32(m.data + 16), 3u);
  timeDate_t d{ci_get16(m.data), ci_get16(m.data + 2), ci_get16(m.data + 4), ci_get16(m.data + 6),
               ci_get16(m.data + 8), ci_get16(m.data + 10), ci_get16(m.data + 12)};
  // The date was read from the clock a little before this line, hence a tolerance instead of
  // equality.
  EXPECT_LT(std::llabs(dateNs(d) - nowNs()), 2000000000LL);
  for (int i = 20; i < 40; i++) EXPECT_EQ(m.data[i], 0) << i;
}

// The first master frame in full sync (resync flag set): whether the real-time clock
// is written depends on the qualities and on how far the dates lie apart, ahead or
// behind. The system time is set in every case.
TEST_F(TimeServ, ResyncWritesTheClockOnlyForABetterOrDifferentDate) {
  struct Case {
    const char* what;
    int64_t offsetMs;
    bool withQuality;
    uint32_t frameQ, ownQ;
    bool rtcWritten;
    uint32_t qualityAfter;
  } cases[] = {
      {"equal quality, 0.3 s ahead", 300, true, 2, 2, false, 2},
      {"equal quality, 0.7 s ahead", 700, true, 2, 2, true, 2},
      {"equal quality, 0.3 s behind", -300, true, 2, 2, false, 2},
      {"equal quality, 0.7 s behind", -700, true, 2, 2, true, 2},
      {"better quality, 0.3 s ahead", 300, true, 4, 2, true, 4},
      {"worse quality, 5 s ahead", 5000, true, 1, 2, false, 2},
      {"no quality, 0.7 s ahead", 700, false, 0, 2, true, 0},
      {"no quality, 0.3 s behind", -300, false, 0, 2, false, 2},
  };
  fullSync();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setClock(timeDate_t{2026, 3, 4, 5, 6, 7, 0});
    // Makes the resync flag pending again; without this only the first case would take the resync
    // path.
    timeserv_testReset();
    rtc_qualifier = c.ownQ;
    // Writes are compared as a difference, since the count goes on over the cases.
    int writes = rtcWrites();
    drainLog();
    timeDate_t d = dateAt(c.offsetMs);
    timeserv_distributeTime_cmd(&distribute(kMasterA, d, c.frameQ, kIdA, 1, 0, c.withQuality ? 32 : 20));
    EXPECT_EQ(rtcWrites() - writes, c.rtcWritten ? 1 : 0);
    EXPECT_EQ(rtc_qualifier, c.qualityAfter);
    EXPECT_EQ(timeserv_resyncPending(), 0);
    EXPECT_LT(std::llabs(nowNs() - dateNs(d)), 100000000LL) << "system time set from the master's date";
    auto lines = drainLog();
    // The two texts part right after "systemtime", so neither search can match the other line.
    EXPECT_EQ(countLog(lines, c.rtcWritten ? "Sync on timemaster systemtime: " : "Sync on timemaster systemtime w/o RTC update: "), 1);
  }
}

TEST_F(TimeServ, ResyncLogLineAndNoSyncWithoutFullSync) {
  setClock(timeDate_t{2026, 3, 4, 5, 6, 7, 0});
  timeDate_t d{2026, 3, 4, 5, 6, 9, 250};
  // State 2 is not full sync, even with the external flag, so the frame changes neither the clock
  // nor the flag.
  tsyn_setState(2, true);
  timeserv_distributeTime_cmd(&distribute(kMasterA, d, 3, kIdA, 1));
  EXPECT_EQ(timeserv_resyncPending(), 1);
  EXPECT_EQ(rtcWrites(), 0);
  tsyn_setState(3, false);  // full sync without the external flag is full sync here
  timeserv_distributeTime_cmd(&distribute(kMasterA, d, 3, kIdA, 1));
  EXPECT_EQ(timeserv_resyncPending(), 0);
  // The log was not drained after the frame in state 2, so a count of 1 also shows that this frame
  // did not log a sync.
  EXPECT_EQ(countLog(drainLog(), "Sync on timemaster systemtime: 04.03.2026  05:06:09.250, q:3"), 1);
  kernel_timedate_t k{};
  EXPECT_EQ(kernelRtcLast(&k), 1);
  EXPECT_EQ(k.second, 9);
  EXPECT_EQ(k.millisecond, 250);

  // Losing sync sets the flag again: the next frame in full sync resyncs.
  tsyn_setState(1, false);
  // The flag is checked after a frame has arrived in state 1, the point at which the handler has
  // seen the loss.
  timeserv_distributeTime_cmd(&distribute(kMasterA, dateAt(0), 3, kIdA, 1));
  EXPECT_EQ(timeserv_resyncPending(), 1);
}

// As the flag stays set, a later frame with a valid date can still bring the resync.
TEST_F(TimeServ, ResyncFailureKeepsTheFlag) {
  fullSync();
  timeDate_t bad{2100, 1, 1, 1, 2, 3, 4};  // past the calendar: neither clock takes it
  timeserv_distributeTime_cmd(&distribute(kMasterA, bad, 3, kIdA, 1));
  EXPECT_EQ(timeserv_resyncPending(), 1);
  EXPECT_EQ(rtcWrites(), 0);
  EXPECT_EQ(countLog(drainLog(), "Failed to sync on timemaster systemtime: 01.01.2100  01:02:03.004, q:3"), 1);
}

// With the flag clear, the clock moves only if the master's quality is better and the dates lie
// far enough apart. An equal or worse master is ignored even at 5 s, unlike in a resync, which
// sets the system time in every case.
TEST_F(TimeServ, SynchronisedSlaveFollowsOnlyABetterMaster) {
  syncedWithQuality(2);
  struct Case {
    const char* what;
    int64_t offsetMs;
    uint32_t frameQ;
    bool rtcWritten;
    uint32_t qualityAfter;
  } cases[] = {
      {"equal quality, far ahead", 5000, 2, false, 2},
      {"worse quality, far ahead", 5000, 1, false, 2},
      {"better quality, within 0.5 s", 400, 3, false, 3},
      {"better quality, 0.7 s ahead", 700, 4, true, 4},
      {"better quality, local clock 0.7 s ahead", -700, 5, true, 5},
      {"better quality, local clock 0.3 s ahead", -300, 6, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int writes = rtcWrites();
    int64_t before = nowNs();
    timeDate_t d = dateAt(c.offsetMs);
    timeserv_distributeTime_cmd(&distribute(kMasterA, d, c.frameQ, kIdA, 1));
    EXPECT_EQ(rtcWrites() - writes, c.rtcWritten ? 1 : 0);
    EXPECT_EQ(rtc_qualifier, c.qualityAfter);
    if (c.rtcWritten) {
      EXPECT_LT(std::llabs(nowNs() - dateNs(d)), 100000000LL);
      // The log is drained only in this branch, so the single line also shows that the cases
      // before it, which left the clock alone, wrote none.
      EXPECT_EQ(countLog(drainLog(), "timeserv_distributeTime_cmd: update rtc on better qualifier: "), 1);
    } else {
      EXPECT_LT(std::llabs(nowNs() - before), 100000000LL) << "clock left alone";
    }
  }
}

TEST_F(TimeServ, NewSystemTimeSetsEveryNodeAndIsBroadcast) {
  timeDate_t d{2027, 12, 31, 23, 59, 58, 500};
  // The call broadcasts the date, and the handler sets the clock when the own copy arrives. That
  // is why the test passes the captured frame back by hand.
  EXPECT_EQ(timeserv_newSystemTime(d), 1);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(ci_get16(&frames[0].cmd), TIMESERV_CMD_NEW_SYSTIME);
  EXPECT_EQ(ci_get16(&frames[0].length), 20);
  EXPECT_EQ(ci_get16(&frames[0].dstPid), CI_PID_ALL);
  EXPECT_EQ(ci_get16(frames[0].data + 12), 500);
  EXPECT_EQ(ci_get32(frames[0].data + 16), 5u);

  // The own copy comes back through the queue: quality 5 (20 bytes carry none).
  rtc_qualifier = 9;
  timeserv_newSystemTime_cmd(&frames[0]);
  EXPECT_EQ(rtc_qualifier, 5u);
  // One write for the call and the handler together, so the sender does not write its clock twice.
  EXPECT_EQ(rtcWrites(), 1);
  EXPECT_LT(std::llabs(nowNs() - dateNs(d)), 100000000LL);

  // 24 bytes carry the quality.
  timeserv_newSystemTime_cmd(&Frame(TIMESERV_CMD_NEW_SYSTIME, kMasterA, 24).date(0, d).u32(16, 8));
  EXPECT_EQ(rtc_qualifier, 8u);

  // A date no clock can hold is refused.
  drainLog();
  int64_t before = nowNs();
  // Month 13 is refused as a whole: quality and clock both keep their values.
  timeserv_newSystemTime_cmd(&Frame(TIMESERV_CMD_NEW_SYSTIME, kMasterA, 20).date(0, {2027, 13, 1, 0, 0, 0, 0}));
  EXPECT_EQ(rtc_qualifier, 8u);
  EXPECT_LT(std::llabs(nowNs() - before), 100000000LL);
  EXPECT_EQ(countLog(drainLog(), "timeserv_setTime: Illegal date values, RTC not set!"), 1);
}

// With the fail point armed the real-time clock is not written, but the call still returns 1, sets
// the system time and takes the quality. The leap day must come back unchanged when the time is
// read.
TEST_F(TimeServ, SetTimeFallsBackToTheSystemTime) {
  timeDate_t d{2028, 2, 29, 12, 0, 0, 0};
  rtosFailPointArm("syscall.3905", 1);
  EXPECT_EQ(timeserv_setTime(&d, 7), 1);
  EXPECT_EQ(rtcWrites(), 0);
  EXPECT_EQ(rtc_qualifier, 7u);
  EXPECT_LT(std::llabs(nowNs() - dateNs(d)), 100000000LL);
  timeDate_t now{};
  ASSERT_EQ(timeserv_readSystemTime(&now), 1);
  EXPECT_EQ(now.year, 2028);
  EXPECT_EQ(now.day, 29);
}

// A failure of either the queue or the task makes init return 0 with the role and the core's
// master bit both unset. Nothing left over blocks another try, as the init at the end succeeds.
TEST_F(TimeServ, MasterInitFailuresLeaveTheProcessSlave) {
  struct Case {
    const char* failPoint;
    const char* line;
  } cases[] = {
      {"rtos.msgq", "timeServMasterTask(): msgQOpen failed : S_memLib_NOT_ENOUGH_MEMORY"},
      {"rtos.task.r_TsMr", "timeserv_init(): create r_TsMr failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failPoint);
    rtosFailPointArm(c.failPoint, 1);
    EXPECT_EQ(timeserv_init(1, 1), 0);
    EXPECT_EQ(timeserv_isMaster(), 0);
    EXPECT_EQ(tsyn_control() & TSYN_CTL_MASTER, 0u);
    EXPECT_EQ(countLog(drainLog(), c.line), 1);
    // Cleared in each pass, so that the next case meets only its own failure.
    rtosFailPointClear();
  }
  // Without write access it says so, and still becomes master.
  EXPECT_EQ(timeserv_init(0, 1), 1);
  EXPECT_EQ(timeserv_isMaster(), 1);
  EXPECT_EQ(countLog(drainLog(), "timeserv_init(): timeMaster without write access !?!"), 1);
}

TEST_F(TimeServ, TimeThatIsNoDateIsSentAsZeros) {
  // timeserv_sendTime() sends nothing while the command channel is down, so it has to be up for
  // this frame to appear.
  comint_testForceStatus(1);
  rtc_qualifier = 6;
  struct timespec t{};
  t.tv_sec = (time_t)TIME_END_SECONDS + 10;  // 2100: past the calendar
  tsyn_setNextGap(77);
  timeserv_sendTime(&t);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  // The gap does not depend on the date and is still sent. The own quality of 6 is not: it goes
  // out as 0, so the zero date carries no claim to a good clock.
  EXPECT_EQ(ci_get32(frames[0].data), 77u);
  for (int i = 4; i < 24; i++) EXPECT_EQ(frames[0].data[i], 0) << "date and quality, byte " << i;
}

// The base fixture has already run init as slave, so the master role is taken by a second init on
// the same state.
class TimeMaster : public TimeServ {
 protected:
  void SetUp() override {
    TimeServ::SetUp();
    ASSERT_EQ(timeserv_init(1, 1), 1);
    drainLog();
  }
};

TEST_F(TimeMaster, MasterSendsItsTimeOnEveryCoreInterrupt) {
  EXPECT_EQ(timeserv_isMaster(), 1);
  uint8_t rom[8];
  ow_readRomID(rom);
  uint32_t id = 0, boot = 0;
  ASSERT_EQ(timeserv_getMasterIds(&id, &boot), 1);
  // The master's ID is a checksum over the 8 bytes of its ROM ID, so it is the same after each
  // boot; the boot count next to it tells the boots apart.
  EXPECT_EQ(id, crc32_bsd(rom, 8));
  EXPECT_EQ(boot, base_boot_count_get());
  EXPECT_EQ(timeserv_getMasterPid(), 0x21);

  // The task connects the interrupt and runs the core as master.
  ASSERT_TRUE(waitFor([] { return (tsyn_irqEnable() & 2u) != 0 && (tsyn_control() & TSYN_CTL_MASTER) != 0; }));
  EXPECT_STREQ(kernelInterruptQueue(TIME_MR_IRQ), TIME_MR_QUEUE);
  tsyn_setNextGap(0x00C0FFEE);

  // Without the command channel nothing is sent: the interrupts are served in order,
  // so once the second one's frame is there, the first one gave none.
  ASSERT_EQ(tsyn_raiseMasterInterrupt(), 0);
  MSG_Q_ID q = msgQOpen(TIME_MR_QUEUE, 0, 0, 0, 0, nullptr);
  ASSERT_NE(q, MSG_Q_ID_NULL);
  // The channel may come up only after the first interrupt has left the queue. If it were still
  // waiting there, it would give a frame of its own and the count of 1 below would not hold.
  ASSERT_TRUE(waitFor([q] { return msgQNumMsgs(q) == 0; }));
  msgQClose(q);
  comint_testForceStatus(1);
  rtc_qualifier = 4;
  ASSERT_EQ(tsyn_raiseMasterInterrupt(), 0);
  ASSERT_TRUE(waitFor([] { return comint_testSentCount() >= 1; }));
  ASSERT_EQ(comint_testSentCount(), 1u);
  ci_msg_t m = sent()[0];
  EXPECT_EQ(ci_get16(&m.cmd), TIMESERV_CMD_DISTRIBUTE);
  EXPECT_EQ(ci_get16(&m.length), 32);
  EXPECT_EQ(ci_get16(&m.srcPid), 0x21);
  EXPECT_EQ(ci_get16(&m.dstPid), CI_PID_ALL);
  EXPECT_EQ(ci_get32(m.data), 0x00C0FFEEu);
  EXPECT_EQ(ci_get32(m.data + 20), 4u);
  EXPECT_EQ(ci_get32(m.data + 24), id);
  EXPECT_EQ(ci_get32(m.data + 28), boot);
  timeDate_t d{};
  timeserv_getDateFromTSCmd(&m, &d);
  EXPECT_LT(std::llabs(dateNs(d) - nowNs()), 2000000000LL);

  // A second init as master keeps the one task and says so.
  EXPECT_EQ(timeserv_init(1, 1), 1);
  EXPECT_EQ(countLog(drainLog(), "timeserv_init(): init as timeMaster called again!"), 1);
}

// Own and foreign frames come in equal numbers, yet the counter gains one per pair: 2 after the
// first, 20 after the nineteenth. The twentieth pair brings the report and one entry in the error
// memory, after which a fixed marker replaces the count.
TEST_F(TimeMaster, AnotherMasterAsOftenAsItselfIsReportedInTheTwentiethPair) {
  fullSync();
  for (int i = 0; i < 5; i++) timeserv_distributeTime_cmd(&distribute(0x21, dateAt(0), 1, 0, 0));
  EXPECT_EQ(timeserv_multiMasterCount(), 0) << "its own frames keep the counter at 0";
  for (int pair = 1; pair <= 20; pair++) {
    timeserv_distributeTime_cmd(&distribute(0x21, dateAt(0), 1, 0, 0));
    timeserv_distributeTime_cmd(&distribute(kMasterB, dateAt(0), 1, kIdB, 1));
    if (pair < 20) {
      EXPECT_EQ(timeserv_multiMasterCount(), pair + 1) << pair;
      EXPECT_EQ(error_mgr_numEntries(), 0);
    }
  }
  EXPECT_EQ(timeserv_multiMasterCount(), TIMESERV_MULTI_MASTER_REPORTED);
  ASSERT_EQ(error_mgr_numEntries(), 1);
  error_mgr_entry_t e;
  error_mgr_getEntry(0, &e);
  EXPECT_EQ(e.path, error_mgr_path_event[482].code);
  EXPECT_EQ(e.type, error_mgr_type_event[33].code);
  EXPECT_NE(e.flags & ERROR_MGR_FLAG_MIL, 0);
  EXPECT_EQ(countLog(drainLog(), "timeserv_distributeTime_cmd: multiple time masters detected"), 1);
  // Fifty own frames in a row do not bring the counter back, so the report is made once.
  for (int i = 0; i < 50; i++) timeserv_distributeTime_cmd(&distribute(0x21, dateAt(0), 1, 0, 0));
  EXPECT_EQ(timeserv_multiMasterCount(), TIMESERV_MULTI_MASTER_REPORTED) << "counting has ended";
  // The master keeps its own identity whatever it hears.
  EXPECT_EQ(timeserv_getMasterPid(), 0x21);
}

// The suggested quality must be strictly higher: 3 against 3 changes nothing, 4 is taken with its
// date. The second frame has just the minimum of 20 bytes, which ends with the quality.
TEST_F(TimeMaster, TakesASuggestedDateOnlyFromABetterClock) {
  rtc_qualifier = 3;
  timeDate_t d{2029, 6, 1, 8, 0, 0, 0};
  int64_t before = nowNs();
  timeserv_suggestOwnTime_cmd(&Frame(TIMESERV_CMD_SUGGEST, kMasterB, 40).date(0, d).u32(16, 3));
  EXPECT_LT(std::llabs(nowNs() - before), 100000000LL);
  timeserv_suggestOwnTime_cmd(&Frame(TIMESERV_CMD_SUGGEST, kMasterB, 20).date(0, d).u32(16, 4));
  EXPECT_EQ(rtc_qualifier, 4u);
  EXPECT_LT(std::llabs(nowNs() - dateNs(d)), 100000000LL);
}

// Quality 9 against 1 would convince a master, so only the role keeps the slave's clock unchanged.
TEST_F(TimeServ, SlaveIgnoresSuggestions) {
  rtc_qualifier = 1;
  int64_t before = nowNs();
  timeserv_suggestOwnTime_cmd(&Frame(TIMESERV_CMD_SUGGEST, kMasterB, 40).date(0, {2029, 6, 1, 8, 0, 0, 0}).u32(16, 9));
  EXPECT_EQ(rtc_qualifier, 1u);
  EXPECT_LT(std::llabs(nowNs() - before), 100000000LL);
}

// The border lies between the years 2000 and 2001: a clock still in 2000 starts with quality 0,
// one day later it starts with 1.
TEST_F(TimeServ, InitialQualityFollowsTheClocksYear) {
  setClock(timeDate_t{2000, 12, 31, 0, 0, 0, 0});
  ASSERT_EQ(timeserv_init(1, 0), 1);
  EXPECT_EQ(rtc_qualifier, 0u);
  setClock(timeDate_t{2001, 1, 1, 0, 0, 0, 0});
  ASSERT_EQ(timeserv_init(1, 0), 1);
  EXPECT_EQ(rtc_qualifier, 1u);
  // The same two arguments as bytes, in the order write access, master.
  const uint8_t args[2] = {1, 0};
  EXPECT_EQ(timeserv_init_as_array(args), 1);
}

// ---- measurement time and alignment

std::vector<uint32_t> g_rasterAligns, g_softAligns;
// The hooks get nothing but the time stamp, so the calls are recorded in globals, which the
// fixture clears before each test.
void rasterAlign(uint32_t ts) { g_rasterAligns.push_back(ts); }
void softAlign(uint32_t ts) { g_softAligns.push_back(ts); }

class MeasTime : public TimeServ {
 protected:
  void SetUp() override {
    TimeServ::SetUp();
    g_rasterAligns.clear();
    g_softAligns.clear();
    timeserv_setAlignHooks(rasterAlign, softAlign);
    // Frozen, the core's time moves only when a test moves it, so the tests can compare exact
    // values.
    tsyn_freeze(true);
    tsyn_setTimestamp(50000);
  }
  // One run of the hook, the core's time advancing 1 ms before it.
  static void run() {
    // Ten units are 1 ms. The step comes before the hook, so the first run after 50000 sees 50010.
    tsyn_advance(10);
    timeserv_MeasTime_1ms();
  }
};

TEST_F(MeasTime, FirstRunAlignsAndThenFreeRunsUntilFullSync) {
  // The core goes to 50010, but the measurement time counts from 0 and adds 10 per run.
  run();  // not enabled yet: no alignment, free-running
  EXPECT_TRUE(g_rasterAligns.empty());
  EXPECT_EQ(timeserv_getMeasTime(), 10u);

  timeserv_MeasTime_ini();
  run();
  ASSERT_EQ(g_rasterAligns.size(), 1u);
  // The core stands at 50020. The raster hook gets the next millisecond, 50030, while the soft
  // hook gets the present time.
  EXPECT_EQ(g_rasterAligns[0], 50020u + 10u);
  ASSERT_EQ(g_softAligns.size(), 1u);
  EXPECT_EQ(g_softAligns[0], 50020u);
  EXPECT_EQ(timeserv_getMeasTime(), 50020u) << "the first run counts as synchronised";
  EXPECT_EQ(countLog(drainLog(), "timeserv_MeasTime_1ms: Initial sync: 50020, last: 10"), 1);

  for (int i = 0; i < 5; i++) run();
  // Five runs of 10 on top of 50020; the core has come to the same value, so only the jump below
  // tells the two apart.
  EXPECT_EQ(timeserv_getMeasTime(), 50070u);
  tsyn_setTimestamp(90000);  // the core jumps; the measurement time does not
  // The core reads 90010 here, but without full sync the measurement time just adds its 10.
  run();
  EXPECT_EQ(timeserv_getMeasTime(), 50080u);

  tsyn_setState(3, false);  // full sync without the flag: follows the core, no alignment
  run();
  // The core advanced from 90010 to 90020, and the measurement time takes that value directly
  // instead of adding to its own 50080.
  EXPECT_EQ(timeserv_getMeasTime(), 90020u);
  tsyn_setTimestamp(80000);  // also backwards
  run();
  EXPECT_EQ(timeserv_getMeasTime(), 80010u);
  EXPECT_EQ(g_rasterAligns.size(), 1u);
}

// An alignment happens on entry into state 3 with the external flag, not while it lasts. Leaving
// by the flag alone is enough: 3 without the flag and then 3 with it aligns again.
TEST_F(MeasTime, ExternalFullSyncFromAnyOtherStateRealigns) {
  timeserv_MeasTime_ini();
  run();
  ASSERT_EQ(g_rasterAligns.size(), 1u);
  // (status state, external flag, alignments expected after the run)
  struct Step {
    uint32_t state;
    bool ext;
    size_t aligns;
  } steps[] = {
      {3, true, 2},  {3, true, 2},  {3, false, 2}, {3, true, 3}, {2, true, 3}, {3, true, 4},
      {0, false, 4}, {3, true, 5},  {1, true, 5},  {3, true, 6}, {3, true, 6},
  };
  for (const Step& s : steps) {
    tsyn_setState(s.state, s.ext);
    run();
    EXPECT_EQ(g_rasterAligns.size(), s.aligns) << s.state << (s.ext ? " ext" : "");
    EXPECT_EQ(g_softAligns.size(), s.aligns);
    // In state 3 the measurement time equals the core's time with or without the flag; the flag
    // matters only for the alignment.
    if (s.state == 3) {
      EXPECT_EQ(timeserv_getMeasTime(), tsyn_timestamp());
    }
  }
  // The last step stays in the state and does not align, so the last alignment was at step 10. The
  // core stood at 50110 then and the hook got 50120, which is the core's time now, after step 11.
  EXPECT_EQ(g_rasterAligns.back(), tsyn_timestamp() - 10u + 10u) << "last aligned one run ago, to its next ms";
  EXPECT_EQ(countLog(drainLog(), "timeserv_MeasTime_1ms: External sync: "), 5);
}

}  // namespace
