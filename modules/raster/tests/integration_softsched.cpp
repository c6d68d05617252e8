// Input sampling and the soft scheduler: every sample consumed in order with its time
// stamp, the raster indexes on the sample grid, alignment, ring getters, a whole ring
// of backlog, a late sampler and the overflow skip. The tests wake the sampler themselves (as the 1 ms raster would).
#include <atomic>
#include <mutex>
#include <vector>

#include "modules/raster/framework.h"
#include "modules/raster/softsched.h"
#include "modules/raster/tests/rastertest.h"

namespace {

// Sample n has time stamp 1000 + 10 n, analog channel ch (filtered) ch * 0.1 V + the
// sample number in millivolts, unfiltered n mV, frequency ch * 100 + n.
std::atomic<uint32_t> g_sampleNo{0};
std::atomic<float> g_forceVolts{-1000.0f};
uint32_t srcTime() { return 1000u + 10u * g_sampleNo.load(); }
float srcAna(uint16_t ch) {
  float f = g_forceVolts.load();
  if (f > -999.0f && ch < 2) return ch == 0 ? f : -f;
  return ch * 0.1f + g_sampleNo.load() * 0.001f;
}
float srcUnfil(uint16_t ch) {
  float f = g_forceVolts.load();
  if (f > -999.0f && ch < 2) return ch == 0 ? f : -f;
  return g_sampleNo.load() * 0.001f;
}
float srcFreq(uint8_t ch) {
  // The last source call of a sample: advance the sample number after the last channel.
  float v = ch * 100.0f + (float)g_sampleNo.load();
  if (ch == 3) g_sampleNo++;
  return v;
}
const softsched_source_t kSource = {srcTime, srcAna, srcUnfil, srcFreq};

struct Call {
  uint32_t kind;  // 0 queue, 1 copy, 2 adjust
  uint32_t index;
  uint32_t ts;
};
std::mutex g_mx;
std::vector<Call> g_calls;
SEM_ID g_gate = SEM_ID_NULL;  // when set, the first queue call waits on it
std::atomic<bool> g_gateOnce{false};

void sinkQueue(uint32_t i, uint32_t ts) {
  if (g_gateOnce.exchange(false)) semTake(g_gate, WAIT_FOREVER);
  std::lock_guard<std::mutex> lk(g_mx);
  g_calls.push_back({0, i, ts});
}
void sinkCopy(uint32_t i, uint32_t ts) {
  std::lock_guard<std::mutex> lk(g_mx);
  g_calls.push_back({1, i, ts});
}
void sinkAdjust() {
  std::lock_guard<std::mutex> lk(g_mx);
  g_calls.push_back({2, 0, 0});
}
const softsched_sink_t kSink = {sinkQueue, sinkCopy, sinkAdjust};

std::vector<Call> takeCalls() {
  std::lock_guard<std::mutex> lk(g_mx);
  std::vector<Call> out;
  out.swap(g_calls);
  return out;
}

void startSampling() {
  softsched_setSource(&kSource);
  softsched_setSink(&kSink);
  adc_fifo_ini();
  start_softSched();
  ASSERT_TRUE(waitFor([] { return softsched_ready(); }));
}

// Wakes the sampler n times, each time waiting until the sample is consumed.
void samples(int n) {
  for (int i = 0; i < n; i++) {
    uint32_t w = softsched_written();
    adc_fifo_1ms();
    ASSERT_TRUE(waitFor([&] { return softsched_written() == w + 1 && softsched_consumed() == w + 1; }));
  }
}

// Indexes run for one sample at counter c, in order, with the sample's time stamp.
std::vector<Call> expectedFor(uint32_t c, uint32_t ts) {
  std::vector<Call> out;
  for (uint32_t i = 0; i <= 9; i++) {
    if (c % (uint32_t)raster2rate(i) != 0) continue;
    out.push_back({0, i, ts});
    out.push_back({1, i, ts});
    if (i == 3) out.push_back({2, 0, 0});
  }
  return out;
}

void expectCalls(const std::vector<Call>& got, const std::vector<Call>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); k++) {
    EXPECT_EQ(got[k].kind, want[k].kind) << k;
    EXPECT_EQ(got[k].index, want[k].index) << k;
    EXPECT_EQ(got[k].ts, want[k].ts) << k;
  }
}

TEST(RasterIndex, RatesOfTheDataRasters) {
  const int32_t want[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 1, -1, 6000, -1};
  for (uint32_t i = 0; i < 14; i++) EXPECT_EQ(raster2rate(i), want[i]) << i;
  EXPECT_EQ(raster2rate(0xFFFFFFFFu), -1);
}

TEST(SoftSched, EverySampleConsumedInOrderWithItsTimeStampOnTheSampleGrid) {
  RASTERTEST_FRESH();
  startSampling();
  samples(1);
  EXPECT_EQ(softsched_readIndex(), 0u);
  samples(1);
  EXPECT_EQ(softsched_readIndex(), 1u);
  samples(1998);
  std::vector<Call> want;
  for (uint32_t n = 0; n < 2000; n++) {
    auto w = expectedFor(n, 1000 + 10 * n);
    want.insert(want.end(), w.begin(), w.end());
  }
  expectCalls(takeCalls(), want);
  EXPECT_EQ(softsched_readIndex(), 1999u % 128u);
  EXPECT_EQ(softsched_counter(), 2000u);
  EXPECT_EQ(ss_delay, 0u);
  EXPECT_EQ(ss_skipped, 0u);
}

TEST(SoftSched, AlignmentSetsTheCounterFromTheTarget) {
  RASTERTEST_FRESH();
  startSampling();
  samples(3);
  takeCalls();
  ASSERT_TRUE(waitFor([] { return idleExcept({}); }));
  softSchedSyncTo100ms(350);  // idle: nothing pending, task not ready, target 350
  samples(1);
  // c = 35: index 2 (5 ms) at once, index 3 (10 ms) five samples later.
  uint32_t ts = 1000 + 10 * 3;
  expectCalls(takeCalls(), expectedFor(35, ts));
  samples(4);
  takeCalls();
  samples(1);
  expectCalls(takeCalls(), expectedFor(40, 1000 + 10 * 8));
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "SoftSched: jumping to full sync... at 1030 sync to 350, cnt 35"), 1);
}

TEST(SoftSched, RingClampsAndGetters) {
  RASTERTEST_FRESH();
  startSampling();
  g_forceVolts = 5.2f;  // channel 0 gets 5.2 V, channel 1 -5.2 V
  samples(1);
  EXPECT_EQ(adc_get_adcchannel_sync(0), 5000.0f);
  EXPECT_EQ(adc_get_adc_unfil_sync(0), 5000.0f);
  EXPECT_EQ(adc_get_adcchannel_sync(1), 0.0f);
  g_forceVolts = -0.1f;
  samples(1);
  EXPECT_EQ(adc_get_adcchannel_sync(0), 0.0f);
  EXPECT_NEAR(adc_get_adcchannel_sync(1), 100.0f, 1e-2);
  g_forceVolts = -1000.0f;

  // Samples 2..131: the read index ends at 131 mod 128 = 3.
  samples(130);
  ASSERT_EQ(softsched_readIndex(), 3u);
  EXPECT_NEAR(adc_get_adc_unfil_sync(5), 131.0f, 1e-2);
  EXPECT_NEAR(adc_get_adc_unfil_newest(5), 131.0f, 1e-2);
  EXPECT_NEAR(adc_get_adcchannel_sync(2), 200.0f + 131.0f, 1e-2);
  EXPECT_NEAR(adc_get_frqchannel_sync(3), 300.0f + 131.0f, 1e-2);
  EXPECT_NEAR(adc_get_frqchannel_newest(1), 100.0f + 131.0f, 1e-2);
  // Slots 3, 2, 1, 0, 127 ... 122 hold samples 131 ... 128 and 127 ... 122.
  EXPECT_NEAR(adc_get_adc_unfil_avg10(7), 126.5f, 1e-3f);
  for (auto g : {adc_get_diffchannel_sync, adc_get_lvdt_unfil_avg10, adc_get_QSchannel, adc_get_hslchannel_newest}) {
    EXPECT_EQ(g(0), 0.0f);
  }
}

TEST(SoftSched, ChannelsWithoutARowReadZeroLoggedOnce) {
  RASTERTEST_FRESH();
  startSampling();
  samples(3);
  logtapDrain();
  softsched_setChannelRow(false, 4, ADC_NO_ROW);
  for (uint16_t ch : {16, 17, 1000, 4}) {
    EXPECT_EQ(adc_get_adcchannel_sync(ch), 0.0f) << ch;
    EXPECT_EQ(adc_get_adc_unfil_newest(ch), 0.0f) << ch;
    EXPECT_EQ(adc_get_adc_unfil_avg10(ch), 0.0f) << ch;
  }
  for (uint16_t ch : {4, 5, 65535}) {
    EXPECT_EQ(adc_get_frqchannel_sync(ch), 0.0f) << ch;
    EXPECT_EQ(adc_get_frqchannel_newest(ch), 0.0f) << ch;
  }
  EXPECT_NE(adc_get_adcchannel_sync(3), 0.0f);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "analog channel"), 1);
  EXPECT_EQ(logtapCount(recs, "frequency channel"), 1);
  samples(1);  // a channel without a row is not sampled either
}

TEST(SoftSched, FarBehindSkipsToIntactSamplesAndKeepsTheGrid) {
  RASTERTEST_FRESH();
  g_gate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  startSampling();
  g_gateOnce = true;  // sample 0 blocks in its first raster queue
  for (int i = 0; i < 201; i++) {
    uint32_t w = softsched_written();
    adc_fifo_1ms();
    ASSERT_TRUE(waitFor([&] { return softsched_written() == w + 1; }));
  }
  EXPECT_EQ(softsched_consumed(), 0u);
  logtapDrain();
  semGive(g_gate);
  ASSERT_TRUE(waitFor([] { return softsched_consumed() == 201; }));
  // After sample 0: 200 unconsumed; the sampler has overwritten samples 1..72 (sample
  // 73 + 128 = 201 was never begun), so those are passed over and 73..200 run.
  EXPECT_EQ(ss_skipped, 72u);
  EXPECT_EQ(softsched_counter(), 201u);
  std::vector<Call> want = expectedFor(0, 1000);
  for (uint32_t n = 73; n <= 200; n++) {
    auto w = expectedFor(n, 1000 + 10 * n);
    want.insert(want.end(), w.begin(), w.end());
  }
  expectCalls(takeCalls(), want);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "adc_calc_meas() timestamp setback / queue overflow!!! old: 1000 now: 1730"), 1);
  EXPECT_EQ(logtapCount(recs, "(diff 128 vs. Qsz 128)"), 1);
  // The semaphore counts of the skipped samples are gone: nothing more runs.
  usleep(20000);
  EXPECT_EQ(softsched_consumed(), 201u);
  EXPECT_TRUE(takeCalls().empty());
  samples(1);
  expectCalls(takeCalls(), expectedFor(201, 1000 + 10 * 201));
}

// A scheduler a whole ring behind (128 samples waiting, the oldest not yet overwritten)
// still processes every one of them, in order, with its own data and time stamp, and
// logs nothing.
TEST(SoftSched, AWholeRingBehindLosesNothing) {
  RASTERTEST_FRESH();
  g_gate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  startSampling();
  g_gateOnce = true;  // sample 0 blocks in its first raster queue
  for (int i = 0; i < 129; i++) {
    uint32_t w = softsched_written();
    adc_fifo_1ms();
    ASSERT_TRUE(waitFor([&] { return softsched_written() == w + 1; }));
  }
  logtapDrain();
  semGive(g_gate);
  ASSERT_TRUE(waitFor([] { return softsched_consumed() == 129; }));
  EXPECT_EQ(ss_skipped, 0u);
  std::vector<Call> want;
  for (uint32_t n = 0; n <= 128; n++) {
    auto w = expectedFor(n, 1000 + 10 * n);
    want.insert(want.end(), w.begin(), w.end());
  }
  expectCalls(takeCalls(), want);
  // The sync getters read the sample processed last (128), the avg10 ones 119..128.
  EXPECT_NEAR(adc_get_adc_unfil_sync(5), 128.0f, 1e-2);
  EXPECT_NEAR(adc_get_adc_unfil_avg10(5), 123.5f, 1e-3f);
  EXPECT_EQ(logtapCount(logtapDrain(), "timestamp setback"), 0);
}

// A sampler held while its ticks go on takes the missed samples when it runs again,
// each with the time stamp of its own tick, and says once that it ran late.
TEST(SoftSched, ALateSamplerStampsEachSampleWithItsTick) {
  RASTERTEST_FRESH();
  startSampling();
  samples(2);
  takeCalls();
  logtapDrain();
  softsched_testHold(true, false);
  adc_fifo_1ms();
  ASSERT_TRUE(waitFor([] { return softsched_testHeld() == 1; }));
  // Ticks 3..50 while the sampler is held: each tick's stamp is 1000 + 10 n.
  for (uint32_t n = 3; n <= 50; n++) {
    g_sampleNo = n;
    adc_fifo_1ms();
  }
  softsched_testHold(false, false);
  ASSERT_TRUE(waitFor([] { return softsched_consumed() == 51; }));
  std::vector<Call> got = takeCalls(), want;
  for (uint32_t n = 2; n <= 50; n++) {
    auto w = expectedFor(n, 1000 + 10 * n);
    want.insert(want.end(), w.begin(), w.end());
  }
  expectCalls(got, want);
  EXPECT_GT(ss_lateSamples, 0u);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "adc_fifo: input sampling"), 1);
  EXPECT_EQ(logtapCount(recs, "ms late, the inputs of the late samples are read now"), 1);
}

TEST(SoftSched, StopLeavesTheSchedulerIdle) {
  RASTERTEST_FRESH();
  startSampling();
  samples(2);
  takeCalls();
  adc_filter_stop();
  for (int i = 0; i < 5; i++) adc_fifo_1ms();
  usleep(20000);
  EXPECT_EQ(softsched_written(), 2u);
  EXPECT_EQ(softsched_consumed(), 2u);
  EXPECT_TRUE(takeCalls().empty());
}

}  // namespace
