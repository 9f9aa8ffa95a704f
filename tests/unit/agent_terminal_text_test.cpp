// Transcripts read back as a terminal shows them, and the terminal modes an
// agent leaves on for a later viewer.
#include <gtest/gtest.h>

#include "agent/terminal_modes.h"
#include "agent/terminal_text.h"

namespace tv::agent {
namespace {

TEST(TerminalText, RendersCursorMovesAsTheScreenShowsThem) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"column jumps between words", "Unable\x1b[1Cto\x1b[1Cconnect\r\n", "Unable to connect\n"},
      {"absolute column", "ab\x1b[10Gcd\r\n", "ab       cd\n"},
      {"absolute positions on rows", "\x1b[2;3Hsecond\x1b[1;1Hfirst", "first\n  second\n"},
      {"carriage return overwrites", "spinner 1\rspinner 2\r\n", "spinner 2\n"},
      {"erase to end of line", "abcdef\r\x1b[Kxy\r\n", "xy\n"},
      {"colours vanish", "\x1b[31mred\x1b[0m plain\r\n", "red plain\n"},
      {"wide and combining characters", "界 e\xcc\x81!\r\n", "界 e\xcc\x81!\n"},
      {"trailing blank rows dropped", "one\r\n\r\n\r\n", "one\n"},
      {"alternate screen kept in the text", "before\r\n\x1b[?1049hfull screen\x1b[?1049l", "before\nfull screen\n"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderTerminalText(c.raw), c.want);
  }
}

TEST(TerminalText, StreamsLinesOnceAsTheyBecomeFinal) {
  TerminalText t(40, 4);
  EXPECT_EQ(t.write("Unable\x1b[1C"), "") << "the cursor is still on the line";
  EXPECT_EQ(t.write("to\x1b[1Cconnect\r\nnext"), "Unable to connect\n");
  std::string scrolled;
  for (int i = 0; i < 6; ++i) scrolled += t.write("\r\nline " + std::to_string(i));
  EXPECT_EQ(scrolled, "next\nline 0\nline 1\nline 2\nline 3\nline 4\n") << "scrolled rows are handed out once";
  EXPECT_EQ(t.finish(), "line 5\n");
  EXPECT_EQ(t.finish(), "");
  EXPECT_EQ(t.write("more"), "") << "a finished text takes nothing";
}

TEST(TerminalText, SplitEscapeSequencesJoinAcrossWrites) {
  TerminalText t;
  std::string out = t.write("a\x1b[");
  out += t.write("5Cb\x1b");
  out += t.write("[0mc\r\n");
  EXPECT_EQ(out + t.finish(), "a     bc\n");
}

TEST(TerminalModes, ReplaysTheModesTheAgentLeftOn) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", {"plain text\r\n"}, ""},
      {"alternate screen first", {"\x1b[?2004h\x1b[?1049h\x1b[?25l"}, "\x1b[?1049h\x1b[?25l\x1b[?2004h"},
      {"one sequence, several modes", {"\x1b[?1000;1006h"}, "\x1b[?1000h\x1b[?1006h"},
      {"switched off again", {"\x1b[?1049h\x1b[?1002h", "\x1b[?1049l\x1b[?1002l"}, ""},
      {"cursor hidden then shown", {"\x1b[?25l", "\x1b[?25h"}, ""},
      {"split across chunks", {"text\x1b", "[?20", "04h"}, "\x1b[?2004h"},
      {"older alternate screen modes", {"\x1b[?47h"}, "\x1b[?1049h"},
      {"other private modes ignored", {"\x1b[?7l\x1b[?12h"}, ""},
      {"application cursor keys", {"\x1b[?1h"}, "\x1b[?1h"},
      {"not a mode sequence", {"\x1b[1;2H\x1b[?x"}, ""},
      {"question marks in the text around it", {"?why? [?25l \x1b[1m?\x1b[?25l ok?"}, "\x1b[?25l"},
      {"split after ESC [", {"a\x1b[", "?1049h"}, "\x1b[?1049h"},
      {"at the very start", {"\x1b[?2004h"}, "\x1b[?2004h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModes m;
    for (const auto& chunk : c.chunks) m.feed(chunk);
    EXPECT_EQ(m.replay(), c.want);
  }
}

}  // namespace
}  // namespace tv::agent
