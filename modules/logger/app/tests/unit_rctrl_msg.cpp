// The remote-control message layout, command table and the addresses the supervision
// may ping.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "modules/logger/meas_app.h"

namespace {

// Pins the remote-control helpers to literal expectations: the table behind rctrl_command_info,
// the five-byte form that rctrl_encode writes and rctrl_decode reads, and the address filter
// rctrl_peer_supervisable. The tests share no state, so their order does not matter. A decoded
// command points at the table's own entry, which lets the second test compare by pointer.
TEST(RctrlMsg, TheCommandTableKnowsExactlyTheNineCodesAndWhichOnesAreAnswered) {
  const std::map<uint8_t, std::pair<RctrlAction_t, uint8_t>> expected = {
      {0xD1, {RCTRL_FLASH, 1}},    {0xD2, {RCTRL_STATUS_CLR, 0}}, {0xD3, {RCTRL_STATUS_SET, 0}},
      {0xE0, {RCTRL_DESTROY, 1}},  {0xE1, {RCTRL_STOP, 1}},       {0xE2, {RCTRL_TRANSFER, 1}},
      {0xED, {RCTRL_INIT, 0}},     {0xEE, {RCTRL_START, 0}},      {0xEF, {RCTRL_TRANSFER_END, 0}},
  };
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int code = 0; code < 256; code++) {
    const RctrlCommandInfo_t* info = rctrl_command_info((uint8_t)code);
    auto it = expected.find((uint8_t)code);
    if (it == expected.end()) {
      EXPECT_EQ(info, nullptr) << std::hex << code;
      continue;
    }
    ASSERT_NE(info, nullptr) << std::hex << code;
    EXPECT_EQ(info->code, code);
    EXPECT_EQ(info->action, it->second.first) << std::hex << code;
    EXPECT_EQ(info->replies, it->second.second) << std::hex << code;
  }
  EXPECT_STREQ(rctrl_command_info(0xE1)->what, "Korvian connected");
  EXPECT_STREQ(rctrl_command_info(0xEF)->what, "DataTransferMeas disconnected");
}

TEST(RctrlMsg, OnlyFiveByteMessagesDecodeAndTheAddressIsTakenFirstOctetFirst) {
  uint8_t msg[RCTRL_MSG_LEN];
  // The argument is 0x1401A8C0: the first octet sits in the lowest byte and goes onto the wire
  // first.
  rctrl_encode(0xE0, 192u | 168u << 8 | 1u << 16 | 20u << 24, msg);
  const uint8_t wire[RCTRL_MSG_LEN] = {0xE0, 192, 168, 1, 20};
  EXPECT_EQ(memcmp(msg, wire, sizeof wire), 0);
  RctrlCommand_t c{};
  ASSERT_EQ(rctrl_decode(wire, sizeof wire, &c), 0);
  EXPECT_EQ(c.code, 0xE0);
  EXPECT_EQ(c.peer & 0xFFu, 192u);
  EXPECT_EQ(c.peer >> 24, 20u);
  EXPECT_EQ(c.info, rctrl_command_info(0xE0));
  const uint8_t unknown[RCTRL_MSG_LEN] = {0x42, 0, 0, 0, 0};
  // An unknown code is no decoding error: the result is 0 and only info is null, so a caller has
  // to test info before using it.
  ASSERT_EQ(rctrl_decode(unknown, sizeof unknown, &c), 0);
  EXPECT_EQ(c.info, nullptr);
  uint8_t big[16] = {0xE1};
  // The lengths lie on both sides of 5, and a refused one must leave the caller's code unchanged.
  for (long len : {-1L, 0L, 1L, 4L, 6L, 16L}) {
    RctrlCommand_t untouched{0x11, 0x22, nullptr};
    EXPECT_EQ(rctrl_decode(big, len, &untouched), -1) << len;
    EXPECT_EQ(untouched.code, 0x11) << len;
  }
  EXPECT_EQ(rctrl_decode(nullptr, RCTRL_MSG_LEN, &c), -1);
  EXPECT_EQ(rctrl_decode(wire, RCTRL_MSG_LEN, nullptr), -1);
}

TEST(RctrlMsg, NeitherZeroNorTheBroadcastNorAMulticastAddressIsPinged) {
  auto ip = [](unsigned a, unsigned b, unsigned c, unsigned d) { return a | b << 8 | c << 16 | d << 24; };
  const struct {
    uint32_t peer;
    bool pinged;
  } cases[] = {
      {0, false},
      {ip(255, 255, 255, 255), false},
      {ip(224, 0, 0, 1), false},
      {ip(239, 255, 255, 255), false},
      {ip(127, 0, 0, 1), true},
      {ip(10, 1, 2, 3), true},
      {ip(223, 255, 255, 255), true},
      {ip(240, 0, 0, 1), true},
      {ip(0, 0, 0, 1), true},
  };
  for (const auto& c : cases) EXPECT_EQ(rctrl_peer_supervisable(c.peer), c.pinged) << std::hex << c.peer;
}

}  // namespace
