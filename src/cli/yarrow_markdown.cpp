/*
 * Turns a model's Markdown into styled terminal text and measures how many cells a text takes.
 * renderYarrowMarkdown first cleans the whole text, then splits it at LF and hands the lines to
 * renderYarrowBlocks, which classifies each line and passes its text on to renderYarrowInline.
 * Cleaning has to come first: the styles are escape sequences themselves, and the cleaner would
 * remove them. Table columns are aligned by measuring the styled cells with their escapes stripped
 * again.
 */
#include "cli/yarrow_markdown.h"

#include <algorithm>

#include "base/text.h"

namespace tv::cli {

namespace {

constexpr std::string_view kMarkdownEscapable = "\\`*_{}[]<>()#+-.!|";

struct InlineMarker {
  std::string_view mark;
  std::string_view style;
};
// renderYarrowInline takes the first marker that fits, so the two-character markers must stay
// ahead of the one-character ones; otherwise "**" would be read as an opening "*".
constexpr InlineMarker kMarkdownInlineMarkers[] = {
    {"**", kStyleBold}, {"__", kStyleBold}, {"*", kStyleItalic}, {"_", kStyleItalic}};

std::string_view trimMarkdownSpace(std::string_view s) { return trimSpace(s); }

}  // namespace

// A sequence with no terminator runs to the end of the text, so the result is at most the size. In
// "[31mX" with pos 0 the scan stops at "m" and returns 4, the index of "X".
size_t skipTerminalEscape(std::string_view s, size_t pos) {
  const size_t n = s.size();
  if (pos >= n) return n;
  const char c = s[pos];
  if (c == '[') {
    // The scan starts after the "[", which itself lies in the final-byte range 0x40 to 0x7E and
    // would end the sequence at once.
    for (size_t i = pos + 1; i < n; ++i) {
      auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0x40 && b <= 0x7E) return i + 1;
    }
    return n;
  }
  if (c == ']' || c == 'P' || c == '^' || c == '_') {
    // String sequences carry a free payload, so a letter does not end them; BEL or ESC followed by
    // a backslash does.
    for (size_t i = pos + 1; i < n; ++i) {
      if (s[i] == '\x07') return i + 1;
      if (s[i] == '\x1b' && i + 1 < n && s[i + 1] == '\\') return i + 2;
    }
    return n;
  }
  return pos + 1;
}

std::string stripTerminalControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == '\t' || b == '\n') {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b == 0x1b) {
      // i + 1 may equal the size when ESC is the last byte; skipTerminalEscape then returns the
      // size and the loop ends.
      i = skipTerminalEscape(s, i + 1);
    } else if ((b >= 0x20 && b <= 0x7E) || b >= 0x80) {
      size_t len = 1;
      char32_t cp = decodeRune(s, i, len);
      // A C1 control (U+0080..U+009F) acts like an escape on some terminals.
      if (cp < 0x80 || cp > 0x9F) appendRune(out, cp);
      // The index moves on by the whole rune even when the rune was dropped, so no continuation
      // byte is read as a character of its own.
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

// Opening and closing fences are not told apart, and a language name after the marks is ignored.
// The caller toggles its state on each one.
bool isMarkdownFence(std::string_view line) {
  std::string_view t = trimMarkdownSpace(line);
  return t.starts_with("```") || t.starts_with("~~~");
}

// Takes one to six "#" and then a space; with seven, the character after the sixth is no space and
// the line is no heading. Closing marks are cut, so "## Title ##" gives "Title". On false the
// output text is left untouched.
bool markdownHeadingText(std::string_view line, std::string& text) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  size_t hashes = 0;
  while (i + hashes < line.size() && line[i + hashes] == '#' && hashes < 6) ++hashes;
  if (hashes == 0) return false;
  const size_t after = i + hashes;
  if (after >= line.size() || line[after] != ' ') return false;
  std::string_view rest = trimMarkdownSpace(line.substr(after));
  while (!rest.empty() && rest.back() == '#') rest.remove_suffix(1);
  text = std::string(trimMarkdownSpace(rest));
  return true;
}

// A marker counts only with a space after it, so a line starting with "**bold**" is no list item.
// Numbers keep their digits but get a dot: "3) x" gives the prefix "3. " and the rest "x". Both
// outputs keep their old values on false.
bool markdownListItem(std::string_view line, std::string& prefix, std::string& rest) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string_view indent = line.substr(0, i);
  std::string_view r = line.substr(i);
  if (r.size() >= 2 && (r[0] == '*' || r[0] == '+' || r[0] == '-') && r[1] == ' ') {
    prefix = std::string(indent) + "• ";
    rest = std::string(r.substr(2));
    return true;
  }
  size_t d = 0;
  while (d < r.size() && r[d] >= '0' && r[d] <= '9') ++d;
  if (d > 0 && d + 1 < r.size() && (r[d] == '.' || r[d] == ')') && r[d + 1] == ' ') {
    prefix = std::string(indent) + std::string(r.substr(0, d)) + ". ";
    rest = std::string(r.substr(d + 2));
    return true;
  }
  return false;
}

// The outer bars are optional: "| a | b |" and "a | b" both give two cells. Empty cells are kept,
// a single cell is no row, and cells is replaced only on success.
bool markdownTableRow(std::string_view line, std::vector<std::string>& cells) {
  std::string_view t = trimMarkdownSpace(line);
  if (t.find('|') == std::string_view::npos) return false;
  if (t.starts_with('|')) t.remove_prefix(1);
  if (t.ends_with('|')) t.remove_suffix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t bar = t.find('|', start);
    // After a final bar, start equals the size of t, which substr accepts and answers with an
    // empty cell.
    parts.emplace_back(trimMarkdownSpace(t.substr(start, bar == std::string_view::npos ? t.npos : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() < 2) return false;
  cells = std::move(parts);
  return true;
}

// Requires exactly k cells, each of at least three dashes once the colons at its ends are cut, as
// in "|:---|---:|" for k = 2. The colons have no effect on the alignment.
bool isMarkdownTableRule(std::string_view line, size_t k) {
  std::vector<std::string> cells;
  if (!markdownTableRow(line, cells) || cells.size() != k) return false;
  for (const std::string& c : cells) {
    std::string_view v = c;
    while (!v.empty() && v.front() == ':') v.remove_prefix(1);
    while (!v.empty() && v.back() == ':') v.remove_suffix(1);
    if (v.size() < 3 || v.find_first_not_of('-') != std::string_view::npos) return false;
  }
  return true;
}

// Works in two passes, because no line can be padded before the widest cell of each column is
// known. The first row is the header.
std::vector<std::string> renderYarrowTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> rendered;
  std::vector<int> widths;
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    for (size_t c = 0; c < row.size(); ++c) {
      cells.push_back(renderYarrowInline(row[c]));
      // Measured after inline rendering, so markers that vanish and link targets that gain
      // brackets are counted as shown.
      int w = cellWidth(stripSGR(cells.back()));
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], w);
    }
    rendered.push_back(std::move(cells));
  }
  std::vector<std::string> out;
  for (size_t r = 0; r < rendered.size(); ++r) {
    std::string line;
    for (size_t c = 0; c < rendered[r].size(); ++c) {
      const std::string& cell = rendered[r][c];
      if (r == 0)
        line += std::string(kStyleBold) + cell + std::string(kStyleReset);
      else
        line += cell;
      if (c + 1 < rendered[r].size()) {
        // Two blanks separate the columns: with a widest cell of 5, a cell of 3 gets 5 + 2 - 3 = 4
        // blanks. The last column gets none.
        int pad = widths[c] + 2 - cellWidth(stripSGR(cell));
        if (pad > 0) line.append(static_cast<size_t>(pad), ' ');
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Copies plain characters and turns closed spans into styled text, calling itself for link labels
// and emphasised text. An opening mark without its closing one falls through to the bottom of the
// loop and is printed as it is.
std::string renderYarrowInline(std::string_view s) {
  std::string out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == '\\' && i + 1 < n && kMarkdownEscapable.find(s[i + 1]) != std::string_view::npos) {
      out.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    if (c == '`') {
      size_t close = s.find('`', i + 1);
      if (close != std::string_view::npos) {
        out += kStyleCyan;
        // Code is copied without a recursive call, so markers and backslashes inside it stay
        // visible.
        out += s.substr(i + 1, close - i - 1);
        out += kStyleReset;
        i = close + 1;
        continue;
      }
    }
    if (c == '[') {
      // "[doc](u)" comes out as "doc <u>"; the target stays readable because it is printed as
      // text.
      size_t mid = s.find("](", i + 1);
      size_t close = mid == std::string_view::npos ? mid : s.find(')', mid + 2);
      if (close != std::string_view::npos) {
        out += renderYarrowInline(s.substr(i + 1, mid - i - 1));
        out += kStyleGrey;
        out += " <";
        out += s.substr(mid + 2, close - mid - 2);
        out += ">";
        out += kStyleReset;
        i = close + 1;
        continue;
      }
    }
    bool spanned = false;
    for (const InlineMarker& m : kMarkdownInlineMarkers) {
      if (s.substr(i).starts_with(m.mark)) {
        size_t close = s.find(m.mark, i + m.mark.size());
        if (close != std::string_view::npos) {
          out += m.style;
          out += renderYarrowInline(s.substr(i + m.mark.size(), close - i - m.mark.size()));
          out += kStyleReset;
          i = close + m.mark.size();
          spanned = true;
        }
        // For "**a*" no closing "**" exists, so the first "*" is copied literally; the next round
        // starts at the second "*" and shows "a" in italics.
        break;  // the shorter markers are not tried here
      }
    }
    if (spanned) continue;
    size_t len = 1;
    char32_t cp = decodeRune(s, i, len);
    appendRune(out, cp);
    i += len;
  }
  return out;
}

// The order of the tests decides what a line is: fence, code, table, heading, list item, then
// plain text. A blank line falls through to plain text and yields an empty output line. A fence
// that is never closed makes all following lines code.
std::vector<std::string> renderYarrowBlocks(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool code = false;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& line = lines[i];
    // Tested before the code branch, or a closing fence would be printed as code. Fence lines
    // produce no output.
    if (isMarkdownFence(line)) {
      code = !code;
      ++i;
      continue;
    }
    if (code) {
      out.push_back(std::string(kStyleGrey) + "  " + line + std::string(kStyleReset));
      ++i;
      continue;
    }
    std::vector<std::string> cells;
    // A line with bars starts a table only when the next line is a rule with as many cells;
    // otherwise it is treated like other text.
    if (markdownTableRow(line, cells) && i + 1 < lines.size() && isMarkdownTableRule(lines[i + 1], cells.size())) {
      const size_t k = cells.size();
      std::vector<std::vector<std::string>> rows{cells};
      // Skips the header and the rule, which is not printed.
      size_t j = i + 2;
      // A row with another cell count ends the table and is looked at again as a line of its own.
      // It has already overwritten cells, which is why k was saved before.
      while (j < lines.size() && markdownTableRow(lines[j], cells) && cells.size() == k) {
        rows.push_back(cells);
        ++j;
      }
      for (std::string& l : renderYarrowTable(rows)) out.push_back(std::move(l));
      i = j;
      continue;
    }
    std::string text, prefix, rest;
    if (markdownHeadingText(line, text)) {
      out.push_back(std::string(kStyleHeading) + renderYarrowInline(text) + std::string(kStyleReset));
    } else if (markdownListItem(line, prefix, rest)) {
      out.push_back(prefix + renderYarrowInline(rest));
    } else {
      out.push_back(renderYarrowInline(line));
    }
    ++i;
  }
  return out;
}

// Line ends must be unified before the controls are stripped, since the stripper drops CR: "a\rb"
// would become "ab" instead of two lines.
std::string terminalSafeText(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified.push_back(text[i]);
    }
  }
  return stripTerminalControls(unified);
}

std::string renderYarrowMarkdown(std::string_view text) {
  std::string clean = terminalSafeText(text);
  std::vector<std::string> lines;
  size_t start = 0;
  // Text ending in LF yields a last empty line, and empty text yields one empty line, so the join
  // below reproduces the line ends of plain text.
  while (true) {
    size_t lf = clean.find('\n', start);
    lines.push_back(clean.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  std::string out;
  std::vector<std::string> rendered = renderYarrowBlocks(lines);
  for (size_t i = 0; i < rendered.size(); ++i) {
    if (i) out.push_back('\n');
    out += rendered[i];
  }
  return out;
}

// Judges one code point by itself. Two wide emoji tied by a joiner therefore count 2 + 0 + 2 = 4
// cells.
int runeCellWidth(char32_t cp) {
  if (cp == 0x200D || (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0xFE00 && cp <= 0xFE0F)) return 0;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
      (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE6F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F9FF) || (cp >= 0x1FA70 && cp <= 0x1FAFF))
    return 2;
  return 1;
}

// Escape sequences are counted like text: ESC[1m measures 4. Styled text has to go through
// stripSGR first.
int cellWidth(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t cp = decodeRune(s, i, len);
    // An invalid byte decodes as U+FFFD, which is one cell wide as well.
    w += runeCellWidth(cp);
    i += len;
  }
  return w;
}

// Text already n cells or wider comes back uncut. Pad before adding colour, because escapes would
// be counted as cells.
std::string padRight(std::string_view text, int n) {
  std::string out(text);
  int w = cellWidth(text);
  if (w < n) out.append(static_cast<size_t>(n - w), ' ');
  return out;
}

// Only sequences opened by "[" are followed to their final byte; after another character, just ESC
// and that character go. A lone ESC at the end is dropped.
std::string stripSGR(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b') {
      size_t len = 1;
      decodeRune(s, i, len);
      // Copies the source bytes rather than the decoded rune, so invalid bytes stay unchanged.
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    if (i + 1 >= s.size()) break;
    if (s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size()) {
        size_t len = 1;
        char32_t cp = decodeRune(s, j, len);
        j += len;
        if (cp >= 0x40 && cp <= 0x7E) break;
      }
      i = j;
      continue;
    }
    size_t len = 1;
    decodeRune(s, i + 1, len);
    i += 1 + len;
  }
  return out;
}

}  // namespace tv::cli
