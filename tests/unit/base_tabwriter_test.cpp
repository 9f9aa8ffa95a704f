/*
 * Checks column alignment by exact padded output. The table helper sends one input through a
 * writer with the default settings and flushes it; the other tests write byte by byte, reuse a
 * writer after a flush, change the settings or use a failed stream.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/tabwriter.h"
#include "support/assert_ok.h"

namespace tv {
namespace {

std::string table(std::string_view input) {
  std::ostringstream out;
  TabWriter tw = newTabWriter(out);
  tw.write(input);
  EXPECT_OK(tw.flush());
  return out.str();
}

// A column is as wide as its widest cell plus two: in the first case SID and 1234 give 4 + 2 = 6.
// Only cells closed by a tab count, and a column ends at the first line without such a cell, so
// later lines are measured afresh.
TEST(TabWriter, AlignsColumnsPerBlock) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"header and rows", "IDX\tSID\tOUTCOME\n0\t1234\tcompleted\n",
       "IDX  SID   OUTCOME\n0    1234  completed\n"},
      {"code points, not bytes", "Việt\tx\nab\ty\n", "Việt  x\nab    y\n"},
      {"empty cells keep the minimum", "\tx\n\ty\n", "  x\n  y\n"},
      {"a one-cell line ends the block", "aaaa\tb\nx\nc\td\n", "aaaa  b\nx\nc  d\n"},
      {"inner block shorter than outer", "a\tbbbbbb\tc\naa\tb\naaa\tbb\tcc\n",
       "a    bbbbbb  c\naa   b\naaa  bb  cc\n"},
      {"trailing tab pads the last column", "a\tb\t\nccc\td\t\n", "a    b  \nccc  d  \n"},
      {"last line without newline", "a\tb\nlong\tc", "a     b\nlong  c"},
      {"vertical tab ends a cell, form feed a block", "a\vb\fxxxx\ty\n", "a  b\nxxxx  y\n"},
      {"no tabs at all", "plain\nlines\n", "plain\nlines\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(table(c.in), c.want) << c.name;
}

TEST(TabWriter, BuffersUntilFlushAndAcceptsSplitWrites) {
  std::ostringstream out;
  TabWriter tw = newTabWriter(out);
  std::string whole = "NAME\tPROJECT\nphiên-một\tdự án\nx\ty\n";
  // Split everywhere, including inside multi-byte code points.
  for (char ch : whole) tw.write(std::string_view(&ch, 1));
  EXPECT_EQ(out.str(), "");  // the block is still open
  ASSERT_OK(tw.flush());
  EXPECT_EQ(out.str(), table(whole));
  EXPECT_EQ(out.str(), "NAME       PROJECT\nphiên-một  dự án\nx          y\n");

  tw.print("{}\t{}\n", "k", 42);
  ASSERT_OK(tw.flush());
  // Widths don't carry over a flush: k is padded to 3 here, although the first column was 11 wide
  // before.
  EXPECT_EQ(out.str().substr(out.str().size() - 6), "k  42\n");
}

TEST(TabWriter, OtherSettingsAndFailedStream) {
  std::ostringstream wide;
  TabWriter w(wide, 8, 4, 1, '.');
  w.write("a\tb\nabcdefghij\tc\n");
  ASSERT_OK(w.flush());
  // The widest cell has 10 characters and the padding adds 1, so a is filled with ten dots to
  // reach 11.
  EXPECT_EQ(wide.str(), "a..........b\nabcdefghij.c\n");

  std::ostringstream tabs;
  TabWriter t(tabs, 0, 4, 1, '\t');
  t.write("ab\tc\nabcd\te\n");
  ASSERT_OK(t.flush());
  // With tab padding the width is rounded up to a multiple of 4: abcd needs 4 + 1, so 8. From
  // position 2 that takes two tabs, from position 4 one.
  EXPECT_EQ(tabs.str(), "ab\t\tc\nabcd\te\n");

  std::ostringstream bad;
  bad.setstate(std::ios::badbit);
  TabWriter b = newTabWriter(bad);
  b.write("a\tb\n");
  // The stream's failure has to show in the result of flush.
  EXPECT_FALSE(b.flush().ok());
}

}  // namespace
}  // namespace tv
