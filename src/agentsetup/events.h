// The readers of the JSON event streams that executor agents write on their
// standard output when they run headless for a setup: one reader per
// executor (OpenCode, Claude Code, Codex). Each collects the agent's message
// text, hands short progress lines on as they happen, and says at the end
// whether the executor's own events reported a failed run. Only the keys the
// readers act on are read; a line whose read keys have the wrong JSON types,
// or that is not one JSON object, is no event and is skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::agentsetup {

// "executor kết thúc bất thường": wrapped by every failure a reader reports.
extern const Error ErrExecutorAbnormal;

inline constexpr size_t kEventReadBuffer = 65536;
inline constexpr size_t kMaxEventLine = 4194304;
inline constexpr size_t kCodexToolBytes = 120;

using ProgressFn = std::function<void(const std::string&)>;

// A byte stream: fills up to `cap` bytes, 0 at its end.
using ReadFn = std::function<Result<size_t>(char* buf, size_t cap)>;

// Lines of a byte stream through a 64 KiB buffer.
class LineReader {
 public:
  explicit LineReader(ReadFn read) : read_(std::move(read)), buf_(kEventReadBuffer) {}
  // The next line without its trailing CR and LF characters. A complete line
  // longer than kMaxEventLine comes back empty. At the end (or a read error)
  // what was gathered comes with `end` set, and `err` for a read error.
  struct Line {
    std::string text;
    bool end = false;
    Error err;
  };
  Line readLine();

 private:
  ReadFn read_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

// What a reader gathered: the message text and the failure, if any.
struct ScanResult {
  std::string text;
  Error err;
};
using ScanFn = std::function<ScanResult(const ReadFn& in, const ProgressFn& progress)>;

ScanResult ScanEvents(const ReadFn& in, const ProgressFn& progress);
ScanResult ScanClaudeEvents(const ReadFn& in, const ProgressFn& progress);
ScanResult ScanCodexEvents(const ReadFn& in, const ProgressFn& progress);

// The text up to the first line feed, or the whole text.
std::string_view firstLine(std::string_view text);

// The decoded events (only the keys the readers act on).
struct OcEvent {
  std::string type;
  std::string part_type, part_text, part_tool, part_reason;
  std::string state_status, state_title, input_command;
};
struct CcContent {
  std::string type, text, name, input_command, input_description;
};
struct CcEvent {
  std::string type, subtype;
  bool is_error = false;
  std::vector<CcContent> content;
};
struct CxEvent {
  std::string type, message, error_message;
  std::string item_id, item_type, item_text, item_command, item_status;
};
std::optional<OcEvent> decodeEvent(std::string_view line);
std::optional<CcEvent> decodeClaudeEvent(std::string_view line);
std::optional<CxEvent> decodeCodexEvent(std::string_view line);

std::string toolLine(const OcEvent& ev);
std::string claudeToolLine(const CcContent& c);
// "shell: " and the command's first line, trimmed and cut to 120 bytes (an
// unfinished character at the cut reads as U+FFFD), or "shell".
std::string codexToolLine(std::string_view command);

// A stream over a string (tests, captured output).
ReadFn stringReader(std::string bytes);
// A stream over a file descriptor (EINTR retried).
ReadFn fdReader(int fd);

}  // namespace tv::agentsetup
