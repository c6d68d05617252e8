// The counter signals and the command ping, driven directly: the parameters on the
// working page, the time stamp frozen and stepped by hand, the frames the ping hands to
// the command layer taken from its record, and the answers given to the callback.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/ryncom.h"
#include "modules/ryncom/ryncom_dbg.h"
#include "modules/time/tests/timetest.h"
#include "platform/board/tsyn_model.h"

namespace {

constexpr uint16_t kTarget = 9;

class RyncomDbg : public ::testing::Test {
 protected:
  seram_signalPage_t& S = seramSignalPage;

  void SetUp() override {
    timetest::freshDevice();
    comint_testReset();
    comint_testClear();
    ryncom_dbg_testReset();
    tsyn_freeze(true);
    tsyn_setTimestamp(1000);
    seramActiveOffset = SERAM_PAGE_SIZE;  // parameters follow online calibration
    work().RYNCOM_DBG_PID_1 = 0;
    work().RYNCOM_DBG_PID_2 = 0;
    work().RYNCOM_DBG_PING_PID = 0;
    work().RYNCOM_DBG_PING_FREQ = 0;
    S.ryncom_dbg_ping_cnt = 0;
    S.ryncom_dbg_ping_error = 0;
    S.ryncom_dbg_ping_over = 0;
    S.ryncom_dbg_ping_max = 0;
    BC2_testSetPeer(kTarget, true, 0x0205);
  }
  void TearDown() override {
    BC2_testSetPeer(kTarget, false, 0);
    seramActiveOffset = 0;
  }
  static seram_dataPage_t& work() { return seramActivePage(); }

  void ping(uint16_t pid, uint8_t freq) {
    work().RYNCOM_DBG_PING_PID = pid;
    work().RYNCOM_DBG_PING_FREQ = freq;
  }
  // The bounce frames handed to the command layer since the clear.
  static std::vector<ci_msg_t> sent() {
    std::vector<ci_msg_t> out;
    for (uint32_t i = 0; i < comint_testSentCount(); i++) {
      ci_msg_t m;
      if (comint_testSent(i, &m) && ci_get16(&m.cmd) == CI_BOUNCE) out.push_back(m);
    }
    return out;
  }
  static void answer(uint32_t sendTime, uint16_t index, uint16_t round, uint16_t len = 8) {
    uint8_t p[8];
    ci_put32(p, sendTime);
    ci_put16(p + 4, index);
    ci_put16(p + 6, round);
    ryncom_dbg_pingCallBack(p, len);
  }
  static void answer(const ci_msg_t& m) { ryncom_dbg_pingCallBack(m.data, ci_get16(&m.length)); }
};

TEST_F(RyncomDbg, PeerSignalsFollowTheParameters) {
  // Junk in the peer's signals: parameter 0 writes all of them back to 0.
  S.ryncom_dbg_cmdState_1 = 7;
  S.ryncom_remote_ver_1 = 0x1234;
  S.ryncom_cmdRxErr_1 = 99;
  S.ryncom_gw_mlistCnt_mlist_err_1 = 5;
  S.ryncom_dbg_bcRemSeqCnt_2 = 11;
  ryncom_dbg();
  EXPECT_EQ(S.ryncom_version, 0x0205);
  EXPECT_EQ(S.ryncom_dbg_cmdState_1, 0);
  EXPECT_EQ(S.ryncom_remote_ver_1, 0);
  EXPECT_EQ(S.ryncom_cmdRxErr_1, 0);
  EXPECT_EQ(S.ryncom_gw_mlistCnt_mlist_err_1, 0);
  EXPECT_EQ(S.ryncom_dbg_bcRemSeqCnt_2, 0u);

  // A node without channels: the transport fields 0, the version that of its record.
  BC2_testSetPeer(17, false, 0x0204);
  work().RYNCOM_DBG_PID_2 = 17;
  ryncom_dbg();
  EXPECT_EQ(S.ryncom_remote_ver_2, 0x0204);
  EXPECT_EQ(S.ryncom_dbg_cmdState_2, 0);
  EXPECT_EQ(S.ryncom_cmdTxCnt_2, 0);
  EXPECT_EQ(S.ryncom_remote_ver_1, 0) << "peer 1 still none";

  // The reference page is not what online calibration changes.
  seramActiveOffset = 0;
  seramDataPage.RYNCOM_DBG_PID_2 = 0;
  ryncom_dbg();
  EXPECT_EQ(S.ryncom_remote_ver_2, 0);
  seramActiveOffset = SERAM_PAGE_SIZE;

  // A parameter of 64 or more (the stored row is 16 bits wide) names no node.
  for (uint16_t bad : {64, 0x0111, 0xFFFF}) {
    work().RYNCOM_DBG_PID_2 = bad;
    S.ryncom_remote_ver_2 = 1;
    ryncom_dbg();
    EXPECT_EQ(S.ryncom_remote_ver_2, 0) << bad;
  }
  BC2_testSetPeer(17, false, 0);
}

TEST_F(RyncomDbg, PingCommandOnTheWire) {
  ping(kTarget, 2);
  tsyn_setTimestamp(0x01020304);
  ryncom_dbg_10ms();
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  const ci_msg_t& m = f[0];
  EXPECT_EQ(ci_get16(&m.dstPid), kTarget);
  EXPECT_EQ(ci_get16(&m.srcPid), app_pid);
  EXPECT_EQ(ci_get32(&m.handleA), ryncom_dbg_pingKey());
  EXPECT_NE(ci_get32(&m.handleA), 0u);
  EXPECT_EQ(comint_resolve_bounce(ci_get32(&m.handleA)), &ryncom_dbg_pingCallBack);
  EXPECT_EQ(ci_get32(&m.handleB), 0u);
  ASSERT_EQ(ci_get16(&m.length), 8);
  const uint8_t want[8] = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};  // send time, index 0, round 0
  EXPECT_EQ(memcmp(m.data, want, 8), 0);

  // The index counts up, and after 100 sends the round does.
  for (int i = 1; i < 99; i++) ryncom_dbg_10ms();
  comint_testClear();
  ryncom_dbg_10ms();
  ryncom_dbg_10ms();
  f = sent();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(ci_get16(f[0].data + 4), 99);
  EXPECT_EQ(ci_get16(f[0].data + 6), 0);
  EXPECT_EQ(ci_get16(f[1].data + 4), 0);
  EXPECT_EQ(ci_get16(f[1].data + 6), 1);
}

TEST_F(RyncomDbg, FrequencyAndTarget) {
  struct Case {
    uint16_t pid;
    uint8_t freq;
    bool connected;
    int calls;
    size_t pings;
  } cases[] = {
      {kTarget, 2, true, 25, 25},  // every call
      {kTarget, 1, true, 9, 0},    // every 10th call ...
      {kTarget, 1, true, 10, 1},   // ... the first on the 10th
      {kTarget, 1, true, 35, 3},
      {kTarget, 0, true, 30, 0},  // other values: no ping
      {kTarget, 3, true, 30, 0},
      {0, 2, true, 30, 0},         // no target
      {kTarget, 2, false, 30, 0},  // a target that went away is not pinged
  };
  for (const Case& c : cases) {
    comint_testClear();
    ryncom_dbg_testReset();
    S.ryncom_dbg_ping_error = 0;
    BC2_testSetPeer(kTarget, c.connected, 0x0205);
    ping(c.pid, c.freq);
    for (int i = 0; i < c.calls; i++) ryncom_dbg_10ms();
    EXPECT_EQ(sent().size(), c.pings) << c.pid << "/" << (int)c.freq << " " << c.calls << " calls";
    EXPECT_EQ(S.ryncom_dbg_ping_error, 0) << "never-sent entries are not lost ones";
  }
}

TEST_F(RyncomDbg, RoundTripsLossesAndBadAnswers) {
  ping(kTarget, 2);
  ryncom_dbg_10ms();  // entry 0 at t=1000
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  tsyn_advance(25);  // answered 2.5 ms later
  answer(f[0]);
  EXPECT_EQ(S.ryncom_dbg_ping_cnt, 1u);
  tsyn_advance(75);
  ryncom_dbg_10ms();  // scan: the answered entry shows its round trip and is freed
  EXPECT_EQ(S.ryncom_dbg_ping_max, 25);
  tsyn_advance(30);
  ryncom_dbg_10ms();  // entry 1 (sent at 1100) is still waiting: its age
  EXPECT_EQ(S.ryncom_dbg_ping_max, 30);
  EXPECT_EQ(S.ryncom_dbg_ping_error, 0);

  // Bad answers: index 100 and a short payload count an error and change nothing; an
  // answer from an earlier round counts as overtaken.
  answer(1000, 100, 0);
  answer(1000, 0xFFFF, 0);
  answer(1000, 1, 0, 7);
  ryncom_dbg_pingCallBack(nullptr, 0);
  EXPECT_EQ(S.ryncom_dbg_ping_error, 4);
  EXPECT_EQ(S.ryncom_dbg_ping_cnt, 1u);
  answer(1100, 1, 5);
  EXPECT_EQ(S.ryncom_dbg_ping_over, 1);
  EXPECT_EQ(S.ryncom_dbg_ping_cnt, 2u);
  tsyn_advance(10);
  ryncom_dbg_10ms();
  EXPECT_EQ(S.ryncom_dbg_ping_max, 40) << "entry 1 still waiting, untouched";

  // A send time later than now is an error and frees the entry.
  answer(tsyn_timestamp() + 5, 1, 0);
  EXPECT_EQ(S.ryncom_dbg_ping_error, 5);
  tsyn_advance(10);
  ryncom_dbg_10ms();
  EXPECT_EQ(S.ryncom_dbg_ping_max, 20) << "entry 2 (sent 20 ticks ago) is the oldest left";
}

TEST_F(RyncomDbg, TimeStampWrapIsNoError) {
  ping(kTarget, 2);
  tsyn_setTimestamp(0xFFFFFFF0u);
  ryncom_dbg_10ms();
  tsyn_setTimestamp(0x10);
  ryncom_dbg_10ms();  // entry 0 waiting across the wrap: age 32
  EXPECT_EQ(S.ryncom_dbg_ping_max, 32);
  answer(sent()[0]);
  EXPECT_EQ(S.ryncom_dbg_ping_error, 0);
  ryncom_dbg_10ms();
  EXPECT_EQ(S.ryncom_dbg_ping_max, 32);
}

TEST_F(RyncomDbg, UnansweredPingsAndLongAges) {
  ping(kTarget, 2);
  for (int i = 0; i < 100; i++) ryncom_dbg_10ms();
  EXPECT_EQ(S.ryncom_dbg_ping_error, 0);
  for (int i = 1; i <= 5; i++) {
    ryncom_dbg_10ms();
    EXPECT_EQ(S.ryncom_dbg_ping_error, i) << "every further send finds its entry waiting";
  }
  // An outstanding ping older than the 16-bit field shows as its limit.
  tsyn_advance(70000);
  ryncom_dbg_10ms();
  EXPECT_EQ(S.ryncom_dbg_ping_max, 0xFFFF);

  // So does a round trip that long (not its low 16 bits).
  ryncom_dbg_testReset();
  ryncom_dbg_10ms();
  tsyn_advance(70000);
  answer(sent().back());
  ryncom_dbg_10ms();
  EXPECT_EQ(S.ryncom_dbg_ping_max, 0xFFFF);
}

}  // namespace
