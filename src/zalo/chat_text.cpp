/*
 * Turns Markdown text into plain text one line at a time. normalizeZaloMarkdown splits the text,
 * copies lines between code fences as they stand, and sends other lines through block steps
 * (heading, quote, list, table row) and then inline steps (links, code, emphasis, escapes). Each
 * step takes a line and returns the rewritten line, or the line unchanged when its pattern does
 * not match, so the steps can be chained. The only state carried from line to line is whether a
 * fence is open, so emphasis or a link split over two lines is not recognised.
 */
#include "zalo/chat_text.h"

#include <utf8proc.h>

#include <vector>

#include "base/text.h"
#include "kb/paths.h"

namespace tv::zalo {
namespace {

// A backslash is dropped only before one of these; the backslash itself is among them.
constexpr std::string_view kEscapable = "\\`*_{}[]()#+-.!>|~";

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlankOrTab(s[i])) ++i;
  return s.substr(i);
}

std::string_view trimPipes(std::string_view s) {
  while (!s.empty() && s.front() == '|') s.remove_prefix(1);
  while (!s.empty() && s.back() == '|') s.remove_suffix(1);
  return s;
}

// Keeps empty pieces, so n separators give n + 1 views and empty input gives one empty view; blank
// lines of a message survive this way. The views point into `s`, which must outlive them.
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// An odd number of backslashes directly before pos.
bool escapedAt(std::string_view s, size_t pos) {
  size_t n = 0;
  while (pos > n && s[pos - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

// Goes by Unicode category, so digits of other scripts and signs such as "²" count as well as 0-9.
bool isNumberRune(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isWordRune(char32_t cp) { return kb::isLetterRune(cp) || isNumberRune(cp); }

std::optional<char32_t> runeAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) return std::nullopt;
  size_t len = 0;
  return decodeRune(s, pos, len);
}

// The code point ending just before pos: the longest valid sequence that
// ends there, else the single byte before pos.
std::optional<char32_t> runeBefore(std::string_view s, size_t pos) {
  if (pos == 0 || pos > s.size()) return std::nullopt;
  // Tries starts two to four bytes back and accepts a decode only when it consumes exactly the
  // bytes up to `pos`. Plain ASCII matches none of these and falls through to the single byte
  // below.
  for (size_t back = 2; back <= 4 && back <= pos; ++back) {
    size_t start = pos - back;
    size_t len = 0;
    char32_t cp = decodeRune(s, start, len);
    if (len == back && !(cp == kRuneError && len == 1)) return cp;
  }
  size_t len = 0;
  return decodeRune(s, pos - 1, len);
}

}  // namespace

bool isZaloSpaceAt(std::string_view s, size_t pos) {
  auto cp = runeAt(s, pos);
  return cp && isSpaceRune(*cp);
}

bool isZaloSpaceBefore(std::string_view s, size_t pos) {
  auto cp = runeBefore(s, pos);
  return cp && isSpaceRune(*cp);
}

bool isZaloWordAt(std::string_view s, size_t pos) {
  auto cp = runeAt(s, pos);
  return cp && isWordRune(*cp);
}

bool isZaloWordBefore(std::string_view s, size_t pos) {
  auto cp = runeBefore(s, pos);
  return cp && isWordRune(*cp);
}

bool isZaloCodeFence(std::string_view line) {
  std::string_view t = trimSpace(line);
  return t.starts_with("```") || t.starts_with("~~~");
}

// Blanks between the marks are allowed, so "- - -" counts three and is a rule, while "--" is not.
bool isZaloHorizontalRule(std::string_view line) {
  std::string_view t = trimSpace(line);
  int marks = 0;
  for (char c : t) {
    if (c == '*' || c == '-' || c == '_')
      ++marks;
    else if (!isBlankOrTab(c))
      return false;
  }
  return marks >= 3;
}

// The line under a table's header: at least two cells, each of three or more dashes once the
// alignment colons are gone. "|:---|---:|" passes; "|---|" has one cell and does not.
bool isZaloTableRule(std::string_view line) {
  std::string_view t = trimSpace(line);
  if (t.empty() || t.front() != '|' || t.back() != '|') return false;
  std::vector<std::string_view> cells = splitAt(trimPipes(t), '|');
  if (cells.size() < 2) return false;
  for (std::string_view cell : cells) {
    cell = trimSpace(cell);
    while (!cell.empty() && cell.front() == ':') cell.remove_prefix(1);
    while (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
    if (cell.size() < 3 || cell.find_first_not_of('-') != std::string_view::npos) return false;
  }
  return true;
}

std::string stripZaloHeading(std::string_view line) {
  std::string_view rest = trimBlanks(line);
  size_t hashes = 0;
  while (hashes < rest.size() && hashes < 6 && rest[hashes] == '#') ++hashes;
  // A blank must follow the hashes, so "#tag" stays. With seven hashes the count stops at six, the
  // next character is another hash, and the line stays too.
  if (hashes == 0 || hashes >= rest.size() || !isBlankOrTab(rest[hashes])) return std::string(line);
  std::string_view title = trimSpace(rest.substr(hashes));
  if (title.ends_with('#')) {
    while (!title.empty() && title.back() == '#') title.remove_suffix(1);
    title = trimSpace(title);
  }
  return std::string(title);
}

// Removes one quote level and at most one space after it, so ">> a" gives "> a" and deeper
// indentation remains for the list step.
std::string stripZaloBlockQuote(std::string_view line) {
  std::string_view rest = trimBlanks(line);
  if (!rest.starts_with('>')) return std::string(line);
  rest.remove_prefix(1);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return std::string(rest);
}

// Keeps the indent and rewrites the marker: "  - x" becomes "  • x" and "12) x" becomes "12. x".
// The blank required after the marker keeps "**bold**" and "3.14" from being taken for list items.
std::string normalizeZaloList(std::string_view line) {
  std::string_view rest = trimBlanks(line);
  std::string_view indent = line.substr(0, line.size() - rest.size());
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '+' || rest[0] == '*') && isBlankOrTab(rest[1]))
    return std::string(indent) + "• " + std::string(trimBlanks(rest.substr(1)));
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits >= 1 && digits <= 9 && digits + 1 < rest.size() && (rest[digits] == '.' || rest[digits] == ')') &&
      isBlankOrTab(rest[digits + 1]))
    return std::string(indent) + std::string(rest.substr(0, digits)) + ". " +
           std::string(trimBlanks(rest.substr(digits + 1)));
  return std::string(line);
}

std::string normalizeZaloTableRow(std::string_view line) {
  std::string_view t = trimSpace(line);
  if (t.empty() || t.front() != '|' || t.back() != '|') return std::string(line);
  std::string out;
  // A flag rather than a test for empty output, since the first cell may itself be empty: "|  | b
  // |" must give " | b".
  bool first = true;
  for (std::string_view cell : splitAt(trimPipes(t), '|')) {
    if (!first) out += " | ";
    first = false;
    out += trimSpace(cell);
  }
  return out;
}

// Rewrites "[text](address)" and "![text](address)" as "text (address)", or just "text" when the
// address is empty. Where no complete link starts, one character is copied and the scan moves on,
// so a stray bracket does not hide a later link.
std::string replaceZaloLinks(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t open;
    if (line[i] == '!' && i + 1 < line.size() && line[i + 1] == '[')
      open = i + 1;
    else if (line[i] == '[')
      open = i;
    else {
      out += line[i++];
      continue;
    }
    size_t close = escapedAt(line, open) ? std::string_view::npos : line.find(']', open + 1);
    if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != '(') {
      out += line[i++];
      continue;
    }
    size_t end = std::string_view::npos;
    // Counts nested parentheses so that an address may contain them: in "[a](b(c))" the first ")"
    // only lowers the depth to 0 and the second ends the address.
    int depth = 0;
    for (size_t j = close + 2; j < line.size(); ++j) {
      if (escapedAt(line, j)) continue;
      if (line[j] == '(') {
        ++depth;
      } else if (line[j] == ')') {
        if (depth == 0) {
          end = j;
          break;
        }
        --depth;
      }
    }
    if (end == std::string_view::npos) {
      out += line[i++];
      continue;
    }
    out += line.substr(open + 1, close - open - 1);
    std::string_view address = trimSpace(line.substr(close + 2, end - close - 2));
    if (!address.empty()) {
      out += " (";
      out += address;
      out += ')';
    }
    i = end + 1;
  }
  return out;
}

// Drops a pair of backticks and keeps what is between them. A backtick that is escaped or has no
// partner is copied as text.
std::string stripZaloInlineCode(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '`' && !escapedAt(line, i)) {
      size_t next = line.find('`', i + 1);
      if (next != std::string_view::npos) {
        out += line.substr(i + 1, next - i - 1);
        i = next + 1;
        continue;
      }
    }
    out += line[i++];
  }
  return out;
}

// An opening marker needs a non-space right after it, so the star in "2 * 3" opens nothing. An
// underscore between two word characters is refused as well, which keeps "snake_case_name" whole;
// validZaloMarkerClose mirrors both rules.
bool validZaloMarkerOpen(std::string_view line, size_t pos, std::string_view marker) {
  size_t after = pos + marker.size();
  if (after >= line.size() || isZaloSpaceAt(line, after)) return false;
  if (marker.starts_with('_') && isZaloWordBefore(line, pos)) return !isZaloWordAt(line, after);
  return true;
}

bool validZaloMarkerClose(std::string_view line, size_t pos, std::string_view marker) {
  if (pos == 0 || isZaloSpaceBefore(line, pos)) return false;
  size_t after = pos + marker.size();
  if (marker.starts_with('_') && after < line.size() && isZaloWordBefore(line, pos))
    return !isZaloWordAt(line, after);
  return true;
}

// Returns the byte offsets of the first opening marker that has a valid closing one, or nothing.
// The closing search begins past the opening marker, so the two never overlap.
std::optional<std::pair<size_t, size_t>> pairedZaloMarker(std::string_view line, std::string_view marker) {
  size_t start = 0;
  for (;;) {
    size_t open = line.find(marker, start);
    if (open == std::string_view::npos) return std::nullopt;
    if (!escapedAt(line, open) && validZaloMarkerOpen(line, open, marker)) {
      size_t from = open + marker.size();
      for (;;) {
        size_t close = line.find(marker, from);
        if (close == std::string_view::npos) break;
        if (!escapedAt(line, close) && validZaloMarkerClose(line, close, marker))
          return std::pair{open, close};
        from = close + marker.size();
      }
    }
    // Advances by one byte, not by the marker's length, so that a two-character marker starting at
    // the next byte of a longer run is tried too.
    start = open + 1;
  }
}

std::string stripZaloEmphasis(std::string_view text) {
  std::string line(text);
  for (std::string_view marker : {"**", "__", "~~", "*", "_"}) {
    // Each round removes two markers, so the loop ends. In "**a *b***" the double-star pass leaves
    // "a *b*" and the single-star pass then gives "a b".
    while (auto pair = pairedZaloMarker(line, marker)) {
      auto [open, close] = *pair;
      // The closing marker goes first; erasing the opening one first would shift the offset in
      // `close`.
      line.erase(close, marker.size());
      line.erase(open, marker.size());
    }
  }
  return line;
}

std::string unescapeZaloMarkdown(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && kEscapable.find(line[i + 1]) != std::string_view::npos) continue;
    out += line[i];
  }
  return out;
}

// Unescaping must come last: the earlier steps recognise an escaped marker by its backslash, and
// without it "\*a\*" would lose its stars as emphasis.
std::string normalizeZaloInline(std::string_view line) {
  return unescapeZaloMarkdown(stripZaloEmphasis(stripZaloInlineCode(replaceZaloLinks(line))));
}

std::string normalizeZaloMarkdown(std::string_view text) {
  std::string out;
  bool fence = false;
  bool first = true;
  auto keep = [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    out += line;
  };
  for (std::string_view line : splitAt(text, '\n')) {
    if (isZaloCodeFence(line)) {
      fence = !fence;
      continue;
    }
    // Tested before the other cases so that code lines keep their indentation and markers. If a
    // fence is never closed, the rest of the text is kept this way.
    if (fence) {
      keep(line);
    } else if (isZaloTableRule(line)) {
      // The table's rule line vanishes entirely, whereas a horizontal rule leaves an empty line.
      continue;
    } else if (isZaloHorizontalRule(line)) {
      // Has to be decided before the list step, which would turn "- - -" into a bullet.
      keep("");
    } else {
      // The innermost call runs first. The quote mark must go before the list step can see the
      // marker behind it: "> - **a**" becomes "- **a**", then "• **a**", then "• a".
      keep(normalizeZaloInline(
          normalizeZaloTableRow(normalizeZaloList(stripZaloBlockQuote(stripZaloHeading(line))))));
    }
  }
  return std::string(trimSpace(out));
}

}  // namespace tv::zalo
