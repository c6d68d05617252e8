// A producer, two file writers, the pruning, close actions and the store's destruction
// all at once (run under ThreadSanitizer and AddressSanitizer in CI).
#include "modules/logger/store/tests/store_test_env.h"

using namespace storetest;

namespace {

// Runs a producer thread against the store's writer tasks while the main thread keeps querying,
// then destroys the store, twice over. Each round writes 12 files of 40 frames; the first is torn
// down under load, the second after everything is flushed. At the end the files on both drives are
// read back.
TEST(StoreConcurrency, ProducerWritersPruningClosesAndDestruction) {
  freshStore();
  storeTimes.headStartMs = 0;
  setDrive("usb_meas:", true);
  meas_app_driveAvDebounce("usb_meas:");
  skipDebounce();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    MeasStoreHandle h = meas_app_PreTrigInit(0, 0);
    ASSERT_NE(h, nullptr);
    meas[0].store = h;
    ASSERT_TRUE(waitFor([&] { return h->getBackend()->subscribedCount() == 2; }));
    std::atomic<bool> done{false};
    std::thread producer([&] {
      for (int f = 0; f < 12; f++) {
        MeasAppStore_FileInfo_s* r = record(0, (uint8_t)(f + 1), 10u * f, 1, (uint8_t)(round + 1));
        meas_app_PreTrigOpenFile(h, r);
        int vf = r->vfIdx;
        for (int i = 0; i < 40; i++) {
          // File f carries the numbers 1000 * f to 1000 * f + 399, so no two files of a round
          // share a number.
          Frame fr = frame(1000u * f + 10u * i, 10, 10u * f + i);
          meas_app_PreTrigPutMeasFrame(h, vf, fr.buf, (int)fr.len, fr.firstTs, fr.lastTs);
          if (i % 10 == 0) meas_app_PreTrigFlushDir(h);
        }
        uint8_t ts[4] = {0, 0, 0, 9};
        meas_app_PreTrigPutMetaDataVfCopy(h, vf, ts, 4, MEAS_META_CLOSE_TS);
        meas_app_PreTrigCloseFile(h, vf);
      }
      done.store(true);
    });
    uint32_t b, c;
    while (!done.load()) {
      meas_app_PreTrigIsOfflineDataFlushed();
      meas_app_PreTrigGetMeasVarsBE(h, &b, nullptr, &c, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The producer uses the handle and locals of this round, so it must have ended before the
    // store goes.
    producer.join();
    if (round == 1) {
      ASSERT_TRUE(waitFor([&] { return meas_app_PreTrigIsOfflineDataFlushed() == 1; }));
    }
    // round 0: torn down while the writers are still busy
    meas[0].store = nullptr;
    meas_app_PreTrigDelete(h);
  }
  for (const char* d : {"meas:", "usb_meas:"})
    for (const std::string& n : filesOn(d)) {
      ReadBack rb = readFile(d, n);
      // A file cut off by the teardown may be incomplete, but it must never read as invalid.
      EXPECT_NE(rb.verdict, MEASREAD_INVALID) << d << n << ": " << rb.text;
    }
  virtualFiles.clearForTest();
  storeTimesReset();
}

}  // namespace
