// The store end to end through its entry points, on the drives of the device folder,
// with the reader (and wox-measfile) as judge; and the file writer's own rules.
#include <sys/stat.h>

#include "modules/logger/measread/tests/measfile_fixture.h"
#include "modules/logger/store/tests/store_test_env.h"
#include "modules/meas/seram.h"

using namespace storetest;

namespace {

// Fixture for tests that go through the public entry points with writer tasks running, so results
// arrive later and are awaited with waitFor rather than checked at once.
class StoreFiles : public ::testing::Test {
 protected:
  void SetUp() override { freshStore(); }
  void TearDown() override { dropStores(); }
  MeasStoreHandle init(int kind) {
    MeasStoreHandle h = meas_app_PreTrigInit(kind, 0);
    // dropStores deletes whatever the kind states point to, so a store not noted here would
    // outlive its test.
    meas[kind].store = h;
    return h;
  }
  void plugUsb() {
    setDrive("usb_meas:", true);
    meas_app_driveAvDebounce("usb_meas:");  // seen: the settle time starts
    // This moves the debounce clock 4000 ms ahead and must follow the first look. Moved earlier,
    // it would only shift the start of the settle time.
    skipDebounce();
  }
  // One file: frames of n records from seq, optionally a status block, then the close.
  int file(MeasStoreHandle h, uint8_t kind, uint8_t lap, uint32_t seq, int frames, bool status) {
    // The start time stamp is derived from the lap, so lap 2 starts at 2000 and the reader's
    // result can be checked without keeping the record.
    MeasAppStore_FileInfo_s* r = record(kind, lap, 1000u * lap);
    meas_app_PreTrigOpenFile(h, r);
    // The record starts with index -1 and opening fills it in, so a negative value here means the
    // store did not take the file.
    int vf = r->vfIdx;
    EXPECT_GE(vf, 0);
    for (int i = 0; i < frames; i++) {
      // Sequence numbers run on without a gap from frame to frame. With seq 1000 and lap 2, frame
      // 2 carries 1020 to 1029 at time stamps 2020 to 2029.
      Frame f = frame(seq + 10u * i, 10, 1000u * lap + 10u * i);
      meas_app_PreTrigPutMeasFrame(h, vf, f.buf, (int)f.len, f.firstTs, f.lastTs);
    }
    if (status) {
      measfix::Bytes sb = measfix::statusRecord(2, r->fileName);
      meas_app_PreTrigPutMetaDataVfCopy(h, vf, sb.data(), (uint32_t)sb.size(), MEAS_META_STATUS);
    }
    uint8_t ts[4];
    // The close time lies behind the last record: lap 1 with 20 frames ends at 1199 and closes at
    // 1999.
    measfile_buildTimeStamp(ts, 1000u * lap + 999);
    meas_app_PreTrigPutMetaDataVfCopy(h, vf, ts, 4, MEAS_META_CLOSE_TS);
    meas_app_PreTrigCloseFile(h, vf);
    return vf;
  }
};

TEST_F(StoreFiles, BothKindsOnBothDrivesAreValidReadOnlyAndInOrder) {
  plugUsb();
  MeasStoreHandle h0 = init(0), h2 = init(2);
  ASSERT_NE(h0, nullptr);
  ASSERT_NE(h2, nullptr);
  // Each kind needs both its drive writers before the first open. Otherwise a file could take the
  // late attachment path, which the next test covers.
  ASSERT_TRUE(waitFor([&] { return h0->getBackend()->subscribedCount() == 2 && h2->getBackend()->subscribedCount() == 2; }));
  std::vector<std::string> names;
  struct Plan {
    uint8_t kind, lap;
    int frames;
    bool status;
  };
  // Entries 2 and 4 have no frames, one with a status block and one without. The indexes 0, 1 and
  // 3 used further down depend on this order.
  const Plan plan[] = {{0, 1, 20, true}, {0, 2, 5, false}, {0, 3, 0, true}, {2, 1, 7, true}, {2, 2, 0, false}};
  uint32_t seq = 0;
  for (const Plan& p : plan) {
    file(p.kind == 0 ? h0 : h2, p.kind, p.lap, seq, p.frames, p.status);
    char n[16];
    LapOutFra_genFilenameAbsLap(n, sizeof n, p.kind, 1, p.lap, 1, 0x12);
    names.push_back(n);
    // A step of 1000 exceeds the longest file's 200 records, so the ranges never overlap and a
    // record in the wrong file shows up.
    seq += 1000;
  }
  ASSERT_TRUE(waitFor([&] { return meas_app_PreTrigIsOfflineDataFlushed() == 1; }));
  for (const char* drive : {"meas:", "usb_meas:"}) {
    SCOPED_TRACE(drive);
    // Write permission goes away when a writer closes its file, so read-only means that this
    // drive's copy is finished.
    ASSERT_TRUE(waitFor([&] { return readOnly(drive, names[0]) && readOnly(drive, names[1]) && readOnly(drive, names[3]); }));
    // files that never got a frame never appear
    EXPECT_EQ(filesOn(drive), (std::vector<std::string>{names[0], names[1], names[3]}));
    seq = 0;
    // The step sits in the loop header so that skipping a file without frames still advances seq.
    // File 3 is therefore checked from 3000.
    for (size_t i = 0; i < 5; i++, seq += 1000) {
      const Plan& p = plan[i];
      if (p.frames == 0) continue;
      SCOPED_TRACE(names[i]);
      ReadBack rb = readFile(drive, names[i]);
      EXPECT_EQ(rb.verdict, p.status ? MEASREAD_CLOSED : MEASREAD_COMPLETE) << rb.text;
      EXPECT_EQ(rb.res.measType, p.kind);
      EXPECT_EQ(rb.res.lap, p.lap);
      EXPECT_EQ(rb.res.descrCount, 2);
      EXPECT_EQ(rb.res.startTs, 1000u * p.lap);
      // Types 1, 4 and 3 precede what file() adds. It puts the status block (2) before the close
      // time stamp (5), and the file must keep that order.
      std::vector<uint8_t> order = {1, 4, 3};
      if (p.status) order.push_back(2);
      order.push_back(5);
      EXPECT_EQ(rb.metaOrder, order);
      ASSERT_EQ(rb.seqs.size(), 10u * p.frames);
      for (size_t k = 0; k < rb.seqs.size(); k++) EXPECT_EQ(rb.seqs[k], seq + k);
    }
  }
  // Two files of kind 0 were written, each on two drives, yet the value is 1: it does not count
  // files.
  EXPECT_EQ(meas[0].fileWritten.load(), 1);
  // the host tool agrees: every file valid; those with a status block also strictly
  std::string tool = woxBuildPath("tools/measfile/wox-measfile");
  std::string all, strict;
  for (const char* drive : {"meas:", "usb_meas:"}) {
    for (size_t i : {0u, 1u, 3u}) all += " " + hostDir(drive) + "/" + names[i];
    for (size_t i : {0u, 3u}) strict += " " + hostDir(drive) + "/" + names[i];
  }
  WoxCommandResult r = woxRunCommand(tool + " check" + all);
  EXPECT_EQ(r.status, 0) << r.out;
  r = woxRunCommand(tool + " check --strict" + strict);
  EXPECT_EQ(r.status, 0) << r.out;
  // the writers counted what they wrote
  EXPECT_GT(seramSignalPage.meas_cnt_int_arr[0], 0u);
  EXPECT_GT(seramSignalPage.meas_cnt_forked_arr[1], 0u);
  // Both drives received the same files, so their byte counts must match.
  EXPECT_EQ(write_bytes_intern[0], write_bytes_usb[0]);
}

TEST_F(StoreFiles, AWriterThatSubscribedLateWritesTheFileItMeetsAtItsOpen) {
  setDrive("usb_meas:", false);
  MeasStoreHandle h = init(0);
  ASSERT_TRUE(waitFor([&] { return h->getBackend()->subscribedCount() == 1; }));
  MeasAppStore_FileInfo_s* r = record(0, 4, 4000);
  meas_app_PreTrigOpenFile(h, r);
  int vf = r->vfIdx;
  // A copy, because the record belongs to the store once opened and the name is still needed after
  // the close.
  std::string name = r->fileName;
  plugUsb();
  ASSERT_TRUE(waitFor([&] { return h->getBackend()->subscribedCount() == 2; }));
  Frame f = frame(0, 10, 4000);
  meas_app_PreTrigPutMeasFrame(h, vf, f.buf, (int)f.len, f.firstTs, f.lastTs);
  meas_app_PreTrigCloseFile(h, vf);
  ASSERT_TRUE(waitFor([&] { return readOnly("usb_meas:", name) && readOnly("meas:", name); }));
  // Exactly one: the USB writer joined after the open, while the internal one was already
  // subscribed.
  EXPECT_EQ(logtapCount(logtapDrain(), "ActionOpen::execute() - attached writer late " + name), 1);
  ReadBack rb = readFile("usb_meas:", name);
  EXPECT_EQ(rb.verdict, MEASREAD_COMPLETE) << rb.text;
  EXPECT_EQ(rb.seqs.size(), 10u);
}

TEST_F(StoreFiles, DataReachesTheDriveWhileTheFileIsOpen) {
  MeasStoreHandle h = init(0);
  ASSERT_TRUE(waitFor([&] { return h->getBackend()->subscribedCount() == 1; }));
  MeasAppStore_FileInfo_s* r = record(0, 5, 5000);
  meas_app_PreTrigOpenFile(h, r);
  int vf = r->vfIdx;
  std::string name = r->fileName;
  // one frame alone, then a steady stream of them
  double worst = 0;
  for (int i = 0; i < 12; i++) {
    Frame f = frame(10u * i, 10, 5000u + 10u * i);
    auto t0 = std::chrono::steady_clock::now();
    meas_app_PreTrigPutMeasFrame(h, vf, f.buf, (int)f.len, f.firstTs, f.lastTs);
    // The last sequence number of this frame, 39 for frame 3. Seeing it at the end of the file
    // proves the whole frame is readable.
    uint32_t want = 10u * i + 9;
    // The wait allows 5 s, well above the 2 s limit below, so a moderately slow frame is measured
    // instead of ending the loop.
    ASSERT_TRUE(waitFor(
        [&] {
          ReadBack rb = readFile("meas:", name);
          return !rb.seqs.empty() && rb.seqs.back() == want;
        },
        5000))
        << "frame " << i;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > worst) worst = s;
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // the half-second flush, the writer's idle step and margin
  EXPECT_LT(worst, 2.0);
  RecordProperty("worst_visible_ms", (int)(worst * 1000));
  meas_app_PreTrigCloseFile(h, vf);
}

// The writer's rules, driven directly on a writer whose task does not run.
class StoreWriterRules : public ::testing::Test {
 protected:
  void SetUp() override {
    freshStore();
    be = new Backend(0);
    dataWriteCounts_t c;
    meas_cnt_reference(&c, 0, 0);
    // taskStart is never called, so each write, flush and close runs on the test's own thread and
    // its effect can be checked at once.
    w = new QLFWriter(*be, "meas:", c);
    ASSERT_EQ(be->subscribeData(w), 1);
  }
  void TearDown() override {
    delete be;  // deletes the writer
    virtualFiles.clearForTest();
    // The time limits are global, so a test that changes them would otherwise affect the next one.
    storeTimesReset();
  }
  int newFile(uint8_t lap) {
    VirtualFile* vf = virtualFiles.create(0, record(0, lap, 100));
    return vf ? vf->vfIdx() : -1;
  }
  Backend* be = nullptr;
  QLFWriter* w = nullptr;
};

TEST_F(StoreWriterRules, SixteenKiBRaiseTheDirectoryFlagAndTheDataIsStillFlushed) {
  int vf = newFile(1);
  // One byte short of 16 KiB, so it is the header written by the opening that carries the total
  // over the limit.
  std::vector<uint8_t> bytes(16384 - 1, 0x11);
  ASSERT_TRUE(w->write(vf, bytes.data(), (uint32_t)bytes.size()));  // opens: header first
  uint32_t header = w->slot(vf).total - (uint32_t)bytes.size();
  EXPECT_GT(header, 0u);
  EXPECT_TRUE(w->dirFlushNeeded());  // the header and the data pass 16 KiB
  ASSERT_TRUE(w->flushDir());
  EXPECT_FALSE(w->dirFlushNeeded());
  // Brings the total to exactly 32768. With a header of 100 bytes, 16483 are written already and
  // 16285 follow. That is less than 16 KiB since flushDir, yet the flag must rise again.
  std::vector<uint8_t> more(16384 - header + 1, 0x22);
  ASSERT_TRUE(w->write(vf, more.data(), (uint32_t)more.size()));
  EXPECT_TRUE(w->dirFlushNeeded());
  EXPECT_EQ(w->slot(vf).unflushed, w->slot(vf).total);  // the real count, nothing dropped
  w->checkForFlush(storeNow());  // everything written is due
  EXPECT_EQ(w->slot(vf).unflushed, 0u);
  EXPECT_EQ(w->slot(vf).onMedium, w->slot(vf).total);
  struct stat st;
  // The slot's path starts with "meas:/"; skipping those 6 characters leaves the name to look up
  // in the host folder.
  ASSERT_EQ(stat((hostDir("meas:") + "/" + (w->slot(vf).path + 6)).c_str(), &st), 0);
  EXPECT_EQ((uint32_t)st.st_size, w->slot(vf).total);
  EXPECT_TRUE(w->close(vf));
}

TEST_F(StoreWriterRules, OccupiedSlotSkippedFileAndSecondOpen) {
  int vf0 = newFile(1);
  uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(w->write(vf0, d, 8));
  FILE* open0 = w->getFilePtr(vf0);
  ASSERT_NE(open0, nullptr);
  // the registry moves on while the writer still holds file 0 in slot 0
  delete virtualFiles.remove(0, vf0);
  // Indexes are handed out in sequence, 1 to 31 here and 32 next, which comes round to slot 0
  // again.
  for (int i = 1; i < 32; i++) ASSERT_EQ(newFile((uint8_t)(i + 1)), i);
  int vf32 = newFile(40);
  ASSERT_EQ(vf32, 32);
  logtapDrain();
  EXPECT_FALSE(w->write(vf32, d, 8));
  EXPECT_EQ(logtapCount(logtapDrain(), "QLFWriter::open(): no empty file entry slot"), 1);
  // The refused write must leave file 0 as it was, with the same stream still open.
  EXPECT_EQ(w->getFilePtr(vf0), open0);
  EXPECT_TRUE(w->isOpen(vf0));
  EXPECT_TRUE(w->close(vf0));
  // a skipped file closes as a purely virtual one
  ASSERT_TRUE(w->setFileEntrySkip(7));
  EXPECT_TRUE(w->close(7));
  EXPECT_EQ(logtapCount(logtapDrain(), "QLFWriter::close() - purely virtual file (7)"), 1);
  // an existing name is never written: the open fails, a second one only skips
  int vf8 = 8;
  char name[40];
  ASSERT_TRUE(virtualFiles.get(0, vf8)->getFileName(name, sizeof name));
  // The name has to exist before the first write, because that write is what opens the file.
  loggertest::touch(std::string("meas:/") + name);
  EXPECT_FALSE(w->write(vf8, d, 8));
  EXPECT_EQ(w->slot(vf8).state, 2u);
  EXPECT_FALSE(w->open(vf8));
  // Drained after both attempts: one message of each kind shows that the second attempt gave up
  // before trying to create the file again.
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "QLFWriter::open(): failed to open file (meas:/" + std::string(name) + ")"), 1);
  EXPECT_EQ(logtapCount(recs, "QLFWriter::open(): tried opening a file more than once"), 1);
  struct stat st;
  ASSERT_EQ(stat((hostDir("meas:") + "/" + name).c_str(), &st), 0);
  // Still empty, so neither attempt put a header or data into the existing file.
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(StoreWriterRules, NewFilesAreExclusiveNotWorldWritableAndLongPathsAreRefused) {
  int vf = newFile(1);
  uint8_t d[8] = {};
  ASSERT_TRUE(w->write(vf, d, 8));
  std::string path = hostDir("meas:") + "/" + (w->slot(vf).path + 6);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(w->close(vf));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask covers the write bits of owner, group and others, so none may remain after the close.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  MeasAppStore_FileInfo_s* r = record(0, 2);
  snprintf(r->fileName, sizeof r->fileName, "%s", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456.001");
  VirtualFile* lf = virtualFiles.create(0, r);
  ASSERT_NE(lf, nullptr);
  logtapDrain();
  EXPECT_FALSE(w->write(lf->vfIdx(), d, 8));
  EXPECT_EQ(logtapCount(logtapDrain(), "QLFWriter::openFileAtomic() - failed to generate output name"), 1);
  // Only the first file is there: the refused name left nothing on the drive.
  EXPECT_EQ(filesOn("meas:").size(), 1u);
}

TEST_F(StoreWriterRules, AliveFollowsTheLoopWithinItsTimeOut) {
  // Set after SetUp built the writer, so the check below passes only while the writer is younger
  // than 0.2 s. No task refreshes it, and the 600 ms sleep is three times the limit.
  storeTimes.aliveTicks = 2000;  // 0.2 s
  EXPECT_TRUE(w->alive());       // just built
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(w->alive());  // neither looped nor young
}

}  // namespace
