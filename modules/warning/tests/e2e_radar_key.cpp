// The seed/key exchange of the real program (simulation off) against a radar played by
// the test on the simulated bus: requests, the key of a seed under the configured
// secret, silence while data flow, and no seed or key in the system log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/warning/warning.h"
#include "platform/kernel/canbus.h"
#include "platform/testsupport/wox_proc.h"

namespace {

struct Radar {
  canbus_t* bus = canbusAttach();
  canbus_reader_t r{};
  uint64_t token = canbusNewToken();
  Radar() {
    if (bus) canbusReaderInit(&r, bus, token);
  }
  ~Radar() {
    if (bus) canbusDetach(bus);
  }
  // The next frame of node 1 with this identifier within ms; false on time-out.
  bool next(uint32_t id, canbus_frame_t* out, int ms) {
    for (int waited = 0; waited < ms; waited += 20)
      while (canbusRecv(&r, out, 20ull * 1000 * 1000) == 1)
        if (out->node == 1 && out->id == id) return true;
    return false;
  }
  void send(uint32_t id, std::vector<uint8_t> d) {
    canbus_frame_t f;
    memset(&f, 0, sizeof f);
    f.node = 1;
    f.id = id;
    f.len = (uint8_t)d.size();
    f.dlc = f.len;
    memcpy(f.data, d.data(), d.size());
    f.sender = token;
    canbusSend(bus, &f);
  }
};

uint32_t be32(const uint8_t* d) { return (uint32_t)d[0] << 24 | (uint32_t)d[1] << 16 | (uint32_t)d[2] << 8 | d[3]; }

TEST(RadarKeyE2E, SeedIsAnsweredWithTheKeyOfTheConfiguredSecretAndNeverLogged) {
  WoxProc p;
  p.setEnv("WOX_RADAR_KEY_SECRET", "00112233445566778899");
  ASSERT_TRUE(p.start());
  Radar radar;
  ASSERT_NE(radar.bus, nullptr);
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  canbus_frame_t f;
  ASSERT_TRUE(radar.next(0x301, &f, 5000));
  ASSERT_EQ(f.len, 4);
  EXPECT_EQ(be32(f.data), 0u);  // a request
  uint64_t t0 = f.timeNs;
  ASSERT_TRUE(radar.next(0x301, &f, 5000));
  EXPECT_EQ(be32(f.data), 0u);
  EXPECT_GT(f.timeNs - t0, 50ull * 1000 * 1000);  // ten cycles apart, not every cycle

  const uint32_t seed = 0xC0FFEE42;
  radar.send(0x300, {0xC0, 0xFF, 0xEE, 0x42});
  const uint8_t secret[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  const uint32_t key = Zorvane_keyOf(secret, sizeof secret, seed);
  int keys = 0;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(radar.next(0x301, &f, 5000));
    if (be32(f.data) == key) keys++;
  }
  EXPECT_EQ(keys, 3);

  // Unlocked: bursts every 50 ms; while they come nothing is sent on 0x301.
  for (int i = 0; i < 10; i++) {
    radar.send(0x3D3, std::vector<uint8_t>(8, 0));
    radar.send(0x3D7, std::vector<uint8_t>(8, 0xFF));
    while (canbusRecv(&radar.r, &f, 0) == 1) {
    }
    usleep(50000);
  }
  // Drain what went out before the data arrived, then watch while data still flow.
  for (int i = 0; i < 5; i++) {
    radar.send(0x3D3, std::vector<uint8_t>(8, 0));
    radar.send(0x3D7, std::vector<uint8_t>(8, 0xFF));
    EXPECT_FALSE(radar.next(0x301, &f, 40));
  }
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  char hexKey[16], hexSeed[16];
  snprintf(hexKey, sizeof hexKey, "%08X", key);
  snprintf(hexSeed, sizeof hexSeed, "%08X", seed);
  for (const WoxLogLine& l : p.log()) {
    std::string t = l.text;
    for (char& c : t) c = (char)toupper((unsigned char)c);
    EXPECT_EQ(t.find(hexKey), std::string::npos) << l.text;
    EXPECT_EQ(t.find(hexSeed), std::string::npos) << l.text;
    EXPECT_EQ(t.find("00112233445566778899"), std::string::npos) << l.text;
  }
  EXPECT_GT(p.log().size(), 10u);
}

}  // namespace
