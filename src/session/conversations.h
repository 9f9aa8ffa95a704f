// The checks on a spawn that reopens an agent's old conversation.
#pragma once

#include <optional>
#include <string>

#include "agent/profile.h"
#include "base/log.h"
#include "session/wire.h"

namespace tv::store {
class Store;
}

namespace tv::session {

struct ResumeFault {
  int status = 400;  // 400 or 409
  std::string msg;
};

// Why a spawn may not reopen `req.resume_id` in `cwd`: an agent that cannot
// resume, a first prompt, a Claude Code conversation of another folder, or a
// conversation another stored session holds. None when it may.
std::optional<ResumeFault> checkResumeTarget(store::Store& st, const std::string& cwd, const SpawnRequest& req,
                                             const agent::Profile& profile, Logger& logger);
// "hội thoại này đã thuộc cuộc chat <sid>" and what to do, by that session's status.
std::string whyConversationIsTaken(store::Store& st, const std::string& holder);

}  // namespace tv::session
