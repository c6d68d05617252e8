// XCP master instances run by their tasks against the test-double slave (tools/ecu)
// on UDP loopback and on the simulated CAN bus. The test plays the rasters: every step
// runs the 1 ms CAN poll, every tenth the 10 ms cycle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "modules/apal/can.h"
#include "modules/ecu_master/ecu_master.h"
#include "modules/ryncom/meas_man.h"
#include "modules/ecu_master/tests/ecu_test_env.h"
#include "modules/meas/seram.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/time/time_sync.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"
#include "tools/ecu/xcp_slave.h"

namespace {

using Bytes = std::vector<uint8_t>;

class XcpTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ecuTestSetUp("xcpmrt"));
    ecumr_holdReplyClockForTest(true);
    memset(&seramDataPage, 0, sizeof seramDataPage);
    auto& p = seramDataPage;
    for (int i = 0; i < XCPMR_INSTANCES; i++) p.CfgMat_XcpMr_Cond_Adr[i] = 0xFFFFFFFFu;
    for (int k = 0; k < XCPMR_DAQ_CFGS; k++) p.CfgMat_XcpMr_DAQ_MRID[k] = 0xFF;
    for (int c = 0; c < XCPMR_CHANNELS; c++) {
      p.CfgMat_XcpMr_CHAN_DAQ[c] = 0xFF;
      p.CfgMat_XcpMr_CHAN_TIMEOUT[c] = 0xFFFFFFFFu;
    }
    p.CfgMat_XcpMr_ACTIVE[0] = 1;
    p.CfgMat_XcpMr_DAQ_MRID[0] = 0;
    p.CfgMat_XcpMr_DAQ_ODT_NUM[0] = 4;
    p.CfgMat_XcpMr_DAQ_EVT_CHAN[0] = 3;
    p.CfgMat_XcpMr_DAQ_EVT_PRESC[0] = 1;
    p.CfgMat_XcpMr_DAQ_CANID[0] = 0x650;
  }
  void TearDown() override {
    slave_.reset();
    xcpmr_deleteInstance(in_);
    in_ = nullptr;
    xcpmr_resetForTest();
    ecumr_holdReplyClockForTest(false);
    ecuTestTearDown();
  }
  static void TearDownTestSuite() { ecuTestRemoveDir(); }

  static void channel(int c, uint32_t addr, uint8_t size) {
    seramDataPage.CfgMat_XcpMr_CHAN_ADR[c] = addr;
    seramDataPage.CfgMat_XcpMr_CHAN_SIZE[c] = size;
    seramDataPage.CfgMat_XcpMr_CHAN_DAQ[c] = 0;
  }
  // The slave, then instance 0 on its transport, set up and run.
  void make(XcpSlave::Config c) {
    auto& p = seramDataPage;
    c.bigEndian = p.CfgMat_XcpMr_BIGENDIAN[0] != 0;
    c.tsSize = p.CfgMat_XcpMr_TIMESTAMP_SIZE[0];
    if (!c.clockSource) c.clockSource = [] { return time_getTimestamp(); };
    if (!c.udp) {
      p.CfgMat_XcpMr_TransportLayer[0] = 1;
      p.CfgMat_XcpMr_CMD_CANID[0] = c.cmdId;
      p.CfgMat_XcpMr_CMDRET_CANID[0] = c.resId;
    } else {
      p.CfgMat_XcpMr_TransportLayer[0] = 2;
    }
    slave_ = std::make_unique<XcpSlave>(c);
    ASSERT_TRUE(slave_->ok());
    p.CfgMat_XcpMr_UDP_ADDRESS[0] = 0x7F000001u;
    p.CfgMat_XcpMr_UDP_PORT[0] = slave_->port();
    ASSERT_EQ(xcpmr_ini(), 0);
    in_ = xcpmr_newInstance(0);
    ASSERT_EQ(xcpmr_handler_ini(in_), 0);
    ASSERT_EQ(xcpmr_run(in_), 0);
  }
  static XcpSlave::Config udp() {
    XcpSlave::Config c;
    c.udp = true;
    return c;
  }
  // The 1 ms CAN poll; the instance task then handles what is queued before anything
  // else runs, as it has the time to on the device. Then every tenth step the 10 ms
  // cycle, and one tick of the held reply clock while no reply is owed: a loaded
  // machine cannot make a reply late, and a silent slave still runs into the time-outs.
  void poll() {
    canPoll_1ms();
    for (int i = 0; i < 20000 && in_ != nullptr && xcpmr_queuedForTest(in_) != 0; i++) usleep(100);
  }
  void cycle() {
    if (++steps_ % 10 == 0) xcpmr_10ms();
    usleep(1000);
    if (settled()) ecumr_advanceReplyClockForTest(1);
  }
  void step() {
    poll();
    cycle();
  }
  bool settled() {
    return slave_ != nullptr && in_ != nullptr && slave_->handled() >= xcpmr_sentForTest(in_) &&
           xcpmr_queuedForTest(in_) == 0;
  }
  bool pumpUntil(const std::function<bool()>& done, int maxSteps = 10000) {
    for (int i = 0; i < maxSteps; i++) {
      poll();
      if (done()) return true;
      cycle();
    }
    return done();
  }
  // Signals are written by the master's tasks with relaxed atomics; read them alike.
  template <class T>
  static T sig(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
  }
  static uint8_t status() { return sig(seramSignalPage.xcpmr_status[0]); }
  static uint32_t value(int c) { return xcpmr_measdata[c].load(); }
  std::vector<uint8_t> codes() {
    std::vector<uint8_t> v;
    for (const Bytes& c : slave_->cmds()) v.push_back(c[0]);
    return v;
  }
  int count(uint8_t code) {
    int n = 0;
    for (uint8_t c : codes()) n += c == code;
    return n;
  }

  std::unique_ptr<XcpSlave> slave_;
  xcpmr_inst_t* in_ = nullptr;
  unsigned steps_ = 0;
};

const std::vector<uint8_t> kUdpStart = {0xFE, 0xFF, 0xFD, 0xDA, 0xD6, 0xD5, 0xD4, 0xD3, 0xE2,
                                        0xE1, 0xE1, 0xE1, 0xE0, 0xDE, 0xDD};

TEST_F(XcpTasks, UdpInstanceStartsAndItsDtosReachTheSlots) {
  channel(0, 0x1000, 1);
  channel(1, 0x2000, 4);
  channel(2, 0x3000, 2);
  make(udp());
  slave_->setValue(0x1000, 0x5A, 1);
  slave_->setValue(0x2000, 0x11223344, 4);
  slave_->setValue(0x3000, 0xBEEF, 2);
  ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_RUNNING; }));
  EXPECT_EQ(codes(), kUdpStart);
  EXPECT_EQ(slave_->cmds()[9], (Bytes{0xE1, 0xFF, 4, 0, 0x00, 0x20, 0x00, 0x00}));
  EXPECT_EQ(slave_->runningLists(), (std::vector<uint16_t>{0}));
  slave_->sendCycle(0);
  ASSERT_TRUE(pumpUntil([] { return value(1) == 0x11223344u; }, 3000));
  EXPECT_EQ(value(2), 0xBEEFu);
  EXPECT_EQ(value(0), 0x5Au);
}

TEST_F(XcpTasks, TimeStampedDtosOfAMotorolaSlaveOnCan) {
  auto& p = seramDataPage;
  p.CfgMat_XcpMr_BIGENDIAN[0] = 1;
  p.CfgMat_XcpMr_TIMESTAMP_SIZE[0] = 2;
  p.CfgMat_XcpMr_TIMESTAMP_RESOLUTION[0] = 5;  // 100 us
  p.CfgMat_XcpMr_TIMESTAMP_TICKS[0] = 1;
  channel(0, 0x12345678, 4);
  channel(1, 0x00000100, 1);
  channel(2, 0x00000200, 4);  // 4 + 1 fill ODT 0's 5 bytes beside the time stamp
  XcpSlave::Config c;
  c.daqIds[0] = 0x650;
  make(c);
  slave_->setValue(0x12345678, 0xA1B2C3D4, 4);
  slave_->setValue(0x100, 0x77, 1);
  slave_->setValue(0x200, 0x01020304, 4);
  ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_RUNNING; }));
  const std::vector<uint8_t> want = {0xFE, 0xFF, 0xFD, 0xD6, 0xD5, 0xD4, 0xD3, 0xD3, 0xE2, 0xE1, 0xE1,
                                     0xE2, 0xE1, 0xE0, 0xDE, 0xDC, 0xDD};
  EXPECT_EQ(codes(), want) << "no GET_DAQ_PROCESSOR_INFO on CAN; GET_DAQ_CLOCK with time stamps";
  auto cmds = slave_->cmds();
  EXPECT_EQ(cmds[9], (Bytes{0xE1, 0xFF, 4, 0, 0x12, 0x34, 0x56, 0x78})) << "address high byte first";
  EXPECT_EQ(cmds[13][1], 0x10) << "SET_DAQ_LIST_MODE asks for time stamps";
  EXPECT_EQ(sig(seramSignalPage.xcpmr_timestamp[0]), 3) << "the slave clock runs with the device's";
  slave_->sendCycle(0);
  ASSERT_TRUE(pumpUntil([] { return value(2) == 0x01020304u; }, 3000));
  EXPECT_EQ(value(0), 0xA1B2C3D4u) << "value bytes reversed";
  EXPECT_EQ(value(1), 0x77u);
}

TEST_F(XcpTasks, StartConditionGatesAndAStopDisconnects) {
  channel(0, 0x2000, 4);
  auto& p = seramDataPage;
  p.CfgMat_XcpMr_Cond_Adr[0] = 0x00041000;
  p.CfgMat_XcpMr_Cond_size[0] = 1;
  p.CfgMat_XcpMr_Cond_Op[0] = 3;
  p.CfgMat_XcpMr_Cond_Val[0] = 1;
  p.CfgMat_XcpMr_STARTDELAY[0] = 200;
  make(udp());
  auto setups = gw_double_setups();
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].request, (std::vector<uint32_t>{(uint32_t)-1, 0x041000, 0, 0}));
  EXPECT_EQ(setups[0].pid, 0x26);
  uint8_t slot[5] = {0, 0, 0, 0, 1};
  ASSERT_EQ(gw_double_deliver(setups[0].magic, GW_ST_OK, slot), 1);
  for (int i = 0; i < 99; i++) xcpmr_10ms();
  usleep(100000);
  EXPECT_TRUE(slave_->cmds().empty()) << "no start in the first 1000 ms";
  ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_RUNNING; }));
  slave_->clearCmds();
  slot[4] = 0;
  ASSERT_EQ(gw_double_deliver(setups[0].magic, GW_ST_OK, slot), 1);
  ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_STOPPED; }));
  EXPECT_EQ(slave_->cmds(), (std::vector<Bytes>{{0xFE}})) << "the stop is a DISCONNECT";
  EXPECT_FALSE(slave_->connected());
  // The condition again: the instance starts from stopped.
  slot[4] = 2;
  ASSERT_EQ(gw_double_deliver(setups[0].magic, GW_ST_OK, slot), 1);
  ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_RUNNING; }));
}

// A failed start begins again from DISCONNECT; the third failure in a row disconnects
// and waits in status 6 for one second, then the master tries again.
TEST_F(XcpTasks, ThreeFailuresGiveStatusSixAndARetryAfterOneSecond) {
  struct Case {
    const char* name;
    std::function<void(XcpSlave&)> fault;
    uint8_t repeated;  // the command that fails
    const char* line;
  } cases[] = {
      {"silence", [](XcpSlave& s) { s.silent = true; }, 0xFF, nullptr},
      {"negative answer", [](XcpSlave& s) { s.negativeFor = 0xD5; }, 0xD5, nullptr},
      {"relative ODT numbers", [](XcpSlave&) {}, 0xDA, "XCPMR: DTO identification type 1 not supported"},
  };
  channel(0, 0x2000, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XcpSlave::Config cfg = udp();
    if (c.line != nullptr) cfg.keyByte = 0x40;
    make(cfg);
    c.fault(*slave_);
    logtapDrain();
    ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_FAILED; }));
    ASSERT_TRUE(pumpUntil([&] { return codes().back() == 0xFE; }, 300)) << "the instance disconnects";
    EXPECT_EQ(count(c.repeated), 3);
    EXPECT_EQ(count(0xFF), 3) << "one CONNECT per attempt";
    if (c.line != nullptr) {
      EXPECT_GE(logtapCount(logtapDrain(), c.line), 1);
    }
    if (c.repeated == 0xFF) {
      size_t before = slave_->cmds().size();
      slave_->silent = false;
      ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_RUNNING; }));
      EXPECT_GT(slave_->cmds().size(), before);
    }
    slave_.reset();
    xcpmr_deleteInstance(in_);
    in_ = nullptr;
    xcpmr_resetForTest();
  }
}

TEST_F(XcpTasks, KeepAliveAndClockResynchronisationWhileRunning) {
  auto& p = seramDataPage;
  p.CfgMat_XcpMr_TIMESTAMP_SIZE[0] = 4;
  p.CfgMat_XcpMr_TIMESTAMP_RESOLUTION[0] = 5;
  p.CfgMat_XcpMr_TIMESTAMP_TICKS[0] = 1;
  channel(0, 0x2000, 4);
  XcpSlave::Config c = udp();
  c.clockShift = -6000;  // 0.6 s behind the device
  make(c);
  ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_RUNNING; }));
  EXPECT_EQ(sig(seramSignalPage.xcpmr_timestamp[0]), 2) << "offset applied";
  EXPECT_GE(sig(seramSignalPage.xcpmr_wander[0]), 5000);
  slave_->clearCmds();
  // 100 cycles to the first re-synchronisation, 200 to the keep-alive (a 10 ms cycle
  // that meets a command still out restarts both counts, so the keep-alive may come
  // later on a loaded machine).
  for (int i = 0; i < 1000 && count(0xFD) == 0; i++) {
    if (i % 20 == 0) slave_->sendCycle(0);  // DAQ keeps flowing: no silence stop
    for (int k = 0; k < 10; k++) step();
  }
  std::vector<uint8_t> seen = codes();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], 0xDC) << "GET_DAQ_CLOCK one second after the start";
  EXPECT_EQ(count(0xFD), 1) << "GET_STATUS keep-alive";
  EXPECT_EQ(status(), XCPMR_ST_RUNNING);
}

// Garbled traffic of a slave: foreign PIDs, two DTOs per datagram, counters that jump,
// half a header after each reply. Values still land right, nothing else is written.
TEST_F(XcpTasks, ForeignPidsPairedDatagramsAndRuntHeaders) {
  channel(0, 0x2000, 4);
  channel(1, 0x3000, 4);
  seramDataPage.CfgMat_XcpMr_DAQ_ODT_NUM[0] = 4;
  for (int c = 2; c < 120; c++) channel(c, 0x4000 + 4 * (uint32_t)c, 4);  // several ODTs
  make(udp());
  slave_->wrongCounter = true;
  ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_RUNNING; }));
  slave_->setValue(0x2000, 0xCAFEF00D, 4);
  slave_->setValue(0x4000 + 4 * 119, 0x01234567, 4);
  slave_->foreignPids = true;
  slave_->pairs = true;
  slave_->sendCycle(0);
  ASSERT_TRUE(pumpUntil([] { return value(119) == 0x01234567u; }, 3000));
  EXPECT_EQ(value(0), 0xCAFEF00Du) << "the foreign DTO before the cycle wrote nothing";
  // Runt headers after each reply (the next is the keep-alive's): the reply before them
  // still counts, the rest of the datagram is discarded and logged.
  slave_->runt = true;
  slave_->clearCmds();
  logtapDrain();
  bool runt = false;
  for (int i = 0; i < 4000 && !runt; i++) {
    if (i % 200 == 0) slave_->sendCycle(0);
    step();
    runt = logtapCount(logtapDrain(), "xcpmr_UdpReceivePacket(): runt header") > 0;
  }
  EXPECT_TRUE(runt);
  EXPECT_EQ(count(0xFD), 1) << "the keep-alive's reply before the runt was taken";
  EXPECT_EQ(status(), XCPMR_ST_RUNNING);
}

TEST_F(XcpTasks, LinkedMeasurementListGetsARecordPerPrescaledCycle) {
  channel(0, 0x2000, 4);
  channel(1, 0x3000, 2);
  make(udp());
  ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_RUNNING; }));
  logtapDrain();
  EXPECT_EQ(get_daq_handle_by_index(5), nullptr) << "channel 5 names no DAQ configuration";
  EXPECT_EQ(xcpmr_measlist_create(nullptr, reinterpret_cast<xcpmr_daq_t*>(&steps_)), nullptr);
  auto lines = logtapDrain();
  EXPECT_EQ(logtapCount(lines, "xcpmr_meas: could not find xcpmr_handle, when creating measlist"), 1);
  EXPECT_EQ(logtapCount(lines, "xcpmr_meas: could not link daq to measlist, invaild daq_handle"), 1);
  xcpmr_daq_t* daq = get_daq_handle_by_index(1);
  ASSERT_NE(daq, nullptr);
  dynkomm_fifo_t* fifo = dynkomm_alloc(4, 16, DYNKOMM_MODE_LOSSLESS, 0);
  ASSERT_NE(fifo, nullptr);
  const uint32_t x0 = (0x1Cu << 18), x1 = (0x1Cu << 18) | 1;
  int32_t req[] = {-4, (int32_t)x0, 0, -2, (int32_t)x1, 0, 0};
  meas_man_list_t list{};
  ecuTestList(&list, fifo, 1, req, 7);
  int rec = -1;
  EXPECT_EQ(xcpmr_checkMeasList(reinterpret_cast<const uint32_t*>(req), sizeof req, &rec, false), 1);
  xcpmr_unlink_fn unlink = xcpmr_measlist_create(&list, daq);
  ASSERT_EQ(unlink, &xcpmr_measlist_destroy);
  slave_->setValue(0x2000, 0x11223344, 4);
  slave_->setValue(0x3000, 0xBEEF, 2);
  slave_->sendCycle(0);  // countdown 0 reloads
  slave_->sendCycle(0);  // 1 writes
  ASSERT_TRUE(pumpUntil([&] { return fifo->writeCnt.load() == 1; }, 3000));
  const uint8_t* mem = fifo->slots();
  EXPECT_EQ(Bytes(mem + 4, mem + 10), (Bytes{0x11, 0x22, 0x33, 0x44, 0xBE, 0xEF})) << "big-endian values";
  unlink(&list);
  logtapDrain();
  xcpmr_measlist_destroy(&list);
  EXPECT_EQ(logtapCount(logtapDrain(), "xcpmr_meas: could not unlink measlist, measlist not found"), 1);
  dynkomm_release(fifo);
}

// tshark records the loopback datagrams of a start; Python's struct reads each UDP
// payload's header: LEN is the packet's length and CTR counts up per packet the master
// sent, both little-endian.
TEST_F(XcpTasks, CapturedDatagramsCarryLittleEndianLenAndCountingCtr) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  channel(0, 0x1000, 1);
  channel(1, 0x2000, 4);
  XcpSlave::Config c = udp();
  // A port of its own, known before the capture starts.
  {
    XcpSlave probe(c);
    ASSERT_TRUE(probe.ok());
    c.port = probe.port();
  }
  // tshark prints each datagram to the slave's port as it sees it (-l); probes from a
  // socket of the test's own show when the capture is live, before the master starts.
  std::string out = ecuTestDir() + "/tshark.out", err = ecuTestDir() + "/tshark.err";
  pid_t ts = fork();
  if (ts == 0) {
    int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fo, 1);
    dup2(fe, 2);
    std::string filter = "udp dst port " + std::to_string(c.port);
    execlp("tshark", "tshark", "-i", "lo", "-l", "-f", filter.c_str(), "-T", "fields", "-e", "udp.srcport", "-e",
           "udp.payload", (char*)nullptr);
    _exit(127);
  }
  auto text = [](const std::string& f) { return woxRunCommand("cat " + f).out; };
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)c.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(probe, "p", 1, 0, (sockaddr*)&to, sizeof to), 1);
  sockaddr_in self{};
  socklen_t selfLen = sizeof self;
  ASSERT_EQ(getsockname(probe, (sockaddr*)&self, &selfLen), 0);
  const std::string probeLine = std::to_string(ntohs(self.sin_port)) + "\t";
  // Sent again until one is seen: the capture filter is in place some time after tshark
  // says it captures.
  bool live = woxWaitUntil([&] {
    sendto(probe, "p", 1, 0, (sockaddr*)&to, sizeof to);
    return text(out).find(probeLine) != std::string::npos;
  }, 30000);
  close(probe);
  if (!live) {
    kill(ts, SIGKILL);
    waitpid(ts, nullptr, 0);
    FAIL() << "tshark never saw the probes: " << text(err);
  }
  make(c);
  ASSERT_TRUE(pumpUntil([] { return status() == XCPMR_ST_RUNNING; }));
  // The master's datagrams: every line but the probes'.
  auto masterLines = [&] {
    std::istringstream all(text(out));
    std::string line, kept;
    while (std::getline(all, line))
      if (line.rfind(probeLine, 0) != 0 && !line.empty()) kept += line + "\n";
    return kept;
  };
  woxWaitUntil([&] {
    const std::string m = masterLines();
    return std::count(m.begin(), m.end(), '\n') >= 14;
  }, 15000);
  kill(ts, SIGINT);
  waitpid(ts, nullptr, 0);
  const std::string captured = masterLines();

  std::string py = ecuTestDir() + "/hdr.py";
  std::ofstream(py) << "import struct, sys\n"
                       "for line in sys.stdin:\n"
                       "    f = line.split()\n"
                       "    if len(f) < 2: continue\n"
                       "    b = bytes.fromhex(f[1].replace(':', ''))\n"
                       "    ln, ctr = struct.unpack('<HH', b[:4])\n"
                       "    print(f[0], ln, len(b) - 4, ctr, b[4])\n";
  std::ofstream(ecuTestDir() + "/captured.txt") << captured;
  WoxCommandResult r = woxRunCommand("python3 " + py + " < " + ecuTestDir() + "/captured.txt");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  int src, len, rest, ctr, code;
  std::vector<uint8_t> seen;
  int n = 0;
  while (lines >> src >> len >> rest >> ctr >> code) {
    EXPECT_EQ(len, rest) << "LEN is the packet's length";
    EXPECT_EQ(ctr, n) << "CTR counts up per sent packet";
    seen.push_back((uint8_t)code);
    n++;
  }
  EXPECT_EQ(seen, (std::vector<uint8_t>{0xFE, 0xFF, 0xFD, 0xDA, 0xD6, 0xD5, 0xD4, 0xD3, 0xE2, 0xE1, 0xE1, 0xE0,
                                        0xDE, 0xDD}))
      << r.out << captured;
}

}  // namespace
