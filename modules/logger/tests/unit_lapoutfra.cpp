// Lap, outing and fragment counters on a fresh NV medium and empty drives: start,
// name probing, triggers, name generation, the mirror signals and the shell commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modules/logger/tests/logger_test_env.h"
#include "modules/meas/seram.h"

namespace {

using loggertest::freshStart;
using loggertest::lastLine;
using loggertest::touch;

LapOutFraState_t state() {
  LapOutFraState_t st{};
  LapOutFra_getState(&st);
  return st;
}

void storeCounters(uint16_t lap, uint16_t outing, uint16_t fragment, int absLap) {
  uint16_t e0[3] = {fragment, outing, lap};
  ASSERT_EQ(nvram_dbs_write(nvram_LapOutFra_Elem.id, 0, e0, sizeof(e0)), 6);
  if (absLap >= 0) {
    uint16_t a = (uint16_t)absLap;
    ASSERT_EQ(nvram_dbs_write(nvram_LapOutFra_AbsLapCnt.id, 0, &a, 2), 2);
  }
}

// What start-up does: load, then validate with the stored lap and outing; the name
// the start logs.
std::string startUp() {
  EXPECT_EQ(LapOutFra_init(), 0);
  LapOutFraState_t st = state();
  LapOutFra_initLapOutCnt(st.lap, st.outing);
  std::string line = lastLine(logtapDrain(), "LapOutFra_initLapOutCnt(): Starting with file: ");
  return line.empty() ? "" : line.substr(line.find("file: ") + 6);
}

class LapOutFra : public ::testing::Test {
 protected:
  void SetUp() override { freshStart(); }
};

TEST_F(LapOutFra, EveryStartBeginsANewAbsoluteLap) {
  EXPECT_EQ(startUp(), "A0101000.001");
  LapOutFraState_t st = state();
  EXPECT_EQ(st.valid, 1);
  EXPECT_EQ(st.absLap, 0);
  loggertest::restartProcess();
  EXPECT_EQ(startUp(), "A0101000.101");
  uint16_t a = 0;
  ASSERT_EQ(nvram_dbs_read(nvram_LapOutFra_AbsLapCnt.id, 0, &a, 2), 2);
  EXPECT_EQ(a, 1);
}

TEST_F(LapOutFra, StartSkipsNamesOnTheDrivesOfBothKinds) {
  storeCounters(1, 1, 1, 0);
  for (const char* n : {"A0101000.101", "A0101000.102", "A0101000.103"}) touch(std::string("meas:/") + n);
  loggertest::restartProcess();
  EXPECT_EQ(startUp(), "A0101000.104");
  // a kind-2 file on its target (the shared "meas:") takes the name too
  loggertest::restartProcess();
  storeCounters(1, 1, 1, 0);
  touch("meas:/B0101000.104");
  loggertest::restartProcess();
  EXPECT_EQ(startUp(), "A0101000.105");
  EXPECT_EQ(state().fragment, 5);
}

TEST_F(LapOutFra, OwnSecondPartitionIsProbedWhenConfigured) {
  seramDataPage.LOGGING2_TARGET_PARTITION = 1;
  cfg_meas_setPartition();
  EXPECT_STREQ(cfg_meas_getTargetPartition(2), "meas2:");
  RtosDriveState meas2;
  ASSERT_EQ(rtosDriveGet("meas2:", &meas2), 0);
  meas2.present = 1;
  ASSERT_EQ(rtosDriveSet("meas2:", &meas2), 0);
  touch("meas2:/B0101000.001");
  touch("meas:/B0101000.002");  // not kind 2's drive now: ignored
  storeCounters(1, 1, 1, 0xFFFF);  // the start wraps it to absolute lap 0
  loggertest::restartProcess();
  std::string name = startUp();
  seramDataPage.LOGGING2_TARGET_PARTITION = 0;
  cfg_meas_setPartition();
  EXPECT_EQ(name, "A0101000.002");
  EXPECT_STREQ(cfg_meas_getTargetPartition(2), "meas:");
}

TEST_F(LapOutFra, LostAbsoluteLapRestartsAboveTheNamesOnTheDrives) {
  for (const char* n : {"A0101000.001", "A0101000.002", "A0101000.003"}) touch(std::string("meas:/") + n);
  EXPECT_EQ(startUp(), "A0101000.101");
  uint16_t a = 0;
  ASSERT_EQ(nvram_dbs_read(nvram_LapOutFra_AbsLapCnt.id, 0, &a, 2), 2);
  EXPECT_EQ(a, 1);
  // the highest absolute lap of any 'A' or 'B' name counts, other names do not
  freshStart();
  touch("meas:/B0203abc.d07");
  touch("meas:/A0101fff.f01x");
  touch("meas:/notes.txt");
  EXPECT_EQ(LapOutFra_init(), 0);
  EXPECT_EQ(state().absLap, 0xABCD + 1);
}

TEST_F(LapOutFra, CounterOperations) {
  ASSERT_EQ(LapOutFra_init(), 0);
  LapOutFra_initLapOutCnt(1, 1);
  // unchanged lap and outing keep absolute lap and fragment
  LapOutFra_setFragmentTrig(5);
  LapOutFra_setFragmentTrig(6);
  LapOutFraState_t before = state();
  ASSERT_EQ(before.fragment, 3);
  LapOutFra_initLapOutCnt(1, 1);
  LapOutFraState_t st = state();
  EXPECT_EQ(st.absLap, before.absLap);
  EXPECT_EQ(st.fragment, 3);
  // a change raises the absolute lap, restarts the fragment and empties the lap stack
  sb_lapstack_add_entry(1, 1, 1.0f);
  LapOutFra_initLapOutCnt(2, 1);
  st = state();
  EXPECT_EQ(st.absLap, before.absLap + 1);
  EXPECT_EQ(st.fragment, 1);
  tLapStack ls;
  sb_lapstack_snapshot(&ls);
  EXPECT_EQ(ls.completed, 0);
  // a lap trigger always raises the absolute lap; only a new outing empties the stack
  sb_lapstack_add_entry(2, 1, 1.0f);
  LapOutFra_setLapOutCnt(2, 1, 1234);
  st = state();
  EXPECT_EQ(st.absLap, before.absLap + 2);
  EXPECT_EQ(st.trigTimeStamp, 1234u);
  EXPECT_EQ(LapOutFra_getTimeStamp(), 1234u);
  sb_lapstack_snapshot(&ls);
  EXPECT_EQ(ls.completed, 1);
  LapOutFra_setLapOutCnt(1, 2, 1300);
  sb_lapstack_snapshot(&ls);
  EXPECT_EQ(ls.completed, 0);
  EXPECT_EQ(state().outing, 2);
  // fragment 255 moves on to the next absolute lap
  uint16_t abs0 = state().absLap;
  for (int i = 0; i < 254; i++) LapOutFra_setFragmentTrig(2000);
  EXPECT_EQ(state().fragment, 255);
  LapOutFra_setFragmentTrig(2001);
  st = state();
  EXPECT_EQ(st.fragment, 1);
  EXPECT_EQ(st.absLap, abs0 + 1);
  EXPECT_EQ(seramSignalPage.abslap, abs0 + 1);
  EXPECT_EQ(seramSignalPage.fractr, 1);
  // persisted: fragment, outing, lap and the absolute lap
  uint16_t e0[3], a;
  ASSERT_EQ(nvram_dbs_read(nvram_LapOutFra_Elem.id, 0, e0, 6), 6);
  ASSERT_EQ(nvram_dbs_read(nvram_LapOutFra_AbsLapCnt.id, 0, &a, 2), 2);
  EXPECT_EQ(e0[0], 1);
  EXPECT_EQ(e0[1], 2);
  EXPECT_EQ(e0[2], 1);
  EXPECT_EQ(a, abs0 + 1);
}

TEST_F(LapOutFra, SignalsShowTheLowBits) {
  ASSERT_EQ(LapOutFra_init(), 0);
  LapOutFra_setLapOutCnt(300, 257, 1);
  EXPECT_EQ(seramSignalPage.lapctr, 44);
  EXPECT_EQ(seramSignalPage.outctr, 1);
  EXPECT_EQ(seramSignalPage.fractr, 1);
  EXPECT_EQ(seramSignalPage.abslap, state().absLap);
}

TEST_F(LapOutFra, TriggerBeforeInitChangesNothing) {
  LapOutFra_setLapOutCnt(5, 5, 1);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "LapOutFra_setLapOutCnt() semTake error: semID invalid (comint before init?)"), 1);
  EXPECT_EQ(state().lap, 0);
  EXPECT_EQ(LapOutFra_isValid(), 0);
}

TEST_F(LapOutFra, FailedNvWriteIsLogged) {
  ASSERT_EQ(LapOutFra_init(), 0);
  rtosFailPointArm("syscall.2692", -1);
  LapOutFra_setFragmentTrig(1);
  rtosFailPointClear();
  auto recs = logtapDrain();
  EXPECT_GE(logtapCount(recs, "nvram_dbs_write of element"), 1);
}

TEST(LapOutFraNames, Generation) {
  struct Case {
    uint32_t size;
    uint8_t kind, outing, lap, fragment;
    uint16_t absLap;
    bool nullBuffer;
    int result;
    const char* name;     // null: not compared
    const char* message;  // null: none
  } cases[] = {
      {64, 0, 1, 2, 1, 0x123, false, 12, "A0102012.301", nullptr},
      {64, 2, 0xAB, 0xCD, 0xEF, 0xFFFF, false, 12, "Babcdfff.fef", nullptr},
      {13, 0, 1, 1, 1, 0, false, 12, "A0101000.001", nullptr},
      {64, 1, 1, 1, 1, 0, false, -1, "", nullptr},
      {12, 0, 1, 2, 1, 0x123, false, 11, "A0102012.30",
       "LapOutFra_genFilename() insufficient space in filename output buffer - filename corrupt"},
      {64, 0, 1, 1, 1, 0, true, -1, nullptr, "LapOutFra_genFilename() illegal argument: buffer 0, size 64, idx 0"},
      {0, 0, 1, 1, 1, 0, false, -1, nullptr, "LapOutFra_genFilename() illegal argument: buffer 1, size 0, idx 0"},
      {64, 3, 1, 1, 1, 0, false, -1, nullptr, "LapOutFra_genFilename() illegal argument: buffer 1, size 64, idx 3"},
  };
  logtapInit();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.kind));
    logtapDrain();
    char buf[64];
    memset(buf, 'x', sizeof buf);
    int r = LapOutFra_genFilenameAbsLap(c.nullBuffer ? nullptr : buf, c.size, c.kind, c.outing, c.lap, c.fragment,
                                        c.absLap);
    EXPECT_EQ(r, c.result);
    if (c.name) {
      EXPECT_STREQ(buf, c.name);
    }
    auto recs = logtapDrain();
    if (c.message) {
      EXPECT_EQ(logtapCount(recs, c.message), 1);
    } else {
      EXPECT_TRUE(recs.empty());
    }
  }
}

}  // namespace
