#include "agent/input_box.h"

#include <optional>
#include <vector>

#include "agent/terminal_text.h"
#include "base/text.h"

namespace tv::agent {

namespace {

// A frame's side ("│"), which earlier releases drew around the box's rows.
std::string_view inputBoxInner(std::string_view row) {
  row = trimSpace(row);
  constexpr std::string_view side = "│";
  if (row.starts_with(side)) row.remove_prefix(side.size());
  if (row.ends_with(side)) row.remove_suffix(side.size());
  return trimSpace(row);
}

// A row of box drawing only, the box's frame above or below its text: a
// horizontal rule ("────"), with corners where the box has them.
bool inputBoxRule(std::string_view row) {
  row = trimSpace(row);
  size_t runes = 0;
  for (size_t i = 0; i < row.size();) {
    size_t len = 0;
    const char32_t cp = decodeRune(row, i, len);
    i += len;
    const bool frame = cp == U'─' || cp == U'━' || cp == U'╭' || cp == U'╮' || cp == U'╰' || cp == U'╯' ||
                       cp == U'┌' || cp == U'┐' || cp == U'└' || cp == U'┘';
    if (!frame) return false;
    ++runes;
  }
  return runes >= 8;
}

// What follows the sign that leads the row, trimmed; none when no sign does.
std::optional<std::string_view> afterInputSign(std::string_view row, const InputBox& box) {
  const std::string_view inner = inputBoxInner(row);
  for (const std::string& sign : box.signs) {
    if (!inner.starts_with(sign)) continue;
    const std::string_view rest = inner.substr(sign.size());
    // The sign alone, or followed by a blank (Claude Code's is a no-break
    // space): ">>" or "›x" is some other text.
    size_t len = 0;
    if (!rest.empty() && !isSpaceRune(decodeRune(rest, 0, len))) continue;
    return trimSpace(rest);
  }
  return std::nullopt;
}

}  // namespace

InputBoxReading ReadInputBox(std::string_view screen, const InputBox& box) {
  InputBoxReading out;
  if (!box.readable()) return out;
  const std::vector<std::string_view> rows = split(screen, "\n");
  for (size_t i = rows.size(); i-- > 1;) {
    const std::optional<std::string_view> first = afterInputSign(rows[i], box);
    if (!first || !inputBoxRule(rows[i - 1])) continue;
    std::string text(*first);
    // The rows under it belong to the box only where its lower rule closes
    // them: else they are whatever the agent draws below (its hints).
    size_t end = i + 1;
    while (end < rows.size() && !inputBoxRule(rows[end])) ++end;
    for (size_t j = i + 1; end < rows.size() && j < end; ++j) {
      const std::string_view more = inputBoxInner(rows[j]);
      if (more.empty()) continue;
      if (!text.empty()) text += '\n';
      text += more;
    }
    bool placeholder = false;
    for (const std::string& p : box.placeholders) placeholder = placeholder || text == p;
    out.state = text.empty() || placeholder ? InputBoxReading::State::kEmpty : InputBoxReading::State::kHoldsText;
    if (out.holdsText()) out.text = std::move(text);
    return out;
  }
  return out;
}

InputBoxReading InputBoxOn(std::string_view raw, const Profile& p, int cols, int rows) {
  if (!p.Input.readable() || cols <= 0 || rows <= 0) return {};
  return ReadInputBox(renderFinalScreen(raw, cols, rows), p.Input);
}

}  // namespace tv::agent
