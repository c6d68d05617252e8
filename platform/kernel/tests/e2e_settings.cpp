// Settings as a user writes them into device.conf, under the real program: '#' in a
// value is kept, unusable values are refused with one line naming key, value and what
// is allowed (the program then runs on the default), and an NV medium that cannot be
// used stops the start with one line naming the file and the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/testsupport/wox_proc.h"

namespace {

bool skipWithoutProgram() { return access(WoxProc::executable().c_str(), X_OK) != 0; }

void writeConf(const WoxProc& p, const std::string& text) {
  std::ofstream f(p.deviceDir() + "/device.conf");
  f << text;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(SettingsE2E, HashInAValueIsPartOfIt) {
  if (skipWithoutProgram()) GTEST_SKIP() << "no program";
  WoxProc p;
  writeConf(p, "# the device's identity\ndevrec.serial_number = #0815\n   # indented comment\n");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  EXPECT_NE(p.find("Device Partnumber: 'WOX-DD-800480', Serialnumber: '#0815'"), -1) << p.logText();
  EXPECT_EQ(p.stderrText(), "");
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

struct Refusal {
  const char* name;
  const char* conf;      // device.conf
  const char* envKey;    // or an environment variable (the test runs set some of them)
  const char* envValue;
  const char* line;      // the one line on stderr
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusedSetting : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedSetting, IsNamedOnStderrAndTheDefaultRuns) {
  if (skipWithoutProgram()) GTEST_SKIP() << "no program";
  const Refusal& c = GetParam();
  WoxProc p;
  writeConf(p, c.conf);
  if (c.envKey) p.setEnv(c.envKey, c.envValue);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  std::string err = p.stderrText();
  EXPECT_EQ(countOf(err, c.line), 1u) << err;
  EXPECT_EQ(countOf(err, "\n"), 1u) << err;
}

const Refusal kRefusals[] = {
    {"NegativeNvSize", "nv.size = -5\n", nullptr, nullptr,
     "kernel: setting nv.size refused (allowed 1 to 2147483647): '-5'; the default 524288 is used\n"},
    {"ZeroSpiTimeout", "", "WOX_SPI_IRQ_TIMEOUT_MS", "0",
     "spi: setting spi.irq_timeout_ms refused (allowed 1 to 10000): '0'; the default 10 is used\n"},
    {"RealtimeYes", "rtos.realtime = yes\n", nullptr, nullptr,
     "rtos: setting rtos.realtime refused (allowed 0 to 1): 'yes'; the default 0 is used\n"},
    {"LongPartNumber", "devrec.part_number = WOX-DD-800480-LONG\n", nullptr, nullptr,
     "kernel: setting devrec.part_number refused (at most 16 characters): 'WOX-DD-800480-LONG'; the default "
     "'WOX-DD-800480' is used\n"},
    {"CommentAtTheEndOfALine", "nv.sync = 0  # fast\n", nullptr, nullptr,
     "kernel: setting nv.sync refused (allowed 0 to 1): '0  # fast'; the default 1 is used\n"},
    {"TickModeWord", "tick.mode = fast\n", nullptr, nullptr,
     "kernel: setting tick.mode refused (one of 'real', 'manual'): 'fast'; the default 'real' is used\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSetting, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// What the settings reader itself refuses: one line on stderr naming the file, and the
// program runs on the defaults.
struct ReaderCase {
  const char* name;
  std::string conf;  // device.conf ("" with folder: a folder of that name instead)
  bool folder;
  std::string line;  // after "settings: <device folder>/device.conf"
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class SettingsReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SettingsReader, SaysWhatItRefusesInOneLine) {
  if (skipWithoutProgram()) GTEST_SKIP() << "no program";
  const ReaderCase& c = GetParam();
  WoxProc p;
  if (c.folder)
    ASSERT_EQ(mkdir((p.deviceDir() + "/device.conf").c_str(), 0755), 0);
  else
    writeConf(p, c.conf);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  EXPECT_EQ(p.stderrText(), "settings: " + p.deviceDir() + "/device.conf" + c.line + "\n");
}

std::string manyKeys(int n) {
  std::string t = "devrec.serial_number = 4711\n";
  for (int i = 1; i < n; i++) t += "test.key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  return t;
}

const ReaderCase kReaderCases[] = {
    {"NulInAValue", std::string("watchdog.timeout_ms = 1\0" "000\n", 28), false,
     ":1: the value of watchdog.timeout_ms holds the control character 0x00: the line is ignored"},
    {"TabInAValue", "devrec.serial_number = 08\t15\n", false,
     ":1: the value of devrec.serial_number holds the control character 0x09: the line is ignored"},
    {"EscapeInAKey", "# the device\nnv.\x1bsync = 1\n", false,
     ":2: the key nv.?sync holds the control character 0x1B: the line is ignored"},
    {"EmptyNumber", "nv.size =\n", false, ":1: nv.size has no value: its default is used"},
    {"EmptyAddress", "appparam.ipv4 = \"\"\n", false, ":1: appparam.ipv4 has no value: its default is used"},
    {"EmptyAfterAValue", "camera.link_address = 169.254.7.1\ncamera.link_address =\n", false,
     ":2: camera.link_address has no value: its default is used"},
    {"AFolder", "", true, " is a folder, not a file: no setting is read from it"},
    {"MoreThan256Keys", manyKeys(257), false,
     ": more than 256 keys (the 257th, test.key256, on line 257): the file is refused, every setting has its "
     "default"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SettingsReader, ::testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file of exactly 256 keys is read whole.
TEST(SettingsE2E, TwoHundredFiftySixKeysAreRead) {
  if (skipWithoutProgram()) GTEST_SKIP() << "no program";
  WoxProc p;
  writeConf(p, manyKeys(256));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  EXPECT_NE(p.find("Serialnumber: '4711'"), -1) << p.logText();
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  EXPECT_EQ(p.stderrText(), "");
}

// An NV medium that cannot be opened: one line naming the file and the reason, and the
// NV store does not start on it.
TEST(SettingsE2E, UnusableNvMediumStopsTheStartWithOneLine) {
  if (skipWithoutProgram()) GTEST_SKIP() << "no program";
  struct Case {
    const char* name;
    std::string file;  // nv.file; relative to the device folder unless absolute
    const char* reason;
  };
  std::vector<Case> cases = {
      {"missing folder", "no/such/folder/nvram.bin", "No such file or directory"},
      {"a folder", "nvdir", "Is a directory"},
  };
  // No write permission: a read-only file (root may write any file, but not this one).
  if (geteuid() != 0)
    cases.push_back({"read-only file", "ro.bin", "Permission denied"});
  else if (access("/sys/kernel/notes", F_OK) == 0)
    cases.push_back({"read-only file", "/sys/kernel/notes", "Permission denied"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WoxProc p;
    writeConf(p, "nv.file = " + c.file + "\n");
    mkdir((p.deviceDir() + "/nvdir").c_str(), 0755);
    if (c.file == "ro.bin") {
      std::ofstream(p.deviceDir() + "/ro.bin").put('x');
      chmod((p.deviceDir() + "/ro.bin").c_str(), 0444);
    }
    ASSERT_TRUE(p.start());
    EXPECT_EQ(p.wait(20000), -1) << p.logText();
    p.drainLog();
    std::string path = c.file[0] == '/' ? c.file : p.deviceDir() + "/" + c.file;
    std::string err = p.stderrText();
    EXPECT_EQ(err, "kernel: NV medium " + path + " (setting nv.file) cannot be used: " + c.reason + "\n");
    EXPECT_NE(p.stdoutText().find("Failed to initialize NVRAM_DBS"), std::string::npos) << p.stdoutText();
    EXPECT_EQ(p.find("Failed to initialize ERROR MGR"), -1) << p.logText();
    EXPECT_EQ(p.find("Startup wox: took"), -1);
  }
}

}  // namespace
