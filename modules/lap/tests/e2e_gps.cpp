// GPS lap timing in the real program: a synthetic circuit (latitude, longitude, speed and
// heading as f32 CAN signals at 10 Hz, written by a Python script as a candump log) is
// replayed on the simulated bus; CAN input decodes it into memory_canin, the lap
// function in GPS mode reads it as gateway inputs, detects the track from
// "cfg:rtracks.xml" and counts one lap per pass of the finish line, read over XCP; the
// system-speed VC follows the replayed wheel speeds (XCP DAQ).
#include <gtest/gtest.h>

#include <cstdio>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "modules/lap/tests/lap_e2e.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;
using namespace lape2e;

namespace {

// An f32 signal of mailbox mb at bit start (Intel layout).
std::string inF32(int ch, int mb, int start) { return canInSig(ch, mb, start, 0x80 | 32); }
// Store input 0 of the GPS module on memory_canin[ch], y = x, stored point radius 15 m.
std::string storeInput(int ch) {
  auto f = [](const char* n, const std::string& v) {
    return "<Field name=\"" + std::string(n) + "\" index=\"0\" value=\"" + v + "\"/>";
  };
  return f("storeAddr", std::to_string(local("memory_canin", 4 * ch))) + f("storeB", "1") + f("storeF", "1") +
         f("storeType", "6") + f("storeRadius", "15");
}
std::string wheel(int i, int ch) {
  char a[16];
  snprintf(a, sizeof a, "%X", local("memory_canin", 4 * ch));
  return "<Gw field=\"wheel\" index=\"" + std::to_string(i) + "\" adr=\"" + a +
         "\" pid=\"0\" mask=\"0\" type=\"UINT32\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/>";
}
std::string mailbox(int mb, int id) {
  return param("CfgMat_CanIn_Mb_CanIntf", mb, 0) + param("CfgMat_CanIn_Mb_CanID", mb, id);
}
// Channels: 0 latitude, 1 longitude (0x100), 2 speed km/h, 3 heading (0x101), 4 store
// button (0x102, f32, not sent), 5 to 8 wheel speeds in m/s (0x103, u16 each). VC 0 is the lap
// function in GPS mode, VC 1 the GPS module, VC 2 the system speed.
const std::string kDescription =
    std::string("<VcData><Param name=\"CfgMat_CanVersion\" value=\"4\"/>") + mailbox(0, 0x100) + mailbox(1, 0x101) +
    mailbox(2, 0x102) + mailbox(3, 0x103) + inF32(0, 0, 0) + inF32(1, 0, 32) + inF32(2, 1, 0) + inF32(3, 1, 32) +
    inF32(4, 2, 0) + canInSig(5, 3, 0, 16) + canInSig(6, 3, 16, 16) + canInSig(7, 3, 32, 16) +
    canInSig(8, 3, 48, 16) + "<Dataset type=\"08\">" +
    "<Gw field=\"trigger\" adr=\"FFFFFF\" pid=\"FF\" mask=\"0\" type=\"UINT32\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" "
    "e=\"0\" f=\"1\"/>" +
    gw("gpsLat", 0, "FLOAT") + gw("gpsLon", 1, "FLOAT") + gw("gpsSpeed", 2, "FLOAT") +
    gw("gpsHeading", 3, "FLOAT") + gw("speed", 2, "FLOAT") +
    field("gpsRadius", "15") + field("trackDetection", "1") + field("trackLen", "100000") + field("distMin", "0") +
    field("mainTrigMin", "1") + field("mainLock", "1000") + field("actLevel", "1") + field("lapSet", "1") +
    field("outSet", "1") + field("bestPl", "1") + "</Dataset>" +
    "<Dataset type=\"17\" outType=\"FLOAT\">" + gw("lat", 0, "FLOAT") + gw("lon", 1, "FLOAT") +
    gw("speed", 2, "FLOAT") + gw("heading", 3, "FLOAT") + field("timeFactor", "1") + storeInput(4) + "</Dataset>" +
    "<Dataset type=\"07\" outType=\"FLOAT\">" + wheel(0, 5) + wheel(1, 6) + wheel(2, 7) + wheel(3, 8) +
    field("limit", "200") + field("tolerance", "10") + field("mode", "0") + field("drive", "1") +
    "</Dataset></VcData>";

// A circle of 300 m around (1.0, 1.0), driven anticlockwise at 216 km/h (5 s a lap),
// fixes at 10 Hz; the finish point is its southernmost point, reached after 3/4 lap.
const char* kCircuit = R"PY(
import math, struct, sys
R, K = 6378137.0, 0.017453292
r = 300.0 / (2 * math.pi)
v = 60.0
laps = float(sys.argv[1])
t0 = 1700000000.0
n = int(laps * 300.0 / v * 10)
for i in range(n + 1):
    th = v * i * 0.1 / r
    e, nn = r * math.cos(th), r * math.sin(th)
    lat = 1.0 + math.degrees(math.asin(nn / R))
    lon = 1.0 + math.degrees(math.asin(e / (R * math.cos(1.0 * K))))
    head = math.degrees(math.atan2(-math.sin(th), math.cos(th))) % 360.0
    t = t0 + i * 0.1
    print("(%.6f) can0 100#%s" % (t, struct.pack('<ff', lat, lon).hex().upper()))
    print("(%.6f) can0 101#%s" % (t, struct.pack('<ff', v * 3.6, head).hex().upper()))
    print("(%.6f) can0 103#%s" % (t, struct.pack('<HHHH', 60, 58, 61, 61).hex().upper()))
)PY";

std::string finishLat() {
  char b[32];
  snprintf(b, sizeof b, "%.7f", 1.0 + (-300.0 / (2 * 3.14159265358979)) / 6378137.0 * 57.29577951308232);
  return b;
}

struct Device : XcpDevice {
  Device() : XcpDevice(kPid) {
    std::string xml = proc.deviceDir() + "/vcdata.xml";
    std::ofstream(xml) << kDescription;
    auto r = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + xml + " " + proc.deviceDir() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string cfg = proc.deviceDir() + "/volumes/cfg";
    std::filesystem::create_directories(cfg);
    std::ofstream(cfg + "/rtracks.xml")
        << "<?xml version=\"1.0\"?>\n<Tracks><BaseTracks version=\"1\" num=\"2\">\n"
        << "<track name=\"Circle\" trackId=\"42\" latitude=\"" << finishLat()
        << "\" longitude=\"1.0\" tracklen=\"300\"/>\n"
        << "<track name=\"Far\" trackId=\"43\" latitude=\"48.0\" longitude=\"11.0\" tracklen=\"4000\"/>\n"
        << "</BaseTracks></Tracks>\n";
  }
};

float asF(uint32_t w) {
  float f;
  memcpy(&f, &w, 4);
  return f;
}

TEST(GpsEndToEnd, ReplayedCircuitDetectsTheTrackAndCountsOneLapPerPass) {
  Device d;
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000)) << d.proc.logText();
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  uint32_t lap0 = 0;
  woxWaitUntil(
      [&] {
        lap0 = upload(m, addr("sb_lapcurr_wox"), 1);
        return lap0 != 0 && lap0 != 0xDEADBEEFu;
      },
      10000);
  ASSERT_NE(lap0, 0xDEADBEEFu);

  std::string py = d.proc.deviceDir() + "/circuit.py", logPath = d.proc.deviceDir() + "/circuit.log";
  std::ofstream(py) << kCircuit;
  auto g = woxRunCommand("python3 " + py + " 2.9 > " + logPath);
  ASSERT_EQ(g.status, 0) << g.out;
  auto r = woxRunCommand(woxBuildPath("tools/canbus/wox-can") + " replay " + logPath + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(d.proc.waitLog("gps_trackdet_task: detected bc only track in range:", 5000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("id:42", 100)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("Best laptime reset, bc detected track has changed.", 5000)) << d.proc.logText();
  uint32_t lap = 0;
  woxWaitUntil(
      [&] {
        lap = upload(m, addr("sb_lapcurr_wox"), 1);
        return lap >= lap0 + 3;
      },
      10000);
  // three passes of the finish line in 2.9 laps from the east point, one lap each
  EXPECT_EQ(lap, lap0 + 3) << d.proc.logText();
  uint32_t last = upload(m, addr("sb_lastlaptime_wox"), 4);  // 1/100 s
  EXPECT_GE(last, 480u);
  EXPECT_LE(last, 520u);
  // The system speed follows the wheels: pair 0/1 (60, 58 m/s) within 10 %: the mean.
  EXPECT_FLOAT_EQ(asF(daqRead(m, 2, 0)), 59.0f);
  EXPECT_EQ(m.cmd({0xFE}), Bytes{0xFF});
}

}  // namespace
