// The real program logging to its drive: logging enabled in the settings, full time
// synchronisation, a configuration on "cfg:" with blocks of the program's own signals,
// whose values the measurement server takes from its test pattern. A lap trigger,
// "meas stop" and "meas start" through wox-shell, then the orderly shutdown; every file
// is read-only, complete for the reader and accepted by wox-measfile, and the pattern
// oracle finds every value right and no record missing, repeated or out of order.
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
#include "modules/logger/tests/pattern_oracle.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

namespace {

using loggere2e::kPid;
using loggere2e::block;
using loggere2e::label;
using loggere2e::OracleBlock;
using loggere2e::OracleReport;
using loggere2e::oracleCheck;
using loggere2e::shell;

// The oracle's view of such a block (aligned four-byte values are requested big-endian).
OracleBlock oracleBlock(int idx, const char* signal, int count, uint32_t periodMs) {
  const meascalinfo_t* l = label(signal);
  OracleBlock b{(uint8_t)(idx + 1), {}, periodMs * 10};
  for (int i = 0; i < count; i++) b.channels.push_back({(l ? l->pAdr & 0xFFFFFFu : 0) + 4u * (unsigned)i, 4, true});
  return b;
}

// Kind 0 ('A' files): a 10 ms block of two signals and a 1 ms block of three; kind 2
// ('B' files): a 10 ms block of the first two signals again.
const std::vector<OracleBlock>& kindA() {
  static const std::vector<OracleBlock> b = {oracleBlock(0, "meas_cnt_ecu", 2, 10), oracleBlock(1, "meas_cnt_int", 3, 1)};
  return b;
}
const std::vector<OracleBlock>& kindB() {
  static const std::vector<OracleBlock> b = {oracleBlock(0, "meas_cnt_ecu", 2, 10)};
  return b;
}

// fifo_full_ctr of the program, over XCP.
int fifoFullCount(uint16_t xcpPort) {
  xcptest::Master m(xcpPort);
  if (m.connect().size() != 8u) return -1;
  const meascalinfo_t* l = label("fifo_full_ctr");
  if (l == nullptr) return -1;
  xcptest::Bytes up = m.shortUpload(2, loggere2e::A(l->pAdr & 0xFFFFFF));
  return up.size() == 3u ? up[1] | up[2] << 8 : -1;
}

class LoggingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!woxFileExists(WoxProc::executable()) || !woxFileExists(woxBuildPath("tools/shellcmd/wox-shell")) ||
        !woxFileExists(woxBuildPath("tools/measfile/wox-measfile")))
      GTEST_SKIP() << "wox, wox-shell or wox-measfile not built";
    unsetenv("WOX_TICK_MODE");
  }
  // The program's folder: logging on, full sync, the measurement server's test pattern
  // and XCP on xcpPort (0: none). params: <Param> rows for the stored data set (wox-vcdata).
  static void setup(WoxProc& p, const std::string& extraConf = "", uint16_t xcpPort = 0, const std::string& params = "",
                    const std::string& m01 = "") {
    p.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
    if (xcpPort != 0) p.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(xcpPort));
    std::ofstream(p.deviceDir() + "/device.conf")
        << "system.logging = 1\nboard.tsyn.state = 3\nmeas_man.pattern_source = 1\n" << extraConf;
    std::filesystem::create_directories(p.deviceDir() + "/volumes/cfg");
    std::string xml = "<AcqInfo ident=\"e2e\" num_blocks=\"2\" num_conditions=\"0\" version=\"3\" protocol=\"1\">" +
                      block(0, "R10ms", "meas_cnt_ecu", 2) + block(1, "R1ms", "meas_cnt_int", 3) + "</AcqInfo>";
    std::ofstream(p.deviceDir() + "/volumes/cfg/m01.xml") << (m01.empty() ? xml : m01);
    // the second logging kind: one 10 ms block, 'B' files on "meas:" (or "meas2:")
    std::ofstream(p.deviceDir() + "/volumes/cfg/m03.xml")
        << "<AcqInfo ident=\"e2e2\" num_blocks=\"1\" num_conditions=\"0\" version=\"3\" protocol=\"1\">" +
               block(0, "R10ms", "meas_cnt_ecu", 2) + "</AcqInfo>";
    if (!params.empty()) {
      std::string desc = p.deviceDir() + "/params.xml";
      std::ofstream(desc) << "<VcData>" << params << "</VcData>";
      WoxCommandResult r =
          woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + desc + " " + p.deviceDir() + " 2>&1");
      ASSERT_EQ(r.status, 0) << r.out;
    }
  }
  static std::vector<std::string> files(WoxProc& p, char letter, const char* volume = "meas") {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p.deviceDir() + "/volumes/" + volume, ec))
      if (e.path().filename().string()[0] == letter) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits until the files of the letter on the volume, other than those in old, hold at
  // least the given number of records of each block (block id, count): what the writer
  // has flushed of open files counts too. The program records at its own pace, which a
  // loaded machine slows down.
  static bool waitRecords(WoxProc& p, char letter, const std::vector<std::pair<uint32_t, size_t>>& want,
                          const std::set<std::string>& old = {}, const char* volume = "meas") {
    std::map<uint32_t, size_t> got;
    bool ok = woxWaitUntil(
        [&] {
          got.clear();
          for (const std::string& f : files(p, letter, volume)) {
            if (old.count(f)) continue;
            MeasReadOptions_t opt;
            opt.onRecord = [&](const MeasReadRecord_t& r) { got[r.blockId]++; };
            MeasReadResult_t res;
            measread_file(f.c_str(), opt, &res);
          }
          for (auto& [block, n] : want)
            if (got[block] < n) return false;
          return true;
        },
        60000);
    if (!ok)
      for (auto& [block, n] : want)
        ADD_FAILURE() << letter << " files hold " << got[block] << " records of block " << block << ", " << n
                      << " awaited";
    return ok;
  }
  static std::set<std::string> fileSet(WoxProc& p, char letter, const char* volume = "meas") {
    std::vector<std::string> v = files(p, letter, volume);
    return std::set<std::string>(v.begin(), v.end());
  }
};

TEST_F(LoggingE2e, RecordsAcrossALapTriggerAStopAndAStartAndClosesEveryFileAtShutdown) {
  WoxProc p;
  const uint16_t xcpPort = xcptest::freeUdpPort();
  setup(p, "", xcpPort);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Init new measurement", 30000)) << p.logText();
  ASSERT_TRUE(p.waitLog("Start new measurement", 30000)) << p.logText();
  ASSERT_TRUE(p.waitLog("meas_app_saveblock(): starting measurement m01 with timestamp: ", 30000)) << p.logText();
  ASSERT_TRUE(woxWaitUntil([] { return shell("-t 500 0 lof_get").status == 0; }, 10000));
  // Before the lap trigger, enough of each block for the counts checked at the end.
  ASSERT_TRUE(waitRecords(p, 'A', {{1, 101}, {2, 1001}}));
  ASSERT_TRUE(waitRecords(p, 'B', {{1, 101}}));
  std::set<std::string> beforeTrigger = fileSet(p, 'A');
  size_t from = p.log().size();
  EXPECT_EQ(shell("0 lof_laptrig").status, 0);
  ASSERT_TRUE(p.waitLog("collecting statusblock for A", 20000, from)) << p.logText();
  ASSERT_TRUE(waitRecords(p, 'A', {{1, 10}, {2, 100}}, beforeTrigger));
  std::set<std::string> beforeStop = fileSet(p, 'A');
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
  ASSERT_TRUE(waitRecords(p, 'A', {{1, 10}, {2, 100}}, beforeStop));
  const int fifoFull = fifoFullCount(xcpPort);
  ASSERT_GE(fifoFull, 0) << "fifo_full_ctr over XCP";
  EXPECT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(30000), 0) << p.logText();
  EXPECT_GE(p.find("LoggerShutdown(): shutdown finished, took "), 0) << p.logText();
  EXPECT_LT(p.find("LoggerShutdown(): timeout occurred"), 0) << "every file closed with its status block in time";

  EXPECT_GE(p.find("meas_man: serving the test pattern"), 0);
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

  // every value is the pattern; per block one start before the stop and one after it,
  // and no gap beyond the fifo drops the program counted
  for (const auto& [kindFiles, kindBlocks] : {std::pair{fs, kindA()}, std::pair{bs, kindB()}}) {
    OracleReport o = oracleCheck(kindFiles, kindBlocks);
    EXPECT_EQ(o.faultCount, 0u) << o.text();
    EXPECT_LE(o.missing(), (uint64_t)fifoFull) << o.text();
    for (const OracleBlock& b : kindBlocks) {
      EXPECT_EQ(o.blocks[b.id].starts, 2u) << "block " << (int)b.id;
      EXPECT_GT(o.blocks[b.id].records, 100u) << "block " << (int)b.id;
    }
  }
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
    std::map<char, std::vector<std::string>> runFiles;
    for (char letter : {'A', 'B'})
      for (const std::string& f : files(p, letter)) {
        if (earlier.count(f)) continue;
        runFiles[letter].push_back(f);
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
    // what the files hold, up to the cut, is the pattern with no copy missing
    for (const auto& [letter, blocks] : {std::pair{'A', kindA()}, std::pair{'B', kindB()}}) {
      OracleReport o = oracleCheck(runFiles[letter], blocks);
      EXPECT_EQ(o.faultCount, 0u) << "run " << run << " " << letter << "\n" << o.text();
      EXPECT_EQ(o.missing(), 0u) << "run " << run << " " << letter << "\n" << o.text();
      for (const OracleBlock& b : blocks) EXPECT_EQ(o.blocks[b.id].starts, 1u) << "run " << run << " " << letter;
    }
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
  // kind 2 writes to "meas2:", the drive that stays sound
  setup(p, "drive.meas2.present = 1\n", 0, "<Param name=\"LOGGING2_TARGET_PARTITION\" value=\"1\"/>");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meas_app_saveblock(): starting measurement m01 with timestamp: ", 30000)) << p.logText();
  ASSERT_TRUE(woxWaitUntil([] { return shell("-t 500 0 lof_get").status == 0; }, 10000));
  ASSERT_TRUE(waitRecords(p, 'A', {{1, 20}}));  // the writer is writing when the fault comes
  size_t from = p.log().size();
  WoxCommandResult r = drive(f.on(p));
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(p.waitLog(f.error, 30000, from)) << p.logText();
  EXPECT_GE(p.find("bytes lost " + std::string(f.error), from), 0) << p.logText();
  usleep(500 * 1000);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(shell("0 meas state").status, 0);

  std::set<std::string> faulted;
  for (const std::string& name : files(p, 'A')) faulted.insert(name);
  r = drive(f.off);
  ASSERT_EQ(r.status, 0) << r.out;
  usleep(1000 * 1000);
  from = p.log().size();
  EXPECT_EQ(shell("0 lof_laptrig").status, 0);
  ASSERT_TRUE(p.waitLog("collecting statusblock for A", 20000, from)) << p.logText();
  ASSERT_TRUE(waitRecords(p, 'A', {{1, 51}}, faulted)) << p.logText();  // checked below
  EXPECT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(30000), 0) << p.logText();
  EXPECT_GE(p.find("LoggerShutdown(): shutdown finished, took "), 0) << p.logText();

  std::string args;
  size_t fresh = 0, records = 0;
  uint32_t freshFirst = 0;  // the first 10 ms record of the files after the fault
  bool anyFresh = false;
  for (char letter : {'A', 'B'})
    for (const std::string& name : files(p, letter, letter == 'A' ? "meas" : "meas2")) {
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
      if (letter == 'A') {
        records += stamps.size();
        if (!anyFresh && !stamps.empty()) freshFirst = stamps[0];
        anyFresh = anyFresh || !stamps.empty();
      }
      args += " " + name;
    }
  ASSERT_GE(fresh, 2u) << "an A and a B file after the lap trigger\n" << p.logText();
  EXPECT_GT(records, 50u) << "the 10 ms block records into the new file";
  ASSERT_TRUE(anyFresh);
  WoxCommandResult chk = woxRunCommand(woxBuildPath("tools/measfile/wox-measfile") + " check" + args + " 2>&1");
  EXPECT_EQ(chk.status, 0) << chk.out;

  // The sound drive holds every record; what the faulted drive kept is the pattern, and
  // what it lacks of the block both kinds log lies before the first file after the fault
  // (in the file the store cut back or could not write).
  OracleReport b = oracleCheck(files(p, 'B', "meas2"), kindB());
  EXPECT_EQ(b.faultCount, 0u) << b.text();
  EXPECT_EQ(b.missing(), 0u) << b.text();
  EXPECT_EQ(b.blocks[1].starts, 1u);
  OracleReport a = oracleCheck(files(p, 'A'), kindA());
  EXPECT_EQ(a.faultCount, 0u) << a.text();
  const std::vector<uint32_t>& as = a.blocks[1].stamps;
  ASSERT_FALSE(as.empty());
  std::set<uint32_t> inA(as.begin(), as.end());
  size_t lost = 0;
  for (uint32_t t : b.blocks[1].stamps) {
    if ((int32_t)(t - as.front()) < 0 || (int32_t)(as.back() - t) < 0 || inA.count(t)) continue;
    lost++;
    EXPECT_LT((int32_t)(t - freshFirst), 0) << "record " << t << " is missing after the drive was mended";
  }
  RecordProperty("lost", (int)lost);
}

INSTANTIATE_TEST_SUITE_P(Drives, LoggingDriveFaultE2e, ::testing::ValuesIn(kDriveFaults),
                         [](const ::testing::TestParamInfo<DriveFault>& i) { return std::string(i.param.name); });

// Fragmentation by size and by time, set in the stored data set: the measurement goes on
// into consecutive fragments, and across every boundary no record is lost or repeated.
struct Fragmentation {
  const char* name;
  const char* param;  // the data-set parameter and its value
  int value;
  const char* line;   // the log line of each fragmentation
  int channels1ms;    // width of kind 0's 1 ms block
  int runMs;
};

const Fragmentation kFragmentations[] = {
    {"BySize", "FILEFRAGMENTATION_SIZE", 1, "meas_app: Fragmentation because of size (1024 kbytes)", 100, 8000},
    {"ByTime", "FILEFRAGMENTATION_TIME", 10, "meas_app: Fragmentation because of time (10 s)", 3, 23000},
};

class LoggingFragmentE2e : public LoggingE2e, public ::testing::WithParamInterface<Fragmentation> {
 protected:
  void SetUp() override {
    LoggingE2e::SetUp();
    if (!IsSkipped() && !woxFileExists(woxBuildPath("tools/vcdata/wox-vcdata"))) GTEST_SKIP() << "wox-vcdata not built";
  }
};

TEST_P(LoggingFragmentE2e, StartsConsecutiveFragmentsWithNoRecordLostOrRepeated) {
  const Fragmentation& fr = GetParam();
  const std::vector<OracleBlock> blocks = {oracleBlock(0, "meas_cnt_ecu", 2, 10),
                                           oracleBlock(1, "meas_cnt_int", fr.channels1ms, 1)};
  const std::string m01 = "<AcqInfo ident=\"e2e\" num_blocks=\"2\" num_conditions=\"0\" version=\"3\" protocol=\"1\">" +
                          block(0, "R10ms", "meas_cnt_ecu", 2) + block(1, "R1ms", "meas_cnt_int", fr.channels1ms) +
                          "</AcqInfo>";
  WoxProc p;
  const uint16_t xcpPort = xcptest::freeUdpPort();
  setup(p, "", xcpPort,
        "<Param name=\"" + std::string(fr.param) + "\" value=\"" + std::to_string(fr.value) + "\"/>", m01);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meas_app_saveblock(): starting measurement m01 with timestamp: ", 30000)) << p.logText();
  ASSERT_TRUE(p.waitLog(fr.line, fr.runMs + 20000)) << p.logText();
  const size_t first = (size_t)p.find(fr.line);
  ASSERT_TRUE(p.waitLog(fr.line, fr.runMs + 20000, first + 1)) << "a second fragmentation\n" << p.logText();
  usleep(1000 * 1000);
  const int fifoFull = fifoFullCount(xcpPort);
  ASSERT_GE(fifoFull, 0) << "fifo_full_ctr over XCP";
  EXPECT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(30000), 0) << p.logText();
  EXPECT_GE(p.find("LoggerShutdown(): shutdown finished, took "), 0) << p.logText();

  for (char letter : {'A', 'B'}) {
    SCOPED_TRACE(std::string(1, letter));
    std::vector<std::string> fs = files(p, letter);
    ASSERT_GE(fs.size(), 3u) << "two fragmentations give three files";
    std::vector<unsigned> fragments;
    for (const std::string& f : fs) {
      MeasReadResult_t res;
      EXPECT_EQ(measread_file(f.c_str(), MeasReadOptions_t(), &res), MEASREAD_CLOSED) << f << ": "
                                                                                      << measread_verdictText(res);
      fragments.push_back(res.fragment);
    }
    for (size_t i = 1; i < fragments.size(); i++)
      EXPECT_EQ(fragments[i], fragments[i - 1] + 1) << fs[i] << " follows " << fs[i - 1];
    OracleReport o = oracleCheck(fs, letter == 'A' ? blocks : kindB());
    EXPECT_EQ(o.faultCount, 0u) << o.text();
    EXPECT_LE(o.missing(), (uint64_t)fifoFull) << o.text();
    for (const auto& [id, b] : o.blocks) EXPECT_EQ(b.starts, 1u) << "block " << (int)id;
  }
}

INSTANTIATE_TEST_SUITE_P(Parameters, LoggingFragmentE2e, ::testing::ValuesIn(kFragmentations),
                         [](const ::testing::TestParamInfo<Fragmentation>& i) { return std::string(i.param.name); });

}  // namespace
