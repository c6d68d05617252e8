// Data and condition fifos: time-stamp rules, latency alignment, full fifos and load
// signals, rate reduction by a condition, the depth rule, the 2^32 wrap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "modules/logger/fifo/meas_fifo.h"
#include "modules/meas/seram.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"

namespace {

std::vector<uint8_t> rec(uint32_t t, const std::vector<uint32_t>& vals, const std::vector<uint8_t>& sizes) {
  std::vector<uint8_t> r = {(uint8_t)(t >> 24), (uint8_t)(t >> 16), (uint8_t)(t >> 8), (uint8_t)t};
  for (size_t c = 0; c < vals.size(); c++)
    for (uint8_t b = 0; b < sizes[c]; b++) r.push_back((uint8_t)(vals[c] >> (8 * b)));
  return r;
}

uint32_t be32(const uint8_t* p) { return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]; }

struct Fifo : ::testing::Test {
  void SetUp() override {
    logtapInit();
    fifo_data_release_all();
    fifo_condition_release_all();
    fifo_condition_init();
    fifo_data_time_resync(0);
    seramDataPage.DATADELAY = 300;
    seramActivePage().MEAS_APP_DEBUG = 0;
    app_pid = 0x26;
    logtapDrain();
  }
  void TearDown() override {
    fifo_data_release_all();
    fifo_condition_release_all();
  }
  static fifo_data_request_t req(uint16_t n, uint16_t raster, std::vector<uint8_t> sizes, std::vector<uint16_t> lat = {},
                                 uint16_t divF = 1, uint16_t divT = 1, uint8_t cond = 0) {
    fifo_data_request_t r{};
    r.fifoNum = n;
    r.chanCount = (uint16_t)sizes.size();
    for (size_t c = 0; c < sizes.size(); c++) {
      r.elemSize[c] = sizes[c];
      r.latency[c] = c < lat.size() ? lat[c] : 0;
    }
    r.rasterIndex = raster;
    r.divFalse = divF;
    r.divTrue = divT;
    r.condNum = cond;
    r.pid = 0x26;
    r.blkNum = 7;
    return r;
  }
  static void setNow(uint32_t t) {
    fifo_data_set_curr_ts(t);
    fifo_cond_set_curr_ts(t);
  }
  // Every record the fifo gives now: (time stamp, first channel's u32 value or -1).
  static std::vector<std::pair<uint32_t, std::vector<uint8_t>>> drain(uint16_t n) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    uint8_t buf[4100];
    for (;;) {
      int r = fifo_data_get(n, buf, sizeof buf, 0, nullptr);
      if (r <= 0) break;
      out.emplace_back(be32(buf), std::vector<uint8_t>(buf + 4, buf + r));
    }
    return out;
  }
  static void putCond(uint8_t n, uint32_t t, uint8_t v) {
    uint8_t r[5] = {(uint8_t)(t >> 24), (uint8_t)(t >> 16), (uint8_t)(t >> 8), (uint8_t)t, v};
    ASSERT_EQ(fifo_condition_put(n, r), 0);
  }
  static fifo_cond_request_t condReq(uint8_t n, uint16_t marginMs) {
    fifo_cond_request_t c{};
    c.condNum = n;
    c.valueSize = 1;
    c.rasterIndex = 2;
    c.pid = 0x26;
    c.blkNum = 3;
    c.marginMs = marginMs;
    return c;
  }
};

// Base times: an ordinary one and one just before the 32-bit wrap.
const uint32_t kBases[] = {1000000u, 0xFFFFF000u};

TEST_F(Fifo, FutureLimitEqualStampsAndOrderAcrossTheWrap) {
  for (uint32_t base : kBases) {
    SCOPED_TRACE(base);
    for (int latency = 0; latency <= 1; latency++) {
      SCOPED_TRACE(latency);
      fifo_data_release_all();
      auto r = req(1, 3, {4, 2}, latency ? std::vector<uint16_t>{0, 1} : std::vector<uint16_t>{});
      ASSERT_EQ(fifo_data_request(&r), 0);
      setNow(base);
      // 1001 ticks ahead is refused and counted.
      EXPECT_EQ(fifo_data_put(1, rec(base + 1001, {1, 1}, {4, 2}).data()), MF_ERR_TS_INVALID);
      // A regular grid from before the wrap to after it.
      setNow(base + 5000);
      for (uint32_t k = 0; k < 41; k++)
        ASSERT_EQ(fifo_data_put(1, rec(base - 2000 + k * 100, {k, k}, {4, 2}).data()), 0);
      // Exactly 1000 ticks ahead is accepted.
      setNow(base + 1100);
      EXPECT_EQ(fifo_data_put(1, rec(base + 2100, {41, 41}, {4, 2}).data()), 0);
      logtapDrain();
      // The same time stamp again: dropped with 0; only latency mode counts it.
      EXPECT_EQ(fifo_data_put(1, rec(base + 2100, {99, 99}, {4, 2}).data()), 0);
      auto logs = logtapDrain();
      EXPECT_EQ(logtapCount(logs, "TS-Err BLK #7, Fifo #1"), latency) << "equal stamp";
      setNow(base + 5000);
      auto got = drain(1);
      size_t expect = latency ? 41 : 42;  // the newest record waits for its delayed value
      ASSERT_EQ(got.size(), expect);
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].first, base - 2000 + (uint32_t)i * 100);
        uint32_t v;
        memcpy(&v, got[i].second.data(), 4);
        EXPECT_EQ(v, i);
      }
      meas_fifo_data_syslog();
      logs = logtapDrain();
      std::string line = "TS ErrCnt " + std::to_string(1 + latency);
      EXPECT_EQ(logtapCount(logs, line), 1) << line;
    }
  }
}

// A producer moves the current time on to when its slot arrives, so a storing step that
// runs late refuses none of them; an older time never moves it back.
TEST_F(Fifo, ArrivingSlotsMoveTheCurrentTimeOnlyForward) {
  for (uint32_t base : kBases) {
    SCOPED_TRACE(base);
    fifo_data_release_all();
    auto r = req(1, 3, {4});
    ASSERT_EQ(fifo_data_request(&r), 0);
    setNow(base);  // the step's time; it then runs late
    fifo_data_advance_curr_ts(base + 2000);
    EXPECT_EQ(fifo_data_put(1, rec(base + 2500, {1}, {4}).data()), 0) << "within 1000 ticks of the arrival";
    fifo_data_advance_curr_ts(base + 500);
    EXPECT_EQ(fifo_data_put(1, rec(base + 3000, {2}, {4}).data()), 0);
    EXPECT_EQ(fifo_data_put(1, rec(base + 3001, {3}, {4}).data()), MF_ERR_TS_INVALID) << "not moved back";
    setNow(base + 5000);
    EXPECT_EQ(drain(1).size(), 2u);
  }
}

TEST_F(Fifo, LatentChannelsLineUpAndAGapEmptiesWaitingSlots) {
  for (uint32_t base : kBases) {
    SCOPED_TRACE(base);
    fifo_data_release_all();
    // Channel 0 is current, channel 1 arrives two slots late, channel 2 one slot late.
    auto r = req(2, 3, {4, 4, 4}, {0, 2, 1});
    ASSERT_EQ(fifo_data_request(&r), 0);
    setNow(base + 100000);
    // Record k carries channel 0 of time k, channel 1 of time k-2, channel 2 of k-1.
    for (uint32_t k = 0; k < 10; k++)
      ASSERT_EQ(fifo_data_put(2, rec(base + k * 100, {k, k - 2, k - 1}, {4, 4, 4}).data()), 0);
    auto got = drain(2);
    ASSERT_EQ(got.size(), 8u);  // the last two still wait for channel 1
    for (uint32_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].first, base + i * 100);
      uint32_t v[3];
      memcpy(v, got[i].second.data(), 12);
      EXPECT_EQ(v[0], i);
      EXPECT_EQ(v[1], i);
      EXPECT_EQ(v[2], i);
    }
    // A gap of one period: the two waiting slots never get their values and go.
    for (uint32_t k = 11; k < 16; k++)
      ASSERT_EQ(fifo_data_put(2, rec(base + k * 100, {k, k - 2, k - 1}, {4, 4, 4}).data()), 0);
    got = drain(2);
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].first, base + (11 + i) * 100);
      uint32_t v[3];
      memcpy(v, got[i].second.data(), 12);
      EXPECT_EQ(v[0], 11 + i);
      EXPECT_EQ(v[1], 11 + i);
      EXPECT_EQ(v[2], 11 + i);
    }
  }
}

TEST_F(Fifo, FullFifoRefusesCountsAndShowsFullLoad) {
  meas_fifo_data_init_load_vars();
  auto r = req(3, 9, {2});  // 1 s raster: 32 slots ((0 | 15) x 2 + 2)
  ASSERT_EQ(fifo_data_request(&r), 0);
  uint32_t count = 0, slots = 0;
  ASSERT_TRUE(fifo_data_fill(3, &count, &slots));
  ASSERT_EQ(slots, 32u);
  setNow(0x7FFFFFF0u);
  for (uint32_t k = 0; k < 32; k++)
    ASSERT_EQ(fifo_data_put(3, rec(0x7FFFFFF0u - 320000 + k * 10000, {k}, {2}).data()), 0);
  EXPECT_EQ(fifo_data_put(3, rec(0x7FFFFFF0u, {8}, {2}).data()), MF_ERR_FULL);
  EXPECT_EQ(fifo_data_put(3, rec(0x7FFFFFF0u, {8}, {2}).data()), MF_ERR_FULL);
  meas_fifo_data_update_load_vars();
  EXPECT_EQ(seramSignalPage.fifo_full_ctr, 2);
  EXPECT_EQ(seramSignalPage.fifo_load_max_R1s, 100);
  EXPECT_EQ(seramSignalPage.fifo_load_max_R10ms, 0);
  // A raster without puts keeps its published value; a new maximum replaces it.
  ASSERT_EQ(drain(3).size(), 32u);
  ASSERT_EQ(fifo_data_put(3, rec(0x7FFFFFF0u, {8}, {2}).data()), 0);
  meas_fifo_data_update_load_vars();
  EXPECT_EQ(seramSignalPage.fifo_load_max_R1s, 3);
  meas_fifo_data_init_load_vars();
  EXPECT_EQ(seramSignalPage.fifo_full_ctr, 0);
  EXPECT_EQ(seramSignalPage.fifo_load_max_R1s, 0);
}

TEST_F(Fifo, DepthRule) {
  struct Case {
    uint16_t raster;
    uint16_t latency;
    uint16_t dataDelay;
    uint16_t divF, divT;
    int result;
    uint32_t slots;
    int warnings;
  } cases[] = {
      {3, 0, 300, 1, 1, 0, 256, 0},        // 4 x 64
      {3, 100, 300, 1, 1, 0, 256, 0},      // (100|15) x 2 + 2 = 224 < 256
      {3, 200, 300, 1, 1, 0, 416, 0},      // (200|15) x 2 + 2 = 416
      {9, 0, 300, 1, 1, 0, 32, 0},         // (0|15) x 2 + 2 = 32 > 4 x 2
      {9, 0, 20000, 1, 1, 0, 64, 3},       // 10000 x 32 < 2 x 200000: doubled once
      {12, 0, 16000, 1, 1, 0, 32, 0},      // lap lists count 1 s per slot: 320000 = 2 x 160000
      {10, 0, 300, 1, 1, 0, 2048, 0},      // sync list: 1 ms per slot
      {0, 0, 65535, 1, 1, MF_ERR_MEM_ALLOC, 0, 2},  // the depth would pass 65535 slots
      {3, 0, 300, 0, 0, MF_ERR_RASTER, 0, 0},       // no period at all
      {13, 0, 300, 1, 1, MF_ERR_RASTER, 0, 0},
      {11, 3, 300, 1, 1, MF_ERR_RASTER, 0, 0},      // lap lists take no latency
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "raster " << c.raster << " latency " << c.latency << " delay " << c.dataDelay);
    fifo_data_release_all();
    seramDataPage.DATADELAY = c.dataDelay;
    logtapDrain();
    auto r = req(4, c.raster, {4}, {c.latency}, c.divF, c.divT);
    EXPECT_EQ(fifo_data_request(&r), c.result);
    uint32_t slots = 0;
    EXPECT_EQ(fifo_data_fill(4, nullptr, &slots), c.result == 0);
    EXPECT_EQ(slots, c.slots);
    auto logs = logtapDrain();
    int w = logtapCount(logs, "was not deep enough for Laptrigger delay") + logtapCount(logs, "Old depth:") +
            logtapCount(logs, "New depth:");
    EXPECT_EQ(w, c.warnings);
  }
  seramDataPage.DATADELAY = 300;
  // In use, bad element size, a request without channels (creates nothing).
  auto r = req(5, 3, {4});
  ASSERT_EQ(fifo_data_request(&r), 0);
  EXPECT_EQ(fifo_data_request(&r), MF_ERR_FIFO_IN_USE);
  auto bad = req(6, 3, {3});
  EXPECT_EQ(fifo_data_request(&bad), MF_ERR_TYPE);
  auto none = req(6, 3, {});
  EXPECT_EQ(fifo_data_request(&none), 0);
  EXPECT_EQ(fifo_data_record_size(6), 0u);
  EXPECT_EQ(fifo_data_release(6), MF_ERR_NOT_ALLOCATED);
  EXPECT_EQ(fifo_data_release(5), 0);
  EXPECT_EQ(fifo_data_put(5, rec(1, {1}, {4}).data()), MF_ERR_FIFO_INVALID);
}

TEST_F(Fifo, SubMillisecondRecordsAndDestinationSize) {
  // 10 us raster: 20 samples of each value per slot.
  auto r = req(8, 16, {2, 4});
  ASSERT_EQ(fifo_data_request(&r), 0);
  ASSERT_EQ(fifo_data_record_size(8), 4u + 20 * 2 + 20 * 4);
  std::vector<uint8_t> in = {0, 0, 0x10, 0};
  for (int i = 0; i < 120; i++) in.push_back((uint8_t)i);
  setNow(0x2000);
  ASSERT_EQ(fifo_data_put(8, in.data()), 0);
  uint8_t small[100];
  EXPECT_EQ(fifo_data_get(8, small, sizeof small, 0, nullptr), MF_ERR_MEM_DEST);
  EXPECT_EQ(fifo_data_get(8, nullptr, 0, 0, nullptr), MF_ERR_MEM_DEST);
  uint8_t big[4100];
  uint32_t t = 0;
  ASSERT_EQ(fifo_data_get(8, big, sizeof big, 0, &t), 124);
  EXPECT_EQ(t, 0x1000u);
  EXPECT_EQ(0, memcmp(big, in.data(), 124));
}

TEST_F(Fifo, DataDelayAndDataAheadOfLocalTime) {
  auto r = req(9, 3, {1});
  ASSERT_EQ(fifo_data_request(&r), 0);
  setNow(0xFFFFFF00u);
  ASSERT_EQ(fifo_data_put(9, rec(0xFFFFFF00u, {1}, {1}).data()), 0);
  uint8_t buf[16];
  EXPECT_EQ(fifo_data_get(9, buf, sizeof buf, 1, nullptr), MF_ERR_NOT_DUE);  // younger than 300 ms
  setNow(0xFFFFFF00u + 3000);
  EXPECT_EQ(fifo_data_get(9, buf, sizeof buf, 1, nullptr), MF_ERR_NOT_DUE);  // at the delay
  setNow(0xFFFFFF00u + 3001);
  EXPECT_EQ(fifo_data_get(9, buf, sizeof buf, 1, nullptr), 5);
  // A record newer than the local time waits, with a line unless the clock resynced.
  ASSERT_EQ(fifo_data_put(9, rec(0xFFFFFF00u + 3500, {2}, {1}).data()), 0);
  logtapDrain();
  EXPECT_EQ(fifo_data_get(9, buf, sizeof buf, 0, nullptr), MF_ERR_NOT_DUE);
  EXPECT_EQ(logtapCount(logtapDrain(), "Localtime is older than datatime BLK #7, Fifo #9!"), 1);
  fifo_data_time_resync(1);
  EXPECT_EQ(fifo_data_get(9, buf, sizeof buf, 0, nullptr), MF_ERR_NOT_DUE);
  EXPECT_EQ(logtapCount(logtapDrain(), "Localtime is older"), 0);
  EXPECT_EQ(fifo_data_get(9, buf, sizeof buf, 0, nullptr), MF_ERR_NOT_DUE);
  setNow(0xFFFFFF00u + 3500);
  EXPECT_EQ(fifo_data_get(9, buf, sizeof buf, 0, nullptr), 5);
  EXPECT_EQ(fifo_data_get(9, buf, sizeof buf, 0, nullptr), MF_ERR_NOTHING);
}

// Data on 10 ms, fast (divisor 1) while the condition is true and off while false.
TEST_F(Fifo, ConditionGatesRecordsAtTheirOwnTime) {
  for (uint16_t margin : {0, 20}) {
    SCOPED_TRACE(margin);
    fifo_data_release_all();
    fifo_condition_release_all();
    auto c = condReq(5, margin);
    ASSERT_EQ(fifo_condition_request(&c), 0);
    auto r = req(10, 3, {4}, {}, 0, 1, 6);
    ASSERT_EQ(fifo_data_request(&r), 0);
    const uint32_t t0 = 1000000, flip = t0 + 5000;
    setNow(t0 + 20000);
    // Condition false until `flip`, then true, every 5 ms.
    for (uint32_t t = t0; t < t0 + 10000; t += 50) putCond(5, t, t >= flip ? 1 : 0);
    for (uint32_t k = 0; k < 100; k++) ASSERT_EQ(fifo_data_put(10, rec(t0 + k * 100, {k}, {4}).data()), 0);
    auto got = drain(10);
    // Without a margin exactly the true half is stored; with 20 ms (200 + 200 ticks
    // for this node) the uncertain stretch before the flip counts as true as well.
    uint32_t first = margin == 0 ? flip : flip - 400;
    ASSERT_EQ(got.size(), (t0 + 10000 - first) / 100);
    EXPECT_EQ(got.front().first, first);
    EXPECT_EQ(fifo_condition_check(5, flip - 400), margin == 0 ? 0 : 2);
    EXPECT_EQ(fifo_condition_check(5, flip - 450), 0);
    EXPECT_EQ(fifo_condition_check(5, flip + 20), 1);
  }
}

TEST_F(Fifo, UnknownAndStaleConditions) {
  auto c = condReq(7, 0);
  ASSERT_EQ(fifo_condition_request(&c), 0);
  // Slow (every 100 ms) while false, every 10 ms while true.
  auto r = req(11, 3, {4}, {}, 10, 1, 8);
  ASSERT_EQ(fifo_data_request(&r), 0);
  const uint32_t t0 = 2000000;
  setNow(t0);
  EXPECT_EQ(fifo_condition_check(7, t0), MF_ERR_COND_EMPTY);
  setNow(t0 + 5000);
  for (uint32_t t = t0; t <= t0 + 2000; t += 50) putCond(7, t, 1);
  for (uint32_t k = 0; k < 50; k++) ASSERT_EQ(fifo_data_put(11, rec(t0 + k * 100, {k}, {4}).data()), 0);
  EXPECT_EQ(fifo_condition_check(7, t0 - 10), MF_ERR_COND_BEFORE);
  // Records up to the newest condition go; the next one waits for its condition.
  setNow(t0 + 2500);
  auto got = drain(11);
  ASSERT_EQ(got.size(), 21u);
  uint8_t buf[16];
  EXPECT_EQ(fifo_data_get(11, buf, sizeof buf, 0, nullptr), MF_ERR_COND_WAIT);
  uint32_t count = 0;
  ASSERT_TRUE(fifo_data_fill(11, &count, nullptr));
  EXPECT_EQ(count, 29u);  // still there
  // Silent for 200 ms or more: stale, and the slower (false) rate applies.
  setNow(t0 + 5000);
  EXPECT_EQ(fifo_condition_check(7, t0 + 2100), MF_ERR_COND_STALE);
  got = drain(11);
  ASSERT_EQ(got.size(), 2u);  // on the 100 ms grid of 2100..4900
  EXPECT_EQ(got[0].first, t0 + 3000);
  EXPECT_EQ(got[1].first, t0 + 4000);
  // A condition newer than the local time is refused as invalid.
  setNow(t0 + 2000);
  EXPECT_EQ(fifo_condition_check(7, t0 + 2050), MF_ERR_TS_INVALID);
}

TEST_F(Fifo, ConditionFifoRequestsAndMissingFifos) {
  auto c = condReq(124, 0);
  EXPECT_EQ(fifo_condition_request(&c), MF_ERR_COND_NUM);
  c = condReq(3, 0);
  c.valueSize = 3;
  EXPECT_EQ(fifo_condition_request(&c), MF_ERR_TYPE);
  c = condReq(3, 0);
  c.rasterIndex = 3;
  EXPECT_EQ(fifo_condition_request(&c), MF_ERR_RASTER);
  c = condReq(3, 0);
  c.offsetMs = 10;
  ASSERT_EQ(fifo_condition_request(&c), 0);
  EXPECT_EQ(fifo_condition_request(&c), MF_ERR_FIFO_IN_USE);
  setNow(5000);
  putCond(3, 50, 1);  // before the offset: dropped
  EXPECT_EQ(fifo_condition_check(3, 0), MF_ERR_COND_EMPTY);
  putCond(3, 1100, 1);  // stored as 1000
  EXPECT_EQ(fifo_condition_check(3, 1000), 1);
  uint8_t ahead[5] = {0, 0, 0x17, 0x71, 1};  // 6001: over 1000 ticks ahead
  EXPECT_EQ(fifo_condition_put(3, ahead), MF_ERR_TS_INVALID);
  EXPECT_EQ(fifo_condition_release(3), 0);
  EXPECT_EQ(fifo_condition_release(3), MF_ERR_NOT_ALLOCATED);
  EXPECT_EQ(fifo_condition_release(200), MF_ERR_COND_NUM);
  // A missing fifo is reported once, and its return is reported as healed.
  logtapDrain();
  EXPECT_EQ(fifo_condition_check(3, 1000), MF_ERR_FIFO_INVALID);
  EXPECT_EQ(fifo_condition_check(3, 1000), MF_ERR_FIFO_INVALID);
  EXPECT_EQ(logtapCount(logtapDrain(), "fifo_condition_check Fifo #3: MF_ERR_FIFO_INVALID."), 1);
  c.offsetMs = 0;
  ASSERT_EQ(fifo_condition_request(&c), 0);
  EXPECT_EQ(fifo_condition_check(3, 1000), MF_ERR_COND_EMPTY);
  EXPECT_EQ(logtapCount(logtapDrain(), "reset MF_ERR_FIFO_INVALID. error healed"), 1);
  // A full history drops its oldest entries.
  for (uint32_t i = 0; i < MF_COND_SLOTS + 10; i++) {
    setNow(10000 + i * 50);
    putCond(3, 10000 + i * 50, (uint8_t)(i & 1));
  }
  EXPECT_EQ(fifo_condition_check(3, 10000 + 9 * 50), MF_ERR_COND_BEFORE);
  EXPECT_EQ(fifo_condition_check(3, 10000 + 10 * 50), 0);
  EXPECT_EQ(fifo_condition_check(3, 10000 + 11 * 50 + 20), 1);
}

// A producer task and the storing side at once: every record arrives once, in order,
// or is counted as dropped because the fifo was full.
TEST_F(Fifo, ProducerAndConsumerTogether) {
  meas_fifo_data_init_load_vars();
  auto r = req(12, 0, {4, 4});
  ASSERT_EQ(fifo_data_request(&r), 0);
  const uint32_t base = 0xFFFF0000u, n = 20000;
  setNow(base + n * 10);
  std::atomic<uint32_t> refused{0};
  std::thread producer([&] {
    for (uint32_t k = 0; k < n; k++)
      if (fifo_data_put(12, rec(base + k * 10, {k, ~k}, {4, 4}).data()) == MF_ERR_FULL) refused++;
  });
  uint32_t got = 0, last = 0;
  bool ordered = true, values = true;
  uint8_t buf[64];
  for (;;) {
    uint32_t t = 0;
    int res = fifo_data_get(12, buf, sizeof buf, 0, &t);
    if (res == 12) {
      uint32_t v[2];
      memcpy(v, buf + 4, 8);
      if (got > 0 && (int32_t)(be32(buf) - last) <= 0) ordered = false;
      if (be32(buf) != base + v[0] * 10 || v[1] != ~v[0]) values = false;
      last = be32(buf);
      got++;
      continue;
    }
    if (got + refused >= n) break;
    std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(values);
  EXPECT_EQ(got + refused, n);
  meas_fifo_data_update_load_vars();
  EXPECT_EQ(seramSignalPage.fifo_full_ctr, refused.load());
}

}  // namespace
