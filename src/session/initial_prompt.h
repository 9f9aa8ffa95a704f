// The initial prompt of a spawn: delivered by a background task once the
// agent has settled, as one ordinary turn of the session.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "session/registry.h"

namespace tv::session {

// Waits (reading the stored row every 200 ms, at most 120 s) until the
// session is "idle". A final status, a dialog on screen ("waiting-input") or
// the time limit end the wait with their error.
Error waitSessionSettled(const Ctx& ctx, Registry& reg, const std::string& sid);

// Takes the session's turn (failing at once with "session đang giữa một lượt
// khác" when it is busy), stores "running", types the prompt, waits for the
// end of the turn (turn limits re-armed up to 30 minutes), stores "idle" or
// "waiting-input" and gives the turn back.
Error pumpPrompt(const Ctx& ctx, Registry& reg, const std::shared_ptr<Live>& live, const std::string& text);

// The whole delivery: the session must be live, settle, then take the
// prompt as a turn.
Error deliverInitialPromptErr(const Ctx& ctx, Registry& reg, const std::string& sid, const std::string& text);

// Runs the delivery on its own thread under `ctx` (the daemon's lifetime);
// a failure is only logged (WARN "không gửi được lượt đầu").
void deliverInitialPrompt(const Ctx& ctx, std::shared_ptr<Registry> reg, std::string sid, std::string text,
                          std::shared_ptr<Logger> logger);

}  // namespace tv::session
