// Measurement handles and virtual measurement conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "modules/meas/conv.h"
#include "modules/meas/seram.h"

// A stand-in engine with one virtual channel (index 1) whose output is g_awmValue.
static uint32_t g_awmValue = 0x11223344u;
static int g_awmShutdowns = 0;
// Bits 8 to 17 of the address carry the channel index: 0x007C0100 gives 1 and is accepted, while
// 0x007C0200 gives 2 and returns 0 with valueAddr left untouched.
uintptr_t awm_man_AWM_setupMeasure(uint32_t addr, uint16_t, uintptr_t* valueAddr) {
  if (((addr >> 8) & 0x3FF) != 1) return 0;
  *valueAddr = (uintptr_t)&g_awmValue;
  return 0xABC;
}
uint16_t awm_man_AWM_getLatency(uintptr_t h) { return h == 0xABC ? 3 : 0; }
int awm_man_AWM_shutdownMeasure(uintptr_t h) {
  if (h == 0xABC) g_awmShutdowns++;
  return 1;
}

namespace {

class MeasHandle : public ::testing::Test {
 protected:
  // SetUp drops the conversion tables of earlier tests, so 0x00900000 has no page behind it in the
  // address test. The toggle gets four equal bytes, which makes its pattern the same at any copy
  // length and in either byte order.
  void SetUp() override {
    convResetForTest();
    seramErrorToggle = 0x7F7F7F7Fu;
  }
};

TEST_F(MeasHandle, AddressesResolveToTheirKind) {
  struct Case {
    uint32_t addr, size;
    uint32_t kind;
    uintptr_t address;  // 0: the error toggle
  };
  // Plain addresses are offsets into seramArea once the top byte is dropped. The bound check
  // includes the size: 0x5FFFC + 4 = 0x60000 is the last fit for four bytes.
  const uintptr_t base = (uintptr_t)&seramArea;
  const Case cases[] = {
      {0x26040000u, 4, SERAM_MEAS_MEMORY, base + 0x40000},  // signal page, any node id byte
      {0x00040000u, 4, SERAM_MEAS_MEMORY, base + 0x40000},
      {0x0005FFFCu, 4, SERAM_MEAS_MEMORY, base + 0x5FFFC},  // the element ends at the area end
      {0x0005FFFDu, 4, SERAM_MEAS_MEMORY, 0},               // it would run past it
      {0x00060000u, 1, SERAM_MEAS_MEMORY, 0},               // exactly the area end
      {0x007C0100u, 4, SERAM_MEAS_AWM, (uintptr_t)&g_awmValue},
      {0x007C0200u, 4, SERAM_MEAS_MEMORY, 0},  // no data set at that index
      {0x00900000u, 4, SERAM_MEAS_MEMORY, 0},  // no conversion page registered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr);
    seram_meas_handle_t h;
    seramMeasClearHandle(&h);
    seramMeasSetupMeas(c.addr, 0, &h, c.size);
    EXPECT_EQ(h.kind, c.kind);
    // A refused address still yields a usable handle: it points at the error toggle, so a later
    // copy delivers the error pattern instead of reading outside the area.
    EXPECT_EQ(h.address, c.address ? c.address : (uintptr_t)&seramErrorToggle);
    EXPECT_EQ(seramMeasGetAddr(&h), h.address);
  }
}

TEST_F(MeasHandle, CopiesPlainBigEndianToggleAndCleared) {
  seram_meas_handle_t h;
  memcpy(&seramSignalPage.prf_timestamp, "\x01\x02\x03\x04", 4);
  seramMeasSetupMeas(seramConvertAddr2SeramAddr(&seramSignalPage.prf_timestamp), 0, &h, 4);
  uint8_t out[8];
  seramMeasCopy(out, 4, &h);
  EXPECT_EQ(memcmp(out, "\x01\x02\x03\x04", 4), 0);
  // The swap follows the copy size, not the type of the signal: 4 bytes are reversed whole, while
  // 3 is no size of a number and is copied in order.
  seramMeasCopy_bigEndian(out, 4, &h);
  EXPECT_EQ(memcmp(out, "\x04\x03\x02\x01", 4), 0);
  seramMeasCopy_bigEndian(out, 3, &h);
  EXPECT_EQ(memcmp(out, "\x01\x02\x03", 3), 0);

  memcpy(&seramSignalPage.cpu_task_load, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  seramMeasSetupMeas(seramConvertAddr2SeramAddr(&seramSignalPage.cpu_task_load), 0, &h, 8);
  seramMeasCopy_bigEndian(out, 8, &h);
  EXPECT_EQ(memcmp(out, "\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0);
  // The handle was set up for 8 bytes, but a copy of 2 takes the first two, 01 02, and swaps just
  // those.
  seramMeasCopy_bigEndian(out, 2, &h);
  EXPECT_EQ(memcmp(out, "\x02\x01", 2), 0);

  // the toggle fills any size with its repeated pattern, a cleared handle gives zeros
  std::vector<uint8_t> big(252 + 16, 0xEE);
  seramMeasSetupMeas(0x00060000u, 0, &h, 4);
  seramMeasCopy(big.data(), 252, &h);
  for (size_t i = 0; i < 252; i++) ASSERT_EQ(big[i], 0x7F) << i;
  EXPECT_EQ(big[252], 0xEE);
  // No new setup follows: the handle holds the address of the toggle, not its value, so the next
  // copy must see the change at once.
  seramErrorToggle = 0;
  seramMeasCopy(big.data(), 252, &h);
  for (size_t i = 0; i < 252; i++) ASSERT_EQ(big[i], 0) << i;
  seramMeasClearHandle(&h);
  // The refill matters, since the copy before left zeros here and the check for zeros below would
  // pass without any copy.
  memset(big.data(), 0xEE, big.size());
  seramMeasCopy(big.data(), 100, &h);
  for (size_t i = 0; i < 100; i++) ASSERT_EQ(big[i], 0) << i;
  EXPECT_EQ(big[100], 0xEE);
}

TEST_F(MeasHandle, VirtualChannelLatencyAndFree) {
  seram_meas_handle_t h;
  seramMeasSetupMeas(0x267C0100u, 3, &h, 4);
  ASSERT_EQ(h.kind, SERAM_MEAS_AWM);
  uint32_t v = 0;
  seramMeasCopy(&v, 4, &h);
  EXPECT_EQ(v, g_awmValue);
  EXPECT_EQ(seramMeasGetLatency(&h), 3);
  int before = g_awmShutdowns;
  seramMeasFreeMeas(&h);
  EXPECT_EQ(g_awmShutdowns, before + 1);
  // The same handle is set up again for plain memory. It has no latency, and freeing it must not
  // reach the engine, which is why the counter stays at before + 1.
  seramMeasSetupMeas(0x00040000u, 0, &h, 4);
  EXPECT_EQ(seramMeasGetLatency(&h), 0);
  seramMeasFreeMeas(&h);
  EXPECT_EQ(g_awmShutdowns, before + 1);
  EXPECT_EQ(seramMeasGetLatency(nullptr), 0);
  EXPECT_EQ(seramMeasGetAddr(nullptr), 0u);
  seramMeasFreeMeas(nullptr);
  seramMeasClearHandle(nullptr);
}

// ------------------------------------------------------------ conversions
struct Page {
  std::vector<conv_page_entry_t> entries;
  std::vector<conv_rule_t> rules;
  // The table points at this count rather than holding a copy, so a test can register fewer
  // entries than the vector has by lowering it.
  uint32_t count = 0;
  // The result holds raw pointers into this object. Call it after the last add, since a growing
  // vector may move its storage, and keep the Page alive while the table is in use.
  conv_table_t table() { return conv_table_t{entries.data(), &count, rules.data()}; }
  // Gives each entry a rule of its own, even when an equal one exists, so that merging equal rules
  // is left to the registration under test. The rule goes in first because the entry stores its
  // index, size - 1.
  void add(const void* src, uint8_t srcType, uint8_t dstType, float factor, float offset) {
    rules.push_back({factor, offset});
    entries.push_back({(uintptr_t)src, (uint16_t)(rules.size() - 1), srcType, dstType});
    count = (uint32_t)entries.size();
  }
};

class Conv : public ::testing::Test {
 protected:
  void SetUp() override {
    convResetForTest();
    seramErrorToggle = 0x7F7F7F7Fu;
  }
};

TEST_F(Conv, ConvertsClampsAndRounds) {
  static int16_t s16 = -25;
  static uint16_t u16 = 60000;
  static float nanValue = std::numeric_limits<float>::quiet_NaN();
  static float f = 1.25f;
  static uint8_t u8 = 200;
  static int32_t big = 2000000000;
  Page p;
  p.add(&s16, CONV_SINT16, CONV_SINT8, 0.1f, 0);    // 0: -2.5 -> -3
  p.add(&u16, CONV_UINT16, CONV_SINT16, 1, 0);      // 1: 32767
  p.add(&nanValue, CONV_FLOAT, CONV_UINT8, 1, 0);   // 2: NaN -> 0
  p.add(&f, CONV_FLOAT, CONV_DOUBLE, 2, 0.5f);      // 3: 3.0 as a double
  p.add(&u8, CONV_UINT8, CONV_BOOL, 1, -200);       // 4: 0 -> false
  p.add(&u8, CONV_UINT8, CONV_UINT8, 2, 0);         // 5: 400 -> 255
  p.add(&big, CONV_SINT32, CONV_SINT32, 2, 0);      // 6: saturates
  p.add(&s16, CONV_SINT16, CONV_UINT16, 1, 0);      // 7: -25 -> 0
  conv_table_t t = p.table();
  ASSERT_EQ(convRegisterVirtualMeasTable(0, &t), 1);
  struct Case {
    uint32_t index, count;
    std::vector<uint8_t> bytes;
  };
  double three = 3.0;
  std::vector<uint8_t> threeBytes((uint8_t*)&three, (uint8_t*)&three + 8);
  const Case cases[] = {
      {0, 1, {0xFD}},
      {1, 2, {0xFF, 0x7F}},
      {2, 1, {0x00}},
      {3, 8, threeBytes},
      {4, 1, {0x00}},
      {5, 1, {0xFF}},
      {6, 4, {0xFF, 0xFF, 0xFF, 0x7F}},
      {7, 2, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    std::vector<uint8_t> out(c.count, 0xEE);
    convMeasCopy(0x800000u + c.index, out.data(), c.count);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST_F(Conv, PagesIndicesAndTheErrorToggle) {
  static uint8_t v = 42;
  Page p0;
  for (int i = 0; i < 4; i++) p0.add(&v, CONV_UINT8, CONV_UINT8, (float)(i + 1), 0);
  conv_table_t t0 = p0.table();
  ASSERT_EQ(convRegisterVirtualMeasTable(0, &t0), 1);
  Page p1;
  p1.rules.push_back({1, 0});
  // A full page: 0x100000 entries share one rule, so 0x9FFFFF is the last index of page 1. They
  // are filled in directly, because add would create a rule per entry and overrun the 16-bit rule
  // index.
  p1.entries.assign(0x100000, conv_page_entry_t{(uintptr_t)&v, 0, CONV_UINT8, CONV_UINT16});
  p1.count = 0x100000;
  conv_table_t t1 = p1.table();
  ASSERT_EQ(convRegisterVirtualMeasTable(1, &t1), 1);

  uint8_t b = 0;
  convMeasCopy(0x800003u, &b, 1);
  EXPECT_EQ(b, 168);  // entry 3 of page 0: factor 4
  uint16_t w = 0;
  convMeasCopy(0x9FFFFFu, &w, 2);
  EXPECT_EQ(w, 42);
  EXPECT_EQ(convCheckAdr(0x800003u), 1);
  EXPECT_EQ(convCheckAdr(0x800004u), 0);  // index equal to the entry count
  EXPECT_EQ(convCheckAdr(0xA00000u), 0);  // page 2 not registered
  uint8_t out[6];
  convMeasCopy(0x800004u, out, 6);
  EXPECT_EQ(memcmp(out, "\x7F\x7F\x7F\x7F\x7F\x7F", 6), 0);
  // a copy asking for more than the conversion's 8 bytes gets zeros behind them
  uint8_t wide[16];
  memset(wide, 0xEE, sizeof wide);
  convMeasCopy(0x9FFFFFu, wide, sizeof wide);
  EXPECT_EQ(wide[0], 42);
  for (int i = 1; i < 16; i++) EXPECT_EQ(wide[i], 0) << i;
  // through a measurement handle
  seram_meas_handle_t h;
  seramMeasSetupMeas(0x26800002u, 0, &h, 1);
  EXPECT_EQ(h.kind, SERAM_MEAS_CONV);
  seramMeasCopy(&b, 1, &h);
  EXPECT_EQ(b, 126);
}

TEST_F(Conv, RegistrationRulesAndLimits) {
  static uint8_t v = 1;
  Page a, b;
  a.add(&v, CONV_UINT8, CONV_UINT8, 0.5f, 1);
  a.add(&v, CONV_UINT8, CONV_UINT8, 0.5f, 1);
  b.add(&v, CONV_UINT8, CONV_UINT8, 0.5f, 1);
  b.add(&v, CONV_UINT8, CONV_UINT8, 3, 0);
  conv_table_t ta = a.table(), tb = b.table();
  ASSERT_EQ(convRegisterVirtualMeasTable(3, &ta), 1);
  EXPECT_EQ(u32_data_conversion_tab_size, 1u);
  EXPECT_EQ(convRegisterVirtualMeasTable(3, &tb), 0);  // page in use
  EXPECT_EQ(convRegisterVirtualMeasTable(8, &tb), 0);
  ASSERT_EQ(convRegisterVirtualMeasTable(4, &tb), 1);
  EXPECT_EQ(u32_data_conversion_tab_size, 2u);
  // Registration rewrites the rule numbers of the caller's entries to places in the shared table:
  // (0.5, 1) is found at 0, and (3, 0) is appended at 1.
  EXPECT_EQ(b.entries[0].rule, 0);  // shared with the first table
  EXPECT_EQ(b.entries[1].rule, 1);

  // a table whose new rules do not fit is refused whole
  Page many;
  for (int i = 0; i < 600; i++) many.add(&v, CONV_UINT8, CONV_UINT8, 1, (float)i + 0.25f);
  conv_table_t tm = many.table();
  EXPECT_EQ(convRegisterVirtualMeasTable(5, &tm), 0);
  EXPECT_EQ(u32_data_conversion_tab_size, 2u);
  EXPECT_EQ(many.entries[599].rule, 599);  // untouched
  EXPECT_EQ(convCheckAdr(0xD00000u), 0);
  // one that fills the table exactly fits
  many.count = CONV_RULES_MAX - 2;
  // tm still points at many.count, so it now offers CONV_RULES_MAX - 2 rules next to the two in
  // place.
  EXPECT_EQ(convRegisterVirtualMeasTable(5, &tm), 1);
  EXPECT_EQ(u32_data_conversion_tab_size, (uint32_t)CONV_RULES_MAX);
  Page one;
  one.add(&v, CONV_UINT8, CONV_UINT8, 0.5f, 1);  // an existing rule, but the table is full
  conv_table_t t1 = one.table();
  EXPECT_EQ(convRegisterVirtualMeasTable(6, &t1), 0);
}

TEST(ConvCalc, FactorThenOffset) {
  conv_rule_t r{0.1f, 2.0f};
  // 10 * 0.1 + 2 = 3, whereas adding first would give 1.2. The comparison allows for rounding, as
  // 0.1 has no exact float.
  EXPECT_FLOAT_EQ(convCalc(&r, 10.0f), 3.0f);
}

}  // namespace
