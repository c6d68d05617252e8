// CCP master against the test-double slave on the simulated CAN bus. The test plays
// the rasters: every pump step runs the 1 ms CAN poll, lets the instance task handle what
// that queued, and runs one 10 ms cycle. It also holds
// the master's reply clock: a step moves it one tick on only while the slave owes no
// reply and the master has none waiting, so a loaded machine cannot make a reply late,
// and a silent slave still runs into the time-outs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/apal/can.h"
#include "modules/ecu_master/ecu_master.h"
#include "modules/ryncom/meas_man.h"
#include "modules/ecu_master/tests/ecu_test_env.h"
#include "tools/ecu/ccp_slave.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CcpMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ecuTestSetUp("ccpmr"));
    ecumr_holdReplyClockForTest(true);
    memset(&seramDataPage, 0, sizeof seramDataPage);
    for (int i = 0; i < 2; i++) {
      seramDataPage.CfgMat_CcpMr_CANINT[i] = 0xFF;
      seramDataPage.CfgMat_CcpMr_Cond1_Adr[i] = 0xFFFFFFFFu;
      seramDataPage.CfgMat_CcpMr_Cond2_Adr[i] = 0xFFFFFFFFu;
    }
    for (int k = 0; k < CCPMR_DAQ_CFGS; k++) seramDataPage.CfgMat_CcpMr_DAQ_MRID[k] = 0xFF;
    for (int c = 0; c < CCPMR_CHANNELS; c++) {
      seramDataPage.CfgMat_CcpMr_CHAN_DAQ[c] = 0xFF;
      seramDataPage.CfgMat_CcpMr_CHAN_TIMEOUT[c] = 0xFFFFFFFFu;
    }
  }
  void TearDown() override {
    slave_.reset();
    ccpmr_resetForTest();
    ecumr_holdReplyClockForTest(false);
    ecuTestTearDown();
  }
  static void TearDownTestSuite() { ecuTestRemoveDir(); }

  // Instance 0 on can0, CRO 0x600, DTO 0x601, one DAQ list (configuration 0, list 2,
  // frames on 0x610, event 1, prescaler 0x0102).
  void instance(uint8_t mode, bool big = false, uint8_t odts = 4) {
    auto& p = seramDataPage;
    p.CfgMat_CcpMr_CANINT[0] = 0;
    p.CfgMat_CcpMr_ACTIVE[0] = 1;
    p.CfgMat_CcpMr_CMD_CANID[0] = 0x600;
    p.CfgMat_CcpMr_CMDRET_CANID[0] = 0x601;
    p.CfgMat_CcpMr_STATIONADDRESS[0] = 0x1234;
    p.CfgMat_CcpMr_BIGENDIAN[0] = big;
    p.CfgMat_CcpMr_MODE[0] = mode;
    p.CfgMat_CcpMr_DAQ_MRID[0] = 0;
    p.CfgMat_CcpMr_DAQ_ID[0] = 2;
    p.CfgMat_CcpMr_DAQ_ODT_NUM[0] = odts;
    p.CfgMat_CcpMr_DAQ_EVT_CHAN[0] = 1;
    p.CfgMat_CcpMr_DAQ_EVT_PRESC[0] = 0x0102;
    p.CfgMat_CcpMr_DAQ_CANID[0] = 0x610;
    CcpSlave::Config c;
    c.bigEndian = big;
    slave_ = std::make_unique<CcpSlave>(c);
  }
  void channel(int c, uint32_t addr, uint8_t size, uint32_t timeout = 0xFFFFFFFFu, uint32_t dflt = 0) {
    auto& p = seramDataPage;
    p.CfgMat_CcpMr_CHAN_ADR[c] = addr;
    p.CfgMat_CcpMr_CHAN_ADEXTR[c] = 0;
    p.CfgMat_CcpMr_CHAN_SIZE[c] = size;
    p.CfgMat_CcpMr_CHAN_DAQ[c] = 0;
    p.CfgMat_CcpMr_CHAN_TIMEOUT[c] = timeout;
    p.CfgMat_CcpMr_CHAN_DEFAULT[c] = dflt;
  }
  void step() {
    poll();
    cycle();
  }
  // The 1 ms CAN poll; then the instance task handles what that queued before anything
  // else runs, as it has the time to on the device (a slow task must not see a start
  // request twice).
  void poll() {
    canPoll_1ms();
    for (int i = 0; i < 20000 && ccpmr_queuedForTest() != 0; i++) usleep(100);
  }
  void cycle() {
    ccpmr_10ms();
    usleep(1000);
    if (settled()) ecumr_advanceReplyClockForTest(1);
  }
  // Checks done after each poll, before the cycle that could move the instance on.
  bool pumpUntil(const std::function<bool()>& done, int maxSteps = 8000) {
    for (int i = 0; i < maxSteps; i++) {
      poll();
      if (done()) return true;
      cycle();
    }
    return done();
  }
  // The slave has handled every command sent and the master every reply delivered.
  bool settled() { return slave_ != nullptr && slave_->caughtUp() && ccpmr_queuedForTest() == 0; }
  // Waits, without running the rasters, until the slave has seen every command sent and
  // the master's queue is empty.
  bool slaveCaughtUp() {
    for (int i = 0; i < 10000; i++) {
      if (slave_->caughtUp() && ccpmr_queuedForTest() == 0) return true;
      usleep(1000);
    }
    return false;
  }
  static uint8_t status(int i = 0) { return __atomic_load_n(&seramSignalPage.ccpmr_status[i], __ATOMIC_RELAXED); }
  static uint32_t value(int c) { return ccpmr_measdata[c].load(); }
  std::unique_ptr<CcpSlave> slave_;
};

TEST_F(CcpMaster, Mode1ConfiguresPacksAndDecodesAnIntelSlave) {
  instance(0x01);
  channel(0, 0x1000, 1);
  channel(1, 0x2000, 4);
  channel(2, 0x3000, 2);
  channel(3, 0x4000, 4);
  ASSERT_EQ(ccpmr_ini(), 0);
  ccpmr_odt_view_t odt[4];
  int used = 0;
  ASSERT_TRUE(ccpmr_odtLayout(0, odt, 4, &used));
  ASSERT_EQ(used, 2);
  EXPECT_EQ(odt[0].used, 7);
  ASSERT_EQ(odt[0].count, 3);
  EXPECT_EQ(odt[0].chan[0], 1);
  EXPECT_EQ(odt[0].chan[1], 2);
  EXPECT_EQ(odt[0].chan[2], 0);
  EXPECT_EQ(odt[1].used, 4);
  EXPECT_EQ(odt[1].chan[0], 3);

  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  std::vector<Bytes> want = {
      {0x01, 0, 0x34, 0x12, 0, 0, 0, 0},              // CONNECT, station address low byte first
      {0x14, 1, 2, 0, 0x10, 0x06, 0, 0},              // GET_DAQ_SIZE list 2, identifier 0x610
      {0x15, 2, 2, 0, 0, 0, 0, 0},                    // SET_DAQ_PTR ODT 0 element 0
      {0x16, 3, 4, 0, 0x00, 0x20, 0, 0},              // WRITE_DAQ 4 bytes at 0x2000
      {0x15, 4, 2, 0, 1, 0, 0, 0},
      {0x16, 5, 2, 0, 0x00, 0x30, 0, 0},
      {0x15, 6, 2, 0, 2, 0, 0, 0},
      {0x16, 7, 1, 0, 0x00, 0x10, 0, 0},
      {0x15, 8, 2, 1, 0, 0, 0, 0},                    // ODT 1
      {0x16, 9, 4, 0, 0x00, 0x40, 0, 0},
      {0x06, 10, 1, 2, 1, 1, 0x02, 0x01},             // START_STOP list 2, last ODT 1, event 1
  };
  EXPECT_EQ(slave_->cros(), want);

  slave_->setValue(0x1000, 0xAB, 1);
  slave_->setValue(0x2000, 0x11223344, 4);
  slave_->setValue(0x3000, 0xBEEF, 2);
  slave_->setValue(0x4000, 0xCAFEF00D, 4);
  slave_->sendCycle(2);
  ASSERT_TRUE(pumpUntil([] { return value(3) == 0xCAFEF00Du; }, 3000));
  EXPECT_EQ(value(0), 0xABu);
  EXPECT_EQ(value(1), 0x11223344u);
  EXPECT_EQ(value(2), 0xBEEFu);
}

TEST_F(CcpMaster, Mode3SetsSessionStatusAndAMotorolaSlaveArrivesReversed) {
  instance(0x03, true);
  channel(0, 0x2000, 4);
  channel(1, 0x3000, 2);
  ASSERT_EQ(ccpmr_ini(), 0);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  std::vector<Bytes> want = {
      {0x01, 0, 0x34, 0x12, 0, 0, 0, 0},
      {0x0C, 1, 0x00, 0, 0, 0, 0, 0},                 // SET_S_STATUS 0
      {0x14, 2, 2, 0, 0, 0, 0x06, 0x10},              // identifier high byte first
      {0x15, 3, 2, 0, 0, 0, 0, 0},
      {0x16, 4, 4, 0, 0, 0, 0x20, 0x00},              // address high byte first
      {0x15, 5, 2, 0, 1, 0, 0, 0},
      {0x16, 6, 2, 0, 0, 0, 0x30, 0x00},
      {0x0C, 7, 0x02, 0, 0, 0, 0, 0},                 // SET_S_STATUS 2 before the start
      {0x06, 8, 1, 2, 0, 1, 0x01, 0x02},              // prescaler high byte first
  };
  EXPECT_EQ(slave_->cros(), want);
  slave_->setValue(0x2000, 0x11223344, 4);
  slave_->setValue(0x3000, 0xBEEF, 2);
  slave_->sendCycle(2);
  ASSERT_TRUE(pumpUntil([] { return value(1) == 0xBEEFu; }, 3000));
  EXPECT_EQ(value(0), 0x11223344u);
}

TEST_F(CcpMaster, SmallerDaqSizeLimitsTheList) {
  instance(0x01, false, 2);
  slave_.reset();
  CcpSlave::Config c;
  c.daqSize = 1;
  slave_ = std::make_unique<CcpSlave>(c);
  channel(0, 0x2000, 4);
  channel(1, 0x4000, 4);
  ASSERT_EQ(ccpmr_ini(), 0);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  auto logs = logtapDrain();
  EXPECT_EQ(logtapCount(logs, "CCPMR: number of ODT differ"), 1);
  auto cros = slave_->cros();
  int writes = 0;
  for (auto& f : cros) writes += f[0] == 0x16;
  EXPECT_EQ(writes, 1) << "only ODT 0 is written";
  EXPECT_EQ(cros.back(), (Bytes{0x06, cros.back()[1], 1, 2, 0, 1, 0x02, 0x01})) << "last ODT 0";
}

TEST_F(CcpMaster, TimeOutsBringTheDefaultOrKeepTheLastValue) {
  instance(0x00);
  channel(0, 0x3000, 2, 0xFFFFFFFFu, 0x5555);
  channel(1, 0x3002, 2, 100, 0x7777);
  ASSERT_EQ(ccpmr_ini(), 0);
  EXPECT_EQ(value(0), 0x5555u) << "preset with the default";
  EXPECT_EQ(value(1), 0x7777u);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  slave_->setValue(0x3000, 0x0102, 2);
  slave_->setValue(0x3002, 0x0304, 2);
  slave_->sendCycle(2);
  // Poll without the 10 ms cycle until the frame is decoded.
  for (int i = 0; i < 3000 && value(1) != 0x0304u; i++) {
    canPoll_1ms();
    usleep(1000);
  }
  ASSERT_EQ(value(1), 0x0304u);
  for (int i = 0; i < 9; i++) ccpmr_10ms();
  EXPECT_EQ(value(1), 0x0304u) << "nine silent cycles";
  ccpmr_10ms();
  EXPECT_EQ(value(1), 0x7777u) << "the tenth silent cycle brings the default";
  for (int i = 0; i < 50; i++) ccpmr_10ms();
  EXPECT_EQ(value(0), 0x0102u) << "no time-out: the last value stays";
}

TEST_F(CcpMaster, ThreeUnansweredConnectsFailAndTheMasterRetriesAfterOneSecond) {
  instance(0x01);
  channel(0, 0x2000, 4);
  slave_->silent = true;
  ASSERT_EQ(ccpmr_ini(), 0);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_FAILED; }));
  auto connects = [&] {
    size_t n = 0;
    for (auto& f : slave_->cros()) n += f[0] == 0x01;
    return n;
  };
  // The slave's thread may see the third CONNECT a little after the master gave up on
  // it: wait for it without running the cycles that lead to the next attempt.
  ASSERT_TRUE(slaveCaughtUp());
  EXPECT_EQ(connects(), 3u);
  slave_->clearCros();
  slave_->silent = false;
  // 100 cycles in status 6, then idle, then a new start.
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  bool connected = false;
  for (auto& f : slave_->cros()) connected |= f[0] == 0x01;
  EXPECT_TRUE(connected);
}

TEST_F(CcpMaster, NegativeAnswerCountsAsAFailure) {
  instance(0x00);
  channel(0, 0x2000, 4);
  slave_->negativeFor = 0x16;
  ASSERT_EQ(ccpmr_ini(), 0);
  // Without mode bit 0 the third failure stops at once (status 3), and the next cycle
  // starts again: wait for the log lines of three failures.
  int negatives = 0;
  ASSERT_TRUE(pumpUntil([&] {
    negatives += logtapCount(logtapDrain(), "CCPMR: got negative response");
    return negatives >= 3;
  }));
  slave_->negativeFor = -1;
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
}

TEST_F(CcpMaster, ReplyWithAnotherCounterCountsAsAFailure) {
  instance(0x01);
  channel(0, 0x2000, 4);
  slave_->wrongCounter = true;
  ASSERT_EQ(ccpmr_ini(), 0);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_FAILED; }));
  EXPECT_GE(logtapCount(logtapDrain(), "CCPMR: got negative response"), 1);  // repeats are folded by the log
}

TEST_F(CcpMaster, KeepAliveEveryTwoSeconds) {
  instance(0x05);
  channel(0, 0x2000, 4);
  ASSERT_EQ(ccpmr_ini(), 0);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  // The last pump step's cycle may already have counted towards the keep-alive.
  for (int i = 0; i < 5000 && ccpmr_stateForTest(0) != 3; i++) usleep(1000);
  ASSERT_EQ(ccpmr_stateForTest(0), 3);
  int counted = ccpmr_keepAliveForTest(0);
  ASSERT_GE(counted, 0);
  ASSERT_LT(counted, 200);
  slave_->clearCros();
  for (int i = counted; i < 199; i++) ccpmr_10ms();
  ASSERT_TRUE(slaveCaughtUp());
  EXPECT_EQ(slave_->croCount(), 0u);
  ccpmr_10ms();
  ASSERT_TRUE(pumpUntil([&] { return slave_->croCount() >= 1; }, 500));
  EXPECT_EQ(slave_->cros()[0][0], 0x0D) << "GET_S_STATUS after 2 s";
  EXPECT_EQ(status(), CCPMR_ST_RUNNING);
}

TEST_F(CcpMaster, DaqSupervisionStopsASilentSlave) {
  instance(0x0D);
  channel(0, 0x2000, 4);
  ASSERT_EQ(ccpmr_ini(), 0);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  slave_->clearCros();
  for (int i = 0; i < 90; i++) {
    if (i % 30 == 0) slave_->sendCycle(2);  // DAQ frames keep it alive
    step();
  }
  EXPECT_EQ(status(), CCPMR_ST_RUNNING);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_STOPPED; }, 2000));
  bool disconnect = false;
  for (auto& f : slave_->cros()) disconnect |= f[0] == 0x07;
  EXPECT_TRUE(disconnect) << "1 s without DAQ frames stops the slave";
}

TEST_F(CcpMaster, ByteWiseWritingStepsAddressAndElement) {
  instance(0x10, true);
  channel(0, 0x2000, 4);
  ASSERT_EQ(ccpmr_ini(), 0);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  std::vector<Bytes> pairs;
  for (auto& f : slave_->cros())
    if (f[0] == 0x15 || f[0] == 0x16) pairs.push_back(Bytes(f.begin() + 2, f.end()));
  std::vector<Bytes> want;
  for (uint8_t b = 0; b < 4; b++) {
    want.push_back({2, 0, b, 0, 0, 0});
    want.push_back({1, 0, 0, 0, 0x20, b});
  }
  EXPECT_EQ(pairs, want);
  slave_->setValue(0x2000, 0xA1B2C3D4, 4);
  slave_->sendCycle(2);
  ASSERT_TRUE(pumpUntil([] { return value(0) == 0xA1B2C3D4u; }, 3000));
}

TEST_F(CcpMaster, ForeignPidsAndShortFramesAreDropped) {
  instance(0x00);
  channel(0, 0x2000, 4);
  channel(1, 0x3000, 2, 0xFFFFFFFFu, 0x99);
  channel(2, 0x4000, 4, 0xFFFFFFFFu, 0x42);
  ASSERT_EQ(ccpmr_ini(), 0);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  slave_->sendRaw(0x610, {0x10, 1, 2, 3});                     // ODT 0 needs 7 bytes
  slave_->sendRaw(0x610, {0x30, 1, 2, 3, 4, 5, 6, 7});         // PID outside the list
  slave_->sendRaw(0x610, {0x0F, 1, 2, 3, 4, 5, 6, 7});         // below the first PID
  slave_->sendRaw(0x610, {0x11, 9, 8, 7, 6, 0, 0, 0});         // ODT 1: channel 2
  ASSERT_TRUE(pumpUntil([] { return value(2) == 0x06070809u; }, 3000));
  EXPECT_EQ(value(1), 0x99u);
  EXPECT_EQ(value(0), 0u);
}

TEST_F(CcpMaster, StartConditionGatesTheInstance) {
  instance(0x01);
  channel(0, 0x2000, 4);
  seramDataPage.CfgMat_CcpMr_Cond1_Adr[0] = 0x00041000;
  seramDataPage.CfgMat_CcpMr_Cond1_size[0] = 1;
  seramDataPage.CfgMat_CcpMr_Cond1_Op[0] = 3;
  seramDataPage.CfgMat_CcpMr_Cond1_Val[0] = 1;
  seramDataPage.CfgMat_CcpMr_STARTDELAY[0] = 200;
  ASSERT_EQ(ccpmr_ini(), 0);
  auto setups = gw_double_setups();
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].request, (std::vector<uint32_t>{(uint32_t)-1, 0x041000, 0, 0}));
  EXPECT_EQ(setups[0].raster, 3);
  EXPECT_EQ(setups[0].pid, 0x26);
  EXPECT_EQ(setups[0].fifoSlots, 4);
  EXPECT_EQ(setups[0].blockSize, 8);
  magicNumber_t m = setups[0].magic;
  uint8_t slot[5] = {0, 0, 0, 0, 1};
  ASSERT_EQ(gw_double_deliver(m, GW_ST_OK, slot), 1);
  for (int i = 0; i < 99; i++) ccpmr_10ms();
  usleep(50000);
  EXPECT_EQ(slave_->croCount(), 0u) << "no start in the first 1000 ms";
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  slave_->clearCros();
  slot[4] = 0;
  ASSERT_EQ(gw_double_deliver(m, GW_ST_OK, slot), 1);
  ccpmr_10ms();
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_STOPPED; }));
  ASSERT_FALSE(slave_->cros().empty());
  EXPECT_EQ(slave_->cros()[0], (Bytes{0x07, slave_->cros()[0][1], 0x01, 0, 0x34, 0x12, 0, 0}));
}

TEST_F(CcpMaster, LinkedMeasurementListsGetARecordPerPrescaledCycle) {
  instance(0x00);
  channel(0, 0x2000, 4);
  channel(1, 0x3000, 2);
  channel(2, 0x4000, 1);
  ASSERT_EQ(ccpmr_ini(), 0);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
  dynkomm_fifo_t* fp = dynkomm_alloc(4, 16, DYNKOMM_MODE_LOSSLESS, 0);
  ASSERT_NE(fp, nullptr);
  dynkomm_fifo_t& fifo = *fp;
  const uint8_t* mem = fifo.slots();
  int32_t req[] = {-4, 0x700000, 0, -2, 0x700001, 0, -1, 0x700002, 0, 0};
  meas_man_list_t list{};
  ecuTestList(&list, &fifo, 2, req, 10);
  EXPECT_EQ(ccpmr_measlist_create(&list, 5), nullptr);
  EXPECT_EQ(logtapCount(logtapDrain(), "ccpmr_meas: no daq handle"), 1);
  ccpmr_unlink_fn unlink = ccpmr_measlist_create(&list, 0);
  ASSERT_EQ(unlink, &ccpmr_measlist_destroy);
  slave_->setValue(0x2000, 0x11223344, 4);
  slave_->setValue(0x3000, 0xBEEF, 2);
  slave_->setValue(0x4000, 0x5A, 1);
  // Countdown 0 reloads (2), then 2 -> 1, then 1 writes: the third cycle writes.
  for (int cycle = 1; cycle <= 3; cycle++) {
    slave_->sendCycle(2);
    ASSERT_TRUE(pumpUntil([&] { return cycle < 3 || fifo.writeCnt.load() == 1; }, 20)) << cycle;
  }
  ASSERT_TRUE(pumpUntil([&] { return fifo.writeCnt.load() == 1; }, 3000));
  EXPECT_EQ(Bytes(mem + 4, mem + 11), (Bytes{0x11, 0x22, 0x33, 0x44, 0xBE, 0xEF, 0x5A})) << "big-endian values";
  unlink(&list);
  ccpmr_measlist_destroy(&list);
  EXPECT_EQ(logtapCount(logtapDrain(), "ccpmr_meas: could not unlink measlist, measlist not found"), 1);
  // Sixteen links fill a DAQ record; the seventeenth gives its pair back.
  meas_man_list_t many[17]{};
  for (int i = 0; i < 16; i++) {
    ecuTestList(&many[i], &fifo, 2, req, 10);
    ASSERT_NE(ccpmr_measlist_create(&many[i], 0), nullptr) << i;
  }
  ecuTestList(&many[16], &fifo, 2, req, 10);
  EXPECT_EQ(ccpmr_measlist_create(&many[16], 0), nullptr);
  EXPECT_EQ(logtapCount(logtapDrain(), "ccpmr_meas: could not link daq to measlist, no free element in daq"), 1);
  ccpmr_measlist_destroy(&many[16]);
  EXPECT_EQ(logtapCount(logtapDrain(), "ccpmr_meas: could not unlink measlist, measlist not found"), 1);
  dynkomm_release(fp);
}

TEST_F(CcpMaster, NoStartBeforeTheStartDelay) {
  instance(0x01);
  channel(0, 0x2000, 4);
  seramDataPage.CfgMat_CcpMr_STARTDELAY[0] = 300;
  ASSERT_EQ(ccpmr_ini(), 0);
  for (int i = 0; i < 30; i++) ccpmr_10ms();  // 300 ms: not yet past the delay
  usleep(50000);
  EXPECT_EQ(slave_->croCount(), 0u);
  EXPECT_EQ(status(), CCPMR_ST_STOPPED);
  ASSERT_TRUE(pumpUntil([] { return status() == CCPMR_ST_RUNNING; }));
}

TEST_F(CcpMaster, InvalidConditionWidthIsLogged) {
  instance(0x01);
  seramDataPage.CfgMat_CcpMr_Cond1_Adr[0] = 0x00041000;
  seramDataPage.CfgMat_CcpMr_Cond1_size[0] = 3;
  ASSERT_EQ(ccpmr_ini(), 0);
  EXPECT_EQ(logtapCount(logtapDrain(), "CcpMr start condition: Error for address 0x41000.8, invalid data size: 3"),
            1);
  EXPECT_TRUE(gw_double_setups().empty());
}

std::vector<std::string> g_errors;
void errorSink(const void*, const char* name, const char* text) { g_errors.push_back(std::string(name) + " " + text); }

TEST_F(CcpMaster, StartUpFailures) {
  ASSERT_EQ(nvram_dbs_init(), 1);
  ASSERT_EQ(error_mgr_initState(), 1);
  error_mgr_setEventSink(errorSink);
  g_errors.clear();
  instance(0x01);
  channel(0, 0x2000, 4);
  for (uint8_t intf : {0, 1}) {
    seramDataPage.CfgMat_CcpMr_CANINT[0] = intf;
    rtosFailPointArm("syscall.2696", 1);
    EXPECT_EQ(ccpmr_ini(), -1);
    EXPECT_EQ(logtapCount(logtapDrain(), "CCPMR: cannot bind CCP CAN-ID(RX) ccp master"), 1);
    ccpmr_resetForTest();
    rtosFailPointClear();
  }
  error_mgr_setEventSink(nullptr);
  EXPECT_EQ(g_errors, (std::vector<std::string>{"CAN01 CANID(Rx) maximum reached", "CAN02 CANID(Rx) maximum reached"}));
  seramDataPage.CfgMat_CcpMr_CANINT[0] = 0;
  rtosFailPointClear();
  rtosFailPointArm("rtos.task.r_ccpmr0", 1);
  EXPECT_EQ(ccpmr_ini(), -1);
  EXPECT_EQ(logtapCount(logtapDrain(), "ccpmrTaskCreate(): instance 0: create r_ccpmr0 failed"), 1);
}

TEST(CcpMasterUnit, ConditionComparisonsByWidthAndSign) {
  struct Case {
    uint32_t a;
    int8_t w;
    uint32_t b;
    uint8_t op;
    bool want;
  } cases[] = {
      {0xFF, -1, 1, 0, true},           // -1 < 1 signed
      {0xFF, 1, 1, 0, false},           // 255 < 1 unsigned
      {0xFFFF, -2, 0, 0, true},
      {0x1FFFF, 2, 0xFFFF, 4, true},    // compared in 16 bits
      {0xFFFFFFFF, -4, 0, 1, true},
      {0xFFFFFFFF, 4, 0, 1, false},
      {5, 4, 5, 1, true},
      {5, 4, 5, 2, false},
      {5, 4, 5, 3, true},
      {5, 4, 6, 5, true},
      {5, 4, 6, 6, true},               // operator 6 or more: true
      {5, 3, 6, 0, true},               // width 3: true
  };
  for (const Case& c : cases)
    EXPECT_EQ(calc_cond(c.a, c.w, c.b, c.op), c.want) << c.a << " " << (int)c.w << " " << c.b << " " << (int)c.op;
  EXPECT_EQ(getCanId(0x80012345u), 0x12345u);
  EXPECT_EQ(getCanId(0x12345u), 0x345u);
  EXPECT_EQ(getCanFormat(0x80000001u), 1);
  EXPECT_EQ(ccpmr_GetAddr(199), &ccpmr_measdata[199]);
  EXPECT_EQ(ccpmr_GetAddr(0x10C7), &ccpmr_measdata[199]);
  EXPECT_EQ(ccpmr_GetAddr(200), nullptr);
}

}  // namespace
