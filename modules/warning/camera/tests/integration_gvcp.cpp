// The control link and the stream monitor in the test process: the link's socket on
// 127.0.0.1:3956 of a private network namespace, a scripted camera on 127.0.0.2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/warning/camera/camera.h"
#include "modules/warning/camera/tests/camtest.h"
#include "platform/rtos/rtos.h"

namespace {

using Packet = std::vector<uint8_t>;

// A camera thread whose answer to each command a test decides: the reply bytes, or
// none to drop it.
class Peer {
 public:
  using Reply = std::function<bool(const Packet& cmd, Packet& ack)>;
  // Binding can fail, and a constructor cannot use ASSERT, so the result is kept for bound(). The
  // thread starts in the body, after all members exist: mu_ and got_ are declared after thread_
  // and would not be ready in its initializer.
  explicit Peer(Reply reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(GVCP_PORT);
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    bound_ = bind(fd_, (sockaddr*)&a, sizeof a) == 0;
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: run() uses the socket until it returns, so the thread is joined before the
  // socket is closed.
  ~Peer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }
  // Returns a copy made under the lock, so a test can go through it while the thread still adds
  // packets.
  std::vector<Packet> received() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  // Sends raw bytes to the link from this peer's socket.
  void sendRaw(const Packet& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(GVCP_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, p.data(), p.size(), 0, (sockaddr*)&to, sizeof to);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ regularly; a blocking receive would hang the
      // destructor's join.
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
      if (n <= 0) continue;
      Packet cmd(buf, buf + n), ack;
      {
        // The command is stored before it is answered, so a test whose call has been acknowledged
        // finds it in received(). The lock ends before the reply function runs. That function runs
        // on this thread, which is why counters shared with a test are atomic.
        std::lock_guard<std::mutex> l(mu_);
        got_.push_back(cmd);
      }
      if (reply_(cmd, ack)) sendto(fd_, ack.data(), ack.size(), 0, (sockaddr*)&from, fl);
    }
  }
  Reply reply_;
  int fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Packet> got_;
};


// A well-formed acknowledge of a command with the given status and payload.
Packet ackOf(const Packet& cmd, uint16_t status, const Packet& payload) {
  // The command must have its full 8-byte header. The acknowledge code is the command code plus
  // one, and the id is copied from bytes 6 and 7. A READREG (0x80) with id 2 and four payload
  // bytes gives the header 00 00 00 81 00 04 00 02.
  Packet a(8 + payload.size());
  const uint8_t head[8] = {(uint8_t)(status >> 8), (uint8_t)status, cmd[2], (uint8_t)(cmd[3] + 1),
                           (uint8_t)(payload.size() >> 8), (uint8_t)payload.size(), cmd[6], cmd[7]};
  memcpy(a.data(), head, 8);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) memcpy(a.data() + 8, payload.data(), payload.size());
  return a;
}
// The value goes out with its highest byte first: 7 becomes 00 00 00 07.
Packet readAck(const Packet& cmd, uint32_t value) {
  return ackOf(cmd, 0, {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value});
}

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = camtest::enterNetNamespace();
    if (!why.empty()) GTEST_SKIP() << "no private network namespace here: " << why;
    // The link is initialised once per process and shared by all tests of this fixture, so the
    // addresses are put into the environment before that call. What a test may have changed is put
    // back by the reset and the zeroed counters below, which is why ids can be expected to start
    // at 1.
    static bool once = false;
    setenv("WOX_CAMERA_LINK_ADDRESS", "127.0.0.1", 1);
    setenv("WOX_CAMERA_DISCOVERY_ADDRESS", "127.0.0.2", 1);
    if (!once) {
      ASSERT_EQ(gvcp_net_ini(), 1);
      once = true;
    }
    gvcp_net_resetForTest(true);
    seramSignalPage.gvcp_net_sent = seramSignalPage.gvcp_net_ACKed = seramSignalPage.gvcp_net_unexpected = 0;
  }
};

TEST(GvcpBuild, PacketsAsTheProtocolLaysThemOut) {
  const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  auto built = [](int size, const uint8_t* buf) { return Packet(buf, buf + size); };
  uint8_t b[5][32];
  // The last two header bytes, the request id, stay 0 in all five packets: the builders do not
  // number them. In the fourth, 0x1003 becomes 0x1000 and the count 6 becomes 4; in the fifth,
  // 0x0203 becomes 0x0200.
  const Packet want[5] = {
      {0x42, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00},
      {0x42, 0x01, 0x00, 0x80, 0x00, 0x04, 0x00, 0x00, 0, 0, 0x0A, 0x00},
      {0x42, 0x01, 0x00, 0x82, 0x00, 0x08, 0x00, 0x00, 0, 0, 0x0D, 0x00, 0, 0, 0xF0, 0xE2},
      // address and count lose their lowest two bits
      {0x42, 0x01, 0x00, 0x84, 0x00, 0x08, 0x00, 0x00, 0, 0, 0x10, 0x00, 0, 0, 0, 4},
      {0x42, 0x01, 0x00, 0x86, 0x00, 0x08, 0x00, 0x00, 0, 0, 0x02, 0x00, 0xDE, 0xAD, 0xBE, 0xEF},
  };
  EXPECT_EQ(built(gvcp_build_discovery(b[0]), b[0]), want[0]);
  EXPECT_EQ(built(gvcp_build_readreg(b[1], 0x0A00), b[1]), want[1]);
  EXPECT_EQ(built(gvcp_build_writereg(b[2], 0x0D00, 0xF0E2), b[2]), want[2]);
  EXPECT_EQ(built(gvcp_build_readmem(b[3], 0x1003, 6), b[3]), want[3]);
  EXPECT_EQ(built(gvcp_build_writemem(b[4], 0x0203, data, 4), b[4]), want[4]);
}

TEST(GvcpConvert, TemperatureAndExposureSaturate) {
  struct T {
    float in;
    int8_t out;
  };
  // The low end stops at -127, so -128 is left to mean NaN alone.
  for (T t : {T{45.7f, 45}, T{-3.5f, -3}, T{300.0f, 127}, T{-300.0f, -127}, T{NAN, -128}, T{0.9f, 0}})
    EXPECT_EQ(gev_temperatureSignal(t.in), t.out) << t.in;
  struct E {
    float in;
    uint32_t out;
  };
  // Negative values and NaN both give 0, and a value too large for 32 bits gives the highest one.
  for (E e : {E{100.4f, 100}, E{-1.0f, 0}, E{NAN, 0}, E{1e12f, 0xFFFFFFFFu}})
    EXPECT_EQ(gev_exposureSignal(e.in), e.out) << e.in;
}

TEST_F(Link, RequestIdsRunOnAndWrapWithoutZero) {
  Peer peer([](const Packet& c, Packet& a) {
    a = readAck(c, 7);
    return true;
  });
  ASSERT_TRUE(peer.bound());
  uint32_t v = 0;
  int failed = 0;
  // One command more than there are ids from 1 to 65535, so the last one has to wrap. If 0 were
  // used as an id, it would turn up there.
  for (unsigned i = 1; i <= 65536; i++) failed += gvcp_usr_readRegister(0x0A00, &v) == 1 ? 0 : 1;
  EXPECT_LT(failed, 10) << "a loaded machine may lose an odd command, not more";
  // Every command takes the next id (retries keep it): 1, 2, ..., 65535, then 1 again.
  auto got = peer.received();
  ASSERT_GE(got.size(), 65536u);
  unsigned prev = gvcp_get16(&got[0][6]), commands = 1;
  EXPECT_EQ(prev, 1u);
  for (size_t i = 1; i < got.size(); i++) {
    unsigned id = gvcp_get16(&got[i][6]);
    // A repeated id is a retry of the same command. Retries directly follow their first sending,
    // so a comparison with the previous id is enough.
    if (id == prev) continue;
    ASSERT_EQ(id, prev == 65535 ? 1u : prev + 1) << i;
    ASSERT_NE(id, 0u);
    prev = id;
    commands++;
  }
  EXPECT_EQ(commands, 65536u);
  EXPECT_EQ(prev, 1u);
  EXPECT_EQ(v, 7u);
}

TEST_F(Link, DroppedAcknowledgeIsRetriedWithItsId) {
  std::atomic<int> n{0};
  Peer peer([&](const Packet& c, Packet& a) {
    a = readAck(c, 1);
    // Returning false drops the reply, so only the second sending is answered.
    return ++n != 1;  // the first one is lost
  });
  uint64_t t0 = rtosMonotonicNs();
  uint32_t v = 0;
  EXPECT_EQ(gvcp_usr_readRegister(0x0A00, &v), 1);
  // The limit lies a little below 250 ms to leave room for timer tolerance.
  EXPECT_GE(rtosMonotonicNs() - t0, 240000000u) << "one quarter-second wait";
  auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(gvcp_get16(&got[0][6]), gvcp_get16(&got[1][6]));
  // Counts packets sent and not commands: one command with one retry makes 2.
  EXPECT_EQ(seramSignalPage.gvcp_net_sent, 2u);
}

TEST_F(Link, ThreeLostAcknowledgesFailTheCommand) {
  Peer peer([](const Packet&, Packet&) { return false; });
  uint32_t v;
  EXPECT_EQ(gvcp_usr_readRegister(0x0A00, &v), 0);
  // One first sending and two retries.
  EXPECT_EQ(peer.received().size(), 3u);
  EXPECT_EQ(seramSignalPage.gvcp_net_ACKed, 0u);
}

TEST_F(Link, RightIdWithTheWrongCodeIsUnexpected) {
  std::atomic<int> n{0};
  Peer peer([&](const Packet& c, Packet& a) {
    a = readAck(c, 1);
    // Turns the code 0x81 into 0x83 and leaves the id as it was. The link must count this packet
    // and keep waiting, so the command succeeds only with the retry.
    if (++n == 1) a[3] = (uint8_t)(a[3] + 2);
    return true;
  });
  uint32_t v;
  EXPECT_EQ(gvcp_usr_readRegister(0x0A00, &v), 1);
  EXPECT_EQ(peer.received().size(), 2u);
  EXPECT_EQ(seramSignalPage.gvcp_net_unexpected, 1u);
}

// An acknowledge that the receive task takes just as the sender's wait ends counts.
Packet lateAck;
// Runs as the time-out hook in place of the receive task. Clearing the packet afterwards makes
// sure it is delivered only once.
void deliverLate() {
  if (!lateAck.empty()) gvcp_net_handleDatagram(lateAck.data(), lateAck.size(), 0, 0);
  lateAck.clear();
}
TEST_F(Link, AcknowledgeArrivingAtTheTimeOutCounts) {
  Peer peer([](const Packet& c, Packet&) {
    // Keeps the acknowledge back instead of sending it, so that it can reach the link only through
    // the hook.
    lateAck = readAck(c, 9);
    return false;
  });
  gvcp_net_setTimeoutHook(deliverLate);
  uint32_t v = 0;
  EXPECT_EQ(gvcp_usr_readRegister(0x0A00, &v), 1);
  EXPECT_EQ(v, 9u);
  // A single packet shows that the late acknowledge ended the command without a retry.
  EXPECT_EQ(peer.received().size(), 1u);
  // The hook outlives the test, so it is taken out again for the tests that follow.
  gvcp_net_setTimeoutHook(nullptr);
}

TEST_F(Link, MemoryReadsAreBoundedAndAligned) {
  Peer peer([](const Packet& c, Packet& a) {
    Packet payload(c.begin() + 8, c.begin() + 12);  // echoed address
    // The count is in bytes 14 and 15 of the command. A count of 4 makes a payload of 8 bytes: the
    // echoed address and four times 0x5A.
    payload.resize(4 + gvcp_get16(&c[14]), 0x5A);
    a = ackOf(c, 0, payload);
    return true;
  });
  uint8_t out[32] = {};
  EXPECT_EQ(gvcp_usr_readMem16(0x1000, 17, out, 0), 0);
  EXPECT_TRUE(peer.received().empty()) << "a count above 16 sends nothing";
  EXPECT_EQ(gvcp_usr_readMem16(0x1003, 6, out, 0), 1);
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(gvcp_get32(&got[0][8]), 0x1000u);
  EXPECT_EQ(gvcp_get16(&got[0][14]), 4u);
  EXPECT_EQ(out[3], 0x5A);
  // Only the four bytes after the echoed address were copied; the fifth still has its initial 0.
  EXPECT_EQ(out[4], 0);
}

TEST_F(Link, AdoptedCameraAloneIsHeardAndMalformedDatagramsAreCounted) {
  std::atomic<bool> answer{true};
  Peer peer([&](const Packet& c, Packet& a) {
    a = readAck(c, 1);
    return answer.load();
  });
  in_addr cam{};
  inet_pton(AF_INET, "127.0.0.2", &cam);
  ASSERT_EQ(gvcp_net_setRemoteIP(cam.s_addr), 1);
  uint32_t v;
  EXPECT_EQ(gvcp_usr_readRegister(0x0A00, &v), 1);
  // The same well-formed acknowledge from another address or port is not the camera's.
  Packet fake = {0, 0, 0, 0x81, 0, 4, 0, 2, 0, 0, 0, 1};
  gvcp_net_handleDatagram(fake.data(), fake.size(), htonl(0x7F000003), GVCP_PORT);
  gvcp_net_handleDatagram(fake.data(), fake.size(), cam.s_addr, 4000);
  EXPECT_EQ(seramSignalPage.gvcp_net_unexpected, 2u);
  // Short headers and payload lengths beyond the datagram.
  const Packet bad[] = {{0, 0, 0}, {0, 0, 0, 0x81, 0, 8, 0, 2, 0, 0, 0, 1}};
  for (const Packet& b : bad) gvcp_net_handleDatagram(b.data(), b.size(), cam.s_addr, GVCP_PORT);
  EXPECT_EQ(seramSignalPage.gvcp_net_unexpected, 4u);
  // The remote address outlives the test, so it is set back to the discovery address.
  ASSERT_EQ(gvcp_net_setRemoteIP(gvcp_net_discoveryAddress()), 1);
}

// The bootstrap registers through the link against an independent GigE Vision peer.
TEST_F(Link, RegistersOfAnIndependentPeer) {
  if (system("command -v arv-fake-gv-camera-0.8 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "arv-fake-gv-camera-0.8 (aravis-tools) is not installed";
  pid_t fake = fork();
  if (fake == 0) {
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("arv-fake-gv-camera-0.8", "arv-fake-gv-camera-0.8", "-i", "127.0.0.2", (char*)nullptr);
    _exit(127);
  }
  uint32_t v = 0;
  // Repeats the read until the peer has started, which makes a fixed pause unnecessary.
  ASSERT_TRUE(woxWaitUntil([&] { return gvcp_usr_readRegister(GEV_REG_HEARTBEAT_TIMEOUT, &v) == 1; }, 5000));
  EXPECT_GT(v, 0u);
  // Control is taken first, because the peer is then asked to change its heartbeat time-out.
  EXPECT_EQ(gvcp_usr_writeRegister(GEV_REG_CCP, 1), 1);
  EXPECT_EQ(gvcp_usr_readRegister(GEV_REG_CCP, &v), 1);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(gvcp_usr_writeRegister(GEV_REG_HEARTBEAT_TIMEOUT, 6000), 1);
  EXPECT_EQ(gvcp_usr_readRegister(GEV_REG_HEARTBEAT_TIMEOUT, &v), 1);
  EXPECT_EQ(v, 6000u);
  kill(fake, SIGTERM);
  waitpid(fake, nullptr, 0);
}

TEST(GvspRecord, FieldsFlagsAndPackedWords) {
  uint32_t w[21] = {};
  w[0] = 1;
  w[12] = 0x8980;
  w[15] = 0x1234;  // MAC frames sent
  w[17] = 0x56;    // PHY frames sent
  uint8_t rec[84] = {};
  // The first 20 words are copied, and the byte at offset 80 is set by itself; together with the
  // bytes after it the record is 84 long.
  memcpy(rec, w, 80);
  rec[80] = 1;
  seramSignalPage.gvcp_net_sent = 0x1FF;
  ASSERT_EQ(gvsp_meas_takeRecord(rec, sizeof rec), 1);
  EXPECT_EQ(seramSignalPage.gvsp_VDMA_SOFEarly, 1);
  EXPECT_EQ(seramSignalPage.gvsp_VDMA_EOLEarly, 1);
  EXPECT_EQ(seramSignalPage.gvsp_VDMA_SOFLate, 1);
  EXPECT_EQ(seramSignalPage.gvsp_VDMA_EOLLate, 1);
  // Each count gives its low byte: 0x1FF commands sent become FF, 0x1234 MAC frames 34 and 0x56
  // PHY frames 56. The mask leaves out the top byte.
  EXPECT_EQ(seramSignalPage.packMon1 & 0xFFFFFFu, 0x5634FFu);
  EXPECT_EQ(gvsp_meas_streamStable(), 0);
  // A short or long record changes nothing.
  rec[0] = 0;
  EXPECT_EQ(gvsp_meas_takeRecord(rec, 40), 0);
  EXPECT_EQ(gvsp_meas_takeRecord(rec, 85), 0);
  EXPECT_EQ(seramSignalPage.GEV_streamState, 1u);
}

}  // namespace
