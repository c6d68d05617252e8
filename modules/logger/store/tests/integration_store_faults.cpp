// The store on drives that fill up, are read-only or are pulled while it writes: the
// reader finds every file valid, and every frame is in its file on every drive that
// stayed present and writable, except what the writers counted as lost.
#include <dirent.h>
#include <sys/stat.h>

#include <random>

#include "modules/logger/store/tests/store_test_env.h"

using namespace storetest;

namespace {

uint64_t bytesOn(const char* drive) {
  uint64_t n = 0;
  for (const std::string& f : filesOn(drive)) {
    struct stat st;
    if (stat((hostDir(drive) + "/" + f).c_str(), &st) == 0) n += (uint64_t)st.st_size;
  }
  return n;
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override { freshStore(); }
  void TearDown() override {
    meas_app_PreTrigDelete(h);
    meas[0].store = nullptr;
    virtualFiles.clearForTest();
    setDrive("meas:", true);
  }
  void start(bool usb = true) {
    if (usb) plugUsb();
    h = meas_app_PreTrigInit(0, 0);
    ASSERT_NE(h, nullptr);
    meas[0].store = h;
    ASSERT_TRUE(waitFor([&] { return h->getBackend()->subscribedCount() == (usb ? 2 : 1); }));
  }
  void plugUsb() {
    setDrive("usb_meas:", true);
    meas_app_driveAvDebounce("usb_meas:");
    skipDebounce();
  }
  int open(uint8_t lap, std::string* name) {
    MeasAppStore_FileInfo_s* r = record(0, lap, 100u * lap);
    meas_app_PreTrigOpenFile(h, r);
    *name = r->fileName;
    return r->vfIdx;
  }
  void frames(int vf, uint32_t seq, int n) {
    for (int i = 0; i < n; i++) {
      Frame f = frame(seq + 10u * i, 10, seq + 10u * i);
      meas_app_PreTrigPutMeasFrame(h, vf, f.buf, (int)f.len, f.firstTs, f.lastTs);
    }
  }
  // The file's sequence numbers are exactly seq, seq + 1, ... (all of them, or a prefix).
  void expectRun(const char* drive, const std::string& name, uint32_t seq, uint32_t count, bool whole) {
    SCOPED_TRACE(std::string(drive) + name);
    ReadBack rb = readFile(drive, name);
    EXPECT_NE(rb.verdict, MEASREAD_INVALID) << rb.text;
    if (whole) {
      EXPECT_EQ(rb.seqs.size(), count);
    }
    ASSERT_LE(rb.seqs.size(), count);
    for (size_t k = 0; k < rb.seqs.size(); k++) ASSERT_EQ(rb.seqs[k], seq + k);
  }
  MeasStoreHandle h = nullptr;
};

TEST_F(StoreFaults, AFullDriveCutsFilesBackToTheirLastItemAndWritingGoesOnOnceSpaceIsFree) {
  start();
  std::mt19937 rng(4242);
  int cut = 0;
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    uint64_t quota = bytesOn("meas:") + 300 + rng() % 12000;
    setDrive("meas:", true, false, quota);
    std::string a, b;
    uint32_t seqA = 100000u * round, seqB = seqA + 50000;
    int va = open((uint8_t)(2 * round + 1), &a);
    frames(va, seqA, 300);
    meas_app_PreTrigCloseFile(h, va);
    ASSERT_TRUE(waitFor([&] { return readOnly("usb_meas:", a); }));
    ASSERT_TRUE(waitFor([&] { return meas_app_PreTrigIsOfflineDataFlushed() == 1; }));
    setDrive("meas:", true, false, 0);  // space freed
    int vb = open((uint8_t)(2 * round + 2), &b);
    frames(vb, seqB, 50);
    meas_app_PreTrigCloseFile(h, vb);
    ASSERT_TRUE(waitFor([&] { return readOnly("meas:", b) && readOnly("usb_meas:", b); }));
    auto recs = logtapDrain();
    cut += logtapCount(recs, "file cut back to");
    // the cut file, when its header fitted: read-only, whole items, a prefix of its frames
    std::vector<std::string> files = filesOn("meas:");
    if (std::find(files.begin(), files.end(), a) != files.end()) {
      EXPECT_TRUE(readOnly("meas:", a));
      expectRun("meas:", a, seqA, 3000, false);
      EXPECT_EQ(readFile("meas:", a).verdict, MEASREAD_COMPLETE);
    }
    expectRun("meas:", b, seqB, 500, true);
    expectRun("usb_meas:", a, seqA, 3000, true);
    expectRun("usb_meas:", b, seqB, 500, true);
  }
  EXPECT_GE(cut, 3);
}

TEST_F(StoreFaults, AReadOnlyDriveRefusesItsOpensQuietlyAndTheUsbWriterGoesOn) {
  setDrive("meas:", true, true);
  start();
  std::vector<std::string> names;
  for (int i = 0; i < 20; i++) {
    std::string n;
    int vf = open((uint8_t)(i + 1), &n);
    frames(vf, 1000u * i, 3);
    meas_app_PreTrigCloseFile(h, vf);
    names.push_back(n);
  }
  ASSERT_TRUE(waitFor([&] {
    for (const std::string& n : names)
      if (!readOnly("usb_meas:", n)) return false;
    return true;
  }));
  EXPECT_TRUE(filesOn("meas:").empty());
  for (int i = 0; i < 20; i++) expectRun("usb_meas:", names[i], 1000u * i, 30, true);
  auto recs = logtapDrain();
  EXPECT_GE(logtapCount(recs, "QLFWriter::open(): failed to open file"), 1);
  EXPECT_LE(logtapCount(recs, "QLFWriter::open(): failed to open file"), 13);
  EXPECT_LE(logtapCount(recs, "QLFWriter::openFileAtomic: fd open err"), 13);
}

TEST_F(StoreFaults, AUsbStickPulledAndPluggedAgain) {
  start();
  int fdsBefore = openDescriptors();
  std::string a, b, c;
  int va = open(1, &a);
  frames(va, 0, 20);
  ASSERT_TRUE(waitFor([&] { return readFile("usb_meas:", a).seqs.size() == 200; }));
  setDrive("usb_meas:", false);  // pulled while the file is open
  ASSERT_TRUE(waitFor([&] { return meas_app_driveAvDebounce("usb_meas:") < 0; }));
  frames(va, 200, 20);
  int vb = open(2, &b);  // its first data comes while the stick is absent
  frames(vb, 10000, 10);
  ASSERT_TRUE(waitFor([&] { return meas_app_PreTrigIsOfflineDataFlushed() == 1; }));
  setDrive("usb_meas:", true);  // plugged again: the files under way stay skipped
  ASSERT_GT(meas_app_driveAvDebounce("usb_meas:"), 0);
  frames(vb, 10100, 10);
  ASSERT_TRUE(waitFor([&] { return meas_app_PreTrigIsOfflineDataFlushed() == 1; }));
  skipDebounce();  // the settle time has passed
  ASSERT_EQ(meas_app_driveAvDebounce("usb_meas:"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer's next step sees it
  int vc = open(3, &c);
  frames(vc, 20000, 10);
  for (int vf : {va, vb, vc}) meas_app_PreTrigCloseFile(h, vf);
  ASSERT_TRUE(waitFor([&] { return readOnly("meas:", a) && readOnly("meas:", b) && readOnly("meas:", c); }));
  ASSERT_TRUE(waitFor([&] { return readOnly("usb_meas:", c); }));
  ASSERT_TRUE(waitFor([&] { return meas_app_PreTrigIsOfflineDataFlushed() == 1; }));
  expectRun("meas:", a, 0, 400, true);
  expectRun("meas:", b, 10000, 200, true);
  expectRun("meas:", c, 20000, 100, true);
  expectRun("usb_meas:", a, 0, 400, false);  // what reached the stick before it went
  EXPECT_GE(readFile("usb_meas:", a).seqs.size(), 200u);
  std::vector<std::string> usb = filesOn("usb_meas:");
  EXPECT_EQ(std::find(usb.begin(), usb.end(), b), usb.end());
  expectRun("usb_meas:", c, 20000, 100, true);
  EXPECT_EQ(openDescriptors(), fdsBefore);  // the dropped file's descriptor went with it
}

}  // namespace

namespace {

TEST_F(StoreFaults, AFileWhoseHeaderDoesNotFitIsRemoved) {
  start(false);
  setDrive("meas:", true, false, bytesOn("meas:") + 50);  // less than the header
  std::string a;
  int va = open(1, &a);
  frames(va, 0, 5);
  meas_app_PreTrigCloseFile(h, va);
  ASSERT_TRUE(waitFor([&] { return meas_app_PreTrigIsOfflineDataFlushed() == 1; }));
  ASSERT_TRUE(waitFor([&] { return logtapCount(logtapDrain(), "file cut back to 0 bytes") == 1; }));
  EXPECT_TRUE(filesOn("meas:").empty());
  setDrive("meas:", true, false, 0);
  std::string b;
  int vb = open(2, &b);  // the next file starts clean
  frames(vb, 100, 5);
  meas_app_PreTrigCloseFile(h, vb);
  ASSERT_TRUE(waitFor([&] { return readOnly("meas:", b); }));
  expectRun("meas:", b, 100, 50, true);
}

}  // namespace
