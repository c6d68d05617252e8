// Write and recording statistics: compression ratio, data rate, write rates.
#include "modules/logger/store/tests/store_test_env.h"
#include "modules/meas/seram.h"

using namespace storetest;

namespace {

// Feeds byte sums and a frozen clock into the statistics code and compares the published signals.
// The first test covers the compression ratio and data rate of one second, including their upper
// limits; the second covers which counters a writer gets and how write rates follow from byte
// differences over time.
TEST(StoreStats, RecordingRatesOfOneSecond) {
  struct Case {
    uint32_t raw, packed;
    uint8_t compression;
    uint16_t rate;
  };
  // The ratio is in tenths: 51200 / 10240 gives 50, and nothing packed gives 0 instead of a
  // division by zero. The rate is raw * 20 / 1024, rounded down: 5000 gives 97, while 3400000
  // would give 66406 and is held at 65535.
  const Case cases[] = {
      {51200, 10240, 50, 1000},
      {30000, 1000, 255, 585},        // 300 is cut to 255
      {3400000, 3400000, 10, 65535},  // saturates instead of wrapping
      {5000, 0, 0, 97},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    meas_data_size_m01_uncompressed = c.raw;
    meas_data_size_m01_compressed = c.packed;
    meas_data_size_m03_uncompressed = c.raw / 2;
    meas_data_size_m03_compressed = c.packed;
    meas_app_calc_recording_rates();
    EXPECT_EQ(seramSignalPage.meas_compression_m01, c.compression);
    EXPECT_EQ(seramSignalPage.meas_rate_m01, c.rate);
    EXPECT_EQ(meas_data_size_m01_uncompressed, 0u);  // the sums start again
    EXPECT_EQ(meas_data_size_m03_compressed, 0u);
  }
}

TEST(StoreStats, WriteRatesAndCounterReferences) {
  freshStore();
  // The clock now moves only through tsyn_setTimestamp, at 10000 ticks a second, so the rates come
  // out exact.
  tsyn_freeze(true);
  tsyn_setTimestamp(100000);
  meas_cnt_resetForTest();
  dataWriteCounts_t c;
  meas_cnt_reference(&c, 0, 0);
  EXPECT_EQ(c.writes, &seramSignalPage.meas_cnt_int_arr[0]);
  EXPECT_EQ(c.bytes, &write_bytes_intern[0]);
  meas_cnt_reference(&c, 2, 4);
  EXPECT_EQ(c.writes, &seramSignalPage.meas_cnt_forked_arr[1]);
  EXPECT_EQ(c.bytes, &write_bytes_usb[1]);
  // Pairs without a counter yield null for both pointers, so a reference from an earlier call
  // cannot linger in c.
  for (auto kg : {std::pair<uint32_t, uint32_t>{1, 0}, {0, 1}, {3, 4}}) {
    meas_cnt_reference(&c, kg.first, kg.second);
    EXPECT_EQ(c.writes, nullptr);
    EXPECT_EQ(c.bytes, nullptr);
  }
  write_bytes_intern[0] = 20000;
  write_bytes_usb[1] = 5000;
  seramSignalPage.meas_cnt_int_arr[0] = 3;
  seramSignalPage.meas_cnt_int_arr[1] = 4;
  tsyn_setTimestamp(105000);  // half a second: nothing yet
  meas_cnt_update();
  // The total of 3 + 4 is refreshed on this call too; only the rates wait for a longer interval.
  EXPECT_EQ(seramSignalPage.meas_cnt_int, 7u);
  EXPECT_FLOAT_EQ(seramSignalPage.meas_write_rate_intern[0], 0.0f);
  tsyn_setTimestamp(120000);  // two seconds
  meas_cnt_update();
  // 20000 bytes over the full 2 s since the start. Had the early call moved the reference, only
  // 1.5 s would count and the rate would be about 13333.
  EXPECT_FLOAT_EQ(seramSignalPage.meas_write_rate_intern[0], 10000.0f);
  EXPECT_FLOAT_EQ(seramSignalPage.meas_write_rate_usb[1], 2500.0f);
  write_bytes_intern[0] = 40000;
  tsyn_setTimestamp(110000);  // backwards
  meas_cnt_update();
  // A step back gives rate 0 and makes this time and the 40000 bytes the new reference, so the
  // next second, with nothing written, is 0 too.
  EXPECT_FLOAT_EQ(seramSignalPage.meas_write_rate_intern[0], 0.0f);
  EXPECT_FLOAT_EQ(seramSignalPage.meas_write_rate_usb[1], 0.0f);
  tsyn_setTimestamp(120000);
  meas_cnt_update();
  EXPECT_FLOAT_EQ(seramSignalPage.meas_write_rate_intern[0], 0.0f);  // counted from the step back
  tsyn_freeze(false);
}

}  // namespace
