// JSON tokenizer: pairs, cut texts, skipped values and broken buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "modules/util/json_parse.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Pairs;

// All pairs of one buffer through the shared instance.
Pairs parseAll(const std::string& text, uint32_t keySize = 32, uint32_t valueSize = 32) {
  json_setBuff(text.data(), (uint32_t)text.size());
  Pairs out;
  std::vector<char> k(keySize + 8, '#'), v(valueSize + 8, '#');
  while (json_getNext(k.data(), keySize, v.data(), valueSize)) {
    out.emplace_back(k.data(), v.data());
    // Nothing written beyond the sizes given.
    for (size_t i = keySize; i < k.size(); i++) EXPECT_EQ(k[i], '#');
    for (size_t i = valueSize; i < v.size(); i++) EXPECT_EQ(v[i], '#');
  }
  return out;
}

}  // namespace

TEST(JsonParse, PairsOfFlatObjects) {
  struct {
    const char* in;
    Pairs want;
  } cases[] = {
      {R"({"a":"x","b":-1.5})", {{"a", "x"}, {"b", "-1.5"}}},
      {R"({"a":1e3,"b":2})", {{"a", "1"}, {"b", "2"}}},               // exponent ends the number
      {R"({"flag":true})", {{"flag", ""}}},                            // non-number value: empty
      {R"({ "a":"x"})", {{"", "x"}}},                                  // blank before the key
      {R"({"a": "x","b":"y"})", {{"a", ""}, {"b", "y"}}},              // blank before the value
      {R"({"a":1,"b":{"c":2},"d":3})", {{"a", "1"}, {"b", ""}}},       // nested object ends it
      {R"({"p":"a\"b"})", {{"p", "a\\"}}},                             // no escapes
      {R"(junk {"a":+7})", {{"a", "+7"}}},                             // text before '{'
      {R"({"a":"x" , "b":"y"})", {{"a", "x"}, {"", "y"}}},
      {R"({"a":"x")", {{"a", "x"}}},                                   // no closing brace
      {R"({"a":"x","b":"unterminated)", {{"a", "x"}}},                 // buffer ends in a text
      {R"({"a":12)", {}},                                              // buffer ends in a number
      {R"({"a)", {}},
      {"", {}},
      {"no object", {}},
  };
  for (auto& c : cases) EXPECT_EQ(parseAll(c.in), c.want) << c.in;
}

TEST(JsonParse, LongTextsAreCutAndTheRestConsumed) {
  std::string text = R"({"key_that_is_long":"value that is far too long","n":42})";
  Pairs p = parseAll(text, 4, 6);
  Pairs want = {{"key", "value"}, {"n", "42"}};
  EXPECT_EQ(p, want);
  p = parseAll(text, 1, 1);
  want = {{"", ""}, {"", ""}};
  EXPECT_EQ(p, want);
}

TEST(JsonParse, LengthLimitsTheWalk) {
  std::string text = R"({"a":"x","b":"y"})";
  json_setBuff(text.data(), 9);  // {"a":"x",
  char k[8], v[8];
  EXPECT_EQ(json_getNext(k, 8, v, 8), 1);
  EXPECT_EQ(json_getNext(k, 8, v, 8), 0);
  EXPECT_EQ(json_getNext(k, 0, v, 8), 0);
  json_setBuff(nullptr, 100);
  EXPECT_EQ(json_getNext(k, 8, v, 8), 0);
}

TEST(JsonParse, MemberFormAndHelpers) {
  JsonParse jp;
  std::string text = "{\"s\":5}";
  jp.setBuff(text.data(), (uint32_t)text.size());
  char c;
  ASSERT_EQ(jp.getNextChar(&c), 1);
  EXPECT_EQ(c, '{');
  jp.putBackChar(c);
  char k[4], v[4];
  ASSERT_EQ(jp.getNext(k, 4, v, 4), 1);
  EXPECT_STREQ(k, "s");
  EXPECT_STREQ(v, "5");
  EXPECT_EQ(jp.getNext(k, 4, v, 4), 0);
  for (char d : std::string("0123456789.-+")) EXPECT_TRUE(JsonParse::numberChar(d));
  for (char d : std::string("eE ,}\"a")) EXPECT_FALSE(JsonParse::numberChar(d));
}

TEST(JsonParse, RandomBuffersStayInBounds) {
  std::mt19937 rng(99);
  const std::string alphabet = "{}\":,-+.0123456789abe \t\\[]";
  for (int round = 0; round < 3000; round++) {
    std::string s(rng() % 64, ' ');
    for (auto& ch : s) ch = alphabet[rng() % alphabet.size()];
    // The buffer is exactly as long as its length: reading beyond it would be caught
    // by the address sanitizer build.
    std::vector<char> buf(s.begin(), s.end());
    json_setBuff(buf.data(), (uint32_t)buf.size());
    char k[5], v[3];
    int n = 0;
    while (json_getNext(k, sizeof k, v, sizeof v) && n < 100) {
      EXPECT_LT(std::strlen(k), sizeof k);
      EXPECT_LT(std::strlen(v), sizeof v);
      n++;
    }
    EXPECT_LE(n, 32);
  }
}
