// Calibration RAM pages against the simulated kernel's page store: start-up checks,
// page switching, the limits of downloads, copies, reads and checksums, and the store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/meas/tests/seram_test_env.h"
#include "modules/rtp/appman.h"
#include "modules/util/checksum.h"

// The engine is not part of this test: record what the calibration RAM hands it.
static std::atomic<int> g_adjCalls{0};
static std::atomic<uint32_t> g_adjCount{0};
int awm_man_dwnl_adj_data(const void*, void*, uint16_t count) {
  g_adjCalls++;
  g_adjCount = count;
  return 1;
}

namespace {

using seramtest::defaultImage;

class Seram : public ::testing::Test {
 protected:
  void SetUp() override {
    seramtest::restoreReferencePage();
    seramtest::freshKernel();
    ASSERT_EQ(seramInitialize(), 1);
    g_adjCalls = 0;
  }
  void TearDown() override {
    seramSetRefpageActive();
    seramtest::restoreReferencePage();
  }
};

TEST_F(Seram, StartOnTheStoredImageFillsBothPagesAndActivatesTheReference) {
  const std::vector<uint8_t>& img = defaultImage();
  EXPECT_EQ(memcmp(&seramArea.ref, img.data(), SERAM_IMAGE_SIZE), 0);
  EXPECT_EQ(memcmp(&seramArea.work, img.data(), SERAM_IMAGE_SIZE), 0);
  EXPECT_EQ(seramActiveOffset, 0u);
  EXPECT_EQ(seramGetRefPageActive(), 1);
  EXPECT_EQ(seramGetRefPageInitialCrc(), (uint16_t)(img[SERAM_PAYLOAD_SIZE] | img[SERAM_PAYLOAD_SIZE + 1] << 8));
  EXPECT_EQ(seramGetRefPageActCrc(), seramGetRefPageInitialCrc());
  EXPECT_STREQ(seramGetEPKPtr(), SERAM_BUILTIN_EPK);
  EXPECT_EQ(memcmp(seramDataPage.SERAM_START, SERAM_START_TEXT, sizeof SERAM_START_TEXT), 0);
  EXPECT_EQ(seramDataPage.CAN_BAUDRATES[0], 1000u);  // kbit/s
}

// Images whose EPK field differs from the built-in text in one way or another.
TEST_F(Seram, EpkIsComparedAsATextBoundedToItsField) {
  struct Case {
    const char* what;
    std::vector<uint8_t> epkField;  // the 33 bytes at offset 32
    int result;
  };
  std::vector<uint8_t> same(33, 0), afterNul(33, 0), unterminated(33, 'A'), other(33, 0);
  memcpy(same.data(), SERAM_BUILTIN_EPK, strlen(SERAM_BUILTIN_EPK));
  afterNul = same;
  afterNul[strlen(SERAM_BUILTIN_EPK) + 1] = 'Z';
  memcpy(other.data(), "ANOTHER_DATA_SET", 16);
  const Case cases[] = {
      {"same text", same, 1},
      {"differs only after the NUL", afterNul, 1},
      {"32 characters without terminator", unterminated, 0},
      {"another data set", other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = defaultImage();
    memcpy(img.data() + SERAM_EPK_OFFSET, c.epkField.data(), 33);
    uint16_t crc = crc16_ibm_accu(img.data(), SERAM_PAYLOAD_SIZE, 0);
    img[SERAM_PAYLOAD_SIZE] = (uint8_t)crc;
    img[SERAM_PAYLOAD_SIZE + 1] = (uint8_t)(crc >> 8);
    seramtest::restoreReferencePage();
    seramtest::freshKernel(img);
    EXPECT_EQ(seramInitialize(), c.result);
    if (c.result == 0) {  // the working page holds the built-in payload again
      EXPECT_EQ(memcmp(&seramArea.work, defaultImage().data(), SERAM_PAYLOAD_SIZE), 0);
    }
  }
}

TEST_F(Seram, StartFailsWithoutAValidImage) {
  // a failing load (kernel fail point), a wrong CRC, and a store of the wrong size
  rtosFailPointArm("syscall.2689", 1);
  EXPECT_EQ(seramInitialize(), 0);
  std::vector<uint8_t> img = defaultImage();
  img[SERAM_PAYLOAD_SIZE] ^= 1;
  seramtest::freshKernel(img);
  EXPECT_EQ(seramInitialize(), 0);
  img = defaultImage();
  img.pop_back();
  seramtest::freshKernel(img);
  EXPECT_EQ(seramInitialize(), 0);
  seramtest::freshKernel();
  ASSERT_EQ(unlink(seramtest::imagePath().c_str()), 0);
  EXPECT_EQ(seramInitialize(), 0);
}

TEST_F(Seram, ActiveOffsetFollowsThePage) {
  seramSetWorkpageActive();
  EXPECT_EQ(seramActiveOffset, 0x20000u);
  EXPECT_EQ(seramGetActivePage(), (uint8_t*)&seramArea.work);
  EXPECT_EQ(&seramActivePage(), &seramArea.work);
  EXPECT_EQ(seramGetRefPageActive(), 0);
  seramSetRefpageActive();
  EXPECT_EQ(seramActiveOffset, 0u);
  EXPECT_EQ(&seramActivePage(), &seramArea.ref);
}

TEST_F(Seram, DownloadsRespectTheirLimits) {
  struct Case {
    uint32_t dst, count;
    bool workActive;
    int result;
  };
  const Case cases[] = {
      {0x00000, 4, false, 0},        // start of the active reference page: refused
      {0x1FFFF, 1, false, 0},        // last byte of the reference page
      {0x1FFFE, 4, false, 0},        // starts in the reference page
      {0x20000, 4, true, 1},         // start of the active working page: written
      {0x20000, 4, false, 1},
      {0x40010, 4, false, 1},        // signal page
      {0x5FFFB, 4, false, 1},        // ends one byte below the area end
      {0x5FFFC, 4, false, 0},        // ends exactly at the area end
      {0x60000, 1, false, 0},        // outside
      {0xFFFFFFFE, 4, false, 0},     // would wrap
  };
  uint8_t data[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.dst << "+" << c.count);
    if (c.workActive)
      seramSetWorkpageActive();
    else
      seramSetRefpageActive();
    std::vector<uint8_t> before(SERAM_AREA_SIZE);
    memcpy(before.data(), &seramArea, SERAM_AREA_SIZE);
    EXPECT_EQ(seramDownload(c.dst, data, c.count), c.result);
    if (c.result) {
      EXPECT_EQ(memcmp((uint8_t*)&seramArea + c.dst, data, c.count), 0);
    } else {
      EXPECT_EQ(memcmp(before.data(), &seramArea, SERAM_AREA_SIZE), 0);
    }
  }
  EXPECT_EQ(g_adjCalls, 0);
}

// A download that starts at the first byte of the active page stops the vehicle
// functions before any range check: also when the range is then refused.
TEST_F(Seram, DownloadAtTheActivePageStartStopsTheSchedulerFirst) {
  const char* stop = "seramDownload(): stopped AWM scheduler due to CalPage download";
  uint8_t data[4] = {1, 2, 3, 4};
  seramtest::drainLog();
  EXPECT_EQ(seramDownload(0x00000, data, 4), 0);
  EXPECT_TRUE(seramtest::logged(seramtest::drainLog(), stop));
  EXPECT_EQ(seramDownload(0x20000, data, 4), 1);  // not the active page
  EXPECT_FALSE(seramtest::logged(seramtest::drainLog(), stop));
  seramSetWorkpageActive();
  EXPECT_EQ(seramDownload(0x20000, data, 4), 1);
  EXPECT_TRUE(seramtest::logged(seramtest::drainLog(), stop));
}

TEST_F(Seram, AnUnterminatedLoadedEpkIsPrintedBoundedToItsField) {
  std::vector<uint8_t> img = defaultImage();
  memset(img.data() + SERAM_EPK_OFFSET, 'A', 36);  // field, padding and beyond: no NUL
  seramtest::freshKernel(img);
  seramtest::drainLog();
  EXPECT_EQ(seramInitialize(), 0);
  std::vector<std::string> lines = seramtest::drainLog();
  EXPECT_TRUE(seramtest::logged(lines, "SERAM: EPK does not match, use default data '" SERAM_BUILTIN_EPK "' vs '" +
                                           std::string(32, 'A') + "'"));
  EXPECT_EQ(seram_CheckDataValidity(img.data(), SERAM_IMAGE_SIZE, SERAM_PAYLOAD_SIZE), -3);
  EXPECT_TRUE(seramtest::logged(seramtest::drainLog(), "found: '" + std::string(32, 'A') + "'"));
}

TEST_F(Seram, DownloadIntoTheAdaptPageReachesTheAdjustmentRecords) {
  uint8_t data[28] = {1, 2, 3};
  EXPECT_EQ(seramDownload(0x50000 + 28, data, sizeof data), 1);
  EXPECT_EQ(g_adjCalls, 1);
  EXPECT_EQ(g_adjCount, 28u);
  EXPECT_EQ(seramDownload(0x41000, data, 4), 1);  // signal page: not
  EXPECT_EQ(g_adjCalls, 1);
}

TEST_F(Seram, PageCopiesMayWriteTheReferencePage) {
  seramWorkPage.CAN_SJW[0] = 7;
  EXPECT_EQ(seramCopyPage(0, 0x20000, 0x20000), 1);
  EXPECT_EQ(seramDataPage.CAN_SJW[0], 7);
  EXPECT_EQ(seramCopyPage(0x5FFF0, 0, 0x10), 0);  // destination ends at the area end
  EXPECT_EQ(seramCopyPage(0x40000, 0x5FFF0, 0x10), 0);  // so does the source
  EXPECT_EQ(seramCopyPage(0x40000, 0x5FFEF, 0x10), 1);
  EXPECT_EQ(seramCopyPage(0x40000, 0xFFFFFFF0u, 0x20), 0);
  seramDataPage.CAN_SJW[0] = 9;
  EXPECT_EQ(seramCopyRefToWorkpage(), 1);
  EXPECT_EQ(seramWorkPage.CAN_SJW[0], 9);
}

TEST_F(Seram, ReadsAndChecksumsStayInsideTheArea) {
  uint8_t buf[8];
  EXPECT_EQ(seramReadMemory(buf, 0x5FFFC, 4), 1);  // a read may end at the area end
  EXPECT_EQ(seramReadMemory(buf, 0x5FFFD, 4), 0);
  EXPECT_EQ(seramReadMemory(buf, 0xFFFFFFFFu, 2), 0);
  EXPECT_EQ(seramVirtualAddrRangeIsReadAccessAllowed(0x5FFFF, 1), 1);
  EXPECT_EQ(seramVirtualAddrRangeIsReadAccessAllowed(0x5FFFF, 2), 0);
  EXPECT_EQ(seramVirtualAddrRangeIsReadAccessAllowed(0xFFFFFFFFu, 2), 0);
  memcpy((uint8_t*)&seramArea + 0x40100, "123456789", 9);
  EXPECT_EQ(seramBuildChksum(0x40100, 9), 0x29B1);
  EXPECT_EQ(seramChksumM16byAdd8(0x40100, 9), '1' + '2' + '3' + '4' + '5' + '6' + '7' + '8' + '9');
  EXPECT_EQ(seramBuildChksum(0x5FFFF, 2), 0);
  EXPECT_EQ(seramChksumM16byAdd8(0x5FFFF, 2), 0);
  memset((uint8_t*)&seramArea + 0x40200, 0xFF, 300);
  EXPECT_EQ(seramChksumM16byAdd8(0x40200, 300), (uint16_t)(300 * 0xFF));
}

TEST_F(Seram, PagePredicatesAndAddresses) {
  EXPECT_TRUE(seramVirtualAddrIsRefpage(0x1FFFF));
  EXPECT_FALSE(seramVirtualAddrIsRefpage(0x20000));
  EXPECT_TRUE(seramVirtualAddrIsWorkpage(0x20000));
  // The signal page is not stored: it grows behind the first layout's end (0x41964) as
  // signals are added, up to the volatile adapt page.
  const uint32_t sigEnd = 0x40000 + seramGetSignalpageSize();
  EXPECT_GT(sigEnd, 0x41964u);
  EXPECT_LE(sigEnd, 0x50000u);
  EXPECT_TRUE(seramVirtualAddrIsSignalpage(0x41964));
  EXPECT_TRUE(seramVirtualAddrIsSignalpage(sigEnd - 1));
  EXPECT_FALSE(seramVirtualAddrIsSignalpage(sigEnd));
  EXPECT_FALSE(seramVirtualAddrIsAdaptpage(0x50000));
  EXPECT_TRUE(seramVirtualAddrIsAdaptVolatilepage(0x51BFF));
  EXPECT_FALSE(seramVirtualAddrIsAdaptVolatilepage(0x51C00));
  EXPECT_EQ(seramGetAdaptVolatileSize(), 0x1C00u);
  EXPECT_EQ(SeramInfo.workPayload.virtStart, 0x20000u);
  EXPECT_EQ(SeramInfo.workPayload.size, SERAM_PAYLOAD_SIZE);
  EXPECT_EQ(SeramInfo.area.end - SeramInfo.area.start, 0x60000u);
  EXPECT_EQ((uint32_t)(SeramInfo.signalPage.start + SeramInfo.virtDelta), 0x40000u);
  app_pid = 0x26;
  EXPECT_EQ(seramConvertAddr2SeramAddr(&seramSignalPage), 0x26040000u);
  EXPECT_EQ(seramConvertAddr2SeramAddr(&seramSignalPage.B_Laptriggerpin), 0x2604126Cu);
  int outside = 0;
  EXPECT_EQ(seramConvertAddr2SeramAddr(&outside), 0u);
  char id[16];
  memcpy(seramWorkPage.CARID, "WORKCAR", 8);
  seramSetWorkpageActive();
  seramGetCARID(id);
  EXPECT_STREQ(id, "WORKCAR");
}

TEST_F(Seram, CheckDataValidityCodes) {
  std::vector<uint8_t> img = defaultImage();
  EXPECT_EQ(seram_CheckDataValidity(nullptr, SERAM_IMAGE_SIZE, SERAM_PAYLOAD_SIZE), -1);
  EXPECT_EQ(seram_CheckDataValidity(img.data(), SERAM_IMAGE_SIZE - 1, SERAM_PAYLOAD_SIZE), -2);
  EXPECT_EQ(seram_CheckDataValidity(img.data(), SERAM_IMAGE_SIZE - 1, SERAM_PAYLOAD_SIZE - 5), -2);
  EXPECT_EQ(seram_CheckDataValidity(img.data(), SERAM_IMAGE_SIZE, SERAM_PAYLOAD_SIZE), 0);
  img[SERAM_PAYLOAD_SIZE + 2] ^= 0xFF;  // the two bytes behind the CRC are not checked
  EXPECT_EQ(seram_CheckDataValidity(img.data(), SERAM_IMAGE_SIZE, SERAM_PAYLOAD_SIZE), 0);
  img[100] ^= 1;
  EXPECT_EQ(seram_CheckDataValidity(img.data(), SERAM_IMAGE_SIZE, SERAM_PAYLOAD_SIZE), -4);
  memset(img.data() + SERAM_EPK_OFFSET, 'Q', 33);  // unterminated, another text
  EXPECT_EQ(seram_CheckDataValidity(img.data(), SERAM_IMAGE_SIZE, SERAM_PAYLOAD_SIZE), -3);
}

std::vector<uint8_t> readImage() {
  std::ifstream f(seramtest::imagePath(), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct StoreResult {
  std::atomic<int> calls{0};
  std::atomic<int> status{99};
};

void storeDone(int status, void* arg) {
  StoreResult* r = (StoreResult*)arg;
  r->status = status;
  r->calls++;
}

bool waitFor(const std::function<bool()>& done) { return woxWaitUntil(done, 5000); }

TEST_F(Seram, StoreWritesTheReferencePageWithItsNewCrc) {
  seramWorkPage.CAN_BAUDRATES[1] = 500000;
  ASSERT_EQ(seramCopyPage(0, 0x20000, 0x20000), 1);
  StoreResult r;
  ASSERT_EQ(seramCopyRefToFlashpage(storeDone, &r), 1);
  ASSERT_TRUE(waitFor([&] { return r.calls.load() == 1; }));
  EXPECT_EQ(r.status, 0);
  std::vector<uint8_t> stored = readImage();
  ASSERT_EQ(stored.size(), SERAM_IMAGE_SIZE);
  EXPECT_EQ(memcmp(stored.data(), &seramArea.ref, SERAM_IMAGE_SIZE), 0);
  EXPECT_EQ(seram_CheckDataValidity(stored.data(), SERAM_IMAGE_SIZE, SERAM_PAYLOAD_SIZE), 0);
  EXPECT_NE(seramGetRefPageActCrc(), seramGetRefPageInitialCrc());
  // the next start runs on the stored data set
  seramDataPage.CAN_BAUDRATES[1] = 0;
  ASSERT_EQ(seramInitialize(), 1);
  EXPECT_EQ(seramDataPage.CAN_BAUDRATES[1], 500000u);
}

TEST_F(Seram, StoreWithoutCallbackAndAFailingStore) {
  uint64_t stores = calPageStoreCount();
  ASSERT_EQ(seramCopyRefToFlashpage(nullptr, nullptr), 1);
  ASSERT_TRUE(waitFor([&] { return calPageStoreCount() == stores + 1; }));
  EXPECT_EQ(calPageLastStoreSize(), SERAM_IMAGE_SIZE);
  std::vector<uint8_t> before = readImage();
  rtosFailPointArm("syscall.2688", 1);
  StoreResult r;
  seramDataPage.CAN_SJW[1] = 3;
  ASSERT_EQ(seramCopyRefToFlashpage(storeDone, &r), 1);
  ASSERT_TRUE(waitFor([&] { return r.calls.load() == 1; }));
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(readImage(), before);  // the image on the media is untouched
  EXPECT_EQ(seramDataPage.CAN_SJW[1], 3);  // RAM keeps the new contents
}

TEST_F(Seram, ErrorToggleFlipsOnceASecond) {
  uint32_t a = seramErrorToggle;
  seram_1s();
  uint32_t b = seramErrorToggle;
  seram_1s();
  EXPECT_NE(a, b);
  EXPECT_EQ(seramErrorToggle, a);
  EXPECT_TRUE((a == 0 && b == 0x7F7F7F7Fu) || (a == 0x7F7F7F7Fu && b == 0));
}

}  // namespace
