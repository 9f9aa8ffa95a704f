// Markdown replies turned into Zalo chat text: block rules, inline rules,
// fences, escapes and the Unicode neighbours of emphasis markers.
#include <gtest/gtest.h>

#include "zalo/chat_text.h"

namespace tv::zalo {
namespace {

// Checks the plain text that a Markdown reply becomes in a Zalo chat. A table of cases sends whole
// replies through normalizeZaloMarkdown, and later tests call the predicates for rule lines, table
// separators, fences and marker neighbours directly. The neighbour predicates take byte offsets
// into UTF-8 text, so the numbers passed to them count bytes, not letters. The tests share no
// state and need no order.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(ZaloChatText, Normalises) {
  // Near misses stand beside the forms that are converted, so a rule that grows too loose fails as
  // well: seven hashes, ten digits or a tag without a space must come out unchanged. In the tilde
  // fence case the first heading keeps its hash because it lies inside the fence, the second loses
  // it, and both fence lines vanish.
  const Case cases[] = {
      {"heading with closing pair", "## Giá dịch vụ ##", "Giá dịch vụ"},
      {"heading glued closing hash", "# Tiêu đề#", "Tiêu đề"},
      {"seven hashes stay", "####### chữ", "####### chữ"},
      {"hash tag stays", "#hashtag", "#hashtag"},
      {"hyphen bullet", "- một", "• một"},
      {"plus bullet", "+ hai", "• hai"},
      {"star bullet keeps indent", "x\n  * ba", "x\n  • ba"},
      {"numbered parenthesis", "3)   bước ba", "3. bước ba"},
      {"ten digits stay", "1234567890. x", "1234567890. x"},
      {"number without text stays", "3.", "3."},
      {"table", "| Gói | Giá |\n|:---|---:|\n| A | 1 |", "Gói | Giá\nA | 1"},
      {"one column separator is a row", "| --- |", "---"},
      {"horizontal rule", "trên\n- - -\ndưới", "trên\n\ndưới"},
      {"mixed rule", "trên\n_-*\ndưới", "trên\n\ndưới"},
      {"fence with language", "```python\nx = **a** # [b](c)\n```", "x = **a** # [b](c)"},
      {"tilde fence", "~~~\n# giữ\n~~~\n# bỏ", "# giữ\nbỏ"},
      {"unclosed fence", "a\n```\n**b**\n- c", "a\n**b**\n- c"},
      {"bold", "**đậm**", "đậm"},
      {"underline bold", "__đậm__", "đậm"},
      {"strike", "~~gạch~~", "gạch"},
      {"star italic", "*nghiêng*", "nghiêng"},
      {"underscore italic", "_nghiêng_", "nghiêng"},
      {"multiplication star kept", "2 * 3 = 6 và 4 * 5", "2 * 3 = 6 và 4 * 5"},
      {"snake case kept", "gọi snake_case_name nhé", "gọi snake_case_name nhé"},
      {"escaped star", "giá \\*ưu đãi\\*", "giá *ưu đãi*"},
      {"double backslash then star", "a \\\\* b", "a * b"},
      {"backslash before letter kept", "C:\\path\\", "C:\\path\\"},
      {"link", "[Trang chủ](https://vd.vn/a)", "Trang chủ (https://vd.vn/a)"},
      {"image", "![ảnh](https://vd.vn/a.png)", "ảnh (https://vd.vn/a.png)"},
      {"empty address", "[nhãn]( )", "nhãn"},
      {"nested parentheses", "[wiki](https://vd.vn/A_(b)) xong", "wiki (https://vd.vn/A_(b)) xong"},
      {"bracket without parenthesis", "[chỉ chữ] thôi", "[chỉ chữ] thôi"},
      {"escaped bracket", "\\[a](b)", "[a](b)"},
      {"inline code", "chạy `npm ci` đi", "chạy npm ci đi"},
      {"double backticks", "``mã``", "mã"},
      {"unclosed backtick", "a ` b", "a ` b"},
      {"quote", "> trích dẫn", "trích dẫn"},
      {"one quote level", ">> hai", "> hai"},
      {"trim whole text only", "\n\n  a\n\n b \n\n", "a\n\n b"},
      {"plain text unchanged", "Xin chào anh, em gửi báo giá.", "Xin chào anh, em gửi báo giá."},
      {"carriage return stays in line", "a\r\n**b**\r", "a\r\nb"},
      // Vietnamese around the markers.
      {"bold Vietnamese word", "Giá **trọn gói** là", "Giá trọn gói là"},
      {"underscore between letters with diacritics", "mã_khách_hàng và tên_đầy_đủ", "mã_khách_hàng và tên_đầy_đủ"},
      {"italic after diacritic letter", "từ_ngữ_ và _nhấn_", "từ_ngữ_ và nhấn"},
      // No-break spaces are no indentation: the marker stays.
      {"list behind no-break spaces", "a\n\u00a0\u00a0- mục", "a\n\u00a0\u00a0- mục"},
      {"star after no-break space", "a *\u00a0b* c", "a *\u00a0b* c"},
      {"underscore before a non-ASCII number", "x_²_", "x_²_"},
  };
  // EXPECT rather than ASSERT, so one broken rule does not hide the cases after it; the name tells
  // which case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeZaloMarkdown(c.in), c.want) << c.name;
  }
}

TEST(ZaloChatText, LineTests) {
  EXPECT_TRUE(isZaloHorizontalRule("* * *"));
  EXPECT_TRUE(isZaloHorizontalRule("___"));
  // An empty line holds no marker at all and must not pass as a rule; two markers are one short.
  EXPECT_FALSE(isZaloHorizontalRule(""));
  EXPECT_FALSE(isZaloHorizontalRule("--"));
  EXPECT_FALSE(isZaloHorizontalRule("-- a"));
  EXPECT_TRUE(isZaloTableRule("| --- | :---: |"));
  // One cell with too few hyphens spoils the whole line, even when the other cell is valid.
  EXPECT_FALSE(isZaloTableRule("| -- | --- |"));
  // A single column is no table separator, which is why "| --- |" in the table above comes out as
  // the row "---".
  EXPECT_FALSE(isZaloTableRule("|---|"));
  EXPECT_TRUE(isZaloCodeFence("  ```js"));
  EXPECT_FALSE(isZaloCodeFence("``"));
}

TEST(ZaloChatText, MarkerNeighboursAreWholeCodePoints) {
  // "đ" is two bytes: the byte before the marker alone is no letter.
  std::string s = "đ_x";
  // The bytes are đ at 0 and 1, the underscore at 2 and x at 3. Looking back from 2 must find the
  // whole letter đ, not its second byte alone.
  EXPECT_TRUE(isZaloWordBefore(s, 2));
  EXPECT_TRUE(isZaloWordAt(s, 0));
  EXPECT_FALSE(isZaloWordAt(s, 1));  // inside a code point
  // The no-break space takes bytes 1 and 2, so b sits at 3 and the size is 4. Offset 4 has nothing
  // at it and offset 0 nothing before it; both ends answer false.
  std::string nb = "a\u00a0b";
  EXPECT_TRUE(isZaloSpaceAt(nb, 1));
  EXPECT_TRUE(isZaloSpaceBefore(nb, 3));
  EXPECT_FALSE(isZaloSpaceAt(nb, nb.size()));
  EXPECT_FALSE(isZaloWordBefore(nb, 0));
  EXPECT_TRUE(isZaloWordAt("Ⅻ", 0));  // a letter number counts as a word character
}

TEST(ZaloChatText, Deterministic) {
  // Heading, bullet, bold, link and fence in one reply: the block rule and the inline rules both
  // apply to the second line, and the closing fence leaves no empty line behind.
  std::string in = "# A\n- **b** [c](d)\n```\nx\n```";
  EXPECT_EQ(normalizeZaloMarkdown(in), normalizeZaloMarkdown(in));
  EXPECT_EQ(normalizeZaloMarkdown(in), "A\n• b c (d)\nx");
}

}  // namespace
}  // namespace tv::zalo
