// Diagnostic bit latch, both widths under the same rules.
#include <gtest/gtest.h>

#include "modules/apal/diagbuff.h"

namespace {

// Drives the 32-bit and the 16-bit latch through the same typed tests, with a traits struct
// mapping five short operations to the C functions of each width. The fixture dirties the struct
// and initializes it, then the tests write faults under a mask and read them back. They follow
// three words: the current state, the latched faults, and the tested bits that a read hands out
// and clears.
template <typename B>
struct Ops;
template <>
struct Ops<DiagBuff> {
  using W = uint32_t;
  static void init(DiagBuff* d) { DiagBuff_Initialize(d); }
  static void write(DiagBuff* d, W v, W m) { DiagBuff_Write(d, v, m); }
  static void over(DiagBuff* d, W v, W m) { DiagBuff_OverWrite(d, v, m); }
  static void read(DiagBuff* d, W m, W* e, W* t) { DiagBuff_Read(d, m, e, t); }
  static W raw(DiagBuff* d, W m, W* e) { return DiagBuff_GetErrorRaw(d, m, e); }
};
template <>
struct Ops<DiagBuff16> {
  using W = uint16_t;
  static void init(DiagBuff16* d) { DiagBuff16_Initialize(d); }
  static void write(DiagBuff16* d, W v, W m) { DiagBuff16_Write(d, v, m); }
  static void over(DiagBuff16* d, W v, W m) { DiagBuff16_OverWrite(d, v, m); }
  static void read(DiagBuff16* d, W m, W* e, W* t) { DiagBuff16_Read(d, m, e, t); }
  static W raw(DiagBuff16* d, W m, W* e) { return DiagBuff16_GetErrorRaw(d, m, e); }
};

template <typename B>
class DiagBuffTest : public ::testing::Test {
 protected:
  using O = Ops<B>;
  using W = typename O::W;
  void SetUp() override {
    // Starts from set bits, so an initialize that left a word alone would fail the zero check in
    // the first test.
    d.current = d.latched = d.tested = (W)0xFFFF;
    O::init(&d);
  }
  B d;
};
using Widths = ::testing::Types<DiagBuff, DiagBuff16>;
TYPED_TEST_SUITE(DiagBuffTest, Widths);

TYPED_TEST(DiagBuffTest, FaultSeenOnceIsReportedOnceWithItsTestedBit) {
  using O = typename TestFixture::O;
  using W = typename TestFixture::W;
  auto* d = &this->d;
  EXPECT_EQ(d->current | d->latched | d->tested, 0u);
  O::write(d, 0x1, 0x1);
  // The fault is gone from the current state here, so the 1 read next can come only from the
  // latch.
  O::write(d, 0x0, 0x1);
  W e = 0, t = 0;
  O::read(d, 0x1, &e, &t);
  EXPECT_EQ(e, 0x1u);
  EXPECT_EQ(t, 0x1u);
  O::read(d, 0x1, &e, &t);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(t, 0u);
}

TYPED_TEST(DiagBuffTest, MaskKeepsOtherBitsAndReadClearsOnlyReportedBits) {
  using O = typename TestFixture::O;
  using W = typename TestFixture::W;
  auto* d = &this->d;
  // Bits 0 and 15 are the two ends of the 16-bit word, so the same values fit both widths.
  O::write(d, 0x8001, 0x8001);  // two faults
  O::write(d, 0x0000, 0x0001);  // bit 0 recovers, bit 15 stays current
  W e = 0, t = 0;
  O::read(d, 0x0001, &e, &t);  // read only bit 0
  EXPECT_EQ(e, 0x0001u);
  EXPECT_EQ(t, 0x0001u);
  EXPECT_EQ(d->latched, 0x8000u);
  EXPECT_EQ(d->tested, 0x8000u);
  O::read(d, 0x8000, &e, &t);
  EXPECT_EQ(e, 0x8000u);  // current fault keeps being reported
  EXPECT_EQ(t, 0x8000u);
  // No write came in between: the error returns because its bit is still current, while the tested
  // bit was used up by the previous read.
  O::read(d, 0x8000, &e, &t);
  EXPECT_EQ(e, 0x8000u);
  EXPECT_EQ(t, 0u);
}

TYPED_TEST(DiagBuffTest, OverWriteDropsTheLatchedFault) {
  using O = typename TestFixture::O;
  using W = typename TestFixture::W;
  auto* d = &this->d;
  O::write(d, 0x4, 0x4);
  O::over(d, 0x0, 0x4);
  EXPECT_EQ(d->current, 0u);
  EXPECT_EQ(d->latched, 0u);
  EXPECT_EQ(d->tested, 0x4u);
  // Nonzero start values show that the read stores both outputs even when the result is 0.
  W e = 9, t = 9;
  O::read(d, 0x4, &e, &t);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(t, 0x4u);
}

TYPED_TEST(DiagBuffTest, ReadWithMaskZeroChangesNothing) {
  using O = typename TestFixture::O;
  using W = typename TestFixture::W;
  auto* d = &this->d;
  O::write(d, 0x3, 0x7);
  auto before = *d;
  W e = 9, t = 9;
  O::read(d, 0, &e, &t);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(t, 0u);
  EXPECT_EQ(d->current, before.current);
  EXPECT_EQ(d->latched, before.latched);
  EXPECT_EQ(d->tested, before.tested);
}

TYPED_TEST(DiagBuffTest, GetErrorRawSeesOnlyTheCurrentState) {
  using O = typename TestFixture::O;
  using W = typename TestFixture::W;
  auto* d = &this->d;
  O::write(d, 0x2, 0x2);
  O::write(d, 0x0, 0x2);
  W e = 9;
  // Bit 1 is still latched from the first write, yet the raw read gives 0.
  EXPECT_EQ(O::raw(d, 0xFF, &e), 0u);
  EXPECT_EQ(e, 0u);
  O::write(d, 0x6, 0x6);
  EXPECT_EQ(O::raw(d, 0x4, &e), 0x4u);
  EXPECT_EQ(d->latched, 0x6u);  // unchanged by the raw read
}

}  // namespace
