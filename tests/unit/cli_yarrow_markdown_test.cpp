// The chat client's Markdown pass over model text: control removal, blocks,
// inline spans and the cell measure, as tables of input and exact output.
#include <gtest/gtest.h>

#include "cli/yarrow_markdown.h"

namespace tv::cli {
namespace yarrow_markdown_test {

// Feeds fixed strings to the renderer, the plain-text cleaner and the width helpers, and compares
// every output byte, escapes included. The constants are the SGR sequences the expected strings
// are built from, R being the reset that closes each span. The helpers are stateless in these
// tests, so cases can be added or reordered freely. Table cases tie the parts together, since
// their columns line up only if widths are counted in terminal cells.
const std::string R = "\x1b[0m", B = "\x1b[1m", I = "\x1b[3m", C = "\x1b[36m", G = "\x1b[90m", H = "\x1b[1;36m";

TEST(YarrowMarkdown, RendersTheSubsetExactly) {
  struct Case {
    // Identifies the failing case, because the inputs hold control bytes that print badly.
    const char* name;
    std::string in, want;
  };
  // Inputs with an embedded NUL carry an explicit length, or the string would end at the NUL. In
  // the wide table 中文 takes four cells, so the header "a" gets three blanks of padding plus two
  // between columns. A row with a different cell count ends the table and stays plain text.
  const Case cases[] = {
      {"crlf", "a\r\nb\rc", "a\nb\nc"},
      {"osc and csi vanish", "x\x1b]8;;http://e\x07link\x1b]8;;\x1b\\ \x1b[31mred\x1b[0m", "xlink red"},
      {"nul and bel dropped, tab kept", std::string("a\0b\x07" "c\td\x7f", 8), "abc\td"},
      {"escape at the end", "a\x1b", "a"},
      {"unclosed csi eats the rest", "a\x1b[12;", "a"},
      {"invalid utf-8", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"c1 controls dropped", "a\u009b31mb\u0085c\u009d0;t\u009cd\u00a0e", "a31mbc0;td\u00a0e"},
      {"closed fence", "a\n```go\nb *x*\n```\nc", "a\n" + G + "  b *x*" + R + "\nc"},
      {"unclosed fence", "~~~\nx\n\n# y", G + "  x" + R + "\n" + G + "  " + R + "\n" + G + "  # y" + R},
      {"seven hashes", "####### x", "####### x"},
      {"hash then word", "#word", "#word"},
      {"closing hashes", "  ## Title ##", H + "Title" + R},
      {"heading inline", "# **Big**", H + B + "Big" + R + R},
      {"numbered paren", "1) item", "1. item"},
      {"dash then letter", "-x", "-x"},
      {"indented bullet", "  - b", "  • b"},
      {"star bullet", "* a", "• a"},
      {"bold line is no bullet", "**b** and `c`", B + "b" + R + " and " + C + "c" + R},
      {"one cell row", "|a|", "|a|"},
      {"table", "|h1|h2|\n|---|:---:|\n|a|**bb**|\n|c|d|e|",
       B + "h1" + R + "  " + B + "h2" + R + "\na   " + B + "bb" + R + "\n|c|d|e|"},
      {"wide cells align by cells", "a|b\n---|---\n中文|x", B + "a" + R + "     " + B + "b" + R + "\n中文  x"},
      {"short rule", "|a|b|\n|--|--|", "|a|b|\n|--|--|"},
      {"snake case", "snake_case_name", "snake" + I + "case" + R + "name"},
      {"lone star", "a * b", "a * b"},
      {"unclosed bold tries no shorter marker here", "**a*b", "*" + I + "a" + R + "b"},
      {"nested resets", "**bold *it* still**", B + "bold " + I + "it" + R + " still" + R},
      {"escapes", "\\*not\\* \\q", "*not* \\q"},
      {"link with code", "[see `x`](http://u) end", "see " + C + "x" + R + G + " <http://u>" + R + " end"},
      {"bracket without target", "[a] (b)", "[a] (b)"},
      {"lone backtick", "a ` b", "a ` b"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderYarrowMarkdown(c.in), c.want) << c.name;
  EXPECT_EQ(renderYarrowMarkdown("x\r\ny"), renderYarrowMarkdown("x\ny"));
}

// The headless answer on a terminal: the chat view's cleaning without its styling.
TEST(YarrowMarkdown, TerminalSafeTextKeepsTheMarkdownAndDropsTheControls) {
  EXPECT_EQ(terminalSafeText("**đậm** và `mã` \x1b[31mđỏ\x1b[0m\x1b]0;tựa\x07 xong"), "**đậm** và `mã` đỏ xong");
  // The 14 bytes include the NUL and the two-byte U+0090; a shorter count would cut the final
  // newline, which must survive.
  EXPECT_EQ(terminalSafeText(std::string("a\r\nb\rc\td\0\x7f\u0090e\n", 14)), "a\nb\nc\tde\n");
}

TEST(YarrowMarkdown, CellWidthPaddingAndSgrStripping) {
  struct Case {
    std::string text;
    int cells;
  };
  // Joiners, combining marks and the variation selector add no cells, while a lone ESC or invalid
  // byte counts as one.
  const Case widths[] = {{"中", 2},          {"e\xCC\x81", 1}, {"\xC3\xA9", 1}, {"\x1b", 1}, {"\xff", 1},
                         {"🙂", 2},          {"a\u200Db", 2},  {"한", 2},       {"", 0},     {"ｆ", 2},
                         {"\xEF\xB8\x8F", 0}};
  for (const Case& c : widths) EXPECT_EQ(cellWidth(c.text), c.cells) << c.text;
  // 中 fills two cells, so one blank reaches three; text already wider comes back uncut.
  EXPECT_EQ(padRight("中", 3), "中 ");
  EXPECT_EQ(padRight("abcd", 3), "abcd");
  EXPECT_EQ(stripSGR("\x1b[1;36mX\x1b[0m"), "X");
  // An ESC takes the byte after it along, and an unfinished sequence swallows the rest.
  EXPECT_EQ(stripSGR("a\x1bXb"), "ab");
  EXPECT_EQ(stripSGR("a\x1b"), "a");
  EXPECT_EQ(stripSGR("a\x1b[12"), "a");
}

}  // namespace
}  // namespace tv::cli
