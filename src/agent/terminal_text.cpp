#include "agent/terminal_text.h"

#include <utility>
#include <vector>

#include <vterm.h>

#include "base/check.h"
#include "base/text.h"

namespace tv::agent {

namespace {

// One screen row as UTF-8 without its trailing blanks. Empty cells and the
// right half of a wide character give nothing but a space for the former.
std::string rowText(const VTermScreenCell* cells, int cols) {
  std::string out;
  for (int c = 0; c < cols; ++c) {
    const VTermScreenCell& cell = cells[c];
    if (cell.chars[0] == 0) {
      out += ' ';
      continue;
    }
    if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) appendRune(out, cell.chars[i]);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

struct TerminalText::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  int cols = 0;
  int rows = 0;
  // Rows of the screen, from the top, already handed out.
  int emitted = 0;
  std::string ready;
  // Blank rows handed out but not yet written: they go out before the next
  // row with text, and a text that ends on them drops them.
  int blanks = 0;
  bool finished = false;

  void emit(const std::string& row) {
    if (row.empty()) {
      ++blanks;
      return;
    }
    ready.append(static_cast<size_t>(blanks), '\n');
    blanks = 0;
    ready += row;
    ready += '\n';
  }

  static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    // The top row leaves the screen: once handed out it is only forgotten.
    if (self->emitted > 0) {
      --self->emitted;
    } else {
      self->emit(rowText(cells, cols));
    }
    return 1;
  }

  std::string screenRow(int row) const {
    std::vector<VTermScreenCell> cells(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) vterm_screen_get_cell(screen, VTermPos{row, c}, &cells[static_cast<size_t>(c)]);
    return rowText(cells.data(), cols);
  }

  int cursorRow() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    return pos.row;
  }
};

TerminalText::TerminalText(int cols, int rows) : impl_(std::make_unique<Impl>()) {
  TV_CHECK(cols > 0 && rows > 0);
  impl_->cols = cols;
  impl_->rows = rows;
  impl_->vt = vterm_new(rows, cols);
  TV_CHECK(impl_->vt != nullptr);
  vterm_set_utf8(impl_->vt, 1);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.sb_pushline = &Impl::pushLine;
    return cb;
  }();
  vterm_screen_set_callbacks(impl_->screen, &callbacks, impl_.get());
  // Without an alternate screen a full-screen program draws on the one
  // screen, so what it showed scrolls into the text instead of vanishing
  // when it leaves.
  vterm_screen_enable_altscreen(impl_->screen, 0);
  vterm_screen_reset(impl_->screen, 1);
}

TerminalText::~TerminalText() {
  if (impl_ && impl_->vt) vterm_free(impl_->vt);
}

std::string TerminalText::write(std::string_view bytes) {
  Impl& s = *impl_;
  if (s.finished) return "";
  if (!bytes.empty()) vterm_input_write(s.vt, bytes.data(), bytes.size());
  for (int cursor = s.cursorRow(); s.emitted < cursor; ++s.emitted) s.emit(s.screenRow(s.emitted));
  return std::exchange(s.ready, std::string());
}

std::string TerminalText::finish() {
  Impl& s = *impl_;
  if (s.finished) return "";
  std::string out = write("");
  s.finished = true;
  for (; s.emitted < s.rows; ++s.emitted) s.emit(s.screenRow(s.emitted));
  return out + std::exchange(s.ready, std::string());
}

std::string renderTerminalText(std::string_view raw) {
  TerminalText t;
  std::string out = t.write(raw);
  return out + t.finish();
}

namespace {

struct FinalScreen {
  std::vector<std::string> rows;
  static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
    static_cast<FinalScreen*>(user)->rows.push_back(rowText(cells, cols));
    return 1;
  }
};

}  // namespace

std::string renderFinalScreen(std::string_view raw, int cols, int rows) {
  TV_CHECK(cols > 0 && rows > 0);
  VTerm* vt = vterm_new(rows, cols);
  TV_CHECK(vt != nullptr);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  FinalScreen out;
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.sb_pushline = &FinalScreen::pushLine;
    return cb;
  }();
  vterm_screen_set_callbacks(screen, &callbacks, &out);
  vterm_screen_enable_altscreen(screen, 0);
  vterm_screen_reset(screen, 1);
  if (!raw.empty()) vterm_input_write(vt, raw.data(), raw.size());
  std::vector<VTermScreenCell> cells(static_cast<size_t>(cols));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) vterm_screen_get_cell(screen, VTermPos{r, c}, &cells[static_cast<size_t>(c)]);
    out.rows.push_back(rowText(cells.data(), cols));
  }
  vterm_free(vt);
  while (!out.rows.empty() && out.rows.back().empty()) out.rows.pop_back();
  std::string text;
  for (const auto& r : out.rows) {
    text += r;
    text += '\n';
  }
  return text;
}

}  // namespace tv::agent
