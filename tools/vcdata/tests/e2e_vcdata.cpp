// wox-vcdata as a program: descriptions to stored data sets and back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "modules/meas/seram.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string tool() { return woxBuildPath("tools/vcdata/wox-vcdata"); }
std::string srcDir() { return std::string(WOX_SOURCE_DIR) + "/tools/vcdata/tests"; }

// A file that cannot be opened reads as an empty string, so two missing files would compare equal;
// the tests check the command's status before they compare.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
// The temporary stream closes at the end of the statement, so the file is complete before a
// following command reads it.
void writeAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A device folder that lives as long as the test body. The destructor also runs when a failed
// ASSERT returns early, and the error_code form of remove_all reports a failure without throwing
// from it.
struct Dir {
  std::string path = woxMakeDeviceDir("vcdata");
  ~Dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& f) const { return path + "/" + f; }
};

// Byte position of the vehicle-function chain in the data page. The tests use it directly as an
// index into the image file, so it holds only while the page starts at byte 0 of that file.
uint32_t vcOffset() { return (uint32_t)offsetof(seram_dataPage_t, CfgMat_VC_config); }

// Goes from description to image, to printed description, to second image. Equal images show that
// the print carries what is needed to rebuild the data, across types given by number and by name,
// explicit lengths, raw bytes, channels and indexed parameters.
TEST(VcData, RoundTripThroughThePrintedDescription) {
  Dir d;
  writeAll(d / "a.xml", R"(<?xml version="1.0"?>
<VcData>
  <Dataset type="0C" outType="UINT16" adjTarget="1.5" b="1" f="1"/>
  <Dataset type="sens_offs" a="0.1">
    <Field name="adjFlag" value="1"/>
    <Raw offset="40" bytes="ABCD"/>
  </Dataset>
  <Dataset type="04" length="42"/>
  <Dataset type="0C" length="160"/>
  <Raw offset="60000" bytes="53440000"/>
  <BoardChannel vc="1" kind="analog" number="3"/>
  <BoardChannel vc="255" kind="7" number="2"/>
  <AdjIndex vc="1" record="7"/>
  <Param name="SIMU16_1" value="1234"/>
  <Param name="CfgMat_HWTRangeMonUpper" index="3" value="4500.5"/>
  <Param name="CfgMat_HWTindex" index="16" value="3"/>
</VcData>
)");
  auto r = woxRunCommand(tool() + " -o " + (d / "a.bin") + " " + (d / "a.xml") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // Standard error is left out here because this output is stored as b.xml and parsed again; a
  // message mixed into it would spoil the XML.
  auto p = woxRunCommand(tool() + " -d " + (d / "a.bin"));
  ASSERT_EQ(p.status, 0) << p.out;
  // 255 is the highest vc accepted, as the error test refuses 256. The kind given as a number must
  // come back as that number.
  EXPECT_NE(p.out.find("<BoardChannel vc=\"255\" kind=\"7\" number=\"2\"/>"), std::string::npos) << p.out;
  // Type 04 is refused without an explicit length, so the print must keep the 42 or it could not
  // be applied again. The quote after the length stays the end of the search text, as more
  // attributes may follow.
  EXPECT_NE(p.out.find("<Dataset type=\"04\" length=\"42\""), std::string::npos) << p.out;
  writeAll(d / "b.xml", p.out);
  r = woxRunCommand(tool() + " -o " + (d / "b.bin") + " " + (d / "b.xml") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string a = readAll(d / "a.bin"), b = readAll(d / "b.bin");
  // The size check also keeps two empty reads from passing as equal below.
  ASSERT_EQ(a.size(), (size_t)SERAM_IMAGE_SIZE);
  EXPECT_TRUE(a == b);
  // The image is a valid stored data set of this build.
  EXPECT_EQ(seram_CheckDataValidity(a.data(), (uint32_t)a.size(), SERAM_PAYLOAD_SIZE), 0);
  // A device folder: its calpage.bin, printed back the same.
  r = woxRunCommand(tool() + " " + (d / "a.xml") + " " + d.path + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // With a folder in place of -o, the tool writes calpage.bin into it; -d given the same folder
  // reads that file back.
  EXPECT_TRUE(readAll(d / "calpage.bin") == a);
  EXPECT_EQ(woxRunCommand(tool() + " -d " + d.path).out, p.out);
}

// Sets fields that belong to the body of particular dataset types, then checks them in the print
// and again through a second image.
TEST(VcData, AdjustmentTypesBodyFields) {
  Dir d;
  writeAll(d / "a.xml", R"(<?xml version="1.0"?>
<VcData>
  <Dataset type="frequ" outType="FLOAT" b="1" f="1">
    <Field name="n" value="2"/>
    <Field name="curve" index="3" value="50"/>
    <Field name="upper" value="99.5"/>
  </Dataset>
  <Dataset type="13">
    <Gw field="gw" adr="401234" pid="0" mask="0" type="UINT8" a="0" b="1" c="0" d="0" e="0" f="1"/>
    <Field name="vcs" index="1" value="3"/>
    <Field name="edge" value="2"/>
  </Dataset>
  <Dataset type="adjust" adjTarget="100">
    <Field name="lower" value="-5"/>
  </Dataset>
  <Dataset type="pwmout">
    <Field name="freq" value="250"/>
  </Dataset>
</VcData>
)");
  auto r = woxRunCommand(tool() + " -o " + (d / "a.bin") + " " + (d / "a.xml") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  auto p = woxRunCommand(tool() + " -d " + (d / "a.bin"));
  ASSERT_EQ(p.status, 0) << p.out;
  // The print writes an index even where the description left it out: a Field upper with value
  // 99.5 comes back with index 0. The search texts start at the quoted name and do not tell which
  // dataset holds it.
  for (const char* f : {"\"curve\" index=\"3\" value=\"50\"", "\"upper\" index=\"0\" value=\"99.5\"", "\"vcs\" index=\"1\" value=\"3\"",
                        "\"edge\" index=\"0\" value=\"2\"", "\"lower\" index=\"0\" value=\"-5\"", "\"freq\" index=\"0\" value=\"250\""})
    EXPECT_NE(p.out.find(f), std::string::npos) << f << "\n" << p.out;
  // The search above covers six fields; comparing the images also catches a field that the print
  // drops or rounds.
  writeAll(d / "b.xml", p.out);
  r = woxRunCommand(tool() + " -o " + (d / "b.bin") + " " + (d / "b.xml") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(readAll(d / "a.bin") == readAll(d / "b.bin"));
}

// The Python script builds the chain bytes on its own, and the tool builds an image from the
// matching XML. Comparing them catches a layout error that a round trip would miss, since there
// the tool would read and write with the same mistake.
TEST(VcData, SameBytesAsTheStructScript) {
  Dir d;
  auto r = woxRunCommand("python3 " + srcDir() + "/vcdata_struct.py " + (d / "chain.bin") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  r = woxRunCommand(tool() + " -o " + (d / "img.bin") + " " + srcDir() + "/vcdata_ref.xml 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string chain = readAll(d / "chain.bin"), img = readAll(d / "img.bin");
  // A minimum length, so that an empty or cut-off script output cannot pass the comparison
  // trivially.
  ASSERT_GT(chain.size(), 3000u);
  // Leaves room for two bytes behind the chain, which keeps both the compare and the index after
  // it inside the image.
  ASSERT_GE(img.size(), vcOffset() + chain.size() + 2);
  EXPECT_TRUE(img.compare(vcOffset(), chain.size(), chain) == 0);
  EXPECT_EQ(img[vcOffset() + chain.size()], 0);  // the chain ends
}

// The logic types' body fields at the offsets of their dataset tables, and back.
TEST(VcData, LogicTypesSameBytesAsTheStructScript) {
  Dir d;
  auto r = woxRunCommand("python3 " + srcDir() + "/vcdata_logic.py " + (d / "chain.bin") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  r = woxRunCommand(tool() + " -o " + (d / "img.bin") + " " + srcDir() + "/vcdata_logic.xml 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string chain = readAll(d / "chain.bin"), img = readAll(d / "img.bin");
  ASSERT_GE(img.size(), vcOffset() + chain.size() + 2);
  // Compares byte by byte to report where the layouts part, in hex to match offset tables: index
  // 26 is shown as 0x1a. It stops at the first difference, and as ADD_FAILURE does not end the
  // test, the round trip below still runs.
  for (size_t i = 0; i < chain.size(); i++)
    if (img[vcOffset() + i] != chain[i]) {
      ADD_FAILURE() << "first difference at chain byte 0x" << std::hex << i;
      break;
    }
  auto p = woxRunCommand(tool() + " -d " + (d / "img.bin"));
  ASSERT_EQ(p.status, 0) << p.out;
  writeAll(d / "b.xml", p.out);
  r = woxRunCommand(tool() + " -o " + (d / "b.bin") + " " + (d / "b.xml") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(img == readAll(d / "b.bin"));
}

TEST(VcData, DescriptionErrorsNameFileLineAndColumn) {
  Dir d;
  const struct {
    const char* text;
    const char* where;
    const char* what;
  } k[] = {
      {"<VcData>\n  <Dataset type=\"0C\"\n    bogus=\"1\"/>\n</VcData>\n", ":2:", "unknown attribute bogus"},
      {"<VcData>\n\n  <Dataset type=\"04\"/>\n</VcData>\n", ":3:", "has no dataset length"},
      {"<VcData>\n <Param name=\"SIMU16_1\" value=\"0x10\"/>\n</VcData>\n", ":2:", "bad number"},
      {"<VcData>\n <Param name=\"NO_SUCH\" value=\"1\"/>\n</VcData>\n", ":2:", "no parameter NO_SUCH"},
      {"<VcData>\n <Dataset type=\"0C\"><Field name=\"outType\" value=\"UINT64\"/></Dataset>\n</VcData>\n", ":2:",
       "bad number for data type"},
      {"<VcData>\n <BoardChannel vc=\"256\" kind=\"1\" number=\"1\"/>\n</VcData>\n", ":2:", "vc out of range"},
      {"<Chain/>\n", ":1:", "root must be VcData"},
      {"<VcData>\n <Dataset type=\"0C\"\n</VcData>\n", "vcdata.xml:", "not well-formed"},
  };
  for (auto& c : k) {
    writeAll(d / "vcdata.xml", c.text);
    auto r = woxRunCommand(tool() + " -o " + (d / "x.bin") + " " + (d / "vcdata.xml") + " 2>&1");
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_NE(r.out.find(d / "vcdata.xml"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.where), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.what), std::string::npos) << r.out;
  }
  // One check after the loop covers all eight descriptions, because they share this output name
  // and nothing deletes it in between: a refused description must leave no image.
  EXPECT_FALSE(woxFileExists(d / "x.bin"));
}

// A system speed gives outputs only for output types SINT16 and FLOAT; any other is
// written as asked but warned about, naming the dataset and the field.
TEST(VcData, SystemSpeedWithAnOutputTypeItNeverProducesIsWarnedAbout) {
  Dir d;
  const struct {
    const char* outType;  // as the Dataset attribute, or as a Field
    bool asField;
    bool warned;
  } k[] = {
      {"UINT16", false, true}, {"SINT16", false, false}, {"FLOAT", true, false},
      {"UINT8", true, true},   {"7", false, true},       {"6", false, false},
  };
  for (auto& c : k) {
    SCOPED_TRACE(c.outType);
    std::string ds = c.asField ? std::string("<Dataset type=\"07\"><Field name=\"outType\" value=\"") + c.outType +
                                     "\"/></Dataset>"
                               : std::string("<Dataset type=\"07\" outType=\"") + c.outType + "\"/>";
    writeAll(d / "vcdata.xml", "<VcData>\n <Dataset type=\"0E\"/>\n " + ds + "\n</VcData>\n");
    // Removes the image of the previous round, so that the existence check below proves this run
    // wrote one despite a warning.
    std::remove((d / "x.bin").c_str());
    auto r = woxRunCommand(tool() + " -o " + (d / "x.bin") + " " + (d / "vcdata.xml") + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(woxFileExists(d / "x.bin"));
    // The warning names the type even when the description gave a number: 7 is reported as BOOL.
    // The 6 needs no such mapping, as that row expects no warning.
    std::string name = c.outType[0] == '7' ? "BOOL" : c.outType;
    std::string want = std::string(": warning: dataset 1 (systemspeed): field outType ") + name +
                       " gives no output (only SINT16 or FLOAT do); its sub-channels read error_toggle";
    // Each line compares whether the text was found with whether it was expected, so one set of
    // checks serves both kinds of row. The last one also catches a warning in other words where
    // none is due.
    EXPECT_EQ(r.out.find(want) != std::string::npos, c.warned) << r.out;
    EXPECT_EQ(r.out.find(d / "vcdata.xml:3:") != std::string::npos, c.warned) << r.out;
    EXPECT_EQ(r.out.find("warning") != std::string::npos, c.warned) << r.out;
  }
  // printing a stored data set back gives no warning
  auto p = woxRunCommand(tool() + " -d " + (d / "x.bin") + " 2>&1");
  EXPECT_EQ(p.out.find("warning"), std::string::npos) << p.out;
}

TEST(VcData, MoreThan256DatasetsButNotPastTheParameter) {
  Dir d;
  std::string many = "<VcData>";
  // Numbering starts at 0, so the last of 300 is VC 299, a number that does not fit in 8 bits.
  for (int i = 0; i < 300; i++) many += "<Dataset type=\"0E\"/>";
  writeAll(d / "many.xml", many + "</VcData>");
  auto r = woxRunCommand(tool() + " -o " + (d / "m.bin") + " " + (d / "many.xml") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  auto p = woxRunCommand(tool() + " -d " + (d / "m.bin"));
  EXPECT_NE(p.out.find("<!-- VC 299 gearlookup -->"), std::string::npos);
  std::string big = "<VcData>";
  // The total is 66976 bytes; 54 of these datasets would take 64584 and still be below the limit,
  // while 55 would already pass it with 65780.
  for (int i = 0; i < 56; i++) big += "<Dataset type=\"08\"/>";  // 56 x 1196 > 65532
  writeAll(d / "big.xml", big + "</VcData>");
  r = woxRunCommand(tool() + " -o " + (d / "b.bin") + " " + (d / "big.xml") + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("does not fit the 65532 bytes"), std::string::npos) << r.out;
}

}  // namespace
