/*
 * Decodes input bytes into code points and edits one line with them. readLine takes each code
 * point from readRune and acts on it; readEsc, handleEsc and readPaste read on from the same
 * stream. After an edit, filterPalette or closePalette brings rows_ in line with buffer_, and
 * redraw replaces the frame, using frame_rows_ to know how much to erase. Undecoded bytes and a
 * read failure outlive a readLine call, while the line, cursor and palette start empty.
 */
#include "cli/line_edit.h"

#include <fmt/format.h>

#include "base/text.h"
#include "cli/yarrow_markdown.h"

namespace tv::cli {

const Error ErrInputEnded = Error::sentinel("EOF");

namespace {

constexpr size_t kLineEditReadBuffer = 4096;

// Sequence length by lead byte. A stray continuation byte or a lead of 0xF8 and above counts as 1,
// so readRune doesn't wait for bytes that belong to no sequence.
size_t utf8Length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string_view trimLineEdit(std::string_view s) { return trimSpace(s); }

// Splits at single blanks into at most `max` parts, as the palette reads a line.
std::vector<std::string> splitLineEdit(std::string_view s, size_t max) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Leaves the last part uncut: "/a b c d" with max 3 gives "/a", "b", "c d". A trailing blank
  // gives an empty last part, so "/a " has two parts.
  while (parts.size() + 1 < max) {
    size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, sp - start));
    start = sp + 1;
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

}  // namespace

LineEditor::LineEditor(ByteReadFn read, FrameWriteFn write, WidthFn width, std::string prompt)
    : read_(std::move(read)), write_(std::move(write)), width_fn_(std::move(width)), prompt_(std::move(prompt)) {}

Result<char32_t> LineEditor::readRune() {
  if (have_back_) {
    have_back_ = false;
    return back_;
  }
  auto fill = [&]() -> Error {
    if (!sticky_.ok()) return sticky_;
    char buf[kLineEditReadBuffer];
    auto got = read_(buf, sizeof buf);
    if (!got) sticky_ = got.error();
    else if (*got == 0) sticky_ = ErrInputEnded;
    else {
      // Drops the decoded bytes before appending, so in_ doesn't grow with all the input of a
      // session.
      if (in_pos_ > 0) {
        in_.erase(0, in_pos_);
        in_pos_ = 0;
      }
      in_.append(buf, *got);
      return Error();
    }
    return sticky_;
  };
  if (in_pos_ >= in_.size()) {
    if (Error e = fill(); !e.ok()) return fail(e);
  }
  const size_t need = utf8Length(static_cast<unsigned char>(in_[in_pos_]));
  // Completes a character split across two reads. If the input ends inside it, the bytes at hand
  // are decoded as they are, and sticky_ reports the failure once in_ is used up.
  while (in_.size() - in_pos_ < need && fill().ok()) {
  }
  size_t len = 1;
  char32_t cp = decodeRune(std::string_view(in_).substr(in_pos_), 0, len);
  in_pos_ += len;
  return cp;
}

// Holds one code point only; a second call before the next readRune would overwrite the first.
void LineEditor::unread(char32_t cp) {
  have_back_ = true;
  back_ = cp;
}

std::string LineEditor::bufferText() const {
  std::string s;
  for (char32_t c : buffer_) appendRune(s, c);
  return s;
}

LineResult LineEditor::readLine() {
  buffer_.clear();
  cursor_ = 0;
  rows_.clear();
  selected_ = 0;
  frame_rows_ = 0;
  armed_ = false;
  notice_.clear();
  // Read once per line, so a resized console counts from the next readLine.
  width_ = width_fn_ ? width_fn_() : 0;
  redraw();
  while (true) {
    auto r = readRune();
    if (!r) {
      read_err_ = r.error();
      finishLine();
      return {"", LineEnd::kEnd};
    }
    const char32_t c = *r;
    // Any other key disarms, so the two presses of Ctrl-C must follow each other directly.
    if (c != 0x03) {
      armed_ = false;
      notice_.clear();
    }
    switch (c) {
      case 0x03:
        // Clearing a typed line doesn't arm: from "abc", the first press clears, the second arms
        // and the third quits.
        if (!buffer_.empty()) {
          buffer_.clear();
          cursor_ = 0;
          closePalette();
        } else if (armed_) {
          finishLine();
          return {"", LineEnd::kQuit};
        } else {
          armed_ = true;
          notice_ = std::string(kArmedNotice);
        }
        redraw();
        break;
      case 0x04:
        if (buffer_.empty()) {
          finishLine();
          return {"", LineEnd::kEnd};
        }
        break;
      case 0x08:
      case 0x7F:
        if (cursor_ > 0) {
          buffer_.erase(buffer_.begin() + static_cast<long>(cursor_) - 1);
          --cursor_;
        }
        filterPalette();
        redraw();
        break;
      case 0x09:
        if (!rows_.empty()) acceptSuggestion();
        break;
      case 0x0A:
      case 0x0D:
        // With the palette open, Enter completes the selected row first; it submits only when the
        // text already names a command or one of its listed arguments.
        if (!rows_.empty() && !typedExactMatch()) {
          acceptSuggestion();
          break;
        }
        finishLine();
        return {std::string(trimLineEdit(bufferText())), LineEnd::kLine};
      case 0x1B:
        readEsc();
        break;
      default:
        if (c < 0x20) break;
        buffer_.insert(buffer_.begin() + static_cast<long>(cursor_), c);
        ++cursor_;
        filterPalette();
        redraw();
    }
  }
}

void LineEditor::readEsc() {
  auto next = readRune();
  // The failure needn't be passed on: sticky_ repeats it to the next readRune in readLine.
  if (!next) return;
  if (*next == '[' || *next == 'O') {
    std::string params;
    // The introducer and at most 15 parameter characters before a final.
    while (params.size() + 1 < 17) {
      auto p = readRune();
      if (!p) return;
      const char32_t c = *p;
      // A letter or '~' ends the sequence: ESC [ 2 0 0 ~ arrives in handleEsc as params "200" and
      // final '~'.
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~') {
        handleEsc(params, c);
        return;
      }
      appendRune(params, c);
    }
    return;
  }
  if (!rows_.empty()) {
    closePalette();
    redraw();
  }
}

void LineEditor::handleEsc(const std::string& params, char32_t final) {
  const size_t n = rows_.size();
  switch (final) {
    case 'A':
      if (n > 0) {
        // Adds n before taking 1 away because the index is unsigned: with 3 rows, 0 goes to 2.
        selected_ = (selected_ + n - 1) % n;
        redraw();
      }
      break;
    case 'B':
      if (n > 0) {
        selected_ = (selected_ + 1) % n;
        redraw();
      }
      break;
    case 'C':
      if (cursor_ < buffer_.size()) ++cursor_;
      redraw();
      break;
    case 'D':
      if (cursor_ > 0) --cursor_;
      redraw();
      break;
    case 'F':
      cursor_ = buffer_.size();
      redraw();
      break;
    case 'H':
      cursor_ = 0;
      redraw();
      break;
    case '~':
      if (params == "200") readPaste();
      break;
    default:
      break;
  }
}

// Runs after an ESC inside a paste and matches the rest of the end mark. A failed read counts as
// the end too, so readPaste still inserts what it has collected.
bool LineEditor::readPasteEnd() {
  static constexpr char32_t kEnd[] = {'[', '2', '0', '1', '~'};
  for (char32_t want : kEnd) {
    auto r = readRune();
    if (!r) return true;
    if (*r != want) return false;
  }
  return true;
}

// Collects the whole paste before touching buffer_, so a pasted tab or line break triggers no key
// action and the frame is drawn once.
void LineEditor::readPaste() {
  std::vector<char32_t> got;
  while (true) {
    auto r = readRune();
    if (!r) break;
    const char32_t c = *r;
    if (c == 0x1B) {
      if (readPasteEnd()) break;
      continue;
    }
    if (c == '\r') {
      got.push_back('\n');
      // Turns "\r\n" into a single '\n'. Another code point goes back to the stream, as it may be
      // the ESC that opens the end mark.
      auto after = readRune();
      if (!after) break;
      if (*after != '\n') unread(*after);
      continue;
    }
    if (c == '\n') {
      got.push_back(c);
      continue;
    }
    if (c < 0x20) continue;
    got.push_back(c);
  }
  buffer_.insert(buffer_.begin() + static_cast<long>(cursor_), got.begin(), got.end());
  cursor_ += got.size();
  filterPalette();
  redraw();
}

void LineEditor::acceptSuggestion() {
  if (selected_ >= rows_.size()) return;
  // The blank makes filterPalette see one more part: "/x " looks up the arguments of "/x", while
  // "/x y " has three parts and closes the palette.
  std::string text = rows_[selected_].insert + " ";
  buffer_.clear();
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    buffer_.push_back(decodeRune(text, i, len));
    i += len;
  }
  cursor_ = buffer_.size();
  filterPalette();
  redraw();
}

bool LineEditor::typedExactMatch() const {
  const std::string t(trimLineEdit(bufferText()));
  if (!canonicalCommand(t).empty()) return true;
  // A limit of 3 lets a further word show up as a third part, so "/x y z" is no match.
  std::vector<std::string> parts = splitLineEdit(t, 3);
  if (parts.size() != 2) return false;
  const std::string name = canonicalCommand(parts[0]);
  if (name.empty()) return false;
  for (const PaletteRow& row : findArgs(name, ""))
    if (row.label == parts[1]) return true;
  return false;
}

void LineEditor::closePalette() {
  rows_.clear();
  selected_ = 0;
}

void LineEditor::filterPalette() {
  const std::string text = bufferText();
  if (!text.starts_with('/')) {
    closePalette();
    return;
  }
  // Remembers the selection by label, since an index would point to another row once the list
  // changes. If the label is gone, the first row is selected.
  std::string remembered;
  if (selected_ < rows_.size()) remembered = rows_[selected_].label;
  std::vector<std::string> parts = splitLineEdit(text, 3);
  if (parts.size() == 1) {
    rows_ = findCommands(text);
  } else if (parts.size() == 2 && !canonicalCommand(parts[0]).empty()) {
    rows_ = findArgs(canonicalCommand(parts[0]), parts[1]);
  } else {
    closePalette();
    return;
  }
  selected_ = 0;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (!remembered.empty() && rows_[i].label == remembered) {
      selected_ = i;
      break;
    }
}

// Expects the cursor on the input row, where redraw leaves it. With frame_rows_ 2 it clears that
// row and the two below, then moves up 2.
void LineEditor::clearOldFrame(std::string& frame) {
  frame += "\r\x1b[K";
  for (int i = 0; i < frame_rows_; ++i) frame += "\r\n\x1b[K";
  if (frame_rows_ > 0) frame += fmt::format("\x1b[{}A", frame_rows_);
}

LineEditor::Window LineEditor::inputWindow() const {
  const int P = cellWidth(prompt_);
  std::vector<std::string> chars;
  std::vector<int> widths;
  for (char32_t c : buffer_) {
    std::string s;
    // Shows a pasted line break as a blank to keep the input on one row; buffer_ keeps the break.
    appendRune(s, c == '\n' ? U' ' : c);
    widths.push_back(cellWidth(s));
    chars.push_back(std::move(s));
  }
  auto span = [&](size_t from, size_t to) {
    int w = 0;
    for (size_t i = from; i < to; ++i) w += widths[i];
    return w;
  };
  auto join = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += chars[i];
    return s;
  };
  const size_t n = chars.size();
  Window w;
  if (width_ < 1) {
    w.visible = prompt_ + join(0, n);
    w.column = P + span(0, cursor_);
    return w;
  }
  const int A = width_ - P;
  if (A <= 4) {
    w.visible = prompt_;
    w.column = P;
    return w;
  }
  // Keeps one column free for the cursor behind the last character.
  if (span(0, n) <= A - 1) {
    w.visible = prompt_ + join(0, n);
    w.column = P + span(0, cursor_);
    return w;
  }
  // Moves the start right until the text before the cursor fits in A - 3 columns, which leaves
  // room for two marks and the cursor. With A = 20 and 30 narrow characters, a cursor at the end
  // gives s = 13 and column P + 18; a cursor at 5 gives s = 0 and e = 17 with a mark on the right.
  size_t s = 0;
  while (s < cursor_ && span(s, cursor_) > A - 3) ++s;
  const int L = std::max(A - 3, 1);
  size_t e = s;
  int used = 0;
  while (e < n && used + widths[e] <= L) used += widths[e++];
  w.visible = prompt_;
  if (s > 0) w.visible += "…";
  w.visible += join(s, e);
  if (e < n) w.visible += "…";
  w.column = P + (s > 0 ? 1 : 0) + span(s, cursor_);
  return w;
}

void LineEditor::redraw() {
  std::string frame;
  clearOldFrame(frame);
  Window win = inputWindow();
  frame += win.visible;
  int n = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    frame += "\r\n" + rows_[i].render(i == selected_);
    ++n;
  }
  if (!notice_.empty()) {
    frame += "\r\n" + std::string(kStyleGrey) + notice_ + std::string(kStyleReset);
    ++n;
  }
  // Returns from the last extra row to the input row, where the next clearOldFrame starts.
  if (n > 0) frame += fmt::format("\x1b[{}A", n);
  frame += fmt::format("\r\x1b[{}C", win.column);
  frame_rows_ = n;
  write_(frame);
}

// Replaces the frame with the full line, unscrolled and with its real line breaks, and without
// palette or notice. frame_rows_ goes to 0 because no rows are left below to erase.
void LineEditor::finishLine() {
  std::string frame;
  clearOldFrame(frame);
  frame += prompt_;
  for (char32_t c : buffer_) {
    if (c == '\n')
      frame += "\r\n";
    else
      appendRune(frame, c);
  }
  frame_rows_ = 0;
  frame += "\r\n";
  write_(frame);
}

}  // namespace tv::cli
