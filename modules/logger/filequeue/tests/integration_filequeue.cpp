// The file queue with a real store on "meas:", judged by the reader: which file a
// record lands in across a lap trigger, the closing order and deadlines, old frames,
// and the D-flag clean-up of a drive.
#include <fcntl.h>
#include <unistd.h>

#include "modules/logger/filequeue/meas_filequeue.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/store/tests/store_test_env.h"
#include "modules/nvram/nvramst.h"
#include "modules/util/checksum.h"

using namespace storetest;
using loggertest::lastLine;

namespace {

// Time stamps here count 0.1 ms steps, so the 1 s frame age is 10000 and the 3 s close deadline is
// 30000.
constexpr uint32_t T0 = 1000000;

// A data block with its own store data, driven by the test thread. It is declared inside the test
// body, so it is destroyed before TearDown drops the store it may still have to hand a frame to.
struct Block {
  MeasBlock_t b{};
  explicit Block(uint16_t no) {
    b.blkNo = no;
    b.kind = 0;
    b.type = MEASBLK_DATA;
    b.blkinfo = &config().blocks[0];  // block id 1, 8-byte records
    b.recordSize = 8;
    // A frame is asked to hold 10 records and no test puts more than six into one file, so frames
    // go out through ageing or through a block leaving, not because they are full.
    EXPECT_EQ(MeasAppStore_initData(&b.store, 10, 4096, 8, 1, 1, 0, 0), 0);
  }
  // The order matters: leaving the file hands over the pending frame, so it must come while the
  // frame still exists. Records that found no file are then taken out of the frame, and the buffer
  // received is freed here before the store data is given up.
  ~Block() {
    if (b.store.file) meas_app_close_file(&b, MEAS_CLOSE_PERIOD);
    uint8_t* buf = nullptr;
    uint32_t len = 0, raw = 0, packed = 0;
    MeasFrame_get(b.store.frame, 1, &buf, &len, &raw, &packed);  // records no file took
    MeasFrameData_free(buf);
    EXPECT_EQ(MeasAppStore_deinitData(&b.store), 0);
  }
  // One record: time stamp ts, sequence number seq.
  void put(uint32_t ts, uint32_t seq) {
    uint8_t rec[8];
    measfile_put32(rec, ts);
    measfile_put32(rec + 4, seq);
    // The block's stamp is set to the same value as the record's, since the choice between old and
    // new file depends on it.
    b.dataTs = ts;
    meas_app_store_block(&b, rec);
  }
};

class FileQueue : public ::testing::Test {
 protected:
  // The clock is frozen first, so frame ages and deadlines move only when a test calls at(). The
  // counters start at lap 1, which makes a later setLapOutCnt(2, ...) a trigger. The wait for a
  // subscriber keeps records from being queued before the store listens, and the final drain
  // leaves only the test's own log lines for lastLine.
  void SetUp() override {
    freshStore();
    tsyn_freeze(true);
    tsyn_setTimestamp(T0);
    MeasAppStore_resetForTest();
    ASSERT_EQ(MeasAppStore_init(), 0);
    ASSERT_EQ(LapOutFra_init(), 0);
    LapOutFra_initLapOutCnt(1, 1);
    h = meas_app_PreTrigInit(0, 0);
    ASSERT_NE(h, nullptr);
    meas[0].store = h;
    ASSERT_TRUE(waitFor([&] { return h->getBackend()->subscribedCount() >= 1; }));
    logtapDrain();
  }
  void TearDown() override {
    dropStores();
    MeasAppStore_resetForTest();
    tsyn_freeze(false);
  }
  // Moving the clock closes nothing by itself; a following put or MeasAppStore_checkForFlush has
  // to act on it.
  static void at(uint32_t t) { tsyn_setTimestamp(t); }
  // Waits until every queued file is closed and written; the names on "meas:".
  std::vector<std::string> closedFiles(size_t n) {
    // An empty queue does not yet mean finished files, so a second wait watches for the read-only
    // mark on each file starting with 'A'. The tests take names[0] as the oldest file.
    EXPECT_TRUE(waitFor([&] { return MeasAppStore_queueCount() == 0 && filesOn("meas:").size() >= n; }));
    EXPECT_TRUE(waitFor([&] {
      for (const std::string& f : filesOn("meas:"))
        if (f[0] == 'A' && !readOnly("meas:", f)) return false;
      return true;
    }));
    std::vector<std::string> out;
    for (const std::string& f : filesOn("meas:"))
      if (f[0] == 'A') out.push_back(f);
    return out;
  }
  MeasStoreHandle h = nullptr;
};

TEST_F(FileQueue, RecordsAtOrBeforeTheTriggerStayInTheOldFileWhichClosesInOrderWithItsCloseTimeStamp) {
  Block a(1), b(2);
  // Sequence numbers from 100 up mark b's records, so the contents read back show which block
  // wrote what.
  for (uint32_t i = 0; i < 5; i++) a.put(T0 + 10 * i, i), b.put(T0 + 10 * i, 100 + i);
  ASSERT_EQ(MeasAppStore_queueCount(), 1);
  MeasAppStore_FileInfo_s* first = a.b.store.file;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->closeable, 1) << "the first file of a kind may close";

  const uint32_t trig = T0 + 100;
  // The clock stands 50 steps past the trigger, so the closeTs check below can tell the trigger's
  // stamp from the current time.
  at(T0 + 150);
  LapOutFra_setLapOutCnt(2, 1, trig);
  a.put(trig, 5);        // at the trigger: still the old file
  a.put(trig + 10, 6);   // after it: a new file
  ASSERT_EQ(MeasAppStore_queueCount(), 2);
  MeasAppStore_FileInfo_s* second = a.b.store.file;
  ASSERT_NE(second, first);
  EXPECT_EQ(second->closeable, 0) << "the second file waits for the first";
  EXPECT_EQ(first->closeTs, trig);
  EXPECT_EQ(first->closeType, 2u);
  // b's late record still belongs to the first file; its next one leaves it
  b.put(trig - 5, 105);
  EXPECT_EQ(b.b.store.file, first);
  // Stamp T0 + 120 lies after the trigger at T0 + 100, so b follows a; as the last block to leave,
  // it sets off the close of the first file.
  b.put(trig + 20, 106);
  EXPECT_EQ(b.b.store.file, second);
  // the first file is closed and left the queue; the second is now the oldest
  ASSERT_TRUE(waitFor([&] { return MeasAppStore_queueCount() == 1; }));
  EXPECT_EQ(second->closeable, 1);
  meas_app_close_file(&a.b, MEAS_CLOSE_PERIOD);
  meas_app_close_file(&b.b, MEAS_CLOSE_PERIOD);

  std::vector<std::string> names = closedFiles(2);
  ASSERT_EQ(names.size(), 2u);
  ReadBack r1 = readFile("meas:", names[0]), r2 = readFile("meas:", names[1]);
  // the status block is not collected in this system: read-only and complete, no status block
  EXPECT_EQ(r1.verdict, MEASREAD_CLOSED) << r1.text;
  EXPECT_EQ(r2.verdict, MEASREAD_CLOSED) << r2.text;
  // Multisets, because the two blocks hand over their frames separately and the order between them
  // in the file is not what is tested.
  std::multiset<uint32_t> s1(r1.seqs.begin(), r1.seqs.end()), s2(r2.seqs.begin(), r2.seqs.end());
  EXPECT_EQ(s1, (std::multiset<uint32_t>{0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(s2, (std::multiset<uint32_t>{6, 106}));
  EXPECT_NE(std::find(r1.metaOrder.begin(), r1.metaOrder.end(), 5), r1.metaOrder.end())
      << "the lap-closed file carries its close time stamp";
  EXPECT_EQ(meas_app_fq_dropped[0].load(), 0u);
  // the host tool accepts both files
  std::string tool = woxBuildPath("tools/measfile/wox-measfile");
  WoxCommandResult res = woxRunCommand(tool + " check " + hostDir("meas:") + "/" + names[0] + " " +
                                       hostDir("meas:") + "/" + names[1]);
  EXPECT_EQ(res.status, 0) << res.out;
}

TEST_F(FileQueue, AFileWhoseBlocksStoppedClosesAtItsDeadlineAndANewerOneThatLostItsBlocksRightAfter) {
  Block a(1), b(2);
  a.put(T0, 0);
  b.put(T0, 100);
  MeasAppStore_FileInfo_s* first = a.b.store.file;
  at(T0 + 1000);
  LapOutFra_setLapOutCnt(2, 1, T0 + 500);
  a.put(T0 + 600, 1);  // a moves on, b stops writing and stays in the first file
  MeasAppStore_FileInfo_s* second = a.b.store.file;
  ASSERT_NE(second, first);
  // The deadline is expected to run from the clock when a moved on, not from the trigger stamp T0
  // + 500: T0 + 1000 + 30000 = T0 + 31000.
  EXPECT_EQ(first->closeDeadline, T0 + 1000 + 30000);
  // a leaves the second file too: it cannot close before the first
  LapOutFra_setLapOutCnt(3, 1, T0 + 700);
  // This opens a third file and leaves the second without blocks, yet it stays queued because b
  // still holds the first.
  a.put(T0 + 800, 2);
  EXPECT_NE(lastLine(logtapDrain(), "cannot close yet, not oldest"), "");
  ASSERT_EQ(MeasAppStore_queueCount(), 3);

  at(T0 + 1000 + 29999);
  MeasAppStore_checkForFlush();
  EXPECT_EQ(MeasAppStore_queueCount(), 3) << "before the deadline";
  at(T0 + 1000 + 30000);
  MeasAppStore_checkForFlush();
  EXPECT_NE(lastLine(logtapDrain(), "request timeout close on file"), "");
  // b never wrote again, so only the timeout can have detached it from its file.
  EXPECT_EQ(b.b.store.file, nullptr);
  // the first closed, and the second, which no block writes into any more, right after
  // it in the same check rather than at its own deadline
  EXPECT_EQ(MeasAppStore_queueCount(), 1);
  EXPECT_EQ(a.b.store.file->closeable, 1);
  meas_app_close_file(&a.b, MEAS_CLOSE_PERIOD);
  std::vector<std::string> names = closedFiles(3);
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& n : names) EXPECT_EQ(readFile("meas:", n).verdict, MEASREAD_CLOSED) << n;
}

TEST_F(FileQueue, AFrameOlderThanASecondIsWrittenOutWhileTheFileStaysOpen) {
  Block a(1);
  a.put(T0, 0);
  a.put(T0 + 10, 1);
  MeasAppStore_FileInfo_s* f = a.b.store.file;
  // The count taken after opening covers what is already written while both records still wait in
  // the frame; growth beyond it means the frame went out.
  uint32_t header = f->byteCount;
  // Both puts happened with the clock at T0, so 9999 steps is the last moment at which the frame
  // must stay.
  at(T0 + 9999);
  MeasAppStore_checkForFlush();
  EXPECT_EQ(f->byteCount, header);
  at(T0 + 10000);
  MeasAppStore_checkForFlush();
  EXPECT_GT(f->byteCount, header);
  EXPECT_EQ(a.b.store.frame->records, 0);
  EXPECT_EQ(MeasAppStore_queueCount(), 1);
  meas_app_close_file(&a.b, MEAS_CLOSE_PERIOD);
  std::vector<std::string> names = closedFiles(1);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(readFile("meas:", names[0]).seqs, (std::vector<uint32_t>{0, 1}));
}

// a sits in the newer file and b in the older one, so the stop must also release the older file
// before the newer one can close.
TEST_F(FileQueue, TheFastStopClosesEveryFileOfEveryBlockInOrder) {
  Block a(1), b(2);
  a.put(T0, 0);
  b.put(T0, 100);
  at(T0 + 100);
  LapOutFra_setLapOutCnt(2, 1, T0 + 50);
  a.put(T0 + 60, 1);  // a in the second file, b still in the first
  ASSERT_EQ(MeasAppStore_queueCount(), 2);
  MeasAppStore_closeAllFilesFast();
  EXPECT_EQ(a.b.store.file, nullptr);
  EXPECT_EQ(b.b.store.file, nullptr);
  std::vector<std::string> names = closedFiles(2);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(readFile("meas:", names[0]).seqs.size(), 2u);
  EXPECT_EQ(readFile("meas:", names[1]).seqs, (std::vector<uint32_t>{1}));
}

TEST_F(FileQueue, ALapRecordStampedTIsWrittenOnlyForLapTimeStampZeroOrT) {
  Block a(1);
  a.put(T0, 0);
  int vf = a.b.store.file->vfIdx;
  BlkInfo_t info = config().blocks[0];
  info.blockId = 7;
  MeasBlock_t lap{};
  lap.blkNo = 7;
  lap.kind = 0;
  lap.type = MEASBLK_DATA | MEASBLK_SB;
  lap.blkinfo = &info;
  lap.recordSize = 8;
  std::vector<uint8_t> buf(4 + 8 + 132);
  lap.sbBuf = buf.data();
  meas_blockList[11] = &lap;
  // Fills the buffer with one record: block id, record count, then from byte 4 the stamp and the
  // value. Each case needs a reload, because the call empties the buffer and clears the two low
  // flag bits whether or not it wrote anything.
  auto load = [&](uint32_t ts, uint32_t flags) {
    buf[0] = 7;
    buf[1] = 1;
    measfile_put32(&buf[4], ts);
    measfile_put32(&buf[8], 0);  // zeros: the run-length code shrinks them
    lap.sbFlags = flags;
  };
  const uint32_t T = T0 + 500;
  // Flag bit 0 must agree with the requested stamp: set for a lap request, clear for the periodic
  // one with stamp 0. With the bit set, the record's stamp T must also match, so T + 1 is
  // discarded.
  struct Case {
    uint32_t lapTs, flags;
    int written;
    const char* line;
  } cases[] = {
      {T, 1, 1, "Wrote LR Data: m01"},
      {T + 1, 1, 0, "Discard invalid LR data: m01"},
      {0, 0, 1, "m01"},
      {T, 0, 0, "Missing LR Data: m01"},
      {0, 1, 0, "Missing periodic LR Data: m01"},
  };
  for (const Case& c : cases) {
    load(T, c.flags);
    logtapDrain();
    EXPECT_EQ(meas_app_store_frame_lr_dyn(vf, 0, c.lapTs), c.written) << c.lapTs;
    EXPECT_NE(lastLine(logtapDrain(), c.line), "") << c.line;
    EXPECT_EQ(buf[1], 0) << "emptied";
    EXPECT_EQ(lap.sbFlags & 3u, 0u);
    if (c.written) {
      // Bytes 2 and 3 hold the length, high byte first; the 8 record bytes must have become fewer.
      EXPECT_LT((buf[2] << 8) | buf[3], 8) << "packed length";
    }
  }
  EXPECT_EQ(meas_app_store_frame_lr_dyn(-1, 0, T), 0);
  // The list head points at a local block, so it must be cleared before that block goes out of
  // scope.
  meas_blockList[11] = nullptr;
}

TEST_F(FileQueue, RecordsWithoutValidCountersOrWithoutAStoreAreCountedAsDropped) {
  dropStores();
  // The block is created after the stores are gone, so its first put finds none; its file stays
  // null and the destructor only has to drain the frame.
  Block a(1);
  a.put(T0, 0);
  EXPECT_EQ(a.b.store.file, nullptr);
  EXPECT_EQ(meas_app_fq_dropped[0].load(), 1u);
  EXPECT_NE(lastLine(logtapDrain(), "failed to open virtual file"), "");
}

TEST_F(FileQueue, TheDFlagDeletesOnlyRegularFilesWithoutTheArchiveBit) {
  dropStores();
  std::string dir = hostDir("meas:");
  loggertest::touch("meas:/KEEP.DAT");  // created through the drive: archive bit
  { FILE* f = fopen((dir + "/OLD.DAT").c_str(), "w"); ASSERT_NE(f, nullptr); fclose(f); }
  ASSERT_EQ(mkdir((dir + "/SUB").c_str(), 0755), 0);
  std::string outside = dir + "/../outside.dat";
  { FILE* f = fopen(outside.c_str(), "w"); ASSERT_NE(f, nullptr); fclose(f); }
  // The link leads out of the drive, so following it during the clean-up would delete a file
  // elsewhere.
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/LINK.DAT").c_str()), 0);

  // The result 1 means the check ran, not that files were deleted; with the flag clear all four
  // entries remain.
  EXPECT_EQ(MeasAppStore_driveCheckDirectoryFlags("meas:"), 1);
  EXPECT_NE(lastLine(logtapDrain(), "D-Flag on 'meas:' not set: 0x0"), "");
  EXPECT_EQ(filesOn("meas:"), (std::vector<std::string>{"KEEP.DAT", "LINK.DAT", "OLD.DAT", "SUB"}));

  int fd = rtosOpen("meas:", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rtosIoctl(fd, FIOSETDIRATTR, 1), 0);
  rtosClose(fd);
  EXPECT_EQ(MeasAppStore_driveCheckDirectoryFlags("meas:"), 1);
  EXPECT_EQ(filesOn("meas:"), (std::vector<std::string>{"KEEP.DAT", "LINK.DAT", "SUB"}));
  struct stat st;
  EXPECT_EQ(stat(outside.c_str(), &st), 0) << "a link's target is never touched";
  fd = rtosOpen("meas:", O_RDONLY, 0);
  // Starts at 1 so that the 0 expected below can only come from the ioctl.
  uint32_t attr = 1;
  ASSERT_EQ(rtosIoctl(fd, FIOGETDIRATTR, (intptr_t)&attr), 0);
  rtosClose(fd);
  EXPECT_EQ(attr, 0u) << "the flag is cleared";
  EXPECT_EQ(MeasAppStore_driveCheckDirectoryFlags("nodrive:"), -1);
}

TEST(FileQueueServices, LoggerIdIsTheRomIdsCrcAndTheDateIsBcd) {
  MeasAppStore_init();
  uint8_t rom[8];
  ow_readRomID(rom);
  EXPECT_EQ(meas_app_getLoggerId(), crc32_bsd(rom, 8));
  // 0xEE has the nibble 14 twice, so a byte that get_bcd_time leaves unwritten fails the digit
  // checks.
  uint8_t bcd[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  get_bcd_time(bcd);
  for (int i = 0; i < 6; i++) {
    EXPECT_LE(bcd[i] >> 4, 9) << i;
    EXPECT_LE(bcd[i] & 0xF, 9) << i;
  }
  time_t now = time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  // The year is in UTC with its tens in the high nibble: tm_year 125 gives 25, stored as 0x25.
  EXPECT_EQ(bcd[0], (uint8_t)((((tmv.tm_year % 100) / 10) << 4) | (tmv.tm_year % 10)));
}

}  // namespace
