// Claude prompt correlation: which prompt id, reported by Claude Code's
// prompt hook, belongs to the prompt the daemon has just typed, so that the
// stop report of exactly that prompt ends the daemon's waiting turn. One per
// live session; every operation holds the correlation's lock (claudeMu)
// from start to end, BeginClaudePrompt also while its callbacks run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.h"
#include "base/context.h"
#include "base/error.h"

namespace tv::session {

using Digest = std::array<unsigned char, 32>;
Digest sha256(std::string_view data);

// The whole text's digest; for a text in Claude Code's pasted-content form
// with equal tag ids, also the body's and the body + "\n"'s, in that order.
std::vector<Digest> claudeObservedPromptHashes(std::string_view text);

enum class PromptIDState : uint8_t { Observed = 1, Completed = 2, Rejected = 3 };

struct ClaudePromptIDRecord {
  uint64_t generation = 0;
  PromptIDState state = PromptIDState::Observed;
};

// What a successful BeginClaudePrompt hands back: the turn's stop signal
// (for AwaitDone) and a finish function to call on every way out.
struct ClaudeTurn {
  std::shared_ptr<agent::StopSignal> stop;
  std::function<void()> finish;
};

class ClaudePrompt {
 public:
  using Step = std::function<Error()>;

  // Opens a correlated turn and types the prompt through the callbacks,
  // which must not call back into this object. When `onStart` or `submit`
  // fails, `restore` puts the prior status back.
  Result<ClaudeTurn> BeginClaudePrompt(std::string_view text, const Step& onStart, const Step& submit,
                                       const Step& restore);
  // Whether the id is now bound to, or accepted as, a prompt of the session.
  bool ObserveClaudePrompt(const Ctx& ctx, const std::string& promptID, std::string_view text);
  struct StopResult {
    bool accepted = false;
    Error err;
  };
  // Settles the prompt of `promptID`. A prompt typed by hand is settled by
  // `persist` (the session's status); a turn of the daemon's own is woken
  // instead and stores the status itself once it has ended, so that the
  // session never shows as settled while that turn still holds it (the turn
  // takes what output the hook overtook first).
  StopResult CompleteClaudeStop(const std::string& promptID, const Step& persist);
  // Closes the correlation for good (the session's output ended).
  void closeClaudePrompt();
  bool hasActiveClaudeTurn() const;

  // For tests and diagnostics.
  std::optional<ClaudePromptIDRecord> record(const std::string& promptID) const;
  std::string latestPromptID() const;
  uint64_t generation() const;

 private:
  struct Turn {
    uint64_t generation = 0;
    Digest promptHash{};
    std::string promptID;
    std::shared_ptr<agent::StopSignal> stop;
  };
  void endTurnLocked(const std::shared_ptr<Turn>& t);  // clears hash, closes stop

  mutable std::mutex mu_;  // claudeMu: guards everything below
  bool closed_ = false;
  uint64_t next_generation_ = 0;
  std::shared_ptr<Turn> active_;
  std::string latest_;
  std::map<std::string, ClaudePromptIDRecord> ids_;
  std::set<Digest> quarantined_;
};

}  // namespace tv::session
