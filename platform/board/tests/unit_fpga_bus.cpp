// FPGA register bus and the default board's identity models.
#include <gtest/gtest.h>

#include "platform/board/board.h"
#include "platform/board/fpga_bus.h"

namespace {

// Checks the register bus from the driver's side: each test goes through fpga_rd32 and fpga_wr32
// and judges by the words that come back and the bus error count. Small models whose answers
// contain the offset show which model was reached and with what offset. The table of ranges
// belongs to the whole process, so tests that compare default contents call board_reset first, and
// a test that changes them calls it again at the end.
uint32_t constRead(void*, uint32_t off) { return 0x7E570000u | off; }

// Runs first in its own process (ctest): a model registered before any bus access is
// not replaced by the default board.
TEST(FpgaBus, ModelRegisteredBeforeTheFirstAccessStays) {
  const fpga_core_ops ops = {"early", constRead, nullptr};
  ASSERT_EQ(fpga_register(BOARD_TSYN_BASE, 0x100, &ops, nullptr), 0);
  EXPECT_EQ(fpga_rd32(BOARD_TSYN_BASE), 0x7E570000u);
  // A default identity at another base shows that the early model did not keep the default board
  // from being set up.
  EXPECT_EQ(fpga_rd32(BOARD_MADC_BASE), BOARD_ID('M', 'a', 'd', 'c'));
}

struct DefaultCore {
  uint32_t base;
  const char* id;
  uint32_t major, minor, patch;
};

TEST(FpgaBus, DefaultBoardCarriesTheIdentifiedCores) {
  board_reset();
  const DefaultCore cores[] = {
      {BOARD_ECFV_BASE, "yeb1", 1, 0x02, 0x04}, {BOARD_TSYN_BASE, "TSYN", 1, 0x03, 0x00},
      {BOARD_MADC_BASE, "Madc", 1, 0x03, 0x0D}, {BOARD_REVC_BASE, "RevC", 1, 0x04, 0x1B},
      {BOARD_SLED_BASE, "SLED", 2, 0x01, 0x00},
  };
  for (const DefaultCore& c : cores) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(fpga_rd32(c.base), BOARD_ID(c.id[0], c.id[1], c.id[2], c.id[3]));
    // The version word holds major in bits 28-30, minor in 20-27 and patch in 12-19: 1, 0x03, 0x0D
    // gives 0x1030D000 plus the low 12 bits, which are not compared.
    uint32_t v = fpga_rd32(c.base + 4);
    EXPECT_EQ((v >> 28) & 7u, c.major);
    EXPECT_EQ((v >> 20) & 0xFFu, c.minor);
    EXPECT_EQ((v >> 12) & 0xFFu, c.patch);
    EXPECT_EQ(v & 0x80000000u, 0u);
  }
}

TEST(FpgaBus, UnmappedAndMisalignedAccessIsABusError) {
  board_init();
  // The count runs on across tests in a process, so only the difference is compared.
  uint64_t before = fpga_busErrorCount();
  EXPECT_EQ(fpga_rd32(0x50000000u), 0xFFFFFFFFu);
  // This address lies inside a registered range; the misalignment alone makes it an error.
  EXPECT_EQ(fpga_rd32(BOARD_ECFV_BASE + 2), 0xFFFFFFFFu);
  fpga_wr32(0x3FFFFFFCu, 1);
  EXPECT_EQ(fpga_busErrorCount(), before + 3);
}

TEST(FpgaBus, IdentityWordsAreReadOnlyFromTheBusOthersReadBack) {
  board_reset();
  uint32_t id = fpga_rd32(BOARD_MADC_BASE);
  fpga_wr32(BOARD_MADC_BASE, 0x12345678u);
  fpga_wr32(BOARD_MADC_BASE + 8, 1u);
  // 0xFFC is the last word of a 4 KiB window.
  fpga_wr32(BOARD_MADC_BASE + 0xFFC, 0xA5A5A5A5u);
  EXPECT_EQ(fpga_rd32(BOARD_MADC_BASE), id);
  EXPECT_EQ(fpga_rd32(BOARD_MADC_BASE + 8), 1u);
  EXPECT_EQ(fpga_rd32(BOARD_MADC_BASE + 0xFFC), 0xA5A5A5A5u);
  // A test sets a wrong identity directly.
  ASSERT_EQ(board_identSet(BOARD_MADC_BASE, 0, BOARD_ID('M', 'a', 'd', 'x')), 0);
  EXPECT_EQ(fpga_rd32(BOARD_MADC_BASE), BOARD_ID('M', 'a', 'd', 'x'));
  EXPECT_EQ(board_identSet(0x50000000u, 0, 0), -1);
  board_reset();
  EXPECT_EQ(fpga_rd32(BOARD_MADC_BASE), id);
}

struct Model {
  // The bus hands this object back as ctx, so the test can see what arrived at the model.
  uint32_t lastOffset = 0, lastValue = 0, reads = 0;
};
uint32_t modelRead(void* ctx, uint32_t off) {
  auto* m = static_cast<Model*>(ctx);
  m->reads++;
  return 0xC0DE0000u | off;
}
void modelWrite(void* ctx, uint32_t off, uint32_t v) {
  auto* m = static_cast<Model*>(ctx);
  m->lastOffset = off;
  m->lastValue = v;
}

TEST(FpgaBus, ModelsRegisterByRangeReplaceBySameBaseRefuseOverlap) {
  board_init();
  Model m;
  const fpga_core_ops ops = {"test", modelRead, modelWrite};
  ASSERT_EQ(fpga_register(0x41000000u, 0x100, &ops, &m), 0);
  EXPECT_EQ(fpga_rd32(0x41000010u), 0xC0DE0010u);
  fpga_wr32(0x410000FCu, 7);
  EXPECT_EQ(m.lastOffset, 0xFCu);
  EXPECT_EQ(m.lastValue, 7u);
  EXPECT_EQ(fpga_rd32(0x41000100u), 0xFFFFFFFFu);  // just past the range

  EXPECT_EQ(fpga_register(0x410000F0u, 0x100, &ops, &m), -1);  // overlaps the end
  // The end is exclusive: 0x40FFFF00 + 0x104 = 0x41000004, so just the first word of the model is
  // hit.
  EXPECT_EQ(fpga_register(0x40FFFF00u, 0x104, &ops, &m), -1);  // overlaps the start
  EXPECT_EQ(fpga_register(0x42000000u, 0, &ops, &m), -1);
  // In 32 bits this end would wrap to 0x100 and look smaller than the base.
  EXPECT_EQ(fpga_register(0xFFFFFF00u, 0x200, &ops, &m), -1);  // past the address space

  // A richer model replaces the plain identity block at the same base.
  Model tsyn;
  ASSERT_EQ(fpga_register(BOARD_TSYN_BASE, 0x20, &ops, &tsyn), 0);
  EXPECT_EQ(fpga_rd32(BOARD_TSYN_BASE + 4), 0xC0DE0004u);
  // The replacement brings its own size, 0x20, so this offset is now unmapped.
  EXPECT_EQ(fpga_rd32(BOARD_TSYN_BASE + 0x40), 0xFFFFFFFFu);
  EXPECT_EQ(fpga_unregister(0x41000000u), 0);
  EXPECT_EQ(fpga_unregister(0x41000000u), -1);
  EXPECT_EQ(fpga_rd32(0x41000010u), 0xFFFFFFFFu);
  // The bus still holds a pointer to the local tsyn, so the default model must be back before this
  // function returns.
  board_reset();
  EXPECT_EQ(fpga_rd32(BOARD_TSYN_BASE), BOARD_ID('T', 'S', 'Y', 'N'));
}

}  // namespace
