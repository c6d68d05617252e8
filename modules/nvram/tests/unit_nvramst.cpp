// Device record and 1-Wire ROM id through the kernel's device-record group.
#include <cstring>

#include "modules/nvram/nvramst.h"
#include "modules/nvram/tests/nv_test_env.h"
#include "platform/kernel/devrec.h"

using namespace nvtest;

// Checks stored values by round trips: a test sets environment variables or writes items, calls
// restartKernel, then reads back, so a match cannot come from the test's own variables. Failures
// are provoked with a damaged file, a wrong interface word, malformed settings and armed fail
// points. TearDown removes the variables, which belong to the whole process, and clears the fail
// points, so neither reaches the next test.
class DevRec : public ::testing::Test {
 protected:
  void SetUp() override { freshDevice(); }
  void TearDown() override {
    unsetenv("WOX_DEVREC_PART_NUMBER");
    unsetenv("WOX_DEVREC_SERIAL_NUMBER");
    unsetenv("WOX_ONEWIRE_ROM_ID");
    rtosFailPointClear();
  }
};

TEST_F(DevRec, FactoryValuesComeFromTheSettings) {
  setenv("WOX_DEVREC_PART_NUMBER", "PN-1234567890123", 1);  // exactly 16 characters
  setenv("WOX_DEVREC_SERIAL_NUMBER", "#0815", 1);
  restartKernel();
  ASSERT_EQ(nvramst_init(), 1);
  EXPECT_EQ(nvramst_iniOk(), 1);
  // Zero-filled and one byte longer than the 16-character part number, so the text stays
  // terminated even when all 16 bytes are used.
  char part[17] = {}, serial[17] = {};
  EXPECT_EQ(nvramst_get_partNumber((uint8_t*)part), 0);
  EXPECT_EQ(nvramst_get_serialNumber((uint8_t*)serial), 0);
  EXPECT_EQ(std::string(part), "PN-1234567890123");
  EXPECT_EQ(std::string(serial), "#0815");
}

TEST_F(DevRec, WrittenItemsSurviveARestart) {
  ASSERT_EQ(nvramst_init(), 1);
  uint32_t life = 0;
  EXPECT_EQ(nvramst_get_lifeTime(&life), 0);
  EXPECT_EQ(life, 0u);
  life = 123456;
  float tmax = 71.5f;
  EXPECT_EQ(nvramst_set_lifeTime(&life), 0);
  EXPECT_EQ(nvramst_set_maxTECU(&tmax), 0);
  EXPECT_EQ(nvramst_set_brickCounter(3, 17), 0);
  EXPECT_EQ(nvramst_set_brickCounter(8, 1), -1);  // no such counter
  restartKernel();
  // Cleared so that the values expected below can come only from the reads after the restart.
  life = 0;
  tmax = 0;
  EXPECT_EQ(nvramst_get_lifeTime(&life), 0);
  EXPECT_EQ(nvramst_get_maxTECU(&tmax), 0);
  EXPECT_EQ(life, 123456u);
  EXPECT_FLOAT_EQ(tmax, 71.5f);
  EXPECT_EQ(nvramst_get_brickCounter(3), 17);
  uint8_t mac[6];
  EXPECT_EQ(nvramst_get_mac(mac), 0);
  // 0x02 in the first byte marks a locally administered unicast address.
  EXPECT_EQ(mac[0], 0x02);
}

TEST_F(DevRec, DamagedRecordFileFallsBackToTheFactoryRecord) {
  uint32_t life = 77;
  ASSERT_EQ(nvramst_set_lifeTime(&life), 0);
  std::string path = deviceDir() + "/devrec.dat";
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, 20, SEEK_SET);
  fputc(0x5A, f);
  fclose(f);
  restartKernel();
  // life still holds 77 here, so a result of 0 shows both that the call wrote it and that the
  // stored 77 is gone.
  EXPECT_EQ(nvramst_get_lifeTime(&life), 0);
  EXPECT_EQ(life, 0u);
  char serial[17] = {};
  EXPECT_EQ(nvramst_get_serialNumber((uint8_t*)serial), 0);
  EXPECT_STREQ(serial, "#0001");
}

TEST_F(DevRec, CallsFailWithoutTheKernelsInterfaceWord) {
  uint32_t life = 0xDEADBEEF;
  kword_t in[1] = {(kword_t)&life};
  EXPECT_EQ(kernelSyscall(0, 0x12345678, 1, 0, 1, (kword_t)in, 0, 0, 3650), -1);
  // The untouched marker shows that the refused call wrote nothing.
  EXPECT_EQ(life, 0xDEADBEEFu);
  // Failing calls: the compatibility check makes nvramst_init fail; an item call -1.
  rtosFailPointArm("syscall.3648", 1);
  EXPECT_EQ(nvramst_init(), 0);
  rtosFailPointArm("syscall.3650", 1);
  EXPECT_EQ(nvramst_get_lifeTime(&life), -1);
  EXPECT_EQ(nvramst_get_lifeTime(nullptr), -1);  // the kernel refuses a null buffer
}

TEST_F(DevRec, OneWireRomId) {
  uint8_t id[8];
  memset(id, 0xEE, sizeof id);
  ow_readRomID(id);
  const uint8_t dflt[8] = {0x28, 0x57, 0x4F, 0x58, 0x00, 0x00, 0x01, 0xA9};
  EXPECT_EQ(memcmp(id, dflt, 8), 0);
  setenv("WOX_ONEWIRE_ROM_ID", "0102030405060708", 1);
  restartKernel();
  ow_readRomID(id);
  EXPECT_EQ(id[7], 0x08);
  // A failing read gives eight zero bytes, also for a malformed setting.
  for (const char* bad : {"zz02030405060708", "0102"}) {
    setenv("WOX_ONEWIRE_ROM_ID", bad, 1);
    restartKernel();
    memset(id, 0xEE, sizeof id);
    ow_readRomID(id);
    for (uint8_t b : id) EXPECT_EQ(b, 0) << bad;
  }
  // A malformed setting also gives zeros, so it is removed first; the zeros below then belong to
  // the fail point.
  unsetenv("WOX_ONEWIRE_ROM_ID");
  restartKernel();
  rtosFailPointArm("syscall.2698", 1);
  memset(id, 0xEE, sizeof id);
  ow_readRomID(id);
  for (uint8_t b : id) EXPECT_EQ(b, 0);
  EXPECT_EQ(onewire_init(), 1);
}
