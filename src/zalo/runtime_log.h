// The Zalo runtime log: a short in-memory time line of the Zalo road for the
// operator (the start-up banner, the readable knowledge vaults, lookups that
// found nothing, pages an agent proposed). It keeps the newest 400 lines;
// nothing of it is stored.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/timefmt.h"
#include "ipc/codec.h"
#include "kb/vault.h"

namespace tv::zalo {

struct ZaloLogLine {
  Time at;  // local time of the daemon machine
  std::string kind;  // "info", "step" or "bad"
  std::string thread_id;
  std::string text;
};

// The reply of GET /zalo/runtime; an empty log is null.
struct ZaloRuntime {
  std::optional<std::vector<ZaloLogLine>> log;
};

inline constexpr std::size_t kZaloLogLimit = 400;

class ZaloLog {
 public:
  // Appends one line stamped now; past the limit the oldest falls off.
  void add(std::string_view kind, std::string_view thread_id, std::string_view text);
  void clear();
  // A copy of the newest n lines, oldest first; n below 1 or above the count
  // means all of them.
  std::vector<ZaloLogLine> tail(long n) const;

 private:
  mutable std::mutex mu_;
  std::vector<ZaloLogLine> lines_;
};

// What a starting daemon writes first: the banner with its version, then one
// line for each folder of `vault` the bot reads from (every space but the
// queue and "reference" whose folder exists), or, when there is none, a "bad"
// line that names the vault's root and what to do, with an ERROR record in
// `logger`.
void writeZaloStartLines(ZaloLog& log, std::string_view version, const kb::KBVault& vault, Logger& logger);

// The runtime reply holding `lines` (null when there are none).
ZaloRuntime zaloRuntimeOf(std::vector<ZaloLogLine> lines);

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZaloLogLine>();
template <>
const RecordDesc& describe<zalo::ZaloRuntime>();

}  // namespace tv::ipc
