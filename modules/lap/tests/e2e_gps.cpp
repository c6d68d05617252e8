// GPS lap timing in the real program: a synthetic circuit (latitude, longitude, speed and
// heading as f32 CAN signals at 10 Hz, written by a Python script as a candump log) is
// replayed on the simulated bus; CAN input decodes it into memory_canin, the lap
// function in GPS mode reads it as gateway inputs, detects the track from
// "cfg:rtracks.xml" and counts one lap per pass of the finish line, read over XCP; the
// system-speed VC follows the replayed wheel speeds (XCP DAQ). The GPS module watches
// two segment points (the first reports a lap segment, the second lies beyond the
// configured count) and stores a point on a button edge, kept over a second start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
std::string fieldAt(const char* n, int index, const std::string& v) {
  return "<Field name=\"" + std::string(n) + "\" index=\"" + std::to_string(index) + "\" value=\"" + v + "\"/>";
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
constexpr double kR = 6378137.0, kK = 0.017453292, kPi = 3.14159265358979;
constexpr double kRadius = 300.0 / (2 * kPi);  // of the circuit, m

// The circuit's point at angle th (anticlockwise from its east point), as the script
// computes it.
void circuitAt(double th, double* lat, double* lon) {
  *lat = 1.0 + std::asin(kRadius * std::sin(th) / kR) * 57.29577951308232;
  *lon = 1.0 + std::asin(kRadius * std::cos(th) / (kR * std::cos(1.0 * kK))) * 57.29577951308232;
}
std::string deg(double v) {
  char b[32];
  snprintf(b, sizeof b, "%.7f", v);
  return b;
}
// Segment points 11 (north point of the circuit) and 12 (west point), radius 15 m.
std::string segmentPoints() {
  std::string out;
  const double th[2] = {kPi / 2, kPi};
  for (int k = 0; k < 2; k++) {
    double lat, lon;
    circuitAt(th[k], &lat, &lon);
    out += fieldAt("segLat", 11 + k, deg(lat)) + fieldAt("segLon", 11 + k, deg(lon)) + fieldAt("segRadius", 11 + k, "15");
  }
  return out;
}

// Channels: 0 latitude, 1 longitude (0x100), 2 speed km/h, 3 heading (0x101), 4 store
// button (0x102, f32), 5 to 8 wheel speeds in m/s (0x103, u16 each). VC 0 is the lap
// function in GPS mode (segments from the GPS module's segment points below index 12),
// VC 1 the GPS module, VC 2 the system speed.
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
    field("outSet", "1") + field("bestPl", "1") + field("gpsSegMode", "1") + field("gpsSegCount", "12") +
    field("segMode", "4") + "</Dataset>" +
    "<Dataset type=\"17\" outType=\"FLOAT\">" + gw("lat", 0, "FLOAT") + gw("lon", 1, "FLOAT") +
    gw("speed", 2, "FLOAT") + gw("heading", 3, "FLOAT") + field("timeFactor", "1") + storeInput(4) + segmentPoints() + "</Dataset>" +
    "<Dataset type=\"07\" outType=\"FLOAT\">" + wheel(0, 5) + wheel(1, 6) + wheel(2, 7) + wheel(3, 8) +
    field("limit", "200") + field("tolerance", "10") + field("mode", "0") + field("drive", "1") +
    "</Dataset></VcData>";

// A circle of 300 m around (1.0, 1.0), driven anticlockwise at 216 km/h (5 s a lap),
// fixes at 10 Hz; the finish point is its southernmost point, reached after 3/4 lap.
// With a second argument the store button is sent too: 0.0 until that many laps are
// driven, 1.0 from then on.
const char* kCircuit = R"PY(
import math, struct, sys
R, K = 6378137.0, 0.017453292
r = 300.0 / (2 * math.pi)
v = 60.0
laps = float(sys.argv[1])
store = float(sys.argv[2]) if len(sys.argv) > 2 else None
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
    if store is not None:
        button = 1.0 if v * i * 0.1 / 300.0 >= store else 0.0
        print("(%.6f) can0 102#%s" % (t, struct.pack('<f', button).hex().upper()))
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

// Writes the circuit's candump log (script arguments args) and replays it on the bus.
::testing::AssertionResult replay(Device& d, const std::string& args) {
  std::string py = d.proc.deviceDir() + "/circuit.py", logPath = d.proc.deviceDir() + "/circuit.log";
  std::ofstream(py) << kCircuit;
  auto g = woxRunCommand("python3 " + py + " " + args + " > " + logPath);
  if (g.status != 0) return ::testing::AssertionFailure() << "circuit script: " << g.out;
  auto r = woxRunCommand(woxBuildPath("tools/canbus/wox-can") + " replay " + logPath + " 2>&1");
  if (r.status != 0) return ::testing::AssertionFailure() << "replay: " << r.out;
  return ::testing::AssertionSuccess();
}

// Sub-channel sc of VC vc in the device's measurement space.
uint32_t vcAddr(uint32_t vc, uint32_t sc) { return (kPid << 24) | 0x7C0000u | (vc << 8) | sc; }

// One DAQ list on the 10 ms event channel with a 4-byte entry per address, started.
void startDaq(Master& m, const std::vector<uint32_t>& addrs) {
  const Bytes ok = {0xFF};
  EXPECT_EQ(m.cmd({0xD6}), ok);
  EXPECT_EQ(m.cmd({0xD5, 0, 1, 0}), ok);
  EXPECT_EQ(m.cmd({0xD4, 0, 0, 0, 1}), ok);
  EXPECT_EQ(m.cmd({0xD3, 0, 0, 0, 0, (uint8_t)addrs.size()}), ok);
  EXPECT_EQ(m.cmd({0xE2, 0, 0, 0, 0, 0}), ok);
  for (uint32_t a : addrs)
    EXPECT_EQ(m.cmd({0xE1, 0xFF, 4, 0, (uint8_t)a, (uint8_t)(a >> 8), (uint8_t)(a >> 16), (uint8_t)(a >> 24)}), ok);
  EXPECT_EQ(m.cmd({0xE0, 0x10, 0, 0, 1, 0, 1, 0}), ok);
  m.dtos().clear();
  EXPECT_EQ(m.cmd({0xDE, 1, 0, 0}), (Bytes{0xFF, 0}));
}

// Stops the list and gives the samples received: one row per DTO, one word per entry.
std::vector<std::vector<uint32_t>> stopDaq(Master& m, size_t entries) {
  m.waitDtos(m.dtos().size() + 100000, 300);  // what is still on the way
  EXPECT_EQ(m.cmd({0xDD, 0}), (Bytes{0xFF}));
  std::vector<std::vector<uint32_t>> rows;
  for (const Frame& f : m.dtos()) {
    if (f.pkt.size() < 7 + 4 * entries) continue;
    std::vector<uint32_t> row;
    for (size_t k = 0; k < entries; k++) {
      const uint8_t* b = f.pkt.data() + 7 + 4 * k;
      row.push_back(b[0] | (b[1] << 8) | (b[2] << 16) | ((uint32_t)b[3] << 24));
    }
    rows.push_back(row);
  }
  return rows;
}

// Lengths of the runs of samples in which pick(row) is non-zero.
template <class F>
std::vector<int> runs(const std::vector<std::vector<uint32_t>>& rows, F pick) {
  std::vector<int> out;
  int n = 0;
  for (const auto& r : rows) {
    if (pick(r) != 0) {
      n++;
    } else if (n > 0) {
      out.push_back(n);
      n = 0;
    }
  }
  if (n > 0) out.push_back(n);
  return out;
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

  ASSERT_TRUE(replay(d, "2.9"));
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
  // The track change reset the best lap to LAPTIBEST_SET, 0 in this data set: no best
  // lap yet, so a full lap has become the best one (sub-channel 0x3E, 1/100 s).
  uint32_t best = daqRead(m, 0, 0x3E);
  EXPECT_GE(best, 480u);
  EXPECT_LE(best, 520u);
  // The system speed follows the wheels: pair 0/1 (60, 58 m/s) within 10 %: the mean.
  EXPECT_FLOAT_EQ(asF(daqRead(m, 2, 0)), 59.0f);
  EXPECT_EQ(m.cmd({0xFE}), Bytes{0xFF});
}

TEST(GpsEndToEnd, SegmentPointsAndAStoredPointKeptOverASecondStart) {
  Device d;
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000)) << d.proc.logText();
  // Element 19 is unreadable on a fresh device: every stored point starts at 0.0/0.0.
  EXPECT_TRUE(d.proc.waitLog("awm_0x17_gps_ini: repaired nv object (9)", 5000)) << d.proc.logText();
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  // The module changes nothing in the program's first 2000 ms: the first fix (the east
  // point, heading north at 216 km/h) is sent until its output shows it, extrapolated
  // northward from there.
  float startLat = 0;
  woxWaitUntil(
      [&] {
        if (!replay(d, "0 1.125")) return false;
        startLat = asF(daqRead(m, 1, 0));
        return startLat != 0.0f;
      },
      15000);
  ASSERT_GE(startLat, 1.0f) << "the module never took the first fix";
  // Watched: segment points 11 to 14 passed (one byte each), the lap function's segment
  // counter, stored point 0 passed and its distance in 0.1 m.
  startDaq(m, {vcAddr(1, 0x5B), vcAddr(0, 0x3B), vcAddr(1, 0x30), vcAddr(1, 0x40)});
  // 2.9 laps from the east point: north (point 11) and west (point 12) are passed three
  // times each; the button goes to 1 at 1.125 laps (45 degrees past the east point).
  ASSERT_TRUE(replay(d, "2.9 1.125"));
  auto rows = stopDaq(m, 4);
  ASSERT_GE(rows.size(), 1000u);

  auto p11 = runs(rows, [](const std::vector<uint32_t>& r) { return r[0] & 0xFF; });
  auto p12 = runs(rows, [](const std::vector<uint32_t>& r) { return (r[0] >> 8) & 0xFF; });
  EXPECT_EQ(p11.size(), 3u);
  EXPECT_EQ(p12.size(), 3u);
  // The passed flag holds for four 10 ms calls; the samples are taken by the DAQ
  // event, not in step with those calls.
  for (int n : p11) EXPECT_TRUE(n >= 2 && n <= 6) << n;
  for (int n : p12) EXPECT_TRUE(n >= 2 && n <= 6) << n;
  // Point 11 reports segment 11, which the model takes as its segment 12 (its counter
  // then reads 13); point 12 lies beyond the count and reports nothing (it would
  // step the counter to 14).
  bool saw13 = false, saw14 = false;
  for (const auto& r : rows) {
    saw13 = saw13 || (r[1] & 0xFF) == 13;
    saw14 = saw14 || (r[1] & 0xFF) == 14;
  }
  EXPECT_TRUE(saw13);
  EXPECT_FALSE(saw14);

  // Stored point 0: 10000 (far away) until the button stores the car's position, then the
  // car passes it again a lap later.
  EXPECT_EQ(rows.front()[3] & 0xFFFF, 10000u);
  uint32_t nearest = 10000;
  for (const auto& r : rows) nearest = std::min(nearest, r[3] & 0xFFFF);
  EXPECT_LT(nearest, 150u);
  EXPECT_GE(runs(rows, [](const std::vector<uint32_t>& r) { return r[2] & 0xFF; }).size(), 1u);

  double lat, lon;
  circuitAt(2 * kPi * 1.125, &lat, &lon);
  float sLat = asF(daqRead(m, 1, 0x10)), sLon = asF(daqRead(m, 1, 0x20));
  // the fix at the edge or the one before (6 m apart)
  EXPECT_NEAR(sLat, lat, 1.2e-4);
  EXPECT_NEAR(sLon, lon, 1.2e-4);
  EXPECT_EQ(m.cmd({0xFE}), Bytes{0xFF});

  d.proc.postrun();
  d.proc.wait(15000);
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000, d.started)) << d.proc.logText();
  EXPECT_EQ(d.proc.find("awm_0x17_gps_ini: repaired nv object", d.started), -1) << d.proc.logText();
  Master m2(d.port);
  ASSERT_EQ(m2.connect().size(), 8u);
  EXPECT_EQ(asF(daqRead(m2, 1, 0x10)), sLat);
  EXPECT_EQ(asF(daqRead(m2, 1, 0x20)), sLon);
  EXPECT_EQ(m2.cmd({0xFE}), Bytes{0xFF});
}

}  // namespace
