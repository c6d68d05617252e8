// Hostile measurement configurations: every one is refused, the kind stays unconfigured,
// and no read or write leaves the file or the tables (run under the sanitizers in CI).
#include "modules/logger/meascfg/tests/meascfg_test_env.h"

using namespace mctest;
using loggertest::lastLine;

namespace {

class MeasCfgHostile : public ::testing::Test {
 protected:
  // Runs once before each TEST_F and not before each table row, so the rows clear the log
  // themselves with logtapDrain.
  void SetUp() override { loggertest::freshStart(); }
};

// The counts are written as given and not taken from body, so a case can make them contradict the
// content: acq(block(0, kSeq), 256) declares 256 blocks around a single one.
std::string acq(const std::string& body, int blocks = 1, int conds = 0) {
  return "<AcqInfo ident=\"x\" num_blocks=\"" + std::to_string(blocks) + "\" num_conditions=\"" +
         std::to_string(conds) + "\" version=\"3\" protocol=\"1\">" + body + "</AcqInfo>";
}

// size serves as alignment and element size alike, so a sequence stands for size * num value
// bytes, 24 for seq(4, 6). The addresses are all the same; only their idx differs.
std::string seq(int size, int num, int idx = 0) {
  std::string s = "<CopySeq align=\"" + std::to_string(size) + "\" size=\"" + std::to_string(size) + "\" num=\"" +
                  std::to_string(num) + "\" idx=\"" + std::to_string(idx) + "\">";
  for (int i = 0; i < num; i++) s += "<adr adr=\"11000000\" idx=\"" + std::to_string(i) + "\"/>";
  return s + "</CopySeq>";
}

// idx counts from 0 while the loader's block id is idx + 1, which is why block(254, ...) is
// expected to fail with id 255. extra goes right behind the closing quote of Raster and so must
// begin with a space.
std::string block(int idx, const std::string& seqs, int numSeqs = 1, const std::string& extra = "",
                  const char* raster = "R1ms") {
  return "<Block name=\"b\" idx=\"" + std::to_string(idx) + "\" num_seqs=\"" + std::to_string(numSeqs) +
         "\" true_div=\"1\" false_div=\"1\" Raster=\"" + raster + "\"" + extra + ">" + seqs + "</Block>";
}

const std::string kSeq = seq(4, 1);

// The v3 twin with its header checksum renewed after a change.
struct V3 {
  // Read anew for every V3, so that the changes of one case cannot reach the next.
  std::vector<uint8_t> b = readBin("twin_v3.dat");
  // Block entries are 30 bytes apart: entry i starts at blkTable() + 30 * i, with the copy
  // sequence offset at +0, the name offset at +4 and the id at +24. The table offset is read from
  // the bytes on each call, so it has to be used before 0x2C is overwritten.
  uint32_t blkTable() const { return get32(b, 0x2C); }
  // Must follow the last change to the bytes. With a stale checksum a refusal would say nothing
  // about the check under test.
  void fix() { reCrc(b, 0x34); }
};

}  // namespace

TEST_F(MeasCfgHostile, BinaryFilesAreRefused) {
  struct Case {
    const char* name;
    void (*change)(V3&);
    // Text that has to occur in some log record; it ties the refusal to the intended check.
    const char* line;
  };
  // Some offsets miss by little on purpose: size - 8 leaves half of the 16-byte telemetry record,
  // size - 29 leaves one byte less than a block entry. Values near 0xFFFFFFFF catch a bounds check
  // that adds a length in 32 bits and wraps.
  const Case cases[] = {
      {"source name offset", [](V3& f) { be32(f.b, 0x14, (uint32_t)f.b.size()); }, "not terminated"},
      {"ASAP name offset", [](V3& f) { be32(f.b, 0x18, 0xFFFFFFF0u); }, "not terminated"},
      {"PST name offset", [](V3& f) { be32(f.b, 0x1C, (uint32_t)f.b.size() + 100); }, "not terminated"},
      {"user info offset", [](V3& f) { be32(f.b, 0x20, (uint32_t)f.b.size()); }, "not terminated"},
      {"unterminated name",
       [](V3& f) {
         // The offset takes the old size before two letters are appended, so the name starts
         // inside the file and runs into its end without a zero byte.
         be32(f.b, 0x14, (uint32_t)f.b.size());
         f.b.push_back('a');
         f.b.push_back('b');
       },
       "not terminated"},
      {"telemetry offset", [](V3& f) { be32(f.b, 0x28, (uint32_t)f.b.size() - 8); }, "telemetry record"},
      {"block table offset", [](V3& f) { be32(f.b, 0x2C, (uint32_t)f.b.size() - 29); }, "block table"},
      {"block table wraps", [](V3& f) { be32(f.b, 0x2C, 0xFFFFFFFFu); }, "block table"},
      {"condition table offset", [](V3& f) { be32(f.b, 0x30, (uint32_t)f.b.size()); }, "condition 0"},
      {"copy sequence offset", [](V3& f) { be32(f.b, f.blkTable() + 30, (uint32_t)f.b.size() - 2); }, "copy sequence 0 of block 1"},
      {"block name offset", [](V3& f) { be32(f.b, f.blkTable() + 4, 0x7FFFFFFFu); }, "name of block 0"},
      {"sequence n 60000", [](V3& f) { be16(f.b, get32(f.b, f.blkTable()), 60000); }, "past the end"},
      {"255 data blocks", [](V3& f) { be16(f.b, 0x34, 255); }, "too many data blocks"},
      {"65 conditions", [](V3& f) { be16(f.b, 0x36, 65); }, "too many conditions"},
      {"duplicate ids", [](V3& f) { be16(f.b, f.blkTable() + 30 + 24, 0x101); }, "duplicate block id"},
      {"id low byte 0", [](V3& f) { be16(f.b, f.blkTable() + 24, 0x100); }, "invalid block id 256"},
      {"id low byte 255", [](V3& f) { be16(f.b, f.blkTable() + 24, 0xFF); }, "invalid block id 255"},
      {"slot over 4096",
       [](V3& f) {
         // Byte 3 of a copy sequence multiplies its element size: 5 * 4 gives 20 bytes per
         // address, and 2 * 20 * 200 is 8000. The slot adds 4 bytes, hence 8004.
         uint32_t s = get32(f.b, f.blkTable() + 60);  // block 2, on R5us: 2 x 20 bytes x 200 samples
         f.b[s + 3] = 5;
       },
       "slot of 8004 bytes exceeds 4096"},
      {"value size over 255", [](V3& f) { f.b[get32(f.b, f.blkTable()) + 3] = 200; }, "value size 800 too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V3 f;
    c.change(f);
    f.fix();
    // Drops what earlier cases logged, so a match below belongs to this case.
    logtapDrain();
    EXPECT_EQ(loadBin(f.b), nullptr);
    auto recs = logtapDrain();
    bool found = false;
    // Any record may match, because the specific reason need not be the last line logged.
    for (const LogRecord& r : recs) found |= r.text.find(c.line) != std::string::npos;
    EXPECT_TRUE(found) << (recs.empty() ? "(no log)" : recs.back().text);
  }
  // over 256 request words: 60000 addresses that are all in the file
  {
    V3 f;
    uint32_t s = get32(f.b, f.blkTable());
    std::vector<uint8_t> seqs = {0, 0, 4, 1};
    be16(seqs, 0, 300);
    // 4 header bytes, 300 addresses of 4 bytes and 4 zero bytes behind them. With every address
    // present, the bounds checks pass and the limit of 256 request words has to refuse the file.
    seqs.resize(4 + 4 * 300 + 4, 0);
    // Must come before the insert: size() is still the position at which the new sequence will
    // start.
    be32(f.b, f.blkTable(), (uint32_t)f.b.size());
    f.b.insert(f.b.end(), seqs.begin(), seqs.end());
    (void)s;
    f.fix();
    EXPECT_EQ(loadBin(f.b), nullptr);
    EXPECT_NE(lastLine(logtapDrain(), "words").find("block 0: request exceeds 256 words"), std::string::npos);
  }
  // every truncation before the end of the telemetry record
  const std::vector<uint8_t> whole = V3().b;
  uint32_t need = get32(whole, 0x28) + 16;
  for (uint32_t n = 0; n < need; n++) {
    // The copy holds exactly n bytes, so the sanitizer sees a read past the cut, which it would
    // miss in the full buffer. n = 0 covers the empty file.
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + n);
    MeasConfiguration_t* c = loadBin(cut);
    EXPECT_EQ(c, nullptr) << n;
    // EXPECT_EQ does not stop the loop, so a configuration returned by mistake is freed here and
    // does not show up as a leak too.
    meas_app_free_MEASConfiguration(c);
  }
  logtapDrain();
  // A null pointer together with a non-zero length must be refused as well.
  EXPECT_EQ(meas_app_load(0, nullptr, 10), nullptr);
  EXPECT_EQ(lastLine(logtapDrain(), "failed"), "Loading measurement configuration failed");
}

TEST_F(MeasCfgHostile, XmlDocumentsAreRefused) {
  std::string blocks255;
  for (int i = 0; i < 255; i++) blocks255 += block(i, kSeq);
  std::string big = seq(255, 16, 0) + seq(13, 1, 1);  // 4080 + 13 value bytes: a slot of 4097
  struct Case {
    const char* name;
    std::string doc;
    const char* line;
  };
  // Neighbouring rows separate limits that lie close together: 256 declared blocks fail on the
  // count itself, while 255 pass that check and fail on the limit of 254 data blocks. 260
  // addresses make a request of 265 words. The cut at 150 characters falls inside the Raster
  // attribute.
  const Case cases[] = {
      {"negative block idx", acq(block(-1, kSeq)), "block index"},
      {"negative num_blocks", acq(block(0, kSeq), -1), "negative block count"},
      {"negative num_conditions", acq(block(0, kSeq), 1, -1), "negative condition count"},
      {"negative condition idx", acq("<Condition adr=\"1\" idx=\"-1\" size=\"4\" pretrigger=\"0\"/>", 1, 1),
       "block index too high"},
      {"negative CopySeq idx", acq(block(0, seq(4, 1, -1))), "CopySeq index too high"},
      {"negative adr idx",
       acq(block(0, "<CopySeq align=\"4\" size=\"4\" num=\"1\" idx=\"0\"><adr adr=\"1\" idx=\"-1\"/></CopySeq>")),
       "address index too high"},
      {"negative num", acq(block(0, "<CopySeq align=\"4\" size=\"4\" num=\"-1\" idx=\"0\"></CopySeq>")),
       "negative address count"},
      {"negative num_seqs", acq(block(0, kSeq, -1)), "negative copy sequence count"},
      {"GlobStartCond 64", acq("<GlobStartCond idx=\"64\"/>" + block(0, kSeq)), "global start condition index"},
      {"GlobStartCond -1", acq("<GlobStartCond idx=\"-1\"/>" + block(0, kSeq)), "global start condition index"},
      {"cond_id 64", acq(block(0, kSeq, 1, " cond_id=\"64\"")), "condition index out of range"},
      {"condition idx 64", acq("<Condition adr=\"1\" idx=\"64\" size=\"4\" pretrigger=\"0\"/>", 1, 64),
       "block index too high"},
      {"65 conditions", acq(block(0, kSeq), 1, 65), "too many conditions"},
      {"256 blocks", acq(block(0, kSeq), 256), "too many blocks"},
      {"255 data blocks", acq(blocks255, 255), "too many data blocks, 255 (at most 254)"},
      {"id 255", acq(block(254, kSeq), 255), "invalid block id 255"},
      {"slot of 4097 bytes", acq(block(0, big, 2)), "slot of 4097 bytes exceeds 4096"},
      {"R5us slot", acq(block(0, seq(4, 6), 1, "", "R5us")), "slot of 4804 bytes"},
      {"over 256 request words", acq(block(0, seq(4, 200, 0) + seq(4, 60, 1), 2)), "request of 265 words exceeds 256"},
      {"size over 255", acq(block(0, seq(256, 1))), "size out of range"},
      {"condition size", acq("<Condition adr=\"1\" idx=\"0\" size=\"-4\" pretrigger=\"0\"/>" + block(0, kSeq), 1, 1),
       "condition size out of range"},
      {"TeleIp three parts",
       acq("<TeleInfo baudrate=\"1\" pause=\"1\" projectCode=\"1\" SoftwareID=\"1\" TeleIp=\"10.1.2\"/>" + block(0, kSeq)),
       "TeleIp is no IPv4 address"},
      {"TeleIp name",
       acq("<TeleInfo baudrate=\"1\" pause=\"1\" projectCode=\"1\" SoftwareID=\"1\" TeleIp=\"host.example\"/>" +
           block(0, kSeq)),
       "TeleIp is no IPv4 address"},
      {"TeleIp broadcast text",
       acq("<TeleInfo baudrate=\"1\" pause=\"1\" projectCode=\"1\" SoftwareID=\"1\" TeleIp=\"1.2.3.4.5\"/>" +
           block(0, kSeq)),
       "TeleIp is no IPv4 address"},
      {"bad channel",
       acq("<TeleInfo baudrate=\"1\" pause=\"1\" projectCode=\"1\" SoftwareID=\"1\"><lapdist type=\"X\"/></TeleInfo>" +
           block(0, kSeq)),
       "measAppXmlLoad(1)"},
      {"broken inside an unknown element", acq("<Unknown><a>" + block(0, kSeq)), "could not skip element"},
      {"truncated", acq(block(0, kSeq)).substr(0, 150), "measAppXmlLoad(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logtapDrain();
    MeasConfiguration_t* cfg = meas_app_xml_load(0, c.doc.c_str(), nullptr);
    EXPECT_EQ(cfg, nullptr);
    meas_app_free_MEASConfiguration(cfg);
    auto recs = logtapDrain();
    // The reason is sought in the loader's own line. Rows whose expected text is just this prefix
    // prove only that such a line was logged.
    std::string line = lastLine(recs, "measAppXmlLoad(1)");
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    // Besides the reason, the log must say that the kind is left without a measurement.
    EXPECT_NE(lastLine(recs, "no measurement for M01"), "");
  }
  // 254 blocks (ids 1 to 254) at the limit load
  std::string blocks254;
  // The accepted counterpart to the 255-block row: it fails if the limit is ever made one too
  // tight.
  for (int i = 0; i < 254; i++) blocks254 += block(i, kSeq);
  MeasConfiguration_t* cfg = meas_app_xml_load(0, acq(blocks254, 254).c_str(), nullptr);
  // ASSERT and not EXPECT, because the next line dereferences cfg.
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->blockCount, 254);
  meas_app_free_MEASConfiguration(cfg);
}
