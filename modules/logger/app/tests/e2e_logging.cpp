// The real program logging to its drive: logging enabled in the settings, full time
// synchronisation, a configuration on "cfg:" with blocks of the program's own signals.
// A lap trigger, "meas stop" and "meas start" through wox-shell, then the orderly
// shutdown; every file is read-only, complete for the reader and accepted by
// wox-measfile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "modules/logger/measread/measread.h"
#include "modules/logger/tests/e2e_util.h"
#include "platform/testsupport/wox_proc.h"

namespace {

using loggere2e::kPid;
using loggere2e::block;
using loggere2e::shell;

class LoggingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!woxFileExists(WoxProc::executable()) || !woxFileExists(woxBuildPath("tools/shellcmd/wox-shell")) ||
        !woxFileExists(woxBuildPath("tools/measfile/wox-measfile")))
      GTEST_SKIP() << "wox, wox-shell or wox-measfile not built";
    unsetenv("WOX_TICK_MODE");
  }
  static void setup(WoxProc& p, const std::string& extraConf = "") {
    p.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
    std::ofstream(p.deviceDir() + "/device.conf") << "system.logging = 1\nboard.tsyn.state = 3\n" << extraConf;
    std::filesystem::create_directories(p.deviceDir() + "/volumes/cfg");
    std::string xml = "<AcqInfo ident=\"e2e\" num_blocks=\"2\" num_conditions=\"0\" version=\"3\" protocol=\"1\">" +
                      block(0, "R10ms", "meas_cnt_ecu") + block(1, "R1ms", "meas_cnt_int") + "</AcqInfo>";
    std::ofstream(p.deviceDir() + "/volumes/cfg/m01.xml") << xml;
    // the second logging kind: one 10 ms block, 'B' files on the shared "meas:"
    std::ofstream(p.deviceDir() + "/volumes/cfg/m03.xml")
        << "<AcqInfo ident=\"e2e2\" num_blocks=\"1\" num_conditions=\"0\" version=\"3\" protocol=\"1\">" +
               block(0, "R10ms", "meas_cnt_fde") + "</AcqInfo>";
  }
  static std::vector<std::string> files(WoxProc& p, char letter) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p.deviceDir() + "/volumes/meas", ec))
      if (e.path().filename().string()[0] == letter) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LoggingE2e, RecordsAcrossALapTriggerAStopAndAStartAndClosesEveryFileAtShutdown) {
  WoxProc p;
  setup(p);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Init new measurement", 30000)) << p.logText();
  ASSERT_TRUE(p.waitLog("Start new measurement", 30000)) << p.logText();
  ASSERT_TRUE(p.waitLog("meas_app_saveblock(): starting measurement m01 with timestamp: ", 30000)) << p.logText();
  ASSERT_TRUE(woxWaitUntil([] { return shell("-t 500 0 lof_get").status == 0; }, 10000));
  usleep(1500 * 1000);
  size_t from = p.log().size();
  EXPECT_EQ(shell("0 lof_laptrig").status, 0);
  ASSERT_TRUE(p.waitLog("collecting statusblock for A", 20000, from)) << p.logText();
  usleep(1500 * 1000);
  from = p.log().size();
  EXPECT_EQ(shell("0 meas stop").status, 0);
  ASSERT_TRUE(p.waitLog("Measurement stopped", 10000, from)) << p.logText();
  WoxCommandResult st = shell("0 meas state");
  EXPECT_NE(st.out.find("MEASURE SG   : loaded = YES"), std::string::npos) << st.out;
  // a start is refused while the stopped blocks still drain
  EXPECT_TRUE(woxWaitUntil(
      [] { return shell("0 meas state").out.find("meas_app_blkstopreq        = 0") != std::string::npos; }, 10000));
  from = p.log().size();
  EXPECT_EQ(shell("0 meas start").status, 0);
  ASSERT_TRUE(p.waitLog("New measurement started", 10000, from)) << p.logText();
  usleep(1500 * 1000);
  EXPECT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(30000), 0) << p.logText();
  EXPECT_GE(p.find("LoggerShutdown(): shutdown finished, took "), 0) << p.logText();
  EXPECT_LT(p.find("LoggerShutdown(): timeout occurred"), 0) << "every file closed with its status block in time";

  std::vector<std::string> fs = files(p, 'A');
  std::vector<std::string> bs = files(p, 'B');
  EXPECT_EQ(bs.size(), fs.size()) << "the second kind starts its files at the same triggers";
  std::string names;
  for (const std::string& f : fs) names += " " + f.substr(f.rfind('/') + 1);
  ASSERT_GE(fs.size(), 3u) << "one file before the lap trigger, one after it, one after the restart:" << names
                           << "\n" << p.logText();
  std::string args;
  std::map<uint32_t, size_t> records;  // per block id
  std::map<uint32_t, std::vector<uint32_t>> stamps;  // in file-name order
  for (const std::string& f : fs) {
    struct stat sb {};
    ASSERT_EQ(stat(f.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0222, 0u) << f << " is read-only";
    MeasReadOptions_t opt;
    opt.onRecord = [&](const MeasReadRecord_t& r) {
      records[r.blockId]++;
      stamps[r.blockId].push_back(r.timeStamp);
    };
    MeasReadResult_t res;
    EXPECT_EQ(measread_file(f.c_str(), opt, &res), MEASREAD_CLOSED) << f << ": " << measread_verdictText(res);
    args += " " + f;
  }
  size_t aRecords1 = records[1];
  for (const std::string& f : bs) {
    MeasReadResult_t res;
    EXPECT_EQ(measread_file(f.c_str(), MeasReadOptions_t(), &res), MEASREAD_CLOSED) << f << ": "
                                                                                    << measread_verdictText(res);
    args += " " + f;
  }
  EXPECT_GT(aRecords1, 100u) << "10 ms block";
  // across the lap trigger, the stop and the start: no record twice, none out of order
  for (const auto& [id, ts] : stamps)
    for (size_t i = 1; i < ts.size(); i++)
      ASSERT_GT((int32_t)(ts[i] - ts[i - 1]), 0) << "block " << id << " record " << i;
  EXPECT_GT(records[2], 1000u) << "1 ms block";
  WoxCommandResult chk = woxRunCommand(woxBuildPath("tools/measfile/wox-measfile") + " check" + args + " 2>&1");
  EXPECT_EQ(chk.status, 0) << chk.out;
}

std::string contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The absolute lap of a file name: three hex digits before the dot, one after it.
unsigned absLapOf(const std::string& path) {
  std::string n = path.substr(path.rfind('/') + 1);
  return (unsigned)std::stoul(n.substr(5, 3) + n.substr(9, 1), nullptr, 16);
}

TEST_F(LoggingE2e, KilledWhileLoggingEveryFileIsCompleteOrValidlyCutAndARestartChangesNoOldFile) {
  WoxProc p;
  setup(p);
  std::mt19937 rng(4242);
  std::map<std::string, std::string> earlier;  // files of earlier runs and their bytes
  std::set<unsigned> laps;
  for (int run = 0; run < 3; run++) {
    size_t from = p.log().size();
    ASSERT_TRUE(p.start());
    const std::string started = "meas_app_saveblock(): starting measurement m01 with timestamp: ";
    ASSERT_TRUE(p.waitLog(started, 30000, from)) << p.logText();
    auto seen = std::chrono::steady_clock::now();
    const std::string& line = p.log()[(size_t)p.find(started, from)].text;
    const uint32_t startStamp = (uint32_t)std::stoul(line.substr(line.find(started) + started.size()));
    usleep((useconds_t)(3000 + rng() % 2000) * 1000);
    // the device's clock (100 us) had gone at least this far at the kill
    auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - seen);
    const uint32_t killStamp = startStamp + (uint32_t)ran.count() * 10;
    ASSERT_EQ(kill(p.pid(), SIGKILL), 0);
    p.wait(20000);
    std::vector<uint32_t> stamps1ms;  // of this run, in file-name order
    for (const auto& [path, bytes] : earlier) EXPECT_EQ(contents(path), bytes) << path << " changed";
    std::set<unsigned> runLaps;
    for (char letter : {'A', 'B'})
      for (const std::string& f : files(p, letter)) {
        if (earlier.count(f)) continue;
        MeasReadOptions_t opt;
        opt.onRecord = [&](const MeasReadRecord_t& r) {
          if (letter == 'A' && r.blockId == 2) stamps1ms.push_back(r.timeStamp);
        };
        MeasReadResult_t res;
        int v = measread_file(f.c_str(), opt, &res);
        EXPECT_TRUE(v == MEASREAD_CUT || v == MEASREAD_COMPLETE || v == MEASREAD_CLOSED)
            << f << ": " << measread_verdictText(res);
        earlier[f] = contents(f);
        runLaps.insert(absLapOf(f));
      }
    ASSERT_FALSE(runLaps.empty()) << "run " << run << " wrote no file";
    // every record at least 2.5 s older than the kill is in a file: the files reach that
    // age, with no record repeated or out of order
    ASSERT_FALSE(stamps1ms.empty()) << "run " << run;
    const uint32_t promised = killStamp - 25000;
    ASSERT_GE((int32_t)(promised - stamps1ms[0]), 0) << "the run was long enough to promise records";
    for (size_t i = 1; i < stamps1ms.size(); i++) {
      ASSERT_GT((int32_t)(stamps1ms[i] - stamps1ms[i - 1]), 0) << "run " << run << " record " << i;
    }
    EXPECT_GE((int32_t)(stamps1ms.back() + 10 - promised), 0)
        << "run " << run << ": records up to " << stamps1ms.back() << ", " << promised << " promised";
    for (unsigned l : runLaps) EXPECT_EQ(laps.count(l), 0u) << "absolute lap " << l << " used by an earlier run";
    laps.insert(runLaps.begin(), runLaps.end());
  }
}

// A drive that fails under a running measurement: made read-only, filled up to its quota,
// or pulled. The writer reports the error and cuts the open file back to what it can keep;
// the program keeps running and answers the shell, and once the drive is usable again a
// lap trigger starts files that are complete.
struct DriveFault {
  const char* name;
  std::string (*on)(WoxProc& p);  // wox-drive arguments that break the drive
  const char* off;                // and that mend it
  const char* error;              // the reason in the writer's error line
};

uint64_t bytesOn(WoxProc& p) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p.deviceDir() + "/volumes/meas", ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

const DriveFault kDriveFaults[] = {
    {"ReadOnly", [](WoxProc&) { return std::string("readonly meas: on"); }, "readonly meas: off",
     "(Read-only file system)"},
    {"Full", [](WoxProc& p) { return "quota meas: " + std::to_string(bytesOn(p) + 4096); }, "quota meas: 0",
     "(No space left on device)"},
    {"Pulled", [](WoxProc&) { return std::string("pull meas:"); }, "plug meas:", "(Input/output error)"},
};

class LoggingDriveFaultE2e : public LoggingE2e, public ::testing::WithParamInterface<DriveFault> {
 protected:
  void SetUp() override {
    LoggingE2e::SetUp();
    if (!IsSkipped() && !woxFileExists(woxBuildPath("tools/drive/wox-drive"))) GTEST_SKIP() << "wox-drive not built";
  }
  static WoxCommandResult drive(const std::string& args) {
    return woxRunCommand(woxBuildPath("tools/drive/wox-drive") + " " + args + " 2>&1");
  }
};

TEST_P(LoggingDriveFaultE2e, TheWriterReportsItTheProgramGoesOnAndNewFilesAreComplete) {
  const DriveFault& f = GetParam();
  WoxProc p;
  setup(p);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meas_app_saveblock(): starting measurement m01 with timestamp: ", 30000)) << p.logText();
  ASSERT_TRUE(woxWaitUntil([] { return shell("-t 500 0 lof_get").status == 0; }, 10000));
  usleep(1500 * 1000);
  size_t from = p.log().size();
  WoxCommandResult r = drive(f.on(p));
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(p.waitLog(f.error, 30000, from)) << p.logText();
  EXPECT_GE(p.find("bytes lost " + std::string(f.error), from), 0) << p.logText();
  usleep(500 * 1000);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(shell("0 meas state").status, 0);

  std::set<std::string> faulted;
  for (char letter : {'A', 'B'})
    for (const std::string& name : files(p, letter)) faulted.insert(name);
  r = drive(f.off);
  ASSERT_EQ(r.status, 0) << r.out;
  usleep(1000 * 1000);
  from = p.log().size();
  EXPECT_EQ(shell("0 lof_laptrig").status, 0);
  ASSERT_TRUE(p.waitLog("collecting statusblock for A", 20000, from)) << p.logText();
  usleep(2000 * 1000);
  EXPECT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(30000), 0) << p.logText();
  EXPECT_GE(p.find("LoggerShutdown(): shutdown finished, took "), 0) << p.logText();

  std::string args;
  size_t fresh = 0, records = 0;
  for (char letter : {'A', 'B'})
    for (const std::string& name : files(p, letter)) {
      MeasReadOptions_t opt;
      std::vector<uint32_t> stamps;
      opt.onRecord = [&](const MeasReadRecord_t& rec) {
        if (rec.blockId == 1) stamps.push_back(rec.timeStamp);
      };
      MeasReadResult_t res;
      int v = measread_file(name.c_str(), opt, &res);
      for (size_t i = 1; i < stamps.size(); i++)
        ASSERT_GT((int32_t)(stamps[i] - stamps[i - 1]), 0) << name << " record " << i;
      if (faulted.count(name)) {
        EXPECT_TRUE(v == MEASREAD_CUT || v == MEASREAD_COMPLETE || v == MEASREAD_CLOSED)
            << name << ": " << measread_verdictText(res);
        continue;
      }
      fresh++;
      EXPECT_EQ(v, MEASREAD_CLOSED) << name << ": " << measread_verdictText(res);
      struct stat sb {};
      EXPECT_EQ(stat(name.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0222, 0u) << name << " is read-only";
      if (letter == 'A') records += stamps.size();
      args += " " + name;
    }
  ASSERT_GE(fresh, 2u) << "an A and a B file after the lap trigger\n" << p.logText();
  EXPECT_GT(records, 50u) << "the 10 ms block records into the new file";
  WoxCommandResult chk = woxRunCommand(woxBuildPath("tools/measfile/wox-measfile") + " check" + args + " 2>&1");
  EXPECT_EQ(chk.status, 0) << chk.out;
}

INSTANTIATE_TEST_SUITE_P(Drives, LoggingDriveFaultE2e, ::testing::ValuesIn(kDriveFaults),
                         [](const ::testing::TestParamInfo<DriveFault>& i) { return std::string(i.param.name); });

}  // namespace
