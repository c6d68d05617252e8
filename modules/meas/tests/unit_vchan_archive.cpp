// Virtual-channel archive: unzip_decr on good, wrong and hostile archives (built in
// memory and mutated), and the walk of the channel list into the label table.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/meas/tests/vchan_test_util.h"
#include "modules/meas/vchan_archive.h"
#include "modules/raster/tests/logtap.h"
#include "modules/util/checksum.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/meas_man.h"
#include "platform/rtos/rtos.h"

using namespace vchantest;

namespace {

// The log folds identical consecutive lines into a count: a line of its own between
// two calls keeps each call's lines visible.
void freshLog() {
  static int n;
  syslogx(SYSLOG_LOCAL2 | SYSLOG_DEBUG, "vchan test step %d", ++n);
  logtapDrain();
}

class VchanArchive : public ::testing::Test {
 protected:
  // app_pid 0x26 makes addresses such as 0x26040000 the process's own and 0x31040000 foreign. The
  // label table is set up once, so channel names are not reused between tests.
  static void SetUpTestSuite() {
    logtapInit();
    app_pid = 0x26;
    ASSERT_EQ(meascalinfo_init(), 1);
  }
  void SetUp() override { logtapDrain(); }

  // unzip_decr of the bytes; the text (empty on failure) and the log.
  int unzip(const std::vector<uint8_t>& bytes, std::string* text, std::vector<LogRecord>* log) {
    freshLog();
    std::string path = writeFile("a.zip", bytes);
    char* t = nullptr;
    uint32_t len = 0;
    int rc = unzip_decr(path.c_str(), &t, &len);
    // The length is taken from the terminator, not from len, so a text that ends before the
    // announced size compares equal to its source.
    if (text) *text = t ? std::string(t, strlen(t)) : "";
    if (rc == 0) {
      EXPECT_EQ(t[len], 0);
    }
    free(t);
    if (log) *log = logtapDrain();
    return rc;
  }
};

const std::string kDoc =
    "<ChannelList><WOXChannels>\n" + channel("vch_unzip_a", 0x26040000) + channel("vch_unzip_b", 0x26040004) +
    "</WOXChannels></ChannelList>\n";

// Offsets in an archive of vchan_buildArchive: name "channels.xml" (12), extra 11.
uint32_t le32At(const std::vector<uint8_t>& z, size_t at) {
  return (uint32_t)z[at] | (uint32_t)z[at + 1] << 8 | (uint32_t)z[at + 2] << 16 | (uint32_t)z[at + 3] << 24;
}

// The fixed local header has 30 bytes, then come the name and the extra field: the extra field
// begins at 42 and the data at 53. The data is 8 bytes of salt, 2 check bytes, the encrypted text
// and a 10-byte authentication code.
const size_t kN = 12, kExtra = 30 + kN, kData = 30 + kN + 11;

TEST_F(VchanArchive, GoodArchiveDecryptsAndInflates) {
  std::string text;
  std::vector<LogRecord> log;
  ASSERT_EQ(unzip(archive(kDoc), &text, &log), 0);
  EXPECT_EQ(text, kDoc);
  EXPECT_EQ(logtapCount(log, "unzip_decr(): sucessfully decrypted and unzipped"), 1);
  // The password must not appear in any log line, even on success.
  for (const LogRecord& r : log) EXPECT_EQ(r.text.find(pwdFor(seramGetEPKPtr())), std::string::npos);
}

// One change to an otherwise good archive, together with the log text and return value it must
// cause. The lambdas capture nothing, so each converts to the plain function pointer.
struct Mutation {
  const char* name;
  void (*apply)(std::vector<uint8_t>& z);
  const char* line;  // expected log text
  int rc;
};

// Offsets are those of the ZIP local header: 4 version, 18 compressed size C, 22 uncompressed size
// U, 26 and 28 the lengths of name and extra field. C includes 20 bytes of salt, check bytes and
// code, so with C = 12 an unsigned C - 20 would wrap to a huge length. The code covers the
// encrypted data alone, which is why a small change of U gets past it and is settled by zlib.
const Mutation kMutations[] = {
    {"version 20 is read", [](std::vector<uint8_t>& z) { put16(z, 4, 20); }, "sucessfully decrypted", 0},
    {"version 21 is refused", [](std::vector<uint8_t>& z) { put16(z, 4, 21); },
     "unzip_decr(): too high version needed to extract 21", -1},
    {"signature", [](std::vector<uint8_t>& z) { z[0] = 'X'; }, "unzip_decr(): wrong local header 0x04034B58", -1},
    {"extra field id", [](std::vector<uint8_t>& z) { put16(z, kExtra, 0x000A); },
     "unzip_decr(): wrong extra field header 0x000A", -1},
    {"vendor id", [](std::vector<uint8_t>& z) { put16(z, kExtra + 6, 0x4142); },
     "unzip_decr(): wrong extra field header 0x4142", -1},
    {"AES-256", [](std::vector<uint8_t>& z) { z[kExtra + 8] = 3; }, "unzip_decr(): wrong AES encryption depth 3", -1},
    {"stored", [](std::vector<uint8_t>& z) { put16(z, kExtra + 9, 0); }, "unzip_decr(): compression algo 0", -1},
    {"data byte flipped", [](std::vector<uint8_t>& z) { z[kData + 12] ^= 1; }, "unzip_decr(): auth_code incorrect", -1},
    {"code byte flipped", [](std::vector<uint8_t>& z) { z[kData + 10 + (le32At(z, 18) - 20)] ^= 0x80; },
     "unzip_decr(): auth_code incorrect", -1},
    {"C below 20 (read length would wrap)", [](std::vector<uint8_t>& z) { put32(z, 18, 12); },
     "unzip_decr(): unexpect header of zip file", -1},
    {"C below 4 (allocation would wrap)", [](std::vector<uint8_t>& z) { put32(z, 18, 2); },
     "unzip_decr(): unexpect header of zip file", -1},
    {"C beyond the file", [](std::vector<uint8_t>& z) { put32(z, 18, 0xFFFFFFF0u); },
     "unzip_decr(): unexpect header of zip file", -1},
    {"extra field below 11", [](std::vector<uint8_t>& z) { put16(z, 28, 7); },
     "unzip_decr(): unexpect header of zip file", -1},
    {"name beyond the file", [](std::vector<uint8_t>& z) { put16(z, 26, 0xFFFF); },
     "unzip_decr(): unexpect header of zip file", -1},
    {"U of 0xFFFFFFFF", [](std::vector<uint8_t>& z) { put32(z, 22, 0xFFFFFFFFu); },
     "unzip_decr(): uncompressed size 4294967295 is above vchan.max_size (4194304)", -1},
    {"inflates past U", [](std::vector<uint8_t>& z) { put32(z, 22, le32At(z, 22) - 10); },
     "unzip_decr(): zlib failure", -1},
    {"U of 0 with data", [](std::vector<uint8_t>& z) { put32(z, 22, 0); }, "unzip_decr(): zlib failure", -1},
    {"ends before U", [](std::vector<uint8_t>& z) { put32(z, 22, le32At(z, 22) + 100); },
     "unzip_decr(): zlib unexpected end of stream", 0},
};

}  // namespace

TEST_F(VchanArchive, HeaderChecksAndHostileSizes) {
  for (const Mutation& m : kMutations) {
    SCOPED_TRACE(m.name);
    std::vector<uint8_t> z = archive(kDoc);
    m.apply(z);
    std::string text;
    std::vector<LogRecord> log;
    EXPECT_EQ(unzip(z, &text, &log), m.rc);
    EXPECT_EQ(logtapCount(log, m.line), 1) << (log.empty() ? "" : log.back().text);
    if (m.rc == 0) {
      EXPECT_EQ(text, kDoc);
    }
  }
}

TEST_F(VchanArchive, WrongPasswordAndOtherEpkAreRefused) {
  std::vector<LogRecord> log;
  // The password depends on the EPK, so an archive made for another data set has keys that do not
  // fit, and the authentication code rejects it.
  EXPECT_EQ(unzip(archive(kDoc, pwdFor("ANOTHER_DATASET_EPK_0001")), nullptr, &log), -1);
  EXPECT_EQ(logtapCount(log, "unzip_decr(): auth_code incorrect"), 1);
  EXPECT_EQ(unzip(archive(kDoc, "0123456789abcdef"), nullptr, &log), -1);
  EXPECT_EQ(logtapCount(log, "unzip_decr(): auth_code incorrect"), 1);
}

TEST_F(VchanArchive, EveryTruncationIsRefused) {
  std::vector<uint8_t> z = archive(kDoc);
  // The entry ends after 10 bytes of salt and check, C - 20 bytes of data and 10 bytes of code,
  // which adds up to kData + C. Each shorter length must be refused, down to an empty file, with
  // exactly one log line.
  size_t entryEnd = kData + 10 + (le32At(z, 18) - 20) + 10;
  for (size_t cut = 0; cut < entryEnd; cut++) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> t(z.begin(), z.begin() + cut);
    std::vector<LogRecord> log;
    EXPECT_EQ(unzip(t, nullptr, &log), -1);
    EXPECT_EQ(log.size(), 1u);
  }
  char* t = nullptr;
  uint32_t len = 0;
  freshLog();
  EXPECT_EQ(unzip_decr((tempDir() + "/missing.zip").c_str(), &t, &len), -1);
  EXPECT_EQ(logtapCount(logtapDrain(), "unzip_decr(): file not found : "), 1);
}

TEST_F(VchanArchive, SizeCapIsASetting) {
  std::string doc = "<ChannelList>";
  // 400 distinct channels keep the archive above 1000 bytes after compression, so the lowered
  // limit is exceeded by C itself and not just by U.
  for (int i = 0; i < 400; i++) doc += channel("vch_cap_" + std::to_string(i), 0x26040000 + 4 * i);
  doc += "</ChannelList>";
  std::vector<uint8_t> z = archive(doc);
  setenv("WOX_VCHAN_MAX_SIZE", "1000", 1);
  rtosSettingsReload();
  std::vector<LogRecord> log;
  EXPECT_EQ(unzip(z, nullptr, &log), -1);
  char line[100];
  snprintf(line, sizeof line, "unzip_decr(): compressed size %u is above vchan.max_size (1000)", le32At(z, 18));
  EXPECT_EQ(logtapCount(log, line), 1);
  // Settings are taken from the environment at a reload, so unsetting alone would leave the limit
  // of 1000 for later tests. The same archive then passes, which shows that the limit was the
  // reason for the refusal.
  unsetenv("WOX_VCHAN_MAX_SIZE");
  rtosSettingsReload();
  EXPECT_EQ(unzip(z, nullptr, nullptr), 0);
}

TEST_F(VchanArchive, PasswordConstantsAreSettings) {
  std::string before = pwdFor(seramGetEPKPtr());
  ASSERT_EQ(before.size(), 16u);
  for (char ch : before) EXPECT_TRUE(ch >= ' ' && ch <= '~');
  EXPECT_NE(pwdFor("ANOTHER_DATASET_EPK_0001"), before);
  // Built under the default setting before the change, so it must fail once the password text
  // differs, while an archive built afterwards opens.
  std::vector<uint8_t> z = archive(kDoc);
  setenv("WOX_VCHAN_PWD_TEXT", "another-secret16", 1);
  rtosSettingsReload();
  EXPECT_NE(pwdFor(seramGetEPKPtr()), before);
  std::vector<LogRecord> log;
  EXPECT_EQ(unzip(z, nullptr, &log), -1);
  EXPECT_EQ(logtapCount(log, "auth_code incorrect"), 1);
  EXPECT_EQ(unzip(archive(kDoc), nullptr, nullptr), 0);  // built with the new setting
  setenv("WOX_VCHAN_PWD_TEXT", "short", 1);
  rtosSettingsReload();
  EXPECT_EQ(unzip(z, nullptr, &log), -1);
  EXPECT_EQ(logtapCount(log, "setting vchan.pwd_text must have 16 characters"), 1);
  // The message names the setting but must not repeat its value, because the password is derived
  // from it.
  for (const LogRecord& r : log) EXPECT_EQ(r.text.find("short"), std::string::npos);
  unsetenv("WOX_VCHAN_PWD_TEXT");
  rtosSettingsReload();
  EXPECT_EQ(pwdFor(seramGetEPKPtr()), before);
}

// ---------------------------------------------------------------- the walk

namespace {

struct LoadResult {
  uint32_t reported;  // calls of meas_man_virtChan_registered
  std::vector<LogRecord> log;
};

// Loads an archive through the whole path. The call counter is not reset between tests, so the
// difference is returned; freshLog makes sure the log holds the lines of this load alone.
LoadResult load(const std::vector<uint8_t>& z) {
  std::string path = writeFile("load.zip", z);
  freshLog();
  uint32_t before = meas_man_virtChanCalls();
  vchan_load(path.c_str());
  return LoadResult{meas_man_virtChanCalls() - before, logtapDrain()};
}

}  // namespace

TEST_F(VchanArchive, ChannelsBecomeLabels) {
  // Five channels count: lin, bool, float and foreign in the plain WOXChannels list, and the one
  // under MasterChannels. Not counted are the Channel outside ChannelList, the one under Unknown,
  // and the WOXChannels list that carries an attribute.
  std::string doc =
      "<?xml version=\"1.0\"?>\n<Config><Other><Channel name=\"x\"/></Other>\n<ChannelList>\n"
      "<WOXChannels>\n" +
      channel("vch_w_lin", 0x26040010, "SINT16", 10, 5, 2, 0xFF00) + channel("vch_w_bool", 0x26040014, "BOOL") +
      channel("vch_w_float", 0x26040018, "FLOAT") + channel("vch_w_foreign", 0x31040000) +
      "<Unknown><Channel/></Unknown>\n</WOXChannels>\n"
      "<WOXChannels id=\"1\">" + channel("vch_w_attrlist", 0x26040020) + "</WOXChannels>\n"
      "<MasterChannels name=\"m1\">" + channel("vch_m_foreign", 0x31040000, "UINT32") +
      "</MasterChannels>\n</ChannelList></Config>\n";
  LoadResult r = load(archive(doc));
  EXPECT_EQ(r.reported, 1u);
  EXPECT_EQ(logtapCount(r.log, "meascalinfo_virtchan_task: found 5 virtual channels, measurement activate"), 1);
  // The top byte 0x31 differs from app_pid 0x26, so the channel is counted but gets no label.
  // Under MasterChannels the same address is accepted.
  EXPECT_EQ(logtapCount(r.log,
                        "meascalinfo_virtchan_task(): virtual channel (vch_w_foreign)has external address "
                        "(0x31040000), ignored..."),
            1);
  const meascalinfo_t* lin = meascalinfo_getInfo("vch_w_lin");
  ASSERT_NE(lin, nullptr);
  EXPECT_EQ(lin->pAdr, 0x26040010u);
  EXPECT_EQ(lin->dType, 3u);
  EXPECT_EQ(lin->dLength, 1u);
  EXPECT_EQ(lin->bitmask, 0xFF00u);
  // The arguments 10, 5 and 2 above become the factor 10 / 2 = 5 and the offset 5 / 2 = 2.5.
  EXPECT_FLOAT_EQ(lin->sens, 5.0f);
  EXPECT_FLOAT_EQ(lin->offset, 2.5f);
  ASSERT_NE(meascalinfo_getInfo("vch_w_bool"), nullptr);
  EXPECT_EQ(meascalinfo_getInfo("vch_w_bool")->dType, 0u);
  EXPECT_EQ(meascalinfo_getInfo("vch_w_float")->dType, 6u);
  EXPECT_EQ(meascalinfo_getInfo("vch_w_foreign"), nullptr);
  EXPECT_EQ(meascalinfo_getInfo("vch_w_attrlist"), nullptr);
  ASSERT_NE(meascalinfo_getInfo("vch_m_foreign"), nullptr);
  EXPECT_EQ(meascalinfo_getInfo("vch_m_foreign")->pAdr, 0x31040000u);
  // The capacity matches the 5 channels counted, and the ignored foreign channel leaves one place
  // unused.
  EXPECT_EQ(vchan_blockCapacity(), 5u);
  EXPECT_EQ(vchan_blockUsed(), 4u);
}

TEST_F(VchanArchive, EveryPathReportsToTheMeasurementServer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* line;
  };
  std::vector<uint8_t> bad = archive(kDoc);
  // Byte 3 of the data belongs to the salt, so different keys are derived and the authentication
  // code no longer matches.
  bad[kData + 3] ^= 1;
  const Case cases[] = {
      {"no ChannelList", archive("<Config><WOXChannels/></Config>"),
       "meascalinfo_virtchan_task: found 0 virtual channels, measurement activate"},
      {"empty ChannelList", archive("<ChannelList/>"), "found 0 virtual channels"},
      {"bad archive", bad, "meascalinfo_virtchan_task: cfg:/channels.zip not correct, no virtual channels registered"},
      {"not XML", archive("<ChannelList><WOXChannels>"), "meascalinfo_virtchan_task(): exception thrown"},
      {"stray close", archive("</ChannelList>"), "meascalinfo_virtchan_task(): exception thrown"},
      {"bad type", archive("<ChannelList><WOXChannels>" + channel("vch_bad_type", 0x26040000, "INT64") +
                           "</WOXChannels></ChannelList>"),
       "meascalinfo_virtchan_task(): exception thrown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = load(c.bytes);
    // Whatever goes wrong in unpacking or in the walk, vchan_load must end with exactly one report
    // to the measurement server, and an exception must not leave it.
    EXPECT_EQ(r.reported, 1u);
    EXPECT_EQ(logtapCount(r.log, c.line), 1) << (r.log.empty() ? "" : r.log.back().text);
  }
  // a missing archive
  uint32_t before = meas_man_virtChanCalls();
  vchan_load((tempDir() + "/none.zip").c_str());
  EXPECT_EQ(meas_man_virtChanCalls() - before, 1u);
  EXPECT_EQ(logtapCount(logtapDrain(), "cfg:/channels.zip not correct"), 1);
}

TEST_F(VchanArchive, ChannelWithoutNameThrowsAndEarlierOnesStay) {
  std::string doc = "<ChannelList><WOXChannels>" + channel("vch_before_throw", 0x26040030) +
                    "<Channel type=\"UINT8\" adr=\"26040034\" mask=\"0\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" "
                    "f=\"1\"/>" +
                    channel("vch_after_throw", 0x26040038) + "</WOXChannels></ChannelList>";
  LoadResult r = load(archive(doc));
  EXPECT_EQ(r.reported, 1u);
  EXPECT_EQ(logtapCount(r.log, "meascalinfo_virtchan_task(): exception thrown mandatory attribute not found"), 1)
      << (r.log.empty() ? "" : r.log.back().text);
  // the counting pass threw: nothing was registered (the registering pass never ran)
  EXPECT_EQ(meascalinfo_getInfo("vch_after_throw"), nullptr);
}

// ---------------------------------------------------------------- hostile payloads

namespace {

// An archive whose authenticated payload is any byte string: the checks after the MAC
// (the inflate) see exactly what an attacker with the password could send.
std::vector<uint8_t> sealed(const std::vector<uint8_t>& deflated, uint32_t u) {
  std::vector<uint8_t> z = archive("x");  // header of the right form
  // Name and extra field have fixed lengths, so the first kData bytes of this small archive serve
  // for any payload once both sizes are replaced below.
  std::vector<uint8_t> head(z.begin(), z.begin() + kData);
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 34 bytes of key material: 0 to 15 are the AES-128 key, 16 to 31 the key of the authentication
  // code, 32 and 33 the check bytes stored in front of the data.
  uint8_t keys[34];
  pbkdf2(pwdFor(seramGetEPKPtr()).c_str(), salt, 8, VCHAN_KDF_ITERATIONS, keys, sizeof keys);
  std::vector<uint8_t> body = deflated;
  struct AES_ctx aes;
  AES_init_ctx(&aes, keys);
  uint64_t counter = 1;
  vchan_aesCtrLe(&aes, body.data(), body.size(), &counter);
  uint8_t mac[20];
  // Computed over the already encrypted bytes, so it must follow the cipher step. The archive
  // keeps the first 10 of the 20 bytes.
  vchan_hmacSha1(keys + 16, 16, body.data(), body.size(), mac);
  put32(head, 18, (uint32_t)body.size() + 20);
  put32(head, 22, u);
  std::vector<uint8_t> out = head;
  out.insert(out.end(), salt, salt + 8);
  out.push_back(keys[32]);
  out.push_back(keys[33]);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), mac, mac + 10);
  return out;
}

std::vector<uint8_t> deflateRaw(const std::string& text, int level = 9) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  // The negative window size asks for raw deflate data without the zlib header and trailer, the
  // form a ZIP entry holds.
  deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&zs, text.size()));
  zs.next_in = (Bytef*)text.data();
  zs.avail_in = (uInt)text.size();
  zs.next_out = out.data();
  zs.avail_out = (uInt)out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

TEST_F(VchanArchive, HostileDeflateStreams) {
  std::string big(8u << 20, '\0');  // 8 MiB of zeros deflate to a few KiB
  // The case below announces this stream as 1000 bytes, which is within the size limit, so the
  // inflate step itself has to stop when the output reaches U.
  std::vector<uint8_t> bomb = deflateRaw(big);
  std::vector<uint8_t> doc = deflateRaw(kDoc);
  std::vector<uint8_t> cut(doc.begin(), doc.begin() + doc.size() / 2);
  std::vector<uint8_t> garbage(3000);
  uint32_t seed = 12345;
  // A fixed seed gives the same bytes in each run; the top byte is used because the low bits of
  // such a generator repeat quickly.
  for (uint8_t& b : garbage) b = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 24);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    uint32_t u;
    int rc;
    const char* line;
  };
  const Case cases[] = {
      {"exact", doc, (uint32_t)kDoc.size(), 0, "sucessfully decrypted"},
      {"bomb beyond U", bomb, 1000, -1, "unzip_decr(): zlib failure"},
      {"stream cut short", cut, (uint32_t)kDoc.size(), -1, "unzip_decr(): zlib failure"},
      {"garbage", garbage, 4000, -1, "unzip_decr(): zlib failure"},
      {"empty payload", {}, 10, -1, "unzip_decr(): zlib failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogRecord> log;
    std::string text;
    EXPECT_EQ(unzip(sealed(c.payload, c.u), &text, &log), c.rc);
    EXPECT_EQ(logtapCount(log, c.line), 1) << (log.empty() ? "" : log.back().text);
    EXPECT_LE(text.size(), c.u);
  }
}

TEST_F(VchanArchive, RandomHeaderDamageIsRefusedCleanly) {
  std::vector<uint8_t> good = archive(kDoc);
  uint32_t seed = 99;
  auto rnd = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (int i = 0; i < 400; i++) {
    std::vector<uint8_t> z = good;
    int n = 1 + rnd() % 4;
    // The positions run from 4 to 62: behind the signature, through header, name and extra field,
    // to the end of the salt and check bytes. The encrypted data stays as it was.
    for (int k = 0; k < n; k++) z[4 + rnd() % (kData + 10 - 4)] = (uint8_t)rnd();
    std::string text;
    int rc = unzip(z, &text, nullptr);
    EXPECT_TRUE(rc == 0 || rc == -1);
    if (rc == 0) {
      // A hit can land in a byte that does not affect the result or write back the old value, so
      // success is allowed; then the text must still begin like the original.
      EXPECT_EQ(text.substr(0, 20), kDoc.substr(0, 20)) << i;
    }
  }
}
