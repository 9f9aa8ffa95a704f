/*
 * Blocks the caller until a turn's stop signal, the agent's exit, the end of the context or the
 * time limit, and answers with one Error. The stop listener and a watcher thread race to set one
 * atomic outcome, then cancel the derived context the caller sleeps on.
 */
#include "session/stop_hook_wait.h"

#include <atomic>
#include <thread>

#include "base/timefmt.h"

namespace tv::session {

const Error ErrTurnNotFinished = Error::sentinel("lượt agent không kết thúc trong hạn");

Error awaitStopHookTurn(const Ctx& ctx, agent::StopSignal& stop, const Event& exited, Clock::duration limit,
                        const std::function<void()>& abandon) {
  if (limit <= Clock::duration::zero()) limit = kStopHookTurnDefault;
  enum : int { kNone, kStopped, kExited };
  std::atomic<int> outcome{kNone};
  auto [wait, wake] = withCancel(ctx);
  const uint64_t listener = stop.onSignal([&outcome, wake = wake] {
    int none = kNone;
    // Only the first swap away from kNone succeeds, so an exit just after the stop still counts as
    // success.
    outcome.compare_exchange_strong(none, kStopped);
    wake();
  });
  // The exit is an event without callbacks: a watcher waits on it for as
  // long as this call does.
  std::thread exitWatch([&outcome, &exited, wait = wait, wake = wake] {
    if (!exited.wait(wait).ok()) return;
    int none = kNone;
    outcome.compare_exchange_strong(none, kExited);
    wake();
  });
  (void)wait->waitFor(limit);
  // After a timeout nothing has cancelled the derived context yet; without this the join would
  // wait on for the agent's exit.
  wake();
  exitWatch.join();
  stop.removeListener(listener);

  switch (outcome.load()) {
    case kStopped:
      return Error();
    case kExited:
      return Error(std::string(kTurnExitedText));
    default:
      break;
  }
  if (abandon) abandon();
  if (ctx->done()) return ctx->err();
  return Error::withCause(
      fmt::format("{} ({})", ErrTurnNotFinished.message(),
                  goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit))),
      ErrTurnNotFinished);
}

}  // namespace tv::session
