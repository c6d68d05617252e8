// Magic-number handles: layout, validity, hold rounds, collection and capacity.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "modules/util/boot_count.h"
#include "modules/util/magic_number.h"

namespace {

uint32_t bootByte() { return boot_count_get() & 0xFF; }

// Each test gets a fresh table, so handles start at slot 1 in generation 0. If creation fails, the
// assertion ends the test with mem_ null, which free accepts.
class MagicTable : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = magicNumber_createMem(MAGIC_NUMBER_SLOTS, MAGIC_NUMBER_HOLD_ROUNDS);
    ASSERT_NE(mem_, nullptr);
  }
  void TearDown() override { std::free(mem_); }  // the table is one allocation
  magicNumberMem_t* mem_ = nullptr;
};

}  // namespace

// A handle packs the slot index in bits 0 to 15, a generation in bits 16 to 23 and the boot byte
// in bits 24 to 31. With boot byte 0xA7 the first handle is 0xA7000001 and the second 0xA7000002.
TEST_F(MagicTable, HandleLayout) {
  magicNumber_t h = magicNumber_getNewMagic(mem_);
  EXPECT_EQ(h & 0xFFFF, 1u);
  EXPECT_EQ((h >> 16) & 0xFF, 0u);
  EXPECT_EQ(h >> 24, bootByte());
  EXPECT_EQ(magicNumber_magic2index(mem_, h), 1);
  magicNumber_t h2 = magicNumber_getNewMagic(mem_);
  EXPECT_EQ(h2, h + 1);
  EXPECT_EQ(magicNumber_magic2index(mem_, h2), 2);
}

// Starting from 0xA7000001, each altered handle is wrong in one field: 0xA6000001 in the boot
// byte, 0xA7010001 in the generation, 0xA7000002 in the slot. The last check shows that the
// refused calls left the live handle valid.
TEST_F(MagicTable, InvalidHandlesAreRefused) {
  magicNumber_t h = magicNumber_getNewMagic(mem_);
  EXPECT_EQ(magicNumber_magic2index(mem_, 0), -1);
  EXPECT_EQ(magicNumber_deleteMagic(mem_, 0), 0);
  EXPECT_EQ(magicNumber_deleteMagic_noTimeout(mem_, 0), 0);
  EXPECT_EQ(magicNumber_magic2index(mem_, h ^ 0x01000000u), -1);  // earlier boot
  EXPECT_EQ(magicNumber_magic2index(mem_, h ^ 0x00010000u), -1);  // other generation
  EXPECT_EQ(magicNumber_magic2index(mem_, h + 1), -1);            // slot not in use
  EXPECT_EQ(magicNumber_magic2index(nullptr, h), -1);
  EXPECT_EQ(magicNumber_getNewMagic(nullptr), 0u);
  EXPECT_EQ(magicNumber_deleteMagic(nullptr, h), 0);
  magicNumber_garbageCollection(nullptr);
  EXPECT_EQ(magicNumber_magic2index(mem_, h), 1);
}

// A released slot leaves inUse at once but counts as held, so its handle is dead while the slot
// cannot be given out yet.
TEST_F(MagicTable, ReleasedSlotIsHeldFor240RoundsThenReused) {
  magicNumber_t a = magicNumber_getNewMagic(mem_);
  magicNumber_t b = magicNumber_getNewMagic(mem_);
  ASSERT_EQ(magicNumber_deleteMagic(mem_, a), 1);
  EXPECT_EQ(magicNumber_magic2index(mem_, a), -1);
  EXPECT_EQ(magicNumber_deleteMagic(mem_, a), 0);
  EXPECT_EQ(mem_->held, 1u);
  EXPECT_EQ(mem_->inUse, 1u);
  EXPECT_EQ(magicNumber_magic2index(mem_, b), 2);

  // Walk the counter once around the slots so that slot 1 is next in line, while
  // every other slot is released without hold.
  for (uint32_t i = 3; i < MAGIC_NUMBER_SLOTS; i++) {
    // The loop takes and frees slots 3 up to the last one, so afterwards only slot 1 is held and
    // only slot 2 is in use.
    magicNumber_t h = magicNumber_getNewMagic(mem_);
    ASSERT_EQ(h & 0xFFFF, i);
    ASSERT_EQ(magicNumber_deleteMagic_noTimeout(mem_, h), 1);
  }
  // The boundary is exact: 240 rounds still leave the slot held, and the next one releases it.
  for (int round = 1; round <= 240; round++) magicNumber_garbageCollection(mem_);
  EXPECT_EQ(mem_->held, 1u) << "still held after 240 rounds";
  magicNumber_t c = magicNumber_getNewMagic(mem_);
  EXPECT_EQ(c & 0xFFFF, 3u) << "slot 1 skipped while held, slot 2 in use";
  EXPECT_EQ((c >> 16) & 0xFF, 1u) << "generation of the second pass";
  magicNumber_deleteMagic_noTimeout(mem_, c);

  magicNumber_garbageCollection(mem_);  // round 241
  EXPECT_EQ(mem_->held, 0u);
  // Counter is now in its second pass; the next time index 1 comes round, it is free.
  mem_->counter = (mem_->counter & ~0xFFFFu) + 0x10000u + 1;
  // The counter now stands at index 1 of the following generation, so d names the same slot as a
  // but differs in the generation bits. That difference keeps the old handle invalid.
  magicNumber_t d = magicNumber_getNewMagic(mem_);
  EXPECT_EQ(d & 0xFFFF, 1u);
  EXPECT_NE(d, a);
  EXPECT_EQ(magicNumber_magic2index(mem_, a), -1) << "old handle stays invalid in the reused slot";
  EXPECT_EQ(magicNumber_magic2index(mem_, d), 1);
}

TEST_F(MagicTable, CollectionVisitsEveryHeldSlot) {
  std::vector<magicNumber_t> hs;
  for (int i = 0; i < 50; i++) hs.push_back(magicNumber_getNewMagic(mem_));
  // Release some below and some above the counter's position.
  for (int i = 0; i < 50; i += 3) ASSERT_EQ(magicNumber_deleteMagic(mem_, hs[i]), 1);
  uint32_t held = mem_->held;
  // Entries 0, 3, 6 up to 48 are released, which makes 48 / 3 + 1 = 17 held slots.
  EXPECT_EQ(held, 17u);
  for (int r = 0; r < 241; r++) magicNumber_garbageCollection(mem_);
  EXPECT_EQ(mem_->held, 0u);
  for (int i = 0; i < 50; i++) {
    int idx = magicNumber_magic2index(mem_, hs[i]);
    // Entry i sits in slot i + 1: entry 0 was released and gives -1, entry 49 was kept and gives
    // 50.
    EXPECT_EQ(idx, i % 3 == 0 ? -1 : i + 1);
  }
}

TEST(MagicNumber, CapacityLeavesTwoSlotsUnused) {
  magicNumberMem_t* mem = magicNumber_createMem(16, 240);
  ASSERT_NE(mem, nullptr);
  std::set<uint32_t> idx;
  for (int i = 0; i < 14; i++) {
    magicNumber_t h = magicNumber_getNewMagic(mem);
    ASSERT_NE(h, 0u);
    idx.insert(h & 0xFFFF);
  }
  EXPECT_EQ(idx.size(), 14u);
  EXPECT_EQ(idx.count(0), 0u);
  EXPECT_EQ(magicNumber_getNewMagic(mem), 0u);
  // Held slots count against the capacity too.
  magicNumber_t h1 = (magicNumber_t)(((uint32_t)bootByte() << 24) | 1);
  // h1 is rebuilt from the layout as the first handle, slot 1 in generation 0. Deleting it only
  // moves the slot from used to held, so the table stays full until the 241 rounds below.
  ASSERT_EQ(magicNumber_deleteMagic(mem, h1), 1);
  EXPECT_EQ(magicNumber_getNewMagic(mem), 0u);
  for (int r = 0; r < 241; r++) magicNumber_garbageCollection(mem);
  EXPECT_NE(magicNumber_getNewMagic(mem), 0u);
  std::free(mem);

  // Sizes that the 16-bit index cannot address are refused.
  for (uint32_t n : {0u, 1u, 3u, 100u, 131072u}) EXPECT_EQ(magicNumber_createMem(n, 240), nullptr) << n;
}

TEST_F(MagicTable, FullTableRefusesAt65534) {
  for (uint32_t i = 0; i < 65534; i++) ASSERT_NE(magicNumber_getNewMagic(mem_), 0u) << i;
  EXPECT_EQ(magicNumber_getNewMagic(mem_), 0u);
}

TEST(MagicNumber, FailedMutexFailsEveryOperation) {
  // The fail point is armed only around the creation and cleared right after it, so that no later
  // semaphore is affected. The table is still returned, but without a mutex.
  rtosFailPointArm("rtos.sem", 1);
  magicNumberMem_t* mem = magicNumber_createMem(256, 240);
  rtosFailPointClear();
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->mutex, SEM_ID_NULL);
  EXPECT_EQ(magicNumber_getNewMagic(mem), 0u);
  EXPECT_EQ(magicNumber_magic2index(mem, 0x01000001u), -1);
  // Deleting answers -1 when the mutex is missing, as distinct from the 0 for a handle that is not
  // valid.
  EXPECT_EQ(magicNumber_deleteMagic(mem, 0x01000001u), -1);
  EXPECT_EQ(magicNumber_deleteMagic_noTimeout(mem, 0x01000001u), -1);
  magicNumber_garbageCollection(mem);
  std::free(mem);
}

// Four threads draw 2000 handles each, and each writes only to its own vector, so the results need
// no lock. Every second handle is released, which leaves 4 * 1000 in use.
TEST_F(MagicTable, ConcurrentUsersGetDistinctHandles) {
  std::vector<std::vector<magicNumber_t>> got(4);
  std::vector<std::thread> th;
  for (int t = 0; t < 4; t++)
    th.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        magicNumber_t h = magicNumber_getNewMagic(mem_);
        got[t].push_back(h);
        if (i % 2) magicNumber_deleteMagic(mem_, h);
        // Each thread collects 20 times, 80 rounds in total, too few to end a hold of 240 rounds.
        if (i % 100 == 0) magicNumber_garbageCollection(mem_);
      }
    });
  for (auto& t : th) t.join();
  std::set<magicNumber_t> all;
  for (auto& v : got)
    for (auto h : v) {
      EXPECT_NE(h, 0u);
      all.insert(h);
    }
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(mem_->inUse, 4000u);
}
