// FPGA identification block and core compatibility checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modules/apal/ecfv.h"
#include "modules/raster/tests/logtap.h"
#include "platform/board/board.h"

namespace {

// Checks how the identity of an FPGA core is compared with an expected one, from a single
// comparison through the list and single-version wrappers to the block read over the simulated
// bus. An accepted core is appended to two shared texts, the expected version in
// FPGA_MODULE_NAMES[0] and the found one in [1], while a refusal goes to the log. Both outlive a
// test, so the fixture empties them first.
constexpr uint32_t kYeb1 = BOARD_ID('y', 'e', 'b', '1');

class Ecfv : public ::testing::Test {
 protected:
  void SetUp() override {
    logtapInit();
    logtapDrain();
    memset(FPGA_MODULE_NAMES, 0, sizeof FPGA_MODULE_NAMES);
    board_reset();
  }
};

// One found core against the fixed expectation yeb1 1.02.04; ok is the return value and text the
// full verdict, which is written for a match too.
struct IntCase {
  const char* what;
  uint32_t foundId;
  uint32_t foundVersion;
  uint8_t ok;
  const char* text;
};

TEST_F(Ecfv, OneComparisonComparesIdMajorAndMinorOnly) {
  const IntCase cases[] = {
      {"patch differs", kYeb1, BOARD_VERSION(1, 0x02, 0x07, 0x123), 1, "APAL compatibility check OK"},
      {"dirty build", kYeb1, 0x80000000u | BOARD_VERSION(1, 0x02, 0x04, 0), 1, "APAL compatibility check OK"},
      {"minor differs", kYeb1, BOARD_VERSION(1, 0x03, 0x04, 0), 0,
       "APAL: Module ID 'yeb1': Incompatible version, exp: 10204000, found: 10304000"},
      {"major differs", kYeb1, BOARD_VERSION(2, 0x02, 0x04, 0xABC), 0,
       "APAL: Module ID 'yeb1': Incompatible version, exp: 10204000, found: 20204ABC"},
      {"wrong id", BOARD_ID('y', 'e', 'b', '2'), BOARD_VERSION(1, 0x02, 0x04, 0), 0,
       "APAL Wrong MODULE ID, exp: 'yeb1', found 'yeb2'"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.what);
    char text[128];
    // The filler keeps a missing terminator from being hidden by zero bytes already in the buffer.
    memset(text, 'x', sizeof text);
    // The expected version has no low 12 bits, so the shift turns 0x10204 into 0x10204000: major
    // 1, minor 02, patch 04, hash 000. A found 0x10207123 differs in patch and hash alone and
    // still passes.
    EXPECT_EQ(fpga_IPCoreCompatibilityCheckInt(c.foundId, kYeb1, c.foundVersion, 0x10204u << 12, text, sizeof text),
              c.ok);
    EXPECT_STREQ(text, c.text);
  }
  // Ten bytes hold nine characters and the terminator, so the verdict is cut after "APAL comp".
  char small[10];
  fpga_IPCoreCompatibilityCheckInt(kYeb1, kYeb1, 0x10204000u, 0x10204000u, small, sizeof small);
  EXPECT_STREQ(small, "APAL comp");
}

TEST_F(Ecfv, ListAcceptsTheFirstMatchingEntryAndRecordsBothIdentities) {
  const uint32_t revc = BOARD_ID('R', 'e', 'v', 'C');
  // The list ends at the 0 entry. 1.01 does not fit the found 1.02.05, 1.02 does, and that
  // matching entry is the one recorded as expected.
  const uint32_t list[] = {0x10100, 0x10200, 0};
  EXPECT_EQ(fpga_IPCoreCompatibilityCheckMult(revc, revc, BOARD_VERSION(1, 0x02, 0x05, 0x77), list), 1);
  EXPECT_STREQ(fpga_getIPCoreVersionInfo(0), " RevC:1.02.00");
  EXPECT_STREQ(fpga_getIPCoreVersionInfo(1), " RevC:1.02.05");
  EXPECT_EQ(logtapCount(logtapDrain(), "fpga_IPCoreCompatibilityCheckMult"), 0);
}

TEST_F(Ecfv, NoMatchLogsTheLastVerdictAndAppendsNothing) {
  const uint32_t empty[] = {0};
  // With no entry to compare there is no verdict, so the log record ends after the function name.
  EXPECT_EQ(fpga_IPCoreCompatibilityCheckMult(kYeb1, kYeb1, 0x10204000u, empty), 0);
  // Both entries fail on the minor number, but just the second, 1.03.00, reaches the log: one
  // record per failed call.
  const uint32_t two[] = {0x10100, 0x10300, 0};
  EXPECT_EQ(fpga_IPCoreCompatibilityCheckMult(kYeb1, kYeb1, 0x10204000u, two), 0);
  EXPECT_STREQ(FPGA_MODULE_NAMES[0], "");
  EXPECT_STREQ(FPGA_MODULE_NAMES[1], "");
  auto recs = logtapDrain();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].text, "fpga_IPCoreCompatibilityCheckMult: ");
  EXPECT_EQ(recs[0].prio, 147u);
  EXPECT_EQ(recs[1].text,
            "fpga_IPCoreCompatibilityCheckMult: APAL: Module ID 'yeb1': Incompatible version, exp: 10300000, "
            "found: 10204000 ");
}

TEST_F(Ecfv, DirtyCoreIsAcceptedAndLogged) {
  // Bit 31 marks the dirty build; it causes the log record but neither changes the result nor
  // shows in the appended version.
  EXPECT_EQ(fpga_IPCoreCompatibilityCheck(kYeb1, kYeb1, 0x80000000u | BOARD_VERSION(1, 0x02, 0x09, 0x3A1), 0x10204),
            1);
  auto recs = logtapDrain();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text, "APAL: Module ID 'yeb1': is dirty!  ip: 1, Ver 1.02.9 Hash:  3A1");
  EXPECT_STREQ(FPGA_MODULE_NAMES[1], " yeb1:1.02.09");
}

TEST_F(Ecfv, IdentificationBlockOnTheBus) {
  EXPECT_EQ(ecfv_getID(), kYeb1);
  EXPECT_EQ(ecfv_init(), 1u);
  EXPECT_STREQ(FPGA_MODULE_NAMES[0], " yeb1:1.02.04");
  EXPECT_STREQ(FPGA_MODULE_NAMES[1], " yeb1:1.02.04");
  EXPECT_EQ(ecfv_getIdentNumber(), 1u);

  // The version word sits at offset 4 and the ID at offset 0; minor 1 instead of 2 makes the init
  // fail.
  board_identSet(BOARD_ECFV_BASE, 4, BOARD_VERSION(1, 0x01, 0x04, 0));
  EXPECT_EQ(ecfv_init(), 0u);
  // The good version goes back first, so the next failure is due to the ID alone, whose letters
  // differ just in case.
  board_identSet(BOARD_ECFV_BASE, 4, BOARD_VERSION(1, 0x02, 0x04, 0));
  board_identSet(BOARD_ECFV_BASE, 0, BOARD_ID('Y', 'E', 'B', '1'));
  EXPECT_EQ(ecfv_init(), 0u);
  EXPECT_STREQ(FPGA_MODULE_NAMES[0], " yeb1:1.02.04");  // failures append nothing
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "Incompatible version, exp: 10204000, found: 10104000"), 1);
  EXPECT_EQ(logtapCount(recs, "APAL Wrong MODULE ID, exp: 'yeb1', found 'YEB1'"), 1);
}

TEST_F(Ecfv, ListsAreCutAtTheirSize) {
  const uint32_t sled = BOARD_ID('S', 'L', 'E', 'D');
  // An entry such as " SLED:2.01.00" takes 13 characters, so 100 of them need 1300. The check must
  // go on returning 1 after the texts are full.
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(fpga_IPCoreCompatibilityCheck(sled, sled, BOARD_VERSION(2, 0x01, 0x00, 0), 0x20100), 1);
  }
  EXPECT_EQ(strlen(FPGA_MODULE_NAMES[0]), (size_t)FPGA_MODULE_NAMES_LEN - 1);
  EXPECT_EQ(strlen(FPGA_MODULE_NAMES[1]), (size_t)FPGA_MODULE_NAMES_LEN - 1);
  EXPECT_EQ(std::string(FPGA_MODULE_NAMES[0]).substr(0, 26), " SLED:2.01.00 SLED:2.01.00");
}

TEST_F(Ecfv, BadInfoRequestLogsAndGivesTheExpectedList) {
  ASSERT_EQ(ecfv_init(), 1u);
  // Drops whatever the init logged, so the single record counted below belongs to the bad request.
  logtapDrain();
  EXPECT_EQ(fpga_getIPCoreVersionInfo(2), FPGA_MODULE_NAMES[0]);
  auto recs = logtapDrain();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text, "APAL: Bad Info Request!");
  EXPECT_EQ(recs[0].prio, 147u);
}

}  // namespace
