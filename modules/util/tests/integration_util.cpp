// File, path, string, drive, network and clock helpers on real files of a temporary
// device folder, the simulated kernel's recorded commands and the system log queue.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_util.h"
#include "modules/util/util.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace fs = std::filesystem;


namespace {

// Checks the helpers by their return values, their effects on disk and the exact text they log.
// The environment prepares the device folder and the log queue once for the whole run, and the
// fixture empties the queue before each test. Tests name files by volume path; host turns such a
// path into a real one, so that the standard library can create and inspect the same file the
// helper works on.
std::string g_deviceDir;
// Runs during static initialisation, so the namespace is joined before main and before GoogleTest
// calls SetUp.
const bool g_envReady = [] {
  woxJoinNamespace("utiltest");
  return true;
}();

// GoogleTest calls SetUp once before the first test and TearDown after the last. A failed ASSERT
// in SetUp keeps the tests from running at all. The folder must exist before any test writes a
// file, and the queue before the fixture first drains it.
class UtilEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(g_envReady);
    g_deviceDir = woxMakeDeviceDir("util");
    ASSERT_NE(g_deviceDir, "");
    taskRegisterSelf("tUtilTest", 100);
    syslog_queue_init();
    ASSERT_EQ(syslog_init(), 0);
  }
  void TearDown() override {
    msgQUnlink(SYSLOG_QUEUE_NAME);
    // The name is still empty if SetUp stopped before the folder was made; then there is nothing
    // to remove.
    if (!g_deviceDir.empty()) fs::remove_all(g_deviceDir);
  }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may do so.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new UtilEnv);

// Takes all waiting messages out of the queue without blocking. The messages are gone afterwards,
// so a test that looks for several lines has to keep the returned vector instead of calling this
// again.
std::vector<std::string> logLines() {
  std::vector<std::string> out;
  SyslogMsg_t m;
  while (msgQReceive(syslog_getQueue(), reinterpret_cast<char*>(&m), sizeof(m), NO_WAIT) != ERROR)
    out.emplace_back(m.text, strnlen(m.text, sizeof(m.text)));
  return out;
}

// Compares whole lines, so a message with extra text before or after does not count.
bool logged(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l == text) return true;
  return false;
}

std::string host(const std::string& volumePath) {
  char out[PATH_MAX];
  EXPECT_EQ(rtosResolvePath(volumePath.c_str(), out, sizeof(out)), 0) << volumePath;
  return out;
}

// Creates missing parent folders and replaces an existing file. The temporary stream is closed at
// the end of its statement, so the content is written out before the helper under test opens the
// file.
void writeFile(const std::string& volumePath, const std::string& content) {
  fs::path p = host(volumePath);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class UtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running number makes each boundary line different from the one before. The drain that
    // follows discards it along with leftovers of the previous test, so tests can count lines from
    // zero.
    syslogx(SYSLOG_LOCAL2 | SYSLOG_DEBUG, "-- boundary %d --", ++n_);
    logLines();
  }
  // GoogleTest builds a new fixture object for each test, so the number has to be static to keep
  // counting.
  static inline int n_;
};

// ---------------------------------------------------------------- files

TEST_F(UtilTest, ExistAndSize) {
  writeFile("cfg:/ten.bin", "0123456789");
  writeFile("cfg:/empty.bin", "");
  EXPECT_EQ(fexist("cfg:/ten.bin"), 1);
  EXPECT_EQ(fexist("cfg:/missing.bin"), 0);
  EXPECT_EQ(fexist(nullptr), 0);
  EXPECT_EQ(fsize("cfg:/ten.bin"), 10u);
  // An empty file and a missing one both give 0; fexist or the log line tells them apart.
  EXPECT_EQ(fsize("cfg:/empty.bin"), 0u);
  EXPECT_EQ(fsize(nullptr), 0u);
  EXPECT_EQ(fsize("cfg:/missing.bin"), 0u);
  EXPECT_EQ(fsize("cfg:/../outside"), 0u);
  std::vector<std::string> l = logLines();
  EXPECT_TRUE(logged(l, "fsize() found 10 Bytes for file 'cfg:/ten.bin'"));
  EXPECT_TRUE(logged(l, "fsize() file 'cfg:/missing.bin' does not exist"));
}

TEST_F(UtilTest, SizeAboveFourGigabytesIsRefused) {
  writeFile("cfg:/huge.bin", "");
  // The size is 4 GiB plus 5 bytes. Cut to 32 bits it would read as 5, so a helper that only
  // truncated the value would take this for a tiny file.
  ASSERT_EQ(truncate(host("cfg:/huge.bin").c_str(), 0x100000005LL), 0);  // sparse
  EXPECT_EQ(fsize("cfg:/huge.bin"), 0u);
  // Starting at 99 shows that fload itself sets the length to 0 on failure.
  uint32_t len = 99;
  EXPECT_EQ(fload("cfg:/huge.bin", &len), nullptr);
  EXPECT_EQ(len, 0u);
}

TEST_F(UtilTest, LoadWholeFile) {
  writeFile("cfg:/ten.bin", "0123456789");
  writeFile("cfg:/empty.bin", "");
  uint32_t len = 99;
  char* b = fload("cfg:/ten.bin", &len);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(memcmp(b, "0123456789", 10), 0);
  // A zero follows the 10 loaded bytes, so the buffer also works as a text. The caller frees it.
  EXPECT_EQ(b[10], '\0');
  free(b);
  b = fload("cfg:/ten.bin", nullptr);  // the length is optional
  ASSERT_NE(b, nullptr);
  free(b);

  len = 99;
  EXPECT_EQ(fload("cfg:/empty.bin", &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(logged(logLines(), "fload() fsize failed, cold not read file 'cfg:/empty.bin'"));
  EXPECT_EQ(fload("cfg:/missing.bin", &len), nullptr);
  EXPECT_EQ(fload(nullptr, &len), nullptr);
}

// ---------------------------------------------------------------- paths

TEST_F(UtilTest, SplitPaths) {
  fs::create_directories(host("cfg:/adir"));
  // The limit n applies to each part separately: abcdef/ghijk with 3 gives abc and ghi. The
  // separator between the parts is dropped, except that the root of /a stays as the directory.
  struct {
    const char* path;
    size_t n;
    const char* dir;
    const char* file;
  } cases[] = {
      {"/a", 100, "/", "a"},
      {"dir/sub/f.txt", 100, "dir/sub", "f.txt"},
      {"dir\\sub\\f.txt", 100, "dir\\sub", "f.txt"},
      {"a/b\\c", 100, "a/b", "c"},
      {"a\\b/c", 100, "a\\b", "c"},
      {"no_such_thing_here", 100, "", "no_such_thing_here"},
      {"cfg:", 100, "cfg:", ""},  // an existing directory without a separator
      {"dir/", 100, "dir", ""},
      {"abcdef/ghijk", 3, "abc", "ghi"},
      {nullptr, 100, "", ""},
  };
  for (auto& c : cases) {
    char dir[128], file[128];
    // Filling the buffers with X exposes a missing terminator or an output left untouched, as the
    // null path must also yield two empty texts.
    memset(dir, 'X', sizeof(dir));
    memset(file, 'X', sizeof(file));
    pathSplitn(c.path, dir, file, c.n);
    EXPECT_STREQ(dir, c.dir) << (c.path ? c.path : "null");
    EXPECT_STREQ(file, c.file) << (c.path ? c.path : "null");
  }
}

TEST_F(UtilTest, SlashRindex) {
  // Both kinds of slash count and the later one wins: here the backslash at offset 3, in the
  // second text the forward slash.
  const char* p = "a/b\\c";
  EXPECT_EQ(pathSlashRindex(p), p + 3);
  const char* q = "a\\b/c";
  EXPECT_EQ(pathSlashRindex(q), q + 3);
  EXPECT_EQ(pathSlashRindex("abc"), nullptr);
  EXPECT_EQ(pathSlashRindex(nullptr), nullptr);
}

TEST_F(UtilTest, SplitMeasPaths) {
  // Here a colon can separate too, and unlike a slash it stays with the directory: meas:file.dat
  // gives meas: and file.dat, but meas:/x/y.dat gives meas:/x. With several colons the last one
  // splits.
  struct {
    const char* path;
    size_t n;
    const char* dir;
    const char* file;
    bool error;
  } cases[] = {
      {"meas:file.dat", 100, "meas:", "file.dat", false},
      {"meas:/x/y.dat", 100, "meas:/x", "y.dat", false},
      {"a:b:c", 100, "a:b:", "c", false},
      {"abc", 100, "", "abc", true},
      {"abcdef:x", 3, "", "abc", true},  // the colon lies beyond the first n characters
      {"ab:cdefgh", 4, "ab:", "cdef", false},
      {nullptr, 100, "", "", false},
  };
  for (auto& c : cases) {
    char dir[128], file[128];
    memset(dir, 'X', sizeof(dir));
    memset(file, 'X', sizeof(file));
    measPathSplitn(c.path, dir, file, c.n);
    const char* name = c.path ? c.path : "null";
    EXPECT_STREQ(dir, c.dir) << name;
    EXPECT_STREQ(file, c.file) << name;
    std::vector<std::string> l = logLines();
    if (c.error) {
      // A path without a separator logs exactly one line, while the null path in the table must
      // stay silent.
      EXPECT_EQ(l.size(), 1u) << name;
      EXPECT_TRUE(logged(l,
                         std::string("measPathSplitn() could not determine any seperator for drive/directory or "
                                     "filename '") +
                             c.path + "', cpy all to filename"))
          << name;
    } else {
      EXPECT_TRUE(l.empty()) << name;
    }
  }
}

// ---------------------------------------------------------------- strings

TEST_F(UtilTest, StringHelpers) {
  // The size includes the terminator, so 4 keeps the last three characters of abcdef, and 1 leaves
  // room only for the empty text.
  struct {
    const char* src;
    size_t size;
    const char* want;
  } tails[] = {{"abcdef", 4, "def"}, {"ab", 4, "ab"}, {"abc", 4, "abc"}, {"abcd", 1, ""}, {"", 5, ""}};
  for (auto& c : tails) {
    char buf[16];
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(strncpy_tail(buf, c.src, c.size), buf);
    EXPECT_STREQ(buf, c.want) << c.src << " " << c.size;
  }
  const char* s = "a/b/c";
  // The text has 5 characters and its terminator is the sixth, so a limit of 6 finds the last
  // slash and a limit of 5 finds nothing.
  struct {
    int c;
    size_t n;
    const char* want;
  } rchr[] = {
      {'/', 10, s + 3}, {'a', 10, s}, {'x', 10, nullptr},
      {'/', 5, nullptr},  // no terminator within 5 characters
      {'/', 6, s + 3},    {'/', 0, nullptr},
  };
  for (auto& c : rchr) EXPECT_EQ(strnrchr(s, c.c, c.n), c.want) << (char)c.c << " " << c.n;
  EXPECT_EQ(strnlen("abc", 2), 2u);  // libc's
}

// ---------------------------------------------------------------- syncing, removal

TEST_F(UtilTest, FlushDirectories) {
  writeFile("cfg:/sub/x.txt", "x");
  const std::string longDir = "cfg:/" + std::string(60, 'd');  // far beyond 26 characters
  writeFile(longDir + "/f.txt", "f");
  writeFile("meas:/file.dat", "m");
  // The table runs both variants over a directory that exists, one that does not, a name without
  // any directory, and paths beyond PATH_MAX. A bare drive such as meas: is enough for the meas
  // variant.
  struct {
    std::string path;
    bool meas;
    int ret;
  } cases[] = {
      {"cfg:/sub/x.txt", false, 0},
      {longDir + "/f.txt", false, 0},
      {"cfg:/nope/x.txt", false, -1},
      {"plainname", false, -1},
      {"meas:file.dat", true, 0},
      {longDir + "/f.txt", true, 0},
      {"plainname", true, -1},
      {"cfg:/" + std::string(PATH_MAX + 10, 'a') + "/f", false, -1},
      {"cfg:/" + std::string(PATH_MAX + 10, 'a') + "/f", true, -1},
  };
  for (auto& c : cases) {
    int r = c.meas ? measFlushDir(c.path.c_str()) : flushDir(c.path.c_str());
    // The name is shortened for the failure message because two of the paths are longer than
    // PATH_MAX.
    EXPECT_EQ(r, c.ret) << c.path.substr(0, 80) << (c.meas ? " meas" : "");
  }
  std::vector<std::string> l = logLines();
  EXPECT_TRUE(logged(l, "flush() failed 'plainname', '', 'plainname'"));
  EXPECT_TRUE(logged(l, "flush() open failed 'cfg:/nope/x.txt', 'cfg:/nope', 'x.txt'"));
  EXPECT_EQ(flushDir(nullptr), -1);
  // These two calls only have to return, for an existing and for a missing file; no result is
  // checked.
  flushDirViaFile("cfg:/sub/x.txt");
  flushDirViaFile("cfg:/missing");
}

TEST_F(UtilTest, RemoveFile) {
  writeFile("cfg:/gone.txt", "g");
  EXPECT_EQ(removeFile("cfg:/gone.txt"), 0);
  EXPECT_FALSE(fs::exists(host("cfg:/gone.txt")));
  // The file is already gone, so the second removal must report failure.
  EXPECT_EQ(removeFile("cfg:/gone.txt"), -1);
  EXPECT_EQ(removeFile(nullptr), -1);
}

// Lists one level only, with subdirectories included. A set is used because directory iteration
// has no defined order.
std::set<std::string> entries(const std::string& volumeDir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(host(volumeDir))) out.insert(e.path().filename().string());
  return out;
}

TEST_F(UtilTest, RemoveByExtension) {
  // Two directories whose names agree in their first ten characters and more: only
  // the one named loses its files.
  const std::string a = "c:/measurement_logs_a";
  const std::string b = "c:/measurement_logs_b";
  for (const char* f : {"x.dat", "y.data", "z.da", "w.txt", "noext", "v.old.dat", "u.DAT", ".dat"})
    writeFile(a + "/" + f, "1");
  writeFile(b + "/x.dat", "1");
  fs::create_directories(host(a + "/sub.dat"));
  writeFile(a + "/sub.dat/inner.dat", "1");
  // Matching is case-sensitive and looks at three characters after the last dot: y.data, v.old.dat
  // and .dat go, while z.da and u.DAT stay. The directory sub.dat has a matching name but must
  // survive with its content.
  removeFileExt(a.c_str(), "dat");
  EXPECT_EQ(entries(a), (std::set<std::string>{"z.da", "w.txt", "noext", "u.DAT", "sub.dat"}));
  EXPECT_EQ(entries(b), (std::set<std::string>{"x.dat"}));
  EXPECT_TRUE(fs::exists(host(a + "/sub.dat/inner.dat")));

  // Only the first three characters of the extension count.
  writeFile(a + "/k.datum", "1");
  // The argument is cut to dat as well, so it matches k.datum although the two extensions differ
  // further on.
  removeFileExt(a.c_str(), "datum_long");
  EXPECT_FALSE(fs::exists(host(a + "/k.datum")));

  // This message goes to standard output and not to the log, so it has to be captured.
  testing::internal::CaptureStdout();
  removeFileExt("c:/no_such_dir", "dat");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open path: c:/no_such_dir\n");
  removeFileExt((a + "/w.txt").c_str(), "txt");  // not a directory: nothing happens
  EXPECT_TRUE(fs::exists(host(a + "/w.txt")));

  // A path longer than PATH_MAX is refused, not cut.
  std::string tooLong = a + "/" + std::string(PATH_MAX, 'q');
  removeFileExt(tooLong.c_str(), "txt");
  EXPECT_TRUE(fs::exists(host(a + "/w.txt")));
  // Nothing has drained the queue since SetUp, so the count covers the whole test: of all the
  // calls above, only the one with the overlong path may log.
  EXPECT_EQ(logLines().size(), 1u);
}

// ---------------------------------------------------------------- drives, network, clock

TEST_F(UtilTest, Drives) {
  // Success is 0 here, unlike fexist, where 1 means found.
  EXPECT_EQ(driveAvailable("cfg:"), 0);
  EXPECT_EQ(driveAvailable("meas:"), 0);
  EXPECT_EQ(driveAvailable("usb_meas:"), -1);
  EXPECT_EQ(driveAvailable("nodrive:"), -1);
}

// The casts come before the shifts because a first octet of 128 or more, shifted by 24 as an int,
// would reach the sign bit. IP(10, 200, 0, 9) is 0x0AC80009.
#define IP(a, b, c, d) (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

TEST_F(UtilTest, SubnetsAndGateway) {
  util_testResetNet();
  const uint32_t own = AppMan_getIPv4Addr();
  const int ownHost = (int)(own & 0xFF);
  // The recorded commands are compared from this count onwards, so commands issued earlier do not
  // matter.
  int before = kernelNetCommandCount();
  // Only the last octet differs from the own address, which still means the same /24 subnet; no
  // command may be issued for it.
  EXPECT_EQ(add_subnet((own & 0xFFFFFF00u) | 0x77u), -1);  // the own /24 subnet
  EXPECT_EQ(kernelNetCommandCount(), before);

  std::vector<std::string> want;
  int added = 0;
  // i moves on even when the device's own subnet is skipped, while added counts successes only, so
  // the table is full when the loop ends.
  for (int i = 0; added < UTIL_MAX_SUBNETS; i++) {
    uint32_t ip = IP(10, 200, i, 9);
    if ((ip & 0xFFFFFF00u) == (own & 0xFFFFFF00u)) continue;
    EXPECT_EQ(add_subnet(ip), 0) << i;
    EXPECT_EQ(add_subnet(ip + 1), -1) << "same subnet again";
    // The new address joins the subnet's first three octets with the device's own last octet. The
    // 9 passed in never appears: with own host 23, the first command would carry 10.200.0.23.
    want.push_back("gem0 inet add 10.200." + std::to_string(i) + "." + std::to_string(ownHost) +
                   " netmask 255.255.255.0");
    added++;
  }
  EXPECT_EQ(add_subnet(IP(172, 16, 1, 1)), -1);
  EXPECT_TRUE(logged(logLines(), "add_subnet: too many subnets (ignored): 172.16.1.1"));

  EXPECT_EQ(setDefaultGateway(IP(10, 200, 0, 1)), 0);
  EXPECT_EQ(setDefaultGateway(IP(10, 200, 1, 1)), -1);
  EXPECT_TRUE(logged(logLines(), "setStandardGateway: tried to set standard gateway 2nd time: 10.200.1.1"));
  want.push_back("add default 10.200.0.1");

  // Also proves that the repeated subnets, the one too many and the second gateway issued no
  // command. It is an ASSERT because the loop below indexes the recorded commands.
  ASSERT_EQ(kernelNetCommandCount() - before, (int)want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_STREQ(kernelNetCommand(before + (int)i), want[i].c_str());
}

TEST_F(UtilTest, RealTimeClock) {
  EXPECT_EQ(rtc_init(), 1);
  timeDate_t d{2031, 7, 14, 10, 20, 30, 400};
  EXPECT_EQ(rtc_writeAndSetSystemTime(&d), 1);
  struct timespec want;
  ASSERT_EQ(conv_date_to_time(&d, &want), 1);
  // The clock keeps running between setting and reading, hence the tolerance of two seconds.
  EXPECT_NEAR((double)rtosTime(), (double)want.tv_sec, 2.0);
  // 30 February has fields in plausible ranges but is no real date.
  timeDate_t bad{2031, 2, 30, 0, 0, 0, 0};
  EXPECT_EQ(rtc_writeAndSetSystemTime(&bad), 0);
  EXPECT_EQ(rtc_writeAndSetSystemTime(nullptr), 0);
  rtc_shutdown();

  rtosFailPointArm("syscall.3904", 1);
  EXPECT_EQ(rtc_init(), 0);
  EXPECT_TRUE(logged(logLines(), "rtc_init 0: compatibility check failed"));
  // Disarms the fail point so that it cannot affect a later test.
  rtosFailPointClear();
}

TEST_F(UtilTest, MemoryUsageLoggedEveryMinute) {
  // The first 59 calls must stay silent and the 60th logs one line. This relies on no earlier test
  // having left the helper partway through its minute.
  for (int i = 0; i < 59; i++) mem_usage_1s();
  EXPECT_TRUE(logLines().empty());
  // A sanitizer's allocator leaves glibc's statistics at 0.
  if (mallinfo2().arena != 0) {
    EXPECT_GT(mem_free_mb + mem_biggest_free_blk_mb, 0.0f);
  }
  mem_usage_1s();
  std::vector<std::string> l = logLines();
  ASSERT_EQ(l.size(), 1u);
  // The figures vary from run to run, so only the fixed parts are checked; rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(l[0].rfind("memory usage: ", 0), 0u) << l[0];
  EXPECT_NE(l[0].find(" MB free, biggest free block "), std::string::npos) << l[0];
}

}  // namespace
