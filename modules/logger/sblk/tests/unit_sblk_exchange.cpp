// Version and lap-stack information exchange: frames handed to the handlers, frames
// captured at the command layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/logger/sb_lapstack.h"
#include "modules/logger/sblk.h"
#include "modules/logger/sblk/sb_state.h"
#include "modules/logger/tests/logger_test_env.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint_test.h"

namespace {

constexpr uint16_t kOwn = 5;

// The length field takes len as given while the copy stops at CI_MAX_PAYLOAD, so a test can
// announce 0xFFFF bytes without overrunning the frame. With a null payload the data stays zero.
ci_msg_t frame(uint16_t cmd, uint16_t src, const void* payload, uint16_t len) {
  ci_msg_t m{};
  ci_put16(&m.length, len);
  ci_put16(&m.srcPid, src);
  ci_put16(&m.dstPid, kOwn);
  ci_put16(&m.cmd, cmd);
  if (payload) memcpy(m.data, payload, len < CI_MAX_PAYLOAD ? len : CI_MAX_PAYLOAD);
  return m;
}

// Pads the text with zeros to a full payload first, so len may exceed the text, as the default of
// 32 mostly does, and frame() still reads inside p.
void reply(uint16_t src, const std::string& text, uint16_t len = 32) {
  uint8_t p[CI_MAX_PAYLOAD] = {};
  memcpy(p, text.data(), text.size() < sizeof p ? text.size() : sizeof p);
  ci_msg_t m = frame(0x0F01, src, p, len);
  ci_get_version_info_reply(&m);
}

// Copies the captured frames without removing them, so counts add up within a test until
// comint_testClear() is called.
std::vector<ci_msg_t> sent() {
  std::vector<ci_msg_t> out;
  for (uint32_t i = 0; i < comint_testSentCount(); i++) {
    ci_msg_t m{};
    if (comint_testSent(i, &m)) out.push_back(m);
  }
  return out;
}

std::string slotText(int page, int i) {
  const char* p = reinterpret_cast<const char*>(sb_static_page(page) + SB_PAGE_VERS_OFF + SB_VERS_LEN * i);
  return std::string(p, strnlen(p, SB_VERS_LEN));
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    loggertest::freshStart();
    app_pid = kOwn;
    cfg_system.lapStackCtrlPID = 0xFFFF;
    // The second argument is a mask of the other connected nodes, with PID p at bit p - 1; zero
    // means there are none.
    sb_testSetConnected(1, 0);
    comint_testClear();
    sblk_testReset();
    comint_testClear();
  }
  void TearDown() override {
    sb_testSetConnected(0, 0);
    cfg_system.lapStackCtrlPID = 0xFFFF;
  }
};

// The table grows from 30 to 12, 30 and then to 12, 20, 30. The last two insertions move node 30
// up, and its text has to move with it in both pages, because slot i belongs to versTable[i].
TEST_F(Exchange, RepliesAreKeptInAscendingOrderInBothPages) {
  reply(30, "node thirty");
  reply(12, "node twelve");
  reply(20, "node twenty");
  const uint16_t want[3] = {12, 20, 30};
  const char* texts[3] = {"node twelve", "node twenty", "node thirty"};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(tSB_static.versTable[i], want[i]);
    for (int pg = 0; pg < 2; pg++) EXPECT_EQ(slotText(pg, i), texts[i]) << pg << " " << i;
  }
  EXPECT_EQ(tSB_static.versTable[3], 0xFFFF);
  // A second reply of a stored node replaces its text in place.
  reply(20, "twenty again");
  EXPECT_EQ(slotText(1, 1), "twenty again");
  EXPECT_EQ(tSB_static.versTable[2], 30);
}

// Nodes 10 to 19 fill the table. Node 3 would sort in front of them, so storing it would shift the
// entries; its answer shows just as bit 2 (PID - 1) of versAnswered.
TEST_F(Exchange, AnEleventhNodeCountsAsAnsweredWithoutBeingStored) {
  for (uint16_t p = 10; p < 20; p++) reply(p, "n" + std::to_string(p));
  reply(3, "eleventh");
  EXPECT_NE(tSB_static.versAnswered & (1ull << 2), 0u);
  for (int i = 0; i < SB_VERS_SLOTS; i++) {
    EXPECT_EQ(tSB_static.versTable[i], 10 + i);
    EXPECT_EQ(slotText(0, i), "n" + std::to_string(10 + i));
  }
}

// The payload is full of 'A' whatever the length says, so the stored text shows how many bytes
// were taken: 1 gives "A", 31 fits whole, and larger lengths are cut to 31.
TEST_F(Exchange, ReplyLengthsFromTheNetworkAreBounded) {
  struct Case {
    uint16_t len;
    std::string want;
  } cases[] = {
      {0, ""},
      {1, "A"},
      {31, std::string(31, 'A')},
      {32, std::string(31, 'A')},  // always terminated
      {492, std::string(31, 'A')},
      {0xFFFF, std::string(31, 'A')},
  };
  uint16_t node = 10;
  for (const Case& c : cases) {
    reply(node, std::string(CI_MAX_PAYLOAD, 'A'), c.len);
    int i = 0;
    while (i < SB_VERS_SLOTS && tSB_static.versTable[i] != node) i++;
    ASSERT_LT(i, SB_VERS_SLOTS) << c.len;
    EXPECT_EQ(slotText(0, i), c.want) << c.len;
    EXPECT_EQ(sb_static_page(0)[SB_PAGE_VERS_OFF + SB_VERS_LEN * i + 31], 0) << c.len;
    node++;
  }
}

TEST_F(Exchange, OwnVersionTextCarriesThePositionTag) {
  const std::string epk = seramGetEPKPtr();
  struct Case {
    uint16_t own;
    std::string want;
  } cases[] = {{42, "RL " + epk}, {12, epk}, {40, "FL " + epk}, {47, "GB " + epk}, {39, epk}};
  for (const Case& c : cases) {
    // The reply's sender PID follows app_pid at the time of the request. The frame still names
    // kOwn as destination, which does not stop the handler from answering.
    app_pid = c.own;
    comint_testClear();
    ci_msg_t m = frame(0x0F00, 3, "\0\0\0\0", 4);
    ci_get_version_info_req(&m);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u) << c.own;
    EXPECT_EQ(ci_get16(&out[0].cmd), 0x0F01);
    EXPECT_EQ(ci_get16(&out[0].dstPid), 3);
    EXPECT_EQ(ci_get16(&out[0].srcPid), c.own);
    EXPECT_EQ(ci_get16(&out[0].length), 32);
    // Tag and text share 31 characters, so "RL " leaves room for 28 of the EPK text. The
    // comparison below covers 32 bytes, so the padding must be zero too.
    std::string want = c.want.substr(0, 31);
    std::vector<uint8_t> payload(out[0].data, out[0].data + 32), expect(32, 0);
    memcpy(expect.data(), want.data(), want.size());
    EXPECT_EQ(payload, expect) << c.own;
  }
}

// Bit 0 of sb_static_status means that versions are outstanding. A check asks the connected nodes
// that have not answered, so the running total of sent frames goes 2, 4, then 5 once node 7 has
// replied, and 6 after three checks in fast mode.
TEST_F(Exchange, ConnectedNodesAreAskedUntilTheyAnswer) {
  // Nobody else connected: nothing outstanding at the first check.
  sb_static_status.fetch_or(1u);
  sb_check_vers_info();
  EXPECT_EQ(sb_static_status.load() & 1u, 0u);
  EXPECT_EQ(sent().size(), 0u);

  sb_testSetConnected(1, (1ull << 6) | (1ull << 8));  // PIDs 7 and 9
  sb_check_vers_info();
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(ci_get16(&out[0].dstPid), 7);
  EXPECT_EQ(ci_get16(&out[1].dstPid), 9);
  EXPECT_EQ(ci_get16(&out[0].cmd), 0x0F00);
  EXPECT_EQ(ci_get16(&out[0].length), 4);
  EXPECT_EQ(sb_static_status.load() & 1u, 1u);

  // Outside fast mode every check asks again.
  sb_check_vers_info();
  EXPECT_EQ(sent().size(), 4u);
  reply(7, "seven");
  EXPECT_EQ(sb_static_status.load() & 1u, 1u);  // 9 still outstanding
  sb_check_vers_info();
  EXPECT_EQ(sent().size(), 5u);

  // In fast mode only once per phase.
  sblk_task_fast.store(1);
  sb_check_vers_info();
  sb_check_vers_info();
  sb_check_vers_info();
  EXPECT_EQ(sent().size(), 6u);
  sblk_task_fast.store(0);
  // The last missing answer clears the bit by itself, before another check runs.
  reply(9, "nine");
  EXPECT_EQ(sb_static_status.load() & 1u, 0u);
  sb_check_vers_info();
  EXPECT_EQ(sent().size(), 6u);
  EXPECT_EQ(sb_static_status.load() & 1u, 0u);
}

// The controller PID must be set before the lap trigger: with a controller configured the trigger
// starts a wait, shown by bit 1 of sb_static_status, and the tests here begin with that wait open.
class LapStackInfo : public Exchange {
 protected:
  void SetUp() override {
    Exchange::SetUp();
    cfg_system.lapStackCtrlPID = 33;
    sblk_testReset();
    sblk_task_laptrigger(7, 0, 123456, 9876);
  }
  tLapStack stack() {
    tLapStack s{};
    sb_lapstack_snapshot(&s);
    return s;
  }
};

// The length selects the form. With 2 or 4 bytes the first two count in 1/64, so 0x0140 = 320
// gives 5.0 and 0xAA, 0xBB are ignored; 16 bytes carry a float. Lengths 0 and 1 hold no value and
// leave the wait open.
TEST_F(LapStackInfo, ValueFormsAndLengths) {
  uint8_t be16[16] = {0, 0, 0, 0, 0x40, 0xA0, 0, 0};  // 5.0f big-endian at bytes 4-7
  uint8_t be16b[16] = {0, 0, 0, 0, 0xC1, 0x48, 0, 0};  // -12.5f
  uint8_t shortForm[4] = {0x01, 0x40, 0xAA, 0xBB};     // 320/64
  struct Case {
    const uint8_t* p;
    uint16_t len;
    bool used;
    float want;
  } cases[] = {
      {shortForm, 2, true, 5.0f},  {shortForm, 4, true, 5.0f}, {be16, 16, true, 5.0f},
      {be16b, 16, true, -12.5f},   {shortForm, 1, false, 0},   {shortForm, 0, false, 0},
  };
  for (const Case& c : cases) {
    // Repeated per case, since a used frame completes the lap and ends the wait that the next case
    // needs.
    SetUp();
    EXPECT_EQ(sb_static_status.load() & 2u, 2u);
    ci_msg_t m = frame(0x0F04, 33, c.p, c.len);
    ci_get_lapstack_info(&m);
    tLapStack s = stack();
    EXPECT_EQ(s.completed, c.used ? 1 : 0) << c.len;
    EXPECT_EQ(sb_static_status.load() & 2u, c.used ? 0u : 2u) << c.len;
    if (c.used) {
      EXPECT_FLOAT_EQ(tSB_static.lapValue, c.want) << c.len;
    }
  }
}

TEST_F(LapStackInfo, FramesFromOtherNodesAndAfterPowerDownAddNothing) {
  uint8_t p[2] = {0x01, 0x40};
  ci_msg_t other = frame(0x0F04, 34, p, 2);
  ci_get_lapstack_info(&other);
  EXPECT_EQ(stack().completed, 0);
  EXPECT_EQ(sb_static_status.load() & 2u, 2u);

  sblk_power_down();
  ci_msg_t m = frame(0x0F04, 33, p, 2);
  ci_get_lapstack_info(&m);
  EXPECT_EQ(stack().completed, 0);
  EXPECT_EQ(sb_static_status.load() & 2u, 0u);
}

TEST(LapStackInfoNoController, FramesAreIgnoredAndTheLapTriggerDoesNotWait) {
  loggertest::freshStart();
  app_pid = kOwn;
  cfg_system.lapStackCtrlPID = 0xFFFF;
  sblk_testReset();
  sblk_task_laptrigger(3, 0, 1000, 500);
  EXPECT_EQ(sb_static_status.load() & 2u, 0u);
  uint8_t p[2] = {0x01, 0x40};
  ci_msg_t m = frame(0x0F04, 33, p, 2);
  ci_get_lapstack_info(&m);
  tLapStack s{};
  sb_lapstack_snapshot(&s);
  EXPECT_EQ(s.completed, 0);
  // Own PID as controller counts as none.
  cfg_system.lapStackCtrlPID = kOwn;
  sblk_testReset();
  sblk_task_laptrigger(3, 0, 1000, 500);
  EXPECT_EQ(sb_static_status.load() & 2u, 0u);
  // A plain TEST has no TearDown, so the shared configuration is put back here.
  cfg_system.lapStackCtrlPID = 0xFFFF;
}

}  // namespace
