// Frame telemetry in-process: frames by UDP to a local receiver, decoded with a CRC of
// the test's own; the block layout, the slow-block rotation, zeros for offline and
// invalid channels, the trigger, the periods, refused configurations, the stop, and
// starts and stops that leave no socket or subscription behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/channels/chan_data.h"
#include "modules/meas/seram.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/bcsocket.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "modules/ryncom/tele/tele_app.h"
#include "modules/ryncom/tests/tele_test.h"
#include "platform/board/board_io.h"
#include "platform/board/board_serial.h"
#include "platform/rtos/rtos.h"

namespace {

std::unique_ptr<ChanData> chan(const char* type, const char* adr, int pid) { return teleChan(type, adr, pid); }

void deliver(ChanData& ch, std::vector<uint8_t> element, uint32_t status = GW_ST_OK) {
  std::vector<uint8_t> slot = {0, 0, 0, 1};
  slot.insert(slot.end(), element.begin(), element.end());
  gw_double_deliver(ch.subscription(), status, slot.data());
}

std::vector<uint8_t> f32be(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return {(uint8_t)(u >> 24), (uint8_t)(u >> 16), (uint8_t)(u >> 8), (uint8_t)u};
}

struct Frame {
  std::vector<uint8_t> b;
  uint8_t len() const { return b[3]; }
  uint8_t fastLen() const { return b[4]; }
  uint8_t slowNo() const { return b[5]; }
  std::vector<uint8_t> values() const { return std::vector<uint8_t>(b.begin() + 10, b.begin() + len()); }
};

class Tele : public ::testing::Test {
 protected:
  void SetUp() override {
    logtapInit();
    logtapDrain();
    // No client reset here: the channels keep their client connection across tests.
    app_pid = 0x26;
    for (tele_blk_t& b : tele) b = {nullptr, 0};
    rx = teleReceiver(&port);
    ASSERT_GE(rx, 0);
    cfg = {};
    cfg.prjCode = 0x00011234;
    cfg.swId = 2;
    cfg.ipAddr = htonl(INADDR_LOOPBACK);
    cfg.port = port;
    cfg.outputMode = TELE_MODE_UDP;
    cfg.dataRate = 2;
  }
  void TearDown() override {
    tele_app_stop();
    for (tele_blk_t& b : tele) b = {nullptr, 0};
    close(rx);
  }
  uint32_t start() {
    tele_cfgset_t set{1, &cfg};
    return tele_app_start(&set);
  }
  // One frame function call; the datagram it sent, checked against the CRC.
  Frame frame() {
    tele_func();
    pollfd p{rx, POLLIN, 0};
    Frame f;
    if (poll(&p, 1, 5000) != 1) {
      ADD_FAILURE() << "no datagram";
      return f;
    }
    uint8_t buf[512];
    ssize_t n = recv(rx, buf, sizeof buf, 0);
    f.b.assign(buf, buf + (n > 0 ? n : 0));
    if (f.b.size() < 12) {
      ADD_FAILURE() << "short datagram";
      f.b.resize(12);
      return f;
    }
    EXPECT_EQ(f.b.size(), (size_t)f.len() + 2);
    uint16_t crc = teleRefCrc(f.b.data(), f.len());
    EXPECT_EQ(f.b[f.len()], crc >> 8);
    EXPECT_EQ(f.b[f.len() + 1], crc & 0xFF);
    return f;
  }
  bool nothingSent() {
    pollfd p{rx, POLLIN, 0};
    return poll(&p, 1, 50) == 0;
  }
  int rx = -1;
  uint16_t port = 0;
  tele_config cfg{};
};

}  // namespace

TEST(TeleCrc, CheckValueAndPeriods) {
  EXPECT_EQ(tele_crc16((const uint8_t*)"123456789", 9), 0x6F91);
  // Fast block of 8 value bytes, slow blocks of 4 and 12.
  std::vector<std::unique_ptr<ChanData>> keep;
  auto add = [&](const char* type) {
    keep.push_back(chan(type, "10", 0x26));
    return keep.back().get();
  };
  tele_rec_t fast[2] = {{add("FLOAT"), 1, 0x26, 0, 0}, {add("UINT32"), 1, 0x26, 0, 0}};
  tele_rec_t s1[1] = {{add("SINT32"), 1, 0x26, 1, 0}};
  tele_rec_t s2[3] = {{add("FLOAT"), 1, 0x26, 2, 0}, {add("FLOAT"), 1, 0x26, 2, 0}, {add("UINT32"), 1, 0x26, 2, 0}};
  tele_blk_t b[TELE_BLOCKS] = {{fast, 2}, {s1, 1}, {s2, 3}};
  struct Case {
    uint32_t rate, ms;
  } cases[] = {{2, 112}, {100, 10}, {0, 1000}, {0x80000000u, 10}, {1, 224}};
  for (const Case& c : cases) EXPECT_EQ(tele_udpPeriod(b, c.rate), c.ms) << c.rate;
  EXPECT_EQ(tele_maxFrameBytes(b), 10u + 8 + 12);
  // Serial: (length x 1000 + 3000) / (baud / 11) + gap + 2, at least 40.
  EXPECT_EQ(tele_serialPeriod(30, 115200, 0), 40u);
  EXPECT_EQ(tele_serialPeriod(30, 9600, 5), 33000u / 872 + 5 + 2);
  EXPECT_EQ(tele_serialPeriod(100, 1200, 0), 103000u / 109 + 2);
}

TEST_F(Tele, EmptyTableSendsTwelveByteFrames) {
  ASSERT_EQ(start(), 1u);
  EXPECT_EQ(logtapCount(logtapDrain(), "Found a valid configuration for KAVRO telemetry."), 1);
  Frame f = frame();
  ASSERT_EQ(f.b.size(), 12u);
  EXPECT_EQ(f.b[0], 0x34);
  EXPECT_EQ(f.b[1], 0x12);
  EXPECT_EQ(f.b[2], 2);
  EXPECT_EQ(f.len(), 10);
  EXPECT_EQ(f.fastLen(), 4);
  EXPECT_EQ(f.slowNo(), 0);
  EXPECT_EQ(seramSignalPage.telemetry_state, 5);
  EXPECT_EQ(seramSignalPage.telemetry_active, 1);
  EXPECT_EQ(tele_func(), 48u);  // 12 bytes x 8 / 2 kbit/s
}

TEST_F(Tele, BlocksRotateAndInvalidOrOfflineChannelsGoAsZeros) {
  auto u16 = chan("UINT16", "100", 0x26), s16 = chan("SINT16", "102", 0x26), fl = chan("FLOAT", "104", 0x26);
  auto bo = chan("BOOL", "108", 0x26), remote = chan("UINT16", "110", 0x30);
  for (ChanData* c : {u16.get(), s16.get(), fl.get(), bo.get(), remote.get()}) c->setup(3, 10);
  tele_rec_t fast[2] = {{u16.get(), 1, 0x26, 0, 0}, {remote.get(), 1, 0x30, 0, 0}};
  tele_rec_t slow1[2] = {{s16.get(), 1, 0x26, 1, 0}, {fl.get(), 1, 0x26, 1, 0}};
  tele_rec_t slow3[1] = {{bo.get(), 1, 0x26, 3, 0}};
  tele[0] = {fast, 2};
  tele[1] = {slow1, 2};
  tele[3] = {slow3, 1};
  ASSERT_EQ(start(), 1u);
  // Nothing has arrived yet: the layout already stands, all zeros.
  Frame f = frame();
  EXPECT_EQ(f.fastLen(), 4 + 4);
  EXPECT_EQ(f.slowNo(), 0);
  EXPECT_EQ(f.values(), std::vector<uint8_t>(10, 0));
  EXPECT_EQ(fast[0].valid, 0);

  deliver(*u16, {0x0A, 0xBC});
  deliver(*s16, {0xFF, 0x80});
  deliver(*fl, f32be(10.0f));
  deliver(*bo, {1});
  deliver(*remote, {0x55, 0x66});  // the stand-in serves no other node: offline
  std::vector<uint8_t> slowNos;
  std::vector<std::vector<uint8_t>> vals;
  for (int i = 0; i < 6; i++) {
    Frame g = frame();
    slowNos.push_back(g.slowNo());
    vals.push_back(g.values());
    EXPECT_EQ(g.len(), 10 + g.values().size());
  }
  EXPECT_EQ(slowNos, (std::vector<uint8_t>{2, 2, 0, 2, 2, 0}));  // frame 1 had block 1
  std::vector<uint8_t> withBlock3 = {0x0A, 0xBC, 0, 0, 1};
  std::vector<uint8_t> withBlock1 = {0x0A, 0xBC, 0, 0, 0xFF, 0x80, 0x41, 0x20, 0, 0};
  EXPECT_EQ(vals[0], withBlock3);
  EXPECT_EQ(vals[2], withBlock1);
  EXPECT_EQ(fast[0].valid, 1);

  // The client reports no data: the channel's value goes as zeros again.
  deliver(*u16, {}, GW_ST_NODATA);
  ASSERT_TRUE(u16->noData());
  Frame g = frame();
  EXPECT_EQ(g.values()[0], 0);
  EXPECT_EQ(g.values()[1], 0);
  EXPECT_EQ(fast[0].valid, 0);
}

TEST_F(Tele, TriggerSwitchesSendingAndStopClearsTheSignals) {
  auto trig = chan("FLOAT", "120", 0x26);
  cfg.trigger = trig.get();
  ASSERT_EQ(start(), 1u);
  ASSERT_NE(trig->subscription(), 0u);  // subscribed at start
  struct Case {
    float v;
    bool sends;
  } cases[] = {{0.4f, false}, {0.5f, true}, {-0.4f, false}, {-0.5f, true}};
  for (const Case& c : cases) {
    deliver(*trig, f32be(c.v));
    if (!c.sends) {
      EXPECT_EQ(tele_func(), 10u) << c.v;
      EXPECT_EQ(seramSignalPage.telemetry_state, 6) << c.v;
      EXPECT_EQ(seramSignalPage.tele_fastblock_dt, 0);
      EXPECT_TRUE(nothingSent()) << c.v;
    } else {
      frame();
      EXPECT_EQ(seramSignalPage.telemetry_state, 5) << c.v;
      frame();  // no new value: stays active
    }
  }
  EXPECT_EQ(seramSignalPage.telemetry_active, 1);
  tele_app_stop();
  EXPECT_EQ(seramSignalPage.telemetry_state, 0);
  EXPECT_EQ(seramSignalPage.telemetry_active, 0);
  EXPECT_EQ(seramSignalPage.tele_data_rate, 0);
  EXPECT_EQ(tele_func(), 1000u);
  EXPECT_TRUE(nothingSent());
  // A new start sends again.
  ASSERT_EQ(start(), 1u);
  deliver(*trig, f32be(1.0f));
  frame();
}

TEST_F(Tele, RefusedConfigurationsSendNothing) {
  tele_cfgset_t none{0, &cfg}, two{2, &cfg}, nullCfg{1, nullptr};
  EXPECT_EQ(tele_app_start(nullptr), 0u);
  EXPECT_EQ(tele_app_start(&nullCfg), 0u);
  EXPECT_EQ(tele_app_start(&none), 0u);
  EXPECT_EQ(tele_app_start(&two), 0u);
  EXPECT_EQ(logtapCount(logtapDrain(), "Found no configuration for KAVRO telemetry!"), 1);
  EXPECT_EQ(tele_running(), 0);

  // A serial mode at a baud rate below 11 would divide by zero.
  tele_config ser = cfg;
  ser.outputMode = TELE_MODE_SERIAL;
  ser.baudRate = 10;
  tele_cfgset_t serSet{1, &ser};
  EXPECT_EQ(tele_app_start(&serSet), 0u);
  EXPECT_EQ(tele_running(), 0);

  // 64 FLOAT channels make a frame of 10 + 256 bytes, more than the length byte holds.
  std::vector<std::unique_ptr<ChanData>> chans;
  std::vector<tele_rec_t> recs;
  for (int i = 0; i < 64; i++) chans.push_back(chan("FLOAT", "200", 0x26));
  for (auto& c : chans) recs.push_back({c.get(), 1, 0x26, 0, 0});
  tele[0] = {recs.data(), 64};
  EXPECT_EQ(start(), 0u);
  EXPECT_GE(logtapCount(logtapDrain(), "longer than 255"), 1);
  tele[0] = {recs.data(), 61};  // 10 + 244
  EXPECT_EQ(start(), 1u);
  Frame f = frame();
  EXPECT_EQ(f.len(), 254);
  EXPECT_EQ(f.b.size(), 256u);
}

TEST_F(Tele, StartsAndStopsLeaveNoSocketOrSubscriptionBehind) {
  auto trig = chan("UINT8", "130", 0x26);
  cfg.trigger = trig.get();
  ASSERT_EQ(start(), 1u);
  // The first start spawns the JSON tasks, which open their sockets on their own: let
  // the count settle first.
  int sockets = bcSocket_count();
  for (int stable = 0, i = 0; stable < 25 && i < 1000; i++) {
    taskDelay(20);
    int now = bcSocket_count();
    stable = now == sockets ? stable + 1 : 0;
    sockets = now;
  }
  size_t setups = gw_double_setups().size();
  magicNumber_t sub = trig->subscription();
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(start(), 1u);
    tele_app_stop();
  }
  EXPECT_EQ(bcSocket_count(), sockets);
  EXPECT_EQ(gw_double_setups().size(), setups);
  EXPECT_EQ(trig->subscription(), sub);
  ASSERT_EQ(start(), 1u);
  deliver(*trig, {1});
  frame();
}

// Serial mode on the simulated board's line 0: frames back to back, nothing between
// them, at the serial period.
TEST_F(Tele, SerialFramesBackToBack) {
  board_ioInit();
  auto u8 = chan("UINT8", "140", 0x26);
  u8->setup(3, 10);
  tele_rec_t fast[1] = {{u8.get(), 1, 0x26, 0, 0}};
  tele[0] = {fast, 1};
  cfg.outputMode = TELE_MODE_SERIAL;
  cfg.baudRate = 1200;
  cfg.extraGap = 5;
  ASSERT_EQ(start(), 1u);
  ASSERT_GE(tele_serialFd(), 0);
  int peer = board_serialPeer(0);
  ASSERT_GE(peer, 0);
  deliver(*u8, {0x77});
  std::vector<uint8_t> got;
  for (int i = 0; i < 3; i++) EXPECT_EQ(tele_func(), (13u * 1000 + 3000) / (1200 / 11) + 5 + 2);
  EXPECT_EQ(seramSignalPage.telemetry_state, 1);
  while (got.size() < 39) {
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    uint8_t buf[64];
    ssize_t n = read(peer, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  ASSERT_EQ(got.size(), 39u);
  for (int f = 0; f < 3; f++) {
    const uint8_t* b = got.data() + f * 13;
    EXPECT_EQ(b[3], 11);
    EXPECT_EQ(b[10], 0x77);
    uint16_t crc = teleRefCrc(b, 11);
    EXPECT_EQ(b[11], crc >> 8);
    EXPECT_EQ(b[12], crc & 0xFF);
  }
  // A new start uses the same descriptor.
  int fd = tele_serialFd();
  ASSERT_EQ(start(), 1u);
  EXPECT_EQ(tele_serialFd(), fd);
}
