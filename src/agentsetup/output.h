// The text side of native commands: ${NAME} expansion of programs, arguments
// and search folders, the cleaning of installer output, and the writer that
// turns a command's output into progress lines and keeps its last 8 KiB.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::agentsetup {

inline constexpr size_t kOutputTail = 8192;
inline constexpr size_t kCleanRunes = 500;

// Every ${NAME} and $NAME replaced by the variable's value; an unset or empty
// variable is "biến môi trường NAME chưa được đặt" (the last one of the text).
Result<std::string> expandNativeValue(std::string_view text);
struct NativeCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // passed through unexpanded
};
Result<NativeCommand> expandNativeCommand(NativeCommand cmd);
// The expanded, cleaned folder; nullopt when a variable is missing or the result is blank.
std::optional<std::string> expandNativeDir(std::string_view dir);
// Lexically cleaned path: repeated separators, "." and ".." resolved.
std::string cleanPath(std::string_view p);

// Invalid UTF-8 as U+FFFD, CSI sequences and controls (but tab, LF, CR)
// removed, trimmed, the last 500 code points.
std::string cleanNativeText(std::string_view s);
// "; trình cài báo: <output folded to one line>", or "" when nothing is left.
std::string nativeOutputNote(std::string_view output);

// Takes a command's standard output and error (one pipe). Lines end at CR or
// LF; each cleaned non-empty line that differs from the one before goes to
// the progress callback, in order and never two at once.
class NativeOutput {
 public:
  explicit NativeOutput(std::function<void(const std::string&)> progress) : progress_(std::move(progress)) {}
  void Write(std::string_view bytes);
  // Reports what is pending of the last line.
  void flush();
  // Once it returns, no callback runs or will run.
  void detachProgress();
  // The cleaned tail.
  std::string String() const;

 private:
  std::optional<std::string> takeLineLocked();
  void publish(const std::vector<std::string>& lines);

  // Lock order: emit_mu_ before mu_.
  std::mutex emit_mu_;     // held while lines are handed to the callback
  mutable std::mutex mu_;  // guards tail_, pending_, last_line_, progress_
  std::string tail_;
  std::string pending_;
  std::string last_line_;
  std::function<void(const std::string&)> progress_;
};

}  // namespace tv::agentsetup
