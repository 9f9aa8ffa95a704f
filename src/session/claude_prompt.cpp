/*
 * Ties each prompt the daemon submits to the prompt id and the stop that Claude Code's hooks
 * report for it. BeginClaudePrompt opens a turn holding the text's hash, ObserveClaudePrompt binds
 * an id to the turn whose hash matches, and CompleteClaudeStop signals that turn's stop. The turn
 * stays active until its finish runs, another turn replaces it or the object closes. State is
 * guarded by mu_, which is held while the onStart, submit, restore and persist steps run, so those
 * must not call back into this object.
 */
#include "session/claude_prompt.h"

#include <openssl/evp.h>
#include <re2/re2.h>

namespace tv::session {

namespace {

const RE2& pastedContentPattern() {
  // RE2 has no backreferences, so both ids are captured and compared by the caller. The (?s) flag
  // lets the body span lines.
  static const RE2* re = new RE2(
      "(?s)^\n\n<pasted_content id=\"([A-Za-z0-9_-]{1,64})\">\n(.*)\n</pasted_content "
      "id=\"([A-Za-z0-9_-]{1,64})\">\n$");
  return *re;
}

const Digest kZero{};

}  // namespace

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// A prompt may be reported inside a paste wrapper. A wrapped "hi" yields the hashes of the whole
// text, of "hi" and of "hi\n", as the newline before the closing tag may belong to either.
std::vector<Digest> claudeObservedPromptHashes(std::string_view text) {
  std::vector<Digest> out{sha256(text)};
  std::string open, body, close;
  if (RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pastedContentPattern(), &open, &body, &close) &&
      open == close) {
    out.push_back(sha256(body));
    out.push_back(sha256(body + "\n"));
  }
  return out;
}

// The caller holds mu_.
void ClaudePrompt::endTurnLocked(const std::shared_ptr<Turn>& t) {
  t->promptHash = kZero;
  t->stop->close();
}

Result<ClaudeTurn> ClaudePrompt::BeginClaudePrompt(std::string_view text, const Step& onStart, const Step& submit,
                                                   const Step& restore) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return fail(Error("Claude prompt correlation is closed"));
  auto turn = std::make_shared<Turn>();
  turn->generation = ++next_generation_;
  turn->promptHash = sha256(text);
  turn->stop = std::make_shared<agent::StopSignal>();
  std::string previousLatest = std::move(latest_);
  latest_.clear();
  active_ = turn;  // a replaced turn's stop is left as it is

  // Puts back the latest id but not a turn that this one replaced.
  auto undo = [&] {
    endTurnLocked(turn);
    active_.reset();
    latest_ = previousLatest;
  };
  if (Error e = onStart(); !e.ok()) {
    // The status may already stand as started (kept for a disk that refused
    // it): the turn never began, so the prior one is put back.
    undo();
    (void)restore();
    return fail(e);
  }
  if (Error e = submit(); !e.ok()) {
    // Must precede undo, which clears the hash. A failed submit may still have delivered the text,
    // so a later report of it is rejected.
    quarantined_.insert(turn->promptHash);
    undo();
    if (Error r = restore(); !r.ok()) return fail(Error::withCause(fmt::format("submit prompt: {}; restore prior status: {}", e, r), e));
    return fail(e);
  }
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<Turn> weak = turn;
  ClaudeTurn out;
  out.stop = turn->stop;
  out.finish = [this, once, weak] {
    std::call_once(*once, [&] {
      std::lock_guard<std::mutex> g2(mu_);
      auto t = weak.lock();
      // A late finish from a replaced turn fails this test and leaves the newer turn alone.
      if (t && active_ == t) {
        endTurnLocked(t);
        active_.reset();
      }
    });
  };
  return out;
}

bool ClaudePrompt::ObserveClaudePrompt(const Ctx& ctx, const std::string& promptID, std::string_view text) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || promptID.empty()) return false;
  auto it = ids_.find(promptID);
  if (ctx && ctx->done()) {
    // Uses up an unknown id, so a later report of it is refused; a known id keeps its state.
    if (it == ids_.end()) ids_[promptID] = {0, PromptIDState::Rejected};
    return false;
  }
  if (it != ids_.end()) {
    // A repeated report succeeds only for the id bound to the active turn.
    return it->second.state == PromptIDState::Observed && active_ &&
           it->second.generation == active_->generation && active_->promptID == promptID;
  }
  auto hashes = claudeObservedPromptHashes(text);
  for (const auto& h : hashes) {
    if (quarantined_.count(h)) {
      ids_[promptID] = {0, PromptIDState::Rejected};
      return false;
    }
  }
  if (active_) {
    bool same = false;
    for (const auto& h : hashes) same = same || (h == active_->promptHash && h != kZero);
    // A turn takes one id, and only for its own text; anything else reported meanwhile is
    // rejected.
    if (!active_->promptID.empty() || !same) {
      ids_[promptID] = {0, PromptIDState::Rejected};
      return false;
    }
    active_->promptID = promptID;
    active_->promptHash = kZero;
    ids_[promptID] = {active_->generation, PromptIDState::Observed};
  } else {
    // Generation 0 marks a prompt that belongs to no daemon turn.
    ids_[promptID] = {0, PromptIDState::Observed};
  }
  latest_ = promptID;
  return true;
}

ClaudePrompt::StopResult ClaudePrompt::CompleteClaudeStop(const std::string& promptID, const Step& persist) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || promptID.empty()) return {};
  auto it = ids_.find(promptID);
  if (it != ids_.end() && it->second.state == PromptIDState::Observed && promptID == latest_) {
    const bool owned = active_ && active_->generation == it->second.generation && active_->promptID == promptID;
    if (!owned) {
      // On failure the id stays Observed and latest, so the same stop can be tried again.
      if (Error e = persist ? persist() : Error(); !e.ok()) return {true, e};
    }
    it->second.state = PromptIDState::Completed;
    latest_.clear();
    if (owned) active_->stop->signal();
    return {true, Error()};
  }
  if (it == ids_.end()) {
    // A stop that arrives before its prompt uses up the id, so the later prompt report is refused.
    ids_[promptID] = {0, PromptIDState::Rejected};
  } else if (it->second.state == PromptIDState::Observed) {
    it->second.state = PromptIDState::Rejected;
  }
  return {};
}

void ClaudePrompt::closeClaudePrompt() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  latest_.clear();
  if (active_) {
    endTurnLocked(active_);
    active_.reset();
  }
}

bool ClaudePrompt::hasActiveClaudeTurn() const {
  std::lock_guard<std::mutex> g(mu_);
  // Stays true after the stop is signalled, until finish runs.
  return active_ != nullptr;
}

std::optional<ClaudePromptIDRecord> ClaudePrompt::record(const std::string& promptID) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = ids_.find(promptID);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::string ClaudePrompt::latestPromptID() const {
  std::lock_guard<std::mutex> g(mu_);
  return latest_;
}

uint64_t ClaudePrompt::generation() const {
  std::lock_guard<std::mutex> g(mu_);
  // Counts failed turns too, since undo does not roll it back.
  return next_generation_;
}

}  // namespace tv::session
