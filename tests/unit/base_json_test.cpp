/*
 * Checks JSON writing and parsing by exact text. Strings pass through str, numbers through
 * formatJSONFloat and whole values through encodeJSON or printJSON. The parser tests feed raw text
 * to parseJSONStrict or parseJSONLenient and encode accepted values again to compare them, so they
 * lean on the encoder being right. Cases sit in local tables and the tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/assert_ok.h"

namespace tv {
namespace {

using OJ = nlohmann::ordered_json;

// appendJSONString adds to a string it is given, so starting from an empty one leaves just the
// literal, with its surrounding quotes.
std::string str(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

// The control byte case passes its length, 4, because a literal read as a C string would end at
// the leading NUL. The encoded surrogate ED A0 80 counts as three invalid bytes, so it gives three
// replacements, not one.
TEST(Json, StringEscapesFollowGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain Việt", "\"plain Việt\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      // Each invalid byte becomes one escaped replacement character; a
      // correctly encoded U+FFFD passes through as it is.
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\uFFFD", "\"\uFFFD\""},
      {"emoji 😀", "\"emoji 😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

// Plain digits are used from 1e-6 up to below 1e21, and exponents outside that range: 1e-6 prints
// as 0.000001 but 1e-7 as 1e-7, and 1e20 prints in full but 1e21 as 1e+21. Negative zero keeps its
// sign.
TEST(Json, FloatsPrintAsGoPrintsThem) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},         {-0.0, "-0"},       {3.5, "3.5"},         {100, "100"},
      {0.1, "0.1"},     {1e-6, "0.000001"}, {1e-7, "1e-7"},       {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},      {1e21, "1e+21"},      {-2.5e300, "-2.5e+300"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJSONFloat(c.in), c.want) << c.in;
  // JSON has no spelling for NaN, so the encoder must write null.
  EXPECT_EQ(encodeJSON(OJ(std::nan(""))), "null");
}

TEST(Json, CompactAndIndentedLayout) {
  // The keys are deliberately unsorted, since ordered_json keeps insertion order.
  // 18446744073709551615 is 2^64-1, which neither a signed 64-bit integer nor a double can hold
  // exactly, so it must stay unsigned all the way through.
  OJ v = OJ::parse(R"({"z":1,"a":[1,{"b":null}],"e":{},"l":[],"s":"<x>","u":18446744073709551615,"n":-5,"t":true})");
  EXPECT_EQ(encodeJSON(v),
            R"({"z":1,"a":[1,{"b":null}],"e":{},"l":[],"s":"\u003cx\u003e","u":18446744073709551615,"n":-5,"t":true})");
  // The second argument is the number of spaces per level. Empty objects and arrays stay on one
  // line even in the indented layout.
  EXPECT_EQ(encodeJSON(v, 2), R"({
  "z": 1,
  "a": [
    1,
    {
      "b": null
    }
  ],
  "e": {},
  "l": [],
  "s": "\u003cx\u003e",
  "u": 18446744073709551615,
  "n": -5,
  "t": true
})");
  // Plain json keeps keys in byte order.
  nlohmann::json plain = nlohmann::json::parse(R"({"b":1,"B":2,"\u00e9":3,"a":4})");
  // B is 0x42, a is 0x61, b is 0x62 and é starts with 0xC3, hence this order. The escaped é of the
  // input comes out as the letter itself.
  EXPECT_EQ(encodeJSON(plain), "{\"B\":2,\"a\":4,\"b\":1,\"\u00e9\":3}");
}

TEST(Json, PrintJSONIndentsAndEndsWithOneNewline) {
  OJ v = {{"name", "a&b"}, {"list", OJ::array({1, 2})}};
  std::ostringstream os;
  ASSERT_OK(printJSON(os, v));
  EXPECT_EQ(os.str(), "{\n  \"name\": \"a\\u0026b\",\n  \"list\": [\n    1,\n    2\n  ]\n}\n");

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_OK(printJSON(f, OJ::array()));
  // C requires a reposition between writing and reading the same stream; rewind does that and also
  // flushes what was written.
  std::rewind(f);
  char buf[16] = {};
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "[]\n");

  std::ostringstream bad;
  // With badbit already set the stream accepts no output, so the failure has to show in the
  // returned status.
  bad.setstate(std::ios::badbit);
  EXPECT_FALSE(printJSON(bad, v).ok());
}

TEST(Json, StrictParseRefusals) {
  struct Case {
    std::string in, err;  // err empty: accepted
  } cases[] = {
      {R"({"a":1})", ""},
      {" \n[1, 2]\r\n\t ", ""},
      {"\"x\"", ""},
      {"42", ""},
      {"", "EOF"},
      {"  \n", "EOF"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {R"({"a":1} {"b":2})", "only one JSON value is allowed"},
      {"{} x", "only one JSON value is allowed"},
      {"[1]]", "only one JSON value is allowed"},
      {"{\"a\":\"\xff\"}", "body must be UTF-8"},
      {R"({"a":)", "parse error"},
      {R"({"a" 1})", "parse error"},
      {"[1,2", "parse error"},
      {"nul", "parse error"},
      {std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'), "exceeded max depth"},
  };
  // An expected error is matched as a substring, so the parser may add detail around it. The last
  // table entry nests one level deeper than kMaxJSONDepth.
  for (const auto& c : cases) {
    auto r = parseJSONStrict(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.in << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_NE(r.error().message().find(c.err), std::string::npos) << c.in << ": " << r.error().message();
      // nlohmann puts "json.exception" in its own exception texts; the message returned here must
      // not carry it.
      EXPECT_EQ(r.error().message().find("json.exception"), std::string::npos) << r.error().message();
    }
  }
  // Exactly kMaxJSONDepth levels are still accepted, so the limit is inclusive.
  auto deep = parseJSONStrict(std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'));
  EXPECT_TRUE(deep.has_value());
}

TEST(Json, StrictParseKeepsKeyOrder) {
  auto r = parseJSONStrict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(encodeJSON(*r), R"({"z":1,"a":2,"m":3})");
}

TEST(Json, LenientParseToleratesWhatFollowsBomAndBadBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {"[1] [2]", "[1]"},
      {"\"x\xffy\"", "\"x\uFFFDy\""},
      {"7 8", "7"},
  };
  for (const auto& c : cases) {
    auto r = parseJSONLenient(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(encodeJSON(*r), c.want);
  }
  // Lenient parsing still needs one complete value that can be represented: empty text, a cut-off
  // object and a number beyond the range of double all fail.
  EXPECT_FALSE(parseJSONLenient("").has_value());
  EXPECT_FALSE(parseJSONLenient("{\"a\":").has_value());
  EXPECT_FALSE(parseJSONLenient("1e99999").has_value());
}

}  // namespace
}  // namespace tv
