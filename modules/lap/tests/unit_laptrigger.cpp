// Lap-trigger distribution: master broadcasts byte for byte, the receive side, the
// periodic status, the info answer and the lap-control commands with their source check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "modules/lap/lap.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"
#include "platform/board/board.h"
#include "platform/board/tsyn_model.h"
#include "platform/rtos/rtos.h"

namespace {

// The node under test answers to this PID. It is also the source expected in what the node sends
// and the destination put into incoming frames.
constexpr uint16_t kOwn = 0x21;

// Builds an incoming frame from a zeroed message. The two handles differ so that an answer which
// swaps them can be told from one that copies them. A nonzero len only declares the payload
// length, and the caller fills in data itself.
ci_msg_t frame(uint16_t cmd, uint16_t src, uint16_t len = 0) {
  ci_msg_t m{};
  ci_put16(&m.length, len);
  ci_put16(&m.srcPid, src);
  ci_put16(&m.dstPid, kOwn);
  ci_put32(&m.handleA, 0x11223344u);
  ci_put32(&m.handleB, 0x55667788u);
  ci_put16(&m.cmd, cmd);
  return m;
}

class LapTrigger : public ::testing::Test {
 protected:
  // Order matters here. The variable goes before the settings reload, or a PID list left by an
  // earlier test would stay in force, and the log is drained last so that lines logged by the
  // resets do not count in a test.
  void SetUp() override {
    unsetenv("WOX_LAPTRIGGER_ACCEPT_PIDS");
    rtosSettingsReload();
    logtapInit();
    board_reset();
    tsyn_freeze(true);
    tsyn_setTimestamp(1000);
    app_pid = kOwn;
    comint_testReset();
    comint_testClear();
    laptrigger_testReset();
    lapfunc_testReset();
    logtapDrain();
  }
  void TearDown() override {
    unsetenv("WOX_LAPTRIGGER_ACCEPT_PIDS");
    rtosSettingsReload();
  }
  static std::vector<ci_msg_t> sent() {
    std::vector<ci_msg_t> out;
    for (uint32_t i = 0; i < comint_testSentCount(); i++) {
      ci_msg_t m;
      if (comint_testSent(i, &m)) out.push_back(m);
    }
    return out;
  }
  // Takes the header plus the declared payload length, not the whole struct, so a byte comparison
  // covers just what the frame claims to carry.
  static std::vector<uint8_t> bytes(const ci_msg_t& m) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m);
    return std::vector<uint8_t>(p, p + CI_HEADER_LEN + ci_get16(&m.length));
  }
  // The frame is passed by value, so the handler works on a copy and the caller's frame stays as
  // it was built.
  static void serve(ci_msg_t m) { laptrigger_serve_cmd(&m); }
};

// The expected bytes can be followed by hand: 83.456 s is 8345.6 hundredths, rounded to 8346,
// which is 0x209A. Outing or lap arguments 12 and 7 close the frame as 0x000C and 0x0007.
TEST_F(LapTrigger, LapEventIsOneBigEndianFrameToAllNodes) {
  tsyn_setTimestamp(0x01020304u);
  laptrigger_event(12, 7, 83.456f);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // struct.pack(">HHHHIIHHIIIHH", 0, 16, 0x21, 0xFFFE, 0, 0, 0x1200, 0, 0xFFFFFFFF,
  //             0x01020304, 8346, 12, 7)
  const std::vector<uint8_t> want = {0x00, 0x00, 0x00, 0x10, 0x00, 0x21, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x20, 0x9A, 0x00, 0x0C, 0x00, 0x07};
  EXPECT_EQ(bytes(s[0]), want);

  // An update carries flag 0xFFFFFFFD and its own time stamp; init sends nothing.
  tsyn_setTimestamp(500);
  // The capture is not cleared after the first event, so this update becomes frame 1 and the later
  // size of 2 also proves that the init call added nothing.
  laptrigger_update(0, 8, 0.0f);
  laptrigger_init(1, 1, 1.0f);
  s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(ci_get32(s[1].data), 0xFFFFFFFDu);
  EXPECT_EQ(ci_get32(s[1].data + 4), 500u);
  EXPECT_EQ(ci_get32(s[1].data + 8), 0u);
  EXPECT_EQ(ci_get16(s[1].data + 14), 8);
}

TEST_F(LapTrigger, LapTimeHundredthsRoundAndSaturate) {
  struct Case {
    float s;
    uint32_t want;
  } cases[] = {// follows the f32 value: 0.005f is 0.0049999999, 0.025f is 0.0250000004
               {83.456f, 8346},        {83.46499634f, 8346}, {0.005f, 0}, {0.025f, 3}, {-1.0f, 0},
               {__builtin_nanf(""), 0}, {5e9f, 0xFFFFFFFFu},  {__builtin_inff(), 0xFFFFFFFFu}};
  for (const Case& c : cases) EXPECT_EQ(laptrigger_lapTime100(c.s), c.want) << c.s;
}

// The calls build on each other: a rejected frame is recognised by the stamp of the last accepted
// one surviving, so the order of the calls cannot be changed freely. Each rejected frame carries a
// stamp of its own to make a wrong store visible.
TEST_F(LapTrigger, ReceivedSignalStoresTheStampOfEventsAndUpdatesOnly) {
  auto lap = [](uint32_t flag, uint32_t ts, uint16_t len = 16) {
    ci_msg_t m = frame(0x1200, 3, len);
    ci_put32(m.data, flag);
    ci_put32(m.data + 4, ts);
    serve(m);
  };
  lap(0xFFFFFFFF, 1234);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), 1234u);
  lap(0xFFFFFFFE, 55);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), 1234u) << "a periodic status keeps it";
  lap(0xFFFFFFFD, 77);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), 77u);
  lap(0x12345678, 99);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), 77u) << "an unknown flag";
  lap(0xFFFFFFFF, 88, 15);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), 77u) << "a short frame is dropped";
  EXPECT_TRUE(sent().empty());
}

TEST_F(LapTrigger, PeriodicStatusAtMostOncePer5900Units) {
  laptrigger_init(4, 2, 90.0f);
  // The limit lies at 59000 units after the last status sent: from 61000, a difference of 58999 is
  // silent and 59000 sends. Around the wrap, 0xFFFFFFF0 is only 4080 units after 0xFFFFF000, while
  // 0x00010000 is 69632 units after it. The step back to 0x5000 gives a huge unsigned difference
  // and therefore sends.
  struct Step {
    uint32_t now;
    bool sends;
  } steps[] = {
      {1000, true},                 // the first after start always sends
      {1000 + 10000, false},        // 1 s later
      {1000 + 60000, true},         // 6 s after the first
      {1000 + 60000 + 58999, false},
      {1000 + 60000 + 59000, true},
      {0xFFFFF000u, true},          // close before the 32-bit wrap: still limited...
      {0xFFFFFFF0u, false},
      {0x00010000u, true},          // ...and after it (modular difference)
      {0x00005000u, true},          // a time that jumped back sends
  };
  // The count is cumulative and checked after every step, so a missing or surplus status is
  // reported at the time stamp where it happens.
  uint32_t count = 0;
  for (const Step& st : steps) {
    tsyn_setTimestamp(st.now);
    serve(frame(0x1203, 3));
    count += st.sends;
    ASSERT_EQ(comint_testSentCount(), count) << st.now;
  }
  auto s = sent();
  EXPECT_EQ(ci_get16(&s[0].cmd), 0x1200);
  // The request came from node 3, yet the status goes to all nodes rather than back to the
  // requester.
  EXPECT_EQ(ci_get16(&s[0].dstPid), CI_PID_ALL);
  EXPECT_EQ(ci_get32(s[0].data), 0xFFFFFFFEu);
  EXPECT_EQ(ci_get32(s[0].data + 4), 0u);
  EXPECT_EQ(ci_get32(s[0].data + 8), 9000u);
  EXPECT_EQ(ci_get16(s[0].data + 12), 4);
  EXPECT_EQ(ci_get16(s[0].data + 14), 2);
}

TEST_F(LapTrigger, InfoRequestAnsweredOnlyWithAValidMasterRecord) {
  serve(frame(0x1201, 9));
  EXPECT_TRUE(sent().empty()) << "no master record yet";
  tsyn_setTimestamp(777);
  laptrigger_event(5, 3, 61.25f);
  // The event itself broadcasts a frame. It is removed here so that the single frame counted below
  // is the answer to the request.
  comint_testClear();
  serve(frame(0x1201, 9));
  serve(frame(0x1202, 9, 16));  // an answer does nothing
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(ci_get16(&s[0].cmd), 0x1202);
  EXPECT_EQ(ci_get16(&s[0].srcPid), kOwn);
  EXPECT_EQ(ci_get16(&s[0].dstPid), 9);
  // An answer returns the request's handles crossed over: the request had 0x11223344 in A and
  // 0x55667788 in B. Its first data word is 0 instead of an event flag, and the stamp is that of
  // the event, 777.
  EXPECT_EQ(ci_get32(&s[0].handleA), 0x55667788u);
  EXPECT_EQ(ci_get32(&s[0].handleB), 0x11223344u);
  EXPECT_EQ(ci_get16(&s[0].length), 16);
  EXPECT_EQ(ci_get32(s[0].data), 0u);
  EXPECT_EQ(ci_get32(s[0].data + 4), 777u);
  EXPECT_EQ(ci_get32(s[0].data + 8), 6125u);
  EXPECT_EQ(ci_get16(s[0].data + 12), 5);
  EXPECT_EQ(ci_get16(s[0].data + 14), 3);
}

struct Ctl {
  uint16_t cmd;
  const char* call;
  int channel;
  const char* line;
};
// Commands 0x1205 to 0x120B map to channels 0 to 6 in order. Command 0x1204 has no channel, so it
// stays out of the table and is checked separately.
const Ctl kCtl[] = {
    {0x1205, "resetLap", 0, "laptrigger_reset_lap_cmd(): laptrigger: received lap reset request"},
    {0x1206, "resetOut", 1, "laptrigger_reset_out_cmd(): laptrigger: received outing reset request"},
    {0x1207, "resetLapDist", 2, "laptrigger_reset_lapdist_cmd(): laptrigger: received lapdist reset request"},
    {0x1208, "resetBestLapTime", 3,
     "laptrigger_reset_best_laptime_cmd(): laptrigger: received best laptime reset request"},
    {0x1209, "incrOuting", 4, "laptrigger_incr_outing_cmd(): laptrigger: received outing increment request"},
    {0x120A, "incrLap", 5, "laptrigger_incr_lap_cmd(): laptrigger: received lap increment request"},
    {0x120B, "resetSegments", 6, "laptrigger_reset_segments_cmd(): laptrigger: received reset segments request"},
};

TEST_F(LapTrigger, ControlCommandsActOnlyWithALapFunctionAndAlwaysCount) {
  for (const Ctl& c : kCtl) {
    SCOPED_TRACE(c.call);
    serve(frame(c.cmd, 9));
    EXPECT_EQ(lapfunc_testCalls(c.call), 0);
    EXPECT_EQ(lapfunc_ctrl_reqCount(c.channel), 1);
    EXPECT_EQ(logtapCount(logtapDrain(), c.line), 0);
  }
  serve(frame(0x1204, 9));
  EXPECT_EQ(lapfunc_testCalls("checkOutCtr"), 0);

  // The expression yields state 2. From here on the same commands reach the lap function, while
  // the request counts from the first round are kept, which is why 2 is expected below.
  lapfunc_testSetState((1) ? 2 : 0);
  for (const Ctl& c : kCtl) {
    SCOPED_TRACE(c.call);
    serve(frame(c.cmd, 9));
    EXPECT_EQ(lapfunc_testCalls(c.call), 1);
    EXPECT_EQ(lapfunc_ctrl_reqCount(c.channel), 2);
    EXPECT_EQ(logtapCount(logtapDrain(), c.line), 1);
    // Two pending requests are taken one at a time.
    uint8_t p = 9;
    // p starts at 9, a value Get is not expected to deliver, so reading 1, 1 and then 0 shows that
    // each call writes its result and takes one request until none is left.
    lapfunc_ctrl_Get(c.channel, &p);
    EXPECT_EQ(p, 1);
    lapfunc_ctrl_Get(c.channel, &p);
    EXPECT_EQ(p, 1);
    lapfunc_ctrl_Get(c.channel, &p);
    EXPECT_EQ(p, 0);
  }
  serve(frame(0x1204, 9));
  EXPECT_EQ(lapfunc_testCalls("checkOutCtr"), 1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(LapTrigger, AcceptPidsRefusesOtherSourcesBeforeTheHandler) {
  lapfunc_testSetState((1) ? 2 : 0);
  setenv("WOX_LAPTRIGGER_ACCEPT_PIDS", "12, 40", 1);
  rtosSettingsReload();
  serve(frame(0x1205, 13));
  EXPECT_EQ(lapfunc_testCalls("resetLap"), 0);
  EXPECT_EQ(lapfunc_ctrl_reqCount(0), 0) << "a refused frame is not counted";
  ci_msg_t lap = frame(0x1200, 13, 16);
  ci_put32(lap.data, 0xFFFFFFFFu);
  ci_put32(lap.data + 4, 42);
  serve(lap);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), 0u);
  // Two refusals are logged, one for the reset command and one for the lap signal, so the source
  // check covers both kinds of frame.
  EXPECT_EQ(logtapCount(logtapDrain(), "not accepted"), 2);

  serve(frame(0x1205, 12));
  serve(frame(0x1205, 40));
  serve(frame(0x1205, kOwn));  // the own PID always
  EXPECT_EQ(lapfunc_testCalls("resetLap"), 3);
  serve(frame(0x1201, 13));  // info requests are not guarded
  // The first info request finds no master record and stays unanswered. The init supplies one, so
  // the second request from the refused PID 13 is answered and exactly one frame is counted.
  laptrigger_init(1, 1, 1.0f);
  serve(frame(0x1201, 13));
  EXPECT_EQ(comint_testSentCount(), 1u);

  // Anything else than "all" or a clean list is refused and accepts every node.
  for (const char* bad : {"12,", "x", "12;13", "70000", ""}) {
    setenv("WOX_LAPTRIGGER_ACCEPT_PIDS", bad, 1);
    rtosSettingsReload();
    EXPECT_EQ(laptrigger_acceptsPid(13), 1) << bad;
  }
  setenv("WOX_LAPTRIGGER_ACCEPT_PIDS", "all", 1);
  rtosSettingsReload();
  EXPECT_EQ(laptrigger_acceptsPid(13), 1);
}

TEST_F(LapTrigger, SendersAndChannelSend) {
  // The codes stand in the order of the calls below, because the captured frames are compared by
  // index.
  const uint16_t codes[] = {0x1204, 0x1205, 0x1206, 0x1207, 0x1208, 0x1209, 0x120A, 0x120B};
  laptrigger_check_outctr();
  laptrigger_resetlap();
  laptrigger_resetout();
  laptrigger_resetlapdist();
  laptrigger_reset_best_laptime();
  laptrigger_incr_outing();
  laptrigger_incr_lap();
  laptrigger_reset_segments();
  auto s = sent();
  ASSERT_EQ(s.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(ci_get16(&s[i].cmd), codes[i]);
    EXPECT_EQ(ci_get16(&s[i].length), 0);
    EXPECT_EQ(ci_get16(&s[i].srcPid), kOwn);
    EXPECT_EQ(ci_get16(&s[i].dstPid), CI_PID_ALL);
  }
  comint_testClear();
  // The sweep covers both ends of the channel range. Only 0, 1, 2, 3 and 6 send, and -1, 4, 5 and
  // 7 are logged as unknown, although channels 4 and 5 do count received requests.
  for (int ch = -1; ch <= 7; ch++) lapfunc_ctrl_Send(ch);
  s = sent();
  ASSERT_EQ(s.size(), 5u);
  const uint16_t byChannel[] = {0x1205, 0x1206, 0x1207, 0x1208, 0x120B};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(ci_get16(&s[i].cmd), byChannel[i]);
  auto logs = logtapDrain();
  for (int ch : {-1, 4, 5, 7})
    EXPECT_EQ(logtapCount(logs, "lapfunc_ctrl_Send(): unknown channel (" + std::to_string(ch) + ")"), 1);
}

}  // namespace
