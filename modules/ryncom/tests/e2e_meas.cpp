// The measurement server of the real program against the test peer P in a test
// network: lists by name and by address, their data on P's DK channel, and the event
// frames of error-memory changes on the command group.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/ryncom/tests/e2e_net.h"
#include "modules/ryncom/tests/peer_script.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"

using namespace e2enet;
using namespace peerscript;

namespace {

uint32_t labelAddr(const char* name) {
  static bool ready = meascalinfo_init() == 1;
  const meascalinfo_t* e = ready ? meascalinfo_getInfo(name) : nullptr;
  EXPECT_NE(e, nullptr) << name;
  return e != nullptr ? e->pAdr : 0;
}

// The peer's frames of one command code.
std::vector<std::string> framesOf(const std::string& out, int cmd) {
  std::vector<std::string> r;
  for (const std::string& l : events(out, "frame"))
    if (field(l, "cmd") == cmd) r.push_back(l);
  return r;
}

class Meas : public Net {
 protected:
  void startPair(bool fullSync) {
    makeNet({"10.0.0.5", "10.0.0.7"});
    if (IsSkipped()) return;
    if (fullSync) node_.setEnv("WOX_BOARD_TSYN_STATE", "3");
    startNode(0);
  }
  // The 14 newest-value lists below against a peer of that version; its report.
  void runFourteen(const char* version, std::string* o);
};

TEST_F(Meas, ByNameLosslessListReachesThePeerEverySlotUntilKilled) {
  startPair(false);
  if (IsSkipped()) return;
  std::string names = hexText("fuelcons_scope1") + hexText("ZRV_RaceCar0_lane") + hexText("ZRV_RaceCar0_dx");
  uint32_t nameLen = (uint32_t)names.size() / 2;
  std::string req = hex16(3) + hex16(1) + hex16(nameLen) + hex16(3) + hex16(16) + hex16(1) + names;
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.seconds = 10;
  a.script = "[" + waitOp(500) + "," + sendOp(0x0510, 0x1234, 0x77000001, req) + "," + waitOp(2000) + "," +
             sendOp(0x0504, 0, 0, "") + "," + waitOp(1500) + "," + sendOp(0x0105, 0, 7, "ab") + "]";
  size_t p;
  ASSERT_GT(startPeer(1, a, &p), 0);
  ASSERT_TRUE(waitPeer(p, "frame", "\"cmd\": 262", 15000)) << out(p) << node_.logText();
  std::string o = out(p);
  auto ans = framesOf(o, 0x0511);
  ASSERT_EQ(ans.size(), 1u) << o;
  EXPECT_EQ(field(ans[0], "ha"), 0x77000001);
  EXPECT_EQ(field(ans[0], "hb"), 0x1234);
  std::string pl = strField(ans[0], "payload");
  ASSERT_EQ(pl.size(), 2u * (16 + 60));
  EXPECT_NE(be32(pl, 0), 0u);
  EXPECT_EQ(be16(pl, 6), 12u);  // block size
  EXPECT_EQ(be16(pl, 10), 3u);  // raster: 10 ms
  EXPECT_EQ(be32(pl, 12), 3u);
  // Every slot in order, none after the kill.
  std::vector<uint32_t> stamps;
  bool afterMarker = false;
  std::istringstream in(o);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"ev\": \"frame\"") != std::string::npos && field(line, "cmd") == 262) afterMarker = true;
    if (line.find("\"ev\": \"data\"") == std::string::npos) continue;
    EXPECT_FALSE(afterMarker) << "data after the kill";
    EXPECT_EQ(field(line, "dst"), kPeer);
    EXPECT_EQ(field(line, "handle"), 0x77000001);
    EXPECT_EQ(field(line, "length"), 12);
    stamps.push_back(be32(strField(line, "payload"), 0));
  }
  ASSERT_GT(stamps.size(), 50u) << o;
  // In order; the copies of raster 3 come every 10 ms of sample time (a loaded machine
  // may make the sampling skip, so the typical step is checked).
  std::vector<uint32_t> steps;
  for (size_t i = 1; i < stamps.size(); i++) {
    ASSERT_GE((int32_t)(stamps[i] - stamps[i - 1]), 0) << i;
    steps.push_back(stamps[i] - stamps[i - 1]);
  }
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps[steps.size() / 2], 100u);
}

TEST_F(Meas, AddressListOpensAPathToThePeerAndSendsItsSlots) {
  startPair(false);
  if (IsSkipped()) return;
  uint32_t a1 = labelAddr("fuelcons_scope1"), a2 = labelAddr("ts_glcnt"), a3 = labelAddr("ts_value");
  std::string words = hex32(0xFFFFFFFC) + hex32(a1) + hex32(a2) + hex32(0) + hex32(0xFFFFFFFE) + hex32(a3) +
                      hex32(0) + hex32(0);
  std::string req = hex16(3) + hex16(1) + hex16(16) + hex16(32) + hex16(8) + hex16(1) + words;
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.seconds = 8;
  a.answerOpen = true;
  a.script = "[" + waitOp(500) + "," + sendOp(0x0500, 0x4242, 0, req) + "," + waitOp(1500) + "," +
             sendOp(0x0105, 0, 7, "ab") + "]";
  size_t p;
  ASSERT_GT(startPeer(1, a, &p), 0);
  ASSERT_TRUE(waitPeer(p, "frame", "\"cmd\": 262", 15000)) << out(p) << node_.logText();
  std::string o = out(p);
  auto open = framesOf(o, 0x0300);
  ASSERT_EQ(open.size(), 1u) << o;
  std::string op = strField(open[0], "payload");
  ASSERT_EQ(op.size(), 40u);
  EXPECT_EQ(be16(op, 0), (uint32_t)kNode);
  EXPECT_EQ(be16(op, 2), (uint32_t)kPeer);
  EXPECT_EQ(be16(op, 4), 3u);
  EXPECT_EQ(be16(op, 6), 16u);
  EXPECT_EQ(be16(op, 12), 8u);
  EXPECT_EQ(be16(op, 14), 1u);
  auto ans = framesOf(o, 0x0501);
  ASSERT_EQ(ans.size(), 1u) << o;
  EXPECT_NE(field(ans[0], "ha"), 0);
  EXPECT_EQ(field(ans[0], "hb"), 0x4242);
  std::string pl = strField(ans[0], "payload");
  ASSERT_EQ(pl.size(), 20u);
  EXPECT_EQ(be32(pl, 0), 0x5A000001u);
  auto data = events(o, "data");
  ASSERT_GT(data.size(), 5u) << o;
  EXPECT_EQ(field(data[0], "handle"), 0x5A000001);
  EXPECT_EQ(field(data[0], "length"), 16);
}

// 14 newest-value lists of 100-byte slots (a raw group of 96 bytes) at raster 3.
std::string fourteenLists() {
  uint32_t a = labelAddr("CfgMat_CanIn_Ch_data_format");
  std::string words = hex32(96) + hex32(a) + hex32(0) + hex32(0);
  std::string req = hex16(3) + hex16(1) + hex16(100) + hex16(16) + hex16(4) + hex16(0) + words;
  std::string script = "[" + waitOp(500);
  for (int i = 0; i < 14; i++) script += "," + sendOp(0x0500, 0x100 + i, 0, req);
  return script + "," + waitOp(1500) + "," + sendOp(0x0105, 0, 7, "ab") + "]";
}

void Meas::runFourteen(const char* version, std::string* o) {
  startPair(false);
  if (IsSkipped()) return;
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.version = version;
  a.seconds = 8;
  a.answerOpen = true;
  a.script = fourteenLists();
  size_t p;
  ASSERT_GT(startPeer(1, a, &p), 0);
  ASSERT_TRUE(waitPeer(p, "frame", "\"cmd\": 262", 15000)) << out(p) << node_.logText();
  *o = out(p);
  ASSERT_EQ(framesOf(*o, 0x0501).size(), 14u) << *o;
}

TEST_F(Meas, NewestValueListsFillDatagramsOf13Frames) {
  std::string o;
  ASSERT_NO_FATAL_FAILURE(runFourteen("0x0205", &o));
  if (IsSkipped()) return;
  int full = 0, rest = 0;
  for (const std::string& d : events(o, "udata")) {
    long long bytes = field(d, "bytes");
    EXPECT_LE(bytes, 1472) << d;
    if (bytes == 1404) full++;
    if (bytes == 108) rest++;
  }
  // Once all 14 lists run, every 10 ms brings 13 frames in one datagram and the 14th in
  // another.
  EXPECT_GT(full, 10) << o;
  EXPECT_GT(rest, 10) << o;
  EXPECT_TRUE(events(o, "data").empty());
}

TEST_F(Meas, PeerOfVersion0200GetsNewestValuesOnItsDataChannel) {
  std::string o;
  ASSERT_NO_FATAL_FAILURE(runFourteen("0x0200", &o));
  if (IsSkipped()) return;
  EXPECT_TRUE(events(o, "udata").empty());
  auto data = events(o, "data");
  ASSERT_GT(data.size(), 14u * 10) << o;
  EXPECT_EQ(field(data[0], "length"), 100);
}

TEST_F(Meas, ErrorMemoryChangeIsBroadcastAsAnEventFrame) {
  startPair(true);
  if (IsSkipped()) return;
  ASSERT_TRUE(node_.waitLog("meas_man_10ms: reached TIMESERVER_STATE_FULL_SYNC", 10000)) << node_.logText();
  // An address that cannot be resolved sets the error memory's "RECORD" entry.
  std::string words = hex32(0xFFFFFFFC) + hex32(0x00FFFFF0) + hex32(0) + hex32(0);
  std::string req = hex16(3) + hex16(1) + hex16(8) + hex16(16) + hex16(8) + hex16(1) + words;
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.seconds = 6;
  a.answerOpen = true;
  a.script = "[" + waitOp(300) + "," + sendOp(0x0500, 0x4343, 0, req) + "]";
  size_t p;
  ASSERT_GT(startPeer(1, a, &p), 0);
  ASSERT_TRUE(waitPeer(p, "mcast", "\"cmd\": 5376", 15000)) << out(p) << node_.logText();
  std::string ev;
  for (const std::string& l : events(out(p), "mcast"))
    if (field(l, "cmd") == 0x1500) ev = l;
  EXPECT_EQ(field(ev, "src"), kNode);
  EXPECT_EQ(field(ev, "ha"), 0);
  EXPECT_EQ(field(ev, "hb"), 0);
  std::string pl = strField(ev, "payload");
  ASSERT_GE(pl.size(), 2u * 18);
  EXPECT_EQ(be32(pl, 0), 0x01000000u + 481);
  EXPECT_EQ(be32(pl, 8), 0xFFFFFFFFu);
  EXPECT_EQ(be16(pl, 12), 0x0303u);  // kind 3, severity 3
  EXPECT_EQ(be16(pl, 14), (uint32_t)kNode);
  EXPECT_EQ(pl.substr(32, 14), hexText("RECORD"));
  EXPECT_EQ(pl.substr(pl.size() - 2), "00");
}

// The event counters read over XCP on a device on the loopback: an address that cannot
// be resolved (a DAQ entry) changes the error memory; without full sync its event is only
// counted as discarded, in full sync it is sent.
uint32_t counter(xcptest::Master& m, uint32_t* field) {
  uint32_t off = (uint32_t)(reinterpret_cast<uintptr_t>(field) - seramGetSignalpageAddr());
  xcptest::Bytes r = m.shortUpload(4, (5u << 24) | (seramGetVirtualSignalpageAddr() + off));
  EXPECT_EQ(r.size(), 5u);
  return r.size() == 5u ? (uint32_t)(r[1] | r[2] << 8 | r[3] << 16 | (uint32_t)r[4] << 24) : 0;
}

// A lossless list whose consumer goes away: its slots cannot leave, the fifo fills and
// every further copy is a loss. The count is logged once a second and reads the same
// over XCP (ryncom_dataloss_offline), from the peer's host.
TEST_F(Meas, LossesOfALosslessListAreLoggedAndReadOverXcp) {
  makeNet({"10.0.0.5", "10.0.0.7"});
  if (IsSkipped()) return;
  uint16_t xcpPort = xcptest::freeUdpPort();
  node_.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(xcpPort));
  startNode(0);
  uint32_t a = labelAddr("ts_glcnt");
  std::string words = hex32(0xFFFFFFFC) + hex32(a) + hex32(0) + hex32(0);
  std::string req = hex16(0) + hex16(1) + hex16(8) + hex16(16) + hex16(16) + hex16(1) + words;
  PeerArgs pa;
  pa.addr = "10.0.0.7";
  pa.seconds = 2;  // then its channels close and the list's slots stay
  pa.answerOpen = true;
  pa.script = "[" + waitOp(300) + "," + sendOp(0x0500, 0x4242, 0, req) + "]";
  size_t p;
  ASSERT_GT(startPeer(1, pa, &p), 0);
  ASSERT_TRUE(waitPeer(p, "frame", "\"cmd\": 1281", 10000)) << out(p) << node_.logText();
  ASSERT_TRUE(node_.waitLog("meas_man_10ms(): data loss update: loss count :", 15000)) << node_.logText();
  int fd = net_->socketIn(1, AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = inet_addr("10.0.0.7");
  ASSERT_EQ(bind(fd, (sockaddr*)&me, sizeof me), 0);
  xcptest::Master m(fd, 0x0A000005u, xcpPort);
  ASSERT_EQ(m.connect().size(), 8u);
  // The value read is a sum of the once-a-second check, which logs each new one.
  // (the signal follows every 100 ms).
  uint32_t v = 0;
  bool logged = false;
  for (int i = 0; i < 5 && !logged; i++) {
    ASSERT_TRUE(woxWaitUntil([&] { return (v = counter(m, &seramSignalPage.ryncom_dataloss_offline)) > 0; }, 5000));
    logged = node_.waitLog("meas_man_10ms(): data loss update: loss count :" + std::to_string(v), 3000);
  }
  EXPECT_TRUE(logged) << v << "\n" << node_.logText();
}

void eventCounters(bool fullSync) {
  xcptest::XcpDevice d(5);
  if (fullSync) d.proc.setEnv("WOX_BOARD_TSYN_STATE", "3");
  ASSERT_TRUE(d.start()) << d.proc.logText();
  if (fullSync) {
    ASSERT_TRUE(d.proc.waitLog("meas_man_10ms: reached TIMESERVER_STATE_FULL_SYNC", 10000));
  }
  xcptest::Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  usleep(300000);
  uint32_t sent0 = counter(m, &seramSignalPage.event_send_cnt);
  uint32_t disc0 = counter(m, &seramSignalPage.event_send_discarded_cnt);
  const xcptest::Bytes ok = {0xFF};
  const uint32_t bad = (5u << 24) | 0x00FFFFF0u;
  EXPECT_EQ(m.cmd({0xD6}), ok);
  EXPECT_EQ(m.cmd({0xD5, 0, 1, 0}), ok);
  EXPECT_EQ(m.cmd({0xD4, 0, 0, 0, 1}), ok);
  EXPECT_EQ(m.cmd({0xD3, 0, 0, 0, 0, 1}), ok);
  EXPECT_EQ(m.cmd({0xE2, 0, 0, 0, 0, 0}), ok);
  EXPECT_EQ(m.cmd({0xE1, 0xFF, 4, 0, (uint8_t)bad, (uint8_t)(bad >> 8), (uint8_t)(bad >> 16), (uint8_t)(bad >> 24)}), ok);
  EXPECT_EQ(m.cmd({0xE0, 0x10, 0, 0, 1, 0, 1, 0}), ok);
  EXPECT_EQ(m.cmd({0xDE, 1, 0, 0}), (xcptest::Bytes{0xFF, 0}));
  ASSERT_TRUE(d.proc.waitLog("outside seram range", 5000)) << d.proc.logText();
  EXPECT_TRUE(woxWaitUntil(
      [&] {
        return fullSync ? counter(m, &seramSignalPage.event_send_cnt) > sent0
                        : counter(m, &seramSignalPage.event_send_discarded_cnt) > disc0;
      },
      5000));
  if (!fullSync) {
    EXPECT_EQ(counter(m, &seramSignalPage.event_send_cnt), sent0);
  }
  m.cmd({0xDD, 0});
}

TEST(MeasEvents, WithoutFullSyncEventsAreCountedAsDiscarded) { eventCounters(false); }
TEST(MeasEvents, InFullSyncEventsAreSent) { eventCounters(true); }

}  // namespace
