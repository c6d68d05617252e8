// Data paths between the test process's node and the test peer over the loopback of a
// network namespace of the test's own: the peer opens a path into a sink of the node
// and feeds it over its DK channel, and the node opens a lossless path to the peer and
// sends its slots with the offline sender.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/SerNet/sernet_man.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/dynkomm/dynkomm.h"
#include "modules/ryncom/routing.h"
#include "modules/ryncom/ryncom.h"
#include "modules/ryncom/tests/bc2_peer.h"
#include "platform/rtos/rtos.h"

using namespace bc2test;

namespace {

constexpr uint16_t kNode = 5;
constexpr uint16_t kPeer = 9;

std::atomic<int> g_answers{0};
std::atomic<uint32_t> g_srcHandle{0};
void opener(const ci_msg_t* m) {
  g_srcHandle.store(ci_get32(m->data + 4));
  g_answers.fetch_add(1);
}

class DataPath : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool used = false;
    if (used) GTEST_SKIP() << "one transport per process: run each test case on its own (as ctest does)";
    used = true;
    std::string why = enterOwnNetns();
    if (!why.empty()) GTEST_SKIP() << "no network namespace for the test: " << why;
    logtapInit();
    setenv("WOX_RYNCOM_IFADDR", "127.0.0.1", 1);
    rtosSettingsReload();
    app_pid = kNode;
    AppParam.bc2PortOffset = 0;
    routing_ini();
    ASSERT_EQ(comint_ini(), 1);
    ASSERT_EQ(SerNet_man_ini(), 1);
    ASSERT_EQ(dynkomm_ini(), 1);
    ASSERT_EQ(BC2_init(), 1);
    started_ = true;
    ASSERT_TRUE(peer_.start());
    ASSERT_TRUE(peer_.waitChannels(10000));
    // Both of the peer's channels: commands (the path requests and their answers) go on
    // its command channel, which may connect after the data channel; a command to a
    // peer without one is dropped.
    ASSERT_TRUE(Peer::waitFor(
        [] { return (dk_get_connect_mask() >> kPeer & 1) != 0 && (comint_get_connect_mask() >> kPeer & 1) != 0; },
        10000));
  }
  void TearDown() override {
    if (started_) BC2_stop();
  }
  static std::vector<uint8_t> dk(uint16_t dst, uint32_t handle, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b(8 + payload.size());
    ci_put16(b.data(), dst);
    ci_put16(b.data() + 2, (uint16_t)payload.size());
    ci_put32(b.data() + 4, handle);
    memcpy(b.data() + 8, payload.data(), payload.size());
    return b;
  }
  Peer peer_{"127.0.0.2", kPeer};

 private:
  bool started_ = false;
};

TEST_F(DataPath, PeerOpensASinkFeedsItAndClosesIt) {
  std::vector<uint8_t> open(20, 0);
  ci_put16(open.data(), kPeer);
  ci_put16(open.data() + 2, kNode);
  ci_put16(open.data() + 4, 3);
  ci_put16(open.data() + 6, 10);
  ci_put32(open.data() + 8, 0xC0FFEE);
  ci_put16(open.data() + 12, 4);
  ci_put16(open.data() + 14, DYNKOMM_MODE_LOSSLESS);
  auto req = frameBytes(0x0300, kPeer, kNode, 0x1234, 0x5678, open);
  ASSERT_TRUE(sendAll(peer_.channel(0), req.data(), req.size()));
  RxFrame a;
  ASSERT_TRUE(readFrame(peer_.channel(0), &a, 10000));
  EXPECT_EQ(a.cmd, 0x0107);
  EXPECT_EQ(a.ha, 0x1234u);
  EXPECT_EQ(a.hb, 0x5678u);
  ASSERT_EQ(a.payload.size(), 16u);
  EXPECT_EQ(ci_get32(a.payload.data()), 0xC0FFEEu);
  uint32_t sink = ci_get32(a.payload.data() + 4);
  ASSERT_NE(sink, 0u);
  EXPECT_EQ(ci_get16(a.payload.data() + 12), kNode);

  // Three slots arrive in order; a fifth frame into the full 4-slot sink is discarded.
  dynkomm_fifo_t* f = nullptr;
  ASSERT_EQ(dynkomm_get_fifo(sink, &f), 1);
  for (uint8_t i = 1; i <= 5; i++) {
    auto d = dk(kNode, sink, std::vector<uint8_t>(12, i));
    ASSERT_TRUE(sendAll(peer_.channel(1), d.data(), d.size()));
  }
  ASSERT_TRUE(Peer::waitFor([&] { return f->writeCnt.load() == 4; }, 10000));
  for (uint8_t i = 1; i <= 4; i++) {
    uint8_t* s = dynkomm_read(f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0], i);
    EXPECT_EQ(s[11], i);
    dynkomm_readdone(f);
  }

  std::vector<uint8_t> close(8, 0);
  ci_put32(close.data(), sink);
  ci_put16(close.data() + 4, kNode);
  ci_put16(close.data() + 6, kNode);
  auto c = frameBytes(0x0301, kPeer, kNode, 0, 0, close);
  ASSERT_TRUE(sendAll(peer_.channel(0), c.data(), c.size()));
  ASSERT_TRUE(Peer::waitFor([&] { return dynkomm_get_fifo(sink, nullptr) == 0; }, 10000));
  // Data for the freed sink is read and dropped; the channel stays.
  auto late = dk(kNode, sink, std::vector<uint8_t>(12, 9));
  ASSERT_TRUE(sendAll(peer_.channel(1), late.data(), late.size()));
  EXPECT_FALSE(closedByPeer(peer_.channel(1), 300));
}

TEST_F(DataPath, LosslessSourceSendsEverySlotInOrder) {
  uint32_t key = comint_register_return(opener);
  ASSERT_NE(key, 0u);
  dynkomm_openpath(kNode, kPeer, 8, 0, 16, DYNKOMM_MODE_LOSSLESS, key, 0x99);
  RxFrame r;
  ASSERT_TRUE(readFrame(peer_.channel(0), &r, 10000));
  ASSERT_EQ(r.cmd, 0x0300);
  ASSERT_EQ(r.payload.size(), 20u);
  std::vector<uint8_t> ans(16, 0);
  ci_put32(ans.data(), 0x99);
  ci_put32(ans.data() + 4, 0xAB000042);
  ci_put32(ans.data() + 8, 0xAB000042);
  ci_put16(ans.data() + 12, kPeer);
  auto a = frameBytes(0x0107, kPeer, kNode, r.ha, r.hb, ans);
  ASSERT_TRUE(sendAll(peer_.channel(0), a.data(), a.size()));
  ASSERT_TRUE(Peer::waitFor([] { return g_answers.load() == 1; }, 10000));
  dynkomm_fifo_t* f = nullptr;
  ASSERT_EQ(dynkomm_get_fifo(g_srcHandle.load(), &f), 1);
  for (uint32_t i = 0; i < 300; i++) {
    uint8_t* s = dynkomm_write(f);
    ASSERT_NE(s, nullptr) << i;
    ci_put32(s, i);
    ci_put32(s + 4, ~i);
    dynkomm_writedone(f);
  }
  // The offline send raster every 10 ms: what the transport cannot take in one cycle
  // stays in the fifo for the next.
  struct Raster {
    std::atomic<bool> stop{false};
    std::thread t{[this] {
      while (!stop.load()) {
        SerNet_man_sender_offline(0);
        SerNet_man_flush_offline();
        usleep(10000);
      }
    }};
    ~Raster() {
      stop.store(true);
      t.join();
    }
  };
  auto raster = std::make_unique<Raster>();
  int fd = peer_.channel(1);
  for (uint32_t i = 0; i < 300; i++) {
    uint8_t b[16];
    ASSERT_TRUE(recvAll(fd, b, 16, 10000)) << i;
    EXPECT_EQ(ci_get16(b), kPeer);
    EXPECT_EQ(ci_get16(b + 2), 8);
    EXPECT_EQ(ci_get32(b + 4), 0xAB000042u);
    EXPECT_EQ(ci_get32(b + 8), i);
    EXPECT_EQ(ci_get32(b + 12), ~i);
  }
  raster.reset();
  EXPECT_EQ(f->readCnt.load(), 300u);
  EXPECT_EQ(dynkomm_closepath(kNode, f, kPeer), 1);
  RxFrame cl;
  ASSERT_TRUE(readFrame(peer_.channel(0), &cl, 10000));
  EXPECT_EQ(cl.cmd, 0x0301);
  EXPECT_EQ(ci_get32(cl.payload.data()), 0xAB000042u);
}

}  // namespace
