// What the daemon does when a Claude Code agent loses what it was told
// earlier in its conversation (its context compacted, or "/clear"): the
// long-term memory saves the turns about to be summarised away and notes the
// compaction, and the Zalo pipeline sends its onboarding and chat
// descriptions again. Those subsystems come in through ContextLossHooks,
// which the registry holds; an unset member means there is nothing of that
// kind: no batch to open, no transcript material, no description marks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::session {

class Live;

// What the memory journal read of a session's agent transcript from its
// watermark: whether there was material, its conversation and end offset.
struct JournalMark {
  bool material = false;
  std::string conv;
  int64_t end_off = 0;
};

struct ContextLossHooks {
  // Opens a memory write batch over the session's conversation since its
  // watermark (`count` prompts counted, `trigger` the reason word); whether
  // a batch was started.
  std::function<bool(const Ctx&, const std::string& sid, const std::shared_ptr<Live>&, int64_t count,
                     std::string_view trigger)>
      fireJournal;
  // The journal's transcript material of a live session since its watermark.
  std::function<JournalMark(Live&, const store::Session&)> journalMark;
  // Drops the Zalo pipeline's marks of the chat descriptions this session's
  // agent was shown; how many were dropped.
  std::function<int64_t(const std::string& sid)> forgetChatDescriptions;
};

// "zalo.onboarded." + sid
std::string zcaOnboardedKey(std::string_view sid);
// Whether the session's agent has been given the Zalo onboarding: a
// non-empty flag. A read failure is logged and counts as given.
bool zcaOnboardedMarked(store::Store& st, Logger& log, const std::string& sid);
// Makes the Zalo pipeline treat the session's agent as not onboarded: its
// description marks dropped and a set flag emptied, each logged with the
// reason word `why`. Store failures are only logged.
void forgetZcaOnboardingAfterContextLoss(store::Store& st, const ContextLossHooks& hooks, Logger& log,
                                         const std::string& sid, std::string_view why);

}  // namespace tv::session
