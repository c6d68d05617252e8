// The transport of the test process's node against the test peer, over the loopback
// of a network namespace of the test's own: discovery by the address rule and the
// port offsets, commands on the channels and by multicast, liveness, bad input from
// the network, the data framers and the orderly stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/routing.h"
#include "modules/ryncom/ryncom.h"
#include "modules/ryncom/ryncom_dbg.h"
#include "modules/time/time_sync.h"
#include "modules/ryncom/tests/bc2_peer.h"
#include "platform/rtos/rtos.h"

using namespace bc2test;

namespace {

constexpr uint16_t kNode = 5;
constexpr uint16_t kPeer = 9;

class Transport : public ::testing::Test {
 protected:
  std::vector<std::string> log_;

  void SetUp() override {
    // The transport starts once per process, as in the program: ctest runs every test
    // case in a process of its own.
    static bool used = false;
    if (used) GTEST_SKIP() << "one transport per process: run each test case on its own (as ctest does)";
    used = true;
    std::string why = enterOwnNetns();
    if (!why.empty()) GTEST_SKIP() << "no network namespace for the test: " << why;
    logtapInit();
    logtapDrain();
  }
  void TearDown() override {
    if (started_) BC2_stop();
  }
  void startNode(const char* ifaddr, uint16_t offset = 0, uint16_t pid = kNode) {
    setenv("WOX_RYNCOM_IFADDR", ifaddr, 1);
    rtosSettingsReload();
    app_pid = pid;
    AppParam.bc2PortOffset = offset;
    routing_ini();
    ASSERT_EQ(comint_ini(), 1);
    ASSERT_EQ(BC2_init(), 1);
    started_ = true;
  }
  void pull() {
    for (const LogRecord& r : logtapDrain()) log_.push_back(r.text);
  }
  int count(const std::string& part) {
    pull();
    int n = 0;
    for (const std::string& l : log_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool waitLog(const std::string& part, int ms, int times = 1) {
    return Peer::waitFor([&] { return count(part) >= times; }, ms);
  }
  std::string logText() {
    pull();
    std::string all;
    for (const std::string& l : log_) all += l + "\n";
    return all;
  }
  // A bounce over the peer's CI channel comes back unchanged.
  void expectBounce(Peer& p, uint32_t key, const std::vector<uint8_t>& payload = {1, 2, 3}) {
    int fd = p.channel(0);
    ASSERT_GE(fd, 0);
    auto req = frameBytes(0x0105, kPeer, kNode, key, 0, payload);
    ASSERT_TRUE(sendAll(fd, req.data(), req.size()));
    RxFrame f;
    ASSERT_TRUE(readFrame(fd, &f, 10000)) << logText();
    EXPECT_EQ(f.cmd, 0x0106);
    EXPECT_EQ(f.src, kNode);
    EXPECT_EQ(f.dst, kPeer);
    EXPECT_EQ(f.ha, 0u);
    EXPECT_EQ(f.hb, key);
    EXPECT_EQ(f.payload, payload);
  }

 private:
  bool started_ = false;
};

TEST_F(Transport, WaitingNodeIsConnectedAndServesCommands) {
  startNode("127.0.0.1");  // the peer's .2 is the larger: the peer connects
  Peer p("127.0.0.2", kPeer);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitChannels(10000)) << logText();
  EXPECT_TRUE(waitLog("BC2_eth_recv(): CI channel to PID 0x9 established after:", 10000)) << logText();
  EXPECT_TRUE(waitLog("BC2_eth_recv(): DK channel to PID 0x9 established after:", 10000)) << logText();
  EXPECT_EQ(count("BC2_UDP_listen add remote_pid 9"), 1);
  EXPECT_EQ(routing_get_next(kPeer).type, ROUTE_ETH);
  EXPECT_EQ(routing_get_next(kPeer).addr, ip("127.0.0.2"));

  // Its beacons carry the peer in every mask, and its own bit.
  Beacon b;
  ASSERT_TRUE(Peer::waitFor([&] { return p.nodeBeacon(&b) && (b.ci >> kPeer & 1) && (b.dk >> kPeer & 1); }, 10000));
  EXPECT_EQ(b.addr, ip("127.0.0.1"));
  EXPECT_EQ(b.pid, kNode);
  EXPECT_EQ(b.version, 0x0205);
  EXPECT_EQ(b.timeout, 1000u);
  EXPECT_EQ(b.period, 200u);
  EXPECT_EQ(b.detect, 1ull << kPeer);
  EXPECT_EQ(b.ci, (1ull << kPeer) | (1ull << kNode));
  EXPECT_EQ(b.dk, (1ull << kPeer) | (1ull << kNode));
  EXPECT_TRUE(BC2_connected(kPeer));
  EXPECT_EQ(comint_get_connect_mask(), (1ull << kPeer) | (1ull << kNode));
  EXPECT_EQ(udp_get_detect_mask(), 1ull << kPeer);
  for (uint8_t cap = 0; cap < 4; cap++) EXPECT_EQ(BC2_getRemoteCapabilty(kPeer, cap), cap < 3 ? 0 : 1) << cap;

  expectBounce(p, 0x4B4B0001);

  // A bounce to all nodes by multicast is answered, with the node's own PID as source.
  p.sendMulticast(frameBytes(0x0105, kPeer, CI_PID_ALL, 0x77, 0, {9, 8}));
  RxFrame f;
  ASSERT_TRUE(readFrame(p.channel(0), &f, 10000)) << logText();
  EXPECT_EQ(f.cmd, 0x0106);
  EXPECT_EQ(f.src, kNode);
  EXPECT_EQ(f.hb, 0x77u);
  EXPECT_EQ(f.payload, (std::vector<uint8_t>{9, 8}));

  // Routing commands are answered on the channel.
  struct Case {
    uint16_t first, last;
    uint16_t answer;
  } cases[] = {{10, 9, 0x0104}, {0, 63, 0x0103}};
  for (const Case& c : cases) {
    std::vector<uint8_t> pl(12);
    ci_put16(pl.data(), c.first);
    ci_put16(pl.data() + 2, c.last);
    ci_put32(pl.data() + 4, ROUTE_ETH);
    ci_put32(pl.data() + 8, ip("127.0.0.2"));
    auto req = frameBytes(0x0100, kPeer, kNode, 0xABC, 0, pl);
    ASSERT_TRUE(sendAll(p.channel(0), req.data(), req.size()));
    ASSERT_TRUE(readFrame(p.channel(0), &f, 10000));
    EXPECT_EQ(f.cmd, c.answer);
    EXPECT_EQ(f.hb, 0xABCu);
  }
  std::vector<uint8_t> list(36);
  const uint32_t pids[3] = {kPeer, 70, 11};
  for (int i = 0; i < 3; i++) {
    ci_put32(list.data() + 12 * i, pids[i]);
    ci_put32(list.data() + 12 * i + 4, ROUTE_ETH);
    ci_put32(list.data() + 12 * i + 8, ip("127.0.0.2"));
  }
  auto req = frameBytes(0x0101, kPeer, kNode, 1, 0, list);
  ASSERT_TRUE(sendAll(p.channel(0), req.data(), req.size()));
  ASSERT_TRUE(readFrame(p.channel(0), &f, 10000));
  EXPECT_EQ(f.cmd, 0x0104);
  EXPECT_EQ(count("routing_set_table_entries_by_list_cmd entering pid"), 3);

  // The node's own frame to all nodes: sent by multicast, then dispatched here too
  // with the own PID as destination (its bounce answer comes back to this node).
  static std::atomic<int> ownBounces{0};
  uint32_t key = comint_register_bounce([](const uint8_t*, uint16_t) { ownBounces++; });
  ci_msg_t all{};
  ci_put16(&all.length, 1);
  ci_put16(&all.srcPid, kNode);
  ci_put16(&all.dstPid, CI_PID_ALL);
  ci_put32(&all.handleA, key);
  ci_put16(&all.cmd, 0x0105);
  all.data[0] = 0x5A;
  EXPECT_EQ(comint_put_cmd(&all, 0), 1);
  EXPECT_EQ(ci_get16(&all.dstPid), kNode);
  EXPECT_TRUE(Peer::waitFor([] { return ownBounces.load() == 1; }, 10000));
  // (The loopback also returns the peer's own multicast of above.)
  uint8_t dg[600];
  ssize_t got = 0;
  for (int i = 0; i < 5 && !(got == 21 && ci_get16(dg + 4) == kNode); i++) {
    pollfd mp{p.mcSocket(), POLLIN, 0};
    ASSERT_EQ(poll(&mp, 1, 10000), 1);
    got = recv(p.mcSocket(), dg, sizeof dg, 0);
  }
  ASSERT_EQ(got, 21);
  EXPECT_EQ(ci_get16(dg + 6), CI_PID_ALL);
  EXPECT_EQ(dg[20], 0x5A);

  // A reconnecting peer's new connection replaces the old one, which is shut down.
  int old = p.channel(0);
  int fresh = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from = sa(ip("127.0.0.2"), 0), to = sa(ip("127.0.0.1"), 9860);
  ASSERT_EQ(bind(fresh, (sockaddr*)&from, sizeof from), 0);
  ASSERT_EQ(connect(fresh, (sockaddr*)&to, sizeof to), 0);
  EXPECT_TRUE(closedByPeer(old, 10000));
  auto req2 = frameBytes(0x0105, kPeer, kNode, 31, 0, {4});
  ASSERT_TRUE(sendAll(fresh, req2.data(), req2.size()));
  ASSERT_TRUE(readFrame(fresh, &f, 10000)) << logText();
  EXPECT_EQ(f.hb, 31u);
  close(fresh);

  // No channel for these: nothing is touched.
  for (uint16_t dst : {64, 100}) {
    ci_msg_t m{};
    ci_put16(&m.dstPid, dst);
    EXPECT_EQ(comint_put_eth(&m), 0);
  }
}

struct ConnectCase {
  const char* name;
  const char* nodeIf;
  uint16_t nodeOffset;
  const char* peerIf;
  uint16_t peerVersion, peerOffset;
  int peerListenN;
  bool nodeConnects;
  uint16_t ciPort;       // port the CI connection reaches
  uint16_t ciLocalPort;  // the connecting side's bound port (0: any)
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class Connect : public Transport, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(Connect, SideAndPortsFollowAddressesVersionsAndOffsets) {
  const ConnectCase& c = GetParam();
  startNode(c.nodeIf, c.nodeOffset);
  Peer p(c.peerIf, kPeer);
  p.version = c.peerVersion;
  p.offset = c.peerOffset;
  p.listenN = c.peerListenN;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitChannels(10000)) << logText();
  EXPECT_TRUE(waitLog("CI channel to PID 0x9 established", 10000)) << logText();
  EXPECT_TRUE(waitLog("DK channel to PID 0x9 established", 10000)) << logText();
  if (c.nodeConnects) {
    EXPECT_EQ(p.lastLocalPort(0), c.ciPort);
    EXPECT_EQ(p.lastLocalPort(1), c.ciPort + 1);
    if (c.ciLocalPort != 0) {
      EXPECT_EQ(p.lastRemotePort(0), c.ciLocalPort);
      EXPECT_EQ(p.lastRemotePort(1), c.ciLocalPort + 1);
    }
  } else {
    EXPECT_EQ(p.lastRemotePort(0), c.ciPort);
  }
  expectBounce(p, 0x1234);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Connect,
    ::testing::Values(
        ConnectCase{"LastByteLarger_PeerConnects", "127.0.0.5", 0, "127.0.0.7", 0x0205, 0, 0, false, 9860, 0},
        ConnectCase{"LastByteWeighsMost", "127.0.0.7", 0, "127.0.1.5", 0x0205, 0, 0, true, 9860, 0},
        ConnectCase{"OwnOffset100", "127.0.0.7", 100, "127.0.0.5", 0x0205, 0, 1, true, 9880, 0},
        ConnectCase{"PeerOffset100", "127.0.0.7", 0, "127.0.0.5", 0x0205, 100, 0, true, 9960, 0},
        ConnectCase{"OlderPeer", "127.0.0.7", 5, "127.0.0.5", 0x0202, 7, 0, true, 9867, 9867}),
    [](const ::testing::TestParamInfo<ConnectCase>& i) { return std::string(i.param.name); });

TEST_F(Transport, SilentPeerGoesOfflineAndARestartIsDetected) {
  startNode("127.0.0.1");
  Peer p("127.0.0.2", kPeer);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitChannels(10000));
  ASSERT_TRUE(waitLog("DK channel to PID 0x9 established", 10000)) << logText();
  ASSERT_TRUE(Peer::waitFor([] { return BC2_connected(kPeer); }, 10000));
  p.beaconing = false;
  auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitLog("Host PID 0x9 is Offline", 10000)) << logText();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - silent).count();
  EXPECT_GE(took, 1000) << "not before its time-out of 1000 + 200 ms";
  EXPECT_EQ(count("UDP_send: Channel to PID 0x9 timed out, closing it..."), 1);
  EXPECT_TRUE(Peer::waitFor([] { return comint_get_connect_mask() == (1ull << kNode) && dk_get_connect_mask() == (1ull << kNode); }, 10000))
      << "its channels are closed";
  EXPECT_EQ(routing_get_next(kPeer).type, ROUTE_ETH) << "the route stays";
  EXPECT_FALSE(udp_get_detect_mask() >> kPeer & 1);

  // The peer restarts: its sequence starts at 1 again.
  p.dropChannel(0);
  p.dropChannel(1);
  p.seq = 0;
  p.beaconing = true;
  ASSERT_TRUE(waitLog("Zirivaz2: Reset detected on PID 0x9, illegal msg sequence counter", 10000)) << logText();
  ASSERT_TRUE(p.waitChannels(10000));
  EXPECT_TRUE(waitLog("CI channel to PID 0x9 established", 10000, 2)) << logText();
  EXPECT_EQ(count("BC2_UDP_listen add remote_pid 9"), 1);
  // The peer may connect on the node's beacon before the node has read the peer's first
  // new beacon: that channel is then closed by the reset and the peer connects again.
  // Wait for a channel made after the reset before the bounce.
  ASSERT_TRUE(Peer::waitFor(
      [&] {
        pull();
        size_t reset = log_.size();
        for (size_t i = 0; i < log_.size(); i++)
          if (log_[i].find("Reset detected on PID 0x9") != std::string::npos) reset = i;
        for (size_t i = reset + 1; i < log_.size(); i++)
          if (log_[i].find("CI channel to PID 0x9 established") != std::string::npos) return true;
        return false;
      },
      10000)) << logText();
  ASSERT_TRUE(Peer::waitFor([&] { int fd = p.channel(0); return fd >= 0 && !closedByPeer(fd, 0); }, 10000));
  expectBounce(p, 99);
}

TEST_F(Transport, BadChannelInputKeepsTheNodeAndTheStream) {
  startNode("127.0.0.1");
  Peer p("127.0.0.2", kPeer);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitChannels(10000));
  ASSERT_TRUE(waitLog("DK channel to PID 0x9 established", 10000)) << logText();
  int ci = p.channel(0);

  // Payloads above 504 are read and dropped; the channel stays.
  for (size_t len : {505u, 60000u}) {
    auto big = frameBytes(0x0105, kPeer, kNode, 1, 0, std::vector<uint8_t>(len, 0xEE));
    ASSERT_TRUE(sendAll(ci, big.data(), big.size()));
    EXPECT_TRUE(waitLog("bc_ci_receive recv. bytes : " + std::to_string(len) + " (504)", 10000)) << logText();
    expectBounce(p, (uint32_t)len);
  }
  // A frame of 493 to 504 bytes may cross the channel but not enter the queue.
  auto mid = frameBytes(0x0105, kPeer, kNode, 1, 0, std::vector<uint8_t>(500, 1));
  ASSERT_TRUE(sendAll(ci, mid.data(), mid.size()));
  expectBounce(p, 500);

  // A connection that closes mid-frame comes back through the handshake.
  auto half = frameBytes(0x0105, kPeer, kNode, 1, 0, {1, 2, 3, 4});
  ASSERT_TRUE(sendAll(ci, half.data(), 10));
  p.dropChannel(0);
  EXPECT_TRUE(waitLog("Zirivaz2: CI channel - socket closed", 10000)) << logText();
  ASSERT_TRUE(Peer::waitFor([&] { return p.channel(0) >= 0; }, 10000));
  EXPECT_TRUE(waitLog("CI channel to PID 0x9 established", 10000, 2)) << logText();
  expectBounce(p, 7);

  // DK: a misdirected frame between good ones is skipped; two in a row, or one above
  // 512 bytes, end the connection.
  auto dk = [](uint16_t dst, uint16_t len) {
    std::vector<uint8_t> b(8 + len, 0x33);
    ci_put16(b.data(), dst);
    ci_put16(b.data() + 2, len);
    ci_put32(b.data() + 4, 0x01000001);
    return b;
  };
  struct Case {
    std::vector<std::vector<uint8_t>> frames;
    bool closes;
  } cases[] = {
      {{dk(77, 100), dk(kNode, 100), dk(77, 100), dk(kNode, 40)}, false},
      {{dk(77, 100), dk(78, 100)}, true},
      {{dk(77, 513)}, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Peer::waitFor([&] { return p.channel(1) >= 0; }, 10000)) << logText();
    int fd = p.channel(1);
    for (const auto& f : c.frames) ASSERT_TRUE(sendAll(fd, f.data(), f.size()));
    EXPECT_EQ(closedByPeer(fd, c.closes ? 10000 : 500), c.closes) << logText();
    if (c.closes) p.dropChannel(1);
  }
  // (Repeats of one line from one task are folded by the log.)
  EXPECT_GE(count("Zirivaz2: DK channel - received data for PID 0x4D - no routing available"), 1);
  EXPECT_EQ(count("Zirivaz2: DK channel - received data for PID 0x4E - no routing available"), 1);
  ASSERT_TRUE(Peer::waitFor([&] { return p.channel(1) >= 0; }, 10000));
  expectBounce(p, 8);
}

TEST_F(Transport, BadBeaconsAndMulticastAreDropped) {
  startNode("127.0.0.1");
  Peer p("127.0.0.2", kPeer);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitChannels(10000));
  ASSERT_TRUE(waitLog("DK channel to PID 0x9 established", 10000)) << logText();

  Beacon b = p.beacon();
  b.pid = 64;
  p.sendBeaconBytes(b.bytes());
  EXPECT_TRUE(waitLog("BC2_UDP_listen() wrong pid received 64", 10000)) << logText();
  b.pid = 12;
  p.sendBeaconBytes(b.bytes(55));  // too short
  b.pid = 13;
  b.addr = ip("127.0.0.9");  // names another host than its sender
  p.sendBeaconBytes(b.bytes());
  EXPECT_TRUE(waitLog("beacon of PID 0xD names address 127.0.0.9, sent from 127.0.0.2: dropped", 10000)) << logText();
  EXPECT_EQ(routing_get_next(12).type, ROUTE_NONE);
  EXPECT_EQ(routing_get_next(13).type, ROUTE_NONE);
  EXPECT_EQ(udp_get_detect_mask(), 1ull << kPeer);

  bc2_debug_glob_t g0{};
  ASSERT_TRUE(BC2_debugoutGlob(&g0));
  // A datagram shorter than its header claims, and one from a host that never beaconed.
  auto f = frameBytes(0x0105, kPeer, CI_PID_ALL, 1, 0, {1, 2, 3, 4});
  p.sendMulticast(std::vector<uint8_t>(f.begin(), f.end() - 1));
  p.sendMulticast(std::vector<uint8_t>(f.begin(), f.begin() + 10));
  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr ifa{htonl(ip("127.0.0.4"))};
  setsockopt(stranger, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  sockaddr_in sb = sa(ip("127.0.0.4"), 0);
  ASSERT_EQ(bind(stranger, (sockaddr*)&sb, sizeof sb), 0);
  sockaddr_in g = sa(0xEFEFEFC9u, 9870);
  sendto(stranger, f.data(), f.size(), 0, (sockaddr*)&g, sizeof g);
  close(stranger);
  bc2_debug_glob_t g1{};
  ASSERT_TRUE(Peer::waitFor([&] { return BC2_debugoutGlob(&g1) && g1.cimcErr >= g0.cimcErr + 3; }, 10000));
  EXPECT_EQ(g1.cimcRx, g0.cimcRx);
  // Nothing was answered; the next good one is.
  p.sendMulticast(f);
  RxFrame r;
  ASSERT_TRUE(readFrame(p.channel(0), &r, 10000));
  EXPECT_EQ(r.cmd, 0x0106);
  EXPECT_EQ(r.payload, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(Transport, ShortBeaconPeerCountsAsVersion0200) {
  startNode("127.0.0.1");
  Peer p("127.0.0.2", kPeer);
  p.version = 0x0200;
  p.beaconLen = 56;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(waitLog("BC2_UDP_listen add remote_pid 9", 10000));
  for (uint8_t cap = 0; cap < 4; cap++) EXPECT_EQ(BC2_getRemoteCapabilty(kPeer, cap), 2) << "before connection";
  ASSERT_TRUE(p.waitChannels(10000));
  ASSERT_TRUE(Peer::waitFor([] { return BC2_connected(kPeer); }, 10000)) << logText();
  for (uint8_t cap = 0; cap < 4; cap++) EXPECT_EQ(BC2_getRemoteCapabilty(kPeer, cap), 1) << (int)cap;
  bc2_debug_pid_t d{};
  ASSERT_EQ(BC2_debugoutPID(kPeer, &d), 1);
  EXPECT_EQ(d.version, 0x0200);
  EXPECT_EQ(BC2_debugoutPID(kPeer, nullptr), 0);

  // Its online data go through the offline framer, over the TCP data channel.
  std::vector<uint8_t> slot(100, 0x42);
  bc2_dk_header_t h{};
  ci_put16(&h.dstPid, kPeer);
  ci_put16(&h.length, 100);
  ci_put32(&h.handle, 0x01000007);
  EXPECT_EQ(dyncom_send_eth_online(&h, slot.data()), 0);
  Dynkom_flush_eth(1);
  uint8_t got[108];
  ASSERT_TRUE(recvAll(p.channel(1), got, sizeof got, 10000));
  EXPECT_EQ(ci_get16(got), kPeer);
  EXPECT_EQ(ci_get32(got + 4), 0x01000007u);
  EXPECT_EQ(got[107], 0x42);
}

TEST_F(Transport, FramersBatchDataFramesAndNeverTearThem) {
  startNode("127.0.0.7");
  Peer p("127.0.0.5", kPeer);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitChannels(10000));
  ASSERT_TRUE(Peer::waitFor([] { return BC2_connected(kPeer); }, 10000)) << logText();
  std::vector<uint8_t> slot(100);
  bc2_dk_header_t h{};
  ci_put16(&h.dstPid, kPeer);
  ci_put16(&h.length, 100);
  // Online over an Ethernet route: 13 frames fill a batch of 1404 bytes, the 14th sends it.
  for (int i = 0; i < 13; i++) {
    ci_put32(&h.handle, (uint32_t)i);
    EXPECT_EQ(dyncom_send_eth_online(&h, slot.data()), 0) << i;
  }
  ci_put32(&h.handle, 13);
  EXPECT_EQ(dyncom_send_eth_online(&h, slot.data()), 1);
  uint8_t dg[2000];
  pollfd pf{p.udpSocket(), POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 10000), 1);
  ssize_t n = recv(p.udpSocket(), dg, sizeof dg, 0);
  EXPECT_EQ(n, 1404);
  for (int i = 0; i < 13; i++) EXPECT_EQ(ci_get32(dg + 108 * i + 4), (uint32_t)i);
  Dynkom_flush_eth(0);
  ASSERT_EQ(poll(&pf, 1, 10000), 1);
  EXPECT_EQ(recv(p.udpSocket(), dg, sizeof dg, 0), 108);
  // A slot longer than a batch is never queued.
  std::vector<uint8_t> huge(1465);
  ci_put16(&h.length, 1465);
  EXPECT_EQ(dyncom_send_eth(&h, huge.data()), -1);

  // Offline over TCP while the peer does not read: the socket fills, sends fail or are
  // partial, and what finally arrives is whole frames only.
  uint32_t queued = 0;
  for (int round = 0; round < 400; round++) {
    for (int i = 0; i < 14; i++) {
      std::vector<uint8_t> s(200);
      uint16_t len = (uint16_t)(50 + (queued * 37) % 150);
      for (size_t k = 0; k < len; k++) s[k] = (uint8_t)(queued + k);
      ci_put16(&h.length, len);
      ci_put32(&h.handle, queued++);
      dyncom_send_eth(&h, s.data());
    }
    Dynkom_flush_eth(1);
  }
  bc2_debug_pid_t d{};
  BC2_debugoutPID(kPeer, &d);
  EXPECT_GT(d.dkSendErr, 0) << "the stalled socket made sends fail";
  Dynkom_flush_eth(1);
  int fd = p.channel(1);
  uint32_t frames = 0, lastHandle = 0;
  bool first = true;
  for (;;) {
    uint8_t hd[8];
    if (!recvAll(fd, hd, 8, 300)) break;
    uint16_t len = ci_get16(hd + 2);
    uint32_t handle = ci_get32(hd + 4);
    ASSERT_EQ(ci_get16(hd), kPeer) << "frame " << frames;
    ASSERT_EQ(len, (uint16_t)(50 + (handle * 37) % 150)) << "frame " << frames << " is torn";
    std::vector<uint8_t> s(len);
    ASSERT_TRUE(recvAll(fd, s.data(), len, 1000));
    for (size_t k = 0; k < len; k++) {
      ASSERT_EQ(s[k], (uint8_t)(handle + k));
    }
    if (!first) {
      ASSERT_GT(handle, lastHandle);
    }
    first = false;
    lastHandle = handle;
    frames++;
    if (frames % 64 == 0) Dynkom_flush_eth(1);  // the rest of a partial batch
  }
  EXPECT_GT(frames, 100u);
  EXPECT_LT(frames, queued) << "frames offered to a full socket were dropped";
}

TEST_F(Transport, CommandSendsOfTwoTasksNeverInterleave) {
  startNode("127.0.0.7");
  Peer p("127.0.0.5", kPeer);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitChannels(10000));
  ASSERT_TRUE(Peer::waitFor([] { return BC2_connected(kPeer); }, 10000)) << logText();
  constexpr int kEach = 5000;
  std::atomic<int> failed{0};
  auto sender = [&](uint8_t tag) {
    ci_msg_t m{};
    ci_put16(&m.srcPid, kNode);
    ci_put16(&m.dstPid, kPeer);
    ci_put16(&m.cmd, 0x0105);
    for (int i = 0; i < kEach; i++) {
      uint16_t len = (uint16_t)(1 + (i * 13) % 480);
      ci_put16(&m.length, len);
      ci_put32(&m.handleA, (uint32_t)(tag << 24 | i));
      memset(m.data, tag, len);
      while (comint_put_cmd(&m, 0) != 1) {
        failed++;
        usleep(1000);
      }
    }
  };
  int got = 0;
  std::thread reader([&] {
    RxFrame f;
    while (got < 2 * kEach && readFrame(p.channel(0), &f, 10000)) {
      uint8_t tag = (uint8_t)(f.ha >> 24);
      uint32_t i = f.ha & 0xFFFFFF;
      if (f.len != (uint16_t)(1 + (i * 13) % 480) || f.payload != std::vector<uint8_t>(f.len, tag)) break;
      got++;
    }
  });
  std::thread a(sender, 0xA1), b(sender, 0xB2);
  a.join();
  b.join();
  reader.join();
  EXPECT_EQ(got, 2 * kEach) << "a torn frame stops the count";
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(Transport, StopEndsTheTasksAndClosesTheChannels) {
  startNode("127.0.0.1");
  Peer p("127.0.0.2", kPeer);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitChannels(10000));
  ASSERT_TRUE(waitLog("DK channel to PID 0x9 established", 10000)) << logText();
  int ci = p.channel(0), dk = p.channel(1);
  BC2_stop();
  EXPECT_TRUE(closedByPeer(ci, 10000));
  EXPECT_TRUE(closedByPeer(dk, 10000));
  for (const char* t : {"r_CI_PID09", "r_DK_PID09", "r_UDP_MC_listen", "r_UDP_MC_send", "r_BC2_CI_daemon",
                        "r_BC2_DK_daemon", "r_BC2_MC_CI_listen", "r_BC2_DK_UDP_listen"}) {
    EXPECT_TRUE(Peer::waitFor([t] { return taskNameToId(t) == TASK_ID_NULL; }, 10000)) << t << " still runs";
  }
}

}  // namespace

// The diagnosis signals of a connected peer, and the command ping over its CI channel
// answered by hand.
TEST_F(Transport, DiagnosisSignalsAndPingOfAPeer) {
  seram_signalPage_t& S = seramSignalPage;
  seramActiveOffset = SERAM_PAGE_SIZE;
  seram_dataPage_t& W = seramActivePage();
  startNode("127.0.0.1");
  Peer p("127.0.0.2", kPeer);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitChannels(10000)) << logText();

  W.RYNCOM_DBG_PID_1 = kPeer;
  ASSERT_TRUE(Peer::waitFor(
      [&] {
        ryncom_dbg();
        return S.ryncom_dbg_cmdState_1 == 3 && S.ryncom_dbg_dataState_1 == 3;
      },
      10000))
      << logText();
  EXPECT_EQ(S.ryncom_remote_ver_1, 0x0205);
  EXPECT_EQ(S.ryncom_version, 0x0205);
  // The peer's beacon numbers and the node's beacon count move on.
  uint32_t seq = S.ryncom_dbg_bcRemSeqCnt_1;
  uint16_t beacons = S.ryncom_dbg_bcRxCnt;
  EXPECT_TRUE(Peer::waitFor(
      [&] {
        ryncom_dbg();
        return S.ryncom_dbg_bcRemSeqCnt_1 >= seq + 2 && (uint16_t)(S.ryncom_dbg_bcRxCnt - beacons) >= 2;
      },
      10000));
  uint16_t mc = S.ryncom_dbg_mcRxCnt;
  p.sendMulticast(frameBytes(0x0105, kPeer, CI_PID_ALL, 0x77, 0, {1}));
  EXPECT_TRUE(Peer::waitFor(
      [&] {
        ryncom_dbg();
        return S.ryncom_dbg_mcRxCnt != mc;
      },
      10000));
  EXPECT_EQ(S.ryncom_dbg_mcRxErr, 0);
  uint16_t tx = S.ryncom_cmdTxCnt_1, rx = S.ryncom_cmdRxCnt_1;

  // One ping: its frame as the peer gets it, then the answer with the handles swapped.
  W.RYNCOM_DBG_PING_PID = kPeer;
  W.RYNCOM_DBG_PING_FREQ = 2;
  uint32_t before = time_getTimestamp();
  ryncom_dbg_10ms();
  RxFrame f;
  do {
    ASSERT_TRUE(readFrame(p.channel(0), &f, 10000)) << logText();
  } while (f.cmd != 0x0105);
  EXPECT_EQ(f.src, kNode);
  EXPECT_EQ(f.dst, kPeer);
  EXPECT_EQ(f.ha, ryncom_dbg_pingKey());
  EXPECT_EQ(f.hb, 0u);
  ASSERT_EQ(f.payload.size(), 8u);
  EXPECT_LE(before, ci_get32(f.payload.data()));
  EXPECT_EQ(ci_get16(f.payload.data() + 4), 0);
  EXPECT_EQ(ci_get16(f.payload.data() + 6), 0);
  auto back = frameBytes(0x0106, kPeer, kNode, 0, f.ha, f.payload);
  ASSERT_TRUE(sendAll(p.channel(0), back.data(), back.size()));
  EXPECT_TRUE(Peer::waitFor([&] { return __atomic_load_n(&S.ryncom_dbg_ping_cnt, __ATOMIC_RELAXED) == 1; }, 10000)) << logText();
  ryncom_dbg();  // the ping and its answer passed the CI channel
  EXPECT_GT(S.ryncom_cmdTxCnt_1, tx);
  EXPECT_GT(S.ryncom_cmdRxCnt_1, rx);
  W.RYNCOM_DBG_PING_PID = 0;
  ryncom_dbg_10ms();
  EXPECT_EQ(S.ryncom_dbg_ping_error, 0);

  // Parameter back at 0: the peer's signals read 0.
  W.RYNCOM_DBG_PID_1 = 0;
  ryncom_dbg();
  EXPECT_EQ(S.ryncom_dbg_cmdState_1, 0);
  EXPECT_EQ(S.ryncom_remote_ver_1, 0);
  EXPECT_EQ(S.ryncom_cmdRxCnt_1, 0);
  EXPECT_EQ(S.ryncom_dbg_bcRemSeqCnt_1, 0u);
  seramActiveOffset = 0;
}
