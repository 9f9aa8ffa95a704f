#include "session/stop_hook_wait.h"

#include <fmt/format.h>

#include "base/timefmt.h"

namespace tv::session {

const Error errAgentTurnTimeout = Error::sentinel("lượt agent không kết thúc trong hạn");

Error awaitStopHookTurn(const Ctx& ctx, agent::StopSignal& endSignal, const Event& exited, Clock::duration limit,
                        const std::function<Error()>& end) {
  if (limit <= Clock::duration::zero()) limit = kStopHookTurnLimit;
  // One wait on the exit event covers everything: `inner` also ends with the
  // caller's context, the limit and the end signal.
  auto [inner, cancelInner] = withTimeout(ctx, limit);
  const uint64_t listener = endSignal.onEnd(cancelInner);
  (void)exited.wait(inner);
  endSignal.removeEndListener(listener);
  cancelInner();

  if (endSignal.signaled()) return Error();
  // Closed without a value: the session's prompt tracking ended with its
  // output, so the agent is gone before it finished the turn.
  if (endSignal.ended() || exited.isSet()) return Error(std::string(kTurnExitedText));
  // The end step's own failure is the step's to report (the status writer
  // logs it); the turn's outcome stays what ended it.
  if (end) (void)end();
  if (ctx->done()) return ctx->err();
  return Error::withCause(
      fmt::format("{} ({})", errAgentTurnTimeout.message(),
                  goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit))),
      errAgentTurnTimeout);
}

}  // namespace tv::session
