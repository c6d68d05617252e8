// JSON telemetry in-process: the modem texts' conversions into the signals, the cut of
// long datagrams, and the status text (items only with new values, rounding and
// saturation of the lap distance, non-finite values left out, the configuration item,
// never a cut text).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/channels/chan_data.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "modules/ryncom/tele/tele_app.h"
#include "modules/ryncom/tests/tele_test.h"
#include "modules/util/checksum.h"

namespace {

void rx(const std::string& text) { tele_json_receive(text.data(), text.size()); }

// The channel needs setup() before put(): put() delivers through its subscription, and the double
// only returns -1 for an unknown one, which put() ignores, so the value would be lost silently.
std::unique_ptr<ChanData> floatChan(const char* adr) {
  auto ch = teleChan("FLOAT", adr, 38);
  ch->setup(7, 3);
  return ch;
}

// Builds a slot as the client delivers it: a 4-byte time stamp, then the float's bits with the
// high byte first, so 11.5 goes as 41 38 00 00. The read callback runs inside the call, so a
// build() straight after sees the value.
void put(ChanData& ch, float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  uint8_t slot[8] = {0, 0, 0, 1, (uint8_t)(u >> 24), (uint8_t)(u >> 16), (uint8_t)(u >> 8), (uint8_t)u};
  gw_double_deliver(ch.subscription(), GW_ST_OK, slot);
}

// The size may be smaller than the buffer to force a tight fit, but never larger than
// TELE_JSON_TEXT. The returned length must not count the terminator.
std::string build(const tele_config& cfg, bool qfs, uint32_t crc = 0, int size = TELE_JSON_TEXT) {
  char out[TELE_JSON_TEXT];
  int n = tele_json_build(out, size, cfg, qfs, crc);
  EXPECT_EQ((size_t)n, strlen(out));
  return out;
}

}  // namespace

TEST(TeleJson, ModemTextsSetTheSignals) {
  // The expected values show the scaling: "262-01" becomes 262 x 1000 + 1, the cid is read as hex
  // (0x1A2B = 6699), and an rsrp of -95 is stored with 100 added. Values too large stop at the
  // field's limit, and numbers without quotes count too.
  rx("{\"plmn\":\"262-01\",\"cid\":\"1A2B\",\"band\":\"300\",\"cpu_load\":\"12.75\",\"ping\":\"48\",\"rsrp\":\"-95\","
     "\"ethernet_in\":\"70000\",\"ethernet_out\":12,\"serial_in\":\"1\",\"serial_out\":\"2\",\"wan_in\":\"3\","
     "\"wan_out\":\"65535\"}");
  EXPECT_EQ(seramSignalPage.tele_modem_plmn, 262001u);
  EXPECT_EQ(seramSignalPage.tele_modem_cid, 6699u);
  EXPECT_EQ(seramSignalPage.tele_modem_band, 255);
  EXPECT_EQ(seramSignalPage.tele_modem_cpuLoad, 25);
  EXPECT_EQ(seramSignalPage.tele_modem_ping, 10);
  EXPECT_EQ(seramSignalPage.tele_modem_rsrp, 5);
  EXPECT_EQ(seramSignalPage.tele_modem_ethIn, 65535);
  EXPECT_EQ(seramSignalPage.tele_modem_ethOut, 12);
  EXPECT_EQ(seramSignalPage.tele_modem_serIn, 1);
  EXPECT_EQ(seramSignalPage.tele_modem_serOut, 2);
  EXPECT_EQ(seramSignalPage.tele_modem_wanIn, 3);
  EXPECT_EQ(seramSignalPage.tele_modem_wanOut, 65535);
  // With the offset of 100 these would be -140 and 190, so both ends of the signed 8-bit field are
  // reached.
  rx("{\"rsrp\":\"-240\"}");
  EXPECT_EQ(seramSignalPage.tele_modem_rsrp, -128);
  rx("{\"rsrp\":\"90\"}");
  EXPECT_EQ(seramSignalPage.tele_modem_rsrp, 127);

  // Malformed pairs and other keys change nothing.
  for (const char* bad : {"{\"band\":\"abc\"}", "{\"cid\":\"xyz\"}", "{\"plmn\":\"262\"}", "{\"ping\":\"-5\"}",
                          "{\"cpu_load\":\"nan\"}", "{\"speed\":\"7\"}", "{\"band\"", "", "{\"band\":true}",
                          "{\"ethernet_in\":\"12x\"}"}) {
    // The expected values are those left by the first text, so the loop has to follow it. A
    // negative ping is refused, not raised to 0.
    rx(bad);
    EXPECT_EQ(seramSignalPage.tele_modem_band, 255) << bad;
    EXPECT_EQ(seramSignalPage.tele_modem_cid, 6699u) << bad;
    EXPECT_EQ(seramSignalPage.tele_modem_plmn, 262001u) << bad;
    EXPECT_EQ(seramSignalPage.tele_modem_ping, 10) << bad;
    EXPECT_EQ(seramSignalPage.tele_modem_cpuLoad, 25) << bad;
    EXPECT_EQ(seramSignalPage.tele_modem_ethIn, 65535) << bad;
  }

  // A 1500-byte datagram is cut to 1399 bytes: a pair past the cut is not seen.
  std::string head = "{\"pad\":\"";
  std::string tail = "\",\"band\":\"7\"}";
  // Head and padding take 1397 bytes and the closing quote and comma two more, so the band pair
  // starts exactly at offset 1399, the first byte cut off.
  std::string text = head + std::string(1399 - head.size() - 2, 'x') + tail;
  text += std::string(1500 - text.size(), ' ');
  ASSERT_EQ(text.size(), 1500u);
  rx(text);
  EXPECT_EQ(seramSignalPage.tele_modem_band, 255);
  // The same pair in a short text is accepted, which shows that the cut alone kept it out above.
  std::string fits = head + std::string(100, 'x') + tail;
  rx(fits);
  EXPECT_EQ(seramSignalPage.tele_modem_band, 7);
}

TEST(TeleJson, StatusTextHoldsOnlyNewAndFiniteValues) {
  // Equals the 38 in floatChan(), so the double treats the channels as the own node's.
  app_pid = 0x26;
  // The common CRC-32 gives 0xCBF43926 for this string; this variant must not be swapped for it.
  EXPECT_EQ(crc32_bsd("123456789", 9), 0x2DFD2D88u);
  auto lap = floatChan("300"), lat = floatChan("304"), lon = floatChan("308");
  tele_config cfg{};
  cfg.prjCode = 4660;
  cfg.swId = 2;
  cfg.lapDist = lap.get();
  cfg.gpsLat = lat.get();
  cfg.gpsLong = lon.get();
  EXPECT_EQ(build(cfg, false), "{}");
  EXPECT_EQ(build(cfg, true, 305419896), "{\"qfs_ini_crc\":305419896, \"prjcode\":4660, \"sw_id\":2}");
  put(*lap, 1234.4f);
  put(*lat, 48.125f);
  put(*lon, 11.5f);
  EXPECT_EQ(build(cfg, true, 305419896),
            "{\"lapdist\":1234,\"gps_lat\":48.125000,\"gps_long\":11.500000,\"qfs_ini_crc\":305419896, "
            "\"prjcode\":4660, \"sw_id\":2}");
  EXPECT_EQ(build(cfg, false), "{}");  // nothing new
  // 1234.5 is exact in a float and separates rounding halves up from rounding to even. NaN gives 0
  // here, unlike the positions below.
  struct Case {
    float lapdist;
    const char* text;
  } cases[] = {{1234.5f, "{\"lapdist\":1235}"},
               {-3.0f, "{\"lapdist\":0}"},
               {1e12f, "{\"lapdist\":4294967295}"},
               {std::numeric_limits<float>::quiet_NaN(), "{\"lapdist\":0}"}};
  for (const Case& c : cases) {
    // Each build uses up the new value, so every case needs its own delivery.
    put(*lap, c.lapdist);
    EXPECT_EQ(build(cfg, false), c.text) << c.lapdist;
  }
  // Non-finite positions are no JSON: left out.
  put(*lat, std::numeric_limits<float>::infinity());
  put(*lon, 1.0f);
  EXPECT_EQ(build(cfg, false), "{\"gps_long\":1.000000}");
  // An item that does not fit is left out, never cut.
  put(*lap, 7.0f);
  // The configuration item alone is 42 characters, too long for 30 bytes.
  EXPECT_EQ(build(cfg, true, 1, 30), "{\"lapdist\":7}");
  // Three bytes hold just the braces and the terminator.
  EXPECT_EQ(build(cfg, true, 1, 3), "{}");
  tele_config none{};
  EXPECT_EQ(build(none, false), "{}");
}
