// XCP master over XCP on UDP against a slave played by the test on a loopback socket:
// the command list of a start byte by byte, DTO decoding, time stamps, clock
// correlation, datagram framing and the checks on foreign or garbled input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/ecu_master/ecu_master.h"
#include "modules/meas/seram.h"
#include "modules/raster/tests/logtap.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "modules/time/time_sync.h"
#include "platform/rtos/rtos.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool logged(const std::string& text) {
  // The drain empties the tap, so one call sees only the lines since the last drain and also
  // throws away those that did not match. Two texts from the same step cannot be checked with two
  // calls.
  for (const LogRecord& r : logtapDrain())
    if (r.text.find(text) != std::string::npos) return true;
  return false;
}

// A loopback UDP socket on a free port.
struct Sock {
  int fd = -1;
  uint16_t port = 0;
  Sock() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still 0, so the system picks a free one; getsockname then reads back which,
    // and SetUp puts it into the slave settings of the instance.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    // After 5 s without a datagram recvfrom returns -1, so a command that never comes makes run()
    // return -3 instead of hanging the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Sock() { close(fd); }
};

// Plays both ends in one thread: the test calls the master's send and receive steps itself and
// answers from slave_. Settings go into seramDataPage before make(), and the slave's replies are
// steered by keyByte, firstPid and clock before run().
class XcpMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    logtapInit();
    logtapDrain();
    gw_double_reset();
    memset(&seramDataPage, 0, sizeof seramDataPage);
    auto& p = seramDataPage;
    // Zero is a valid DAQ number, so after the memset the channels would belong to configuration
    // 0. 0xFF leaves them unassigned until channel() attaches the ones a test wants.
    for (int k = 0; k < XCPMR_DAQ_CFGS; k++) p.CfgMat_XcpMr_DAQ_MRID[k] = 0xFF;
    for (int c = 0; c < XCPMR_CHANNELS; c++) {
      p.CfgMat_XcpMr_CHAN_DAQ[c] = 0xFF;
      p.CfgMat_XcpMr_CHAN_TIMEOUT[c] = 0xFFFFFFFFu;
    }
    p.CfgMat_XcpMr_TransportLayer[0] = 2;
    p.CfgMat_XcpMr_ACTIVE[0] = 1;
    p.CfgMat_XcpMr_UDP_ADDRESS[0] = 0x7F000001u;
    p.CfgMat_XcpMr_UDP_PORT[0] = slave_.port;
    p.CfgMat_XcpMr_DAQ_MRID[0] = 0;
    p.CfgMat_XcpMr_DAQ_ODT_NUM[0] = 4;
    p.CfgMat_XcpMr_DAQ_EVT_CHAN[0] = 3;
    p.CfgMat_XcpMr_DAQ_EVT_PRESC[0] = 1;
  }
  // in_ must name a live instance here: a test that deletes it itself has to call make() again.
  void TearDown() override { xcpmr_deleteInstance(in_); }

  static void channel(int c, uint32_t addr, uint8_t size) {
    seramDataPage.CfgMat_XcpMr_CHAN_ADR[c] = addr;
    seramDataPage.CfgMat_XcpMr_CHAN_SIZE[c] = size;
    seramDataPage.CfgMat_XcpMr_CHAN_DAQ[c] = 0;
  }
  void make() {
    in_ = xcpmr_newInstance(0);
    // A failed ASSERT leaves only make(), not the test that called it.
    ASSERT_EQ(xcpmr_handler_ini(in_), 0);
  }

  // The slave's answer to a command.
  Bytes answer(const Bytes& c) {
    // Keyed by the XCP command code in the first byte; 0xFF at the start of a reply is the
    // positive response. Commands without data to return share the default.
    switch (c[0]) {
      case 0xFF: return {0xFF, 0x04, 0x80, 0xFF, 0xFF, 0x00, 0x01, 0x01};
      case 0xFD: return {0xFF, 0, 0, 0, 0, 0};
      case 0xDA: return {0xFF, 0x11, 0x10, 0x00, 0x04, 0x00, 0x00, keyByte};
      case 0xDE: return {0xFF, firstPid};
      case 0xDC: {
        uint32_t t = clock;
        Bytes r = {0xFF, 0, 0, 0, 0, 0, 0, 0};
        // The copy below puts the clock low byte first on a little-endian host, so for a slave set
        // to Motorola order it is swapped beforehand.
        if (seramDataPage.CfgMat_XcpMr_BIGENDIAN[0]) t = __builtin_bswap32(t);
        memcpy(r.data() + 4, &t, 4);
        return r;
      }
      default: return {0xFF};
    }
  }
  // One datagram to the master, from the slave's socket (or another one).
  void toMaster(const Bytes& d, const Sock* from = nullptr) {
    // master_ is filled by the recvfrom that took the latest command, so at least one command must
    // have been received before anything can be sent to the master.
    sendto((from ? from : &slave_)->fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&master_), masterLen_);
  }
  static Bytes framed(const Bytes& pkt, uint16_t ctr = 0) {
    // The header is LEN then CTR, both low byte first: the packet FF 01 with counter 0 goes out as
    // 02 00 00 00 FF 01.
    Bytes d = {(uint8_t)pkt.size(), (uint8_t)(pkt.size() >> 8), (uint8_t)ctr, (uint8_t)(ctr >> 8)};
    d.insert(d.end(), pkt.begin(), pkt.end());
    return d;
  }
  // Runs the machine until it has nothing to do or fails; returns the last result.
  int run() {
    // The bound turns a machine that never comes to rest into -4. The result -1 means the send
    // step had nothing more to do, which after a good start goes with status RUNNING; -3 means a
    // datagram was missing or too short, and other values come from the receive step.
    for (int guard = 0; guard < 200; guard++) {
      int r = xcpmr_statemachine_send(in_);
      if (r == -1) return -1;
      // The step only changed state and sent nothing, so waiting on the socket here would run into
      // the 5 s time-out.
      if (r == 0) continue;
      uint8_t buf[300];
      masterLen_ = sizeof master_;
      ssize_t n = recvfrom(slave_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&master_), &masterLen_);
      if (n < 4) return -3;
      ctrs.push_back((uint16_t)(buf[2] | (buf[3] << 8)));
      Bytes cmd(buf + 4, buf + n);
      EXPECT_EQ(buf[0] | (buf[1] << 8), n - 4) << "LEN is the packet length, low byte first";
      cmds.push_back(cmd);
      // SYNCH is left unanswered; reporting the time-out directly lets the machine go on to
      // CONNECT without waiting for it.
      if (cmd[0] == 0xFE) {
        xcpmr_noReplyTimeout(in_);
        continue;
      }
      toMaster(framed(answer(cmd), (uint16_t)cmds.size()));
      uint8_t pkt[256];
      int len = xcpmr_UdpReceivePacket(in_, pkt, sizeof pkt, 5000);
      if (len < 0) return -3;
      int rc = xcpmr_statemachine_receive(in_, pkt, len);
      // A reply the master refuses ends the run here, which is how the tests see -2.
      if (rc != 0) return rc;
    }
    return -4;
  }
  // Delivers a DTO the way the receive task does and decodes what was posted.
  void dto(const Bytes& pkt) {
    toMaster(framed(pkt));
    uint8_t buf[256];
    int n = xcpmr_UdpReceivePacket(in_, buf, sizeof buf, 5000);
    ASSERT_GT(n, 0);
    xcpmr_RxHandler(0, 0, 0, (uint32_t)n, buf);
    // Decoding runs in the test's own thread, so the caller can check the slots as soon as dto()
    // returns, including that a dropped DTO changed nothing.
    xcpmr_runDaqQueueForTest();
  }

  // A member, so the socket is open and its port known before SetUp copies it into the settings.
  Sock slave_;
  sockaddr_in master_{};
  socklen_t masterLen_ = sizeof master_;
  xcpmr_inst_t* in_ = nullptr;
  std::vector<Bytes> cmds;
  std::vector<uint16_t> ctrs;
  uint8_t keyByte = 0, firstPid = 0x10;
  uint32_t clock = 0;
};

TEST_F(XcpMaster, StartSendsTheCommandListAndDtosLandInTheSlots) {
  channel(0, 0x00011000, 1);
  channel(1, 0x00012000, 4);
  channel(2, 0x00013000, 2);
  make();
  EXPECT_EQ(run(), -1);
  EXPECT_EQ(seramSignalPage.xcpmr_status[0], XCPMR_ST_RUNNING);
  // After SYNCH, CONNECT and the two queries, the old DAQ lists are freed and one list with one
  // ODT of three entries is allocated. The pointer is set once and the three writes follow it. The
  // list is then given event 3 and prescaler 1, selected with DE, and started with DD.
  const std::vector<Bytes> want = {
      {0xFE},
      {0xFF, 0x00},
      {0xFD},
      {0xDA},
      {0xD6},
      {0xD5, 0, 1, 0},
      {0xD4, 0, 0, 0, 1},
      {0xD3, 0, 0, 0, 0, 3},
      {0xE2, 0, 0, 0, 0, 0},
      {0xE1, 0xFF, 4, 0, 0x00, 0x20, 0x01, 0x00},  // 4-byte channels first
      {0xE1, 0xFF, 2, 0, 0x00, 0x30, 0x01, 0x00},
      {0xE1, 0xFF, 1, 0, 0x00, 0x10, 0x01, 0x00},
      {0xE0, 0x00, 0, 0, 3, 0, 1, 0},
      {0xDE, 2, 0, 0},
      {0xDD, 1},
  };
  EXPECT_EQ(cmds, want);
  for (size_t i = 0; i < ctrs.size(); i++) EXPECT_EQ(ctrs[i], i) << "CTR counts up per sent packet";

  // PID 0x10 is the FIRST_PID the slave gave, so this is ODT 0. Its 7 data bytes follow the order
  // of the writes: 44 33 22 11 for channel 1, BB AA for channel 2, 7F for channel 0.
  dto({0x10, 0x44, 0x33, 0x22, 0x11, 0xBB, 0xAA, 0x7F});
  EXPECT_EQ(xcpmr_measdata[1].load(), 0x11223344u);
  EXPECT_EQ(xcpmr_measdata[2].load(), 0xAABBu);
  EXPECT_EQ(xcpmr_measdata[0].load(), 0x7Fu);
  // An unknown PID and a DTO shorter than its ODT are dropped.
  dto({0x11, 1, 2, 3, 4, 5, 6, 7});
  // ODT 0 needs 8 bytes with its PID; this DTO has 4, so not even the channel at its front may be
  // updated.
  dto({0x10, 9, 9, 9});
  EXPECT_EQ(xcpmr_measdata[1].load(), 0x11223344u);
  EXPECT_EQ(xcpmr_measdata[0].load(), 0x7Fu);
}

TEST_F(XcpMaster, MotorolaSlaveGetsAddressesHighByteFirstAndValuesReversed) {
  seramDataPage.CfgMat_XcpMr_BIGENDIAN[0] = 1;
  channel(0, 0x12345678, 4);
  make();
  EXPECT_EQ(run(), -1);
  ASSERT_GE(cmds.size(), 10u);
  // The same commands as for an Intel slave, at the same places in the list, but the list count 1
  // is now sent as 00 01.
  EXPECT_EQ(cmds[5], (Bytes{0xD5, 0, 0, 1}));
  EXPECT_EQ(cmds[9], (Bytes{0xE1, 0xFF, 4, 0, 0x12, 0x34, 0x56, 0x78}));
  dto({0x10, 0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(xcpmr_measdata[0].load(), 0x11223344u);
}

TEST_F(XcpMaster, TimeStampsShrinkOdtZeroAndAreSkippedInTheDto) {
  auto& p = seramDataPage;
  p.CfgMat_XcpMr_TIMESTAMP_SIZE[0] = 2;
  p.CfgMat_XcpMr_TIMESTAMP_RESOLUTION[0] = 5;  // 100 us
  p.CfgMat_XcpMr_TIMESTAMP_TICKS[0] = 1;
  channel(0, 0x100, 4);
  // One tick is 100 us, so 4000 ticks are 0.4 s. The clock has to be set before run(), which asks
  // for it during the start.
  clock = time_getTimestamp() - 4000;  // 0.4 s behind: no offset
  make();
  EXPECT_EQ(run(), -1);
  // The start now ends with E0, DE, DC, DD: the clock is read after the list is selected and
  // before it is started.
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[cmds.size() - 4][1], 0x10) << "SET_DAQ_LIST_MODE asks for time stamps";
  EXPECT_EQ(cmds[cmds.size() - 2], (Bytes{0xDC}));
  EXPECT_EQ(seramSignalPage.xcpmr_timestamp[0], 3);
  EXPECT_EQ(xcpmr_clockOffsetForTest(in_), 0);
  // The two EE bytes after the PID are the time stamp. Were they not skipped, the value would come
  // out as 0x0304EEEE.
  dto({0x10, 0xEE, 0xEE, 0x04, 0x03, 0x02, 0x01});
  EXPECT_EQ(xcpmr_measdata[0].load(), 0x01020304u);

  // Re-synchronisation with the slave 0.6 s behind: the offset is applied.
  clock = time_getTimestamp() - 6000;
  // Request 3 on a running instance reads the clock only, without repeating the start, as the
  // single DC below shows.
  xcpmr_takeRequest(in_, 3);
  cmds.clear();
  run();
  EXPECT_EQ(cmds, (std::vector<Bytes>{{0xDC}}));
  EXPECT_EQ(seramSignalPage.xcpmr_timestamp[0], 2);
  // The offset is about 6000 ticks, but time passes between setting clock and the master's
  // comparison, so only a lower bound is checked.
  EXPECT_GE(xcpmr_clockOffsetForTest(in_), 5000);
  EXPECT_GE(seramSignalPage.xcpmr_wander[0], 5000);
}

TEST_F(XcpMaster, StartFailsOnUnsupportedIdentificationOrPidOverflow) {
  channel(0, 0x100, 4);
  make();
  keyByte = 0x40;  // relative ODT numbers, absolute DAQ list number (byte)
  EXPECT_EQ(run(), -2);
  EXPECT_TRUE(logged("XCPMR: DTO identification type 1 not supported"));
  EXPECT_NE(seramSignalPage.xcpmr_status[0], XCPMR_ST_RUNNING);

  // 62 4-byte channels need two ODTs; FIRST_PID 255 leaves room for one.
  xcpmr_deleteInstance(in_);
  for (int c = 0; c < 62; c++) channel(c, 0x1000 + 4 * (uint32_t)c, 4);
  make();
  // Back to the supported identification, so that this run gets as far as the DE reply that
  // carries FIRST_PID.
  keyByte = 0;
  firstPid = 255;
  cmds.clear();
  EXPECT_EQ(run(), -2);
  // The two ODTs would take PIDs 255 and 256, and the second does not fit in a byte. The master
  // sees this in the DE reply and stops before sending DD.
  EXPECT_EQ(cmds.back()[0], 0xDE);
  EXPECT_NE(seramSignalPage.xcpmr_status[0], XCPMR_ST_RUNNING);
}

TEST_F(XcpMaster, DatagramsYieldTheirPacketsAndRuntsAreDiscarded) {
  channel(0, 0x100, 4);
  make();
  // Let the master's socket be known: one command out.
  ASSERT_EQ(xcpmr_statemachine_send(in_), 0);
  // The first step returned 0 and sent nothing; this one sends SYNCH, which gives the test the
  // address toMaster() needs.
  ASSERT_EQ(xcpmr_statemachine_send(in_), 100);
  uint8_t buf[300];
  masterLen_ = sizeof master_;
  ASSERT_GT(recvfrom(slave_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&master_), &masterLen_), 0);

  Bytes two = framed({0xFF, 1});
  Bytes second = framed({0xFF, 2, 3}, 7);
  two.insert(two.end(), second.begin(), second.end());
  toMaster(two);
  uint8_t pkt[256];
  EXPECT_EQ(xcpmr_UdpReceivePacket(in_, pkt, sizeof pkt, 5000), 2);
  EXPECT_EQ(pkt[1], 1);
  // No new datagram was sent: the second packet is what the first call left over. The result is
  // the packet length without its 4 header bytes.
  EXPECT_EQ(xcpmr_UdpReceivePacket(in_, pkt, sizeof pkt, 5000), 3);
  EXPECT_EQ(pkt[2], 3);

  Bytes cut = framed({0xFF, 4});
  cut.insert(cut.end(), {0x02, 0x00});  // half a header
  toMaster(cut);
  EXPECT_EQ(xcpmr_UdpReceivePacket(in_, pkt, sizeof pkt, 5000), 2);
  // Clears earlier lines, so that the runt message found below must come from the next receive.
  logtapDrain();
  EXPECT_EQ(xcpmr_UdpReceivePacket(in_, pkt, sizeof pkt, 5000), -1);
  EXPECT_TRUE(logged("xcpmr_UdpReceivePacket(): runt header"));
  // A LEN beyond the datagram is a runt as well.
  syslogx(SYSLOG_LOCAL1 + SYSLOG_INFO, "next case");  // the log folds repeated lines
  // LEN says 16, but only one byte follows the header.
  toMaster({0x10, 0x00, 0x00, 0x00, 0xFF});
  EXPECT_EQ(xcpmr_UdpReceivePacket(in_, pkt, sizeof pkt, 5000), -1);
  EXPECT_TRUE(logged("xcpmr_UdpReceivePacket(): runt header"));

  // Only the configured slave is heard: another port's datagram is not received.
  Sock other;
  // Sent first on purpose: if the master took it, the next receive would return 9 instead of 5.
  toMaster(framed({0xFF, 9}), &other);
  toMaster(framed({0xFF, 5}));
  EXPECT_EQ(xcpmr_UdpReceivePacket(in_, pkt, sizeof pkt, 5000), 2);
  EXPECT_EQ(pkt[1], 5);
}

TEST_F(XcpMaster, TimeStampParametersAreChecked) {
  struct Case {
    uint8_t size, res;
    uint32_t ticks;
    const char* line;
  } cases[] = {
      {3, 5, 1, "xcpmr_handler_ini: instance 0: timestamp size invalid 3"},
      {2, 13, 1, "xcpmr_handler_ini: instance 0: timestamp resolution invalid 13"},
      {4, 5, 0, "xcpmr_handler_ini: instance 0: timestamp ticks may not be 0"},
  };
  // A case breaks one parameter and keeps the other two valid, so the logged line can only come
  // from the check it names.
  for (const Case& c : cases) {
    seramDataPage.CfgMat_XcpMr_TIMESTAMP_SIZE[0] = c.size;
    seramDataPage.CfgMat_XcpMr_TIMESTAMP_RESOLUTION[0] = c.res;
    seramDataPage.CfgMat_XcpMr_TIMESTAMP_TICKS[0] = c.ticks;
    logtapDrain();
    xcpmr_inst_t* in = xcpmr_newInstance(0);
    EXPECT_EQ(xcpmr_handler_ini(in), -1);
    // Drained once and searched for both lines, since a first call of logged() would throw away
    // the line the second one looks for.
    std::vector<LogRecord> lines = logtapDrain();
    bool seen = false, init = false;
    for (const LogRecord& r : lines) {
      seen |= r.text.find(c.line) != std::string::npos;
      init |= r.text.find("xcpmr_handler_ini: init timestamp support") != std::string::npos;
    }
    EXPECT_TRUE(seen && init) << c.line;
    xcpmr_deleteInstance(in);
  }
}

TEST(XcpMasterList, MeasurementListsOfXcpChannelsAreTold) {
  logtapInit();
  seramDataPage.CfgMat_XcpMr_CHAN_DAQ[5] = 3;
  // An XCP channel address is 0x700000 plus the channel number, so x5 is 0x700005. x5far is
  // 0x701005: the extra bit 12 makes it count as a normal address, although its low bits still say
  // 5.
  const uint32_t x5 = (0x1Cu << 18) | 5, x6 = (0x1Cu << 18) | 6, other = 0x00123456, x5far = x5 | (1u << 12);
  struct Case {
    std::vector<uint32_t> words;
    bool swapped;
    int result;
    bool mixed;
  } cases[] = {
      {{(uint32_t)-4, x5, x6, 0}, false, 1, false},
      {{__builtin_bswap32((uint32_t)-4), __builtin_bswap32(x5), 0}, true, 1, false},
      {{(uint32_t)-4, x5, other, 0}, false, 0, true},
      {{(uint32_t)-2, other, 0, (uint32_t)-4, x5, 0}, false, 0, true},
      {{(uint32_t)-4, x5, x5far, 0}, false, 0, true},
      {{(uint32_t)-4, other, 0}, false, 0, false},
  };
  // The result is 1 only if the whole list, across its size groups, consists of XCP channels; then
  // daq is the entry of CHAN_DAQ for channel 5. A mixed list gives 0 and the log line, a list of
  // normal channels gives 0 silently. Swapped lists hold their words in the other byte order,
  // sizes included.
  for (const Case& c : cases) {
    int daq = -1;
    syslogx(SYSLOG_LOCAL1 + SYSLOG_INFO, "next case");  // the log folds repeated lines
    logtapDrain();
    EXPECT_EQ(xcpmr_checkMeasList(c.words.data(), (uint32_t)(c.words.size() * 4), &daq, c.swapped), c.result);
    if (c.result == 1) {
      EXPECT_EQ(daq, 3);
    }
    bool mixed = false;
    for (const LogRecord& r : logtapDrain())
      mixed |= r.text.find("XCPMR: mixture XCPMR and normal channel detected, no special timing treatment.") !=
               std::string::npos;
    EXPECT_EQ(mixed, c.mixed);
  }
  // Channel 999 is the last slot; the number after it gives a null pointer.
  EXPECT_EQ(xcpmr_GetAddr(999), &xcpmr_measdata[999]);
  EXPECT_EQ(xcpmr_GetAddr(1000), nullptr);
}

TEST(XcpMasterIni, PresetsSlotsAndClearsTheSignalsWithoutInstances) {
  logtapInit();
  gw_double_reset();
  // With the page zeroed no instance is active, so xcpmr_ini has only the slots and signals to
  // set.
  memset(&seramDataPage, 0, sizeof seramDataPage);
  seramDataPage.CfgMat_XcpMr_CHAN_SIZE[7] = 2;
  seramDataPage.CfgMat_XcpMr_CHAN_DEFAULT[7] = 0x12345;
  seramDataPage.CfgMat_XcpMr_CHAN_TIMEOUT[7] = 100;
  seramDataPage.CfgMat_XcpMr_CHAN_DEFAULT[8] = 0x77;  // size 0: not acquired, preset 0
  // Left-over values in the signal page, so that the zeros checked below prove the clearing.
  seramSignalPage.xcpmr_status[3] = 5;
  seramSignalPage.xcpmr_timestamp[3] = 2;
  EXPECT_EQ(xcpmr_ini(), 0);
  // The preset is cut to the channel's 2 bytes, 0x12345 to 0x2345, while the time-out further down
  // stores the configured default whole.
  EXPECT_EQ(xcpmr_measdata[7].load(), 0x2345u);
  EXPECT_EQ(xcpmr_measdata[8].load(), 0u);
  EXPECT_EQ(seramSignalPage.xcpmr_status[3], 0);
  EXPECT_EQ(seramSignalPage.xcpmr_timestamp[3], 0);
  // The time-out of a silent channel brings its configured default after 100 ms.
  xcpmr_measdata[7].store(1);
  // Ten cycles of 10 ms reach the 100 ms time-out exactly.
  for (int i = 0; i < 10; i++) xcpmr_10ms();
  EXPECT_EQ(xcpmr_measdata[7].load(), 0x12345u);
}

}  // namespace
