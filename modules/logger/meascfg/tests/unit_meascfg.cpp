// Measurement configurations: the twin fixtures in all forms, the loaders' cases and
// their refusal of hostile files.
#include <arpa/inet.h>

#include "modules/channels/chan_data.h"
#include "modules/logger/meascfg/tests/meascfg_test_env.h"

using namespace mctest;
using loggertest::lastLine;

namespace {

// Each test begins from a fresh logger state, so files and log lines of one test do not reach the
// next. log() hands over the collected records and empties the tap, so a second call sees only
// what came after the first.
class MeasCfg : public ::testing::Test {
 protected:
  void SetUp() override { loggertest::freshStart(); }
  std::vector<LogRecord> log() { return logtapDrain(); }
};

MeasConfiguration_t* loadXml(const std::string& xml, const char* noCheck = nullptr, uint32_t kind = 0) {
  return meas_app_xml_load(kind, xml.c_str(), noCheck);
}

// Wraps a body in a root with all its mandatory attributes. The counts are free, so a test can
// declare more blocks or conditions than the body defines.
std::string acq(const std::string& body, int blocks = 1, int conds = 0) {
  return "<AcqInfo ident=\"x\" num_blocks=\"" + std::to_string(blocks) + "\" num_conditions=\"" +
         std::to_string(conds) + "\" version=\"3\" protocol=\"1\">" + body + "</AcqInfo>";
}

// extra is inserted inside the start tag and must begin with a blank. numSeqs is independent of
// seqs, which lets a test announce a count that does not match.
std::string block(int idx, const std::string& seqs, const std::string& extra = "", int numSeqs = 1,
                  const char* raster = "R10ms") {
  return "<Block name=\"b\" idx=\"" + std::to_string(idx) + "\" num_seqs=\"" + std::to_string(numSeqs) +
         "\" true_div=\"1\" false_div=\"1\" Raster=\"" + raster + "\"" + extra + ">" + seqs + "</Block>";
}

// num is written as given and not taken from adrs, so the limit on the count can be tested with a
// single address.
std::string seq(int align, int size, int num, int idx, const std::vector<uint32_t>& adrs) {
  std::string s = "<CopySeq align=\"" + std::to_string(align) + "\" size=\"" + std::to_string(size) + "\" num=\"" +
                  std::to_string(num) + "\" idx=\"" + std::to_string(idx) + "\">";
  char buf[64];
  for (size_t i = 0; i < adrs.size(); i++) {
    // Addresses are written in hex without a prefix, as the adr attribute is read with
    // XML_TYPE_HEX.
    snprintf(buf, sizeof buf, "<adr adr=\"%X\" idx=\"%zu\"/>", adrs[i], i);
    s += buf;
  }
  return s + "</CopySeq>";
}

std::string oneSeq() { return seq(4, 4, 1, 0, {0x11000010}); }

// Compares what both file forms must agree on. Name, mode, extra and teleBlk are left to the
// caller, since some of them differ by form.
void expectSameShape(const BlkInfo_t& a, const BlkInfo_t& b, bool topByteDiffers) {
  EXPECT_EQ(a.reqLen, b.reqLen);
  EXPECT_EQ(a.slotSize, b.slotSize);
  EXPECT_EQ(a.chanCount, b.chanCount);
  EXPECT_EQ(a.raster, b.raster);
  EXPECT_EQ(a.pid, b.pid);
  EXPECT_EQ(a.startMask, b.startMask);
  EXPECT_EQ(a.blockId, b.blockId);
  EXPECT_EQ(a.trueDiv, b.trueDiv);
  EXPECT_EQ(a.falseDiv, b.falseDiv);
  EXPECT_EQ(a.samplesPerSlot, b.samplesPerSlot);
  for (int i = 0; i < 3; i++) EXPECT_EQ(a.adrCount[i], b.adrCount[i]) << i;
  EXPECT_EQ(0, memcmp(a.valSize, b.valSize, a.chanCount));
  // reqLen is in bytes, so the number of words is a quarter of it.
  for (uint32_t w = 0; w < a.reqLen / 4; w++) {
    int32_t x = a.req[w], y = b.req[w];
    // Negative size words are left alone, and a positive size of at most 255 passes the mask
    // unchanged.
    if (topByteDiffers && y > 0) y &= 0xFFFFFF;  // addresses: the XML form clears the PID byte
    EXPECT_EQ(x, y) << "word " << w;
  }
}

}  // namespace

// Loads the XML form first and uses it as the reference for three binary files with the same
// measurement. Fields that differ between the forms are checked with their own values.
TEST_F(MeasCfg, TwinFormsLoadTheSameMeasurement) {
  std::string xmlText = readData("twin.xml"), nc = readData("no_check.xml");
  CfgPtr x(loadXml(xmlText, nc.c_str()));
  ASSERT_TRUE(x);
  EXPECT_EQ(lastLine(log(), "Configuration based on"), "Configuration based on: proj_a.hpf");
  EXPECT_STREQ(x->ident, "twin ident");
  EXPECT_FLOAT_EQ(x->pretriggerTime, 2.5f);
  EXPECT_EQ(x->globCond, 1);
  EXPECT_EQ(x->tele, nullptr);
  ASSERT_EQ(x->blockCount, 3);
  ASSERT_EQ(x->condCount, 2);
  // XML: blocks by their idx, the address byte cleared
  const BlkInfo_t& f = x->blocks[0];
  // Two sequences, each closed by 0, then the 0 that ends the request: 8 words or 32 bytes. The
  // first has size 4 and two addresses, the second size 2 and one.
  const int32_t fastReq[] = {-4, 0x000100, 0x000104, 0, -2, 0x000200, 0, 0};
  ASSERT_EQ(f.reqLen, sizeof fastReq);
  for (size_t i = 0; i < 8; i++) EXPECT_EQ(f.req[i], fastReq[i]) << i;
  // The values take 4 + 4 + 2 = 10 bytes, with 4 more bytes in the slot.
  EXPECT_EQ(f.slotSize, 4u + 10u);
  EXPECT_EQ(f.pid, 0x11);
  // The block names condition 1, and 1 shifted by 1 is 0x2.
  EXPECT_EQ(x->blocks[1].startMask, 0x2u);
  // 200 samples of 8 bytes make 1600, plus the same 4 bytes.
  EXPECT_EQ(x->blocks[2].slotSize, 1604u);
  EXPECT_EQ(x->blocks[2].samplesPerSlot, 200);
  EXPECT_EQ(x->blocks[2].teleBlk, 4);
  // This block has no tele_blk, so the preset -1 shows up as 0xFFFF.
  EXPECT_EQ(x->blocks[0].teleBlk, 0xFFFF);
  EXPECT_EQ(x->conds[0].pretrigger, 5);

  // The version is the number expected in the log line, which is -1 for the long header. teleBlk
  // is the value the blocks have after loading that form.
  struct Form {
    const char* file;
    int version;
    uint16_t teleBlk;
  } forms[] = {{"twin_v2.dat", 2, 0xFFFF}, {"twin_v2long.dat", -1, 0xFFFF}, {"twin_v3.dat", 3, 0}};
  for (const Form& fm : forms) {
    SCOPED_TRACE(fm.file);
    CfgPtr b(loadBin(readBin(fm.file)));
    ASSERT_TRUE(b);
    // Drained once into a variable, because two lines are looked up in the same records.
    auto recs = log();
    EXPECT_EQ(lastLine(recs, "is valid"), "Measurement configuration is valid, version " + std::to_string(fm.version));
    EXPECT_EQ(lastLine(recs, "Configuration based on"), "Configuration based on: proj_a.hpf");
    EXPECT_STREQ(b->sourceName, x->sourceName);
    EXPECT_STREQ(b->asapName, x->asapName);
    EXPECT_STREQ(b->pstName, x->pstName);
    EXPECT_STREQ(b->userInfo, x->userInfo);
    EXPECT_EQ(b->protocol, x->protocol);
    EXPECT_EQ(b->globStartMask, x->globStartMask);
    // The binary form yields no ident and no pretrigger time, although the XML twin sets both.
    EXPECT_STREQ(b->ident, "");
    EXPECT_EQ(b->pretriggerTime, 0.0f);
    EXPECT_EQ(b->globCond, 1);  // as stored
    ASSERT_EQ(b->blockCount, x->blockCount);
    ASSERT_EQ(b->condCount, x->condCount);
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      expectSameShape(x->blocks[i], b->blocks[i], true);
      EXPECT_STREQ(b->blocks[i].name, x->blocks[i].name);
      EXPECT_EQ(b->blocks[i].mode, 5);
      EXPECT_EQ(x->blocks[i].mode, 1);
      EXPECT_EQ(b->blocks[i].extra, 9);
      EXPECT_EQ(x->blocks[i].extra, 0);
      // Versions 2 and -1 give 0xFFFF for the blocks, version 3 gives 0.
      EXPECT_EQ(b->blocks[i].teleBlk, fm.teleBlk);
      // req[1] is the first address of the block; its top byte must equal the pid that the XML
      // loader split off.
      EXPECT_EQ(b->blocks[i].req[1] >> 24, x->blocks[i].pid);  // the binary form keeps the PID byte
    }
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      const BlkInfo_t &bc = b->conds[i], &xc = x->conds[i];
      // the group's 0 and the closing 0: a server refuses words that are not ended by 0
      EXPECT_EQ(bc.reqLen, 16u);
      EXPECT_EQ(xc.reqLen, 16u);
      for (int w = 0; w < 4; w++) EXPECT_EQ(bc.req[w], xc.req[w]);
      EXPECT_EQ(xc.req[2], 0);
      EXPECT_EQ(xc.req[3], 0);
      EXPECT_EQ(bc.slotSize, xc.slotSize);
      EXPECT_EQ(bc.valSize[0], xc.valSize[0]);
      EXPECT_EQ(bc.pid, xc.pid);
      EXPECT_EQ(bc.startMask, xc.startMask);
      EXPECT_EQ(bc.teleBlk, 0xFFFF);
      EXPECT_EQ(xc.teleBlk, 0xFFFF);
      // The raster of a condition differs by form: 0 from the binary file, the fixed 3 from
      // readCondition.
      EXPECT_EQ(bc.raster, 0u);
      EXPECT_EQ(xc.raster, 3u);
      // The binary loader numbers condition names from 0, the XML loader from 1.
      EXPECT_EQ(std::string(bc.name), "CondBlk #" + std::to_string(i));
      EXPECT_EQ(std::string(xc.name), "CondBlk #" + std::to_string(i + 1));
      EXPECT_EQ(bc.pretrigger, 0);
    }
    // Only the version 3 file brings telemetry settings; for the other two the pointer must stay
    // null.
    if (fm.version == 3) {
      ASSERT_NE(b->tele, nullptr);
      EXPECT_EQ(b->tele->baudRate, 19200u);
      EXPECT_EQ(b->tele->projectCode, 0xABCDu);
      EXPECT_EQ(b->tele->pause, 3);
      EXPECT_EQ(b->tele->softwareId, 7);
      EXPECT_EQ(b->tele->dataRate, 0u);
    } else {
      EXPECT_EQ(b->tele, nullptr);
    }
  }
}

// Follows a raster code to its index and on to its text. The last two cases show that the unknown
// codes 0x0999 and 0x0100 fall back to index 9, "1s".
TEST_F(MeasCfg, RasterCodesAndNames) {
  char buf[16];
  struct {
    uint16_t code;
    uint32_t index;
    const char* name;
  } cases[] = {{0x0101, 0, "1ms"},  {0x0102, 1, "2ms"}, {0x010A, 9, "1s"},   {0x010B, 14, "R:0xE"},
               {0x010F, 18, "R:0x12"}, {0x0300, 10, "Sync"}, {0x0400, 11, "Lap"}, {0x0401, 12, "SB-Lap"},
               {0x0999, 9, "1s"}, {0x0100, 9, "1s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(meas_app_convraster(c.code), c.index) << std::hex << c.code;
    // Indexes 14 and 18 have no name of their own and are printed in hex, as R:0xE and R:0x12.
    EXPECT_STREQ(convraster2ascii(c.index, buf, sizeof buf), c.name);
  }
  // 19 is the first index past the rasters and reads "Off".
  EXPECT_STREQ(convraster2ascii(19, buf, sizeof buf), "Off");
  // Indexes 14 to 18 collect 200, 100, 20, 10 and 2 samples in a slot. The table goes on to 20, to
  // show that indexes past the end give 1.
  const uint16_t sps[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 200, 100, 20, 10, 2, 1, 1};
  for (uint32_t i = 0; i < sizeof sps / sizeof sps[0]; i++) EXPECT_EQ(meas_app_samplesPerSlot(i), sps[i]) << i;
}

// Runs small documents through the loader and compares a part of the logged message, then looks at
// the contents of three accepted ones.
TEST_F(MeasCfg, XmlCases) {
  struct Case {
    const char* name;
    std::string doc;
    const char* error;  // null: loads
  };
  // Two addresses with different top bytes in one sequence; the loader accepts this and takes the
  // pid from the first.
  const std::string two = seq(4, 4, 2, 0, {0x11000001, 0x22000002});
  // The rejected cases lie just past a limit where there is one: 21 sequences against 20, 201
  // addresses against 200, index 1 with a count of 1. "not XML" cuts the text after 60 characters,
  // which is inside the root tag.
  const Case cases[] = {
      {"glob idx 3", acq("<GlobStartCond idx=\"3\"/>" + block(0, oneSeq())), nullptr},
      {"empty Block", acq("<Block name=\"b\" idx=\"0\" num_seqs=\"1\" true_div=\"1\" false_div=\"1\" Raster=\"R1ms\"/>"),
       "> expected"},
      {"align 4", acq(block(0, two)), nullptr},
      {"align 1", acq(block(0, seq(1, 4, 1, 0, {0x11000001}))), nullptr},
      {"num_seqs 21", acq(block(0, oneSeq(), "", 21)), "too many copy sequences"},
      {"num 201", acq(block(0, seq(4, 4, 201, 0, {0x11000001}))), "too many addresses"},
      {"CopySeq idx", acq(block(0, seq(4, 4, 1, 1, {0x11000001}))), "CopySeq index too high"},
      {"adr idx", acq(block(0, "<CopySeq align=\"4\" size=\"4\" num=\"1\" idx=\"0\"><adr adr=\"1\" idx=\"1\"/></CopySeq>")),
       "address index too high"},
      {"empty CopySeq", acq(block(0, "<CopySeq align=\"4\" size=\"4\" num=\"1\" idx=\"0\"/>")), "> expected"},
      {"AsapName content", acq("<AsapName name=\"a\"></AsapName>" + block(0, oneSeq())), "/> expected"},
      {"AcqInfo empty", "<AcqInfo ident=\"x\" num_blocks=\"0\" num_conditions=\"0\" version=\"3\" protocol=\"1\"/>",
       "/> expected"},
      {"no AcqInfo", "<Other/>", "AcqInfo not found"},
      {"not XML", acq(block(0, oneSeq())).substr(0, 60), "XmlScan Error:"},
      {"unknown raster", acq(block(0, oneSeq(), "", 1, "R3ms")), "wrong value (R3ms)"},
      {"block idx", acq(block(1, oneSeq())), "block index too high"},
      {"cond idx", acq("<Condition adr=\"1\" idx=\"1\" size=\"4\" pretrigger=\"0\"/>" + block(0, oneSeq()), 1, 1),
       "block index too high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log, so a message of the previous case cannot satisfy this one.
    log();
    CfgPtr cfg(loadXml(c.doc));
    auto recs = log();
    if (!c.error) {
      EXPECT_TRUE(cfg) << lastLine(recs, "measAppXmlLoad");
      continue;
    }
    EXPECT_FALSE(cfg);
    // Kind 0 is logged as 1, and this prefix belongs to the message from getConfig. The line
    // checked after it comes from meas_app_xml_load.
    std::string line = lastLine(recs, "measAppXmlLoad(1): ");
    EXPECT_NE(line.find(c.error), std::string::npos) << line;
    EXPECT_EQ(lastLine(recs, "meas_app_xml_load"),
              "meas_app_xml_load(): parsing logging configuration failed, no measurement for M01");
  }
  CfgPtr g(loadXml(acq("<GlobStartCond idx=\"3\"/>" + block(0, oneSeq()))));
  ASSERT_TRUE(g);
  // Index 3 sets bit 3.
  EXPECT_EQ(g->globStartMask, 0x8u);
  CfgPtr a(loadXml(acq(block(0, two))));
  ASSERT_TRUE(a);
  // Align equals size, so the size word is negative. The addresses 0x11000001 and 0x22000002 lose
  // their top byte, then the sequence and the request are closed.
  const int32_t want[] = {-4, 1, 2, 0, 0};
  ASSERT_EQ(a->blocks[0].reqLen, sizeof want);
  for (int i = 0; i < 5; i++) EXPECT_EQ(a->blocks[0].req[i], want[i]) << i;
  // Two values of 4 bytes plus the 4 extra bytes of the slot.
  EXPECT_EQ(a->blocks[0].slotSize, 4u + 8u);
  EXPECT_EQ(a->blocks[0].pid, 0x11);
  EXPECT_EQ(a->blocks[0].adrCount[0], 2);
  CfgPtr r(loadXml(acq(block(0, seq(1, 4, 1, 0, {0x11000001})))));
  ASSERT_TRUE(r);
  // Align 1 differs from size 4, so the size word stays positive.
  EXPECT_EQ(r->blocks[0].req[0], 4);
}

TEST_F(MeasCfg, XmlBlocksNotDefinedOrWithoutChannelAreLeftOut) {
  // Three blocks are declared: 0 is complete, 1 is missing and 2 has no sequence. Both reasons for
  // leaving a block out are covered in one load.
  std::string doc = acq(block(0, oneSeq()) + block(2, "", "", 0), 3);
  CfgPtr c(loadXml(doc));
  auto recs = log();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->blockCount, 1);
  // The id is the document index plus 1.
  EXPECT_EQ(c->blocks[0].blockId, 1);
  EXPECT_EQ(lastLine(recs, "not defined"), "block 1 not defined");
  EXPECT_EQ(lastLine(recs, "no channel"), "block 2 has no channel");
}

// Covers the full element with its channels and the short one without optional attributes. The
// children include a channel in the empty form, one with content and an unknown element that has
// to be skipped.
TEST_F(MeasCfg, XmlTeleInfo) {
  std::string ch = " type=\"UINT16\" adr=\"12\" pid=\"3\" mask=\"FF0\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\" name=\"lap\"";
  std::string doc = acq("<TeleInfo baudrate=\"19200\" pause=\"4\" projectCode=\"1A2B\" SoftwareID=\"2F\" TelePort=\"5000\" "
                        "TeleIp=\"10.1.2.3\" DataRate=\"300\" TelemetrieMode=\"ETHERNET\">"
                        "<lapdist" + ch + "/><GPSLat" + ch + "><x/></GPSLat><Other/></TeleInfo>" +
                        block(0, oneSeq()));
  CfgPtr c(loadXml(doc));
  // The log is read only if the assertion fails, to show the reason.
  ASSERT_TRUE(c) << lastLine(log(), "measAppXmlLoad");
  ASSERT_NE(c->tele, nullptr);
  const MeasTeleCfg_t& t = *c->tele;
  EXPECT_EQ(t.baudRate, 19200u);
  EXPECT_EQ(t.pause, 4);
  EXPECT_EQ(t.projectCode, 0x1A2Bu);
  EXPECT_EQ(t.softwareId, 0x2F);
  EXPECT_EQ(t.port, 5000);
  // Both sides are in network byte order, so they compare directly.
  EXPECT_EQ(t.ipAddr, inet_addr("10.1.2.3"));
  EXPECT_EQ(t.dataRate, 300u);
  EXPECT_EQ(t.mode, 2);
  ASSERT_NE(t.lapDist, nullptr);
  // The pid 3 goes into the top byte above the hex address 12.
  EXPECT_EQ(t.lapDist->address, 0x03000012u);
  // The mask FF0 has its lowest set bit at position 4.
  EXPECT_EQ(t.lapDist->shift, 4);
  EXPECT_EQ(t.lapDist->type, 3u);
  EXPECT_STREQ(t.lapDist->name, "lap");
  ASSERT_NE(t.gpsLat, nullptr);
  EXPECT_EQ(t.gpsLong, nullptr);
  EXPECT_EQ(t.startCond, nullptr);
  // the empty form with the optional attributes left out
  CfgPtr e(loadXml(acq("<TeleInfo baudrate=\"9600\" pause=\"0\" projectCode=\"1\" SoftwareID=\"1\"/>" + block(0, oneSeq()))));
  ASSERT_TRUE(e);
  // Absent optional attributes must read as 0 and not as leftovers of the scratch values.
  EXPECT_EQ(e->tele->ipAddr, 0u);
  EXPECT_EQ(e->tele->port, 0);
  EXPECT_EQ(e->tele->mode, 0);
}

// Shows which root elements are accepted. An unsuitable root still loads the configuration with an
// empty source name, while a project name element with a separate end tag refuses the whole load.
TEST_F(MeasCfg, NoCheckDocument) {
  std::string doc = acq(block(0, oneSeq()));
  struct {
    const char* name;
    const char* nc;
    const char* source;  // null: refused
  } cases[] = {
      {"any root without attributes", "<Root><HalvoProjectFileName name=\"p.hpf\"/></Root>", "p.hpf"},
      {"root with attributes skipped", "<X a=\"1\"><HalvoProjectFileName name=\"no\"/></X>", ""},
      {"content", "<UncheckedContent><HalvoProjectFileName name=\"p\"></HalvoProjectFileName></UncheckedContent>",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log();
    CfgPtr cfg(loadXml(doc, c.nc));
    auto recs = log();
    if (c.source) {
      ASSERT_TRUE(cfg);
      EXPECT_STREQ(cfg->sourceName, c.source);
    } else {
      EXPECT_FALSE(cfg);
      // The extra "no_check.xml" in the message tells an error in the second document from one in
      // the main one.
      EXPECT_NE(lastLine(recs, "measAppXmlLoad(1)").find("measAppXmlLoad(1): no_check.xml /> expected"), std::string::npos);
    }
  }
}

// Changes single fields of the version 2 fixture and loads the result. Each case works on its own
// copy, so the changes do not add up.
TEST_F(MeasCfg, BinaryCases) {
  const std::vector<uint8_t> v2 = readBin("twin_v2.dat");
  // These are the neighbours of the versions 2 and 3 that load in the twin test.
  for (int version : {1, 4}) {
    std::vector<uint8_t> b = v2;
    be16(b, 0x10, (uint16_t)version);
    // Without a matching checksum the load would stop there and the version would not be the
    // reported reason.
    reCrc(b, 0x2E);
    EXPECT_EQ(loadBin(b), nullptr);
    EXPECT_EQ(lastLine(log(), "invalid version"), "Measurement configuration has invalid version, " + std::to_string(version));
  }
  {
    std::vector<uint8_t> b = v2;
    uint16_t good = get16(b, 0x12);
    // Flips four bits, which makes sure that the stored value differs from the right one.
    be16(b, 0x12, (uint16_t)(good ^ 0x1111));
    EXPECT_EQ(loadBin(b), nullptr);
    char want[96];
    // "is" shows the sum computed over the header, "expected" the value stored in the file.
    snprintf(want, sizeof want, "Measurement configuration invalid! Checksum is: %X expected: %X ", good, good ^ 0x1111);
    EXPECT_EQ(lastLine(log(), "Checksum"), want);
  }
  // a copy sequence naming two nodes, and one without its closing word
  {
    std::vector<uint8_t> b = v2;
    // Two steps: the header word at 0x2C gives the position of a table, and its first entry gives
    // the position of the sequences of block 0. The checksum need not be redone, as it covers only
    // header bytes.
    uint32_t seq0 = get32(b, get32(b, 0x2C));
    be32(b, seq0 + 8, 0x44000104);   // second address of block 0
    be32(b, seq0 + 12, 0x00000007);  // its closing word
    CfgPtr c(loadBin(b));
    auto recs = log();
    // The odd sequence is logged but does not refuse the file.
    ASSERT_TRUE(c);
    EXPECT_EQ(lastLine(recs, "(0x44)"), "meas_app_convert_seq2MeasList(): unexpected pid id (0x44) measblock #0");
    // Reported as well, because the next sequence goes back to 0x11 after the changed address had
    // 0x44.
    EXPECT_EQ(lastLine(recs, "(0x11)"), "meas_app_convert_seq2MeasList(): unexpected pid id (0x11) measblock #0");
    EXPECT_EQ(lastLine(recs, "no expected NULL"),
              "meas_app_convert_seq2MeasList(): no expected NULL at end of copy sequence in measblock #0");
    EXPECT_EQ(c->blocks[0].pid, 0x11);  // the last address of the block is 0x11000200
  }
  // condition record of element size 2 with 3 elements: 8 + 6 + 6 bytes, then the next
  {
    std::vector<uint8_t> b = v2;
    // The header word at 0x30 is the position of the condition records.
    uint32_t cond = get32(b, 0x30);
    // A record starts with the address, whose top byte is the pid, then element size and element
    // count, two more bytes and twice size times count bytes of data. The second record begins
    // right after that, so a wrong length would spoil its address.
    std::vector<uint8_t> recs = {0x11, 0, 0, 0x40, 2, 3, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                 0x22, 0, 0, 0x41, 1, 1, 0, 0, 1, 2};
    // Cuts the file at the condition records and puts the new ones there; the position in the
    // header stays valid.
    b.resize(cond);
    b.insert(b.end(), recs.begin(), recs.end());
    CfgPtr c(loadBin(b));
    ASSERT_TRUE(c) << lastLine(log(), "");
    // Two bytes times three elements are 6, plus 4. The request has the same 6 as one negative
    // size word.
    EXPECT_EQ(c->conds[0].slotSize, 6u + 4u);
    EXPECT_EQ(c->conds[0].req[0], -6);
    EXPECT_EQ(c->conds[1].req[1], 0x41);
    EXPECT_EQ(c->conds[1].pid, 0x22);
  }
}

// Adds files step by step and checks which one is used: none, binary only, XML beside binary, then
// with the project name. The order matters, as each step builds on the files already written.
TEST_F(MeasCfg, ChoosingTheForm) {
  // Starts with a value other than 0, to show that a failed load resets the length.
  uint32_t len = 7;
  EXPECT_EQ(meas_app_get_MEASConfiguration(0, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(lastLine(log(), "not found"), "meas_app_get_MEASConfiguration file 'cfg:/m01.xml' not found");
  // Kinds count from 0, so 3 is tested as one without a configuration.
  EXPECT_EQ(meas_app_get_MEASConfiguration(3, &len), nullptr);

  std::string dat = readData("twin_v3.dat");
  // With no XML file present, the binary file is used.
  putFile("cfg:/m01.dat", dat);
  {
    CfgPtr c(meas_app_get_MEASConfiguration(0, &len));
    ASSERT_TRUE(c);
    // For the binary form the length is the size of the file.
    EXPECT_EQ(len, dat.size());
    EXPECT_STREQ(c->ident, "");
  }
  putFile("cfg:/m01.xml", readData("twin.xml"));
  log();
  {
    CfgPtr c(meas_app_get_MEASConfiguration(0, &len));
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->ident, "twin ident");  // the XML file wins
    // Without no_check.xml the load succeeds and the name stays empty.
    EXPECT_STREQ(c->sourceName, "");
    EXPECT_EQ(lastLine(log(), "no_check"), "meas_app_get_MEASConfiguration file 'cfg:/no_check.xml' not found");
  }
  putFile("cfg:/no_check.xml", readData("no_check.xml"));
  {
    // The length pointer may be null.
    CfgPtr c(meas_app_get_MEASConfiguration(0, nullptr));
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->sourceName, "proj_a.hpf");
  }
  // a bad XML file leaves the kind unconfigured even with a good binary file
  putFile("cfg:/m03.xml", "<AcqInfo");
  // The same bytes loaded under m01.dat above, so the null result comes from the XML file and not
  // from this one.
  putFile("cfg:/m03.dat", dat);
  EXPECT_EQ(meas_app_get_MEASConfiguration(2, nullptr), nullptr);
  EXPECT_EQ(lastLine(log(), "meas_app_xml_load"),
            "meas_app_xml_load(): parsing logging configuration failed, no measurement for M03");

  // blobs
  putFile("cfg:/m01.qfs", std::string("blob\0data", 9));
  // The blob contains a zero byte in the middle, so a loader that stopped at the end of a string
  // would return fewer than 9 bytes.
  char* blob = meas_app_get_QFSConfiguration(0, &len);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(len, 9u);
  EXPECT_EQ(memcmp(blob, "blob\0data", 9), 0);
  // The caller owns the buffer and releases it with free.
  free(blob);
  // len still holds 9 from the blob before, so this also shows that it is reset.
  EXPECT_EQ(meas_app_get_QFSConfiguration(1, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(meas_app_get_QFSConfiguration(2, &len), nullptr);
  EXPECT_EQ(lastLine(log(), "QFS"), "meas_app_get_QFSConfiguration file 'cfg:/m03.qfs' not found");
  EXPECT_EQ(load_telecfg_from_flash(), 0);
}
