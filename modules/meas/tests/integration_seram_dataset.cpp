// Data set files, the dataset identification and the scrutineering record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/meas/tests/seram_test_env.h"
#include "modules/util/checksum.h"

namespace {

using seramtest::defaultImage;

// Runs setupProcessScope first because deviceDir() is empty until then. The folder is shared by
// the tests of the process and removed at exit, so a test that depends on a file's contents uses
// its own name.
std::string tempPath(const char* name) {
  seramtest::setupProcessScope();
  return seramtest::deviceDir() + "/" + name;
}

// A file that can't be opened gives an empty vector and no error; callers notice it through their
// size or content checks.
std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void writeAll(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write((const char*)data.data(), (std::streamsize)data.size());
}

TEST(DatasetFile, RoundTripAndHeaderLayout) {
  const std::vector<uint8_t>& img = defaultImage();
  std::string path = tempPath("ds.bin");
  ASSERT_EQ(seram_StoreToFile(path.c_str(), img.data(), SERAM_IMAGE_SIZE), 0);
  std::vector<uint8_t> file = readAll(path);
  ASSERT_EQ(file.size(), 256 + SERAM_IMAGE_SIZE);
  // Assembles a little-endian word. The top byte is cast before its shift, because as a promoted
  // int a value of 0x80 or more would be shifted into the sign bit.
  auto le32 = [&](size_t at) { return (uint32_t)file[at] | file[at + 1] << 8 | file[at + 2] << 16 | (uint32_t)file[at + 3] << 24; };
  EXPECT_EQ(le32(4), 0x53455241u);
  EXPECT_EQ(le32(8), 0x01000000u);
  EXPECT_EQ(le32(12), 1u);
  EXPECT_EQ(le32(16), 256u);
  EXPECT_EQ(le32(20), SERAM_IMAGE_SIZE);
  EXPECT_EQ(le32(24), 0x4453414Du);
  uint32_t crc = 0xFFFFFFFFu;
  crc32_update(img.data(), SERAM_IMAGE_SIZE, &crc);
  EXPECT_EQ(le32(28), crc);
  // The checksum at offset 0 covers the other 252 header bytes, among them the data checksum at
  // 28. A writer therefore has to fill in the data checksum before it computes this one.
  crc = 0xFFFFFFFFu;
  crc32_update(file.data() + 4, 252, &crc);
  EXPECT_EQ(le32(0), crc);
  for (int i = 32; i < 128; i++) ASSERT_EQ(file[i], 0x40) << i;
  // The text starts at 128 and ends with a NUL. With a length of n the NUL is at 128 + n and the
  // 0x40 filler resumes at 128 + n + 1, while byte 255 is 0 again.
  EXPECT_STREQ((const char*)file.data() + 128, SERAM_BUILTIN_EPK);
  EXPECT_EQ(file[128 + strlen(SERAM_BUILTIN_EPK) + 1], 0x40);
  EXPECT_EQ(file[255], 0);

  // Loading strips the 256 header bytes, so the buffer needs room for the image alone. The refresh
  // flag stays 0 for a file that has a header.
  std::vector<uint8_t> back(SERAM_IMAGE_SIZE);
  uint8_t refresh = 0;
  ASSERT_EQ(seram_LoadFromFile(path.c_str(), back.data(), SERAM_IMAGE_SIZE, &refresh), 0);
  EXPECT_EQ(back, img);
  EXPECT_EQ(refresh, 0);
  EXPECT_EQ(seram_CheckDataValidity(back.data(), SERAM_IMAGE_SIZE, SERAM_PAYLOAD_SIZE), 0);
}

TEST(DatasetFile, EveryDamageIsRefused) {
  const std::vector<uint8_t>& img = defaultImage();
  std::string path = tempPath("ds2.bin");
  ASSERT_EQ(seram_StoreToFile(path.c_str(), img.data(), SERAM_IMAGE_SIZE), 0);
  const std::vector<uint8_t> good = readAll(path);
  std::vector<uint8_t> buf(SERAM_IMAGE_SIZE);
  // any header byte between 4 and 255, a data byte, a short file
  for (size_t at : std::initializer_list<size_t>{4, 8, 13, 17, 22, 27, 30, 40, 130, 255, 256, 300, 256 + SERAM_IMAGE_SIZE - 1}) {
    // Starts from the intact bytes in each round, so exactly one bit is wrong and damage doesn't
    // add up.
    std::vector<uint8_t> bad = good;
    // Offsets below 256 hit the header, which the checksum at 0 covers; 256 and above hit the
    // image, which the checksum at 28 covers. 255 and 256 are the two sides of that border, and
    // the last offset is the final image byte.
    bad[at] ^= 0x01;
    writeAll(path, bad);
    EXPECT_EQ(seram_LoadFromFile(path.c_str(), buf.data(), SERAM_IMAGE_SIZE, nullptr), -1) << at;
  }
  std::vector<uint8_t> shortFile(good.begin(), good.end() - 1);
  writeAll(path, shortFile);
  EXPECT_EQ(seram_LoadFromFile(path.c_str(), buf.data(), SERAM_IMAGE_SIZE, nullptr), -1);
  // 100 bytes don't even hold a complete header.
  writeAll(path, std::vector<uint8_t>(good.begin(), good.begin() + 100));
  EXPECT_EQ(seram_LoadFromFile(path.c_str(), buf.data(), SERAM_IMAGE_SIZE, nullptr), -1);
  // Puts the intact file back, so the next two refusals come from the requested length and not
  // from damage.
  writeAll(path, good);
  EXPECT_EQ(seram_LoadFromFile(path.c_str(), buf.data(), SERAM_IMAGE_SIZE - 4, nullptr), -1);  // other length
  EXPECT_EQ(seram_LoadFromFile(path.c_str(), buf.data(), SERAM_PAGE_SIZE + 1, nullptr), -1);
  EXPECT_EQ(seram_LoadFromFile(nullptr, buf.data(), 16, nullptr), -1);
  EXPECT_EQ(seram_LoadFromFile((path + ".missing").c_str(), buf.data(), 16, nullptr), -1);
  EXPECT_EQ(seram_StoreToFile(path.c_str(), img.data(), SERAM_PAGE_SIZE + 1), -1);
  EXPECT_EQ(seram_StoreToFile(nullptr, img.data(), 16), -1);
}

TEST(DatasetFile, BarePageImageLoadsWithoutHeaderAndAsksForARefresh) {
  const std::vector<uint8_t>& img = defaultImage();
  std::string path = tempPath("bare.bin");
  writeAll(path, img);
  std::vector<uint8_t> back(SERAM_IMAGE_SIZE);
  uint8_t refresh = 0;
  ASSERT_EQ(seram_LoadFromFile(path.c_str(), back.data(), SERAM_IMAGE_SIZE, &refresh), 0);
  EXPECT_EQ(refresh, 1);
  EXPECT_EQ(back, img);
  // The refresh pointer is optional: a caller that passes null still gets the image.
  EXPECT_EQ(seram_LoadFromFile(path.c_str(), back.data(), SERAM_IMAGE_SIZE, nullptr), 0);
}

// ------------------------------------------------------------ dataset identification
class DataId : public ::testing::Test {
 protected:
  // The exclusion list, the include list and the error flag are module state that outlives a test,
  // so they are cleared here and again in TearDown. The page is restored as well, since tests
  // write to it.
  void SetUp() override {
    seramtest::restoreReferencePage();
    seramSetRefpageActive();
    seramDataIdReset();
  }
  void TearDown() override {
    seramDataIdReset();
    seramtest::restoreReferencePage();
  }
  // Takes offset before length, as the case table does, whereas seramDataIdAddExclude wants the
  // length first and an address inside the reference page.
  static void exclude(uint32_t offset, uint32_t length) {
    seramDataIdAddExclude(length, (uint8_t*)&seramArea.ref + offset, 0);
  }
  static std::vector<std::pair<uint32_t, uint32_t>> inclusions() {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    const seram_dataid_list_t* l = seramDataIdIncludeList();
    for (uint32_t i = 0; i < l->count; i++) v.emplace_back(l->entry[i].offset, l->entry[i].length);
    return v;
  }
};

TEST_F(DataId, InclusionsAreTheGapsBetweenSortedExclusions) {
  using V = std::vector<std::pair<uint32_t, uint32_t>>;
  const uint32_t P = SERAM_PAYLOAD_SIZE;
  struct Case {
    const char* what;
    V excl;
    V incl;
  };
  // In the second case the exclusions cover 100..150 and 300..310 once sorted, which leaves
  // 0..100, 150..300 and 310..P, ends not included. In the fourth, 100..200 swallows 120..130, so
  // the next gap starts at 200 and not at 130. Empty gaps produce no entry, as the cases at offset
  // 0, at the payload end and with adjacent ranges show.
  const Case cases[] = {
      {"none", {}, {{0, P}}},
      {"two, given out of order", {{300, 10}, {100, 50}}, {{0, 100}, {150, 150}, {310, P - 310}}},
      {"one at offset 0", {{0, 16}}, {{16, P - 16}}},
      {"an earlier one reaches further", {{100, 100}, {120, 10}}, {{0, 100}, {200, P - 200}}},
      {"equal offsets", {{100, 50}, {100, 10}}, {{0, 100}, {150, P - 150}}},
      {"up to the payload end", {{P - 4, 4}}, {{0, P - 4}}},
      {"adjacent", {{10, 10}, {20, 10}}, {{0, 10}, {30, P - 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seramDataIdReset();
    for (auto& e : c.excl) exclude(e.first, e.second);
    seramDataIdGenerateIncludeList();
    EXPECT_EQ(inclusions(), c.incl);
    EXPECT_EQ(seramDataIdReady(), 1);
    EXPECT_EQ(seramDataIdError(), 0);
  }
}

TEST_F(DataId, RefusedExclusionsAndAFullList) {
  exclude(0x1FFF0, 0x20);                  // runs past the reference page
  EXPECT_EQ(seramDataIdError(), 1);
  // Clears the error, so the next 1 must come from the next call.
  seramDataIdReset();
  exclude(100, 0);
  EXPECT_EQ(seramDataIdError(), 1);
  seramDataIdReset();
  seramDataIdAddExclude(4, (uint8_t*)&seramArea.work, 0);  // not the reference page
  EXPECT_EQ(seramDataIdError(), 1);
  seramDataIdReset();
  // 8192 one-byte exclusions with gaps need 8193 inclusions; one more is ignored
  for (uint32_t i = 0; i < SERAM_DATAID_LIST_MAX + 1; i++) exclude(1 + 2 * i, 1);
  seramDataIdGenerateIncludeList();
  std::vector<std::pair<uint32_t, uint32_t>> incl = inclusions();
  ASSERT_EQ(incl.size(), (size_t)SERAM_DATAID_LIST_MAX + 1);
  EXPECT_EQ(incl[0], std::make_pair(0u, 1u));
  // The exclusions sit at 1, 3, 5 and so on up to 16383, so the last inclusion runs from 16384 to
  // the payload end. Had the extra one at 16385 been taken, the last inclusion would start at
  // 16386.
  EXPECT_EQ(incl.back(), std::make_pair(2u * SERAM_DATAID_LIST_MAX, SERAM_PAYLOAD_SIZE - 2u * SERAM_DATAID_LIST_MAX));
}

// Gives a reference digest that doesn't depend on the code under test. Without a working python3
// the result isn't 40 characters long, which the caller checks.
std::string pythonSha1(const std::vector<uint8_t>& bytes) {
  std::string path = tempPath("sha1_input.bin");
  writeAll(path, bytes);
  std::string cmd = "python3 -c \"import hashlib,sys;print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest())\" " + path;
  std::string s = woxRunCommand(cmd).out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The five groups as the record prints them, each turned back into digest byte order.
std::string groupsToHex(const std::string& groups) {
  // A group takes 9 characters with its hyphen and prints a 32-bit word, most significant byte
  // first. Reading its byte pairs backwards turns "67452301" into "01234567".
  std::string hex;
  for (int k = 0; k < 5; k++) {
    std::string g = groups.substr(9 * k, 8);
    for (int b = 3; b >= 0; b--) hex += g.substr(2 * b, 2);
  }
  for (char& c : hex) c = (char)tolower(c);
  return hex;
}

int runScrut(std::string* out) {
  testing::internal::CaptureStdout();
  char name[] = "scrutInfo_RTP0";
  char* argv[] = {name, nullptr};
  int r = cmdFuncGetScrutInfo(1, argv);
  *out = testing::internal::GetCapturedStdout();
  return r;
}

// Returns an empty string if the path can't be resolved or the tag isn't found. The tag is 8
// characters long and the value 44: five groups of 8 and four hyphens.
std::string recordDataId() {
  char host[1024];
  if (rtosResolvePath("c:/vrkt/upload/scrutineering.xml", host, sizeof host) != 0) return "";
  std::vector<uint8_t> f = readAll(host);
  std::string text(f.begin(), f.end());
  size_t at = text.find("<DataID>");
  return at == std::string::npos ? "" : text.substr(at + 8, 44);
}

// SetUp cleared the lists and nothing generates an include list here, yet the command succeeds and
// writes a complete record.
TEST_F(DataId, RecordWithoutIdentificationShowsZeros) {
  seramtest::freshKernel();
  std::string out;
  ASSERT_EQ(runScrut(&out), 0);
  EXPECT_NE(out.find("DataID: 00000000-00000000-00000000-00000000-00000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Scrutineering information written successfully\n"), std::string::npos);
  char host[1024];
  ASSERT_EQ(rtosResolvePath("c:/vrkt/upload/scrutineering.xml", host, sizeof host), 0);
  std::vector<uint8_t> f = readAll(host);
  EXPECT_EQ(std::string(f.begin(), f.end()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<Scrutineering Comment=\"\" Version=\"1.0\">\n"
            "  <Values>\n"
            "      <DataID>00000000-00000000-00000000-00000000-00000000</DataID>\n"
            "  </Values>\n"
            "</Scrutineering>\n");
}

TEST_F(DataId, MatchesSha1OfTheIncludedBytesAndIgnoresTheFreeTexts) {
  seramtest::freshKernel();
  seramDataIdSetDefaultExclude();
  EXPECT_EQ(seramDataIdError(), 0);
  seramDataIdGenerateIncludeList();
  ASSERT_EQ(inclusions().size(), 3u);  // ENGID and CARID adjoin; so do the four comments
  // The inclusions are joined in list order and hashed as one stream, without offsets or lengths
  // in between.
  std::vector<uint8_t> bytes;
  const uint8_t* page = (const uint8_t*)&seramArea.ref;
  for (auto& e : inclusions()) bytes.insert(bytes.end(), page + e.first, page + e.first + e.second);
  std::string want = pythonSha1(bytes);
  ASSERT_EQ(want.size(), 40u) << "python3 hashlib not available";

  std::string out;
  ASSERT_EQ(runScrut(&out), 0);
  std::string id = recordDataId();
  ASSERT_EQ(id.size(), 44u);
  EXPECT_EQ(groupsToHex(id), want);
  EXPECT_NE(out.find("DataID: " + id + "\n"), std::string::npos);

  // free texts change nothing, a parameter does
  strcpy(seramDataPage.CARID, "OTHER CAR");
  // The include list isn't generated again; the digest is recomputed from the page on each run.
  // These two texts lie in excluded ranges, so the identification must stay the same.
  strcpy(seramDataPage.DATASET_COMMENT3, "a comment");
  ASSERT_EQ(runScrut(&out), 0);
  EXPECT_EQ(recordDataId(), id);
  // This byte lies in an included range, so a change of one must give a different identification.
  seramDataPage.CAN_SJW[0]++;
  ASSERT_EQ(runScrut(&out), 0);
  EXPECT_NE(recordDataId(), id);
}

}  // namespace
