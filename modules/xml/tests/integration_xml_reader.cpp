// XML reader: token streams, schemas, scanOverTag, setPos and XmlFile on real files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <string>

#include "modules/xml/tests/xml_test_util.h"
#include "modules/xml/xml.h"
#include "platform/rtos/rtos.h"

using namespace xmltest;

namespace {

// "type:name" of every token to the end of the document, and the sum of getNesting.
std::string tokens(XmlScan& scan, int* nesting = nullptr) {
  std::string out;
  XmlTok_t tok;
  int sum = 0;
  // The bound ends the walk if a scanner never reports the end of the document; the text then
  // lacks its final 6 and the comparison fails.
  for (int guard = 0; guard < 100000; guard++) {
    scan.getTok(&tok);
    sum += scan.getNesting(&tok);
    out += std::to_string(tok.type);
    // The name is copied into the result before the next getTok, because it points to text held by
    // the parser. The end of the document has an empty name and appears as a bare 6.
    if (tok.name[0]) out += std::string(":") + tok.name;
    if (tok.type == XML_TOK_EOF) break;
    out += " ";
  }
  if (nesting) *nesting = sum;
  return out;
}

// The reader throws plain C strings, so nothing else is caught here and another exception type
// fails the test by itself. The text is copied into a std::string before it is returned.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const char* msg) {
    return msg;
  }
  return "(nothing thrown)";
}

}  // namespace

TEST(XmlScan, TokenStreams) {
  struct Case {
    const char* doc;
    const char* tokens;
  };
  // Types seen here: 0 start without attributes, 1 start with an attribute list, 2 end of that
  // list, 3 end of an empty element, 4 end tag, 6 end of document. An empty element reports 1 even
  // when it has no attributes, as <a/> shows. Text, comments and processing instructions give no
  // token.
  const Case cases[] = {
      {"<a/>", "1:a 3:a 6"},
      {"<a></a>", "0:a 4:a 6"},
      {"<a x=\"1\"/>", "1:a 3:a 6"},
      {"<a x=\"1\">text<b/>more</a>", "1:a 2:a 1:b 3:b 4:a 6"},
      {"<r>\n  <a>t</a>\n  <!-- c -->\n  <?pi x?>\n</r>", "0:r 0:a 4:a 4:r 6"},
      {"<r><a><b><c/></b></a></r>", "0:r 0:a 0:b 1:c 3:c 4:b 4:a 4:r 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    XmlScan scan(c.doc);
    // 99 proves that tokens() really stored a sum. The sum must come to 0, as the nesting steps of
    // opening and closing tokens cancel out in a complete document.
    int nesting = 99;
    EXPECT_EQ(tokens(scan, &nesting), c.tokens);
    EXPECT_EQ(nesting, 0);
    EXPECT_TRUE(scan.isEof());
  }
}

TEST(XmlScan, AttributesAndNesting) {
  XmlScan scan("<r a=\"1\" b=\"two\"><c/></r>");
  XmlTok_t tok;
  scan.getTok(&tok);
  ASSERT_EQ(tok.type, XML_TOK_START_ATTR);
  // The token is both input and output: getAttribute looks up the name set here and fills in type
  // and value. Lookup is by name, so b can be read without reading a first.
  tok.name = "b";
  EXPECT_EQ(scan.getAttribute(&tok), 0);
  EXPECT_EQ(tok.type, XML_TOK_ATTRIBUTE);
  EXPECT_STREQ(tok.value, "two");
  tok.name = "missing";
  // A missing attribute is reported by the return value and the token type, while a null token
  // throws.
  EXPECT_EQ(scan.getAttribute(&tok), -1);
  EXPECT_EQ(tok.type, XML_TOK_ERROR);
  EXPECT_EQ(thrown([&] { scan.getAttribute(nullptr); }), "XmlScan getAttribute received a NULL pointer in line 1 column 0");
  XmlTok_t bad = {42, "", ""};
  EXPECT_EQ(thrown([&] { scan.getNesting(&bad); }), "unhandled token type in getNesting()");
  XmlScan::resetToken(&tok);
  EXPECT_EQ(tok.type, XML_TOK_NONE);
  EXPECT_STREQ(tok.name, "");
  EXPECT_STREQ(tok.value, "");
}

TEST(XmlScan, ParseErrorThrowsWithTheParserText) {
  XmlScan scan("<r>\n<a></b>\n</r>", "cfg:/display.xml");
  XmlTok_t tok;
  scan.getTok(&tok);
  // The loop has no exit of its own and relies on the throw. The second getTok overall delivers
  // <a>, and the third meets </b>.
  std::string msg = thrown([&] {
    for (;;) scan.getTok(&tok);
  });
  EXPECT_EQ(tok.type, XML_TOK_ERROR);
  EXPECT_EQ(msg,
            "XmlScan Error: (File(cfg:/display.xml) Error(7):mismatched tag at line 2, col 5\n) in line 2 column 0");
  // An error also counts as the end, so a loop that tests isEof() stops after a failure.
  EXPECT_TRUE(scan.isEof());
  // the error stays: the next call throws again without waiting for a parser
  EXPECT_NE(thrown([&] { scan.getTok(&tok); }), "(nothing thrown)");
}

// A schema like the channel descriptions of the configuration files.
class XmlSchema : public ::testing::Test {
 protected:
  XmlVTabParser types{3};
  char name[8];
  uint32_t adr = 0;
  uint8_t mask = 0;
  int16_t offs = 0;
  uint16_t count = 0;
  float factor = 0;
  uint64_t wide = 0;
  // -1 and 1234 are marker values that no test document supplies, so a test can tell an untouched
  // destination from a written one.
  int32_t type = -1;
  int32_t opt = 1234;
  // Nine slots for the nine attributes added in SetUp; a new attribute there needs a larger number
  // here. The table writes straight into the fields above.
  XmlTagParser tag{9};

  void SetUp() override {
    types.addPair("UINT8", 1);
    types.addPair("SINT16", 4);
    types.addPair("FLOAT", 7);
    // The buffer starts without any terminator, so a correct string end or padding can only come
    // from the parser.
    memset(name, 'Q', sizeof name);
    tag.addAttribute("name", name, sizeof name, XML_TYPE_STRING, false);
    tag.addAttribute("adr", &adr, sizeof adr, XML_TYPE_HEX, false);
    tag.addAttribute("mask", &mask, sizeof mask, XML_TYPE_HEX, true);
    tag.addAttribute("offs", &offs, sizeof offs, XML_TYPE_INT, true);
    tag.addAttribute("count", &count, sizeof count, XML_TYPE_UINT, true);
    tag.addAttribute("f", &factor, sizeof factor, XML_TYPE_FLOAT, true);
    tag.addAttribute("wide", &wide, sizeof wide, XML_TYPE_HEX64, true);
    tag.addAttributeVTab("type", types, &type, sizeof type, false);
    tag.addAttribute("opt", &opt, sizeof opt, XML_TYPE_INT, true);
  }

  // Parses the first tag of the document; returns the parse result or the thrown text.
  std::string parseTag(const std::string& doc) {
    XmlScan scan(doc.c_str());
    XmlTok_t tok;
    scan.getTok(&tok);
    try {
      return std::to_string(tag.parse(scan));
    } catch (const char* msg) {
      return msg;
    }
  }
};

TEST_F(XmlSchema, FillsTypedDestinations) {
  // The numbers sit at the limits of their destinations: -32768 for int16_t, 65535 for uint16_t
  // and FF for one byte. Hex values carry no 0x prefix.
  EXPECT_EQ(parseTag("<ch name=\"speed\" adr=\"7C0100\" mask=\"FF\" offs=\"-32768\" count=\"65535\" "
                     "f=\"-1.5e2\" wide=\"123456789ABCDEF0\" type=\"SINT16\"/>"),
            "3");
  EXPECT_STREQ(name, "speed");
  EXPECT_EQ(name[7], 0);  // zero-padded
  EXPECT_EQ(adr, 0x7C0100u);
  EXPECT_EQ(mask, 0xFF);
  EXPECT_EQ(offs, -32768);
  EXPECT_EQ(count, 65535);
  EXPECT_FLOAT_EQ(factor, -150.0f);
  EXPECT_EQ(wide, 0x123456789ABCDEF0ull);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(opt, 1234);  // optional and absent: unchanged

  // The same table parses a second tag, now one with content. parse() stops after the attribute
  // list and leaves the text and <sub/> unread.
  EXPECT_EQ(parseTag("<ch name=\"x\" adr=\"1\" type=\"FLOAT\">content<sub/></ch>"), "2");
}

TEST_F(XmlSchema, LongStringIsCutAndTerminated) {
  // Twelve characters meet an 8-byte buffer: the first seven are kept and the eighth byte is the
  // terminator. Cutting a string is not an error, unlike a number out of range.
  EXPECT_EQ(parseTag("<ch name=\"abcdefghijkl\" adr=\"1\" type=\"UINT8\"/>"), "3");
  EXPECT_STREQ(name, "abcdefg");
}

TEST_F(XmlSchema, FailuresThrowTheirTexts) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // Range errors share the text of malformed numbers: mask "100" is 256, too large for one byte,
  // and reads as no hex number. 4294967297 is 2^32 + 1 and would pass as 1 if cut to 32 bits. A
  // value missing from the table is named itself, not its attribute. In the last case parse()
  // works on <r>, which has no name, and does not look ahead to <ch>.
  const Case cases[] = {
      {"<ch adr=\"1\" type=\"UINT8\"/>", "mandatory attribute not found (name) in line 1 column 0"},
      {"<ch name=\"n\" adr=\"1G\" type=\"UINT8\"/>", "attribute is no hex number (adr) in line 1 column 0"},
      {"<ch name=\"n\" adr=\"1\" mask=\"100\" type=\"UINT8\"/>", "attribute is no hex number (mask) in line 1 column 0"},
      {"<ch name=\"n\" adr=\"1\" offs=\"40000\" type=\"UINT8\"/>", "attribute has wrong number (offs) in line 1 column 0"},
      {"<ch name=\"n\" adr=\"1\" count=\"65536\" type=\"UINT8\"/>",
       "attribute has wrong number (count) in line 1 column 0"},
      {"<ch name=\"n\" adr=\"1\" f=\"1.5x\" type=\"UINT8\"/>", "attribute has wrong number (f) in line 1 column 0"},
      {"<ch name=\"n\" adr=\"1\" wide=\"g\" type=\"UINT8\"/>", "attribute is no hex64 number (wide) in line 1 column 0"},
      {"<ch name=\"n\" adr=\"1\" type=\"DOUBLE\"/>", "attribute has wrong value (DOUBLE) in line 1 column 0"},
      {"<ch name=\"n\" adr=\"1\" type=\"UINT8\" opt=\"4294967297\"/>",
       "attribute has wrong number (opt) in line 1 column 0"},
      {"<r><ch name=\"n\" adr=\"1\" type=\"UINT8\"/></r>", "mandatory attribute not found (name) in line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(parseTag(c.doc), c.error);
  }
}

TEST_F(XmlSchema, EntriesBeforeAFailureKeepTheirValues) {
  // Entries are stored one at a time and nothing is rolled back. After a throw the caller holds a
  // mix of new values (name, adr) and old ones (type is still -1).
  EXPECT_EQ(parseTag("<ch name=\"kept\" adr=\"AB\" mask=\"zz\" type=\"UINT8\"/>"),
            "attribute is no hex number (mask) in line 1 column 0");
  EXPECT_STREQ(name, "kept");
  EXPECT_EQ(adr, 0xABu);
  EXPECT_EQ(type, -1);
}

TEST(XmlTagParser, TableRules) {
  uint8_t b = 0;
  uint32_t w = 0;
  {
    // One of two slots is filled, so parse() refuses before it touches b. After the second add the
    // table is full, and both kinds of add call throw because they draw on the same slots.
    XmlTagParser two(2);
    two.addAttribute("a", &b, 1, XML_TYPE_HEX, false);
    XmlScan scan("<t a=\"1\"/>");
    XmlTok_t tok;
    scan.getTok(&tok);
    EXPECT_EQ(thrown([&] { two.parse(scan); }), "parse: less tags used!");
    EXPECT_EQ(b, 0);  // nothing read
    two.addAttribute("b", &w, 4, XML_TYPE_UINT, true);
    EXPECT_EQ(thrown([&] { two.addAttribute("c", &w, 4, XML_TYPE_UINT, true); }), "addAttribute #tags exceeded!");
    XmlVTabParser v(1);
    EXPECT_EQ(thrown([&] { two.addAttributeVTab("d", v, &w, 4, true); }), "addAttributeVTab #tags exceeded!");
  }
  // Sizes without an unsigned range accept only 0; the value fills the whole destination.
  struct Case {
    const char* value;
    int size;
    bool ok;
  };
  // One byte takes up to FF, so 100 fails. For hex, sizes 3 and 8 have no range of their own: 0
  // passes and 1 does not. An empty value counts as 0.
  for (const Case& c : {Case{"FF", 1, true}, Case{"100", 1, false}, Case{"0", 3, true}, Case{"", 3, true},
                        Case{"1", 3, false}, Case{"0", 8, true}}) {
    SCOPED_TRACE(std::string(c.value) + "/" + std::to_string(c.size));
    uint8_t dest[8];
    // The fill pattern shows both what was written and what was not: accepted zeros must replace
    // every byte up to the size, and the byte after it must still be 0xEE. With size 8 the array
    // has no byte left to check.
    memset(dest, 0xEE, sizeof dest);
    XmlTagParser t(1);
    t.addAttribute("v", dest, c.size, XML_TYPE_HEX, false);
    std::string doc = std::string("<t v=\"") + c.value + "\"/>";
    XmlScan scan(doc.c_str());
    XmlTok_t tok;
    scan.getTok(&tok);
    std::string r = thrown([&] { t.parse(scan); });
    EXPECT_EQ(r == "(nothing thrown)", c.ok) << r;
    if (c.ok && c.size != 1) {
      for (int i = 0; i < c.size; i++) EXPECT_EQ(dest[i], 0) << i;
    }
    if (c.size < 8) {
      EXPECT_EQ(dest[c.size], 0xEE);  // nothing written past the size
    }
  }
}

TEST(XmlTagParser, UnexpectedTokenAfterAttributes) {
  XmlTagParser t(1);
  uint32_t v = 0;
  // The attribute has to be optional here. A mandatory one would fail first with "mandatory
  // attribute not found", as in the last case of FailuresThrowTheirTexts.
  t.addAttribute("v", &v, 4, XML_TYPE_UINT, true);
  XmlScan scan("<r><a/></r>");
  XmlTok_t tok;
  scan.getTok(&tok);  // <r> has no attributes: its content follows at once
  // After the attributes, parse() expects the end of the list or of an empty element, but finds
  // the start of <a/>. Column 3 is where that tag begins, right after the three characters of <r>.
  EXPECT_EQ(thrown([&] { t.parse(scan); }), "unexpected token after parsing attributes in line 1 column 3");
}

TEST(XmlScan, ScanOverTag) {
  const char* doc =
      "<r>\n"
      "  <a x=\"1\"><b><c/>text</b><d>more</d></a>\n"
      "  <e/>\n"
      "  <f>skip me</f>\n"
      "  <g y=\"2\"/>\n"
      "</r>";
  XmlScan scan(doc);
  XmlTok_t tok;
  scan.getTok(&tok);  // r
  // The skip starts from the scanner's current position, so no token is needed. It returns 0 when
  // done, 1 at the end of the document and -1 on failure.
  EXPECT_EQ(scan.scanOverTag(nullptr), 0);  // skipping the root leaves only its end
  EXPECT_EQ(tokens(scan), "6");

  XmlScan s2(doc);
  s2.getTok(&tok);  // r
  s2.getTok(&tok);  // a (1)
  ASSERT_EQ(tok.type, XML_TOK_START_ATTR);
  uint32_t x = 0;
  XmlTagParser t(1);
  t.addAttribute("x", &x, 4, XML_TYPE_UINT, false);
  ASSERT_EQ(t.parse(s2), XML_TOK_ATTR_END);
  // tok still holds the start of <a>, although parse() has since read its list. The skip takes b,
  // c and d along, and the next token is <e/>.
  EXPECT_EQ(s2.scanOverTag(&tok), 0);  // the rest of <a> with its children
  s2.getTok(&tok);
  EXPECT_EQ(tok.type, XML_TOK_START_ATTR);
  EXPECT_STREQ(tok.name, "e");
  // For <e/> the end token is still to come. The skip must consume it, or the next getTok would
  // return that end instead of <f>.
  EXPECT_EQ(s2.scanOverTag(&tok), 0);  // empty element with its list pending
  s2.getTok(&tok);
  EXPECT_EQ(tok.type, XML_TOK_START);
  EXPECT_STREQ(tok.name, "f");
  EXPECT_EQ(s2.scanOverTag(&tok), 0);
  s2.getTok(&tok);
  EXPECT_STREQ(tok.name, "g");
  // The attribute y is never read. The next getTok passes over the pending list and delivers the
  // end of <g>.
  s2.getTok(&tok);
  EXPECT_EQ(tok.type, XML_TOK_EMPTY_END);
  // an empty element already ended is not skipped again (its parent's end stays)
  EXPECT_EQ(s2.scanOverTag(&tok), 0);
  // If the skip had moved on from the ended <g>, it would have swallowed </r> and only 6 would
  // remain.
  EXPECT_EQ(tokens(s2), "4:r 6");
  EXPECT_EQ(s2.scanOverTag(&tok), 1);  // at the end of the document

  XmlScan s3("<r><a>t</a></r>");
  s3.getTok(&tok);
  s3.getTok(&tok);
  s3.getTok(&tok);  // end tag of a
  // An ordinary end tag is refused with -1, whereas the end of an empty element above gives 0.
  EXPECT_EQ(s3.scanOverTag(&tok), -1);  // not at a start tag

  XmlScan s4("<r><a><b></a></r>");
  s4.getTok(&tok);
  // <b> is closed by </a>. scanOverTag reports this by its return value, where getTok throws.
  EXPECT_EQ(s4.scanOverTag(&tok), -1);  // parse error inside
}

// A skip that breaks on a parse error names the element it was skipping: the name is
// taken before the parser that holds it goes away.
TEST(XmlScan, FailedSkipNamesTheElement) {
  XmlScan scan("<r><channel><b></channel></r>");
  XmlTok_t tok;
  scan.getTok(&tok);
  scan.getTok(&tok);
  ASSERT_STREQ(tok.name, "channel");
  // xmlSkipElement turns a failed skip into a throw. The unclosed <b> breaks the parse while
  // <channel> is being skipped, and the message must name channel, not b.
  const std::string msg = thrown([&] { xmlSkipElement(&scan, &tok); });
  EXPECT_NE(msg.find("could not skip element"), std::string::npos) << msg;
  EXPECT_NE(msg.find("channel"), std::string::npos) << msg;
}

TEST(XmlScan, SetPosReparsesToASavedPosition) {
  const char* doc =
      "<r>\n"
      "  <a n=\"1\"/>\n"
      "  <b n=\"2\">x</b>\n"
      "  <c/>\n"
      "</r>";
  XmlScan scan(doc);
  XmlTok_t tok;
  scan.getTok(&tok);  // r
  scan.getTok(&tok);  // a
  scan.getTok(&tok);  // end of a
  scan.getTok(&tok);  // b
  ASSERT_STREQ(tok.name, "b");
  XmlPos_t atB;
  scan.getPos(&atB);
  // Lines count from 1 and columns from 0, so two spaces of indentation put <b> at column 2.
  EXPECT_EQ(atB.line, 3);
  EXPECT_EQ(atB.column, 2);
  // A saved position stands just after the start token. Reading goes on with the end of the
  // attribute list, and 0:b or 1:b is not delivered again; the same text must follow every setPos
  // below.
  EXPECT_EQ(tokens(scan), "2:b 4:b 1:c 3:c 4:r 6");
  // The scanner is at the end of the document by now, so the position lies behind it and cannot be
  // reached by stepping on.
  scan.setPos(&atB);  // earlier: parsed again from the start
  EXPECT_EQ(scan.getLine(), 3);
  EXPECT_EQ(tokens(scan), "2:b 4:b 1:c 3:c 4:r 6");

  XmlScan fwd(doc);
  fwd.getTok(&tok);
  fwd.setPos(&atB);  // later: stepped forward
  EXPECT_EQ(tokens(fwd), "2:b 4:b 1:c 3:c 4:r 6");

  XmlPos_t nowhere = atB;
  nowhere.column = 3;  // no event starts there
  XmlScan s3(doc);
  EXPECT_EQ(thrown([&] { s3.setPos(&nowhere); }), "setPos failed - reached EOF or XML error in line 5 column 0");
  EXPECT_EQ(thrown([&] { s3.setPos(nullptr); }), "setPos failed - NULL ptr received in line 5 column 0");
  s3.getPos(nullptr);  // ignored
}

TEST(XmlScan, DestroyBeforeTheEndLeavesNoTask) {
  for (int i = 0; i < 50; i++) {
    XmlScan* s = new XmlScan("<r><a/><b/><c/></r>");
    XmlTok_t tok;
    // Between 0 and 4 tokens are read, ten times each. The document yields nine, so the scanner is
    // always deleted with input left, including before its first token.
    for (int k = 0; k < i % 5; k++) s->getTok(&tok);
    delete s;
    // The lookup comes right after the delete, so the destructor must have ended the parser task
    // before it returns.
    ASSERT_EQ(taskNameToId("tXppSaxString"), TASK_ID_NULL);
  }
}

TEST(XmlFile, LoadsAndReportsFileProblems) {
  TempDir dir;
  std::string good = dir.file("good.xml");
  writeFile(good, "<cfg><ch name=\"a\"/></cfg>");
  {
    XmlFile f(good.c_str());
    XmlScan* scan = f.getScanner();
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(tokens(*scan), "0:cfg 1:ch 3:ch 4:cfg 6");
  }
  std::string missing = dir.file("missing.xml");
  EXPECT_EQ(thrown([&] { XmlFile f(missing.c_str()); }), "File not found : " + missing);
  // A directory gives the same text as a missing file, while an empty file gets its own text.
  EXPECT_EQ(thrown([&] { XmlFile f(dir.path().c_str()); }), "File not found : " + dir.path());
  std::string empty = dir.file("empty.xml");
  writeFile(empty, "");
  EXPECT_EQ(thrown([&] { XmlFile f(empty.c_str()); }), "File not found, len invalid : " + empty);

  // parse errors name the file
  std::string bad = dir.file("bad.xml");
  writeFile(bad, "<cfg>\n<ch></cfg>");
  XmlFile f(bad.c_str());
  XmlTok_t tok;
  std::string msg = thrown([&] {
    for (;;) f.getScanner()->getTok(&tok);
  });
  EXPECT_NE(msg.find("File(" + bad + ") Error(7):mismatched tag"), std::string::npos) << msg;

  // a zero byte inside the file is not taken for its end
  std::string nul = dir.file("nul.xml");
  // The length 14 is needed because the constructor would otherwise stop at the zero byte: 6
  // characters, the zero and 7 more.
  writeFile(nul, std::string("<cfg/>\0<more/>", 14));
  XmlFile n(nul.c_str());
  msg = thrown([&] {
    for (;;) n.getScanner()->getTok(&tok);
  });
  // Column 6 is the zero byte itself. Had loading stopped there, <cfg/> alone would be well-formed
  // and no error would appear.
  EXPECT_NE(msg.find("Error(4):not well-formed (invalid token) at line 1, col 6"), std::string::npos) << msg;
}

// Configuration files are named by volume paths such as "cfg:/CAN.xml".
TEST(XmlFile, ReadsVolumePaths) {
  TempDir dev;
  // The device directory must be set before the path is resolved, so that cfg:/ leads into the
  // temporary directory.
  setenv("WOX_DEVICE_DIR", dev.path().c_str(), 1);
  char host[512];
  ASSERT_EQ(rtosResolvePath("cfg:/wox_xml_test.xml", host, sizeof host), 0);
  // The temporary directory starts out empty, so the folder that the volume maps to has to be
  // created before the file can be written.
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  writeFile(host, "<CanConfig><Bus id=\"0\"/></CanConfig>");
  XmlFile f("cfg:/wox_xml_test.xml");
  EXPECT_EQ(tokens(*f.getScanner()), "0:CanConfig 1:Bus 3:Bus 4:CanConfig 6");
  // A path that climbs out of the volume gets the same text as a missing file.
  EXPECT_EQ(thrown([] { XmlFile g("cfg:/../escape.xml"); }), "File not found : cfg:/../escape.xml");
}
