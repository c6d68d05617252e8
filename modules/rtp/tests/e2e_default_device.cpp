// The default device as scripts/run.sh runs it: the script itself on a new device
// folder, with the program's siblings and the car of scripts/car/ (wheel speeds, a
// system speed and the IMU's yaw rate as the radar's ego inputs), the radar
// simulation on. From the second start of the folder on, a healthy start, run and end
// log no line of error priority or worse in either simulation mode; the ego inputs
// are fresh, so the radar is in order; and what is stored over XCP later stays.
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "gui/bundle/tests/bundle_layout.h"
#include "modules/rtp/tests/run_sh_device.h"
#include "modules/warning/tests/label_read.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/png_ref.h"

using rundevice::Device;
using rundevice::Line;
using namespace bundle_layout;

namespace {

constexpr uint32_t kPid = 0x26;  // the default device's node (appparam.pid 38)

// The lines of error priority or worse from line `from` on, without what a healthy
// device logs there: the raster's timing lines on a machine shared with other builds
// (load, measured by the raster benchmarks), the radar module's wait of one tick for
// the radar's lock while a preempted holder keeps it (the same load; the frame's loss is
// the line itself), the flood warning that ends a series of them, and the first burst's
// cars (the radar's status frame follows the burst, and the status starts stale) once per
// car; a repetition count goes with the line it counts.
std::string errorLines(const std::vector<Line>& lines, size_t from) {
  std::string out;
  int firstBurst = 0;
  bool skipped = false;  // the line before was left out: so is its repetition count
  for (size_t i = from; i < lines.size(); i++) {
    const Line& l = lines[i];
    if (l.prio == 0 || (l.prio & 7) > 3) continue;
    const bool repeat = l.text.rfind("Last message repeated", 0) == 0;
    if ((repeat && skipped) || l.text.find("task overtook itself") != std::string::npos ||
        l.text.find("Raster Watchdog semaphore exceeded") != std::string::npos ||
        l.text.find("raster_shutdown: 1 task(s) are not finished yet") != std::string::npos ||
        l.text.find("Flooding suspicion") != std::string::npos ||
        (l.text.rfind("Zorvane_", 0) == 0 && l.text.find("(): failed to get mutex") != std::string::npos)) {
      skipped = true;
      continue;
    }
    if (l.text.find("Zorvane_RX_OIDs(): inconsistent validity (0 vs. 0x") != std::string::npos && ++firstBurst <= 4) {
      skipped = true;
      continue;
    }
    skipped = false;
    out += "<" + std::to_string(l.prio) + "> " + l.text + "\n";
  }
  return out;
}

// The parameters of scripts/car/ego.params, by name.
std::map<std::string, std::string> egoParams() {
  std::map<std::string, std::string> m;
  std::ifstream f(rundevice::repoFile("scripts/car/ego.params"));
  std::string s;
  while (std::getline(f, s)) {
    s = s.substr(0, s.find('#'));
    size_t eq = s.find('=');
    if (eq != std::string::npos) m[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return m;
}

// The device's shown frame after frame `after` (wox-screen in its scope); its number
// in *number.
bool shot(const Device& d, unsigned after, Shot* f, unsigned* number = nullptr) {
  const std::string png = d.dir() + "/shot.png";
  const std::string env = "WOX_NAMESPACE='" + d.ns() + "' WOX_DEVICE_DIR='" + d.dir() + "' ";
  WoxCommandResult r = woxRunCommand(env + woxBuildPath("tools/screen/wox-screen") + " png -o '" + png +
                                     "' --frame " + std::to_string(after) + " --timeout 20000 2>&1");
  if (r.status != 0 || !woxPngRead(png, &f->w, &f->h, &f->px) || f->w != 800 || f->h != 480) return false;
  if (number) *number = (unsigned)strtoul(r.out.c_str() + r.out.find("frame ") + 6, nullptr, 10);
  return true;
}

// What the driver sees: the speed gauge's needle at the car's 120 km/h, inside the
// gauge; every block of the gap bar in its area's colour (red for the lowest, in the
// warning area up to 20 m, green above), over several frames; the scale's labels
// inside the bar's control. Frames are checked until `frames` have been and, with
// untilGreen, one lit block of the green area has been seen (greenLit; at most ten
// times as many frames). An instrument that a car's marker covers in a frame (the
// moving targets come near) is checked in the other frames; most frames show it whole.
void checkScreen(const Device& d, int frames, bool untilGreen, bool* greenLit) {
  unsigned number = 0;
  // The driver's screen (its video area transparent) follows the boot logo.
  Shot first;
  ASSERT_TRUE(woxWaitUntil([&] { return shot(d, 0, &first, &number) && first.alpha(100, 100) == 0 && first.needle().pixels > 40; }, 30000))
      << d.outText();
  int i = 0, gauges = 0, bars = 0;
  for (; i < frames || (untilGreen && !*greenLit && i < 10 * frames); i++) {
    Shot f = first;
    if (i > 0) {
      ASSERT_TRUE(shot(d, number, &f, &number)) << d.outText();
    }
    SCOPED_TRACE("frame " + std::to_string(number));
    if (f.markerPixels(kSpeedGauge) == 0) {
      gauges++;
      Shot::Needle n = f.needle();
      EXPECT_GT(n.pixels, 40);
      EXPECT_LE(n.farthest, kSpeedRing);
      EXPECT_NEAR(n.angle, speedAngle(120) - 2.0, 3.0);
    }
    if (f.markerPixels(kGapTrack) == 0) {
      bars++;
      for (int b = 0; b < kGapBlocks; b++) {
        uint32_t c = f.rgb(kGapBlock[0].x, kGapBlock[0].y - b * kGapBlockStep);
        EXPECT_TRUE(gapBlockColourOfItsArea(b, c)) << "block " << b << ": " << std::hex << c;
        if (b > 0 && (c == kGreenBlock || c == kGreenMark)) *greenLit = true;
      }
    }
    EXPECT_EQ(f.light({kGapBar.x0, kGapBar.y0, kGapBar.x1, kGapBar.y0 + 3}), 0);
    EXPECT_EQ(f.light({kGapBar.x0, kGapBar.y1 - 3, kGapBar.x1, kGapBar.y1}), 0);
  }
  EXPECT_GE(2 * gauges, i);
  EXPECT_GE(2 * bars, i);
}

struct Starts {
  Device& d;
  uint16_t port = xcptest::freeUdpPort();
  size_t from = 0;
  // Started, with the overlay application running; false at once when its channel
  // could not be opened (the machine's message-queue limit, shared with other runs).
  bool start(int mode) {
    from = d.lines().size();
    if (!d.start({{"WOX_RADAR_SIM", std::to_string(mode)}, {"WOX_APPPARAM_XCP_PORT", std::to_string(port)}}) ||
        !d.waitLine("Startup wox: took", 30000, from))
      return false;
    woxWaitUntil(
        [&] {
          return d.find("overlay application started", from) >= 0 ||
                 d.find("nuvik_ini(): failed to open listen channel", from) >= 0;
        },
        30000);
    return d.find("nuvik_vexilListen(): overlay application started", from) >= 0;
  }
  // A label's raw value over XCP once it reads want (the inputs need a few cycles, a
  // restarting program a moment before it answers again).
  int64_t waitLabel(const char* name, int64_t want) {
    int64_t v = INT64_MIN;
    woxWaitUntil(
        [&] {
          xcptest::Master m(port);
          return m.connect().size() == 8u && warningtest::readLabel(m, kPid, name, &v) && v == want;
        },
        20000);
    return v;
  }
};

TEST(DefaultDevice, AWholeCarStartsHealthyInBothSimulationModes) {
  // The device's rear camera and its stream watcher run on a loopback of this test's
  // own, as run.sh has them on the host's; XCP reaches the device on it.
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
    GTEST_SKIP() << "no private network namespace here: " << strerror(errno);
  // The ego inputs name the car's signals by address: the system speed's VC and the
  // IMU's yaw rate signal of this build's label table.
  std::map<std::string, std::string> ego = egoParams();
  const meascalinfo_t* yaw = warningtest::label("gyroz");
  ASSERT_NE(yaw, nullptr);
  EXPECT_EQ(strtoul(ego["CfgMat_YawRate_address"].c_str(), nullptr, 0), yaw->pAdr)
      << "scripts/car/ego.params: CfgMat_YawRate_address must be the address of gyroz, 0x" << std::hex << yaw->pAdr;
  EXPECT_EQ(ego["CfgMat_VehSpeed_address"], "0x267C0400");

  Device d;
  Starts r{d};
  // The first start provisions the folder (and repairs its blank NV memory).
  ASSERT_TRUE(r.start(2)) << d.outText();
  EXPECT_GE(d.find("wox-vcdata: wrote"), 0) << d.outText();
  EXPECT_EQ(d.stop(30000), 0) << d.outText();

  for (int mode : {2, 1}) {
    SCOPED_TRACE("radar simulation mode " + std::to_string(mode));
    ASSERT_TRUE(r.start(mode)) << d.outText();
    EXPECT_EQ(d.find("wox-vcdata: wrote", r.from), -1) << "provisioned again";
    // Both ego inputs are fresh and the radar is in order: 120 km/h from the wheel
    // speeds (sent as 0.1 km/h), 2.5 deg/s from the IMU (sent as 200 per deg/s about
    // 32768).
    EXPECT_TRUE(d.waitLine("[NUVIK overlay] radar state 0, camera state 0", 20000, r.from)) << d.outText();
    EXPECT_EQ(r.waitLabel("ZRV_EgoVehSpeed", 1200), 1200);
    EXPECT_EQ(r.waitLabel("ZRV_EgoYawRate", 33268), 33268);
    EXPECT_EQ(r.waitLabel("nuvik_radarState", 0), 0);
    EXPECT_EQ(d.find("Zorvane_ini(): no ", r.from), -1) << d.outText();
    // The fixed scene's nearest car is at 20 m: the lowest block lit as the last one,
    // in red; the moving targets light blocks of both areas.
    bool greenLit = false;
    checkScreen(d, mode == 2 ? 1 : 30, mode == 1, &greenLit);
    if (mode == 2) {
      Shot f;
      ASSERT_TRUE(shot(d, 0, &f));
      EXPECT_EQ(f.rgb(kGapBlock[0].x, kGapBlock[0].y), kRedMark);
      EXPECT_EQ(f.rgb(kGapBlock[1].x, kGapBlock[1].y), kUnlitGreen);
    } else {
      EXPECT_TRUE(greenLit);
      // The render monitor counts the frames the display shows, and their period is
      // about the frame period of 60 frames a second that the overlay keeps to (16.7 ms
      // between two applies; the render that follows each may start a little late),
      // not the 10 ms of the bursts.
      xcptest::Master m(r.port);
      ASSERT_EQ(m.connect().size(), 8u);
      auto counts = [&](int64_t* rendered, unsigned* shown) {
        Shot f;
        return warningtest::readLabel(m, kPid, "nuvik_renderCount", rendered) && shot(d, 0, &f, shown);
      };
      int64_t c0 = 0, c1 = 0, period = 0;
      unsigned f0 = 0, f1 = 0;
      ASSERT_TRUE(counts(&c0, &f0));
      ASSERT_TRUE(woxWaitUntil([&] { return counts(&c1, &f1) && f1 >= f0 + 30; }, 20000));
      EXPECT_NEAR((double)(c1 - c0), (double)(f1 - f0), 2.0);
      ASSERT_TRUE(warningtest::readLabel(m, kPid, "nuvik_renderPeriod", &period));
      EXPECT_GE(period, 13000);
    }
    EXPECT_EQ(d.stop(30000), 0) << d.outText();
    EXPECT_GE(d.find("Main: Shutdown ended, exiting smoothly", r.from), 0) << d.outText();
    EXPECT_EQ(errorLines(d.lines(), r.from), "");
  }
}

// The car is written when the folder is provisioned, not at every start: a conversion
// of the ego speed stored over XCP (half the factor: 60 km/h) is what the next start
// through run.sh runs on.
TEST(DefaultDevice, AnEgoParameterStoredOverXcpWinsAtTheNextStart) {
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
    GTEST_SKIP() << "no private network namespace here: " << strerror(errno);
  Device d;
  Starts r{d};
  ASSERT_TRUE(r.start(2)) << d.outText();
  ASSERT_EQ(r.waitLabel("ZRV_EgoVehSpeed", 1200), 1200);
  {
    xcptest::Master m(r.port);
    ASSERT_EQ(m.connect().size(), 8u);
    const meascalinfo_t* b = warningtest::label("CfgMat_VehSpeed_quant_b");
    ASSERT_NE(b, nullptr);
    float half = 0.05f;
    uint8_t bytes[4];
    memcpy(bytes, &half, 4);
    const xcptest::Bytes ok = {0xFF};
    // Into the working page (ECU and XCP on page 1), then, with the segment frozen, the
    // store of the working page as the data set; the program restarts on it.
    ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), ok);
    ASSERT_EQ(m.shortDownload((kPid << 24) | (b->pAdr & 0xFFFFFF), {bytes[0], bytes[1], bytes[2], bytes[3]}), ok);
    ASSERT_EQ(m.cmd({0xE6, 1, 0}), ok);
    ASSERT_EQ(m.cmd({0xF9, 1, 0, 0}), ok);
    ASSERT_TRUE(d.waitLine("xcpStoreCalReqCallback called, result is 0x00000000", 20000, r.from)) << d.outText();
  }
  EXPECT_EQ(r.waitLabel("ZRV_EgoVehSpeed", 600), 600);
  EXPECT_EQ(d.stop(30000), 0) << d.outText();

  ASSERT_TRUE(r.start(1)) << d.outText();
  EXPECT_EQ(r.waitLabel("ZRV_EgoVehSpeed", 600), 600);
  EXPECT_EQ(d.stop(30000), 0) << d.outText();
}

// WOX_BARE_DEVICE=1 gives the device of the built-in data set alone: no ego input is
// configured, so the radar reports them (state 4, "ego input problem").
TEST(DefaultDevice, BareDeviceHasNoEgoInputs) {
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
    GTEST_SKIP() << "no private network namespace here: " << strerror(errno);
  Device d;
  Starts r{d};
  ASSERT_TRUE(d.start({{"WOX_BARE_DEVICE", "1"}, {"WOX_APPPARAM_XCP_PORT", std::to_string(r.port)}})) << d.outText();
  EXPECT_TRUE(d.waitLine("Zorvane_ini(): no vehicle speed channel configured", 30000)) << d.outText();
  EXPECT_TRUE(d.waitLine("[NUVIK overlay] radar state 4", 30000)) << d.outText();
  EXPECT_EQ(d.find("wox-vcdata: wrote"), -1);
  EXPECT_FALSE(woxFileExists(d.dir() + "/board.scn"));
  EXPECT_EQ(d.stop(30000), 0) << d.outText();
}

// A board scenario the user put into a new folder is theirs: provisioning the car
// leaves it as it is (and says so).
TEST(DefaultDevice, AUsersOwnBoardScenarioStays) {
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
    GTEST_SKIP() << "no private network namespace here: " << strerror(errno);
  Device d;
  Starts r{d};
  const std::string own = "# the user's bench\nfreq 0 400\nfreq 1 400\n";
  std::ofstream(d.dir() + "/board.scn") << own;
  ASSERT_TRUE(r.start(2)) << d.outText();
  EXPECT_GE(d.find("is not the car's board scenario; it stays as it is"), 0) << d.outText();
  EXPECT_GE(d.find("wox-vcdata: wrote"), 0) << d.outText();
  // 400 Hz on the front wheels: 60 km/h.
  EXPECT_EQ(r.waitLabel("ZRV_EgoVehSpeed", 600), 600);
  EXPECT_EQ(d.stop(30000), 0) << d.outText();
  std::ifstream f(d.dir() + "/board.scn");
  std::string kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, own);
}

}  // namespace
