/*
 * Tests cleaning, which trims a name and caps it at 120 characters, and checking, which reports
 * hidden characters.
 */
#include <gtest/gtest.h>

#include "session/names.h"

namespace tv::session {
namespace {

TEST(SessionNames, Clean) {
  std::string s120;
  // Each "ă" is two UTF-8 bytes, so this 240-byte name passes whole only if the cap counts
  // characters.
  for (int i = 0; i < 120; ++i) s120 += "ă";
  EXPECT_EQ(cleanSessionName("  " + s120 + " "), s120);
  EXPECT_EQ(cleanSessionName(s120 + "b"), s120);
  EXPECT_EQ(cleanSessionName(" x\xff "), "x\xff");  // not cut: kept as trimmed
  // 121 characters in: the bad byte counts as one and becomes U+FFFD when the cut happens, leaving
  // room for 119 letters.
  EXPECT_EQ(cleanSessionName("\xff" + std::string(120, 'a')), "\xEF\xBF\xBD" + std::string(119, 'a'));
}

TEST(SessionNames, HiddenCharactersAreRefusedAsInProjectNames) {
  struct Case {
    // An empty want means accepted; otherwise the first hidden character is named, so ESC is
    // reported and the later BEL is not.
    std::string in, want;
  } cases[] = {
      {"sửa lỗi a/b", ""},
      {"", ""},
      {"\xff", ""},
      {"a\tb", "tên cuộc chat chứa ký tự ẩn (U+0009)"},
      {"x\x1b]0;title\x07", "tên cuộc chat chứa ký tự ẩn (U+001B)"},
      {"a\u200bb", "tên cuộc chat chứa ký tự ẩn (U+200B)"},
      {"a\u0085b", "tên cuộc chat chứa ký tự ẩn (U+0085)"},
      {"a\ufeffb", "tên cuộc chat chứa ký tự ẩn (U+FEFF)"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkSessionName(c.in).message(), c.want) << c.in;
}

}  // namespace
}  // namespace tv::session
