// wox-measfile on fixture files: verdict lines and exit codes of check, the item lines
// of dump, the CSV of records and the fields of status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "modules/logger/measread/tests/measfile_fixture.h"
#include "platform/testsupport/wox_proc.h"

using namespace measfix;

namespace {

// Runs wox-measfile through the shell on small files and compares its exit status and output text.
// Before each test the fixture builds one valid image and writes four variants of it to a fresh
// temporary folder: closed, complete but not closed, cut short and damaged. The offsets kept in
// lay_ let the tests compute expected positions from the same image that the tool reads. The
// folder is removed after each test.
class MeasFileTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it must be writable and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/wox_measfile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Layout l;
    good_ = validFile(&l);
    lay_ = l;
    // The bytes equal those of open.dat; only the read-only mode makes the verdict "closed"
    // instead of "complete, not closed".
    write("A0102012.301", good_, true);   // closed
    write("open.dat", good_, false);      // complete, not closed
    // Keeps five bytes of the block 3 frame, so the file ends inside an item and not between two.
    write("cut.dat", Bytes(good_.begin(), good_.begin() + (long)lay_.hsFrame + 5), false);
    Bytes bad = good_;
    // Overwrites the block id of a descriptor, which the check test expects to be reported at
    // offset 42 as item 1.
    bad[lay_.descr] = 0xFF;
    write("bad.dat", bad, false);
  }
  void TearDown() override { woxRunCommand("rm -rf " + dir_); }
  void write(const std::string& name, const Bytes& b, bool readOnly) {
    std::string p = dir_ + "/" + name;
    FILE* f = fopen(p.c_str(), "wb");
    // A failed assertion here leaves only this helper; the calling code goes on.
    ASSERT_NE(f, nullptr);
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    // The mode changes only after the data is written and the file closed.
    if (readOnly) chmod(p.c_str(), 0444);
  }
  // The cd lets tests name files without their folder, so the output holds short names too. args
  // reaches the shell unquoted, which is why callers can add redirections.
  WoxCommandResult tool(const std::string& args) {
    return woxRunCommand("cd " + dir_ + " && " + woxBuildPath("tools/measfile/wox-measfile") + " " + args);
  }
  std::string dir_;
  Bytes good_;
  Layout lay_{};
};

TEST_F(MeasFileTool, CheckPrintsOneVerdictPerFileAndItsExitStatus) {
  WoxCommandResult r = tool("check A0102012.301 open.dat cut.dat");
  EXPECT_EQ(r.status, 0);
  // A cut file is still accepted without --strict; the reported offset is the start of the cut
  // item, not the end of the file.
  std::string cutLine = "cut.dat: cut inside item 11 at offset " + std::to_string(lay_.hsFrame) + " (frame of block 3)\n";
  EXPECT_EQ(r.out, "A0102012.301: closed\nopen.dat: complete, not closed (writable, status block)\n" + cutLine);
  r = tool("check --strict A0102012.301");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tool("check --strict A0102012.301 open.dat").status, 1);
  EXPECT_EQ(tool("check --strict cut.dat").status, 1);
  // An invalid file fails the run even without --strict and even beside a good one.
  r = tool("check open.dat bad.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bad.dat: invalid at offset 42, item 1: descriptor with block id 0xFF\n"), std::string::npos) << r.out;
  r = tool("check missing.dat");
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
  // system's reason open.
  EXPECT_EQ(r.out.rfind("missing.dat: unreadable: cannot open", 0), 0u) << r.out;
  EXPECT_EQ(tool("check 2>/dev/null").status, 2);
  EXPECT_EQ(tool("frobnicate x 2>/dev/null").status, 2);
  r = tool("2>&1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("examples:"), std::string::npos);
}

TEST_F(MeasFileTool, DumpListsItemsWithOffsetsAndTheSummary) {
  WoxCommandResult r = tool("dump A0102012.301");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("         0      0  identification block, 42 bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("        42      1  descriptor: block 1, record size 8\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("        98      5  meta type 4 (file start time stamp), 4 bytes, 1000\n"), std::string::npos);
  char hs[128];
  // Uses the column widths of the literal lines above. The text stops before the packed size,
  // which is not checked.
  snprintf(hs, sizeof hs, "%10zu %6u  frame: block 3, 3 records of 10 samples, 252 bytes packed into", lay_.hsFrame, 11u);
  EXPECT_NE(r.out.find(hs), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verdict: closed\n"), std::string::npos);
  // The figures agree: 13 records have 12 steps, and 11 steps of 10 plus the gap of 890 give the
  // 1000 between 5000 and 6000.
  EXPECT_NE(r.out.find("block 1: record size 8, 13 records in 3 frames, time stamps 5000 to 6000, period 10, 1 gaps (largest 890)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("status blocks (meta type 2): 1, close time stamps (meta type 5): 1 7000, read-only: yes\n"),
            std::string::npos);
  EXPECT_EQ(tool("dump bad.dat >/dev/null").status, 1);
}

TEST_F(MeasFileTool, RecordsPrintCsvAndHighSpeedRecordsByLayout) {
  WoxCommandResult r = tool("records A0102012.301 --block 1");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.out.rfind("block,timestamp,values\n1,5000,", 0), 0u) << r.out;
  // One header line plus the 13 records of block 1.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 14);

  // Block 3 records as the fixture made them: one 4-byte, one 2-byte, two 1-byte channels.
  std::mt19937 rng(7);
  // Discards these records only to advance the generator to where the fixture drew the first block
  // 3 record. Their number, sizes and order must follow the fixture, or the expected bytes differ.
  for (uint32_t i = 0; i < 12; i++) record(0, 8, rng);
  for (uint32_t i = 0; i < 5; i++) record(0, 44, rng);
  // 84 bytes are a 4-byte time stamp and 10 samples of 4 + 2 + 1 + 1 = 8 bytes.
  Bytes first = record(5000, 84, rng);
  r = tool("records A0102012.301 --block 3 --layout 3=1,1,2");
  EXPECT_EQ(r.status, 0);
  std::string want = "1,5000,";
  static const char digits[] = "0123456789abcdef";
  std::string hexv;
  // Starts at 4 to skip the time stamp, which the CSV prints in its own column; the high digit
  // comes first.
  for (size_t i = 4; i < first.size(); i++) hexv += std::string{digits[first[i] >> 4], digits[first[i] & 15]};
  EXPECT_NE(r.out.find("\n3,5000," + hexv + "\n"), std::string::npos) << r.out;
  r = tool("records A0102012.301 --block 3");  // slot by slot: ten groups of 8 bytes
  size_t line = r.out.find("\n3,5000,");
  ASSERT_NE(line, std::string::npos);
  // line is the index of the newline before the record, and "\n3,5000," is 8 characters long, so
  // the values start at line + 8.
  std::string vals = r.out.substr(line + 8, r.out.find('\n', line + 1) - line - 8);
  EXPECT_EQ(std::count(vals.begin(), vals.end(), ' '), 9) << vals;
  // 80 bytes as two digits each plus 9 separating spaces, 169 characters.
  EXPECT_EQ(vals.size(), 80u * 2 + 9);

  r = tool("records cut.dat 2>&1");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("cut inside item 11"), std::string::npos);
  EXPECT_EQ(tool("records bad.dat >/dev/null 2>&1").status, 1);
  EXPECT_EQ(tool("records A0102012.301 --layout 3=1,x 2>/dev/null").status, 2);
  EXPECT_EQ(tool("records A0102012.301 --block 300 2>/dev/null").status, 2);
}

TEST_F(MeasFileTool, StatusPrintsTheStatusBlockFields) {
  WoxCommandResult r = tool("status A0102012.301");
  EXPECT_EQ(r.status, 0);
  // Each line is searched for on its own, so their order is not checked.
  for (const char* line : {"version: 2\n", "length: 1198\n", "header ids: 0x0FDE 0x0000\n",
                           "project code: 0x1234 (complement 0xEDCB)\n", "offsets: page 104, lap stack 1176 and 1176\n",
                           "file created: 261227013559\n", "version 0: node 0x21 V1.2\n", "device: KAVRO wox\n",
                           "file name: A0102012.301\n", "EPK: EPK_WOX_1\n", "lap stack: 2 entries\n",
                           "  lap 2: 1:23.45, value 1\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  // Ends exactly where the status block would begin, so that block and what follows it are absent.
  Bytes noStatus(good_.begin(), good_.begin() + (long)lay_.status);
  write("nostatus.dat", noStatus, false);
  r = tool("status nostatus.dat 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no status block"), std::string::npos);
}

}  // namespace
