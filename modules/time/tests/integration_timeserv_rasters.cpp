// The measurement time in a real 1 ms raster: the scheduler's 100 ms raster follows
// the synchronised 100 ms grid of the TSYN model after the first run and after every
// entry into full sync with the external-sync flag, and only then.
//
// The test is the board's clock: before each base tick it advances the (frozen) core
// time stamp by 1 ms, so tick and synchronised millisecond stay in step, and a jump of
// the stamp moves the synchronised grid away from the rasters' phases.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "modules/raster/softsched.h"
#include "modules/raster/tests/rastertest.h"
#include "modules/time/time_sync.h"
#include "modules/time/timeserv.h"
#include "platform/board/board.h"
#include "platform/board/tsyn_model.h"

namespace {

void removeDeviceDirAtExit() {
  static std::string dir = getenv("WOX_DEVICE_DIR") ? getenv("WOX_DEVICE_DIR") : "";
  if (dir.rfind("/tmp/", 0) == 0) {
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
}

std::atomic<int> g_count{0};
uint32_t g_stamps[1024];

void hook1ms(int) { timeserv_MeasTime_1ms(); }
void hook100ms(int) {
  int i = g_count.load();
  if (i < 1024) g_stamps[i] = tsyn_timestamp();
  g_count.store(i + 1);
}

// n ticks, the core advancing 1 ms before each; the stamps at which the 100 ms raster
// ran during them.
std::vector<uint32_t> ticks(int n) {
  int first = g_count.load();
  for (int i = 0; i < n; i++) {
    tsyn_advance(10);
    giveTicks(1);
  }
  return std::vector<uint32_t>(g_stamps + first, g_stamps + g_count.load());
}

bool onGrid(const std::vector<uint32_t>& stamps) {
  for (uint32_t s : stamps)
    if ((s / 10u) % 100u != 0) return false;
  return !stamps.empty();
}

TEST(TimeServRasters, RastersFollowTheSynchronisedGridOnlyAfterExternalFullSync) {
  RASTERTEST_FRESH();
  removeDeviceDirAtExit();
  board_reset();
  tsyn_freeze(true);
  tsyn_setTimestamp(123450);  // 12345 ms: 55 ms off the grid
  tsyn_setState(1, false);
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(raster_hookFunction("t1ms", 60, 1, hook1ms, 65536, -1, -1), 1);
  ASSERT_EQ(raster_hookFunction("t100ms", 61, 100, hook100ms, 65536, -1, -1), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);
  timeserv_MeasTime_ini();

  // The first run aligns even without synchronisation.
  ticks(1);
  auto runs = ticks(300);
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_TRUE(onGrid(runs));
  EXPECT_EQ(timeserv_getMeasTime(), tsyn_timestamp()) << "free-running in step with the core since the first run";

  // The synchronised time jumps by 37 ms: the rasters keep their phases, also through
  // full sync without the external flag.
  tsyn_setTimestamp(tsyn_timestamp() + 370);
  runs = ticks(150);
  EXPECT_FALSE(runs.empty());
  for (uint32_t s : runs) EXPECT_NE((s / 10u) % 100u, 0u) << s;
  tsyn_setState(3, false);
  runs = ticks(150);
  EXPECT_FALSE(runs.empty());
  for (uint32_t s : runs) EXPECT_NE((s / 10u) % 100u, 0u) << s;
  EXPECT_EQ(timeserv_getMeasTime(), tsyn_timestamp()) << "full sync: the measurement time is the core's";

  // Full sync with the external flag: back on the grid.
  tsyn_setState(3, true);
  ticks(1);
  runs = ticks(300);
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_TRUE(onGrid(runs));

  // A jump while staying in state 7 is not followed; leaving and re-entering it is.
  tsyn_setTimestamp(tsyn_timestamp() + 420);
  runs = ticks(200);
  for (uint32_t s : runs) EXPECT_NE((s / 10u) % 100u, 0u) << s;
  tsyn_setState(2, true);
  ticks(5);
  tsyn_setState(3, true);
  ticks(1);
  runs = ticks(300);
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_TRUE(onGrid(runs));
}

// The soft scheduler on the real sampler: its 100 ms index runs on samples whose
// measurement time is a whole multiple of 100 ms after each alignment.
std::mutex g_copyLock;
std::vector<uint32_t> g_copies100;
void sinkQueue(uint32_t, uint32_t) {}
void sinkCopy(uint32_t index, uint32_t ts) {
  if (index != 6) return;  // the 100 ms raster index
  std::lock_guard<std::mutex> lk(g_copyLock);
  g_copies100.push_back(ts);
}
void sinkAdjust() {}
float zeroAna(uint16_t) { return 0.0f; }
float zeroFreq(uint8_t) { return 0.0f; }

void hook1msSampling(int) {
  timeserv_MeasTime_1ms();
  adc_fifo_1ms();
}

std::vector<uint32_t> sampledTicks(int n) {
  {
    std::lock_guard<std::mutex> lk(g_copyLock);
    g_copies100.clear();
  }
  for (int i = 0; i < n; i++) {
    tsyn_advance(10);
    uint32_t before = softsched_consumed();
    giveTicks(1);
    EXPECT_TRUE(waitFor([&] { return softsched_consumed() == before + 1; })) << "sample not consumed";
  }
  std::lock_guard<std::mutex> lk(g_copyLock);
  return g_copies100;
}

TEST(TimeServRasters, SoftSchedulerFollowsTheSynchronisedGridAfterExternalFullSync) {
  RASTERTEST_FRESH();
  removeDeviceDirAtExit();
  board_reset();
  tsyn_freeze(true);
  tsyn_setTimestamp(777770);
  tsyn_setState(2, false);
  static const softsched_source_t src = {timeserv_getMeasTime, zeroAna, zeroAna, zeroFreq};
  static const softsched_sink_t sink = {sinkQueue, sinkCopy, sinkAdjust};
  softsched_setSource(&src);
  softsched_setSink(&sink);
  ASSERT_EQ(raster_initializeStep0(), 1);
  adc_fifo_ini();
  start_softSched();
  ASSERT_TRUE(waitFor([] { return softsched_ready(); }));
  ASSERT_EQ(raster_hookFunction("t1ms", 60, 1, hook1msSampling, 65536, -1, -1), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);
  timeserv_MeasTime_ini();

  auto copies = sampledTicks(300);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_TRUE(onGrid(copies));

  tsyn_setTimestamp(tsyn_timestamp() + 130);  // free-running: the grid is not followed
  tsyn_setState(3, false);
  copies = sampledTicks(300);
  ASSERT_EQ(copies.size(), 3u);
  for (uint32_t s : copies) EXPECT_NE((s / 10u) % 100u, 0u) << s;

  tsyn_setState(3, true);
  copies = sampledTicks(300);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_TRUE(onGrid(copies));
}

}  // namespace
