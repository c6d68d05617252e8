// Radar frames from a candump log, simulation off: the first two seconds of
// tools/radar/approach.log replayed with wox-can on can1 of the device's bus, and the
// same frames decoded directly by the radar interface in this process; the device's
// label rows read over XCP must equal the direct decode, and the cars must move.
// wox-radar -f plays the same log as the radar once unlocked.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/warning/tests/label_read.h"
#include "modules/warning/tests/radar_log.h"
#include "modules/warning/warning.h"
#include "modules/xcp/tests/xcp_device.h"
#include "platform/kernel/canbus.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;
using warningtest::firstBursts;

namespace {

constexpr uint32_t kPid = 0x22;

#define CAR_ROWS(n)                                                                                          \
  {"ZRV_RaceCar" #n "_dx", seramSignalPage.ZRV_RaceCar##n##_dx},                                             \
      {"ZRV_RaceCar" #n "_dy", seramSignalPage.ZRV_RaceCar##n##_dy},                                         \
      {"ZRV_RaceCar" #n "_vx", seramSignalPage.ZRV_RaceCar##n##_vx},                                         \
      {"ZRV_RaceCar" #n "_TTO", seramSignalPage.ZRV_RaceCar##n##_TTO},                                       \
      {"ZRV_RaceCar" #n "_RTG", seramSignalPage.ZRV_RaceCar##n##_RTG},                                       \
      {"ZRV_RaceCar" #n "_lane", seramSignalPage.ZRV_RaceCar##n##_lane},                                     \
      {"ZRV_RaceCar" #n "_OID", seramSignalPage.ZRV_RaceCar##n##_OID},                                       \
  {                                                                                                          \
    "ZRV_RaceCar" #n "_valid", seramSignalPage.ZRV_RaceCar##n##_valid                                        \
  }

std::vector<std::pair<std::string, int64_t>> directRows() {
  return {CAR_ROWS(0), CAR_ROWS(1), CAR_ROWS(2), CAR_ROWS(3),
          {"ZRV_Status_temperature", seramSignalPage.ZRV_Status_temperature}};
}

bool readAll(Master& m, const std::vector<std::pair<std::string, int64_t>>& want,
             std::vector<std::pair<std::string, int64_t>>* got) {
  got->clear();
  for (const auto& w : want) {
    int64_t v = 0;
    if (!warningtest::readLabel(m, kPid, w.first, &v)) return false;
    got->push_back({w.first, v});
  }
  return true;
}

// The rows as a direct decode of the lines gives them.
bool decodeApart(const std::vector<std::string>& lines, std::vector<std::pair<std::string, int64_t>>* rows) {
  std::string bytes;
  bool ok = warningtest::runApart(
      [&](int fd) {
        if (!warningtest::decodeLines(lines)) return false;
        for (const auto& r : directRows())
          if (!warningtest::writeAll(fd, &r.second, sizeof r.second)) return false;
        return true;
      },
      &bytes);
  *rows = directRows();  // the names; the values come from the child
  if (!ok || bytes.size() != rows->size() * sizeof(int64_t)) return false;
  for (size_t i = 0; i < rows->size(); i++)
    memcpy(&(*rows)[i].second, bytes.data() + i * sizeof(int64_t), sizeof(int64_t));
  return true;
}

// The line with its time stamp moved by `shift` seconds.
std::string shifted(const std::string& line, double shift) {
  char t[40];
  snprintf(t, sizeof t, "(%.6f)", std::stod(line.substr(1)) + shift);
  return t + line.substr(line.find(')') + 1);
}

// The last burst of the lines (its six frames, as logged) again every 50 ms for holdMs
// after the last line's time stamp, as a radar that goes on sending does.
std::vector<std::string> hold(const std::vector<std::string>& lines, int holdMs) {
  std::vector<std::string> out;
  for (int k = 1; k <= holdMs / 50; k++)
    for (size_t i = lines.size() - 6; i < lines.size(); i++) out.push_back(shifted(lines[i], 0.05 * k));
  return out;
}

TEST(RadarReplayE2E, ReplayedLogMatchesADirectDecodeAndTheCarsMove) {
  if (!woxFileExists(woxBuildPath("tools/canbus/wox-can"))) GTEST_SKIP() << "not built";
  std::vector<std::string> first = firstBursts(20), more = firstBursts(40);
  ASSERT_EQ(more.size(), 239u) << "tools/radar/approach.log changed";
  // One replay: the first 20 bursts, their last one held for 5 s, the next 20 bursts
  // (moved by those 5 s) and their last one held for 10 s.
  const double pause = 5.0;
  std::vector<std::string> log = first, rest(more.begin() + (long)first.size(), more.end());
  for (const std::string& l : hold(first, (int)(pause * 1000) - 50)) log.push_back(l);
  for (std::string& l : rest) l = shifted(l, pause);
  for (const std::string& l : rest) log.push_back(l);
  for (const std::string& l : hold(rest, 10000)) log.push_back(l);

  XcpDevice d(kPid);
  ASSERT_TRUE(d.start()) << d.proc.logText();
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  const std::string path = d.proc.deviceDir() + "/replay.log", done = d.proc.deviceDir() + "/replayed";
  {
    std::ofstream out(path);
    for (const std::string& l : log) out << l << "\n";
  }
  std::vector<std::pair<std::string, int64_t>> atFirst, atLast;
  ASSERT_TRUE(decodeApart(first, &atFirst));
  ASSERT_TRUE(decodeApart(more, &atLast));
  ASSERT_NE(atFirst, atLast) << "the cars do not move in the log";
  // In the background, with no output left open for the command runner to wait on.
  woxRunCommand("(" + woxBuildPath("tools/canbus/wox-can") + " replay " + path + "; touch " + done +
                ") > /dev/null 2>&1 < /dev/null &");
  std::vector<std::pair<std::string, int64_t>> got;
  EXPECT_TRUE(woxWaitUntil([&] { return readAll(m, atFirst, &got) && got == atFirst; }, 6000));
  EXPECT_EQ(got, atFirst);
  EXPECT_TRUE(woxWaitUntil([&] { return readAll(m, atLast, &got) && got == atLast; }, 10000));
  EXPECT_EQ(got, atLast);
  ASSERT_TRUE(woxWaitUntil([&] { return woxFileExists(done); }, 30000));
  EXPECT_EQ(d.proc.find("unexpected message id"), -1);
}

TEST(RadarReplayE2E, RadarPeerPlaysALogOnceUnlocked) {
  const std::string tool = woxBuildPath("tools/radar/wox-radar");
  if (!woxFileExists(tool) || !woxFileExists(woxBuildPath("tools/canbus/wox-can"))) GTEST_SKIP() << "not built";
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  std::vector<std::string> lines = firstBursts(3);
  std::string scene = p.deviceDir() + "/scene.log", out = p.deviceDir() + "/out.log",
              events = p.deviceDir() + "/events.txt";
  {
    std::ofstream f(scene);
    f << "# not a frame\n(1.0) can0 3D3#1122334455667788\n";  // skipped: another interface
    for (const std::string& l : lines) f << l << "\n";
  }
  WoxCommandResult r =
      woxRunCommand(tool + " -f " + scene + " -l -d 3000 > " + out + " 2> " + events + "; echo rc=$?");
  EXPECT_NE(r.out.find("rc=0"), std::string::npos) << r.out;
  std::ifstream e(events), o(out);
  std::stringstream es, os;
  es << e.rdbuf();
  os << o.rdbuf();
  EXPECT_NE(es.str().find("key accepted"), std::string::npos) << es.str();
  // The logged bursts come back in order: the first burst's car frames as logged.
  for (int i = 0; i < 5; i++) {
    std::string frame = lines[(size_t)i].substr(lines[(size_t)i].find(" can1 "));
    EXPECT_NE(os.str().find(frame), std::string::npos) << frame;
  }
  EXPECT_EQ(os.str().find("1122334455667788"), std::string::npos);
  // A file without a burst is refused before anything is sent.
  r = woxRunCommand(tool + " -f " + scene + ".missing -d 100 2>&1; echo rc=$?");
  EXPECT_NE(r.out.find("cannot open"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rc=1"), std::string::npos) << r.out;
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

}  // namespace
