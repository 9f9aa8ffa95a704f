// The rotation ledger: for every call candidate (an API key's id, or a
// subscription provider's or account's "sub:" id) the outcome of its last
// use, and the pick of the next candidate from a list, sticky or in turn. It
// lives in memory only: a restarted daemon starts with every candidate usable.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "llm/provider.h"

namespace tv::llm {

// "chuỗi nhà cho việc này đang rỗng": pick() of an empty list.
extern const Error ErrEmptyChain;
// "không còn nhà cung cấp nào dùng được": no candidate is usable.
extern const Error ErrExhausted;

enum class RotationMode : uint8_t { kSticky = 0, kRotate = 1 };
std::string_view rotationModeText(RotationMode m);  // "sticky" / "rotate"
// The setting's value: exactly "rotate" after trimming rotates.
RotationMode rotationModeFromSetting(std::string_view value);

// The longest reason kept, in bytes (cut back to a whole UTF-8 character).
inline constexpr size_t kLedgerReasonMax = 200;

struct LedgerEntry {
  State state = State::kUnconfigured;
  Time reopen_at{};  // zero: no waiting
  std::string reason;
};

// All methods take mu_ for their whole run and call nothing outside the
// ledger while holding it.
class Ledger {
 public:
  // Replaces the candidate's entry; nothing for an empty id.
  void record(std::string_view id, State state, Time reopen_at, std::string_view reason);
  // The entry, or all zero when there is none.
  LedgerEntry peek(std::string_view id) const;
  // Drops the entry: the candidate is usable again at once.
  void forget(std::string_view id);
  // Rotate: the counter-th usable candidate of the moment (one counter for
  // every list), then the counter steps on. Sticky: the first usable one.
  Result<std::string> pick(const std::vector<std::string>& chain, RotationMode mode, Time now);
  // Steps the counter back by one, not below 0: a picked candidate that could
  // not even be tried does not use up a turn.
  void unpick();
  // The counter, for the callers' own checks.
  uint64_t rotations() const;

 private:
  bool usableLocked(const std::string& id, Time t) const;
  Error exhaustedErrLocked(const std::vector<std::string>& chain) const;

  mutable std::mutex mu_;  // guards tt_ and count_
  std::map<std::string, LedgerEntry, std::less<>> tt_;
  uint64_t count_ = 0;
};

}  // namespace tv::llm
