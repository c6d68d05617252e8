// Time-sync core driver against the TSYN register model: core check, sync-state log,
// control bits, spin lock and the 10 ms publication.
#include "modules/time/tests/timetest.h"

using namespace timetest;

namespace {

// Plays the simulated time-sync core against its driver: a test sets the core's state, stamp or
// counters through the tsyn_ calls, runs driver functions, and compares their results, the control
// word or the logged lines. The fixture starts each test on a fresh device, which also clears the
// driver's memory of the last logged state, so the first time_getSyncState of a test logs again.
// Draining the log removes its lines, so a count covers what was logged since the previous drain.
class TimeSync : public ::testing::Test {
 protected:
  void SetUp() override { freshDevice(); }
};

// Version 1.01 patch 0x00 passes although the driver lists 1.01 with patch 0x0B, which shows that
// the patch does not count. The last case has an accepted version but a foreign id and must still
// fail.
TEST_F(TimeSync, CoreCheckAcceptsVersions101To103Only) {
  struct Case {
    uint32_t id;
    uint32_t major, minor, patch;
    uint8_t ok;
  } cases[] = {
      {TIME_TSYN_ID, 1, 0x02, 0x07, 1}, {TIME_TSYN_ID, 1, 0x01, 0x00, 1}, {TIME_TSYN_ID, 1, 0x03, 0x2A, 1},
      {TIME_TSYN_ID, 1, 0x04, 0x00, 0}, {TIME_TSYN_ID, 1, 0x00, 0x0B, 0}, {TIME_TSYN_ID, 2, 0x02, 0x00, 0},
      {BOARD_ID('T', 'S', 'Y', 'X'), 1, 0x02, 0x00, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " " << c.major << "." << c.minor << "." << c.patch);
    tsyn_setIdentity(c.id, BOARD_VERSION(c.major, c.minor, c.patch, 0x123));
    // Empties the queue so that the count below sees only what this time_init logs.
    drainLog();
    EXPECT_EQ(time_init(), c.ok);
    EXPECT_EQ(countLog(drainLog(), "time_init: Wrong TIME module"), c.ok ? 0 : 1);
  }
}

TEST_F(TimeSync, SyncStateLogsOnFirstCallAndOnEveryChangeOnly) {
  // The low 7 is state 3 plus the external flag in bit 2. Sync quality 5 sits from bit 4, the
  // signal flag in bit 16 and signal quality 33 from bit 20.
  tsyn_setStatusWord(0x00000007u | (5u << 4) | (33u << 20) | (1u << 16));
  // The whole log text is compared below, so the stamp must stand still at 4242 until the line is
  // formatted.
  tsyn_freeze(true);
  tsyn_setTimestamp(4242);
  EXPECT_EQ(time_getSyncState(), 3);
  // 3 + 4 * 1 = 7. This reader does not log, so exactly one line is waiting afterwards.
  EXPECT_EQ(time_getSyncXState(), 7);
  auto lines = drainLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "syncState EXT_FULL_SYNC at LocTime 4242, q signal 33 signal 1 q sync 5");

  EXPECT_EQ(time_getSyncState(), 3);
  EXPECT_TRUE(drainLog().empty());

  // The driver's remembered value goes from 7 to 3, so a line is due although the two state bits
  // stay the same.
  tsyn_setState(3, false);  // the flag alone changes
  EXPECT_EQ(time_getSyncState(), 3);
  EXPECT_EQ(time_getSyncXState(), 3);
  EXPECT_EQ(countLog(drainLog(), "syncState FULL_SYNC at"), 1);

  const struct {
    uint32_t state;
    const char* name;
  } names[] = {{2, "syncState SYNC_SIGNAL at"}, {1, "syncState NO_SIGNAL at"}, {0, "syncState UNKNOWN at"}};
  for (const auto& n : names) {
    tsyn_setState(n.state, false);
    // The register reader also leaves the remembered state alone, so the time_getSyncState after
    // it still sees the change and logs it.
    EXPECT_EQ(time_getSyncState_reg(), n.state);
    EXPECT_TRUE(drainLog().empty()) << "the register reader never logs";
    EXPECT_EQ(time_getSyncState(), n.state);
    EXPECT_EQ(countLog(drainLog(), n.name), 1) << n.name;
  }
}

TEST_F(TimeSync, FieldReadersAndTheTenMillisecondPublication) {
  tsyn_setState(2, true);
  tsyn_setQualities(63, 15);
  tsyn_setFlags(true, true, true);
  // Both counts share one register: 0x0ABCDEF in the low 28 bits, 9 in the top four.
  tsyn_setCounters(0x0ABCDEF, 9);
  tsyn_setSteady(777);
  tsyn_freeze(true);
  tsyn_setTimestamp(123456);
  time_MrSetControl(1);

  // 63 and 15 are the largest values of the 6-bit and 4-bit fields, so a mask that is too narrow
  // would show here.
  EXPECT_EQ(time_getQualitySignal(), 63);
  EXPECT_EQ(time_getQualitySync(), 15);
  EXPECT_EQ(time_getSignalFlag(), 1);
  EXPECT_EQ(time_getShortCircuitFlag(), 1);
  EXPECT_EQ(time_getPinLevel(), 1);
  EXPECT_EQ(time_getExtSyncFlag(), 1);
  EXPECT_EQ(time_getGlitchesCnt(), 0x0ABCDEFu);
  EXPECT_EQ(time_getGapErrorCnt(), 9);
  EXPECT_EQ(time_getTimeSteady(), 777u);
  EXPECT_EQ(time_getTimestamp(), 123456u);
  EXPECT_EQ(time_getTimestamp_reg(), 123456u);
  EXPECT_EQ(time_getID(), TIME_TSYN_ID);

  // None of the readers above logs, so this publication makes the first time_getSyncState call and
  // leaves the line counted below.
  timedistr_measdata_10ms();
  EXPECT_EQ(ts_value, 123456u);
  EXPECT_EQ(ts_steady, 777u);
  EXPECT_EQ(ts_glcnt, 0x0ABCDEFu);
  EXPECT_EQ(ts_gaperrcnt, 9);
  EXPECT_EQ(ts_state, 2);
  EXPECT_EQ(ts_qsignal, 63);
  EXPECT_EQ(ts_qsync, 15);
  EXPECT_EQ(ts_extsync, 1);
  EXPECT_EQ(ts_signal, 1);
  EXPECT_EQ(ts_short_circ, 1);
  EXPECT_EQ(ts_pinlevel, 1);
  EXPECT_EQ(ts_master, 1);
  EXPECT_EQ(countLog(drainLog(), "syncState EXT_SYNC_SIGNAL at LocTime 123456"), 1);

  // A state change is logged from the publication; an unchanged state is not.
  timedistr_measdata_10ms();
  EXPECT_TRUE(drainLog().empty());
  tsyn_setState(3, true);
  timedistr_measdata_10ms();
  EXPECT_EQ(ts_state, 3);
  EXPECT_EQ(countLog(drainLog(), "syncState EXT_FULL_SYNC"), 1);
}

TEST_F(TimeSync, TimeStampRunsOnThePlatformClockAndJumps) {
  uint32_t a = time_getTimestamp();
  rtosSleepNs(3000000);
  // One count is 100 us, so 3 ms of sleep gives at least 30 counts. The upper bound of 100000
  // counts, 10 s, leaves room for a slow machine.
  uint32_t b = time_getTimestamp();
  EXPECT_GE(b - a, 30u);
  EXPECT_LT(b - a, 100000u);
  tsyn_setTimestamp(10);  // backwards
  // The difference is unsigned: a stamp below 10 would turn into a huge number and fail.
  EXPECT_LT(time_getTimestamp() - 10u, 1000u);
  tsyn_setTimestamp(0xFFFFFFF0u);  // and across the wrap
  // The stamp was set 16 counts before the wrap and 2 ms adds at least 20, so the next reading is
  // past zero.
  rtosSleepNs(2000000);
  EXPECT_LT(time_getTimestamp(), 0x1000u);
}

TEST_F(TimeSync, ControlBits) {
  EXPECT_EQ(tsyn_control(), 0u);
  time_MrSetControl(1);
  EXPECT_EQ(tsyn_control(), TSYN_CTL_MASTER | TSYN_CTL_SWITCH);
  EXPECT_EQ(time_getMaster(), 1);
  time_switchIOPin(7);
  EXPECT_EQ(tsyn_control(), TSYN_CTL_MASTER | TSYN_CTL_SWITCH | TSYN_CTL_IOPIN);
  time_MrSetControl(2);  // bit 0 counts
  EXPECT_EQ(tsyn_control(), TSYN_CTL_IOPIN);
  time_modeTest(1);
  EXPECT_EQ(tsyn_control(), TSYN_CTL_MASTER | TSYN_CTL_SWITCH | TSYN_CTL_IOPIN);
  // Clears the switch bit alone; the master bit set by time_modeTest stays.
  time_setSwitch(0);
  time_switchIOPin(0);
  EXPECT_EQ(tsyn_control(), TSYN_CTL_MASTER);
  time_putNextGapTimestamp(0xCAFE);
  EXPECT_EQ(tsyn_lastPutNextGap(), 0xCAFEu);
  EXPECT_EQ(time_getNextGapTimestamp(), 0xCAFEu);
}

TEST_F(TimeSync, InitTimeModuleResetsOnceThenSwitchesToMaster) {
  // The pin bit is set beforehand to show that initialisation keeps control bits it does not own.
  time_switchIOPin(1);
  time_initTimeModule();
  EXPECT_EQ(tsyn_moduleResets(), 0u) << "enable was never high: nothing to lower";
  EXPECT_EQ(tsyn_control(), TSYN_CTL_IOPIN | TSYN_CTL_ENABLE | TSYN_CTL_MASTER);

  // Master operation on: unchanged.
  time_initTimeModule();
  EXPECT_EQ(tsyn_control(), TSYN_CTL_IOPIN | TSYN_CTL_ENABLE | TSYN_CTL_MASTER);
  EXPECT_EQ(tsyn_moduleResets(), 0u);

  // Slave with the module enabled: one reset pulse.
  time_MrSetControl(0);
  // Enable is still high from the first initialisation, because time_MrSetControl clears only
  // master and switch. Lowering it now counts as a reset.
  time_initTimeModule();
  EXPECT_EQ(tsyn_moduleResets(), 1u);
  EXPECT_EQ(tsyn_control(), TSYN_CTL_IOPIN | TSYN_CTL_ENABLE | TSYN_CTL_MASTER);
}

TEST_F(TimeSync, SpinLockWaitsAtLeastItsCounts) {
  for (uint32_t ns : {10000u, 200000u}) {
    uint32_t before = fpga_rd32(TIME_TSYN_BASE + 0x1C);
    time_spinLockNs(ns);
    uint32_t after = fpga_rd32(TIME_TSYN_BASE + 0x1C);
    // The two outer readings enclose the ones inside the lock, so their distance cannot be shorter
    // than the wait: 10000 ns must give at least 500 counts of 20 ns.
    EXPECT_GE(after - before, ns / 20) << ns;
  }
}

TEST_F(TimeSync, MasterInterruptReachesItsQueueOnlyWhenConnectedAndEnabled) {
  MSG_Q_ID q = msgQOpen(TIME_MR_QUEUE, 10, 4, MSG_Q_FIFO, OM_CREATE, nullptr);
  ASSERT_NE(q, MSG_Q_ID_NULL);
  EXPECT_EQ(tsyn_raiseMasterInterrupt(), -1) << "slave: the core raises nothing";
  time_MrSetControl(1);
  EXPECT_EQ(tsyn_raiseMasterInterrupt(), -1) << "interrupt not enabled";
  // Connects the interrupt to the queue and sets its enable bit; with master already on, the next
  // raise succeeds.
  time_initMrIsr();
  ASSERT_NE(kernelInterruptQueue(TIME_MR_IRQ), nullptr);
  EXPECT_STREQ(kernelInterruptQueue(TIME_MR_IRQ), TIME_MR_QUEUE);
  EXPECT_EQ(tsyn_irqEnable() & 2u, 2u);
  EXPECT_EQ(tsyn_raiseMasterInterrupt(), 0);
  uint32_t word = 1;
  EXPECT_EQ(msgQReceive(q, reinterpret_cast<char*>(&word), sizeof word, NO_WAIT), 4);
  EXPECT_EQ(tsyn_irqStatus(), 0u) << "acknowledged";
  msgQClose(q);
}

}  // namespace
