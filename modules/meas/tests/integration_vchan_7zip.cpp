// Interoperability of the channel archive with Debian's 7-Zip: an archive written by
// 7zz (AES-128, deflate; version needed patched to 20) is read and its channels
// registered, and the archive of wox-chanzip passes "7zz t" with the derived password.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/meas/tests/vchan_test_util.h"
#include "modules/meas/vchan_archive.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/meas_man.h"

using namespace vchantest;

namespace {

// The password in single quotes for the shell (it may hold any printable character).
std::string quoted(const std::string& s) {
  // A quote inside the text closes the string, adds an escaped quote and opens the string again:
  // a'b becomes 'a'\''b'.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool have7zz() { return system("7zz i >/dev/null 2>&1") == 0; }

std::string buildPath(const std::string& rel) {
  const char* b = getenv("WOX_BUILD_DIR");
  return std::string(b ? b : ".") + "/" + rel;
}

// Merges stderr into the captured text, so callers can search both streams. Returns -1 if the
// command can't be started or doesn't exit normally; if it can't be started, out is left
// untouched.
int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  int st = pclose(f);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Channel i is named prefix plus i and lies 4 * i bytes behind 0x26040000, so name and address
// identify a channel after loading.
std::string channelDoc(const std::string& prefix, int count) {
  std::string doc = "<?xml version=\"1.0\"?>\n<ChannelList>\n<WOXChannels>\n";
  for (int i = 0; i < count; i++)
    doc += channel(prefix + std::to_string(i), 0x26040000 + 4 * i, "SINT16", 10, 5, 2);
  return doc + "</WOXChannels>\n</ChannelList>\n";
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class Vchan7zip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logtapInit();
    app_pid = 0x26;
    ASSERT_EQ(meascalinfo_init(), 1);
  }
  void SetUp() override {
    if (!have7zz()) GTEST_SKIP() << "7zz not installed (package 7zip)";
    // Drops records of earlier tests, so the log counts below see only what this test causes.
    logtapDrain();
  }
};

TEST_F(Vchan7zip, ArchiveOf7zzIsReadAndRegistered) {
  std::string dir = tempDir() + "/sevenzip";
  mkdir(dir.c_str(), 0700);
  std::string xml = dir + "/channels.xml", zip = dir + "/channels.zip";
  {
    // The inner block closes the stream, which flushes the document to disk before 7zz reads it.
    std::ofstream f(xml);
    f << channelDoc("vch7_", 50);
  }
  std::string out;
  // Changes into the folder first, so the entry is stored under its bare name without a directory
  // part.
  ASSERT_EQ(run("cd " + dir + " && 7zz a -tzip -mem=AES128 -mm=Deflate -p" + quoted(pwdFor(seramGetEPKPtr())) +
                    " channels.zip channels.xml",
                &out),
            0)
      << out;
  std::vector<uint8_t> z = readBytes(zip);
  // A ZIP local file header has 30 fixed bytes, with the version needed at offsets 4 and 5, so
  // both accesses below stay inside the vector.
  ASSERT_GT(z.size(), 30u);
  ASSERT_GE(z[4] | z[5] << 8, 21);  // 7zz asks for 5.1; the reader accepts up to 2.0
  put16(z, 4, 20);
  std::string path = writeFile("from7zz.zip", z);
  // The counter keeps running through the process, so the test compares the difference. Fifty
  // channels arrive in one call.
  uint32_t before = meas_man_virtChanCalls();
  vchan_load(path.c_str());
  EXPECT_EQ(meas_man_virtChanCalls() - before, 1u);
  std::vector<LogRecord> log = logtapDrain();
  EXPECT_EQ(logtapCount(log, "meascalinfo_virtchan_task: found 50 virtual channels, measurement activate"), 1)
      << (log.empty() ? "" : log.back().text);
  const meascalinfo_t* e = meascalinfo_getInfo("vch7_49");
  ASSERT_NE(e, nullptr);
  // The last of the 50 channels lies at 0x26040000 + 196, which is 0x260400C4; finding it shows
  // that the list was taken to its end.
  EXPECT_EQ(e->pAdr, 0x26040000u + 4 * 49);
  EXPECT_EQ(e->dType, 3u);
  EXPECT_FLOAT_EQ(e->sens, 5.0f);
  EXPECT_FLOAT_EQ(e->offset, 2.5f);
}

TEST_F(Vchan7zip, ArchiveOfTheToolPasses7zzTest) {
  std::string tool = buildPath("tools/chanzip/wox-chanzip");
  struct stat st;
  if (stat(tool.c_str(), &st) != 0) GTEST_SKIP() << "wox-chanzip not built";
  std::string dir = tempDir() + "/tool";
  mkdir(dir.c_str(), 0700);
  std::string xml = dir + "/in.xml", zip = dir + "/channels.zip";
  {
    std::ofstream f(xml);
    f << channelDoc("vchtool_", 20);
  }
  std::string out;
  ASSERT_EQ(run(tool + " -o " + zip + " " + xml, &out), 0) << out;
  // The tool must not print the derived password.
  EXPECT_EQ(out.find(pwdFor(seramGetEPKPtr())), std::string::npos);
  ASSERT_EQ(run("7zz t -p" + quoted(pwdFor(seramGetEPKPtr())) + " " + zip, &out), 0) << out;
  EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
  // The counterpart to the check above: if a wrong password passed too, the earlier success would
  // say nothing about the encryption.
  EXPECT_NE(run("7zz t -pwrongpassword0000 " + zip, &out), 0);

  // and the reader takes it
  uint32_t before = meas_man_virtChanCalls();
  vchan_load(zip.c_str());
  EXPECT_EQ(meas_man_virtChanCalls() - before, 1u);
  EXPECT_NE(meascalinfo_getInfo("vchtool_19"), nullptr);
  // an archive for another data set's EPK is refused
  ASSERT_EQ(run(tool + " -e OTHER_DATASET_EPK -o " + zip + " " + xml, &out), 0) << out;
  // Empties the log before the load, so the one authentication error counted below belongs to this
  // archive. Its password comes from the other EPK, while the reader derives one from the active
  // data set.
  logtapDrain();
  vchan_load(zip.c_str());
  EXPECT_EQ(logtapCount(logtapDrain(), "unzip_decr(): auth_code incorrect"), 1);
  // Without arguments the tool prints its usage and exits with 2.
  EXPECT_EQ(run(tool, &out), 2);
  EXPECT_NE(out.find("usage: wox-chanzip"), std::string::npos);
}

}  // namespace
