// Remote control in process: the request setters' refusal rules and locks, and the
// commands as the command task carries them out (remotectrl_handle), with the 1 ms
// step driven by hand. The queues and the supervision by ping are covered end to end
// through the real program (tools/rctrl/tests).
#include <string>
#include <vector>

#include "modules/apal/led.h"
#include "modules/logger/app/tests/meas_app_env.h"

using namespace storetest;

namespace {

// The setters and command() only leave requests in the flag word; nothing carries them out until
// step() runs. A test can therefore look at a pending request for as long as it likes and then
// call settle() to have it done. command() hands its message straight to remotectrl_handle, on the
// test's own thread.
class Rctrl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(measapptest::setUp(2000000));
    meas_app_resetForTest();
    // Lines logged during the setup must go, because the tests count exact numbers of log lines.
    logtapDrain();
  }
  void TearDown() override { measapptest::tearDown(); }
  static void step(int n = 1) { measapptest::step(n); }
  // Steps until no request is pending.
  static void settle() {
    // The low seven bits hold the pending requests; the running flag lies outside them, so a
    // running measurement still counts as settled. On a timeout the ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_TRUE(waitFor([] {
      step();
      return (meas_app_get_flags() & 0x7Fu) == 0;
    })) << std::hex << meas_app_get_flags();
  }
  // Runs one command as the command task does: the reply byte, or -1 for none.
  static int command(uint8_t code, uint32_t peer = 0) {
    uint8_t msg[RCTRL_MSG_LEN], reply[RCTRL_MSG_LEN];
    rctrl_encode(code, peer, msg);
    // Without a reply the buffer is not read. The reply byte is unsigned, so 0xFF comes back as
    // 255 and cannot be mistaken for the -1 returned here.
    if (!remotectrl_handle(msg, sizeof msg, reply)) return -1;
    // The buffer starts uninitialised, so this also checks that the handler fills the whole reply
    // and not just its first byte.
    for (int i = 1; i < RCTRL_MSG_LEN; i++) EXPECT_EQ(reply[i], 0) << "reply byte " << i;
    return reply[0];
  }
};

// The first octet sits in the lowest byte, which makes the value 0x0302010A.
constexpr uint32_t kPeer = 10u | 1u << 8 | 2u << 16 | 3u << 24;  // 10.1.2.3

TEST_F(Rctrl, EachSetterIsRefusedWhileAnotherRequestIsPendingAndLogsWhy) {
  // A pending stop refuses everything but nothing else; the logged flag word says why.
  ASSERT_EQ(meas_app_remotestop(0), 1);
  EXPECT_EQ(meas_app_get_flags() & 0x7Fu, MEAS_FLAG_STOP);
  // Lambdas without captures convert to plain function pointers, so setters that take a peer fit
  // the same table. No step runs in the loop, so the one stop set above refuses all five.
  struct Case {
    const char* name;
    uint16_t (*set)(void);
    const char* line;  // logged on refusal, or null
  } cases[] = {
      {"start", meas_app_remotestart, "meas_app_remotestart: failed 001"},
      {"init", meas_app_remoteinit, "meas_app_remoteinit: failed 001"},
      {"stop", [] { return meas_app_remotestop(kPeer); }, nullptr},
      {"destroy", [] { return meas_app_remotedestroy(kPeer); }, nullptr},
      {"transfer", meas_app_remoteTransfer, nullptr},
  };
  for (const Case& c : cases) {
    logtapDrain();
    EXPECT_EQ(c.set(), 0) << c.name;
    if (c.line) {
      EXPECT_EQ(logtapCount(logtapDrain(), c.line), 1) << c.name;
    }
  }
  EXPECT_EQ(meas_app_get_remotectrl_lost_ip(), 0u) << "a refused stop stores no address";
  EXPECT_EQ(meas_app_remotestop_busy(), 1);
  // The transfer was refused above and still reads as busy: the pending stop alone is enough.
  EXPECT_EQ(meas_app_remoteTransferBusy(), 1);
  settle();
  EXPECT_EQ(meas_app_remotestop_busy(), 0) << "no file was open";
  EXPECT_EQ(meas_app_remoteTransferBusy(), 0);

  // A start that may be carried out refuses the stop and the transfer only.
  ASSERT_EQ(meas_app_remotestart(), 1);
  // This is what the next refusals depend on: the pending start could be carried out at the next
  // step.
  ASSERT_EQ(meas_app_startreq_condition(), 1);
  EXPECT_EQ(meas_app_remotestop(0), 0);
  EXPECT_EQ(meas_app_remoteTransfer(), 0);
  EXPECT_EQ(meas_app_remotestart(), 0) << "a start is pending";
  EXPECT_EQ(meas_app_remotedestroy(0), 1) << "the destroy replaces the start";
  // Equality over all request bits shows that the start is gone and that a destroy brings its own
  // stop.
  EXPECT_EQ(meas_app_get_flags() & 0x7Fu, MEAS_FLAG_STOP | MEAS_FLAG_DESTROY);
  EXPECT_EQ(meas_app_remotedestroy_busy(), 1);
  settle();
  EXPECT_EQ(meas_app_remotedestroy_busy(), 0);
}

TEST_F(Rctrl, ADestroyFromTheShellLocksTheCreationUntilTheNextStop) {
  ASSERT_EQ(meas_app_remotedestroy(0), 1);
  // Peer 0 stands for the shell. The lock is set by the setter itself, before any step.
  EXPECT_EQ(meas_app_get_remotectrl_remoteinit_lock(), 1);
  settle();
  logtapDrain();
  EXPECT_EQ(meas_app_remoteinit(), 0);
  // The logged flag word is 000, so no request was pending and the lock alone caused the refusal.
  EXPECT_EQ(logtapCount(logtapDrain(), "meas_app_remoteinit: failed 000"), 1);
  ASSERT_EQ(meas_app_remotestop(0), 1);
  EXPECT_EQ(meas_app_get_remotectrl_remoteinit_lock(), 0) << "the stop clears the lock";
  // The lock is already gone, but the stop is still pending and would itself refuse the creation.
  settle();
  EXPECT_EQ(meas_app_remoteinit(), 1);
  EXPECT_EQ(meas_app_get_flags() & MEAS_FLAG_REINIT, MEAS_FLAG_REINIT);

  // A tool's destroy names its address: no lock, the address is kept for supervision.
  // No supervision task runs in this process: the requests are still set, the lost
  // supervision is logged.
  settle();
  logtapDrain();
  ASSERT_EQ(meas_app_remotedestroy(kPeer), 1);
  EXPECT_EQ(meas_app_get_remotectrl_remoteinit_lock(), 0);
  EXPECT_EQ(meas_app_get_remotectrl_lost_ip(), kPeer);
  EXPECT_EQ(logtapCount(logtapDrain(), "meas_app_remotedestroy: Event Send failed"), 1);
  settle();
  EXPECT_EQ(meas_app_remoteinit(), 1) << "the tool's create is accepted";
  EXPECT_EQ(meas_app_get_flags() & MEAS_FLAG_REINIT, MEAS_FLAG_REINIT);
  EXPECT_EQ(logtapCount(logtapDrain(), "meas_app_remoteinit: Event Send failed"), 1);
}

TEST_F(Rctrl, AddressesThatMustNotBePingedAreCarriedOutWithoutSupervision) {
  // The broadcast address, then multicast addresses with first octets 224 and 239, the two ends of
  // that range. The first octet is again the lowest byte.
  const uint32_t bad[] = {0xFFFFFFFFu, 224u | 1u << 24, 239u | 255u << 8 | 255u << 16 | 255u << 24};
  for (uint32_t peer : bad) {
    // The destroy of the previous pass is still pending here and would refuse this pass's stop.
    settle();
    logtapDrain();
    ASSERT_EQ(meas_app_remotestop(peer), 1) << std::hex << peer;
    EXPECT_EQ(meas_app_get_remotectrl_lost_ip(), 0u) << std::hex << peer;
    EXPECT_EQ(logtapCount(logtapDrain(), "is not pinged, no supervision"), 1) << std::hex << peer;
    settle();
    ASSERT_EQ(meas_app_remotedestroy(peer), 1) << std::hex << peer;
    EXPECT_EQ(meas_app_get_remotectrl_lost_ip(), 0u) << std::hex << peer;
    EXPECT_EQ(meas_app_get_remotectrl_remoteinit_lock(), 0) << "a tool's destroy, not the shell's";
  }
}

TEST_F(Rctrl, WithLoggingDisabledEveryCommandIsAnsweredAtOnceAndChangesNoRequest) {
  cfg_system.loggingEnabled = 0;
  EXPECT_EQ(command(0xE0, kPeer), RCTRL_REPLY_DONE);
  EXPECT_EQ(command(0xE1, kPeer), RCTRL_REPLY_DONE);
  EXPECT_EQ(command(0xE2), RCTRL_REPLY_DONE);
  std::vector<LogRecord> log = logtapDrain();
  EXPECT_EQ(logtapCount(log, "remotectrl_listenQueue() Selvik connected"), 1);
  EXPECT_EQ(logtapCount(log, "remotectrl_listenQueue() Korvian connected"), 1);
  EXPECT_EQ(logtapCount(log, "meas_app_remotedatatransfer: nothing to do bc logging inactive."), 1);
  // Compared without a mask, so neither a request nor the running or transfer flag may have been
  // set.
  EXPECT_EQ(meas_app_get_flags(), 0u);
  EXPECT_EQ(meas_app_get_remotectrl_lost_ip(), 0u);
  EXPECT_EQ(command(0xED), -1);
  EXPECT_EQ(command(0xEE), -1);
  EXPECT_EQ(meas_app_get_flags(), 0u);
}

TEST_F(Rctrl, StatusAndFlashCommandsSetTheLoggingStatusBits) {
  cfg_system.loggingEnabled = 0;
  // Bits 24 to 26 start cleared, so the values below come from the commands alone: D1 gives bits
  // 24 and 25, D2 leaves only 24, D3 gives 24 and 26.
  meas_led_clr_status(0x7000000u);
  EXPECT_EQ(command(0xD1), RCTRL_REPLY_DONE);
  EXPECT_EQ(stateCtrl_getState() & 0x7000000u, 0x3000000u);
  EXPECT_EQ(logtapCount(logtapDrain(), "remotectrl_listenQueue() Flash request"), 1);
  EXPECT_EQ(command(0xD2), -1);
  EXPECT_EQ(stateCtrl_getState() & 0x7000000u, 0x1000000u);
  EXPECT_EQ(command(0xD3), -1);
  EXPECT_EQ(stateCtrl_getState() & 0x7000000u, 0x5000000u);
  meas_led_clr_status(0x7000000u);
}

TEST_F(Rctrl, UnknownAndMalformedMessagesGetALogLineAndNoReply) {
  EXPECT_EQ(command(0x42), -1);
  EXPECT_EQ(logtapCount(logtapDrain(), "remotectrl_listenQueue() received unknown command 0x42"), 1);
  // The first byte is a valid command, so only the length can be the reason for rejection. The
  // buffer is as long as the largest length tried.
  uint8_t msg[64] = {0xE0}, reply[RCTRL_MSG_LEN];
  for (long len : {0L, 1L, 4L, 6L, 64L, -1L}) {
    EXPECT_EQ(remotectrl_handle(msg, len, reply), 0) << len;
    EXPECT_EQ(logtapCount(logtapDrain(), "received a command of " + std::to_string(len) + " bytes (5 expected)"), 1)
        << len;
  }
  EXPECT_EQ(meas_app_get_flags(), 0u) << "nothing was carried out";
}

TEST_F(Rctrl, AStopWhileAStartMayBeCarriedOutIsRefusedAHundredTimesAndAnsweredFF) {
  step();  // the time is synchronised
  ASSERT_EQ(meas_app_remotestart(), 1);
  ASSERT_EQ(meas_app_startreq_condition(), 1);
  logtapDrain();
  // All the attempts happen inside this one call. No step can run meanwhile, so the start stays
  // pending and each attempt fails.
  EXPECT_EQ(command(0xE1, kPeer), RCTRL_REPLY_ERROR);
  std::vector<LogRecord> log = logtapDrain();
  // The text ends at the number sign and so matches every attempt; the next check, with the number
  // 100, matches just one.
  EXPECT_EQ(logtapCount(log, "remotectrl_listenQueue() meas_app_remotestop failed #"), 100);
  EXPECT_EQ(logtapCount(log, "remotectrl_listenQueue() meas_app_remotestop failed #100"), 1);
  EXPECT_EQ(meas_app_get_remotectrl_lost_ip(), 0u);
  EXPECT_EQ(command(0xE2), RCTRL_REPLY_ERROR) << "the transfer is refused alike";
}

TEST_F(Rctrl, TheTransferFlagIsSetOnlyWhileRunningAndClearedByItsDisconnect) {
  // The reply is the same whether or not the flag gets set, so only the log line and the flag word
  // tell the two cases apart.
  EXPECT_EQ(command(0xE2), RCTRL_REPLY_DONE);
  EXPECT_EQ(logtapCount(logtapDrain(), "meas_app_remotedatatransfer: nothing to do bc meas app not running."), 1);
  EXPECT_EQ(meas_app_get_flags() & MEAS_FLAG_REMOTEREAD, 0u);
  // The first step synchronises the time, which the start needs before it can be carried out.
  step();
  ASSERT_EQ(meas_app_remotestart(), 1);
  step(2);
  ASSERT_EQ(meas_app_get_flags() & MEAS_FLAG_RUNNING, MEAS_FLAG_RUNNING);
  EXPECT_EQ(command(0xE2), RCTRL_REPLY_DONE);
  EXPECT_EQ(meas_app_get_flags() & MEAS_FLAG_REMOTEREAD, MEAS_FLAG_REMOTEREAD);
  EXPECT_EQ(command(0xEF), -1);
  EXPECT_EQ(meas_app_get_flags() & MEAS_FLAG_REMOTEREAD, 0u);
}

}  // namespace
