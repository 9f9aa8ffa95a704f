// Prompt tuning: the prefix and suffix an operator has put around every prompt
// of a project or a session, the injection derived from it, the layout of a
// fully wrapped prompt, and the per-session reminder bookkeeping that sends
// the texts in full only every few prompts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/prompt_rules.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::projects {

inline constexpr int64_t kMaxRemindEvery = 100;

// Prefix and suffix trimmed (whatever their switches), remind_every clamped
// to 0..100; the switches and smart_remind pass unchanged. Never fails.
store::PromptTuning cleanPromptTuning(const store::PromptTuning& t);

// The prompt rules live with the session that applies them.
using session::InjectionPlan;
using session::PromptInjection;
using session::PromptReminder;
using session::injectionOf;

// The tuning a session's prompt gets: its own when one of its switches is on,
// else its project's (when the project exists), else none. Absent records
// (nullopt) count as missing.
PromptInjection chooseInjection(const std::optional<store::Session>& session,
                                const std::optional<store::Project>& project);

// injectionForSession of the stored rows: the session's (when `sid` names
// one) and its project's; a row that cannot be read counts as missing.
PromptInjection injectionForSession(store::Store& st, std::string_view sid, std::string_view project);

}  // namespace tv::projects
