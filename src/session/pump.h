// The prompt pump: the one way a part of the daemon puts a whole prompt into
// a live session as a turn of its own and waits for that turn to end. It
// takes the session's turn (never waiting for it), stores "running", types
// the prompt (through the agent's control server when it has one), waits for
// the end of the turn (the Stop hook for agents that report it, else the
// output falling silent), stores what it saw and gives the turn back.
//
// The end of the turn is read as the prompt route reads it (turn_end.h): a
// turn the agent marked failed or not answered, a key it retries or a failed
// sign-in on its screen is an error with the agent's words.
//
// Status left behind: "idle" after a normal end, a failed typing or turn, a
// cancelled wait or the time cap; "waiting-input" when the agent asks a
// question; nothing when the agent exited or is ended for its failed sign-in
// (its end is recorded by the session). Stop-hook agents end a normal turn by the hook only (while the
// daemon serves it, Registry::stopHooksServed), within their own turn limit
// in place of the cap; their screen is read all the same, because a
// question or permission prompt stops them without any hook.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "session/live.h"
#include "session/stop_hook_wait.h"

namespace tv::session {

class Registry;

// "session đang giữa một lượt khác": the turn is taken. Returned as it is,
// never wrapped, so callers compare it by identity and retry.
extern const Error errPromptTurnBusy;

// The pump's own errors.
inline constexpr std::string_view kTurnWaitingInputText = "agent đang chờ người dùng trả lời";

struct PumpLimits {
  // The longest wait for the end of a turn of an agent without the Stop
  // hook, counted from the submission.
  Clock::duration cap = std::chrono::minutes(30);
  // The output subscription's buffer, in chunks.
  size_t subscription = 256;
};

class PromptPump {
 public:
  // Called once the prompt has been handed to the agent (the office receipt).
  using Delivered = std::function<void()>;

  // `base` is the daemon's context, which ends when the daemon shuts down.
  PromptPump(Registry& reg, std::shared_ptr<Logger> logger, Ctx base = background());

  // pumpPromptContext with the daemon's context.
  Error pumpPrompt(Live& live, const std::string& sid, const std::string& text);
  // Takes the turn (errPromptTurnBusy at once, nothing typed, when it is
  // taken; the context's error first when it has ended), runs the held
  // variant and gives the turn back on every way out.
  Error pumpPromptContext(const Ctx& ctx, Live& live, const std::string& sid, const std::string& text,
                          const Delivered& delivered = {});
  // The same for a caller that already holds the turn and gives it back
  // itself. Success when the turn ended normally.
  Error pumpPromptContextHeld(const Ctx& ctx, Live& live, const std::string& sid, const std::string& text,
                              const Delivered& delivered = {});

  const Ctx& base() const { return base_; }
  Registry& registry() const { return reg_; }

  // Test seam; the defaults are the product's.
  PumpLimits limits;

 private:
  Error awaitTurnEnd(const Ctx& ctx, Live& live, const std::string& sid, ChunkQueue& output,
                     agent::StopSignal& endSignal, bool stopHook);

  Registry& reg_;
  std::shared_ptr<Logger> logger_;
  Ctx base_;
};

}  // namespace tv::session
