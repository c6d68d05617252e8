// The ViviDiro client in the test process: against the own node's measurement server
// (frames to the own node are dispatched as "r_Comint" would), and against a peer whose
// answers the test writes (frames to it are collected). The 10 ms round is one call of
// gw_raster(3), gw_meas_monitoring and gw_request_timeout, as the raster task makes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "modules/ryncom/ViviDiro/vividiro_test.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/ryncom.h"
#define MEASTEST_REAL_GW  // this binary links the real client
#include "modules/ryncom/tests/meas_fixture.h"

using namespace meastest;

namespace {

struct Seen {
  std::vector<uint32_t> reads, starts, stops, timeouts;
  std::vector<std::vector<uint8_t>> slots;
  size_t slotLen = 8;
  uint16_t consume = 1;
};
Seen g_a, g_b;

template <Seen* S>
uint16_t onRead(uint32_t st, const void* slot, uintptr_t) {
  S->reads.push_back(st);
  if (slot != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(slot);
    S->slots.emplace_back(p, p + S->slotLen);
  }
  return S->consume;
}
template <Seen* S>
uint16_t onStart(uint32_t st, const void*, uintptr_t) {
  S->starts.push_back(st);
  return 0;
}
template <Seen* S>
uint16_t onStop(uint32_t st, const void*, uintptr_t) {
  S->stops.push_back(st);
  return 0;
}
template <Seen* S>
uint16_t onTimeout(uint32_t st, const void*, uintptr_t) {
  S->timeouts.push_back(st);
  return 0;
}
template <Seen* S>
gw_callback_list_t callbacks() {
  return {{{nullptr, 0}, {onRead<S>, 100}, {onStop<S>, 100}, {onStart<S>, 100}, {nullptr, 0}, {onTimeout<S>, 0}}};
}

class ViviDiro : public MeasServer {
 protected:
  void SetUp() override {
    MeasServer::SetUp();
    g_a = Seen{};
    g_b = Seen{};
    meas_man_virtChan_registered();
    meas_man_CanIO_initialized();
    BC2_testSetPeer(kOwn, true, 0x0204);
    ASSERT_EQ(gw_meas_ini(), 1);
    cbA = callbacks<&g_a>();
    cbB = callbacks<&g_b>();
    ha = gw_connect(&cbA);
    hb = gw_connect(&cbB);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    timetest::drainLog();
  }
  void TearDown() override {
    gw_disconnect(ha);
    gw_disconnect(hb);
    MeasServer::TearDown();
  }

  // One 10 ms round; frames to the peer are collected in peerOut.
  void round() {
    tsyn_setTimestamp(tsyn_timestamp() + 100);
    meas_man_copy(3, tsyn_timestamp());
    gw_raster(3);
    gw_meas_monitoring();
    gw_request_timeout();
    for (const ci_msg_t& m : pump()) peerOut.push_back(m);
  }
  void rounds(int n) {
    for (int i = 0; i < n; i++) round();
  }
  // The peer answers every state request collected so far with found (0x0517).
  void peerAnswersState(uint32_t found) {
    for (const ci_msg_t& m : takeCmd(0x0516)) {
      Frame a(0x0517, kPeer, hbOf(m), haOf(m), 4);
      a.u32(0, found);
      for (const ci_msg_t& x : serve(a.m)) peerOut.push_back(x);
    }
  }
  // Rounds in which the peer answers each state request at once.
  void answeringRounds(int n, uint32_t found) {
    for (int i = 0; i < n; i++) {
      round();
      peerAnswersState(found);
    }
  }
  std::vector<ci_msg_t> takeCmd(uint16_t cmd) {
    std::vector<ci_msg_t> r, rest;
    for (const ci_msg_t& m : peerOut) (cmdOf(m) == cmd ? r : rest).push_back(m);
    peerOut = rest;
    return r;
  }
  // Frames of this command handed to comint since the fixture's clear (any destination).
  int sentCount(uint16_t cmd, uint16_t dst) {
    int n = 0;
    ci_msg_t m;
    for (uint32_t i = 0; i < comint_testSentCount(); i++)
      if (comint_testSent(i, &m) == 1 && cmdOf(m) == cmd && dstOf(m) == dst) n++;
    return n;
  }
  magicNumber_t subscribe(gw_handle_t h, uint16_t pid, const std::vector<uint32_t>& words, uint16_t block = 8,
                          uint16_t stoppable = 0, uint16_t raster = 3, uint32_t timeout = 10, uint16_t slots = 0,
                          uint16_t type = 0) {
    return gw_setup_list(h, words.data(), 7, (uint16_t)(4 * words.size()), raster, pid, stoppable, type, 1, slots,
                         block, timeout);
  }
  // A running peer list: the peer answers its 0x0500 with a sink fifo of this node.
  dynkomm_fifo_t* answerCreate(const ci_msg_t& req, uint16_t slotSize, uint16_t latency = 0x1234) {
    uint32_t sink = dynkomm_fifo_reserve(kPeer);
    EXPECT_EQ(dynkomm_fifo_activate(sink, kPeer, 3, 8, slotSize, 0), sink);
    dynkomm_fifo_t* f = nullptr;
    dynkomm_get_fifo(sink, &f);
    Frame a(0x0501, kPeer, 0xAB00CD01u, haOf(req), 6);
    a.u32(0, sink).u16(4, latency);
    for (const ci_msg_t& x : serve(a.m)) peerOut.push_back(x);
    return f;
  }
  static void putSlot(dynkomm_fifo_t* f, uint32_t stamp, uint32_t value) {
    uint8_t* s = dynkomm_write(f);
    ASSERT_NE(s, nullptr);
    ci_put32(s, stamp);
    ci_put32(s + 4, value);
    dynkomm_writedone(f);
  }
  // Starts a list of the online peer, which answers its one request with a sink.
  dynkomm_fifo_t* startPeerList(magicNumber_t a) {
    gw_start_list(a);
    answeringRounds(2, 0);
    auto reqs = takeCmd(0x0500);
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.size() == 1 ? answerCreate(reqs[0], 8) : nullptr;
  }
  // Brings the peer online (NOMEAS) and its started lists to their request.
  void peerOnline() {
    BC2_testSetPeer(kPeer, true, 0x0204);
    answeringRounds(2, 0);
  }

  gw_callback_list_t cbA{}, cbB{};
  gw_handle_t ha = nullptr, hb = nullptr;
  std::vector<ci_msg_t> peerOut;
  std::vector<uint32_t> sig{0xFFFFFFFCu, 0, 0, 0};
};

uint32_t addrOf(const void* field) { return (uint32_t)seramConvertAddr2SeramAddr(field) & 0xFFFFFFu; }

TEST_F(ViviDiro, OwnNodeSignalReachesBothSubscribersOfOneSharedList) {
  seramSignalPage.simu16_1 = 0x1234;
  g_a.slotLen = g_b.slotLen = 6;
  std::vector<uint32_t> w{0xFFFFFFFEu, addrOf(&seramSignalPage.simu16_1), 0, 0};
  magicNumber_t a = subscribe(ha, kOwn, w);
  magicNumber_t b = subscribe(hb, kOwn, w);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(gw_test_listCount(kOwn), 1);
  gw_start_list(a);
  gw_start_list(b);
  rounds(5);
  EXPECT_EQ(gw_test_pidState(kOwn), 0);  // NOMEAS until the list runs
  rounds(20);
  EXPECT_EQ(sentCount(0x0500, kOwn), 1);
  EXPECT_EQ(gw_test_listState(a), 5);
  EXPECT_EQ(g_a.starts, (std::vector<uint32_t>{0}));
  EXPECT_EQ(g_b.starts, (std::vector<uint32_t>{0}));
  ASSERT_FALSE(g_a.slots.empty());
  EXPECT_EQ(ci_get16(g_a.slots.back().data() + 4), 0x1234u);
  EXPECT_FALSE(g_b.slots.empty());
  // A third subscriber joins the running list and hears of it at once.
  Seen before = g_a;
  magicNumber_t c = subscribe(ha, kOwn, w);
  EXPECT_EQ(g_a.starts.size(), before.starts.size() + 1);
  EXPECT_EQ(g_a.starts.back(), 0u);
  gw_kill_list(c);
  gw_kill_list(a);
  EXPECT_EQ(sentCount(0x0502, kOwn), 0);
  gw_kill_list(b);
  EXPECT_EQ(sentCount(0x0502, kOwn), 1);
  EXPECT_EQ(g_b.stops, (std::vector<uint32_t>{0}));
  rounds(5);
  EXPECT_EQ(gw_test_listCount(kOwn), 1);  // removed about 100 ms after the break
  rounds(10);
  EXPECT_EQ(gw_test_listCount(kOwn), 0);
  EXPECT_EQ(meas_man_listCount(3), 0u);
}

TEST_F(ViviDiro, SharingNeedsSmallBlocksAndEqualWords) {
  std::vector<uint32_t> w{0xFFFFFFFCu, 0x100, 0, 0};
  std::vector<uint32_t> other{0xFFFFFFFCu, 0x104, 0, 0};
  subscribe(ha, kPeer, w, 12);
  subscribe(hb, kPeer, w, 12);
  EXPECT_EQ(gw_test_listCount(kPeer), 2);
  subscribe(ha, kPeer, w, 8);
  subscribe(hb, kPeer, other, 8);
  subscribe(hb, kPeer, w, 8, 1);  // stoppable: never shared
  EXPECT_EQ(gw_test_listCount(kPeer), 5);
  subscribe(hb, kPeer, w, 8);
  EXPECT_EQ(gw_test_listCount(kPeer), 5);
}

TEST_F(ViviDiro, PeerRequestTimesOutIsRefusedAndIsRetried) {
  magicNumber_t a = subscribe(ha, kPeer, {0xFFFFFFFCu, 0x100, 0, 0});
  gw_start_list(a);
  EXPECT_EQ(g_a.starts, (std::vector<uint32_t>{8}));  // the peer is not connected yet
  peerOnline();
  auto reqs = takeCmd(0x0500);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(ci_get16(reqs[0].data + 8), 64u);  // default fifo slots of raster 3
  EXPECT_EQ(gw_test_listState(a), 4);
  // No answer: after 1500 ms the retry.
  answeringRounds(148, 0);
  EXPECT_EQ(logCount("timed out, retry"), 0);
  answeringRounds(3, 0);
  EXPECT_EQ(logCount("ViviDiro: Request for measurement on PID 0x9 timed out, retry..."), 1);
  EXPECT_EQ(g_a.starts.back(), 3u);
  // The retry goes out with the next rounds; a refusal (path magic 0) gives status 7.
  answeringRounds(2, 0);
  reqs = takeCmd(0x0500);
  ASSERT_FALSE(reqs.empty());
  Frame refuse(0x0501, kPeer, 0, haOf(reqs.back()), 4);
  serve(refuse.m);
  EXPECT_EQ(g_a.starts.back(), 7u);
  EXPECT_EQ(gw_test_listState(a), 2);
  // A short answer and one from another node are dropped.
  answeringRounds(2, 0);
  reqs = takeCmd(0x0500);
  ASSERT_FALSE(reqs.empty());
  size_t n = g_a.starts.size();
  serve(Frame(0x0501, kPeer, 0, haOf(reqs.back()), 3).m);
  Frame stranger(0x0501, 12, 1, haOf(reqs.back()), 4);
  stranger.u32(0, 0);
  serve(stranger.m);
  EXPECT_EQ(g_a.starts.size(), n);
  EXPECT_EQ(gw_test_listState(a), 4);
}

TEST_F(ViviDiro, OverlongRequestIsRefusedOnceAndNeverRetried) {
  std::vector<uint32_t> w(121, 0x100);
  w[0] = 0xFFFFFFFCu;
  w[119] = 0;
  w[120] = 0;
  magicNumber_t a = subscribe(ha, kPeer, w, 200, 1);
  peerOnline();
  gw_start_list(a);
  answeringRounds(3, 0);
  EXPECT_EQ(g_a.starts, (std::vector<uint32_t>{12}));
  EXPECT_EQ(gw_test_listState(a), 11);
  EXPECT_EQ(logCount("Measlist exceeds length 484 > 480"), 1);
  answeringRounds(50, 0);
  EXPECT_EQ(g_a.starts.size(), 1u);
  EXPECT_TRUE(takeCmd(0x0500).empty());
}

TEST_F(ViviDiro, RunningPeerListDeliversTimesOutAndGoesOffline) {
  g_a.slotLen = 8;
  magicNumber_t a = subscribe(ha, kPeer, {0xFFFFFFFCu, 0x100, 0, 0}, 8, 0, 3, 5);
  peerOnline();
  dynkomm_fifo_t* f = startPeerList(a);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(g_a.starts, (std::vector<uint32_t>{0}));
  putSlot(f, tsyn_timestamp(), 42);
  gw_raster(3);
  ASSERT_EQ(g_a.slots.size(), 1u);
  EXPECT_EQ(ci_get32(g_a.slots[0].data() + 4), 42u);
  // Time-out 5: the 5th call without a slot reports no data.
  g_a.reads.clear();
  for (int i = 0; i < 4; i++) gw_raster(3);
  EXPECT_TRUE(g_a.reads.empty());
  gw_raster(3);
  EXPECT_EQ(g_a.reads, (std::vector<uint32_t>{6}));
  EXPECT_EQ(g_a.timeouts, (std::vector<uint32_t>{6}));
  putSlot(f, tsyn_timestamp(), 43);
  gw_raster(3);
  EXPECT_EQ(g_a.timeouts, (std::vector<uint32_t>{6, 0}));
  // The peer stops answering: offline 1500 ms after its last state request.
  BC2_testSetPeer(kPeer, false, 0x0204);
  g_a.reads.clear();
  g_a.consume = 1;
  for (int i = 0; i < 170 && gw_test_pidState(kPeer) != 2; i++) {
    putSlot(f, tsyn_timestamp(), 44);  // keeps the data time-out quiet
    gw_raster(3);
    gw_meas_monitoring();
    gw_request_timeout();
    pump();
  }
  EXPECT_EQ(gw_test_pidState(kPeer), 2);
  EXPECT_EQ(g_a.starts.back(), 11u);
  EXPECT_EQ(gw_test_listState(a), 9);
  g_a.reads.clear();
  gw_raster(3);
  gw_raster(3);
  EXPECT_EQ(g_a.reads, (std::vector<uint32_t>{8}));
  EXPECT_EQ(gw_pid_offline(kPeer), 1);
  EXPECT_EQ(gw_pid_offline(64), 1);
  EXPECT_EQ(logCount("ViviDiro: PID 0x9 is detected offline"), 1);
}

TEST_F(ViviDiro, PeerResetAndUnknownMeasurementsAreHandled) {
  // A peer that reports measurements nobody here asked for is told to drop them.
  BC2_testSetPeer(kPeer, true, 0x0204);
  answeringRounds(3, 1);
  EXPECT_EQ(takeCmd(0x0504).size(), 1u);
  EXPECT_EQ(gw_test_pidState(kPeer), 4);
  EXPECT_EQ(logCount("Kill all meas on client."), 1);
  answeringRounds(20, 0);
  EXPECT_EQ(logCount("ViviDiro: PID 0x9 finished kill all meas, setting up new meas"), 1);
  // A running list whose peer answers NOMEAS for 165 rounds is requested again.
  magicNumber_t a = subscribe(ha, kPeer, {0xFFFFFFFCu, 0x100, 0, 0});
  ASSERT_NE(startPeerList(a), nullptr);
  answeringRounds(160, 0);
  EXPECT_EQ(logCount("reset detected"), 0);
  answeringRounds(10, 0);
  EXPECT_EQ(logCount("ViviDiro: PID 0x9 reset detected, restart measurement."), 1);
  EXPECT_EQ(takeCmd(0x0500).size(), 1u);
}

TEST_F(ViviDiro, FutureSlotOfAnOfflineListRestartsIt) {
  magicNumber_t a = subscribe(ha, kPeer, {0xFFFFFFFCu, 0x100, 0, 0}, 8, 0, 3, 10, 0, 2);
  peerOnline();
  dynkomm_fifo_t* f = startPeerList(a);
  ASSERT_NE(f, nullptr);
  putSlot(f, tsyn_timestamp() + 1500, 1);
  gw_raster(3);
  EXPECT_TRUE(g_a.slots.empty());
  EXPECT_EQ(gw_test_listBlocked(a), 1);
  gw_meas_monitoring();
  for (const ci_msg_t& m : pump()) peerOut.push_back(m);
  EXPECT_EQ(logCount("gw_meas_monitoring(): restart block because of timestamp error PID 0x09"), 1);
  EXPECT_EQ(takeCmd(0x0502).size(), 1u);
  // Broken and, the peer answering NOMEAS, requested again in the same round.
  EXPECT_EQ(takeCmd(0x0500).size(), 1u);
  EXPECT_EQ(gw_test_listState(a), 4);
  EXPECT_EQ(gw_test_listBlocked(a), 0);
}

TEST_F(ViviDiro, SpeedChangesOnlyStoppableRunningLists) {
  magicNumber_t shared = subscribe(ha, kPeer, {0xFFFFFFFCu, 0x100, 0, 0});
  magicNumber_t own = subscribe(hb, kPeer, {0xFFFFFFFCu, 0x104, 0, 0}, 8, 1);
  peerOnline();
  gw_start_list(shared);
  gw_start_list(own);
  answeringRounds(2, 0);
  auto reqs = takeCmd(0x0500);
  ASSERT_EQ(reqs.size(), 2u);
  for (const ci_msg_t& r : reqs) answerCreate(r, 8);
  EXPECT_EQ(gw_test_listState(own), 5);
  EXPECT_EQ(gw_list_speed(ha, shared, 4), 0);
  EXPECT_EQ(gw_list_speed(nullptr, own, 4), 0);
  EXPECT_EQ(gw_list_speed(hb, own, 4), 1);
  for (const ci_msg_t& m : pump()) peerOut.push_back(m);
  auto speed = takeCmd(0x0503);
  ASSERT_EQ(speed.size(), 1u);
  EXPECT_EQ(ci_get16(speed[0].data), 4u);
  EXPECT_EQ(hbOf(speed[0]), 0xAB00CD01u);
}

TEST_F(ViviDiro, StopEndsDeliveryAndAsksMeasuringPeersToDrop) {
  magicNumber_t a = subscribe(ha, kPeer, {0xFFFFFFFCu, 0x100, 0, 0});
  peerOnline();
  dynkomm_fifo_t* f = startPeerList(a);
  ASSERT_NE(f, nullptr);
  answeringRounds(20, 1);
  EXPECT_EQ(gw_test_pidState(kPeer), 1);
  // The shell's view of the nodes.
  testing::internal::CaptureStdout();
  gw_print_pidstate();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("PID: 9 [0x9] online -- measure is running\n"), std::string::npos) << out;
  uint16_t dbg[19];
  EXPECT_EQ(gw_debugoutPID(kPeer, dbg), 1);
  EXPECT_EQ(dbg[0], 1u);
  EXPECT_EQ(gw_debugoutPID(kPeer, nullptr), 0);
  takeCmd(0x0504);
  gw_stop();
  pump();
  EXPECT_EQ(sentCount(0x0504, kPeer), 1);
  g_a.reads.clear();
  putSlot(f, tsyn_timestamp(), 5);
  gw_raster(3);
  EXPECT_TRUE(g_a.reads.empty());
}

TEST_F(ViviDiro, ByNameListToAnOlderPeerIsSentWithOneName) {
  const char names[] = "alpha\0beta\0gamma";
  magicNumber_t a = gw_setup_list_measByName(ha, "NUVIK_WOX", names, 1, sizeof names, 3, 3, 0, 0, 1, 0, 10);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(pidByDevicename("nothing"), 0u);
  EXPECT_EQ(logCount("pidByDevicename(): device nothing unknown!, pid 0 set"), 1);
  BC2_testSetPeer(0x26, true, 0x0203);
  gw_start_list(a);
  for (int i = 0; i < 3; i++) {
    round();
    for (const ci_msg_t& m : takeCmd(0x0516)) {
      Frame r(0x0517, 0x26, hbOf(m), haOf(m), 4);
      r.u32(0, 0);
      serve(r.m);
    }
  }
  EXPECT_EQ(logCount("ignoring 2 channels"), 1);
  auto reqs = takeCmd(0x0510);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(ci_get16(reqs[0].data + 6), 1u);  // one name
}

}  // namespace

namespace {

TEST_F(ViviDiro, AtMostTwentyListsOfANodeStartPerRound) {
  for (uint32_t i = 0; i < 25; i++) {
    magicNumber_t m = subscribe(ha, kPeer, {0xFFFFFFFCu, 0x100 + 4 * i, 0, 0}, 8, 1);
    gw_start_list(m);
  }
  BC2_testSetPeer(kPeer, true, 0x0204);
  round();
  peerAnswersState(0);
  round();
  EXPECT_EQ(takeCmd(0x0500).size(), 20u);
  round();
  EXPECT_EQ(takeCmd(0x0500).size(), 5u);
}

TEST_F(ViviDiro, DivisorAskedForBeforeTheListRunsIsSentOnceItRuns) {
  magicNumber_t a = subscribe(ha, kPeer, {0xFFFFFFFCu, 0x100, 0, 0}, 8, 1);
  peerOnline();
  gw_start_list(a);
  answeringRounds(2, 0);
  auto reqs = takeCmd(0x0500);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(gw_list_speed(ha, a, 5), 0);  // requested, not yet running
  dynkomm_fifo_t* f = answerCreate(reqs[0], 8);
  ASSERT_NE(f, nullptr);
  gw_raster(3);
  for (const ci_msg_t& m : pump()) peerOut.push_back(m);
  EXPECT_EQ(logCount("gw_raster: PID 0x9 correcting divisor to 5"), 1);
  auto speed = takeCmd(0x0503);
  ASSERT_EQ(speed.size(), 1u);
  EXPECT_EQ(ci_get16(speed[0].data), 5u);
  gw_raster(3);  // taken as confirmed: sent once
  for (const ci_msg_t& m : pump()) peerOut.push_back(m);
  EXPECT_TRUE(takeCmd(0x0503).empty());
}

}  // namespace

namespace {

TEST_F(ViviDiro, SlotOfASharedListIsConsumedWhenEitherSubscriberTakesIt) {
  magicNumber_t a = subscribe(ha, kPeer, {0xFFFFFFFCu, 0x100, 0, 0});
  ASSERT_NE(subscribe(hb, kPeer, {0xFFFFFFFCu, 0x100, 0, 0}), 0u);
  peerOnline();
  dynkomm_fifo_t* f = startPeerList(a);
  ASSERT_NE(f, nullptr);
  struct Case {
    uint16_t a, b;
    size_t slotsAtA;  // after two calls with one slot waiting
  } cases[] = {{0, 0, 2}, {0, 1, 1}, {1, 0, 1}};
  for (const Case& c : cases) {
    while (dynkomm_read(f) != nullptr) dynkomm_readdone(f);
    g_a.slots.clear();
    g_a.consume = c.a;
    g_b.consume = c.b;
    putSlot(f, tsyn_timestamp(), 9);
    gw_raster(3);
    gw_raster(3);
    EXPECT_EQ(g_a.slots.size(), c.slotsAtA) << c.a << c.b;
  }
}

}  // namespace
