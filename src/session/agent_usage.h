// How much of an agent's subscription limits is used up, as the agents
// themselves leave it on disk: Claude Code caches its figures in its
// configuration file, Codex writes a "token_count" event into the rollout of
// each conversation. Read afresh on every call; nothing is cached and the
// files are only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/codec.h"

namespace tv::session {

// One limit window.
struct UsageLimit {
  std::string kind;  // "session", "weekly_all", or what Claude Code names it
  int64_t percent = 0;
  std::string severity;
  std::string resets_at;  // RFC 3339
  std::string scope;      // the model's display name
};

// The reply for Claude Code and for agents without figures.
struct ClaudeUsage {
  std::string agent;
  bool has_data = false;
  int64_t fetched_at_ms = 0;  // milliseconds since the Unix epoch
  std::vector<UsageLimit> limits;
  std::string note;
};

// Cumulative token counts of one Codex conversation.
struct CodexTokens {
  int64_t input = 0;
  int64_t cached = 0;
  int64_t output = 0;
  int64_t reasoning = 0;
  int64_t total = 0;
};

struct CodexUsage {
  ClaudeUsage usage;
  std::optional<CodexTokens> tokens;
  int64_t last_total = 0;
  int64_t context_window = 0;
  std::string credits;  // the balance as Codex wrote it
  std::string plan_type;
};

// One rate window of a Codex token event.
struct CodexRateWindow {
  double used_percent = 0;
  int64_t window_minutes = 0;
  int64_t resets_at = 0;  // Unix seconds
};

// The longest rollout line read; a longer one ends the reading.
inline constexpr size_t kMaxUsageLine = 8u << 20;

// The figures cached in Claude Code's configuration file. The figures are
// typed: a value of another type (a fraction for an integer percent) makes
// the file undecodable. Fails "đọc <path>: ..." or "giải mã <path>: ...".
Result<ClaudeUsage> readClaudeUsage(const std::string& path);

// The last token event of a rollout; nothing when the file cannot be opened
// or holds none. Lines without the event's quoted name are not decoded.
std::optional<CodexUsage> readCodexUsage(const std::string& path);
// One token event line, when it is one.
std::optional<CodexUsage> codexTokenCountUsage(std::string_view line);

// `used_percent` rounded half up; `resets_at` in UTC when above 0.
UsageLimit codexWindowToLimit(std::string_view kind, const CodexRateWindow& w);

// The most recently changed non-empty rollout three folder levels below
// `root` (codexSessionsRoot() when empty); the first in name order on equal
// times; "" when there is none.
std::string newestCodexRollout(const std::string& root);
// The limits, credits and plan of the newest rollout's last token event,
// without its token counts (they belong to that other conversation).
std::optional<CodexUsage> codexAccountUsage(const std::string& root);

}  // namespace tv::session

namespace tv::ipc {
template <>
const RecordDesc& describe<session::UsageLimit>();
template <>
const RecordDesc& describe<session::ClaudeUsage>();
template <>
const RecordDesc& describe<session::CodexTokens>();
template <>
const RecordDesc& describe<session::CodexUsage>();
}  // namespace tv::ipc
