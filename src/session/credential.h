// Two judgements made from what an agent last printed: whether a session's
// output ended on a failed login (a verdict kept in memory and shown on the
// stored session once it is no longer live), and whether a fresh Claude Code
// session stands at the folder-trust question (a warning in the log only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/profile.h"
#include "base/log.h"
#include "store/sessions.h"

namespace tv::session {

struct CredentialVerdict {
  std::string agent;  // the profile's Name
  std::string note;   // the failing line as printed; may be empty
  uint64_t seq = 0;   // order of the verdicts, from 1
};

// The verdicts of one daemon. mu_ is taken alone: callers hold no session or
// registry lock while calling in.
class CredentialVerdicts {
 public:
  static constexpr std::size_t kMaxVerdicts = 64;

  // Records a verdict when every credential-failure pattern of `profile`
  // matches `tail` (the last output of the session), replacing an older
  // verdict of the same id and dropping the oldest one beyond kMaxVerdicts.
  // A session being stopped, an empty tail or a profile without patterns
  // gives none. Returns whether a verdict was made.
  bool note(std::string_view sid, const agent::Profile& profile, bool stopping, std::string_view tail,
            Logger* logger);
  std::optional<CredentialVerdict> verdictFor(std::string_view sid) const;
  // At every launch of the id and when its row is purged.
  void forget(std::string_view sid);
  // After a successful logout of that agent (exact name).
  void forgetAgent(std::string_view agent);

  // Shows the verdicts on a session list: every row that is not live and has
  // a verdict gets credential_failure and credential_note.
  void annotate(std::vector<store::Session>& rows, const std::function<bool(std::string_view sid)>& isLive) const;

 private:
  mutable std::mutex mu_;  // guards verdicts_ and seq_
  std::map<std::string, CredentialVerdict, std::less<>> verdicts_;
  uint64_t seq_ = 0;
};

// Why sessions ended during their start-up watch: the last line of their
// output that carries words. In memory, like the verdicts; mu_ is taken alone.
class ExitNotes {
 public:
  static constexpr std::size_t kMaxNotes = 64;

  // Replaces an older note of the id; beyond kMaxNotes the oldest goes.
  void note(std::string_view sid, std::string text);
  std::string noteFor(std::string_view sid) const;
  // At every launch of the id and when its row is purged.
  void forget(std::string_view sid);
  // Every row that is not live and has a note gets it as exit_note.
  void annotate(std::vector<store::Session>& rows, const std::function<bool(std::string_view sid)>& isLive) const;

 private:
  mutable std::mutex mu_;  // guards notes_ and seq_
  std::map<std::string, std::pair<uint64_t, std::string>, std::less<>> notes_;
  uint64_t seq_ = 0;
};

// The last line of `tail` that carries words (agent::carriesWords: not a URL,
// not a frame of box or braille art), read as a terminal shows it and cut as
// trimNote cuts; empty when there is none. When a line matches one of
// `causes` (the profile's ExitCausePatterns), the last such line instead.
std::string lastMeaningfulLine(std::string_view tail, const std::vector<agent::Pattern>& causes = {});

// Why an agent that ended on its own ended, from its last output: the exit
// choice of its start-up dialog when that dialog is what its screen shows at
// the end, else lastMeaningfulLine with the profile's ExitCausePatterns.
std::string exitNote(std::string_view tail, const agent::Profile& profile);

// Logs the warning that a settled session waits at its agent's folder
// trust question (never for a session being stopped). Returns whether it did.
bool noteTrustPrompt(std::string_view sid, std::string_view project, const agent::Profile& profile, bool stopping,
                     std::string_view tail, Logger* logger);

}  // namespace tv::session
