// Boot counter on NV element 258.
#include "modules/nvram/tests/nv_test_env.h"
#include "modules/rtp/appman.h"
#include "modules/util/boot_count.h"

using namespace nvtest;

// Simulates starts by closing the medium and initialising the store again, and checks that the
// counter rises by one each time. Zeroing 8 bytes in both copies leaves neither to restore 3 from,
// yet the next starts must give 4 and 5.
TEST(BootCount, CountsOneHigherOnEveryStart) {
  freshDevice();
  for (uint32_t start = 1; start <= 3; start++) {
    nvMediaClose();
    ASSERT_EQ(nvram_dbs_init(), 1);
    boot_count_ini();
    EXPECT_EQ(boot_count_get(), start);
  }
  EXPECT_EQ(base_boot_count_get(), AppMan_getBaseBootCounter());
  // Unreadable or damaged element: counts on from the value held.
  writeMedium(copyOffset(258, 0, 0), std::vector<uint8_t>(8, 0x00));
  writeMedium(copyOffset(258, 0, 1), std::vector<uint8_t>(8, 0x00));
  nvMediaClose();
  ASSERT_EQ(nvram_dbs_init(), 1);
  boot_count_ini();
  EXPECT_EQ(boot_count_get(), 4u);
  nvMediaClose();
  ASSERT_EQ(nvram_dbs_init(), 1);
  boot_count_ini();
  EXPECT_EQ(boot_count_get(), 5u);
}
