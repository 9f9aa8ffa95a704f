/*
 * Checks the text helpers, RFC 3339 time formatting and parsing, and base64, each against exact
 * results. The text cases mix Vietnamese letters, controls, invisible code points and invalid
 * UTF-8, because the helpers work on code points yet must cope with arbitrary bytes. The time and
 * base64 tests also send values through both directions.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/timefmt.h"

namespace tv {
namespace {

TEST(Text, QuoteFollowsTheEscapingRule) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {" 8770", "\" 8770\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"Tiếng Việt", "\"Tiếng Việt\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, EscapeControlsKeepsTerminalSequencesInert) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/home/an/dự án", "/home/an/dự án"},
      {"a\\b \"c\"", "a\\b \"c\""},
      {"/w/\x1b]0;pwned\x07x", "/w/\\x1b]0;pwned\\x07x"},  // window title
      {"\x1b[6n", "\\x1b[6n"},                               // cursor report request
      {std::string("a\0b\tc\nd\x7f", 8), "a\\x00b\\x09c\\x0ad\\x7f"},
      {"\u009b6n \u0085", "\\u009b6n \\u0085"},  // C1 CSI and NEL as code points
      {"\x9b" "6n", "\\x9b" "6n"},                 // a lone C1 byte (invalid UTF-8)
      {"\u00a0\u200b", "\u00a0\u200b"},           // not controls: kept
  };
  // The failure message goes through quote, so a failing case doesn't send raw control sequences
  // to the terminal.
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
}

// Each run of blanks and controls shrinks to one space, or to a bar if it holds a line feed:
// \r\n\t becomes " | ". Blanks at the ends go, but a bar stays, as in "| x". Only the ESC byte of
// a colour sequence is replaced, so its "[31m" remains as text.
TEST(Text, OneLineFoldsLineFeedsAndControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nope\nx", "nope | x"},
      {"  auto\n\tmanual \r\n x  ", "auto | manual | x"},
      {"\nx", "| x"},
      {"a\r\n\tb  c\n", "a | b c |"},
      {"a\x1b[31mb\x07" "c\u0085d\u2028e", "a [31mb c d e"},
      {"Tên  dự án", "Tên dự án"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.want) << quote(c.in);
}

TEST(Text, FirstHiddenRune) {
  EXPECT_FALSE(firstHiddenRune("plain tên").has_value());
  EXPECT_FALSE(firstHiddenRune("a\xff" "b").has_value()) << "an invalid byte is not a hidden character";
  // The first hit in text order wins, so the tab is returned and not the zero-width space after
  // it.
  EXPECT_EQ(firstHiddenRune("a\tb\u200b"), U'\t');
  EXPECT_EQ(firstHiddenRune("x\u200by\x1b"), U'\u200b');
  EXPECT_EQ(firstHiddenRune("\u0085"), U'\u0085');
}

TEST(Text, ValidationAndRepair) {
  // EF BF BD is U+FFFD properly encoded. It must count as valid, although the same code point
  // stands in for bad bytes after a repair.
  EXPECT_TRUE(validUTF8("Việt \xef\xbf\xbd"));
  EXPECT_FALSE(validUTF8("a\xc3"));
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(validUTF8("\xc0\x80"));      // overlong
  EXPECT_EQ(toValidUTF8("a\xff\xfe" "b"), "a\uFFFD\uFFFDb");
}

TEST(Text, CodePointsCountAndCut) {
  // Việt has 4 code points in 6 bytes, since ệ takes three. Cutting after 3 must keep all of ệ.
  EXPECT_EQ(runeCount("Việt"), 4u);
  EXPECT_EQ(firstRunes("Việt", 3), "Việ");
  // The ellipsis comes on top of the limit, so the result here has 5 code points. Text exactly at
  // the limit is returned unchanged.
  EXPECT_EQ(limitRunes("Việt Nam", 4), "Việt\u2026");
  EXPECT_EQ(limitRunes("Việt", 4), "Việt");
  EXPECT_EQ(trimSpace("\u3000 \t x y\n\u00a0"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  // The unfinished sequence at the end is not white space, so trimming must leave its byte in
  // place.
  EXPECT_EQ(trimSpace("x\xc3"), "x\xc3");
  // Wide Unicode spaces separate fields too, and blanks at either end produce no empty field.
  auto f = fields("  a  b\u2003c ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2], "c");
}

TEST(Text, LastRunesAndUnicodeLowerCase) {
  EXPECT_EQ(lastRunes("Việt Nam", 5), "t Nam");
  EXPECT_EQ(lastRunes("ệ", 1), "ệ");
  EXPECT_EQ(lastRunes("Việt", 9), "Việt");
  EXPECT_EQ(lastRunes("abc", 0), "");
  EXPECT_EQ(toLowerUnicode("HẾT HẠN Kết NỐI"), "hết hạn kết nối");
  // İ lowers to a plain i, without a combining dot.
  EXPECT_EQ(toLowerUnicode("ÀÉİΩ"), "àéiω");
  EXPECT_EQ(toLowerUnicode("Aÿ" "B"), "aÿ" "b");
}

// The comparison form of names matched ignoring case: capitals of any
// script, decomposed input and invalid bytes.
TEST(Text, FoldTextComposesThenLowers) {
  const std::string decomposed_da_lat = "Đa\u0300 La\u0323t";  // "Đà Lạt" with combining marks
  struct Case {
    std::string in, want;
  } cases[] = {
      {"QUICKNOTE", "quicknote"},
      {"quickNOTE", "quicknote"},
      {"ĐÀ LẠT", "đà lạt"},
      {"Đà Lạt", "đà lạt"},
      {decomposed_da_lat, "đà lạt"},
      {"A\u0302\u0301", "ấ"},   // A + circumflex + acute composes to one letter
      {"ỨNG DỤNG", "ứng dụng"},
      {"İ", "i"},
      {"", ""},
      {"a\xff", "a\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(foldText(c.in), c.want) << c.in;
  // The two spellings differ in bytes but fold to the same bytes, so folded names can be compared
  // directly.
  EXPECT_EQ(foldText(decomposed_da_lat), foldText("ĐÀ LẠT"));
  EXPECT_NE(foldText("Đà Lạt"), foldText("Da Lat"));  // no diacritics are dropped
}

TEST(Time, FormatsAndZeroValue) {
  // A default Time is the start of year 1, not the Unix epoch.
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  Time t = Time::fromUnix(1700000000, 250000000);
  // The Nano form drops trailing zeros, so 250000000 ns prints as .25, while formatFixed9 prints
  // nine digits.
  EXPECT_EQ(formatRFC3339Nano(t), "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(formatFixed9(t), "2023-11-14T22:13:20.250000000Z");
  // Seven hours on from 22:13:20 is 05:13:20 the next day. formatFixed9 below ignores the offset
  // and prints UTC.
  EXPECT_EQ(formatRFC3339(t.in(7 * 3600)), "2023-11-15T05:13:20+07:00");
  EXPECT_EQ(formatFixed9(t.in(-3600)), "2023-11-14T22:13:20.250000000Z");
}

TEST(Time, ParseRoundTripsAndKeepsOffset) {
  // These inputs have no trailing zeros in their fractions; otherwise formatting would shorten
  // them and the round trip would not give the same text.
  for (std::string s : {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20.123456789Z", "2024-02-29T00:00:00.5+07:00",
                        "1969-12-31T23:59:59.999-05:30", "0001-01-01T00:00:00Z"}) {
    auto t = parseRFC3339(s);
    ASSERT_TRUE(t) << s << ": " << t.error().message();
    EXPECT_EQ(formatRFC3339Nano(*t), s);
  }
  auto a = parseRFC3339("2023-11-14T22:13:20.25Z");
  auto b = parseRFC3339("2023-11-15T05:13:20.250000000+07:00");
  ASSERT_TRUE(a && b);
  // Equality compares instants, so a different offset or extra zeros in the fraction make no
  // difference.
  EXPECT_EQ(*a, *b);
  EXPECT_LT(*parseRFC3339("2023-11-14T22:13:30.25Z"), *parseRFC3339("2023-11-14T22:13:30.251Z"));
  // Among the refused texts are 29 February in a common year, hour 24, a point without digits, a
  // tenth fraction digit and an offset without its colon.
  for (std::string s : {"2023-02-29T00:00:00Z", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
                        "2023-11-14T22:13:20.1234567890Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20+0700"})
    EXPECT_FALSE(parseRFC3339(s)) << s;
}

TEST(Base64, DecodesStandardPaddedOnly) {
  EXPECT_EQ(*decodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(*decodeBase64("aGk="), "hi");
  EXPECT_EQ(*decodeBase64("aGVs"), "hel");
  EXPECT_EQ(*decodeBase64(""), "");
  for (std::string_view bad : {"aGk", "a*k=", "aG=k", "aGVsbG8", "===="})
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  // The reported position counts from 0, so the star in a*k= is byte 1.
  EXPECT_EQ(decodeBase64("a*k=").error().message(), "illegal base64 data at input byte 1");
}

TEST(Base64, EncodesStandardPaddedAndRoundTrips) {
  struct Case {
    std::string_view plain, encoded;
  };
  // The four high bytes encode to text with slashes, which fixes the standard alphabet and not the
  // URL one. The NUL case carries its length because a literal would read as empty.
  for (const Case& c : {Case{"", ""}, Case{"h", "aA=="}, Case{"hi", "aGk="}, Case{"hel", "aGVs"},
                        Case{"hello", "aGVsbG8="}, Case{"\xff\xfe\xfd\xfc", "//79/A=="},
                        Case{std::string_view("\0\0\0", 3), "AAAA"}}) {
    EXPECT_EQ(encodeBase64(c.plain), c.encoded) << c.encoded;
    EXPECT_EQ(*decodeBase64(c.encoded), c.plain) << c.encoded;
  }
  std::string all;
  // 256 bytes are 85 groups of three and one byte over, so this round trip also passes through
  // padding.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*decodeBase64(encodeBase64(all)), all);
}

}  // namespace
}  // namespace tv
