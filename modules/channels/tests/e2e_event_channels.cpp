// The real program A reads its cfg:/eventcfg.xml, whose triggers sit on the test peer
// P in the test network; P answers A's measurement state requests as a node serving no
// lists and records every list request 0x0500 A sends it.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "modules/channels/tests/evch_test.h"
#include "modules/ryncom/tests/e2e_net.h"
#include "modules/ryncom/tests/xcp_label.h"

using namespace e2enet;
using namespace evchtest;

namespace {

struct Request {
  uint16_t raster, divisor, block, reqLen, slots, type;
  std::vector<uint32_t> words;
  size_t frameLen;
};

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return (uint16_t)(b[at] << 8 | b[at + 1]); }

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> r;
  for (size_t i = 0; i + 1 < h.size(); i += 2) r.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return r;
}

// The distinct 0x0500 requests P recorded (A repeats a request it has no answer to).
std::map<std::string, Request> requests(const std::string& out) {
  std::map<std::string, Request> r;
  for (const std::string& l : events(out, "frame")) {
    if (field(l, "cmd") != 0x0500 || field(l, "dst") != kPeer) continue;
    std::string hex = strField(l, "payload");
    std::vector<uint8_t> p = unhex(hex);
    if (p.size() < 12) continue;
    Request q{be16(p, 0), be16(p, 2), be16(p, 4), be16(p, 6), be16(p, 8), be16(p, 10), {}, p.size()};
    for (size_t at = 12; at + 4 <= p.size(); at += 4) q.words.push_back(be32(p, at));
    r[hex] = q;
  }
  return r;
}

class EventChannelsNet : public Net {};

TEST_F(EventChannelsNet, TriggersOnThePeerAreRequestedPerListInChainOrder) {
  makeNet({"10.0.0.5", "10.0.0.7"});
  if (IsSkipped()) return;
  const uint32_t p = (uint32_t)kPeer << 24;
  // Event 0: one channel of each size group; event 1: two triggers; event 2: 116
  // channels that fill a list and open a second; event 3: a trigger on node 0; an
  // empty event.
  std::string e0 = trigger("UINT32", p | 0x100) + trigger("SINT16", p | 0x200) + trigger("UINT8", p | 0x300);
  std::string e1 = trigger("FLOAT", p | 0x104) + trigger("BOOL", p | 0x301);
  std::string e2;
  for (uint32_t i = 0; i < 116; i++) e2 += trigger("SINT32", p | (0x2000 + 4 * i));
  std::string text = file(event({.idx = 0}, e0) + event({.idx = 1, .edge = "both"}, e1) + event({.idx = 2}, e2) +
                          event({.idx = 3}, trigger("UINT8", 0x00000400)) + event({.idx = 4}, ""));
  std::string dir = node_.deviceDir() + "/volumes/cfg";
  mkdir((node_.deviceDir() + "/volumes").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/eventcfg.xml") << text;

  startNode(0);
  EXPECT_TRUE(node_.waitLog("Eventlogging channel setup with 4/50 events", 20000)) << node_.logText();
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.seconds = 40;
  a.answerState = true;
  size_t pi = 0;
  ASSERT_GT(startPeer(1, a, &pi), 0);
  // The two lists of node 9.
  EXPECT_TRUE(woxWaitUntil([&] { return requests(out(pi)).size() >= 2; }, 30000)) << out(pi) << node_.logText();
  // A little longer, to see that nothing else is requested.
  woxWaitUntil([] { return false; }, 2000);
  auto got = requests(out(pi));
  ASSERT_EQ(got.size(), 2u) << out(pi);
  const Request* full = nullptr;
  const Request* rest = nullptr;
  for (auto& [hex, q] : got) (q.words.size() > 100 ? full : rest) = &q;
  ASSERT_TRUE(full != nullptr && rest != nullptr);
  for (const Request* q : {full, rest}) {
    EXPECT_EQ(q->raster, 3);
    EXPECT_EQ(q->divisor, 1);
    EXPECT_EQ(q->slots, 4);
    EXPECT_EQ(q->type, 0);
    EXPECT_EQ(q->reqLen, 4 * q->words.size()) << "4 bytes a word, the final 0 included";
    EXPECT_EQ(q->frameLen, 12 + q->reqLen);
    EXPECT_EQ(q->words.back(), 0u);
  }
  // The first list takes channels while its request is below 464 bytes: the three
  // groups' size words and ends, 5 channels of events 0 and 1 and 105 of event 2 make
  // 116 words; the other 11 of event 2 open the second list.
  EXPECT_EQ(full->reqLen, 117 * 4);
  EXPECT_EQ(full->words[0], (uint32_t)-4);
  EXPECT_EQ(rest->words.front(), (uint32_t)-4);
  size_t c4full = 0;
  for (size_t i = 1; full->words[i] != 0; i++) c4full++;
  size_t c4rest = rest->words.size() - 3;
  EXPECT_EQ(c4full, 107u);
  EXPECT_EQ(c4rest, 11u);
  EXPECT_EQ(full->block, 4 + 4 * c4full + 2 * 1 + 2);
  EXPECT_EQ(rest->block, 4 + 4 * c4rest);
  // Chain order: newest first. The rest list holds the last channels of event 2.
  for (size_t i = 0; i < c4rest; i++) EXPECT_EQ(rest->words[1 + i], 0x2000 + 4 * (115 - (uint32_t)i)) << i;
  std::vector<uint32_t> tail(full->words.end() - 9, full->words.end());
  EXPECT_EQ(tail, (std::vector<uint32_t>{0, (uint32_t)-2, 0x200, 0, (uint32_t)-1, 0x301, 0x300, 0, 0}));
  EXPECT_EQ(full->words[c4full], 0x100u);
  EXPECT_EQ(full->words[c4full - 1], 0x104u);
}

// A names a trigger on B, B none on A: the client's node state of A shows B measuring,
// that of B shows A not measuring, read over XCP from inside each namespace.
TEST(EventChannelsTwoNodes, TheClientShowsMeasWhileTheEventChannelsMeasureFromThePeer) {
  WoxNet net({"10.0.0.5", "10.0.0.6"});
  if (!net.ok()) GTEST_SKIP() << "no test network: " << net.error();
  constexpr uint16_t kXcpPort = 5555, kA = 5, kB = 6;
  WoxProc a(true), b(true);
  placeNode(a, net, 0, kA);
  placeNode(b, net, 1, kB);
  uint32_t trig = xcplabel::addr(kB, "ryncom_version");
  ASSERT_NE(trig, 0u);
  ASSERT_EQ(system(("mkdir -p " + a.deviceDir() + "/volumes/cfg").c_str()), 0);
  std::ofstream(a.deviceDir() + "/volumes/cfg/eventcfg.xml") << file(event({.idx = 0}, trigger("UINT16", trig)));
  for (WoxProc* w : {&a, &b}) {
    w->setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(kXcpPort));
    ASSERT_TRUE(w->start());
    ASSERT_TRUE(w->waitLog("Startup wox: took", 20000)) << w->logText();
  }
  EXPECT_TRUE(a.waitLog("Eventlogging channel setup with 1/50 events", 10000)) << a.logText();
  EXPECT_TRUE(b.waitLog("eventChannelsInitTask(): could not find cfg:/eventcfg.xml, no event config!", 10000));
  std::vector<std::unique_ptr<xcptest::Master>> m;
  for (int host : {0, 1}) {
    int fd = net.socketIn(host, AF_INET, SOCK_DGRAM);
    if (fd < 0) GTEST_SKIP() << "no socket in the program's namespace";
    m.push_back(std::make_unique<xcptest::Master>(fd, ntohl(inet_addr(net.addr(host).c_str())), kXcpPort));
    ASSERT_EQ(m.back()->connect().size(), 8u);
    ASSERT_EQ(m.back()->cmd({0xEB, 0x83, 0, 1}), xcptest::Bytes{0xFF});
  }
  ASSERT_TRUE(xcplabel::write(*m[0], kA, "RYNCOM_DBG_PID_1", kB, 2));
  ASSERT_TRUE(xcplabel::write(*m[1], kB, "RYNCOM_DBG_PID_1", kA, 2));
  EXPECT_TRUE(woxWaitUntil([&] { return xcplabel::read(*m[0], kA, "ryncom_gw_pid_state_1", 2) == 1; }, 20000))
      << a.logText();
  EXPECT_GE(xcplabel::read(*m[0], kA, "ryncom_gw_mlistCnt_1", 2), 1u);
  EXPECT_TRUE(woxWaitUntil([&] { return xcplabel::read(*m[1], kB, "ryncom_dbg_cmdState_1", 1) == 3; }, 10000));
  // B's client learns A's state by its own polls: NOMEAS, as B measures nothing from A.
  EXPECT_TRUE(woxWaitUntil([&] { return xcplabel::read(*m[1], kB, "ryncom_gw_pid_state_1", 2) == 0; }, 10000));
  for (auto& x : m) x->cmd({0xEB, 0x83, 0, 0});
  for (WoxProc* w : {&a, &b}) {
    EXPECT_TRUE(w->postrun());
    EXPECT_EQ(w->wait(20000), 0) << w->logText();
  }
}

}  // namespace
