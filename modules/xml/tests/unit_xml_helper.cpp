// Conversions, value tables and message texts of the XML reader.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "modules/xml/xml.h"

namespace {

// One conversion with its inclusive limits. The value field counts only when result is 0; failing
// rows leave it at 0.
struct U32Case {
  const char* text;
  uint32_t min, max;
  int result;
  uint32_t value;
};

}  // namespace

TEST(XmlHelper, GetHex) {
  const U32Case cases[] = {
      {"FF", 0, 0xFF, 0, 0xFF},
      {"ff", 0, 0xFF, 0, 0xFF},
      {"100", 0, 0xFF, -1, 0},
      {"DeadBeef", 0, 0xFFFFFFFF, 0, 0xDEADBEEF},
      {"FFFFFFFF", 0, 0xFFFFFFFF, 0, 0xFFFFFFFF},
      {"100000000", 0, 0xFFFFFFFF, -1, 0},  // nine digits
      {"", 0, 0xFF, 0, 0},                  // empty gives 0 when the minimum is 0
      {"", 1, 0xFF, -1, 0},
      {"0x10", 0, 0xFFFF, -1, 0},  // no prefix
      {"1g", 0, 0xFFFF, -1, 0},
      {" 1", 0, 0xFFFF, -1, 0},
      {"-1", 0, 0xFFFF, -1, 0},
      {"5", 6, 10, -1, 0},
  };
  for (const U32Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A pattern that is not the result of any row, so a write during a failed conversion becomes
    // visible.
    uint32_t v = 0x5A5A5A5A;
    EXPECT_EQ(XmlHelper::getHex(c.text, &v, c.min, c.max), c.result);
    EXPECT_EQ(v, c.result == 0 ? c.value : 0x5A5A5A5Au);  // unchanged on failure
  }
  // Sixteen digits fill 64 bits and a seventeenth is refused. After both failures w must still
  // hold the last good value.
  uint64_t w = 7;
  EXPECT_EQ(XmlHelper::getHex64("FFFFFFFFFFFFFFFF", &w, 0, UINT64_MAX), 0);
  EXPECT_EQ(w, UINT64_MAX);
  EXPECT_EQ(XmlHelper::getHex64("123456789abcdef0", &w, 0, UINT64_MAX), 0);
  EXPECT_EQ(w, 0x123456789ABCDEF0ull);
  EXPECT_EQ(XmlHelper::getHex64("10000000000000000", &w, 0, UINT64_MAX), -1);
  EXPECT_EQ(XmlHelper::getHex64("x", &w, 0, UINT64_MAX), -1);
  EXPECT_EQ(w, 0x123456789ABCDEF0ull);
}

TEST(XmlHelper, GetUInt) {
  // The long row of nines does not fit in 64 bits either, so a range check on a 64-bit sum at the
  // end could be fooled by wrapping. A plus sign is refused here, while getInt accepts it.
  const U32Case cases[] = {
      {"0", 0, 10, 0, 0},
      {"4294967295", 0, 0xFFFFFFFF, 0, 0xFFFFFFFF},
      {"4294967296", 0, 0xFFFFFFFF, -1, 0},  // overflow of 32 bits
      {"4294967297", 0, 0xFFFFFFFF, -1, 0},  // would wrap to 1 without the check
      {"99999999999999999999999", 0, 0xFFFFFFFF, -1, 0},
      {"256", 0, 0xFF, -1, 0},
      {"255", 0, 0xFF, 0, 255},
      {"", 0, 10, 0, 0},
      {"+1", 0, 10, -1, 0},
      {"1.0", 0, 10, -1, 0},
      {"007", 0, 10, 0, 7},
  };
  for (const U32Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t v = 0x5A5A5A5A;
    EXPECT_EQ(XmlHelper::getUInt(c.text, &v, c.min, c.max), c.result);
    EXPECT_EQ(v, c.result == 0 ? c.value : 0x5A5A5A5Au);
  }
}

TEST(XmlHelper, GetInt) {
  struct Case {
    const char* text;
    int32_t min, max;
    int result;
    int32_t value;
  };
  // The limits differ by sign: 2147483648 is one too many as a positive number, but it is the
  // magnitude of INT32_MIN and must pass with a minus.
  const Case cases[] = {
      {"-32768", -32768, 32767, 0, -32768},
      {"40000", -32768, 32767, -1, 0},
      {"-2147483648", INT32_MIN, INT32_MAX, 0, INT32_MIN},
      {"2147483647", INT32_MIN, INT32_MAX, 0, INT32_MAX},
      {"2147483648", INT32_MIN, INT32_MAX, -1, 0},
      {"-2147483649", INT32_MIN, INT32_MAX, -1, 0},
      {"4294967297", INT32_MIN, INT32_MAX, -1, 0},  // would wrap to 1 without the check
      {"+12", -100, 100, 0, 12},
      {"-", -100, 100, 0, 0},  // a sign alone gives 0
      {"", -100, 100, 0, 0},
      {"--1", -100, 100, -1, 0},
      {"1e3", INT32_MIN, INT32_MAX, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t v = 0x5A5A5A5A;
    EXPECT_EQ(XmlHelper::getInt(c.text, &v, c.min, c.max), c.result);
    EXPECT_EQ(v, c.result == 0 ? c.value : 0x5A5A5A5A);
  }
}

TEST(XmlHelper, GetFloatAndBool) {
  struct Case {
    const char* text;
    int result;
    float value;
  };
  // In "0e999999" the zero has to win: multiplying 0 by an infinite power of ten would give NaN.
  // Trailing characters are refused, even a single space.
  const Case cases[] = {
      {"-1.5e2", 0, -150.0f}, {"1.5x", -1, 0},   {"0.25", 0, 0.25f}, {"+3", 0, 3.0f},
      {"2E-1", 0, 0.2f},      {"1e+3", 0, 1000}, {".5", 0, 0.5f},    {"1..2", -1, 0},
      {"abc", -1, 0},         {"1 ", -1, 0},     {"0e999999", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    float v = 42.0f;
    EXPECT_EQ(XmlHelper::getFloat(c.text, &v), c.result);
    // Converted values may differ by a few rounding steps, but after a failure the old value must
    // be exactly unchanged.
    if (c.result == 0)
      EXPECT_FLOAT_EQ(v, c.value);
    else
      EXPECT_EQ(v, 42.0f);
  }
  float big = 0;
  // A value too large for float counts as success and gives infinity, so callers that need a
  // finite number must check for it.
  EXPECT_EQ(XmlHelper::getFloat("1e99999999999", &big), 0);  // no overflow of the exponent
  EXPECT_TRUE(std::isinf(big));

  bool b = false;
  EXPECT_EQ(XmlHelper::getBool("True", &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(XmlHelper::getBool("False", &b), 0);
  EXPECT_FALSE(b);
  // The match is exact, including case: neither "true" nor "1" is accepted.
  EXPECT_EQ(XmlHelper::getBool("true", &b), -1);
  EXPECT_EQ(XmlHelper::getBool("1", &b), -1);
  EXPECT_TRUE(XmlHelper::isDigit('0') && XmlHelper::isDigit('9') && !XmlHelper::isDigit('a'));
}

TEST(XmlVTabParser, LooksUpExactTexts) {
  // The number given here is binding: parse throws while fewer pairs are present, and addPair
  // throws on one too many.
  XmlVTabParser t(3);
  t.addPair("UINT8", 1);
  t.addPair("SINT8", 2);
  int32_t v = 0;
  try {
    t.parse("UINT8", &v);
    // FAIL records the failure and returns from the test; it throws no text, so the catch below
    // cannot hide it.
    FAIL() << "parse with an unfilled table must throw";
  } catch (const char* msg) {
    EXPECT_STREQ(msg, "parse: less vtags used!");
  }
  t.addPair("FLOAT", 7);
  try {
    t.addPair("BOOL", 8);
    FAIL();
  } catch (const char* msg) {
    EXPECT_STREQ(msg, "addPair #vtags exceeded!");
  }
  EXPECT_EQ(t.parse("SINT8", &v), 0);
  EXPECT_EQ(v, 2);
  // An unknown text is an ordinary result, -1 with v unchanged, not an exception. Differences in
  // case and mere prefixes such as "SINT" count as unknown.
  EXPECT_EQ(t.parse("sint8", &v), -1);
  EXPECT_EQ(t.parse("SINT", &v), -1);
  EXPECT_EQ(v, 2);
}

TEST(XmlError, FormatsAndCuts) {
  // Each text is compared before the next XmlError call, since calls on one thread share a buffer.
  EXPECT_STREQ(XmlError("plain"), "plain");
  EXPECT_STREQ(XmlError("File not found : ", "cfg:/CAN.xml"), "File not found : cfg:/CAN.xml");
  XmlScan scan("<r>\n  <a/>\n</r>");
  XmlTok_t tok;
  scan.getTok(&tok);
  scan.getTok(&tok);  // <a/> at line 2, column 2
  EXPECT_STREQ(XmlError("bad", scan), "bad in line 2 column 2");
  EXPECT_STREQ(XmlError("bad", "x", &scan), "bad (x) in line 2 column 2");
  std::string longText(400, 'z');
  // Long messages are cut: of the 400 characters, 253 remain.
  EXPECT_EQ(strlen(XmlError(longText.c_str())), 253u);
}

// Each thread formats into its own buffer: a text caught on one thread stays intact
// while another thread throws.
TEST(XmlError, TextIsPerThread) {
  const char* mine = XmlError("main thread text");
  std::thread other([] {
    for (int i = 0; i < 1000; i++) XmlError("other thread text", std::to_string(i).c_str());
  });
  // Joining first ensures that the other thread's 1000 calls are done before the text is checked.
  other.join();
  EXPECT_STREQ(mine, "main thread text");
}
