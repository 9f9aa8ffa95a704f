// The raw-mode line editor fed byte strings: every frame it writes compared
// exactly, and the line and end code it gives back.
#include <gtest/gtest.h>

#include "cli/line_edit.h"
#include "cli/yarrow_markdown.h"

namespace tv::cli {
namespace line_edit_test {

const std::string R = "\x1b[0m", C = "\x1b[36m", G = "\x1b[90m";

struct EditRun {
  std::vector<std::string> frames;
  std::vector<LineResult> lines;
  Error read_err;
};

// Feeds `bytes` (`chunk` bytes per read, then the end of input) and reads
// `count` lines.
EditRun editLines(const std::string& bytes, int count = 1, int width = 0, size_t chunk = 4096) {
  EditRun run;
  size_t pos = 0;
  LineEditor ed(
      [&](char* buf, size_t cap) -> Result<size_t> {
        size_t n = std::min({cap, chunk, bytes.size() - pos});
        bytes.copy(buf, n, pos);
        pos += n;
        return n;
      },
      [&](std::string_view f) { run.frames.emplace_back(f); }, [width] { return width; });
  for (int i = 0; i < count; ++i) run.lines.push_back(ed.readLine());
  run.read_err = ed.readErr();
  return run;
}

std::string rowsOf(const std::vector<PaletteRow>& rows, size_t selected) {
  std::string s;
  for (size_t i = 0; i < rows.size(); ++i) s += "\r\n" + rows[i].render(i == selected);
  return s;
}

TEST(LineEditor, CtrlCAndCtrlDRules) {
  const std::string empty = "\r\x1b[K› \r\x1b[2C";
  const std::string armed = "\r\x1b[K› \r\n" + G + std::string(kArmedNotice) + R + "\x1b[1A\r\x1b[2C";
  // A first Ctrl-C on text clears it without arming; two on an empty line quit.
  EditRun r = editLines("ab\x03\x03\x03");
  ASSERT_EQ(r.frames.size(), 6u);
  EXPECT_EQ(r.frames[0], empty);
  EXPECT_EQ(r.frames[2], "\r\x1b[K› ab\r\x1b[4C");
  EXPECT_EQ(r.frames[3], empty);
  EXPECT_EQ(r.frames[4], armed);
  EXPECT_EQ(r.frames[5], "\r\x1b[K\r\n\x1b[K\x1b[1A› \r\n");
  EXPECT_EQ(r.lines[0].end, LineEnd::kQuit);
  EXPECT_EQ(r.lines[0].text, "");

  // Another key between the two disarms: the input then ends by itself.
  r = editLines("\x03\t\x03");
  EXPECT_EQ(r.lines[0].end, LineEnd::kEnd);
  EXPECT_TRUE(r.read_err.is(ErrInputEnded));

  // Ctrl-D on text does nothing; on an empty line it ends without a read error.
  r = editLines("a\x04\r\x04", 2);
  EXPECT_EQ(r.lines[0].text, "a");
  EXPECT_EQ(r.lines[0].end, LineEnd::kLine);
  EXPECT_EQ(r.lines[1].end, LineEnd::kEnd);
  EXPECT_TRUE(r.read_err.ok());
}

TEST(LineEditor, PaletteForCommandsAndArguments) {
  // "/" shows every command.
  EditRun r = editLines("/\r");
  EXPECT_EQ(r.frames[1], "\r\x1b[K› /" + rowsOf(findCommands("/"), 0) + "\x1b[7A\r\x1b[3C");
  EXPECT_EQ(findCommands("/").size(), 7u);

  // "/qu": /clear and /exit through their aliases, /clear selected; Tab takes it.
  r = editLines("/qu\t\r");
  const std::vector<PaletteRow> qu = findCommands("/qu");
  ASSERT_EQ(qu.size(), 2u);
  EXPECT_EQ(qu[0].render(true), C + "▸ " + R + C + "/clear        " + R + " \x1b[31m⌫  " + R + G +
                                    "quên hội thoại từ đầu" + R);
  EXPECT_EQ(qu[1].render(false), "  " + G + "/exit         " + R + " \x1b[31m⏻  " + R + G + "thoát phiên" + R);
  EXPECT_EQ(r.frames[3],
            "\r\x1b[K\r\n\x1b[K\r\n\x1b[K\x1b[2A› /qu" + rowsOf(qu, 0) + "\x1b[2A\r\x1b[5C");
  EXPECT_EQ(r.frames[4], "\r\x1b[K\r\n\x1b[K\r\n\x1b[K\x1b[2A› /clear \r\x1b[9C");
  EXPECT_EQ(r.lines[0].text, "/clear");

  // "/he" and Enter completes without entering; the second Enter enters.
  r = editLines("/he\r\r");
  EXPECT_EQ(r.frames[4], "\r\x1b[K\r\n\x1b[K\x1b[1A› /help \r\x1b[8C");
  EXPECT_EQ(r.frames.size(), 6u);
  EXPECT_EQ(r.lines[0].text, "/help");

  // "/login " offers the seven choices; up from the first selects the last.
  r = editLines("/login \x1b[A\x03\x04");
  const std::vector<PaletteRow> login = findArgs("/login", "");
  ASSERT_EQ(login.size(), 7u);
  EXPECT_EQ(login[0].label, "claude");
  EXPECT_EQ(login[6].insert, "/login huy");
  EXPECT_EQ(r.frames[7], "\r\x1b[K\r\n\x1b[K\x1b[1A› /login " + rowsOf(login, 0) + "\x1b[7A\r\x1b[9C");
  EXPECT_EQ(r.frames[8].substr(r.frames[8].find("› /login ")), "› /login " + rowsOf(login, 6) + "\x1b[7A\r\x1b[9C");

  // A typed choice that matches exactly is entered at once.
  r = editLines("/login claude\r");
  EXPECT_EQ(r.lines[0].text, "/login claude");
  EXPECT_EQ(r.lines[0].end, LineEnd::kLine);

  // Esc and another key close the palette.
  r = editLines("/\x1bx\r");
  EXPECT_EQ(r.frames[2], "\r\x1b[K" + [] {
    std::string s;
    for (int i = 0; i < 7; ++i) s += "\r\n\x1b[K";
    return s;
  }() + "\x1b[7A› /\r\x1b[3C");
  EXPECT_EQ(r.lines[0].text, "/");
}

TEST(LineEditor, PastesDeleteAndUtf8) {
  // A two-line paste with CR LF: one LF, shown as a blank, not entered; TAB dropped.
  EditRun r = editLines("\x1b[200~ab\r\ncd\tx\x1b[201~\r");
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[1], "\r\x1b[K› ab cdx\r\x1b[8C");
  EXPECT_EQ(r.frames[2], "\r\x1b[K› ab\r\ncdx\r\n");
  EXPECT_EQ(r.lines[0].text, "ab\ncdx");

  // A lone CR in a paste is a line break too; an ESC that starts no paste end is dropped.
  r = editLines("\x1b[200~a\rb\x1b[2x\x1b[201~\r");
  EXPECT_EQ(r.lines[0].text, "a\nb");

  // The Delete key's sequence changes nothing and draws nothing.
  r = editLines("ab\x1b[3~\r");
  EXPECT_EQ(r.frames.size(), 4u);
  EXPECT_EQ(r.lines[0].text, "ab");

  // Left, then insert, then backspace; one byte per read keeps characters whole.
  r = editLines("中c\x1b[Db\x7f" "d\r", 1, 0, 1);
  EXPECT_EQ(r.lines[0].text, "中dc");
  EXPECT_EQ(r.frames[r.frames.size() - 2], "\r\x1b[K› 中dc\r\x1b[5C");
}

TEST(LineEditor, OneRowWindow) {
  // Six columns leave only the prompt.
  EditRun r = editLines("abc\r", 1, 6);
  EXPECT_EQ(r.frames[3], "\r\x1b[K› \r\x1b[2C");
  EXPECT_EQ(r.frames[4], "\r\x1b[K› abc\r\n");  // the entered line is written whole

  // Twelve columns and thirty characters: the cursor stays within the seven cells between the marks.
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123";
  r = editLines(text + "\x1b[H\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\r", 1, 12);
  EXPECT_EQ(r.frames[30], "\r\x1b[K› …xyz0123\r\x1b[10C");
  EXPECT_EQ(r.frames[31], "\r\x1b[K› abcdefg…\r\x1b[2C");
  EXPECT_EQ(r.frames[41], "\r\x1b[K› …defghij…\r\x1b[10C");
  // Narrow text fits whole.
  r = editLines("abcdefghi\r", 1, 12);
  EXPECT_EQ(r.frames[9], "\r\x1b[K› abcdefghi\r\x1b[11C");
}

}  // namespace
}  // namespace tv::cli
