// CAN output in this process: payload building (counter, rows, checksums, converted
// gateway values), sending in rasters, on events and under a rate limit, the checking
// pass, and the frames as they appear on the bus.
#include <cmath>
#include <cstring>

#include "modules/canio/tests/canio_test.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"

using namespace caniotest;

namespace {

// These tests write the CAN output tables directly through two small helpers, start the module
// with CanOut_init and read back what it puts on the bus. The fixture attaches a bus reader and
// resets a gateway double, through which the tests hand in measured values and inspect the lists
// the module requested. Tables must be filled before CanOut_init, which checks them; after that
// CanOut_send_message drives one raster per call and CanOut_event_message evaluates the event
// triggers. Configurations that fail the check must log their reason and send nothing. The tables
// are global, so each helper clears an entry before filling it.
void outMb(uint32_t mb, uint32_t intf, uint32_t id, uint8_t dlc, int32_t grid) {
  CanOutMailBox_t& m = CanOutMailBoxConf[mb];
  m = CanOutMailBox_t{};
  m.intf = intf;
  m.canId = id;
  m.dlc = dlc;
  // The length is derived from the code without regard to the frame format. A classic mailbox with
  // code 15 therefore also holds 64 here, and the limit to 8 bytes shows only when it is sent.
  m.length = canDLC2length(dlc);
  m.timeGrid = grid;
}

// Returns the entry itself so that the caller can set the fields its kind needs. The kinds used
// here are 0 gateway value, 1 multiplexer, 3 counter, 4 checksum, 5 constant and 6 multiplexed
// row.
CanOutSignal_t& outSig(uint32_t i, uint32_t mb, uint32_t kind, uint16_t start, uint32_t len) {
  CanOutSignal_t& s = CanOutSignalConf[i];
  s = CanOutSignal_t{};
  s.msgIdx = mb;
  s.kind = kind;
  s.startBit = start;
  s.bitLen = len;
  return s;
}

class CanOut : public CanIoTest {
 protected:
  void SetUp() override {
    CanIoTest::SetUp();
    canOut_reset();
    gw_double_reset();
    gw_double_serveOwnNode(false);
    bus_ = canbusAttach();
    // A fatal failure here ends SetUp before the reader is set up on a null bus, and GoogleTest
    // then skips the test body.
    ASSERT_NE(bus_, nullptr);
    canbusReaderInit(&rd_, bus_, 0);
  }
  void TearDown() override {
    // The output is stopped and the double reset while the bus is still attached; the base class
    // is torn down last, in reverse order of SetUp.
    canOut_reset();
    gw_double_reset();
    canbusDetach(bus_);
    CanIoTest::TearDown();
  }
  // Frames on the bus since the last call.
  std::vector<canbus_frame_t> frames() {
    // Reads until a receive yields no frame, so an empty result means that nothing more arrived.
    // Each call pays for that last unsuccessful receive.
    std::vector<canbus_frame_t> out;
    canbus_frame_t f;
    while (canbusRecv(&rd_, &f, 20 * 1000000ull) == 1) out.push_back(f);
    return out;
  }
  canbus_t* bus_ = nullptr;
  // Kept in the fixture and not in frames(), so that the read position survives from one call to
  // the next and no frame is returned twice.
  canbus_reader_t rd_{};
};

TEST_F(CanOut, CounterRowsConstantAndChecksumInSuccessivePayloads) {
  outMb(0, 0, 0x321, 8, 3);
  outSig(0, 0, 5, 0, 8).constant = 0xA5;     // constant byte 0
  // Start bit 8 with 4 bits is the low half of byte 1, so the byte equals the counter as long as
  // nothing else writes the upper half.
  auto& c = outSig(1, 0, 3, 8, 4);            // counter, low nibble of byte 1
  c.cntStart = 1;
  c.cntEnd = 3;
  outSig(2, 0, 4, 56, 8).chksumMask = 0x7F;  // XOR of bytes 0..6 in byte 7
  CanOutSignalConf[2].chksumType = 1;
  outSig(3, 0, 1, 16, 8);                      // multiplexer: byte 2
  // Two rows share bits 24 to 31. Which one fills byte 3 depends on the multiplexer value in the
  // same payload, 0 for 0x11 and 1 for 0x22.
  outSig(4, 0, 6, 24, 8).constant = 0x11;     // row 0
  CanOutSignalConf[4].rzValue = 0;
  outSig(5, 0, 6, 24, 8).constant = 0x22;     // row 1
  CanOutSignalConf[5].rzValue = 1;
  ASSERT_EQ(CanOut_init(), 0);
  EXPECT_EQ(logtapCount(logs(), "CanOut_Init: CanOut configured 7 signals in 1 messages"), 1);
  for (int i = 0; i < 7; i++) CanOut_send_message(3);
  auto f = frames();
  ASSERT_EQ(f.size(), 7u);
  // The counter begins at 0 although cntStart is 1; the start value applies only after the end
  // value, so 3 is followed by 1 and not by 0.
  const uint8_t counters[] = {0, 1, 2, 3, 1, 2, 3};
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(f[i].id, 0x321u);
    EXPECT_EQ(f[i].len, 8u);
    EXPECT_EQ(f[i].data[0], 0xA5);
    EXPECT_EQ(f[i].data[1], counters[i]) << i;
    EXPECT_EQ(f[i].data[2], i % 2) << i;
    EXPECT_EQ(f[i].data[3], i % 2 ? 0x22 : 0x11) << i;
    // The expected checksum is computed from the received bytes, counter and multiplexer included.
    // It only matches if the module fills in the checksum after all other signals.
    uint8_t x = 0;
    for (int b = 0; b < 7; b++) x ^= f[i].data[b];
    EXPECT_EQ(f[i].data[7], x) << i;
  }
  CanOut_send_message(2);  // another raster: nothing
  EXPECT_TRUE(frames().empty());
  // After the stop even the raster of the configured mailbox, 3, must stay silent.
  CanOut_stop();
  CanOut_send_message(3);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(logtapCount(logs(), "CanOut_stop called"), 1);
}

TEST_F(CanOut, ChecksumTypes) {
  ASSERT_EQ(CanOut_init(), 0);
  // The digits 1 to 9 are the customary check input for CRCs. The mask 0x1FF has nine bits set and
  // so selects all nine bytes.
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(canOut_calcChksum(20, 0x1FF, 9, digits), 0x4B);
  EXPECT_EQ(canOut_calcChksum(21, 0x1FF, 9, digits), 0xDF);
  const uint8_t six[] = {1, 2, 3, 4, 5, 6, 0, 0};
  // 1^2^3^4^5^6 = 7. Type 2 gives the inverted value 0xF8, type 10 the sum 21 and type 11 the
  // inverted sum.
  EXPECT_EQ(canOut_calcChksum(1, 0x3F, 8, six), 0x07);
  EXPECT_EQ(canOut_calcChksum(2, 0x3F, 8, six), 0xF8);
  EXPECT_EQ(canOut_calcChksum(10, 0x3F, 8, six), 21);
  EXPECT_EQ(canOut_calcChksum(11, 0x3F, 8, six), 21 ^ 0xFF);
  const uint8_t big[] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(canOut_calcChksum(12, 0x7, 3, big), 0xFF);  // 0x2FD -> 0xFF
  // A type without a calculation gives 0.
  EXPECT_EQ(canOut_calcChksum(7, 0x7, 3, big), 0);
  // The mask names six bytes but the length is 3, so only 1^2^3 = 0 counts; with all six the
  // result would be 7.
  EXPECT_EQ(canOut_calcChksum(1, 0x3F, 3, six), 0);      // only bytes below the length
}

TEST_F(CanOut, PhysicalValuesAreLimitedAndNaNGivesZero) {
  EXPECT_EQ(canOut_physToRaw(NAN, -128, 127, true), 0u);
  EXPECT_EQ(canOut_physToRaw(INFINITY, 0, 255, false), 255u);
  EXPECT_EQ(canOut_physToRaw(-INFINITY, -128, 127, true), (uint64_t)-128);
  // Halves are rounded away from zero: 2.5 gives 3 and -2.5 gives -3.
  EXPECT_EQ(canOut_physToRaw(2.5, 0, 255, false), 3u);
  EXPECT_EQ(canOut_physToRaw(-2.5, -128, 127, true), (uint64_t)-3);
  // A double cannot hold 2^64 - 1 and rounds it to 2^64, which does not fit into 64 bits. The
  // result must still be the largest integer; the signed case below has the same problem at 2^63.
  EXPECT_EQ(canOut_physToRaw(1e30, 0, std::ldexp(1.0, 64) - 1, false), UINT64_MAX);
  EXPECT_EQ(canOut_physToRaw(1e30, -std::ldexp(1.0, 63), std::ldexp(1.0, 63) - 1, true), (uint64_t)INT64_MAX);
}

// Gateway values of two lists: the offline one leaves its field 0, the other updates;
// a mask of 0 leaves only the offset.
TEST_F(CanOut, GatewayFieldsFollowTheirLists) {
  // Bit 31 of the identifier marks a 29-bit one. The frame checked below accordingly has ext set
  // and the identifier 0x400 without that bit.
  outMb(0, 1, 0x80000400u, 8, 3);
  auto& a = outSig(0, 0, 0, 0, 16);  // own node u16, times 2 plus 1
  a.gwAddr = 0x0040010;
  a.dataType = 3;
  a.mask = 0xFFFF;
  a.fact = 2;
  a.offs = 1;
  auto& b = outSig(1, 0, 0, 16, 8);  // node 5, raw
  // The top byte of the address is the node, here 5, so this value needs a list separate from
  // those of the own node.
  b.gwAddr = 0x05000020;
  b.dataType = 1;
  b.mask = 0xFF;
  auto& z = outSig(2, 0, 0, 24, 8);  // mask 0: offset only
  z.gwAddr = 0x0040010;
  z.dataType = 3;
  z.fact = 1;
  z.offs = 7;
  auto& s = outSig(3, 0, 0, 39, 8);  // Motorola signed, limited
  s.bigEndian = 1;
  s.isSigned = 1;
  s.gwAddr = 0x0040014;
  s.dataType = 6;
  s.mask = 0xFFFFFFFF;
  s.fact = 1;
  ASSERT_EQ(CanOut_init(), 0);
  auto setups = gw_double_setups();
  ASSERT_EQ(setups.size(), 2u);
  // The magic number identifies a list when the test delivers data or a timeout for it.
  magicNumber_t own = 0, other = 0;
  for (const auto& su : setups) {
    EXPECT_EQ(su.raster, 3u);
    EXPECT_EQ(su.timeout, 5u);  // 10 ms: five periods are not shorter than 50 ms
    if (su.pid != 5) {
      own = su.magic;
      // 4-byte group, then the 2-byte group
      EXPECT_EQ(su.request, (std::vector<uint32_t>{(uint32_t)-4, 0x40014, 0, (uint32_t)-2, 0x40010, 0, 0}));
      // Four bytes precede the data in the block. The float and the u16 need 6 bytes and take up
      // 8. Address 0x40010 is requested once although two signals name it.
      EXPECT_EQ(su.blockSize, 4u + 8u);
    } else {
      other = su.magic;
      EXPECT_EQ(su.pid, 5u);
    }
  }
  float f = -1000.0f;
  uint32_t fb;
  memcpy(&fb, &f, 4);
  // Values lie in the block with their high byte first, so the float is split from its top byte
  // downwards and starts at offset 4.
  uint8_t slot[12] = {0, 0, 0, 0, (uint8_t)(fb >> 24), (uint8_t)(fb >> 16), (uint8_t)(fb >> 8), (uint8_t)fb,
                      0x12, 0x34};
  ASSERT_EQ(gw_double_deliver(own, GW_ST_OK, slot), 1);
  CanOut_send_message(3);
  auto fr = frames();
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_EQ(fr[0].node, 1u);
  EXPECT_EQ(fr[0].ext, 1u);
  EXPECT_EQ(fr[0].id, 0x400u);
  // 0x1234 * 2 + 1 = 0x2469, which the little-endian signal places as 0x69 in byte 0 and 0x24 in
  // byte 1.
  uint32_t v = 0x1234 * 2 + 1;
  EXPECT_EQ(fr[0].data[0], (uint8_t)v);
  EXPECT_EQ(fr[0].data[1], (uint8_t)(v >> 8));
  EXPECT_EQ(fr[0].data[2], 0);   // node 5 offline
  EXPECT_EQ(fr[0].data[3], 7);   // mask 0
  // -1000 limited to -128 (0x80): its most significant bit is bit 0 of byte 4, the
  // other seven bits are bits 7..1 of byte 5
  EXPECT_EQ(fr[0].data[4], 0x01);
  EXPECT_EQ(fr[0].data[5], 0x00);
  uint8_t slot5[8] = {0, 0, 0, 0, 0x99};
  ASSERT_EQ(gw_double_deliver(other, GW_ST_OK, slot5), 1);
  // The states are now swapped: node 5 has data and the own node has none. The earlier own values
  // must not be sent again.
  ASSERT_EQ(gw_double_deliver(own, GW_ST_NODATA, nullptr), 1);
  CanOut_send_message(3);
  fr = frames();
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_EQ(fr[0].data[0], 0);  // own list invalid now
  EXPECT_EQ(fr[0].data[2], 0x99);
  EXPECT_EQ(fr[0].data[3], 0);  // invalid list: skipped, the offset too
  // Six missed periods exceed the limit of 5 and report the node as lost; 0 reports it as back.
  EXPECT_EQ(gw_double_timeout(other, 6), 1);
  EXPECT_EQ(gw_double_timeout(other, 0), 1);
  auto l = logs();
  EXPECT_EQ(logtapCount(l, "CanOut_man_meas_tout: PID:0x5 timeout, DATA, 3"), 1);
  EXPECT_EQ(logtapCount(l, "CanOut_man_meas_tout: PID:0x5 back online, DATA, 3"), 1);
}

// Rate limit 0.5: one frame every other 1 ms call, lowest 11-bit identifier first,
// every 11-bit identifier before the 29-bit one, only the latest payload.
TEST_F(CanOut, RateLimitSpreadsFramesInArbitrationOrder) {
  CanOutIntfConf[0].rateLimit = 0.5f;
  const uint32_t ids[] = {0x80000010u, 0x300, 0x100, 0x200};
  for (uint32_t i = 0; i < 4; i++) {
    outMb(i, 0, ids[i], 1, 3);
    // The counter makes the payloads distinguishable: the first build carries 0, the second 1.
    auto& c = outSig(i, i, 3, 0, 8);
    c.cntStart = 0;
    c.cntEnd = 255;
  }
  ASSERT_EQ(CanOut_init(), 0);
  CanOut_send_message(3);
  CanOut_send_message(3);  // a second build replaces the first
  std::vector<canbus_frame_t> got;
  for (int t = 0; t < 10; t++) {
    CanOut_send_message(0);
    auto f = frames();
    EXPECT_LE(f.size(), 1u);
    // With 0.5 frames per call a whole frame is due at every second call, so the frames leave at t
    // = 1, 3, 5 and 7, and the calls after that find nothing waiting.
    if (t % 2 == 0) {
      EXPECT_TRUE(f.empty()) << t;
    }
    got.insert(got.end(), f.begin(), f.end());
  }
  ASSERT_EQ(got.size(), 4u);
  const uint32_t order[] = {0x100, 0x200, 0x300, 0x10};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(got[i].id, order[i]);
    EXPECT_EQ(got[i].data[0], 1);  // the second payload
  }
}

TEST_F(CanOut, EventEdgesFireOnChangesOfAValidInput) {
  outMb(0, 0, 0x50, 1, -1);
  CanOutMailBoxConf[0].evAddr = 0x00040020;
  CanOutMailBoxConf[0].evMask = 0x02;
  // In this test edge 2 fires when the masked value goes from non-zero to zero.
  CanOutMailBoxConf[0].edge = 2;
  outSig(0, 0, 5, 0, 8).constant = 0x5A;
  outMb(1, 0, 0x51, 1, -1);  // no event address: no trigger, the rest starts
  outSig(1, 1, 5, 0, 8).constant = 1;
  ASSERT_EQ(CanOut_init(), 0);
  EXPECT_EQ(logtapCount(logs(), "CanOut_man: invalid event data (1)"), 1);
  auto setups = gw_double_setups();
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].request, (std::vector<uint32_t>{(uint32_t)-1, 0x40020, 0, 0}));
  magicNumber_t mg = setups[0].magic;
  auto deliver = [&](uint8_t v) {
    uint8_t slot[8] = {0, 0, 0, 0, v};
    gw_double_deliver(mg, GW_ST_OK, slot);
  };
  deliver(2);
  CanOut_event_message();  // first evaluation: no edge
  EXPECT_TRUE(frames().empty());
  deliver(0);
  CanOut_event_message();  // active -> inactive
  EXPECT_EQ(frames().size(), 1u);
  // 1 & 0x02 is 0, so the delivered value has changed but the masked state has not.
  deliver(1);  // bit 1 clear: still inactive
  CanOut_event_message();
  EXPECT_TRUE(frames().empty());
  // A cycle without data discards the remembered state. The next valid value, 2, only sets a new
  // starting point, and the change to 0 after it fires.
  gw_double_deliver(mg, GW_ST_NODATA, nullptr);
  CanOut_event_message();
  deliver(2);
  CanOut_event_message();  // list invalid in the cycle before
  EXPECT_TRUE(frames().empty());
  deliver(0);
  CanOut_event_message();
  auto f = frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 0x50u);
  EXPECT_EQ(f[0].data[0], 0x5A);
}

// A classic message with DLC 9..15 sends 8 bytes; an FD one the DLC's length.
TEST_F(CanOut, PayloadLengthFollowsTheDlc) {
  outMb(0, 0, 0x60, 15, 3);
  outMb(1, 0, 0x61, 15, 3);
  CanOutMailBoxConf[1].fd = 1;
  outSig(0, 0, 5, 0, 8).constant = 1;
  // Bit 504 is the start of byte 63, the last one, which only a payload of 64 bytes contains.
  outSig(1, 1, 5, 504, 8).constant = 2;
  ASSERT_EQ(CanOut_init(), 0);
  CanOut_send_message(3);
  auto f = frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].len, 8u);
  EXPECT_EQ(f[1].len, 64u);
  EXPECT_EQ(f[1].data[63], 2);
}

// One configuration that CanOut_init must refuse. The setup is a plain function pointer, so the
// lambdas below cannot capture anything; it runs inside the test, after the fixture is ready.
struct BadOut {
  const char* name;
  void (*setup)();
  const char* message;
};
void PrintTo(const BadOut& b, std::ostream* os) { *os << b.name; }
class CanOutRejected : public CanOut, public ::testing::WithParamInterface<BadOut> {};

TEST_P(CanOutRejected, StaysSilent) {
  GetParam().setup();
  EXPECT_EQ(CanOut_init(), 1);
  EXPECT_EQ(logtapCount(logs(), GetParam().message), 1) << GetParam().message;
  CanOut_send_message(3);
  // Grid 0 is called as well, because frames held back for the rate limit leave there.
  CanOut_send_message(0);
  EXPECT_TRUE(frames().empty());
}

void mb0() { outMb(0, 0, 0x10, 8, 3); }

// The number in a message is the mailbox index for the time grid and the signal index otherwise,
// naming the entry at which the check stopped. The layout cases sit just outside the limits: 508 +
// 8 = 516 exceeds the 512 bits of 64 bytes, and 64 bits from bit 1 reach bit 64 and so touch nine
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanOutRejected,
    ::testing::Values(
        BadOut{"TimeGrid20", [] { outMb(0, 0, 0x10, 8, 20), outSig(0, 0, 5, 0, 8); },
               "CanOut_man: invalid time grid (0)"},
        BadOut{"DoubleMultiplexer", [] { mb0(), outSig(0, 0, 1, 0, 8), outSig(1, 0, 1, 8, 8); },
               "CanOut_man: found double multiplexer (1)"},
        BadOut{"MultiplexedWithoutMultiplexer", [] { mb0(), outSig(0, 0, 6, 0, 8); },
               "CanOut_man: found multiplexed signal without multiplexer (0)"},
        BadOut{"UnsortedRows",
               [] {
                 mb0();
                 outSig(0, 0, 1, 0, 8);
                 // The rows of a multiplexer must have rising values; 4 followed by 2 is reported
                 // at the second row.
                 outSig(1, 0, 6, 8, 8).rzValue = 4;
                 outSig(2, 0, 6, 8, 8).rzValue = 2;
               },
               "CanOut_man: found unsorted multiplexer (2)"},
        BadOut{"IllegalKind", [] { mb0(), outSig(0, 0, 7, 0, 8); }, "CanOut_man: found illegal multiplexer type(0)"},
        BadOut{"NotConsecutive",
               [] {
                 mb0();
                 outMb(1, 0, 0x11, 8, 3);
                 outSig(0, 0, 5, 0, 8);
                 outSig(1, 1, 5, 0, 8);
                 // Signal 2 returns to mailbox 0 after signal 1 belonged to mailbox 1. The signals
                 // of one message must stand together in the table.
                 outSig(2, 0, 5, 8, 8);
               },
               "CanOut_man: message entries not consecutive (2)"},
        BadOut{"PlainAfterRows",
               [] {
                 mb0();
                 outSig(0, 0, 1, 0, 8);
                 outSig(1, 0, 6, 8, 8);
                 outSig(2, 0, 5, 16, 8);
               },
               "CanOut_man: plain signal after multiplexed signals (2)"},
        BadOut{"MailboxIndex128", [] { mb0(), outSig(0, 128, 5, 0, 8); }, "CanOut_man: invalid mailbox index (0)"},
        BadOut{"LengthZero", [] { mb0(), outSig(0, 0, 5, 0, 0); }, "CanOut_man: invalid bit layout (0)"},
        BadOut{"BeyondTheBuffer", [] { mb0(), outSig(0, 0, 5, 508, 8); }, "CanOut_man: invalid bit layout (0)"},
        BadOut{"NineBytes", [] { mb0(), outSig(0, 0, 5, 1, 64); }, "CanOut_man: invalid bit layout (0)"},
        BadOut{"RightShift64", [] { mb0(), outSig(0, 0, 5, 0, 8).rightShift = 64; },
               "CanOut_man: invalid bit layout (0)"},
        BadOut{"Pid64",
               [] {
                 mb0();
                 auto& s = outSig(0, 0, 0, 0, 8);
                 // The top byte 0x40 is node 64, which is refused.
                 s.gwAddr = 0x40000010;
               },
               "CanOut_man: invalid PID (0)"}),
    [](const ::testing::TestParamInfo<BadOut>& i) { return i.param.name; });

TEST_F(CanOut, SignalsOnAMissingInterfaceAreReportedAndTheRestRuns) {
  outMb(0, 0, 0x10, 1, 3);
  // Interface 2 does not exist, as there are only 0 and 1. Unlike the refused configurations
  // above, this one only drops the signals concerned: CanOut_init returns 0 and mailbox 0 is still
  // sent.
  outMb(1, 2, 0x11, 1, 3);
  outSig(0, 0, 5, 0, 8).constant = 3;
  outSig(1, 1, 5, 0, 8);
  ASSERT_EQ(CanOut_init(), 0);
  EXPECT_EQ(logtapCount(logs(), "CanOut_Init: CanOut configured 1 signals on CANs that are not configured (Pins)!!(2)"),
            1);
  uint32_t type = 0;
  ASSERT_EQ(error_mgr_get_path(0x20A0, &type), 0);  // "CAN-OUT"
  EXPECT_EQ(type, 0x000Fu);
  CanOut_send_message(3);
  EXPECT_EQ(frames().size(), 1u);
}

}  // namespace
