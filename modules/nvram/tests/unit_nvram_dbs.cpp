// NV element store on the kernel's file-backed medium.
#include <cstring>
#include <vector>

#include "modules/nvram/nvram_dbs.h"
#include "modules/nvram/tests/nv_test_env.h"

using namespace nvtest;

class NvStore : public ::testing::Test {
 protected:
  void SetUp() override {
    freshDevice();
    ASSERT_EQ(nvram_dbs_init(), 1);
  }
  void TearDown() override { rtosFailPointClear(); }
  // A restart of the process: the mirrors are filled again from the medium.
  void restart() {
    nvMediaClose();
    ASSERT_EQ(nvram_dbs_init(), 1);
  }
  static std::vector<uint8_t> bytes(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }
  static uint16_t seqOf(uint32_t id, uint32_t index, int copy) {
    uint16_t seq = 0;
    int valid = 0;
    EXPECT_EQ(nvram_dbs_copyInfo(id, index, copy, &seq, &valid), 1);
    EXPECT_EQ(valid, 1);
    return seq;
  }
};

TEST_F(NvStore, ElementOffsetsFollowTheTable) {
  struct Row {
    uint32_t id;
    long offset;
  };
  const Row rows[] = {
      {0, 0x10000},  {1, 0x10030},  {2, 0x10040},  {3, 0x11840},  {4, 0x11870},  {5, 0x11880},
      {6, 0x121E0},  {7, 0x121F8},  {8, 0x169F8},  {9, 0x16A08},  {10, 0x16A18}, {11, 0x16C20},
      {12, 0x16C68}, {13, 0x16C78}, {14, 0x16C88}, {15, 0x16CC8}, {16, 0x16CD8}, {17, 0x16CE8},
      {18, 0x16DE8}, {19, 0x16DF8}, {20, 0x16EE8}, {21, 0x16EE8}, {22, 0x179E8}, {256, 0x7EC00},
      {257, 0x7EFC0}, {258, 0x7F048}, {259, 0x7F058}, {260, 0x7F078}, {261, 0x7F088}, {262, 0x7F098},
  };
  for (const Row& r : rows) EXPECT_EQ(nvram_dbs_nvOffset(r.id), r.offset) << "id " << r.id;
  // Totals: the clone area ends at 0x10000 + 31224, the no-clone area at 0x7EC00 + 1656.
  EXPECT_EQ(nvram_dbs_nvOffset(22) + 2 * (long)nvram_dbs_entryLen(22), 0x10000 + 31224);
  EXPECT_EQ(nvram_dbs_nvOffset(262) + 20 * (long)nvram_dbs_entryLen(262), 0x7EC00 + 1656);
}

TEST_F(NvStore, FreshMediumReadsMissingThenWritesAlternate) {
  uint32_t v = 0;
  EXPECT_EQ(nvram_dbs_read(258, 0, &v, 4), -1);
  EXPECT_EQ(nvram_dbs_read(258, 0, nullptr, 4), -1);
  for (uint32_t i = 0; i < 3; i++) {
    uint32_t w = 100 + i;
    ASSERT_EQ(nvram_dbs_write(258, 0, &w, 4), 4);
    ASSERT_EQ(nvram_dbs_read(258, 0, &v, 4), 4);
    EXPECT_EQ(v, w);
    // First write to A with 0, second to B with 1, third to A with 2: on the medium.
    int copy = (int)(i % 2);
    auto stored = readMedium(copyOffset(258, 0, copy), 8);
    EXPECT_EQ(stored, makeEntry(258, (uint16_t)i, {(uint8_t)w, 0, 0, 0})) << "write " << i;
  }
  EXPECT_EQ(nvram_dbs_read(258, 0, nullptr, 4), 0);  // a null buffer tests for a valid instance
  restart();
  ASSERT_EQ(nvram_dbs_read(258, 0, &v, 4), 4);
  EXPECT_EQ(v, 102u);
}

TEST_F(NvStore, SequenceNumbersKeepTheirOrderAcrossTheWrap) {
  // A holds 0x0000 and B 0xFFFF, both valid: A is the newer one.
  writeMedium(copyOffset(261, 0, 0), makeEntry(261, 0x0000, {0xAA, 0x01}));
  writeMedium(copyOffset(261, 0, 1), makeEntry(261, 0xFFFF, {0xBB, 0x02}));
  restart();
  uint8_t v[2];
  ASSERT_EQ(nvram_dbs_read(261, 0, v, 2), 2);
  EXPECT_EQ(v[0], 0xAA);
  uint8_t w[2] = {0xCC, 0x03};
  ASSERT_EQ(nvram_dbs_write(261, 0, w, 2), 2);
  EXPECT_EQ(readMedium(copyOffset(261, 0, 1), 8), makeEntry(261, 0x0001, {0xCC, 0x03}));
  // And from 0xFFFE to 0xFFFF to 0x0000 by writing.
  writeMedium(copyOffset(4, 0, 0), makeEntry(4, 0xFFFE, {1, 0, 0, 0}));
  restart();
  uint32_t x = 2;
  ASSERT_EQ(nvram_dbs_write(4, 0, &x, 4), 4);
  EXPECT_EQ(seqOf(4, 0, 1), 0xFFFF);
  x = 3;
  ASSERT_EQ(nvram_dbs_write(4, 0, &x, 4), 4);
  EXPECT_EQ(seqOf(4, 0, 0), 0x0000);
  ASSERT_EQ(nvram_dbs_read(4, 0, &x, 4), 4);
  EXPECT_EQ(x, 3u);
}

TEST_F(NvStore, DamagedCopyIsServedFromTheOther) {
  auto v1 = bytes("first value of the annotation");
  auto v2 = bytes("second value of the annotation");
  ASSERT_EQ(nvram_dbs_write(10, 0, v1.data(), (uint32_t)v1.size()), (int)v1.size());  // A
  ASSERT_EQ(nvram_dbs_write(10, 0, v2.data(), (uint32_t)v2.size()), (int)v2.size());  // B, newer
  // A crash while B was written: one byte of B's data is wrong.
  long bData = copyOffset(10, 0, 1) + 4 + 3;
  auto b = readMedium(bData, 1);
  writeMedium(bData, {(uint8_t)(b[0] ^ 0x5A)});
  restart();
  char got[64] = {};
  ASSERT_EQ(nvram_dbs_read(10, 0, got, (uint32_t)v1.size()), (int)v1.size());
  EXPECT_EQ(std::string(got), std::string(v1.begin(), v1.end()));
  // The next write goes over the damaged copy, not over the only good one.
  auto v3 = bytes("third");
  ASSERT_EQ(nvram_dbs_write(10, 0, v3.data(), (uint32_t)v3.size()), (int)v3.size());
  uint16_t seq;
  int valid;
  ASSERT_EQ(nvram_dbs_copyInfo(10, 0, 1, &seq, &valid), 1);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(seq, 1);
  ASSERT_EQ(nvram_dbs_copyInfo(10, 0, 0, &seq, &valid), 1);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(seq, 0);
  // Both damaged: missing until the next write.
  writeMedium(copyOffset(10, 0, 0) + 4, {0x00, 0x01, 0x02});
  writeMedium(copyOffset(10, 0, 1) + 4, {0x00, 0x01, 0x02});
  restart();
  EXPECT_EQ(nvram_dbs_read(10, 0, got, 4), -1);
  ASSERT_EQ(nvram_dbs_write(10, 0, v3.data(), (uint32_t)v3.size()), (int)v3.size());
  EXPECT_EQ(seqOf(10, 0, 0), 0);
}

TEST_F(NvStore, ShortWriteKeepsTheTailOfTheNewestValue) {
  const uint8_t a[8] = {'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A'};
  const uint8_t b[8] = {'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B'};
  const uint8_t c[2] = {'C', 'C'};
  ASSERT_EQ(nvram_dbs_write(6, 0, a, 8), 8);
  ASSERT_EQ(nvram_dbs_write(6, 0, b, 8), 8);
  ASSERT_EQ(nvram_dbs_write(6, 0, c, 2), 2);  // goes to A, which holds the stale 'A's
  uint8_t got[8];
  ASSERT_EQ(nvram_dbs_read(6, 0, got, 8), 8);
  EXPECT_EQ(std::string((char*)got, 8), "CCBBBBBB");
  restart();
  ASSERT_EQ(nvram_dbs_read(6, 0, got, 8), 8);
  EXPECT_EQ(std::string((char*)got, 8), "CCBBBBBB");
}

TEST_F(NvStore, FailedStoreLeavesTheMirrorAsItWas) {
  for (int lowprio = 0; lowprio < 2; lowprio++) {
    SCOPED_TRACE(lowprio ? "2701" : "2692");
    freshDevice();
    ASSERT_EQ(nvram_dbs_init(), 1);
    auto write = lowprio ? nvram_dbs_write_lowprio : nvram_dbs_write;
    uint32_t v = 1;
    ASSERT_EQ(write(260, 0, &v, 4), 4);  // A, seq 0
    v = 2;
    ASSERT_EQ(write(260, 0, &v, 4), 4);  // B, seq 1
    rtosFailPointArm(lowprio ? "syscall.2701" : "syscall.2692", 1);
    v = 3;
    EXPECT_EQ(write(260, 0, &v, 4), 0);
    ASSERT_EQ(nvram_dbs_read(260, 0, &v, 4), 4);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(seqOf(260, 0, 0), 0);  // A is untouched and still the target
    v = 4;
    ASSERT_EQ(write(260, 0, &v, 4), 4);  // goes to A again: B, the good copy, stays
    EXPECT_EQ(seqOf(260, 0, 0), 2);
    EXPECT_EQ(seqOf(260, 0, 1), 1);
    restart();
    ASSERT_EQ(nvram_dbs_read(260, 0, &v, 4), 4);
    EXPECT_EQ(v, 4u);
  }
}

TEST_F(NvStore, LengthsIndexesAndIdsOutsideTheTable) {
  uint8_t big[300];
  memset(big, 0x42, sizeof big);
  EXPECT_EQ(nvram_dbs_write(11, 0, big, sizeof big), 32);  // cut to the element size
  uint8_t got[300];
  memset(got, 0, sizeof got);
  EXPECT_EQ(nvram_dbs_read(11, 0, got, sizeof got), 32);
  EXPECT_EQ(got[31], 0x42);
  EXPECT_EQ(got[32], 0x00);
  // The store wrote the CRC, the sequence number and exactly 32 data bytes.
  auto medium = readMedium(copyOffset(11, 0, 0), 4 + 33);
  EXPECT_EQ(medium[4 + 31], 0x42);
  EXPECT_EQ(medium[4 + 32], 0xFF);  // the next copy, never written

  EXPECT_EQ(nvram_dbs_write(0, 2, big, 6), -1);  // index equal to the count
  EXPECT_EQ(nvram_dbs_read(0, 2, got, 6), -1);
  EXPECT_EQ(nvram_dbs_write(20, 0, big, 1), -1);  // the zero-size element has no instance
  EXPECT_EQ(nvram_dbs_write(0, 0, nullptr, 6), 0);
  for (uint32_t id : {23u, 100u, 255u, 263u, 0xFFFFFFFFu}) {
    EXPECT_EQ(nvram_dbs_read(id, 0, got, 4), -1) << id;
    EXPECT_EQ(nvram_dbs_write(id, 0, big, 4), -1) << id;
  }
}

TEST_F(NvStore, RequestsBeforeInitialisationAreRejected) {
  nvram_dbs_reset();
  uint32_t v = 7;
  EXPECT_EQ(nvram_dbs_write(258, 0, &v, 4), 0);
  EXPECT_EQ(nvram_dbs_read(258, 0, &v, 4), -1);
}

TEST_F(NvStore, UnreadableMediumStartsEmpty) {
  uint32_t v = 9;
  ASSERT_EQ(nvram_dbs_write(258, 0, &v, 4), 4);
  rtosFailPointArm("syscall.2693", -1);
  nvMediaClose();
  ASSERT_EQ(nvram_dbs_init(), 1);  // the map result is not checked
  EXPECT_EQ(nvram_dbs_read(258, 0, &v, 4), -1);
  rtosFailPointClear();
  restart();
  ASSERT_EQ(nvram_dbs_read(258, 0, &v, 4), 4);
  EXPECT_EQ(v, 9u);
}

// A medium that cannot be opened at all is no store to start on: the start fails, and
// the next start on a usable medium works again.
TEST_F(NvStore, MediumThatCannotBeOpenedFailsTheStart) {
  std::string folder = nvtest::deviceDir() + "/nv_is_a_folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  setenv("WOX_NV_FILE", folder.c_str(), 1);
  rtosSettingsReload();
  nvMediaClose();
  EXPECT_EQ(nvram_dbs_init(), 0);
  uint32_t v = 1;
  EXPECT_EQ(nvram_dbs_read(258, 0, &v, 4), -1);  // not initialised
  errno = 0;
  EXPECT_EQ(kernelSyscall((kword_t)&v, 4, 0x10000, 0, 0, 0, 0, 0, 2692), -1);
  EXPECT_EQ(errno, ENODEV);
  unsetenv("WOX_NV_FILE");
  rtosSettingsReload();
  rmdir(folder.c_str());
  restart();
}

TEST_F(NvStore, MediumRefusesRangesOutsideIt) {
  uint8_t buf[16] = {};
  struct Case {
    kword_t ptr, len, off;
  };
  const Case cases[] = {
      {0, 4, 0x10000},                  // null pointer
      {(kword_t)buf, 16, 0x7FFF8},      // runs past the end
      {(kword_t)buf, 4, 0x80000},       // starts at the end
      {(kword_t)buf, -1, 0},            // negative length
      {(kword_t)buf, 4, -4},            // negative offset
  };
  for (int num : {2692, 2693, 2701})
    for (const Case& c : cases) {
      errno = 0;
      EXPECT_EQ(kernelSyscall(c.ptr, c.len, c.off, 0, 0, 0, 0, 0, num), -1) << num << " " << c.off;
      EXPECT_EQ(errno, EINVAL);
    }
  EXPECT_EQ(kernelSyscall((kword_t)buf, 8, 0x7FFF8, 0, 0, 0, 0, 0, 2692), 0);  // the last bytes
}
