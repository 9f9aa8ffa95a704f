// The wait of a caller that typed a prompt into a stop-hook session (Claude
// Code) and blocks until the agent's Stop hook reports the end of the turn.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "agent/turn.h"
#include "base/context.h"
#include "base/error.h"

namespace tv::session {

// "lượt agent không kết thúc trong hạn": a turn that did not end in time;
// shared with the other waits of the prompt pump.
extern const Error ErrTurnNotFinished;

// The error of a turn whose agent exited before it ended.
inline constexpr std::string_view kTurnExitedText = "agent đã thoát trước khi hoàn tất lượt";

inline constexpr auto kStopHookTurnDefault = std::chrono::seconds(600);

// Waits for whichever comes first: the turn's stop signal (success), the
// agent's exit ("agent đã thoát trước khi hoàn tất lượt"), the end of `ctx`
// (abandon runs, then the context's error) or `limit`, 600 s when zero or
// less (abandon runs, then ErrTurnNotFinished with the limit, "... (15m0s)").
// A stop signal closed without a value (the turn ended otherwise) is no
// success: the wait goes on for the others. Holds no lock.
Error awaitStopHookTurn(const Ctx& ctx, agent::StopSignal& stop, const Event& exited, Clock::duration limit,
                        const std::function<void()>& abandon);

}  // namespace tv::session
