/*
 * Keeps the last outcome of each call candidate in one map and uses it to choose who is called
 * next. record() overwrites an entry, pick() filters the caller's chain down to the ids whose
 * entry allows a call, and the counter turns that shorter list into a rotation. The map and the
 * counter sit under one mutex, so the Locked helpers expect it to be held already.
 */
#include "llm/ledger.h"

#include "base/text.h"

namespace tv::llm {

const Error ErrEmptyChain = Error::sentinel("chuỗi nhà cho việc này đang rỗng");
const Error ErrExhausted = Error::sentinel("không còn nhà cung cấp nào dùng được");

namespace {

// The first max bytes of s, backed off to a whole UTF-8 character.
std::string_view cutBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // Bytes of the form 10xxxxxx continue a character. With max 4 and a three-byte character at
  // bytes 2 to 4, s[4] is such a byte, so cut falls back to 2.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// States outside this list stay shut whatever their reopen_at says, until record() or forget()
// changes the entry.
bool retryable(State s) {
  switch (s) {
    case State::kReady:
    case State::kQuota:
    case State::kNetwork:
    case State::kTimeout:
    case State::kBroken: return true;
    default: return false;
  }
}

}  // namespace

std::string_view rotationModeText(RotationMode m) { return m == RotationMode::kRotate ? "rotate" : "sticky"; }

RotationMode rotationModeFromSetting(std::string_view value) {
  return trimSpace(value) == "rotate" ? RotationMode::kRotate : RotationMode::kSticky;
}

void Ledger::record(std::string_view id, State state, Time reopen_at, std::string_view reason) {
  if (id.empty()) return;
  std::lock_guard g(mu_);
  auto& e = tt_[std::string(id)];
  e = LedgerEntry{state, reopen_at, std::string(cutBytes(reason, kLedgerReasonMax))};
}

LedgerEntry Ledger::peek(std::string_view id) const {
  std::lock_guard g(mu_);
  auto it = tt_.find(id);
  return it == tt_.end() ? LedgerEntry{} : it->second;
}

void Ledger::forget(std::string_view id) {
  std::lock_guard g(mu_);
  if (auto it = tt_.find(id); it != tt_.end()) tt_.erase(it);
}

bool Ledger::usableLocked(const std::string& id, Time t) const {
  auto it = tt_.find(id);
  if (it == tt_.end()) return true;
  // The entry opens at reopen_at itself, not only after it.
  return retryable(it->second.state) && !(t < it->second.reopen_at);
}

Error Ledger::exhaustedErrLocked(const std::vector<std::string>& chain) const {
  std::vector<std::string> parts;
  for (const auto& id : chain) {
    auto it = tt_.find(id);
    std::string part = id + ": ";
    if (it == tt_.end()) {
      part += stateText(State::kUnconfigured);
    } else {
      part += stateText(it->second.state);
      if (!it->second.reason.empty()) part += " (" + it->second.reason + ")";
    }
    parts.push_back(std::move(part));
  }
  return Error::withCause(fmt::format("{} — [{}]", ErrExhausted.message(), joinStrings(parts, " ")), ErrExhausted);
}

Result<std::string> Ledger::pick(const std::vector<std::string>& chain, RotationMode mode, Time now) {
  if (chain.empty()) return fail(ErrEmptyChain);
  std::lock_guard g(mu_);
  std::vector<const std::string*> usable;
  for (const auto& id : chain)
    if (usableLocked(id, now)) usable.push_back(&id);
  if (usable.empty()) return fail(exhaustedErrLocked(chain));
  if (mode == RotationMode::kSticky) return *usable.front();
  // The counter indexes the usable ids, not the chain: at 4 with three usable it takes index 1,
  // with two usable index 0.
  const std::string& pick = *usable[count_ % usable.size()];
  ++count_;
  return pick;
}

void Ledger::unpick() {
  std::lock_guard g(mu_);
  if (count_ > 0) --count_;
}

uint64_t Ledger::rotations() const {
  std::lock_guard g(mu_);
  return count_;
}

}  // namespace tv::llm
