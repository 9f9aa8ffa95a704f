// foldText against its definition: valid UTF-8, composed by utf8proc to NFC
// (read as a C string), then lowered code point by code point. The folding
// takes a shorter way for texts whose composition is known to change nothing;
// these tests hold it to the long way on every code point it knows and on the
// texts that must take the long way.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/fold_reference.h"

namespace tv::fold_reference {
namespace {

using test::composedThenLowered;

std::string rune(char32_t cp) {
  std::string out;
  appendRune(out, cp);
  return out;
}

bool surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The canonical decomposition of cp, in full.
std::vector<char32_t> decomposed(char32_t cp) {
  utf8proc_int32_t buf[32];
  utf8proc_int32_t last = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 32, UTF8PROC_DECOMPOSE, &last);
  if (n < 0 || n > 32) return {cp};
  return std::vector<char32_t>(buf, buf + n);
}

TEST(TextFold, TextsFoldAsComposedThenLowered) {
  const std::string long_ascii = "The Quick BROWN fox JUMPS over THE lazy DOG 0123456789 @[`{~\x7f AZaz";
  const std::string cases[] = {
      "",
      "quicknote",
      "QUICKNOTE",
      long_ascii,
      long_ascii + "Đ" + long_ascii,
      "@AZ[`az{",  // the bytes around both ends of A-Z
      "ABCDEFG",   // shorter than a word
      "ABCDEFGH",  // one word
      "ABCDEFGHI",
      "GIÁ VÉ TÀU ĐI ĐÀ LẠT THÁNG MỚI",
      "Giá vé tàu đi Đà Lạt tháng mới bao nhiêu?",
      "ỨNG DỤNG Ứng dụng ứng dụng ỳ Ỳ ỹ Ỹ ơ Ơ ư Ư ă Ă â Â ê Ê ô Ô đ Đ",
      // Decomposed: letters with combining marks compose.
      "Đa\u0300 La\u0323t",
      "GIA\u0301 VE\u0301",
      "A\u0302\u0301",
      "e\u0323\u0302",
      "e\u0302\u0323",    // marks out of canonical order
      "ê\u0301",          // a composed letter and a mark: one letter
      "\u0301a",          // a mark with nothing before it
      "ĐÀ LẠT \u0300",    // a mark after a space
      // Letters lower-cased to another length.
      "İSTANBUL",
      "\u023A\u023E",
      "STRASSE \u1E9E",
      // Code points composition replaces.
      "\u212A\u212B\u2126",  // Kelvin, Angstrom, Ohm signs
      "\u0374\u037E\u0387",  // Greek singletons
      "\u0340\u0341\u0343",
      "\u2000\u2001",
      "\u1FEF",
      // Compositions of two starters.
      "\u1100\u1161\u11A8",  // Hangul jamo to a syllable
      "\uAC00\u11A8",        // a syllable and a final consonant
      "\u0B47\u0B3E",        // an Oriya vowel sign
      "\u09C7\u09BE",
      // Invalid bytes and U+FFFD.
      "a\xff",
      "gi\xc3",
      "gi\xe1\xba",
      "\x80\xbf ĐÀ",
      "\xc0\xaf\xed\xa0\x80",  // an overlong form and a surrogate
      "\uFFFD ĐÀ \uFFFD",
      // A NUL byte ends the composed text.
      std::string("abc\0DEF", 7),
      std::string("ĐÀ\0LẠT", 10),
      std::string("ABCDEFGHIJ\0K", 12),
      // Other scripts.
      "ΑΘΗΝΑ Ά Ό Ώ ΐ",
      "МОСКВА Ё ё",
      "東京 ＡＢＣ 한국어",
      "“Giá” – 10.000₫ … €5",
  };
  std::string reused = "stale content longer than some of the cases";
  for (const std::string& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    const std::string want = composedThenLowered(c);
    EXPECT_EQ(foldText(c), want);
    foldTextInto(c, reused);
    EXPECT_EQ(reused, want);
  }
}

// Each code point of the blocks the short way knows, and of ASCII, alone,
// between capitals, and followed by a combining mark.
TEST(TextFold, EveryKnownCodePointFoldsTheLongWay) {
  std::vector<char32_t> cps;
  for (char32_t cp = 0x01; cp <= 0x2FFF; ++cp)
    if (!surrogate(cp)) cps.push_back(cp);
  for (char32_t cp = 0xFFF0; cp <= 0xFFFF; ++cp) cps.push_back(cp);
  size_t known = 0;
  for (char32_t cp : cps) {
    if (foldLowerComposed(cp) != 0) ++known;
    const std::string one = rune(cp);
    for (const std::string& text : {one, "Ạ" + one + "Z", one + "\u0301"})
      ASSERT_EQ(foldText(text), composedThenLowered(text)) << "U+" << std::hex << static_cast<uint32_t>(cp);
  }
  EXPECT_EQ(foldLowerComposed(U'Đ'), U'đ');
  EXPECT_EQ(foldLowerComposed(U'Ạ'), U'ạ');
  EXPECT_EQ(foldLowerComposed(0x212A), 0u);  // Kelvin: composed to K
  EXPECT_EQ(foldLowerComposed(0x0301), 0u);  // a mark
  EXPECT_GT(known, 1000u);
}

// Why a text made of the known code points is already composed: each has
// combining class 0 and composes alone to itself, and neither it nor the first
// code point of its decomposition is ever the second part of a composition,
// since no canonical decomposition holds one past its first place.
TEST(TextFold, NoKnownCodePointComposesWithTheOneBefore) {
  std::set<char32_t> later;  // everything found past the first place
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (surrogate(cp)) continue;
    utf8proc_int32_t d[32];
    utf8proc_int32_t last = 0;
    const utf8proc_ssize_t n =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), d, 32, UTF8PROC_DECOMPOSE, &last);
    ASSERT_TRUE(n >= 1 && n <= 32) << static_cast<uint32_t>(cp);
    for (utf8proc_ssize_t i = 1; i < n; ++i) later.insert(static_cast<char32_t>(d[i]));
  }
  ASSERT_TRUE(later.count(0x0301));  // the acute accent of "á"
  ASSERT_TRUE(later.count(0x1161));  // a Hangul vowel
  for (char32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
    if (surrogate(cp) || foldLowerComposed(cp) == 0) continue;
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(cp));
    EXPECT_EQ(utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class, 0);
    EXPECT_FALSE(later.count(cp));
    EXPECT_FALSE(later.count(decomposed(cp).front()));
    EXPECT_EQ(composedThenLowered(rune(cp)), rune(foldLowerComposed(cp)));
  }
  for (char32_t cp = 0x01; cp < 0x80; ++cp) EXPECT_FALSE(later.count(cp)) << static_cast<uint32_t>(cp);
}

}  // namespace
}  // namespace tv::fold_reference
