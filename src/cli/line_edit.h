// The chat client's own line editor over a console in raw mode: it echoes and
// edits one line, shows the slash-command palette under it, takes bracketed
// pastes whole (line breaks kept in the line, never entering it), asks for a
// second Ctrl-C before quitting and keeps the input on one row, scrolled
// sideways between "…" marks. Each change is drawn as one frame in one write.
// A state machine over the input's bytes: the input is a read function, the
// output a write function, so it runs the same over a console and in tests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/yarrow_palette.h"

namespace tv::cli {

// The end of the input (a read of zero bytes).
extern const Error ErrInputEnded;

// Reads up to `cap` bytes into `buf`; 0 bytes means the input ended. An
// error is a read failure.
using ByteReadFn = std::function<Result<size_t>(char* buf, size_t cap)>;
using FrameWriteFn = std::function<void(std::string_view frame)>;
// Console columns; 0 when unknown.
using WidthFn = std::function<int()>;

inline constexpr std::string_view kArmedNotice = "bấm Ctrl-C lần nữa để thoát, hoặc Ctrl-D";

enum class LineEnd { kLine = 0, kEnd = 1, kQuit = 2 };

struct LineResult {
  std::string text;
  LineEnd end = LineEnd::kLine;
};

class LineEditor {
 public:
  LineEditor(ByteReadFn read, FrameWriteFn write, WidthFn width, std::string prompt = "› ");

  LineResult readLine();
  // The read failure that ended the editor (ErrInputEnded at end of input).
  const Error& readErr() const { return read_err_; }

  // What the current frame shows of the input and the cursor's column.
  struct Window {
    std::string visible;
    int column = 0;
  };
  Window inputWindow() const;

 private:
  Result<char32_t> readRune();
  void unread(char32_t cp);
  void readEsc();
  void handleEsc(const std::string& params, char32_t final);
  void readPaste();
  bool readPasteEnd();
  void acceptSuggestion();
  bool typedExactMatch() const;
  void filterPalette();
  void closePalette();
  void redraw();
  void clearOldFrame(std::string& frame);
  void finishLine();
  std::string bufferText() const;

  ByteReadFn read_;
  FrameWriteFn write_;
  WidthFn width_fn_;
  std::string prompt_;

  std::string in_;  // bytes read and not yet decoded
  size_t in_pos_ = 0;
  bool have_back_ = false;
  char32_t back_ = 0;
  Error sticky_;  // a read failure repeats for every later read

  std::vector<char32_t> buffer_;
  size_t cursor_ = 0;
  std::vector<PaletteRow> rows_;
  size_t selected_ = 0;
  int frame_rows_ = 0;
  int width_ = 0;
  bool armed_ = false;
  std::string notice_;
  Error read_err_;
};

}  // namespace tv::cli
