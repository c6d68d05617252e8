// The ViviDiro client's test double: own-node lists served from the calibration RAM in their
// raster, other nodes refused.
#include <gtest/gtest.h>

#include <vector>

#include "modules/meas/seram.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "modules/ryncom/ryncom.h"

namespace {

// Records what the callbacks were given, in order of arrival. Slot bytes are copied, since the
// test looks at them after the callback has returned.
struct Seen {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> reads;
  std::vector<uint32_t> starts, stops;
} g_seen;
// The read callback gets a pointer without a length, so the test has to set this before a slot
// arrives.
size_t g_slotLen = 0;

uint16_t onRead(uint32_t st, const void* slot, uintptr_t) {
  const uint8_t* s = (const uint8_t*)slot;
  g_seen.reads.push_back({st, s ? std::vector<uint8_t>(s, s + g_slotLen) : std::vector<uint8_t>{}});
  return 1;
}
uint16_t onStart(uint32_t st, const void*, uintptr_t) {
  g_seen.starts.push_back(st);
  return 1;
}
uint16_t onStop(uint32_t st, const void*, uintptr_t) {
  g_seen.stops.push_back(st);
  return 1;
}
// The position in the table selects the event: read is second, stop third and start fourth, so
// stop comes before start.
const gw_callback_list_t kCb = {{{nullptr, 0}, {onRead, 100}, {onStop, 100}, {onStart, 100}, {nullptr, 0}, {nullptr, 0}}};

uint32_t sig(const void* field) { return (uint32_t)seramConvertAddr2SeramAddr(field) & 0xFFFFFFu; }

TEST(GwClientDouble, OwnNodeListsAreServedInTheirRasterOthersRefused) {
  logtapInit();
  gw_double_reset();
  g_seen = {};
  app_pid = 0x26;
  EXPECT_EQ(gw_connect(nullptr), nullptr);
  gw_handle_t h = gw_connect(&kCb);
  ASSERT_NE(h, nullptr);
  seramSignalPage.simu16_1 = 0x1234;
  seramSignalPage.simu8_1 = 0xAB;
  // Two groups: one u16 and one u8 signal.
  uint32_t req[] = {0xFFFFFFFEu, sig(&seramSignalPage.simu16_1), 0, 0xFFFFFFFFu, sig(&seramSignalPage.simu8_1), 0, 0};
  // PID 0x26 equals app_pid set above, which makes this list the node's own; 0x30 below is another
  // node.
  magicNumber_t own = gw_setup_list(h, req, 1, sizeof req, 3, 0x26, 0, 0, 1, 4, 7, 5);
  magicNumber_t other = gw_setup_list(h, req, 2, sizeof req, 3, 0x30, 0, 0, 1, 4, 7, 5);
  ASSERT_NE(own, 0u);
  // A list of another node still gets a magic. The refusal shows only at the start callback, as
  // status 8 instead of 0.
  ASSERT_NE(other, 0u);
  gw_raster(3);
  EXPECT_TRUE(g_seen.reads.empty());  // not started yet
  gw_start_list(own);
  gw_start_list(other);
  EXPECT_EQ(g_seen.starts, (std::vector<uint32_t>{0, 8}));
  // 4 leading bytes, 2 for the u16 and 1 for the u8.
  g_slotLen = 7;
  gw_raster(2);
  EXPECT_TRUE(g_seen.reads.empty());
  gw_raster(3);
  ASSERT_EQ(g_seen.reads.size(), 1u);
  EXPECT_EQ(g_seen.reads[0].first, 0u);
  const auto& s = g_seen.reads[0].second;
  // The group size 0xFFFFFFFE is -2 as a signed word, and 0x1234 accordingly arrives high byte
  // first.
  EXPECT_EQ(std::vector<uint8_t>(s.begin() + 4, s.end()), (std::vector<uint8_t>{0x12, 0x34, 0xAB}));
  gw_kill_list(own);
  EXPECT_EQ(g_seen.stops, (std::vector<uint32_t>{0}));
  gw_raster(3);
  EXPECT_EQ(g_seen.reads.size(), 1u);
  // Nothing can be delivered to a killed list, yet its setup stays on record, so both setups are
  // still counted.
  EXPECT_EQ(gw_double_deliver(own, 0, nullptr), -1);
  EXPECT_EQ(gw_double_setups().size(), 2u);
  gw_disconnect(h);
  // Disconnecting stops the list that is left; the killed one is not reported a second time.
  EXPECT_EQ(g_seen.stops.size(), 2u);
}

}  // namespace
