// The end of a turn of an agent that reports it through Claude Code's Stop
// hook: the hook's handler sends on the turn's end signal, so the wait
// watches that signal, the agent's exit, the caller's context and a limit,
// and nothing of the screen.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "agent/turn.h"
#include "base/context.h"
#include "base/error.h"

namespace tv::session {

// "lượt agent không kết thúc trong hạn": a turn that outlived its limit.
extern const Error errAgentTurnTimeout;

// The error of a turn whose agent exited before it ended.
inline constexpr std::string_view kTurnExitedText = "agent đã thoát trước khi hoàn tất lượt";

// The limit of a stop-hook turn when the profile sets none.
inline constexpr auto kStopHookTurnLimit = std::chrono::minutes(10);

// Waits for the first of: a value on the end signal: success; the exit
// event, or the end signal closed without a value (the session's prompt
// tracking ends with its output, that is with the agent): the exit error,
// `end` not run; the context: `end` runs and the context's error is
// returned; `limit` (kStopHookTurnLimit when not
// positive): `end` runs and errAgentTurnTimeout is returned as
// "<sentinel text> (<limit>)". When several have happened a value counts
// first, then the exit.
Error awaitStopHookTurn(const Ctx& ctx, agent::StopSignal& endSignal, const Event& exited, Clock::duration limit,
                        const std::function<Error()>& end);

}  // namespace tv::session
