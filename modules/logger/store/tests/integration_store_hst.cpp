// The host stream writer against a UDP receiver on loopback (tests/hst_receiver.py).
#include <arpa/inet.h>

#include <fstream>

#include "platform/testsupport/wox_net.h"

#include "modules/logger/store/tests/store_test_env.h"

using namespace storetest;

namespace {

struct Receiver {
  FILE* proc = nullptr;
  std::string out;
  int port = 0;
  explicit Receiver(const std::string& tag) {
    out = nvtest::deviceDir() + "/hst_" + tag + ".txt";
    std::string script = woxSourcePath("modules/logger/store/tests/hst_receiver.py");
    proc = popen(("python3 " + script + " 4 " + out).c_str(), "r");
    if (proc && fscanf(proc, "%d", &port) != 1) port = 0;
  }
  ~Receiver() {
    if (proc) pclose(proc);
  }
  std::vector<std::vector<uint8_t>> datagrams() {
    std::vector<std::vector<uint8_t>> v;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<uint8_t> d;
      for (size_t i = 0; i + 1 < line.size(); i += 2) d.push_back((uint8_t)std::stoi(line.substr(i, 2), nullptr, 16));
      v.push_back(d);
    }
    return v;
  }
};

uint32_t be16(const std::vector<uint8_t>& d, size_t at) { return (uint32_t)(d[at] << 8 | d[at + 1]); }
uint32_t be32(const std::vector<uint8_t>& d, size_t at) { return measfile_get32(d.data() + at); }

// Records of a normal datagram: (meta type or -1 for a frame, record length).
std::vector<std::pair<int, uint32_t>> records(const std::vector<uint8_t>& d) {
  std::vector<std::pair<int, uint32_t>> v;
  size_t p = 30;
  while (p + 3 <= d.size()) {
    uint32_t L = be16(d, p + 1);
    v.push_back({d[p + 3] == 0xFF ? (int)d[p + 4] : -1, L});
    p += 3 + L;
  }
  return v;
}

class StoreHst : public ::testing::Test {
 protected:
  void SetUp() override {
    freshStore();
    _pingTxTmo = 1;
    if (ping("127.0.0.1", 1, 0) != OK) GTEST_SKIP() << "no ICMP echo on loopback here";
    be = new Backend(0);
  }
  void TearDown() override {
    delete be;
    virtualFiles.clearForTest();
  }
  HSTWriter* start(int port, uint8_t cfgFlag) {
    auto* w = new HSTWriter(*be, htonl(INADDR_LOOPBACK), (uint16_t)port, 0x11223344, 0x55667788, cfgFlag, 0x42, 0);
    EXPECT_EQ(w->taskStart("r_HSTWriter1", 146, 10000, 0, -1), 1);
    return w;
  }
  int openFile(uint8_t lap, uint32_t startTs) {
    VirtualFile* vf = virtualFiles.create(0, record(0, lap, startTs));
    be->add(new ActionOpen(0, vf, vf->vfIdx()), 28);
    return vf->vfIdx();
  }
  void put(int vf, uint32_t len, uint32_t firstTs) {
    uint8_t* d = (uint8_t*)malloc(len);
    memset(d, 0x5A, len);
    d[0] = 1;  // block id
    be->add(new ActionData(firstTs, firstTs + 1, vf, d, len), len + 28);
  }
  Backend* be = nullptr;
};

TEST_F(StoreHst, DatagramsRecordsFragmentsAndTheConfigurationBlock) {
  Receiver rx("main"), rxImage("image");
  ASSERT_GT(rx.port, 0);
  ASSERT_GT(rxImage.port, 0);
  HSTWriter* w = start(rx.port, 0);
  HSTWriter* wi = start(rxImage.port, 1);
  ASSERT_TRUE(waitFor([&] { return w->getState() == 2 && wi->getState() == 2; }));
  int vf = openFile(1, 0);  // no start time stamp: the first frame's is noted
  put(vf, 50, 777);
  put(vf, 4400, 800);
  put(vf, 4401, 900);
  be->add(new ActionFlushFile(vf), 20);  // not for a stream writer
  be->add(new ActionClose(0, vf), 24);
  int vf2 = openFile(2, 0);
  put(vf2, 10, 5000);
  ASSERT_TRUE(waitFor([&] { return rx.datagrams().size() >= 5; }));
  // the stored configuration block: once per request
  std::vector<uint8_t> qfs(5000, 0x33);
  w->sendQFS(qfs.data(), (int)qfs.size());
  w->sendQFS(qfs.data(), (int)qfs.size());
  ASSERT_TRUE(waitFor([&] { return rx.datagrams().size() >= 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto d = rx.datagrams();
  ASSERT_GE(d.size(), 8u);
  std::vector<std::vector<uint8_t>> normal, frag;
  for (auto& g : d) {
    SCOPED_TRACE(normal.size() + frag.size());
    ASSERT_GE(g.size(), 30u);
    EXPECT_EQ(g[0], 2);
    EXPECT_EQ(g[1], 0);
    EXPECT_EQ(g[2], 0x42);
    EXPECT_EQ(g[3], 6);
    EXPECT_EQ(be16(g, 4), g.size());
    EXPECT_EQ(be32(g, 6), 0x11223344u);
    EXPECT_EQ(be32(g, 10), 0x55667788u);
    EXPECT_EQ(be32(g, 14), 777u);  // also for the second file: the noted time stamp
    EXPECT_EQ(be16(g, 22), 1u);    // outing
    EXPECT_EQ(be16(g, 28), 0x12u);  // absolute lap
    (g[30] == 1 ? frag : normal).push_back(g);
    // neither the identification block nor the descriptors are streamed
    std::string s(g.begin(), g.end());
    EXPECT_EQ(s.find("MeasData"), std::string::npos);
  }
  // meta 4 and 3 of the header, then the small frame; the 4400-byte record alone
  ASSERT_GE(normal.size(), 3u);
  auto r0 = records(normal[0]);
  ASSERT_EQ(r0.size(), 3u);
  EXPECT_EQ(r0[0], (std::pair<int, uint32_t>{4, 10}));
  EXPECT_EQ(r0[1], (std::pair<int, uint32_t>{3, 42}));
  EXPECT_EQ(r0[2], (std::pair<int, uint32_t>{-1, 50}));
  EXPECT_EQ(be32(normal[0], 30 + 3 + 6), 777u);  // meta 4 got the frame's first time stamp
  EXPECT_EQ(records(normal[1]), (std::vector<std::pair<int, uint32_t>>{{-1, 4400}}));
  EXPECT_EQ(be16(normal[1], 24), 1u);  // lap of the first file
  auto r2 = records(normal[2]);
  ASSERT_GE(r2.size(), 1u);
  EXPECT_EQ(be16(normal[2], 24), 2u);  // the second file's header
  // the 4401-byte record: 4381 + 20; then the configuration block twice: 5006 = 4381 + 625
  ASSERT_EQ(frag.size(), 6u);
  const uint32_t lens[6] = {4381, 20, 4381, 625, 4381, 625};
  const uint32_t totals[6] = {4401, 4401, 5006, 5006, 5006, 5006};
  uint32_t seqs[6];
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    const auto& g = frag[i];
    seqs[i] = be32(g, 31);
    EXPECT_EQ(be32(g, 35), totals[i]);
    EXPECT_EQ(be16(g, 39), 2u);
    EXPECT_EQ(be16(g, 41), (uint32_t)(i % 2));
    EXPECT_EQ(be32(g, 43), i % 2 ? 4381u : 0u);  // offset at payload byte 13, before the length at 17
    EXPECT_EQ(be16(g, 47), lens[i]);
    EXPECT_EQ(g.size(), lens[i] + 49);
  }
  EXPECT_EQ(frag[2][49], 0xFF);  // the configuration block is framed as meta block 1
  EXPECT_EQ(frag[2][50], 1);
  EXPECT_EQ(seqs[0], seqs[1]);
  EXPECT_EQ(seqs[2], seqs[3]);
  EXPECT_NE(seqs[2], seqs[4]);  // each transmission its own sequence number
  EXPECT_NE(seqs[0], seqs[2]);
  // meta block 1 only with its flag
  ASSERT_TRUE(waitFor([&] { return !rxImage.datagrams().empty(); }));
  auto ri = records(rxImage.datagrams()[0]);
  ASSERT_GE(ri.size(), 1u);
  EXPECT_EQ(ri[0], (std::pair<int, uint32_t>{1, 64 + 6}));
  uint8_t st;
  uint32_t dg = 0, bytes = 0, q = 0, failed = 9;
  w->getMeasVars(&st, &dg, &bytes, &q, &failed);
  EXPECT_EQ(st, 2);
  EXPECT_EQ(dg, d.size());
  EXPECT_EQ(failed, 0u);
}

TEST_F(StoreHst, AnUnreachableHostStaysWaitingAndSendsNothing) {
  Receiver rx("unreach");
  ASSERT_GT(rx.port, 0);
  rtosFailPointArm("rtos.ping", -1);
  HSTWriter* w = start(rx.port, 1);
  int vf = openFile(1, 100);
  put(vf, 50, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(w->getState(), 1);
  EXPECT_FALSE(w->isSubscribed());
  EXPECT_TRUE(rx.datagrams().empty());
  rtosFailPointClear();
}

}  // namespace
