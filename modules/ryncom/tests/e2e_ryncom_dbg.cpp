// The diagnosis signals and the command ping of the real program against the test peer
// P in a test network, read and set over XCP from inside the program's namespace.
#include <arpa/inet.h>
#include <sys/socket.h>

#include "modules/ryncom/tests/e2e_net.h"
#include "modules/ryncom/tests/xcp_label.h"

using namespace e2enet;

namespace {

constexpr uint16_t kXcpPort = 5555;  // the namespace is the test's own

uint32_t readLabel(xcptest::Master& m, const char* name, uint8_t n) { return xcplabel::read(m, kNode, name, n); }
bool writeLabel(xcptest::Master& m, const char* name, uint32_t v, uint8_t n) {
  return xcplabel::write(m, kNode, name, v, n);
}

class RyncomDbgNet : public Net {};

TEST_F(RyncomDbgNet, PeerCountersAndPingFollowTheParameters) {
  makeNet({"10.0.0.5", "10.0.0.7"});
  if (IsSkipped()) return;
  node_.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(kXcpPort));
  startNode(0);
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.seconds = 30;
  size_t pi = 0;
  ASSERT_GT(startPeer(1, a, &pi), 0);
  int fd = net_->socketIn(0, AF_INET, SOCK_DGRAM);
  if (fd < 0) GTEST_SKIP() << "no socket in the program's namespace";
  xcptest::Master m(fd, ntohl(inet_addr("10.0.0.5")), kXcpPort);
  ASSERT_EQ(m.connect().size(), 8u) << node_.logText();
  // Working page for ECU and XCP: the parameters follow online calibration.
  ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), xcptest::Bytes{0xFF});

  EXPECT_TRUE(woxWaitUntil([&] { return readLabel(m, "ryncom_version", 2) == 0x0205u; }, 5000));
  ASSERT_TRUE(writeLabel(m, "RYNCOM_DBG_PID_1", kPeer, 2));
  EXPECT_TRUE(woxWaitUntil(
      [&] { return readLabel(m, "ryncom_dbg_cmdState_1", 1) == 3 && readLabel(m, "ryncom_dbg_dataState_1", 1) == 3; },
      15000))
      << node_.logText();
  EXPECT_EQ(readLabel(m, "ryncom_remote_ver_1", 2), 0x0205u);
  uint32_t seq = readLabel(m, "ryncom_dbg_bcRemSeqCnt_1", 4);
  EXPECT_TRUE(woxWaitUntil([&] { return readLabel(m, "ryncom_dbg_bcRemSeqCnt_1", 4) >= seq + 3; }, 10000));

  // Ping every 10 ms: P bounces each one.
  uint32_t cnt0 = readLabel(m, "ryncom_dbg_ping_cnt", 4);
  ASSERT_TRUE(writeLabel(m, "RYNCOM_DBG_PING_FREQ", 2, 1));
  ASSERT_TRUE(writeLabel(m, "RYNCOM_DBG_PING_PID", kPeer, 2));
  EXPECT_TRUE(woxWaitUntil([&] { return readLabel(m, "ryncom_dbg_ping_cnt", 4) >= cnt0 + 50; }, 15000))
      << node_.logText();
  EXPECT_LT(readLabel(m, "ryncom_dbg_ping_max", 2), 5000u) << "round trips below half a second";
  // The pings and their answers pass the CI channel (published every 100 ms).
  EXPECT_TRUE(woxWaitUntil(
      [&] { return readLabel(m, "ryncom_cmdTxCnt_1", 2) >= 50 && readLabel(m, "ryncom_cmdRxCnt_1", 2) >= 50; }, 5000));
  ASSERT_TRUE(writeLabel(m, "RYNCOM_DBG_PING_PID", 0, 2));

  // Back at 0: the peer's signals read 0.
  ASSERT_TRUE(writeLabel(m, "RYNCOM_DBG_PID_1", 0, 2));
  EXPECT_TRUE(woxWaitUntil(
      [&] {
        return readLabel(m, "ryncom_dbg_cmdState_1", 1) == 0 && readLabel(m, "ryncom_remote_ver_1", 2) == 0 &&
               readLabel(m, "ryncom_cmdTxCnt_1", 2) == 0 && readLabel(m, "ryncom_dbg_bcRemSeqCnt_1", 4) == 0;
      },
      5000));
  m.cmd({0xEB, 0x83, 0, 0});
}

}  // namespace
