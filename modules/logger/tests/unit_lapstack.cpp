// Lap stack: entry coding, the ring in a status-block section, the repair of an
// interrupted entry, the size limit and the power-down copy, on a fresh NV medium.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "modules/logger/tests/logger_test_env.h"

namespace {

using loggertest::freshStart;

// Feeds laps into the history and compares what three views of it show: the section bytes from
// sb_lapstack_get, the RAM snapshot and the two NV elements. Each test begins with an empty medium
// and fresh RAM state; a restart in between resets the RAM state alone, so later results must come
// from NV. The started and completed counters tie the tests together: they are equal when every
// entry was finished, and a difference is what sb_lapstack_check_read repairs or answers by
// emptying the history.
class LapStack : public ::testing::Test {
 protected:
  void SetUp() override { freshStart(); }
  // Trims the buffer to the returned length, so comparing the vector checks the length as well as
  // the bytes; a negative result gives an empty vector. The default room holds a full ring, which
  // takes 2 + 6 * 256 = 1538 bytes.
  static std::vector<uint8_t> section(int room = 2000) {
    std::vector<uint8_t> out((size_t)std::max(room, 0) + 8, 0xEE);
    int n = sb_lapstack_get(out.data(), room);
    out.resize((size_t)std::max(n, 0));
    return out;
  }
  // Changes the counters in NV only. The module still works with its RAM state afterwards, so a
  // caller has to restart the process before the check can meet them.
  static void storeCounters(uint16_t started, uint16_t completed) {
    uint16_t c[2] = {started, completed};
    ASSERT_EQ(nvram_dbs_write(nvram_lapStackCnt.id, 0, c, sizeof(c)), 4);
  }
};

TEST_F(LapStack, EntryCoding) {
  // Times count hundredths of a second: 8345 is 1 min 23 s 45, stored as 0x01, 0x17, 0x2D. The
  // value is kept in hundredths too, so 1.234 becomes 123, and negative values and NaN become 0.
  // Lap 300 leaves its low byte, 44.
  struct Case {
    uint32_t lap, t;
    float v;
    uint8_t b0, b1, b2, b3;
    uint16_t value;
  } cases[] = {
      {3, 8345, 1.234f, 0x03, 0x01, 0x17, 0x2D, 123},
      {300, 0, 1.25f, 44, 0, 0, 0, 125},
      {1, 99, -2.5f, 1, 0, 0, 99, 0},
      {2, 100 * 60 * 300, 0.0f, 2, 44, 0, 0, 0},           // 300 minutes: low 8 bits
      {4, 1, 700.0f, 4, 0, 0, 1, (uint16_t)70000u},         // low 16 bits of 70000
      {5, 1, std::numeric_limits<float>::quiet_NaN(), 5, 0, 0, 1, 0},
      {6, 1, -1e30f, 6, 0, 0, 1, 0},
      {7, 1, 1e30f, 7, 0, 0, 1, 0xFFFF},                   // too large for 32 bits
      {8, 1, std::numeric_limits<float>::infinity(), 8, 0, 0, 1, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lap);
    uint8_t e[6];
    sb_lapstack_build_entry(c.lap, c.t, c.v, e);
    EXPECT_EQ(e[0], c.b0);
    EXPECT_EQ(e[1], c.b1);
    EXPECT_EQ(e[2], c.b2);
    EXPECT_EQ(e[3], c.b3);
    uint16_t w;
    memcpy(&w, e + 4, 2);
    EXPECT_EQ(w, c.value);
  }
}

TEST_F(LapStack, SectionCarriesEntriesBigEndianAndIsPersistent) {
  sb_lapstack_add_entry(3, 8345, 1.234f);
  std::vector<uint8_t> s = section();
  // The first two bytes are the number of entries; the value 123 follows its entry's four single
  // bytes as 0x00, 0x7B.
  ASSERT_EQ(s, (std::vector<uint8_t>{0x00, 0x01, 0x03, 0x01, 0x17, 0x2D, 0x00, 0x7B}));
  // NV holds the processor's byte order and the counters
  uint8_t e[6];
  ASSERT_EQ(nvram_dbs_read(nvram_lapStack.id, 0, e, 6), 6);
  EXPECT_EQ(e[4], 0x7B);
  EXPECT_EQ(e[5], 0x00);
  uint16_t c[2];
  ASSERT_EQ(nvram_dbs_read(nvram_lapStackCnt.id, 0, c, 4), 4);
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ(c[1], 1);
  // a new process reads the same history back
  loggertest::restartProcess();
  EXPECT_EQ(section(), s);
}

TEST_F(LapStack, RingKeepsTheLast256OldestFirst) {
  for (uint32_t lap = 1; lap <= 300; lap++) sb_lapstack_add_entry(lap, lap, 0.0f);
  std::vector<uint8_t> s = section(2 + 6 * 256 + 2);
  ASSERT_EQ(s.size(), 2u + 6u * 256u);
  EXPECT_EQ(s[0] * 256 + s[1], 256);
  // Of 300 laps the first 44 are overwritten. The cast follows the one-byte lap number: at i = 211
  // the lap is 256 and the stored byte 0.
  for (int i = 0; i < 256; i++) EXPECT_EQ(s[2 + 6 * i], (uint8_t)(45 + i)) << i;
  tLapStack st;
  sb_lapstack_snapshot(&st);
  EXPECT_EQ(st.started, 300);
  EXPECT_EQ(st.entries[43][0], 44);  // lap 300 in slot 43, the oldest (lap 45) in slot 44
  EXPECT_EQ(st.entries[44][0], 45);
}

TEST_F(LapStack, RoomLimitsTheCopy) {
  std::vector<uint8_t> buf(64, 0xEE);
  EXPECT_EQ(sb_lapstack_get(buf.data(), 1), 0);
  EXPECT_EQ(buf[0], 0xEE);
  for (uint32_t lap = 1; lap <= 3; lap++) sb_lapstack_add_entry(lap, 0, 0.0f);
  logtapDrain();
  // The 14 bytes are the count and two whole entries, 2 + 2 * 6; the count in the section is
  // lowered to match, so a reader never expects the third.
  EXPECT_EQ(sb_lapstack_get(buf.data(), 20), 14);
  EXPECT_EQ(buf[1], 2);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "sb_lapstack_get(): canceled copy of LapStack to SB. Size error. alloc. remsize: 18, "
                              "size: 20 "),
            1);
}

TEST_F(LapStack, CheckRepairsOrEmptiesTheHistory) {
  struct Case {
    uint16_t started, completed;
    const char* message;
    uint16_t kept;  // entries after the check
  } cases[] = {
      {10, 9, "sb_lapstack_check_read: last entry not written correctly, deleting last entry", 9},
      {12, 9, "sb_lapstack_check_read: lapstack corrupt, deleting...", 0},
      {9, 10, "sb_lapstack_check_read: lapstack corrupt, deleting...", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started);
    freshStart();
    for (uint32_t lap = 1; lap <= 9; lap++) sb_lapstack_add_entry(lap, 0, 0.0f);
    storeCounters(c.started, c.completed);
    // Without the restart the check would see the RAM counters of the nine real entries instead of
    // the stored ones.
    loggertest::restartProcess();
    sb_lapstack_check_read();
    auto recs = logtapDrain();
    EXPECT_EQ(logtapCount(recs, c.message), 1);
    std::vector<uint8_t> s = section();
    EXPECT_EQ(s[1], c.kept);
    sb_lapstack_add_entry(77, 0, 0.0f);
    tLapStack st;
    sb_lapstack_snapshot(&st);
    // The kept count serves as slot index because the ring has not wrapped: after the repair of
    // 10/9 lap 77 goes to slot 9, after an emptied history to slot 0.
    EXPECT_EQ(st.entries[c.kept][0], 77);  // the next entry takes the freed slot
    EXPECT_EQ(st.completed, c.kept + 1);
  }
}

TEST_F(LapStack, UnreadableNvStartsEmpty) {
  // a fresh medium holds no valid counters: the first check initialises the history
  sb_lapstack_check_read();
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "sb_lapstack_check_read: error reading lapstack entry"), 1);
  // Filled with 9 so that the zeros below can only come from NV.
  uint16_t c[2] = {9, 9};
  ASSERT_EQ(nvram_dbs_read(nvram_lapStackCnt.id, 0, c, 4), 4);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], 0);
  EXPECT_EQ(section(), (std::vector<uint8_t>{0, 0}));
}

TEST_F(LapStack, PowerDownKeepsTheEndingOutingOnce) {
  sb_lapstack_add_entry(1, 100, 0.0f);
  sb_lapstack_add_entry(2, 200, 0.0f);
  sb_lapstack_reset_history();  // before the power-down: simply emptied
  EXPECT_EQ(section()[1], 0);
  sb_lapstack_add_entry(5, 100, 0.0f);
  sb_lapstack_power_down();
  // From here the section shows the frozen copy, and the later reset must not replace it with laps
  // 6 and 7.
  sb_lapstack_reset_history();  // frozen copy of the one entry
  sb_lapstack_add_entry(6, 100, 0.0f);
  sb_lapstack_add_entry(7, 100, 0.0f);
  sb_lapstack_reset_history();
  std::vector<uint8_t> s = section();
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[2], 5);
  tLapStack st;
  sb_lapstack_snapshot(&st);
  EXPECT_EQ(st.completed, 0);  // the live history is empty all the same
}

TEST_F(LapStack, ConcurrentAddsAndResetsStayConsistent) {
  std::thread a([] {
    for (uint32_t i = 0; i < 60; i++) sb_lapstack_add_entry(i, i, 1.0f);
  });
  std::thread b([] {
    for (uint32_t i = 0; i < 60; i++) sb_lapstack_add_entry(100 + i, i, 2.0f);
  });
  std::thread r([] {
    for (int i = 0; i < 5; i++) sb_lapstack_reset_history();
  });
  a.join();
  b.join();
  r.join();
  logtapDrain();
  sb_lapstack_check_read();
  auto recs = logtapDrain();
  // How many entries survive depends on how the threads interleave, so only the agreement of the
  // counters is tested. The drain before the check keeps messages of the threads out of this
  // count.
  EXPECT_EQ(logtapCount(recs, "sb_lapstack_check_read"), 0);
  tLapStack st;
  sb_lapstack_snapshot(&st);
  EXPECT_EQ(st.started, st.completed);
}

}  // namespace
