// An agent's raw terminal output read back as text, the way a terminal
// would show it: a terminal emulator (libvterm) replays the bytes, so cursor
// moves and column jumps become spaces and line breaks instead of vanishing
// with their escape sequences. For people reading a transcript; screen
// matching keeps to NormalizeForMatch.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tv::agent {

class TerminalText {
 public:
  // Wide enough that a session resized by a viewer rarely wraps; the height
  // is the agents' own.
  static constexpr int kCols = 256;
  static constexpr int kRows = 32;

  TerminalText(int cols = kCols, int rows = kRows);
  ~TerminalText();
  TerminalText(const TerminalText&) = delete;
  TerminalText& operator=(const TerminalText&) = delete;

  // Feeds output and returns the lines that are final by now, each ending
  // in "\n": those that scrolled off the top and those the cursor has left
  // going down. A line is handed out once; later redraws of it are not.
  // Blank lines wait for the next line with text.
  std::string write(std::string_view bytes);
  // The rest of the screen (trailing blank lines dropped); the text ends.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole of `raw` rendered: write(raw) + finish().
std::string renderTerminalText(std::string_view raw);

// What a terminal shows once it has taken all of `raw`: the lines that
// scrolled off the top, then the screen's rows as they stand at the end
// (trailing blank lines dropped). A row drawn over shows only its last
// drawing, so a shorter text written over a longer one keeps none of it
// after its erase. At the given size, by default TerminalText's.
std::string renderFinalScreen(std::string_view raw, int cols = TerminalText::kCols, int rows = TerminalText::kRows);

}  // namespace tv::agent
