// The real program as a node of a test network: each node in a network namespace of
// its own on one bridge, against the test peer (platform/testsupport/bc2_peer.py),
// which checks the bytes from its own reading of the wire formats.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/ryncom/tests/e2e_net.h"
#include "modules/ryncom/tests/peer_script.h"

using namespace e2enet;

namespace {

struct DiscoveryCase {
  const char* name;
  const char* nodeAddr;
  int nodeOffset;
  const char* peerAddr;
  const char* peerVersion;
  int peerOffset, peerListenN;
  bool nodeConnects;
  int ciPort, ciLocal;  // the listener port reached; the connecting end's port (0 any)
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class Discovery : public Net, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, NodesFindEachOtherAndConnectByTheAddressRule) {
  const DiscoveryCase& c = GetParam();
  makeNet({c.nodeAddr, c.peerAddr});
  startNode(0, c.nodeOffset);
  PeerArgs a;
  a.addr = c.peerAddr;
  a.version = c.peerVersion;
  a.offset = c.peerOffset;
  a.listenN = c.peerListenN;
  a.script = R"([{"op": "wait", "ms": 600}, {"op": "send", "cmd": 261, "dst": 5, "ha": 4660, "payload": "c0ffee"}])";
  size_t p;
  ASSERT_GT(startPeer(1, a, &p), 0);
  EXPECT_TRUE(node_.waitLog("BC2_eth_recv(): CI channel to PID 0x9 established after:", 8000)) << node_.logText();
  EXPECT_TRUE(node_.waitLog("BC2_eth_recv(): DK channel to PID 0x9 established after:", 8000)) << node_.logText();
  ASSERT_TRUE(waitPeer(p, "frame", "\"cmd\": 262", 8000)) << out(p) << node_.logText();
  std::string o = out(p);
  auto ups = events(o, "up");
  ASSERT_GE(ups.size(), 2u) << o;
  for (const std::string& u : ups) {
    int kind = strField(u, "kind") == "CI" ? 0 : 1;
    // The peer reports its own port as local and the node's as remote.
    int listener = c.nodeConnects ? (int)field(u, "local") : (int)field(u, "remote");
    int connecting = c.nodeConnects ? (int)field(u, "remote") : (int)field(u, "local");
    EXPECT_EQ(listener, c.ciPort + kind) << u;
    if (c.ciLocal != 0) {
      EXPECT_EQ(connecting, c.ciLocal + kind) << u;
    }
  }
  // The node's beacons, as the peer decoded them on the bridge: both connect bits and
  // its own bit.
  bool full = false;
  for (const std::string& b : events(o, "beacon")) {
    long long ci = field(b, "ci"), dk = field(b, "dk");
    if ((ci >> kPeer & 1) && (dk >> kPeer & 1) && (ci >> kNode & 1) && (dk >> kNode & 1)) full = true;
    EXPECT_EQ(field(b, "length"), 60);
    EXPECT_EQ(strField(b, "addr"), c.nodeAddr);
    EXPECT_EQ(field(b, "version"), 0x0205);
    EXPECT_EQ(field(b, "offset"), c.nodeOffset);
  }
  EXPECT_TRUE(full) << o;
  // The bounce's answer 0x0106 (the node's measurement client also asks the peer for its
  // state, so other frames come beside it).
  std::vector<std::string> frames;
  for (const std::string& f : events(o, "frame"))
    if (field(f, "cmd") == 262) frames.push_back(f);
  ASSERT_FALSE(frames.empty()) << o;
  EXPECT_EQ(field(frames[0], "src"), kNode);
  EXPECT_EQ(field(frames[0], "ha"), 0);
  EXPECT_EQ(field(frames[0], "hb"), 4660);
  EXPECT_EQ(strField(frames[0], "payload"), "c0ffee");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Discovery,
    ::testing::Values(DiscoveryCase{"A5_waits_B7_connects", "10.0.0.5", 0, "10.0.0.7", "0x0205", 0, 0, false, 9860, 0},
                      DiscoveryCase{"LastByteWeighsMost", "10.0.1.5", 0, "10.0.0.7", "0x0205", 0, 0, false, 9860, 0},
                      DiscoveryCase{"OwnOffset100", "10.0.0.7", 100, "10.0.0.5", "0x0205", 0, 1, true, 9880, 0},
                      DiscoveryCase{"PeerOffset100", "10.0.0.7", 0, "10.0.0.5", "0x0205", 100, 0, true, 9960, 0},
                      DiscoveryCase{"OlderPeer", "10.0.0.7", 3, "10.0.0.5", "0x0202", 4, 0, true, 9864, 9865}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& i) { return std::string(i.param.name); });

TEST_F(Net, CommandsBetweenPeerAndNodeAndPassedOnToAnotherNode) {
  makeNet({"10.0.0.5", "10.0.0.7", "10.0.0.9"});
  startNode(0);
  // B (PID 11) only answers; P sends everything.
  PeerArgs b;
  b.addr = "10.0.0.9";
  b.pid = 11;
  b.seconds = 12;
  size_t pb;
  ASSERT_GT(startPeer(2, b, &pb), 0);
  ASSERT_TRUE(node_.waitLog("DK channel to PID 0xB established", 8000)) << node_.logText();
  std::string range = "000a0009000000020a000007";  // 10..9: implausible
  std::string all = "0000003f000000020a000007";    // 0..63 over Ethernet
  std::string list = "00000009000000020a00000700000046000000020a000007000000aa000000020a000007";
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.seconds = 12;
  a.script = R"([{"op": "wait", "ms": 600},
    {"op": "send", "cmd": 261, "dst": 5, "ha": 1001, "payload": "01"},
    {"op": "mcast", "cmd": 261, "ha": 1002, "payload": "02"},
    {"op": "send", "cmd": 261, "dst": 11, "via": 5, "ha": 1003, "payload": "03"},
    {"op": "wait", "ms": 300},
    {"op": "send", "cmd": 256, "dst": 5, "ha": 1004, "payload": ")" +
             range + R"("},
    {"op": "wait", "ms": 200},
    {"op": "send", "cmd": 256, "dst": 5, "ha": 1005, "payload": ")" +
             all + R"("},
    {"op": "wait", "ms": 200},
    {"op": "send", "cmd": 257, "dst": 5, "ha": 1006, "payload": ")" +
             list + R"("}])";
  size_t p;
  ASSERT_GT(startPeer(1, a, &p), 0);
  ASSERT_TRUE(waitPeer(p, "frame", "\"hb\": 1006", 10000)) << out(p) << node_.logText();
  std::string o = out(p);
  struct Want {
    long long hb, cmd, src;
  } wants[] = {{1001, 0x0106, kNode}, {1002, 0x0106, kNode}, {1003, 0x0106, 11},
               {1004, 0x0104, kNode}, {1005, 0x0103, kNode}, {1006, 0x0104, kNode}};
  auto frames = events(o, "frame");
  for (const Want& w : wants) {
    bool seen = false;
    for (const std::string& f : frames) {
      if (field(f, "hb") != w.hb) continue;
      seen = true;
      EXPECT_EQ(field(f, "cmd"), w.cmd) << f;
      EXPECT_EQ(field(f, "dst"), kPeer) << f;
      if (w.hb != 1002) {
        EXPECT_EQ(field(f, "src"), w.src) << f;
      }
    }
    EXPECT_TRUE(seen) << "no answer with handle B " << w.hb << "\n" << o;
  }
  // The bounce to all nodes was answered by every node: the node and B.
  int answers = 0;
  for (const std::string& f : frames) answers += field(f, "hb") == 1002;
  EXPECT_EQ(answers, 2) << o;
  node_.drainLog();
  EXPECT_GE(node_.find("routing_set_table_entries_by_list_cmd entering pid 46"), 0) << node_.logText();
}

// Data datagrams into a sink the peer opened (two lossless slots of 8 bytes that no
// one reads): the third frame finds it full, a frame of 12 bytes does not fit its
// slots; each fault has its own line with the fifo's values.
TEST_F(Net, DatagramThatASinkCannotTakeNamesTheFifoAndTheFault) {
  using namespace peerscript;
  makeNet({"10.0.0.5", "10.0.0.7"});
  startNode(0);
  std::string open = hex16(kPeer) + hex16(kNode) + hex16(3) + hex16(8) + hex32(0x1234) + hex16(2) + hex16(1) + hex32(0);
  std::string eight = R"([5, "sink", "0102030405060708"])";
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.script = "[" + waitOp(300) + "," + sendOp(0x0300, 0x77, 0x88, open) + "," + waitOp(500) +
             R"(, {"op": "udata", "via": 5, "frames": [)" + eight + "," + eight + "," + eight + "]}," + waitOp(300) +
             R"(, {"op": "udata", "via": 5, "frames": [[5, "sink", "0102030405060708090a0b0c"]]}])";
  size_t p;
  ASSERT_GT(startPeer(1, a, &p), 0);
  ASSERT_TRUE(waitPeer(p, "frame", "\"cmd\": 263", 10000)) << out(p) << node_.logText();
  for (const std::string& f : events(out(p), "frame")) {
    if (field(f, "cmd") == 263) {
      EXPECT_NE(be32(strField(f, "payload"), 4), 0u) << "a sink was made: " << f;
    }
  }
  EXPECT_TRUE(node_.waitLog(
      "Zirivaz2: DK UDP channel - cannot write data to fifo data from pid 0x09, type 0x1, slots 2, raster 3", 10000))
      << node_.logText();
  EXPECT_TRUE(node_.waitLog("Zirivaz2: DK UDP channel - data of 12 bytes from pid 0x09 does not fit the fifo's slots "
                            "of 8 bytes (type 0x1, slots 2, raster 3)",
                            10000))
      << node_.logText();
  EXPECT_EQ(node_.find("cannot write data to fifo data from pid 0x00"), -1) << node_.logText();
}

// Sinks that peers open here are limited per peer and in all (settings): an open
// beyond a limit gets the failure answer (sink 0), and each limit's episode of refusals
// one line.
TEST_F(Net, PathOpensBeyondThePeerAndTotalSinkLimitsAreRefused) {
  using namespace peerscript;
  makeNet({"10.0.0.5", "10.0.0.7", "10.0.0.9"});
  node_.setEnv("WOX_RYNCOM_MAX_PEER_SINKS", "3");
  node_.setEnv("WOX_RYNCOM_MAX_SINKS", "5");
  startNode(0);
  auto opens = [](int pid, int n) {
    std::string s = "[" + waitOp(300);
    for (int i = 0; i < n; i++) {
      std::string open = hex16(pid) + hex16(kNode) + hex16(3) + hex16(8) + hex32(0x100 + i) + hex16(2) + hex16(1) +
                         hex32(0);
      s += "," + sendOp(0x0300, 0x77, 0x88, open);
    }
    return s + "]";
  };
  // The context word (bytes 0 to 3 of the answer) tells the opens apart.
  auto answers = [&](size_t p, int* made, int* refused) {
    *made = *refused = 0;
    for (const std::string& f : events(out(p), "frame"))
      if (field(f, "cmd") == 263) (be32(strField(f, "payload"), 4) != 0 ? *made : *refused) += 1;
    return *made + *refused;
  };
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.seconds = 12;
  a.script = opens(kPeer, 5);
  size_t pa;
  ASSERT_GT(startPeer(1, a, &pa), 0);
  int made = 0, refused = 0;
  ASSERT_TRUE(woxWaitUntil([&] { return answers(pa, &made, &refused) == 5; }, 10000)) << out(pa) << node_.logText();
  EXPECT_EQ(made, 3);
  EXPECT_EQ(refused, 2);
  EXPECT_TRUE(node_.waitLog("SerNet_man_openpath(): PID 0x09 holds 3 sinks, the limit ryncom.max_peer_sinks: its path "
                            "opens are refused",
                            5000))
      << node_.logText();
  PeerArgs b;
  b.addr = "10.0.0.9";
  b.pid = 11;
  b.seconds = 12;
  b.script = opens(11, 3);
  size_t pb;
  ASSERT_GT(startPeer(2, b, &pb), 0);
  ASSERT_TRUE(woxWaitUntil([&] { return answers(pb, &made, &refused) == 3; }, 10000)) << out(pb) << node_.logText();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(node_.waitLog(
      "SerNet_man_openpath(): 5 sinks of other nodes, the limit ryncom.max_sinks: path opens are refused", 5000))
      << node_.logText();
  node_.drainLog();
  int lines = 0;
  for (const WoxLogLine& l : node_.log()) lines += l.text.find("path opens are refused") != std::string::npos;
  EXPECT_EQ(lines, 2) << "one line per episode\n" << node_.logText();
}

TEST_F(Net, KilledPeerGoesOfflineAndItsRestartIsDetected) {
  makeNet({"10.0.0.5", "10.0.0.7"});
  startNode(0);
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.seconds = 30;
  size_t p;
  pid_t peer = startPeer(1, a, &p);
  ASSERT_GT(peer, 0);
  ASSERT_TRUE(node_.waitLog("DK channel to PID 0x9 established", 8000)) << node_.logText();
  // A few beacons more, so that a restart's sequence falls below the last one heard.
  usleep(1000000);
  size_t mark = node_.log().size();
  kill(-peer, SIGKILL);
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  ASSERT_TRUE(node_.waitLog("UDP_send: Channel to PID 0x9 timed out, closing it...", 5000, mark)) << node_.logText();
  EXPECT_TRUE(node_.waitLog("Host PID 0x9 is Offline", 2000, mark));
  size_t back = node_.log().size();
  a.seconds = 10;
  ASSERT_GT(startPeer(1, a, &p), 0);
  EXPECT_TRUE(node_.waitLog("Zirivaz2: Reset detected on PID 0x9, illegal msg sequence counter", 8000, back))
      << node_.logText();
  EXPECT_TRUE(node_.waitLog("CI channel to PID 0x9 established", 8000, back)) << node_.logText();
  EXPECT_TRUE(node_.waitLog("DK channel to PID 0x9 established", 8000, back)) << node_.logText();
  EXPECT_LT(node_.find("BC2_UDP_listen add remote_pid 9", back), 0) << "the route stayed";
}

TEST_F(Net, ConnectionFromNoKnownHostIsClosed) {
  makeNet({"10.0.0.5", "10.0.0.7"});
  startNode(0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9860);
  inet_pton(AF_INET, "10.0.0.5", &to.sin_addr);
  // The node's listener may come up a little after its start-up line on a loaded machine.
  int s = -1;
  bool connected = woxWaitUntil(
      [&] {
        if (s >= 0) close(s);
        s = net_->socketIn(1, AF_INET, SOCK_STREAM);
        return s >= 0 && connect(s, (sockaddr*)&to, sizeof to) == 0;
      },
      5000);
  if (s < 0) GTEST_SKIP() << "no socket in a host of the test network (needs ip netns)";
  ASSERT_TRUE(connected) << strerror(errno);
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the node closes it";
  char c;
  EXPECT_LE(recv(s, &c, 1, 0), 0);
  close(s);
  EXPECT_TRUE(node_.waitLog("BC2_connect_passive, port", 2000)) << node_.logText();
  EXPECT_LT(node_.find("established"), 0);
}

TEST_F(Net, OrderlyShutdownClosesTheChannels) {
  makeNet({"10.0.0.5", "10.0.0.7"});
  startNode(0);
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.seconds = 15;
  size_t p;
  ASSERT_GT(startPeer(1, a, &p), 0);
  ASSERT_TRUE(node_.waitLog("DK channel to PID 0x9 established", 8000)) << node_.logText();
  ASSERT_TRUE(node_.postrun());
  EXPECT_EQ(node_.wait(10000), 0) << node_.logText();
  EXPECT_TRUE(waitPeer(p, "closed", "\"kind\": \"CI\"", 3000)) << out(p);
  EXPECT_TRUE(waitPeer(p, "closed", "\"kind\": \"DK\"", 3000)) << out(p);
}

// Two programs, each in a host and a name scope of its own, and the peer beside them.
TEST(TwoNodes, DiscoveryLivenessRestartAndFramesPassedOn) {
  WoxNet net({"10.0.0.5", "10.0.0.7", "10.0.0.9"});
  if (!net.ok()) GTEST_SKIP() << "no test network: " << net.error();
  auto makeNode = [&](WoxProc& w, int host, int pid) { e2enet::placeNode(w, net, host, pid); };
  WoxProc a(true);
  makeNode(a, 0, 5);
  ASSERT_TRUE(a.start());
  auto b = std::make_unique<WoxProc>(true);
  makeNode(*b, 1, 7);
  ASSERT_TRUE(b->start());
  EXPECT_NE(a.ns(), b->ns());
  ASSERT_TRUE(a.waitLog("Startup wox: took", 20000)) << a.logText();
  ASSERT_TRUE(b->waitLog("Startup wox: took", 20000)) << b->logText();
  // A (.5) waits, B (.7) connects; both log both channels.
  for (WoxProc* w : {&a, b.get()}) {
    const char* other = w == &a ? "0x7" : "0x5";
    EXPECT_TRUE(w->waitLog(std::string("CI channel to PID ") + other + " established after:", 8000)) << w->logText();
    EXPECT_TRUE(w->waitLog(std::string("DK channel to PID ") + other + " established after:", 8000)) << w->logText();
  }
  EXPECT_GE(b->find("BC2_connect_active: connected"), 0) << b->logText();
  EXPECT_LT(a.find("BC2_connect_active: connected"), 0) << a.logText();

  // The peer sends a bounce for B on its channel to A: A passes it on, B answers.
  std::string file = a.deviceDir() + "/peer.jsonl";
  std::string cmd = "python3 -u " + woxSourcePath("platform/testsupport/bc2_peer.py") +
                    " --addr 10.0.0.9 --pid 9 --target 5 --seconds 6 --script '"
                    R"([{"op": "wait", "ms": 600}, {"op": "send", "cmd": 261, "dst": 7, "via": 5, "ha": 777, "payload": "aa"}])"
                    "'";
  ASSERT_GT(net.spawn(2, cmd, file), 0);
  ASSERT_TRUE(woxWaitUntil([&] { return readFile(file).find("\"hb\": 777") != std::string::npos; }, 8000))
      << readFile(file);
  for (const std::string& f : events(readFile(file), "frame")) {
    if (field(f, "hb") != 777) continue;
    EXPECT_EQ(field(f, "cmd"), 0x0106);
    EXPECT_EQ(field(f, "src"), 7);
  }

  // B is killed: A's channels to it fail at once, then B goes offline.
  usleep(1000000);
  size_t mark = a.log().size();
  kill(b->pid(), SIGKILL);
  // (A killed process's sockets reset, as their linger time is 0.)
  EXPECT_TRUE(woxWaitUntil(
      [&] {
        a.drainLog();
        return a.find("CI channel - socket closed", mark) >= 0 ||
               a.find("CI channel - Error PID 0x7 receiving serial network header", mark) >= 0;
      },
      3000))
      << a.logText();
  EXPECT_TRUE(a.waitLog("UDP_send: Channel to PID 0x7 timed out, closing it...", 5000, mark)) << a.logText();
  EXPECT_TRUE(a.waitLog("Host PID 0x7 is Offline", 2000, mark)) << a.logText();
  b->wait(2000);
  b.reset();

  // Restarted, it counts from 1 again.
  size_t back = a.log().size();
  b = std::make_unique<WoxProc>(true);
  makeNode(*b, 1, 7);
  ASSERT_TRUE(b->start());
  EXPECT_TRUE(a.waitLog("Zirivaz2: Reset detected on PID 0x7, illegal msg sequence counter", 20000, back))
      << a.logText();
  EXPECT_TRUE(a.waitLog("CI channel to PID 0x7 established", 10000, back)) << a.logText();
  EXPECT_TRUE(a.waitLog("DK channel to PID 0x7 established", 10000, back)) << a.logText();
  EXPECT_LT(a.find("BC2_UDP_listen add remote_pid 7", back), 0) << "the route stayed";
  for (WoxProc* w : {&a, b.get()}) {
    EXPECT_TRUE(w->postrun());
    EXPECT_EQ(w->wait(10000), 0) << w->logText();
  }
}

// Start-up without a network: a failed spawn of one of the first five transport tasks
// stops the start-up; the data datagram listener's only logs.
TEST(TransportStart, FailedTaskSpawns) {
  struct Case {
    const char* point;
    const char* line;
    bool starts;
  } cases[] = {{"rtos.task.r_BC2_CI_daemon", "BC2_eth_ini(): taskSpawn failed 'BC2 CI daemon'", false},
               {"rtos.task.r_BC2_DK_UDP_listen", "BC2_eth_ini(): Failed to start task 'BC2 DK UDP listen'", true}};
  for (const Case& c : cases) {
    WoxProc w;
    w.setEnv("WOX_FAILPOINTS", c.point);
    w.setEnv("WOX_APPPARAM_BC2_PORT_OFFSET", std::to_string(1000 + getpid() % 20000));
    ASSERT_TRUE(w.start());
    EXPECT_TRUE(w.waitLog(c.line, 20000)) << w.logText();
    EXPECT_EQ(w.waitLog("Startup wox: took", c.starts ? 20000 : 1500), c.starts) << c.point;
    if (c.starts) {
      EXPECT_TRUE(w.waitLog("BC2_eth_ini(): Initialisation finished", 100));
      w.postrun();
      EXPECT_EQ(w.wait(10000), 0);
    }
  }
}

}  // namespace
