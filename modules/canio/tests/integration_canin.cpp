// CAN input in this process: bit layouts, multiplexed rows, time-outs, the checking
// pass and the receive registrations, with frames handed to the receive callback.
#include <random>

#include "modules/canio/tests/canio_test.h"

using namespace caniotest;

namespace {

// The field as the bit numbering defines it, one bit at a time.
uint64_t refField(const uint8_t* f, uint32_t s, uint32_t n, bool motorola) {
  // Both numberings count k from the frame's first byte, so k / 8 is the byte. They differ inside
  // the byte: Intel bit 0 is the least significant bit, Motorola bit 0 the most significant. The
  // loop takes no shortcuts, so it can serve as the reference for the program's decoder.
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!motorola) {
      uint32_t k = s + i;
      // The first bit read is the field's lowest, so bit i of the field lands at position i of the
      // result.
      v |= (uint64_t)((f[k / 8] >> (k % 8)) & 1u) << i;
    } else {
      uint32_t k = s + i;  // most significant bit first
      // 7 - k % 8 turns the count from the top into a shift. With s = 4 the first bit read is bit
      // 3 of byte 0, and each later bit pushes the earlier ones up.
      v = (v << 1) | ((f[k / 8] >> (7 - k % 8)) & 1u);
    }
  }
  return v;
}

// Gives the 32-bit slot content: the field, sign-extended if signed, cut to its low 32 bits. The n
// < 64 test keeps the shift by n defined; a 64-bit field has nothing left to extend.
uint32_t refValue(const uint8_t* f, uint32_t s, uint32_t n, bool motorola, bool isSigned) {
  uint64_t v = refField(f, s, n, motorola);
  if (isSigned && n < 64 && (v >> (n - 1)) & 1u) v |= ~0ull << n;
  return (uint32_t)v;
}

using CanIn = CanIoTest;

TEST_F(CanIn, NamedLayoutsDecodeAsTheBitNumberingSays) {
  inMailbox(0, 0, 0x100);
  inSignal(0, 0, 4, 12, 0);        // Intel 12 bits at 4
  inSignal(1, 0, 4, 12, 1);        // Motorola 12 bits at 4
  inSignal(2, 0, 16, 8, 0, 0);     // signed 8 bits
  inSignal(3, 0, 16, 8, 0, 1);     // the same unsigned
  inSignal(4, 0, 24, 32, 0, 2);    // float, raw bits
  ASSERT_EQ(CanIn_init(), 0);
  float pi = 3.25f;
  uint32_t bits;
  memcpy(&bits, &pi, 4);
  // Signal 4 starts at bit 24 in Intel order, so the float goes into bytes 3 to 6, lowest byte
  // first. 3.25f is 0x40500000, sent as 00 00 50 40.
  rx(0, {0xA5, 0x3C, 0x80, (uint8_t)bits, (uint8_t)(bits >> 8), (uint8_t)(bits >> 16), (uint8_t)(bits >> 24), 0});
  EXPECT_EQ(canin(0), 0x3CAu);   // low four bits from bits 4..7 of byte 0, high eight from byte 1
  EXPECT_EQ(canin(1), 0x53Cu);   // bits 3..0 of byte 0, then byte 1
  EXPECT_EQ(canin(2), 0xFFFFFF80u);
  EXPECT_EQ(canin(3), 0x80u);
  EXPECT_EQ(canin(4), bits);
  auto l = logs();
  EXPECT_EQ(logtapCount(l, "CanIn_Init: CanIn successfully started (1 messages)"), 1);
  EXPECT_TRUE(CanIn_started());
}

// Random layouts against the bit-by-bit reference, at both ends of classic and FD frames.
TEST_F(CanIn, RandomLayoutsAgreeWithTheReference) {
  // The type is 0 for signed, 1 for unsigned and 2 for float, passed on unchanged to inSignal.
  struct Case {
    uint32_t s, n, motorola, type;
  };
  // The fixed cases sit on the limits: 7 + 57 = 64 just fills eight bytes, 504 + 8 and 511 + 1 end
  // on the last bit of a 64-byte frame, and 3 + 33 needs more than 32 bits.
  std::vector<Case> cases = {{0, 1, 0, 1},   {0, 64, 0, 1},  {0, 64, 1, 1},  {7, 57, 0, 0},  {7, 57, 1, 0},
                             {56, 8, 0, 0},  {56, 8, 1, 0},  {63, 1, 0, 1},  {63, 1, 1, 1},  {504, 8, 0, 0},
                             {504, 8, 1, 1}, {480, 32, 0, 2}, {480, 32, 1, 0}, {511, 1, 1, 1}, {3, 33, 1, 0},
                             {3, 33, 0, 0},  {9, 31, 1, 0},  {9, 31, 0, 0}};
  // The constant seed gives the same layouts and frames on every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 40; i++) {
    uint32_t n = 1 + rng() % 64, s = rng() % 512;
    // Skips layouts that CanIn_init would refuse, since one of them would stop the whole
    // configuration: the field must end within 512 bits and touch at most eight bytes.
    if (s + n > 512 || s % 8 + n > 64) continue;
    cases.push_back(Case{s, n, (uint32_t)(rng() % 2), (uint32_t)(rng() % 3)});
  }
  inMailbox(0, 0, 0x80000123u);
  for (size_t i = 0; i < cases.size(); i++)
    inSignal((uint32_t)i, 0, cases[i].s, cases[i].n, cases[i].motorola, cases[i].type);
  ASSERT_EQ(CanIn_init(), 0);
  for (int round = 0; round < 20; round++) {
    std::vector<uint8_t> f(64);
    for (uint8_t& b : f) b = (uint8_t)rng();
    // Length code 15 stands for 64 bytes in CAN FD.
    rx(0, f, 15);
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      // Extension is asked for only up to 32 bits. In a longer field it would change only bits
      // above the field, which the cut to 32 bits drops anyway.
      EXPECT_EQ(canin((uint32_t)i), refValue(f.data(), c.s, c.n, c.motorola, c.type == 0 && c.n <= 32))
          << "start " << c.s << " length " << c.n << " motorola " << c.motorola << " type " << c.type;
    }
  }
}

TEST_F(CanIn, RowsFollowTheMultiplexerAndAnUnknownRowUpdatesOnlyPlainSignals) {
  inMailbox(0, 0, 0x200);
  inMailbox(1, 1, 0x201);
  inSignal(0, 0, 0, 8);               // plain
  // The seventh argument tells the kind of signal: 0 plain, 1 multiplexer, 2 multiplexed. The
  // eighth is the row. The multiplexer has to come before its rows, and the rows in rising order;
  // equal rows such as 5 and 5 are accepted.
  inSignal(1, 0, 8, 8, 0, 1, 1);      // multiplexer
  inSignal(2, 0, 16, 8, 0, 1, 2, 3);  // rows 3, 5, 5, 7
  inSignal(3, 0, 16, 8, 0, 1, 2, 5);
  inSignal(4, 0, 24, 8, 0, 1, 2, 5);
  inSignal(5, 0, 16, 8, 0, 1, 2, 7);
  // 16 rows on a second message: every one found in the balanced tree
  inSignal(6, 1, 0, 8, 0, 1, 1);
  // Channels 7 to 22 take rows 0, 3, 6 up to 45, all on the same 16 bits, so only the row lookup
  // decides which channel a frame changes.
  for (uint32_t r = 0; r < 16; r++) inSignal(7 + r, 1, 8, 16, 1, 1, 2, r * 3);
  ASSERT_EQ(CanIn_init(), 0);
  rx(0, {1, 5, 0x55, 0x66});
  EXPECT_EQ(canin(0), 1u);
  EXPECT_EQ(canin(1), 5u);
  EXPECT_EQ(canin(3), 0x55u);
  EXPECT_EQ(canin(4), 0x66u);
  EXPECT_EQ(canin(2), 0u);
  // Row 3 has only signal 2, so byte 3 with 0x99 must not reach signal 4, which belongs to row 5.
  rx(0, {2, 3, 0x33, 0x99});
  EXPECT_EQ(canin(2), 0x33u);
  EXPECT_EQ(canin(4), 0x66u);
  rx(0, {3, 4, 0x44, 0x44});  // no row 4
  EXPECT_EQ(canin(0), 3u);
  EXPECT_EQ(canin(1), 4u);
  EXPECT_EQ(canin(2), 0x33u);
  EXPECT_EQ(canin(3), 0x55u);
  EXPECT_EQ(canin(5), 0u);
  // All rows are sent before the first check, so a frame that wrote into another row's channel
  // would show. For r = 5 the bytes 15, 5, 0x10 must leave 0x0510 in channel 12.
  for (uint32_t r = 0; r < 16; r++) rx(1, {(uint8_t)(r * 3), (uint8_t)r, 0x10});
  for (uint32_t r = 0; r < 16; r++) EXPECT_EQ(canin(7 + r), (r << 8) | 0x10u) << r;
}

TEST_F(CanIn, TimeOutValueBeforeTheFirstFrameAndAfterTheTimeOut) {
  inMailbox(0, 0, 0x300);
  inSignal(0, 0, 0, 16, 0, 1, 0, 0, 100, 0xBEEF);
  inSignal(1, 0, 16, 8, 0, 1, 0, 0, CANIN_NO_TIMEOUT, 0x77);
  ASSERT_EQ(CanIn_init(), 0);
  // A supervised channel shows its time-out value straight after CanIn_init. Channel 1 has no
  // time-out, so its configured 0x77 is not used and it starts at 0.
  EXPECT_EQ(canin(0), 0xBEEFu);
  EXPECT_EQ(canin(1), 0u);
  rx(0, {0x34, 0x12, 9});
  // With a time-out of 100 the value survives 99 calls and is replaced on the 100th.
  for (int i = 0; i < 99; i++) CanIn_supervisor_1ms();
  EXPECT_EQ(canin(0), 0x1234u);
  CanIn_supervisor_1ms();
  EXPECT_EQ(canin(0), 0xBEEFu);
  seramSignalPage.memory_canin[0] = 1;  // written once per expiry, not again
  for (int i = 0; i < 50; i++) CanIn_supervisor_1ms();
  EXPECT_EQ(canin(0), 1u);
  // A new frame starts the full time-out again, also after an expiry.
  rx(0, {0x78, 0x56, 9});
  for (int i = 0; i < 99; i++) CanIn_supervisor_1ms();
  EXPECT_EQ(canin(0), 0x5678u);
  CanIn_supervisor_1ms();
  EXPECT_EQ(canin(0), 0xBEEFu);
  EXPECT_EQ(canin(1), 9u);  // unsupervised: keeps its value
}

// The time-out value takes the whole slot, extended as a decoded value is, before the
// first frame and after a frame whose value had every bit set.
struct TimeOutCase {
  uint32_t len;
  uint32_t outType;  // 0 signed, 1 unsigned, 2 float
  uint32_t value;    // configured time-out value
  uint32_t want;     // the slot
};

TEST_F(CanIn, TimeOutValueFillsTheWholeSlotOverWidthsSignednessAndByteOrders) {
  // The value is cut to 8, 16 or 32 bits, the smallest that holds the length, not to the length
  // itself: 12 unsigned bits keep 0xFFFF. A signed one is then extended from the field's top bit:
  // 0x1FE in 8 bits becomes 0xFE, then 0xFFFFFFFE.
  const TimeOutCase cases[] = {
      {1, 0, 1, 0xFFFFFFFFu},         {1, 0, 0, 0},           {1, 1, 1, 1},
      {8, 0, 7, 7},                   {8, 0, 0x80, 0xFFFFFF80u}, {8, 0, 0x1FE, 0xFFFFFFFEu},
      {8, 1, 0x1FE, 0xFE},            {8, 2, 0xFE, 0xFE},     {12, 0, 7, 7},
      {12, 0, 0xFFF, 0xFFFFFFFFu},    {12, 1, 0xFFFF, 0xFFFF}, {16, 0, 7, 7},
      {16, 0, 0x8000, 0xFFFF8000u},   {16, 0, 0x12347FFF, 0x7FFF}, {16, 1, 0xFFFF8000u, 0x8000},
      {16, 2, 7, 7},                  {20, 0, 0x80000, 0xFFF80000u}, {20, 0, 7, 7},
      {24, 1, 0xFFFFFFFFu, 0xFFFFFFFFu}, {32, 0, 7, 7},       {32, 0, 0x80000000u, 0x80000000u},
      {32, 2, 0x3FC00000u, 0x3FC00000u},
  };
  for (uint32_t motorola = 0; motorola < 2; motorola++)
    for (const TimeOutCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "len " << c.len << " type " << c.outType << " value 0x" << std::hex << c.value
                                      << (motorola ? " Motorola" : " Intel"));
      CanIn_reset();
      CanIn_initConfig();
      // The pattern exposes a preset that writes only part of the slot: an 8-bit 7 would leave
      // 0xA5 in the other three bytes. It has to be laid down before CanIn_init, which writes the
      // preset.
      memset(seramSignalPage.memory_canin, 0xA5, sizeof seramSignalPage.memory_canin);
      inMailbox(0, 0, 0x310);
      inSignal(0, 0, motorola ? 7 : 0, c.len, motorola, c.outType, 0, 0, 10, c.value);
      ASSERT_EQ(CanIn_init(), 0);
      EXPECT_EQ(canin(0), c.want) << "preset";
      // Ones throughout the slot of a signed channel mean that a time-out value of 7 has to clear
      // the upper bytes as well.
      rx(0, std::vector<uint8_t>(8, 0xFF));
      EXPECT_NE(canin(0), 0xA5A5A5A5u);
      for (int i = 0; i < 10; i++) CanIn_supervisor_1ms();
      EXPECT_EQ(canin(0), c.want) << "after the time-out";
      // The opposite direction: after a zero the upper bytes must be set again for a negative
      // value such as 0xFFFFFF80.
      rx(0, std::vector<uint8_t>(8, 0));
      for (int i = 0; i < 10; i++) CanIn_supervisor_1ms();
      EXPECT_EQ(canin(0), c.want) << "after a zero value";
    }
}

// Bytes the frame did not carry are no value: the signal keeps its old one and its
// time-out runs on; a multiplexer beyond the frame selects no row.
TEST_F(CanIn, SignalsBeyondTheReceivedLengthAreNotUpdated) {
  inMailbox(0, 0, 0x310);
  inSignal(0, 0, 0, 8);
  inSignal(1, 0, 16, 16, 0, 1, 0, 0, 10, 0xAAAA);
  inSignal(2, 0, 32, 8, 0, 1, 1);
  inSignal(3, 0, 8, 8, 0, 1, 2, 0);
  ASSERT_EQ(CanIn_init(), 0);
  rx(0, {1, 2, 3, 4, 0, 0});
  EXPECT_EQ(canin(1), 0x0403u);
  EXPECT_EQ(canin(3), 2u);
  for (int i = 0; i < 5; i++) CanIn_supervisor_1ms();
  // Signal 3 lies in byte 1, which did arrive, but its row comes from the multiplexer in byte 4,
  // so it keeps 2 instead of taking 8.
  rx(0, {7, 8, 9});  // three bytes: signal 1 and the multiplexer lie beyond
  EXPECT_EQ(canin(0), 7u);
  EXPECT_EQ(canin(1), 0x0403u);
  EXPECT_EQ(canin(3), 2u);
  // Five calls before the short frame and five after make the ten of signal 1's time-out. Had the
  // short frame restarted it, 0x0403 would still stand.
  for (int i = 0; i < 5; i++) CanIn_supervisor_1ms();
  EXPECT_EQ(canin(1), 0xAAAAu);
  rx(0, {}, 0);  // length 0: ignored
  EXPECT_EQ(canin(0), 7u);
}

// One refused configuration: setup writes it inside the test body, and message is the log line
// expected exactly once. The setups are lambdas without captures, as a plain function pointer
// requires.
struct BadConfig {
  const char* name;
  void (*setup)();
  const char* message;
};
// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const BadConfig& b, std::ostream* os) { *os << b.name; }

class CanInRejected : public CanIoTest, public ::testing::WithParamInterface<BadConfig> {};

TEST_P(CanInRejected, NothingRegisteredAndNoSupervision) {
  GetParam().setup();
  // An unchanged count shows that the configuration is checked before the first receive
  // registration, so a refusal leaves nothing half registered.
  int32_t before = canRxReqCnt;
  EXPECT_EQ(CanIn_init(), 1);
  EXPECT_EQ(canRxReqCnt, before);
  EXPECT_FALSE(CanIn_started());
  auto l = logs();
  EXPECT_EQ(logtapCount(l, GetParam().message), 1) << GetParam().message;
  EXPECT_EQ(logtapCount(l, "successfully started"), 0);
}

void twoMailboxes() {
  inMailbox(0, 0, 0x10);
  inMailbox(1, 0, 0x11);
}

// The number in brackets at the end of each message is the channel at which the check stopped. The
// layout cases each break one limit: 505 + 8 = 513 exceeds 512 bits, and 4 + 61 = 65 needs a ninth
// byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanInRejected,
    ::testing::Values(
        BadConfig{"MailboxNotUpCounting",
                  [] {
                    twoMailboxes();
                    inSignal(0, 1, 0, 8);
                    inSignal(1, 0, 0, 8);
                  },
                  "CanIn_Init: Config Error: mailbox index not up counting (1)"},
        BadConfig{"PlainAfterMultiplexer",
                  [] {
                    twoMailboxes();
                    inSignal(0, 0, 0, 8, 0, 1, 1);
                    inSignal(1, 0, 8, 8);
                  },
                  "CanIn_Init: Config Error: not multiplexed signal config after row counter config (1)"},
        BadConfig{"TwoMultiplexers",
                  [] {
                    twoMailboxes();
                    inSignal(0, 0, 0, 8, 0, 1, 1);
                    // Channels 1 and 2 stay unconfigured, so the 3 in the message shows that the
                    // channel index is reported, not the count of signals.
                    inSignal(3, 0, 8, 8, 0, 1, 1);
                  },
                  "CanIn_Init: Config Error: two row counter for one msg (3)"},
        BadConfig{"RowsNotSorted",
                  [] {
                    twoMailboxes();
                    inSignal(0, 0, 0, 8, 0, 1, 1);
                    inSignal(1, 0, 8, 8, 0, 1, 2, 5);
                    inSignal(2, 0, 8, 8, 0, 1, 2, 3);
                  },
                  "CanIn_Init: Config Error: row counter values not sorted per message (2)"},
        BadConfig{"MultiplexedBeforeMultiplexer",
                  [] {
                    twoMailboxes();
                    inSignal(0, 0, 8, 8, 0, 1, 2, 1);
                  },
                  "CanIn_Init: Config Error: multiplexed signal config before row counter config (0)"},
        BadConfig{"MailboxIndex128",
                  [] {
                    twoMailboxes();
                    inSignal(0, 0, 0, 8);
                    inSignal(1, 128, 0, 8);
                  },
                  "CanIn_Init: Config Error: mailbox index out of range (1)"},
        BadConfig{"LengthZero", [] { twoMailboxes(), inSignal(0, 0, 0, 0); },
                  "CanIn_Init: Config Error: invalid bit layout (0)"},
        BadConfig{"BeyondTheFrame", [] { twoMailboxes(), inSignal(0, 0, 505, 8); },
                  "CanIn_Init: Config Error: invalid bit layout (0)"},
        BadConfig{"NineBytes", [] { twoMailboxes(), inSignal(0, 0, 4, 61); },
                  "CanIn_Init: Config Error: invalid bit layout (0)"}),
    [](const ::testing::TestParamInfo<BadConfig>& i) { return i.param.name; });

TEST_F(CanIn, SignalsOnAMissingInterfaceAreReportedAndTheRestRuns) {
  inMailbox(0, 0, 0x10);
  inMailbox(1, 2, 0x11);  // the board has interfaces 0 and 1
  inSignal(0, 0, 0, 8);
  inSignal(1, 1, 0, 8);
  inSignal(2, 1, 8, 8);
  // A missing interface does not fail the start: its two signals are counted in the log and set an
  // error, while mailbox 0 keeps working.
  ASSERT_EQ(CanIn_init(), 0);
  auto l = logs();
  EXPECT_EQ(logtapCount(l, "CanIn_Init: CanIn configured 2 signals on CANs that are not configured (Pins)!!(2)"), 1);
  uint32_t type = 0;
  ASSERT_EQ(error_mgr_get_path(0x2090, &type), 0);  // "CAN-IN"
  EXPECT_EQ(type, 0x000Fu);                         // "Channel not configured"
  rx(0, {0x42});
  EXPECT_EQ(canin(0), 0x42u);
}

TEST_F(CanIn, RefusedRegistrationSetsTheInterfacesErrorAndStopsSupervision) {
  inMailbox(0, 1, 0x10);
  inSignal(0, 0, 0, 8, 0, 1, 0, 0, 5, 0x11);
  // Has to be armed before CanIn_init, whose registration of the only mailbox then fails.
  rtosFailPointArm("syscall.2696", 1);
  EXPECT_EQ(CanIn_init(), 1);
  auto l = logs();
  EXPECT_EQ(logtapCount(l, "CanIn_Init: could not bind CAN message"), 1);
  uint32_t type = 0;
  ASSERT_EQ(error_mgr_get_path(0x0401, &type), 0);  // "CAN02"
  EXPECT_EQ(type, 0x0114u);                         // "CANID(Rx) maximum reached"
  // The slot is cleared by hand, then supervised for twice the time-out of 5. If supervision still
  // ran, 0x11 would appear.
  seramSignalPage.memory_canin[0] = 0;
  for (int i = 0; i < 10; i++) CanIn_supervisor_1ms();
  EXPECT_EQ(canin(0), 0u);
}

TEST_F(CanIn, EmptyConfigurationStartsWithoutMessages) {
  EXPECT_EQ(CanIn_init(), 0);
  EXPECT_TRUE(CanIn_started());
  EXPECT_EQ(logtapCount(logs(), "CanIn_Init: empty configuration"), 1);
}

// A frame from another node goes through the kernel's queue and the 1 ms poll.
TEST_F(CanIn, FramesOfTheBusReachTheirChannels) {
  inMailbox(0, 0, 0x123);
  // Bit 31 of the configured identifier marks an extended one: the matching frame below carries
  // 0x12345 with ext set to 1.
  inMailbox(1, 1, 0x80012345u);
  inSignal(0, 0, 0, 16);
  inSignal(1, 1, 8, 8);
  ASSERT_EQ(CanIn_init(), 0);
  canbus_t* bus = canbusAttach();
  ASSERT_NE(bus, nullptr);
  uint64_t token = canbusNewToken();
  auto put = [&](uint32_t node, uint32_t id, uint8_t ext, std::vector<uint8_t> d) {
    canbus_frame_t f;
    memset(&f, 0, sizeof f);
    f.node = node;
    f.id = id;
    f.ext = ext;
    f.sender = token;
    // The memset above leaves len at 0, so it serves as write index and ends as the byte count.
    // Using it as length code too holds only up to 8 bytes, where both are equal.
    for (uint8_t b : d) f.data[f.len++] = b;
    f.dlc = f.len;
    ASSERT_TRUE(canbusSend(bus, &f));
  };
  put(0, 0x123, 0, {0x22, 0x11});
  put(1, 0x12345, 1, {0, 0x99});
  // The test drives the poll itself and waits a tick between rounds. It stops once both values are
  // there, or after 2000 rounds, so a lost frame fails the checks below instead of hanging.
  for (int i = 0; i < 2000 && (canin(0) != 0x1122u || canin(1) != 0x99u); i++) {
    canPoll_1ms();
    taskDelay(1);
  }
  EXPECT_EQ(canin(0), 0x1122u);
  EXPECT_EQ(canin(1), 0x99u);
  canbusDetach(bus);
}

}  // namespace
