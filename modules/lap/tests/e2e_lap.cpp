// The lap function in the real program: beacon pulses, speed and fuel flow arrive as CAN
// signals (memory_canin) from a replayed candump log, the lap function and fuel
// consumption read them as gateway inputs, and the XCP master reads the status-block
// signals and the best lap sub-channel; a second start on the same device folder seeds
// best lap and fuel from NV memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "modules/lap/tests/lap_e2e.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;
using namespace lape2e;

namespace {

const Bytes kOk = {0xFF};

std::string inSig(int ch, int start, int bits) { return canInSig(ch, 0, start, bits); }
const std::string kDescription =
    std::string("<VcData><Param name=\"CfgMat_CanVersion\" value=\"4\"/><Param name=\"CfgMat_CanIn_Mb_CanIntf\" index=\"0\" value=\"0\"/>") +
    "<Param name=\"CfgMat_CanIn_Mb_CanID\" index=\"0\" value=\"256\"/>" + inSig(0, 0, 8) + inSig(1, 8, 16) +
    inSig(2, 24, 16) + "<Dataset type=\"08\">" + gw("trigger", 0) + gw("speed", 1) + field("trackLen", "100000") +
    field("distMin", "0") + field("mainTrigMin", "10") + field("mainLock", "1000") + field("trigThreshold", "0.5") +
    field("actLevel", "1") + field("lapSet", "1") + field("outSet", "1") + field("bestPl", "1") +
    "</Dataset><Dataset type=\"0A\">" + gw("fuel", 2) + field("adaption", "1") + field("correction", "1") +
    field("tank", "60") + field("inputMode", "1") + "</Dataset></VcData>";

struct Device : XcpDevice {
  Device() : XcpDevice(kPid) {
    std::string xml = proc.deviceDir() + "/vcdata.xml";
    std::ofstream(xml) << kDescription;
    auto r = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + xml + " " + proc.deviceDir() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
};

// A candump log: speed 50 m/s and fuel 1000 all the time, beacon pulses of 30 ms every
// gapMs, starting 500 ms in.
std::string beaconLog(int pulses, int gapMs) {
  std::string log;
  double t = 1700000000.0;
  auto line = [&](double at, int beacon) {
    char b[96];
    snprintf(b, sizeof b, "(%.6f) can0 100#%02X3200E803\n", t + at, beacon);
    log += b;
  };
  line(0.0, 0);
  for (int i = 0; i < pulses; i++) {
    double at = 0.5 + i * gapMs / 1000.0;
    line(at, 1);
    line(at + 0.03, 0);
  }
  line(0.5 + pulses * gapMs / 1000.0, 0);
  return log;
}

// Best lap time (sub-channel 0x3E of VC 0) through one DAQ list on the 10 ms channel.
uint32_t bestLapSubChannel(Master& m) { return daqRead(m, 0, 0x3E); }

TEST(LapEndToEnd, ReplayedBeaconCountsLapsTimesAndFuelAndNvSeedsTheNextStart) {
  Device d;
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000)) << d.proc.logText();
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  // the lap function's first cycles publish the seeded lap
  uint32_t lap0 = 0;
  woxWaitUntil(
      [&] {
        lap0 = upload(m, addr("sb_lapcurr_wox"), 1);
        return lap0 != 0 && lap0 != 0xDEADBEEFu;
      },
      10000);
  ASSERT_EQ(lap0, 1u) << "the dataset's lap: every start begins a new outing here (minimum distance 0)";

  std::string logPath = d.proc.deviceDir() + "/beacon.log";
  std::ofstream(logPath) << beaconLog(3, 3000);
  auto r = woxRunCommand(woxBuildPath("tools/canbus/wox-can") + " replay " + logPath + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;

  uint32_t lap = 0;
  woxWaitUntil(
      [&] {
        lap = upload(m, addr("sb_lapcurr_wox"), 1);
        return lap == lap0 + 3;
      },
      10000);
  EXPECT_EQ(lap, lap0 + 3) << d.proc.logText();
  // 3000 ms between the events is about 300 steps: (N - 2) * 0.01 + 0.005 s, in 1/100 s,
  // give or take a step and the replay's timing on a loaded machine
  uint32_t last = upload(m, addr("sb_lastlaptime_wox"), 4);
  EXPECT_GE(last, 290u);
  EXPECT_LE(last, 310u);
  uint32_t best = upload(m, addr("sb_bestlaptime_wox"), 4);
  EXPECT_GE(best, 290u);
  EXPECT_LE(best, last);
  EXPECT_EQ(bestLapSubChannel(m), best);
  uint32_t fuel = upload(m, addr("sb_fuelcons_wox"), 2);  // 1 unit per second, x 100
  EXPECT_GT(fuel, 500u);
  EXPECT_LT(fuel, 5000u);
  // The lap-distance reset word (dataset offset 0x462) raised on the working page acts
  // once, on its rising edge: the distance starts again and grows while it stays raised.
  uint32_t dist = upload(m, addr("sb_distlap_wox"), 2);
  EXPECT_GT(dist, 100u) << "50 m/s for several seconds";
  EXPECT_EQ(m.cmd({0xEB, 0x83, 0, 1}), kOk);
  EXPECT_EQ(m.shortDownload(addr("CfgMat_VC_config") + 0x462, {1, 0}), kOk);
  uint32_t low = 0xFFFF;
  woxWaitUntil(
      [&] {
        low = upload(m, addr("sb_distlap_wox"), 2);
        return low < 20;
      },
      5000);
  EXPECT_LT(low, 20u) << "reset by the raised word";
  woxWaitUntil([&] { return upload(m, addr("sb_distlap_wox"), 2) > 40; }, 5000);
  EXPECT_GT(upload(m, addr("sb_distlap_wox"), 2), 40u) << "the word still raised resets nothing more";
  EXPECT_EQ(m.shortDownload(addr("CfgMat_VC_config") + 0x462, {0, 0}), kOk);
  EXPECT_EQ(m.cmd({0xFE}), kOk);  // disconnect
  ASSERT_TRUE(d.proc.postrun());
  ASSERT_EQ(d.proc.wait(15000), 0) << d.proc.logText();

  // The second start: best lap and fuel from NV memory.
  size_t from = d.proc.log().size();
  ASSERT_TRUE(d.proc.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("Startup wox: took", 20000, from) &&
              d.proc.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 5000, from))
      << d.proc.logText();
  Master m2(d.port);
  ASSERT_EQ(m2.connect().size(), 8u);
  uint32_t best2 = 0, fuel2 = 0;
  woxWaitUntil(
      [&] {
        best2 = upload(m2, addr("sb_bestlaptime_wox"), 4);
        fuel2 = upload(m2, addr("sb_fuelcons_wox"), 2);
        return best2 == best && fuel2 >= fuel;
      },
      10000);
  EXPECT_EQ(best2, best);
  EXPECT_GE(fuel2, fuel);
  EXPECT_LT(fuel2, fuel + 2000u);
}

}  // namespace
