// The simulated CAN bus ring and the kernel's CAN service (2696, 2697, 2699, 2702).
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "platform/kernel/canbus.h"
#include "platform/kernel/tests/kernel_test_env.h"

namespace {

using ktest::restart;

// Checks CAN frames at three levels: their text form, the shared ring that each reader follows at
// its own pace, and the kernel calls that route, send and set the timing. A frame put on the ring
// with canbusSend is matched by the kernel against registered identifiers and reaches the process
// queue as a 72-byte message; a frame sent by call 2697 is read back from the ring. Delivery is
// asynchronous, so the routing tests wait on counters or queue timeouts. The fixture starts the
// kernel, attaches to the ring, and afterwards removes both named objects.
class CanBus : public ::testing::Test {
 protected:
  void SetUp() override {
    restart();
    bus_ = canbusAttach();
    ASSERT_NE(bus_, nullptr);
  }
  // The kernel is stopped before the ring is detached and the names are removed. A ring left under
  // its name could carry frames into the next test, and RefusesFramesThatDoNotFit relies on a head
  // of 0.
  void TearDown() override {
    kernelResetForTest();
    canbusDetach(bus_);
    shmUnlink(CANBUS_SHM_NAME);
    msgQUnlink("/msgQ_RX_Can_0");
  }
  canbus_t* bus_ = nullptr;
};

// Everything not given stays zero, including the sender token, the time and the length code; len
// grows with each byte appended. There is no bounds check, so callers must keep the list within
// the data array.
canbus_frame_t frame(uint32_t node, uint32_t id, std::initializer_list<uint8_t> data, uint8_t ext = 0,
                     uint8_t fd = 0) {
  canbus_frame_t f;
  memset(&f, 0, sizeof f);
  f.node = node;
  f.id = id;
  f.ext = ext;
  f.fd = fd;
  for (uint8_t b : data) f.data[f.len++] = b;
  return f;
}

TEST(CanBusText, ParsesAndFormatsTheCandumpForms) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;  // formatted again (time stamp part after the first space)
  } cases[] = {
      {"123#11223344", true, "can0 123#11223344"},
      {"(1700000000.123456) can1 7FF#", true, "can1 7FF#"},
      {"can0 1F334455#0102", true, "can0 1F334455#0102"},
      {"123##1AABB", true, "can0 123##1AABB"},          // FD, 2 bytes: a valid FD length
      {"123##0" "00112233445566778899", true, "can0 123##0001122334455667788990000"},  // 10 bytes: padded to 12
      {"123#11.22.33", true, "can0 123#112233"},
      {"800#11", false, nullptr},                      // 11-bit identifier out of range
      {"123#112233445566778899", false, nullptr},       // 9 bytes classic
      {"12#11", false, nullptr},                       // neither 3 nor 8 digits
      {"123#1", false, nullptr},                       // half a byte
      {"123#R", true, "can0 123#R"},                    // remote frame
      {"can1 12345678#R4", true, "can1 12345678#R4"},  // remote frame of 4 bytes
      {"123#R9", false, nullptr},                      // no classic frame is 9 bytes long
      {"123#R11", false, nullptr},
      {"123##3AABB", true, "can0 123##3AABB"},          // FD flags byte kept whole
      {"123##4", true, "can0 123##4"},
      {"123##G", false, nullptr},
      {"123##1R", false, nullptr},                     // FD has no remote frames
      {"20000080#0000000000000000", false, nullptr},   // an error frame is no bus frame
      {"can2 123#11", false, nullptr},                 // no such node
      {"(12.x) can0 123#11", false, nullptr},
      {"(99999999999999999999.000001) can0 123#11", false, nullptr},  // seconds overflow
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    canbus_frame_t f;
    bool ok = canbusParseFrame(c.in, &f);
    EXPECT_EQ(ok, c.ok) << c.in;
    // A refused line has no expected text: c.out is null there and must not reach the comparison
    // below.
    if (!ok || !c.ok) continue;
    char line[256];
    canbusFormatLog(&f, line, sizeof line);
    std::string s = line;
    ASSERT_EQ(s[0], '(') << s;
    // The comparison starts after the first space because the time stamp is not part of the
    // expected text. A line without a node name comes back as can0.
    EXPECT_EQ(s.substr(s.find(' ') + 1), c.out) << c.in;
  }
  canbus_frame_t f;
  ASSERT_TRUE(canbusParseFrame("(1700000000.5) can1 12345678#AA", &f));
  // The fraction is read as decimal digits, not as a count: .5 is 500000000 ns, and it is printed
  // with six digits as .500000.
  EXPECT_EQ(f.timeNs, 1700000000500000000ull);
  EXPECT_EQ(f.node, 1u);
  EXPECT_EQ(f.ext, 1);
  char line[256];
  canbusFormatLog(&f, line, sizeof line);
  EXPECT_STREQ(line, "(1700000000.500000) can1 12345678#AA");
  // 64 FD bytes parse, 65 do not.
  std::string fd64 = "123##1" + std::string(128, 'A');
  // 128 hex digits are 64 bytes, the largest FD frame, whose length code is 15. Two more digits
  // make 65 bytes.
  EXPECT_TRUE(canbusParseFrame(fd64.c_str(), &f));
  EXPECT_EQ(f.len, 64);
  EXPECT_EQ(f.dlc, 15);
  EXPECT_FALSE(canbusParseFrame((fd64 + "AA").c_str(), &f));
}

// Random and mutated log lines: the parser never reads past its text, and whatever it
// accepts formats to a line that parses back to the same frame.
TEST(CanBusText, TellsErrorFramesFromFramesAndBadText) {
  // In an eight-digit identifier the bit 0x20000000 marks an error frame, so 20000080 is that flag
  // plus 0x80, while 1FFFFFFF is the highest 29-bit identifier and an ordinary frame. An error
  // frame may carry 0 to 8 bytes, but it has no FD or remote form.
  struct Case {
    const char* in;
    canbus_text_t kind;
  } cases[] = {
      {"(1700000000.000100) can0 20000080#0000000000000000", CANBUS_TEXT_ERROR},
      {"can1 20000004#0004000000000000", CANBUS_TEXT_ERROR},
      {"20000001#", CANBUS_TEXT_ERROR},
      {"20000080#000000000000000000", CANBUS_TEXT_BAD},  // 9 bytes
      {"20000080##1AA", CANBUS_TEXT_BAD},
      {"20000080#R", CANBUS_TEXT_BAD},
      {"1FFFFFFF#11", CANBUS_TEXT_FRAME},
      {"60000080#00", CANBUS_TEXT_BAD},  // other flag bits: no frame of any kind
  };
  for (const Case& c : cases) {
    canbus_frame_t f;
    EXPECT_EQ(canbusParseText(c.in, &f), c.kind) << c.in;
  }
}

TEST(CanBusText, RandomLinesParseSafelyAndAcceptedOnesRoundTrip) {
  const char* seeds[] = {"(1700000000.123456) can0 123#11223344", "can1 1F334455#0102", "123##1AABB",
                         "7FF#", "(1.5) can0 000##0"};
  const char alphabet[] = "0123456789ABCDEFabcdef#.() can\t\nRxX-";
  uint32_t rnd = 12345;
  // A fixed start value makes each run produce the same lines, so a failure can be repeated. The
  // result is taken from bits 16 to 30, because the low bits of such a generator repeat after
  // short periods.
  auto next = [&] { return rnd = rnd * 1103515245u + 12345u, (rnd >> 16) & 0x7FFF; };
  int accepted = 0;
  for (int i = 0; i < 20000; i++) {
    std::string s = seeds[next() % 5];
    // Zero to three edits: an unedited seed stays well formed, which keeps enough lines acceptable
    // for the count checked at the end.
    int edits = (int)(next() % 4);
    for (int e = 0; e < edits; e++) {
      size_t pos = s.empty() ? 0 : next() % s.size();
      // The size less one leaves out the terminating zero, which would otherwise cut the line
      // short.
      char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0: if (!s.empty()) s[pos] = c; break;
        case 1: s.insert(s.begin() + (long)pos, c); break;
        default: if (!s.empty()) s.erase(pos, 1); break;
      }
    }
    // About one line in ten gets a tail of up to 199 equal digits, enough to go past the 128
    // digits of a full FD frame.
    if (next() % 10 == 0) s += std::string(next() % 200, "0A"[next() % 2]);
    canbus_frame_t f, g;
    if (!canbusParseFrame(s.c_str(), &f)) continue;
    accepted++;
    ASSERT_LE(f.len, 64) << s;
    char line[256];
    canbusFormatLog(&f, line, sizeof line);
    ASSERT_TRUE(canbusParseFrame(line, &g)) << s << " -> " << line;
    EXPECT_EQ(g.id, f.id);
    EXPECT_EQ(g.ext, f.ext);
    EXPECT_EQ(g.fd, f.fd);
    EXPECT_EQ(g.len, f.len);
    EXPECT_EQ(g.node, f.node);
    EXPECT_EQ(memcmp(g.data, f.data, f.len), 0) << s;
    // The log line has microsecond resolution, so the last three digits of the nanosecond time may
    // differ after the round trip.
    EXPECT_EQ(g.timeNs / 1000, f.timeNs / 1000) << s;
  }
  // Without this lower bound a parser that refused every line would pass the test.
  EXPECT_GT(accepted, 100);
}

TEST_F(CanBus, EveryReaderSeesEveryFrameInOrderButNotItsOwn) {
  canbus_reader_t a, b;
  uint64_t tokA = canbusNewToken(), tokB = canbusNewToken();
  // The token given here is what a reader compares with a frame's sender. Frames 0 to 4 carry tokA
  // and 5 to 9 tokB, so reader a must get only the second half and reader b only the first.
  canbusReaderInit(&a, bus_, tokA);
  canbusReaderInit(&b, bus_, tokB);
  for (uint32_t i = 0; i < 10; i++) {
    canbus_frame_t f = frame(i % 2, 0x100 + i, {(uint8_t)i});
    f.sender = i < 5 ? tokA : tokB;
    ASSERT_TRUE(canbusSend(bus_, &f));
  }
  canbus_frame_t got;
  for (uint32_t i = 5; i < 10; i++) {
    ASSERT_EQ(canbusRecv(&a, &got, 1000000000ull), 1);
    EXPECT_EQ(got.id, 0x100 + i);
    EXPECT_EQ(got.node, i % 2);
  }
  // A timeout of 0 only looks and returns, so this shows that a's own five frames were passed over
  // rather than left for later.
  EXPECT_EQ(canbusRecv(&a, &got, 0), 0);
  for (uint32_t i = 0; i < 5; i++) {
    ASSERT_EQ(canbusRecv(&b, &got, 1000000000ull), 1);
    EXPECT_EQ(got.data[0], i);
    // frame() left the time at 0, so it was filled in on the way through the ring.
    EXPECT_NE(got.timeNs, 0u);
  }
  EXPECT_EQ(canbusRecv(&b, &got, 1000000ull), 0);  // waits 1 ms and finds nothing
}

TEST_F(CanBus, ASlowReaderIsMovedOnAndCountsWhatItLost) {
  canbus_reader_t r;
  // Token 0 excludes nothing here: the frames below also have sender 0 and are still received.
  canbusReaderInit(&r, bus_, 0);
  for (uint32_t i = 0; i < CANBUS_RING + 10; i++) {
    canbus_frame_t f = frame(0, i & 0x7FF, {(uint8_t)i, (uint8_t)(i >> 8)});
    ASSERT_TRUE(canbusSend(bus_, &f));
  }
  canbus_frame_t got;
  // Ten more frames than the ring holds have overwritten numbers 0 to 9. The first receive
  // therefore jumps to frame 10 and adds the 10 skipped ones to lost.
  ASSERT_EQ(canbusRecv(&r, &got, 0), 1);
  EXPECT_EQ(r.lost, 10u);
  EXPECT_EQ(got.data[0], 10);
  uint64_t n = 1;
  while (canbusRecv(&r, &got, 0) == 1) n++;
  // The count began at 1 for the frame already taken, so one full ring of frames was still
  // readable.
  EXPECT_EQ(n, CANBUS_RING);
}

TEST_F(CanBus, RefusesFramesThatDoNotFit) {
  // Each case is just past one limit: nodes are 0 and 1, a standard identifier ends at 0x7FF, an
  // extended one at 0x1FFFFFFF, and a classic frame at 8 bytes.
  canbus_frame_t f = frame(2, 0x10, {});
  EXPECT_FALSE(canbusSend(bus_, &f));
  f = frame(0, 0x800, {});
  EXPECT_FALSE(canbusSend(bus_, &f));
  f = frame(0, 0x20000000, {}, 1);
  EXPECT_FALSE(canbusSend(bus_, &f));
  f = frame(0, 0x10, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_FALSE(canbusSend(bus_, &f));
  // A refused frame must not take a place in the ring, or readers would find an empty entry.
  EXPECT_EQ(canbusHead(bus_), 0u);
}

// The kernel's side: a routed identifier arrives in the process queue with its slot.
TEST_F(CanBus, KernelRoutesFramesIntoTheProcessQueueWithTheSlot) {
  MSG_Q_ID q = msgQOpen("/msgQ_RX_Can_0", 32, 72, 0, 0, nullptr);
  ASSERT_NE(q, MSG_Q_ID_NULL) << "the kernel makes the queue when it starts";
  // The arguments are node, format (0 for 11-bit, 255 for 29-bit identifiers), identifier and
  // slot. Slot is the caller's own number and comes back in each message.
  ASSERT_EQ(kernelSyscall(0, 0, 0, 0x123, 7, 0, 0, 0, 2696), 0);
  ASSERT_EQ(kernelSyscall(0, 1, 255, 0x18DAF110, 8, 0, 0, 0, 2696), 0);
  ASSERT_EQ(kernelSyscall(0, 0, 0, 0x123, 9, 0, 0, 0, 2696), 0);  // a second slot for the same id
  EXPECT_EQ(kernelSyscall(0, 2, 0, 0x123, 1, 0, 0, 0, 2696), -1);
  EXPECT_EQ(kernelSyscall(0, 0, 0, 0x800, 1, 0, 0, 0, 2696), -1);

  canbus_frame_t f = frame(0, 0x123, {0xDE, 0xAD});
  ASSERT_TRUE(canbusSend(bus_, &f));
  f = frame(1, 0x123, {0x01});  // other node: not routed
  ASSERT_TRUE(canbusSend(bus_, &f));
  f = frame(1, 0x18DAF110, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1, 1);
  ASSERT_TRUE(canbusSend(bus_, &f));

  uint8_t msg[72];
  uint32_t slot, dlc;
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  // Three messages are due from three frames: the first frame matches slots 7 and 9, the second
  // matches nothing because its node differs, and the third matches slot 8.
  for (int i = 0; i < 3; i++) {
    // A message has a fixed size whatever the frame length: 4 bytes of slot, 4 of length code and
    // 64 of data.
    ASSERT_EQ(msgQReceive(q, (char*)msg, sizeof msg, 2000), 72);
    memcpy(&slot, msg, 4);
    memcpy(&dlc, msg + 4, 4);
    seen.push_back({slot, dlc});
    if (slot == 7 || slot == 9) {
      EXPECT_EQ(msg[8], 0xDE);
    }
    if (slot == 8) {
      EXPECT_EQ(msg[8 + 11], 12);
    }
  }
  // Slots registered for the same identifier are served in the order of their registration.
  EXPECT_EQ(seen[0], std::make_pair(7u, 2u));
  EXPECT_EQ(seen[1], std::make_pair(9u, 2u));
  EXPECT_EQ(seen[2], std::make_pair(8u, 9u));  // FD: the length code of 12 bytes
  EXPECT_EQ(msgQReceive(q, (char*)msg, sizeof msg, 20), ERROR);
  msgQClose(q);
}

// Frames the receive queue (32 messages) has no room for wait in the kernel's own
// buffer and follow as the process drains the queue: a burst of 500 while the process
// does not read for 50 ms arrives whole and in order.
TEST_F(CanBus, KernelKeepsABurstTheQueueCannotTakeAndFeedsItInOrder) {
  MSG_Q_ID q = msgQOpen("/msgQ_RX_Can_0", 32, 72, 0, 0, nullptr);
  ASSERT_NE(q, MSG_Q_ID_NULL);
  ASSERT_EQ(kernelSyscall(0, 0, 0, 0x123, 4, 0, 0, 0, 2696), 0);
  const uint32_t n = 500;
  for (uint32_t i = 0; i < n; i++) {
    // The running number is split over two bytes, since one would repeat after 256 frames: 300 is
    // sent as 0x2C, 0x01 and put together again below.
    canbus_frame_t f = frame(0, 0x123, {(uint8_t)i, (uint8_t)(i >> 8)});
    ASSERT_TRUE(canbusSend(bus_, &f));
  }
  kernel_can_stats_t st;
  // The kernel moves the frames in its own time, so the figures are compared only when delivered,
  // waiting and dropped together account for all 500.
  ASSERT_TRUE(woxWaitUntil(
      [&] {
        kernelCanStats(&st);
        return st.delivered + st.buffered + st.dropped == n;
      },
      10000))
      << st.delivered << " " << st.buffered << " " << st.dropped;
  EXPECT_EQ(st.dropped, 0u);
  // Nobody has read yet and the queue takes at most 32, so at least 468 frames must be waiting in
  // the buffer.
  EXPECT_GE(st.buffered, n - 32);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the process is held
  for (uint32_t i = 0; i < n; i++) {
    uint8_t msg[72];
    ASSERT_EQ(msgQReceive(q, (char*)msg, sizeof msg, 5000), 72) << i;
    ASSERT_EQ(msg[8] | (msg[9] << 8), (int)i);
  }
  uint8_t msg[72];
  EXPECT_EQ(msgQReceive(q, (char*)msg, sizeof msg, 20), ERROR);
  kernelCanStats(&st);
  EXPECT_EQ(st.delivered, n);
  EXPECT_EQ(st.buffered, 0u);
  EXPECT_EQ(st.dropped, 0u);
  for (int i = 0; i < kernelLogCount(); i++) EXPECT_EQ(strstr(kernelLogLine(i), "lost"), nullptr) << kernelLogLine(i);
  msgQClose(q);
}

// Beyond the queue and its buffer frames are lost: the first loss of each episode is
// logged with the count lost so far, and the episode's end with its own count.
TEST_F(CanBus, KernelLogsTheFirstLossOfAnEpisodeWithItsCount) {
  MSG_Q_ID q = msgQOpen("/msgQ_RX_Can_0", 32, 72, 0, 0, nullptr);
  ASSERT_NE(q, MSG_Q_ID_NULL);
  ASSERT_EQ(kernelSyscall(0, 0, 0, 0x2A, 4, 0, 0, 0, 2696), 0);
  auto countLines = [](const char* text) {
    int c = 0;
    for (int i = 0; i < kernelLogCount(); i++) c += strstr(kernelLogLine(i), text) != nullptr;
    return c;
  };
  uint64_t total = 0;
  for (int episode = 1; episode <= 2; episode++) {
    SCOPED_TRACE(episode);
    // 32 frames fill the queue, 800 the buffer, and the last 10 find no room: 842 in each episode.
    const uint32_t n = 32 + 800 + 10;
    for (uint32_t i = 0; i < n; i++) {
      canbus_frame_t f = frame(0, 0x2A, {(uint8_t)i, (uint8_t)(i >> 8)});
      ASSERT_TRUE(canbusSend(bus_, &f));
    }
    // The kernel's counters run on over both episodes, so the sum to wait for is 842 and then
    // 1684.
    total += n;
    kernel_can_stats_t st;
    ASSERT_TRUE(woxWaitUntil(
        [&] {
          kernelCanStats(&st);
          return st.delivered + st.buffered + st.dropped == total;
        },
        10000));
    EXPECT_EQ(st.dropped, 10u * (uint64_t)episode);
    // The logged figure is a running total at the first loss: 1 in the first episode, 11 in the
    // second after the 10 lost before.
    std::string first = "can: /msgQ_RX_Can_0 and its buffer of 800 frames are full: frame 0x2A lost (" +
                        std::to_string(10 * (episode - 1) + 1) + " lost so far)";
    EXPECT_EQ(countLines(first.c_str()), 1);
    EXPECT_EQ(countLines("frames are full"), episode) << "one line per episode";
    // 32 + 800 messages come out. Numbers 0 to 831 in order show that the newest frames are
    // dropped and the waiting ones are kept.
    for (uint32_t i = 0; i < 832; i++) {
      uint8_t msg[72];
      ASSERT_EQ(msgQReceive(q, (char*)msg, sizeof msg, 5000), 72) << i;
      ASSERT_EQ(msg[8] | (msg[9] << 8), (int)i) << "the first frames, in order";
    }
    // The next burst must not start before this line appears. Until the buffer has drained the
    // episode is still open, and new losses would not get a first-loss line of their own.
    ASSERT_TRUE(woxWaitUntil(
        [&] { return countLines("can: /msgQ_RX_Can_0: the buffer has drained; 10 frames were lost while it was full") == episode; },
        5000));
  }
  msgQClose(q);
}

TEST_F(CanBus, KernelSendChecksTheLengthBeforeReadingTheCallersData) {
  canbus_reader_t r;
  canbusReaderInit(&r, bus_, 0);
  uint8_t data[64];
  for (int i = 0; i < 64; i++) data[i] = (uint8_t)i;
  // The data array has 64 bytes, so the cases with 65 and 100000 bytes must be refused on their
  // length alone; copying first would read past its end.
  struct Case {
    kword_t node, fmt, id, len, fd;
    long rc;
  } cases[] = {
      {0, 0, 0x7FF, 8, 0, 0},  {1, 255, 0x1FFFFFFF, 0, 0, 0}, {0, 0, 0x100, 9, 0, -1},
      {0, 0, 0x100, 64, 1, 0}, {0, 0, 0x100, 65, 1, -1},       {0, 0, 0x100, 100000, 1, -1},
      {2, 0, 0x100, 1, 0, -1}, {0, 0, 0x800, 1, 0, -1},        {0, 0, 0x100, 10, 1, 0},
  };
  int sent = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(kernelSyscall(c.node, c.fmt, c.id, c.len, (kword_t)data, 0, c.fd, 0, 2697), c.rc)
        << "len " << c.len << " id " << c.id;
    sent += c.rc == 0;
  }
  EXPECT_EQ(kernelSyscall(0, 0, 0x100, 4, 0, 0, 0, 0, 2697), -1);  // no data
  canbus_frame_t got;
  std::vector<canbus_frame_t> frames;
  while (canbusRecv(&r, &got, 0) == 1) frames.push_back(got);
  // Only the four accepted cases may be on the ring, in the order of the table; the checks below
  // depend on that order.
  ASSERT_EQ((int)frames.size(), sent);
  EXPECT_EQ(frames[0].id, 0x7FFu);
  EXPECT_EQ(frames[0].len, 8);
  EXPECT_EQ(frames[1].ext, 1);
  EXPECT_EQ(frames[2].len, 64);
  EXPECT_EQ(frames[3].len, 12);  // 10 bytes padded to the FD length 12
  EXPECT_EQ(frames[3].data[9], 9);
  // The caller's array holds 10 at this place. A zero shows that the padding is filled in and not
  // copied from beyond the given length.
  EXPECT_EQ(frames[3].data[10], 0);
  kernel_can_stats_t st;
  kernelCanStats(&st);
  EXPECT_EQ(st.sent, (uint64_t)sent);
}

TEST_F(CanBus, KernelBitTimingReportsWhatItApplied) {
  float sp[2] = {0, 0};
  uint8_t sjw[2] = {0, 0};
  // With 20 quanta per bit, 75 % is 15 quanta. 95 % puts 19 before the sample point and leaves one
  // for phase segment 2, so a requested SJW of 9 is cut to 1.
  struct Case {
    uint32_t kbps;
    float sp;
    uint32_t sjw;
    long rc;
    float spApplied;
    uint8_t sjwApplied;
  } cases[] = {
      {1000, 75.0f, 1, 0, 75.0f, 1},  // 20 quanta of 50 ns
      {500, 87.5f, 2, 0, 90.0f, 2},   // 20 quanta: 17.5 rounds to 18
      {1000, 95.0f, 9, 0, 95.0f, 1},  // SJW limited by phase segment 2
      {3, 75.0f, 1, -1, 0, 0},        // no prescaler gives 3 kbit/s
      {1000, 0.0f, 1, -1, 0, 0},
      {1000, 75.0f, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    kernel_can_bittiming_t b;
    memset(&b, 0, sizeof b);
    b.bitrate = c.kbps;
    b.samplepoint = c.sp;
    b.sjw = c.sjw;
    b.samplepointOut = &sp[1];
    b.sjwOut = &sjw[1];
    // Both results are cleared before each call so that a value from the previous case cannot
    // satisfy the check.
    sp[1] = 0;
    sjw[1] = 0;
    EXPECT_EQ(kernelSyscall(0, 1, (kword_t)&b, 0, 0, 0, 0, 0, 2699), c.rc) << c.kbps;
    if (c.rc == 0) {
      EXPECT_NEAR(sp[1], c.spApplied, 0.01) << c.kbps << " " << c.sp;
      EXPECT_EQ(sjw[1], c.sjwApplied) << c.kbps << " " << c.sp;
    }
  }
  EXPECT_EQ(kernelSyscall(0, 2, 0, 0, 0, 0, 0, 0, 2699), -1);
  kernel_can_stats_t st;
  kernelCanStats(&st);
  // Setting the timing does not start the controller: it stays inactive until call 2702.
  EXPECT_FALSE(st.active);
  EXPECT_EQ(kernelSyscall(0, 0, 0, 0, 0, 0, 0, 0, 2702), 0);
  kernelCanStats(&st);
  EXPECT_TRUE(st.active);
}

}  // namespace
