// A busy machine costs no lap: the real program (its whole start-up, every raster, the
// sampler and the soft scheduler) in this process on the kernel's manual tick, the lap
// function in GPS mode with its finish line from the dataset. A circuit of 300 m at
// 216 km/h (5 s a lap) gives latitude, longitude, speed and heading at 10 Hz, written
// into memory_canin as CAN input writes them; from there they reach the lap function
// the way they do on the device: the measurement server's copies in the soft
// scheduler, the gateway in the 10 ms raster. The sampler "r_woxInput" and the soft
// scheduler "r_tAWM_SS" are held for a while (as a machine that gives them no
// processor would) in the middle of a lap and at a finish-line pass: the lap count and
// the lap times stay those of a run without the stall, within one 10 ms step. Held for
// longer than the sample ring, the soft scheduler says so with its overflow line, and
// the lap count stays right.
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/lap/tests/lap_e2e.h"
#include "modules/meas/seram.h"
#include "modules/raster/softsched.h"
#include "modules/raster/tests/rastertest.h"
#include "modules/rtp/rtp.h"
#include "platform/testsupport/wox_proc.h"

namespace {

using namespace lape2e;

constexpr double kR = 6378137.0, kK = 0.017453292;
constexpr double kRadius = 300.0 / (2 * M_PI);
constexpr double kSpeed = 60.0;  // m/s: 5 s a lap

double finishLat() { return 1.0 + std::asin(-kRadius / kR) * 180.0 / M_PI; }

std::string number(double v) {
  char b[32];
  snprintf(b, sizeof b, "%.7f", v);
  return b;
}

std::string description() {
  return std::string("<VcData><Dataset type=\"08\">") +
         "<Gw field=\"trigger\" adr=\"FFFFFF\" pid=\"FF\" mask=\"0\" type=\"UINT32\" a=\"0\" b=\"1\" c=\"0\" "
         "d=\"0\" e=\"0\" f=\"1\"/>" +
         gw("gpsLat", 0, "FLOAT") + gw("gpsLon", 1, "FLOAT") + gw("gpsSpeed", 2, "FLOAT") +
         gw("gpsHeading", 3, "FLOAT") + gw("speed", 2, "FLOAT") + field("gpsRadius", "15") +
         field("trackDetection", "0") + field("gpsTrigLat", number(finishLat()).c_str()) +
         field("gpsTrigLon", "1.0") + field("trackLen", "100000") + field("distMin", "0") +
         field("mainTrigMin", "1") + field("mainLock", "1000") + field("actLevel", "1") + field("lapSet", "1") +
         field("outSet", "1") + field("bestPl", "1") + "</Dataset></VcData>";
}

void putF32(int ch, float v) { memcpy(&seramSignalPage.memory_canin[ch], &v, 4); }

// The fix at time t (s) on the circuit, anticlockwise from its east point.
void fixAt(double t) {
  double th = kSpeed * t / kRadius;
  double e = kRadius * std::cos(th), n = kRadius * std::sin(th);
  putF32(0, (float)(1.0 + std::asin(n / kR) * 180.0 / M_PI));
  putF32(1, (float)(1.0 + std::asin(e / (kR * std::cos(1.0 * kK))) * 180.0 / M_PI));
  putF32(2, (float)(kSpeed * 3.6));
  putF32(3, (float)std::fmod(std::atan2(-std::sin(th), std::cos(th)) * 180.0 / M_PI + 360.0, 360.0));
}

struct Program {
  std::thread proc;
  std::vector<std::string> log;
  uint64_t ticks = 0;
  bool held = false;

  void drain() {
    for (LogRecord& r : logtapDrain()) log.push_back(r.text);
  }
  int logged(const std::string& part) const {
    int n = 0;
    for (const std::string& l : log) n += l.find(part) != std::string::npos;
    return n;
  }

  // One tick; then waits until every raster has run what it was released for and,
  // unless they are held, the sampler and the soft scheduler have caught up.
  bool tick() {
    kernelTickGive(1);
    ticks++;
    bool ok = waitFor([&] {
      return raster_ticksDone() >= ticks && idleExcept({}) &&
             (held || (softsched_consumed() == softsched_written() && softsched_testHeld() == 0));
    });
    if (ticks % 64 == 0) drain();
    return ok;
  }

  // Holds both; letting go, the sampler first takes the samples it missed, then the
  // soft scheduler finds them all waiting (so how far behind it is does not depend on
  // which of the two the host runs first).
  void hold(bool on) {
    if (on) {
      held = true;
      softsched_testHold(true, true);
      return;
    }
    softsched_testHold(false, true);
    EXPECT_TRUE(waitFor([] { return softsched_served() == softsched_wakes(); }));
    softsched_testHold(false, false);
    held = false;
  }
};

// Starts the program on a provisioned device with the GPS lap function.
void start(Program& r) {
  rastertestEnv();
  const std::string dev = getenv("WOX_DEVICE_DIR");
  setenv("WOX_BOARD_IMU_WAITS", "0", 1);
  setenv("WOX_BOARD_PULLUP_WAITS", "0", 1);
  ASSERT_TRUE(woxProvision(dev));
  std::ofstream(dev + "/vcdata.xml") << description();
  WoxCommandResult v = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + dev + "/vcdata.xml " + dev +
                                     " 2>&1");
  ASSERT_EQ(v.status, 0) << v.out;
  rtosSettingsReload();
  kernelResetForTest();
  kernelInit();
  r.proc = std::thread([] {
    char arg0[] = "wox", arg1[] = "0";
    char* args[] = {arg0, arg1, nullptr};
    rtpMain(2, args);
  });
  // Start-up runs on its own; the ticks it may wait for are given meanwhile.
  ASSERT_TRUE(waitFor([&] {
    kernelTickGive(1);
    r.ticks++;
    return raster_startEnabled() != 0;
  }));
  ASSERT_TRUE(waitFor([&] {
    r.drain();
    return r.logged("Startup wox: took") > 0;
  }));
  ASSERT_EQ(r.logged("awm_man_ini: Dataset valid, starting awm..."), 1);
  // Parked at the start (the east point) until the position has reached the lap
  // function, so the laps below start from a settled gateway.
  fixAt(0.0);
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(r.tick()) << "tick " << r.ticks;
}

void stop(Program& r) {
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      kernelTickGive(1);
      usleep(1000);
    }
  });
  startPostrun();
  r.proc.join();
  done = true;
  ticker.join();
}

struct Outcome {
  uint32_t laps;      // laps counted since the drive began
  uint32_t lastLap;   // last lap time, 1/100 s
  std::vector<uint32_t> lapTimes;
};

// Drives `seconds` of the circuit from its east point; the stalls hold the sampler and
// the soft scheduler for `ms` ticks from each start time (ms of the drive).
Outcome drive(Program& r, double seconds, std::vector<std::pair<int, int>> stalls) {
  uint32_t lap0 = seramSignalPage.sb_lapcurr_wox;
  Outcome o{};
  uint32_t lastSeen = lap0;
  int total = (int)(seconds * 1000);
  for (int ms = 0; ms < total; ms++) {
    for (auto& s : stalls) {
      if (ms == s.first) r.hold(true);
      if (ms == s.first + s.second) r.hold(false);
    }
    if (ms % 100 == 0) fixAt(ms / 1000.0);
    EXPECT_TRUE(r.tick()) << "tick at " << ms << " ms of the drive";
    if (!r.held && seramSignalPage.sb_lapcurr_wox != lastSeen) {
      lastSeen = seramSignalPage.sb_lapcurr_wox;
      o.lapTimes.push_back(seramSignalPage.sb_lastlaptime_wox);
    }
  }
  r.hold(false);
  for (int i = 0; i < 200; i++) r.tick();
  r.drain();
  o.laps = seramSignalPage.sb_lapcurr_wox - lap0;
  o.lastLap = seramSignalPage.sb_lastlaptime_wox;
  return o;
}

// Passes of the finish line (the southern point, 3/4 of a lap from the east point) at
// 3.75, 8.75 and 13.75 s: three laps counted, the two whole ones of 5.00 s.
void expectCircuitLaps(const Outcome& o) {
  EXPECT_EQ(o.laps, 3u);
  ASSERT_EQ(o.lapTimes.size(), 3u);
  for (size_t i = 1; i < o.lapTimes.size(); i++) {
    EXPECT_GE(o.lapTimes[i], 499u) << "lap " << i;
    EXPECT_LE(o.lapTimes[i], 501u) << "lap " << i;
  }
}

TEST(LapStall, CircuitWithoutStall) {
  RASTERTEST_FRESH();
  Program r;
  ASSERT_NO_FATAL_FAILURE(start(r));
  Outcome o = drive(r, 15.0, {});
  expectCircuitLaps(o);
  EXPECT_EQ(r.logged("timestamp setback / queue overflow"), 0);
  stop(r);
}

// 50 ms stalls: in the middle of the second lap and around the third pass (8.75 s).
TEST(LapStall, FiftyMillisecondStallsCostNoLap) {
  RASTERTEST_FRESH();
  Program r;
  ASSERT_NO_FATAL_FAILURE(start(r));
  Outcome o = drive(r, 15.0, {{6200, 50}, {8730, 50}});
  expectCircuitLaps(o);
  EXPECT_EQ(r.logged("timestamp setback / queue overflow"), 0);
  stop(r);
}

// A 200 ms stall at the second pass (8.75 s) is more than the ring holds: the overflow
// is logged, and every pass is still counted.
TEST(LapStall, StallBeyondTheRingIsLoggedAndTheLapsStayRight) {
  RASTERTEST_FRESH();
  Program r;
  ASSERT_NO_FATAL_FAILURE(start(r));
  Outcome o = drive(r, 15.0, {{8650, 200}});
  EXPECT_EQ(o.laps, 3u);
  EXPECT_GE(r.logged("adc_calc_meas() timestamp setback / queue overflow!!!"), 1);
  EXPECT_GT(ss_skipped, 0u);
  stop(r);
}

}  // namespace
