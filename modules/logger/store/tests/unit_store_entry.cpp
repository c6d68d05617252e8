// The store's entry points: null handles, building a store and its writers, the
// flushed query, the stop of all kinds, and who owns a frame's buffer.
#include "modules/logger/store/tests/store_test_env.h"
#include "modules/meas/seram.h"

using namespace storetest;

namespace {

// Calls the store's C-style entry points as the application does: with null handles, with one
// store of each kind, and with a back end that fails to start. Stores are entered in meas by the
// test, because calls without a handle, such as the stop and the flushed query, look there. The
// fixture then drops the stores and restores the partition setting.
class StoreEntry : public ::testing::Test {
 protected:
  void SetUp() override { freshStore(); }
  void TearDown() override {
    dropStores();
    seramDataPage.LOGGING2_TARGET_PARTITION = 0;
    // The setting takes effect through this call, so it follows the assignment; otherwise the next
    // test would inherit the other target.
    cfg_meas_setPartition();
  }
};

TEST_F(StoreEntry, EveryEntryPointIsANoOpWithoutAStore) {
  // Starting from 9 shows that the calls below really write zeros instead of leaving the outputs
  // alone.
  uint8_t st = 9;
  uint32_t a = 9, b = 9, c = 9, d = 9;
  uint8_t frame[16] = {1, 2, 3};
  CopyFile_t cf{0, 0, nullptr, 0};
  MeasAppStore_FileInfo_s* r = record(0, 1);
  meas_app_PreTrigArm(nullptr);
  meas_app_PreTrigTrigger(nullptr);
  meas_app_PreTrigGetMeasVarsPT(nullptr, &st, &a, &b, &c, &d);
  EXPECT_EQ(st + a + b + c + d, 0u);
  a = b = c = d = 9;
  meas_app_PreTrigGetMeasVarsBE(nullptr, &a, &b, &c, &d);
  EXPECT_EQ(a + b + c + d, 0u);
  // Each output pointer may be null as well, for callers that want only some of the values.
  meas_app_PreTrigGetMeasVarsPT(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  meas_app_PreTrigOpenFile(nullptr, r);
  // The open is refused with index -1 and the record stays with the caller, who frees it at the
  // end.
  EXPECT_EQ(r->vfIdx, -1);
  meas_app_PreTrigPutMeasFrame(nullptr, 0, nullptr, 0, 0, 0);
  meas_app_PreTrigPutMeasFrameCopy(nullptr, 0, frame, sizeof frame, 0, 0);
  meas_app_PreTrigPutMetaDataCopy(nullptr, frame, sizeof frame, 0, 2);
  meas_app_PreTrigPutMetaDataVfCopy(nullptr, 0, frame, sizeof frame, 2);
  meas_app_PreTrigCloseFile(nullptr, 0);
  meas_app_PreTrigCopyFile(nullptr, &cf);
  meas_app_PreTrigFlushFile(nullptr, 0);
  meas_app_PreTrigFlushDir(nullptr);
  meas_app_PreTrigTriggerFragment(nullptr);
  meas_app_PreTrigDelete(nullptr);
  EXPECT_FALSE(meas_app_PreTrigMeasRunning(nullptr));
  EXPECT_EQ(meas_app_PreTrigCheckFragment(nullptr), 0);
  // With no store there is nothing left to write, so both queries say flushed, until the fail
  // point below forces the answer to 0.
  EXPECT_EQ(meas_app_PreTrigIsOfflineDataFlushed(), 1);
  EXPECT_EQ(meas_app_PreTrigIsInternalDataFlushed(), 1);
  meas_app_PreTrigMeasStop(0);
  EXPECT_EQ(meas_app_hst_create(0), 0);
  EXPECT_EQ(meas_app_hst_sending(0), 1);
  meas_app_hst_stop(0);
  meas_app_hst_QFS_atStart(0);
  meas_app_hst_getMeasVars(0, &st, &a, &b, &c, &d);
  rtosFailPointArm("logger.noflush", -1);
  EXPECT_EQ(meas_app_PreTrigIsOfflineDataFlushed(), 0);
  rtosFailPointClear();
  free(r);
  EXPECT_EQ(frame[0], 1);
}

TEST_F(StoreEntry, StoresGetTheirWritersAndStopByKind) {
  seramDataPage.LOGGING2_TARGET_PARTITION = 1;  // kind 2 on "meas2:" with no second target
  cfg_meas_setPartition();
  MeasStoreHandle h[3];
  for (int k = 0; k < 3; k++) {
    h[k] = meas_app_PreTrigInit(k, 0);
    ASSERT_NE(h[k], nullptr) << k;
    meas[k].store = h[k];
  }
  EXPECT_EQ(h[0]->getBackend()->registeredCount(), 2);  // "meas:" and "usb_meas:"
  EXPECT_EQ(h[2]->getBackend()->registeredCount(), 1);  // its second target is "none"
  EXPECT_TRUE(meas_app_PreTrigMeasRunning(h[0]));
  // Throws away the messages from building the stores, so the counts below come from the stop
  // alone.
  logtapDrain();
  // Argument 1 stops kinds 0 and 2 and leaves kind 1 running, whereas argument 0 further down
  // stops all three.
  meas_app_PreTrigMeasStop(1);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "meas_app_PreTrigMeasStop(0)"), 1);
  EXPECT_EQ(logtapCount(recs, "meas_app_PreTrigMeasStop(1)"), 0);
  EXPECT_EQ(logtapCount(recs, "meas_app_PreTrigMeasStop(2)"), 1);
  meas_app_PreTrigMeasStop(0);
  recs = logtapDrain();
  for (const char* k : {"(0)", "(1)", "(2)"}) EXPECT_EQ(logtapCount(recs, std::string("meas_app_PreTrigMeasStop") + k), 1);
}

TEST_F(StoreEntry, FramesHandedOverAreTheStoresAndCopiesLeaveTheCallersData) {
  MeasStoreHandle h = meas_app_PreTrigInit(0, 0);
  ASSERT_NE(h, nullptr);
  meas[0].store = h;
  // Only one of the two registered writers joins, since this test does not bring up the
  // "usb_meas:" drive.
  ASSERT_TRUE(waitFor([&] { return h->getBackend()->subscribedCount() == 1; }));
  MeasAppStore_FileInfo_s* r = record(0, 1, 10);
  meas_app_PreTrigOpenFile(h, r);
  int vf = r->vfIdx;
  ASSERT_GE(vf, 0);
  // Copied while the record is certainly valid; after the close it is no longer the test's to
  // read.
  std::string name = r->fileName;
  Frame f = frame(0, 10, 10);
  meas_app_PreTrigPutMeasFrame(h, vf, f.buf, (int)f.len, f.firstTs, f.lastTs);  // the store frees it
  Frame g = frame(10, 10, 20);
  // A second copy of the frame goes to the store, so the original can show afterwards whether the
  // caller's bytes were changed.
  std::vector<uint8_t> mine(g.buf, g.buf + g.len);
  meas_app_PreTrigPutMeasFrameCopy(h, vf, mine.data(), (uint32_t)mine.size(), g.firstTs, g.lastTs);
  std::vector<uint8_t> status(64, 0xA5);
  meas_app_PreTrigPutMetaDataVfCopy(h, vf, status.data(), (uint32_t)status.size(), MEAS_META_SPARE);
  EXPECT_EQ(std::vector<uint8_t>(g.buf, g.buf + g.len), mine);
  // The copying call took no ownership of g, so the test frees it; f was handed over and must not
  // be freed here.
  MeasFrameData_free(g.buf);
  meas_app_PreTrigCloseFile(h, vf);
  ASSERT_TRUE(waitFor([&] { return meas_app_PreTrigIsOfflineDataFlushed() == 1; }));
  // The file turns read-only when it is finished, so reading it back waits for that as well as for
  // the flush.
  ASSERT_TRUE(waitFor([&] { return readFile("meas:", name).res.readOnly; }));
  ReadBack rb = readFile("meas:", name);
  EXPECT_EQ(rb.verdict, MEASREAD_COMPLETE) << rb.text;
  // Two frames of ten records each, one handed over and one copied.
  EXPECT_EQ(rb.seqs.size(), 20u);
}

// Only the back end's task is made to fail. The init must then return null instead of a store that
// cannot write, and log both the cause and the shutdown.
TEST_F(StoreEntry, AStoreWhoseBackEndCannotStartIsNotBuilt) {
  rtosFailPointArm("rtos.task.r_MeasBackend1", -1);
  EXPECT_EQ(meas_app_PreTrigInit(0, 0), nullptr);
  rtosFailPointClear();
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "meas_app_PreTrigInit0 failure (Backend::Backend() taskStart failed.)"), 1);
  EXPECT_EQ(logtapCount(recs, "meas_app_PreTrigInit0 - no writer available - shutdown"), 1);
}

}  // namespace
