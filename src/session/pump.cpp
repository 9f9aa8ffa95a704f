#include "session/pump.h"

#include <fmt/format.h>

#include "agent/turn.h"
#include "base/timefmt.h"
#include "session/initial_prompt.h"
#include "session/registry.h"
#include "session/turn_end.h"

namespace tv::session {

const Error errPromptTurnBusy = Error::sentinel("session đang giữa một lượt khác");

namespace {

std::string pumpDuration(Clock::duration d) {
  return goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Runs `fn` on every way out of a scope.
template <class F>
struct PumpCleanup {
  F fn;
  ~PumpCleanup() { fn(); }
};
template <class F>
PumpCleanup(F) -> PumpCleanup<F>;

}  // namespace

PromptPump::PromptPump(Registry& reg, std::shared_ptr<Logger> logger, Ctx base)
    : reg_(reg), logger_(logger ? std::move(logger) : Logger::discard()), base_(base ? std::move(base) : background()) {}

Error PromptPump::pumpPrompt(Live& live, const std::string& sid, const std::string& text) {
  return pumpPromptContext(base_, live, sid, text);
}

Error PromptPump::pumpPromptContext(const Ctx& ctx, Live& live, const std::string& sid, const std::string& text,
                                    const Delivered& delivered) {
  if (ctx->done()) return ctx->err();
  // Not holding the turn while the agent starts.
  if (Error e = live.awaitStartup(ctx); !e.ok()) return e;
  if (!live.TryAcquireTurn()) return errPromptTurnBusy;
  PumpCleanup release{[&] { live.ReleaseTurn(); }};
  return pumpPromptContextHeld(ctx, live, sid, text, delivered);
}

Error PromptPump::pumpPromptContextHeld(const Ctx& ctx, Live& live, const std::string& sid, const std::string& text,
                                        const Delivered& delivered) {
  if (ctx->done()) return ctx->err();
  // Before the turn's output is subscribed, on every road (the daemon's own
  // deliveries come here holding the turn): the start-up screen is no part
  // of the turn.
  if (Error e = live.awaitStartup(ctx); !e.ok()) return e;
  // Before the status says "running": a start-up dialog waits for a person.
  if (Error e = live.checkStartupDialog(); !e.ok()) return e;
  // The spawn's first prompt goes first: the turn is its to take.
  if (live.firstPromptHeld()) return errPromptTurnBusy;
  const bool stopHook = live.Profile.StopHook && reg_.stopHooksServed;
  // Subscribed before anything is typed, so no output of the turn is missed.
  // A Stop-hook agent's screen is read as well: a question stops it without
  // any hook.
  Subscription sub = live.Subscribe(limits.subscription);
  PumpCleanup unsubscribe{[&] {
    if (sub.cancel) sub.cancel();
  }};

  auto submit = [&]() -> Error {
    Error e = live.ControlPort > 0 ? deliverViaControlPort(ctx, live, live.ControlPort, text) : live.SubmitPrompt(text);
    if (e.ok() && delivered) delivered();
    return e;
  };
  auto turn = live.claude().BeginClaudePrompt(
      text, [&] { return reg_.setStatusErr(sid, kStatusRunning); }, submit,
      [&] { return reg_.setStatusErr(sid, "idle"); });
  if (!turn) return turn.error();
  PumpCleanup finish{[&] { turn->finish(); }};
  return awaitTurnEnd(ctx, live, sid, *sub.queue, *turn->stop, stopHook);
}

Error PromptPump::awaitTurnEnd(const Ctx& ctx, Live& live, const std::string& sid, ChunkQueue& output,
                               agent::StopSignal& endSignal, bool stopHook) {
  // A Stop-hook agent's turn ends by its hook (the stop report wakes this
  // turn, whose status is this turn's to store) or by its own limit, never
  // by silence alone; the others end by silence within the pump's cap.
  const Clock::duration limit =
      !stopHook ? limits.cap
                : (live.Profile.MaxTurn.count() > 0 ? Clock::duration(live.Profile.MaxTurn)
                                                    : Clock::duration(kStopHookTurnDefault));
  const auto deadline = Clock::now() + limit;
  agent::Profile observed = live.Profile;
  auto observeUntilDeadline = [&](Clock::duration left) {
    observed.MaxTurn = std::chrono::duration_cast<decltype(observed.MaxTurn)>(left);
    if (observed.MaxTurn.count() <= 0) observed.MaxTurn = decltype(observed.MaxTurn)(1);
  };
  if (stopHook) observeUntilDeadline(limit);
  // The turn's end, read as the prompt route reads it.
  TurnEndReader reader(live.Profile);
  for (;;) {
    const agent::TurnEnd end = reader.wait(ctx, output, &endSignal, observed);
    const TurnOutcome outcome = judgeTurnEnd(ctx, live, reader, end);
    if (!outcome.failure.ok()) {
      // A session being ended for its sign-in records its own end.
      if (!outcome.failure.is(ErrNotSignedIn)) (void)reg_.setStatusErr(sid, "idle");
      return outcome.failure;
    }
    const std::string& reason = outcome.reason;
    if (reason == agent::kReasonIdle) {
      if (!stopHook || endSignal.signaled()) {
        (void)reg_.setStatusErr(sid, "idle");
        return Error();
      }
      // Silent with no question on screen: the hook is still to come.
      const auto left = deadline - Clock::now();
      if (left > Clock::duration::zero()) {
        observeUntilDeadline(left);
        continue;
      }
    }
    if (reason == agent::kReasonWaitingInput) {
      (void)reg_.setStatusErr(sid, "waiting-input");
      return Error(std::string(kTurnWaitingInputText));
    }
    if (reason == agent::kReasonExited) return Error(std::string(kTurnExitedText));
    if (reason == agent::kReasonCanceled) {
      (void)reg_.setStatusErr(sid, "idle");
      Error why = ctx->err();
      return why.ok() ? ErrCanceled : why;
    }
    if (stopHook) {  // its own limit passed
      (void)reg_.setStatusErr(sid, "idle");
      return Error::withCause(fmt::format("{} ({})", ErrTurnNotFinished.message(), pumpDuration(limit)),
                              ErrTurnNotFinished);
    }
    if (reason == agent::kReasonTimeout) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        (void)reg_.setStatusErr(sid, "idle");
        return Error::withCause(fmt::format("{} (quá {}, luồng agent không tới trạng thái nào)",
                                            ErrTurnNotFinished.message(), pumpDuration(limits.cap)),
                                ErrTurnNotFinished);
      }
      logger_->info("zca: luồng agent im quá trần quan sát, chờ tiếp",
                    {kv("sid", sid), kv("con_lai", pumpDuration(std::chrono::round<std::chrono::seconds>(left))),
                     kv("tran_tuyet_doi", pumpDuration(limits.cap))});
      observeUntilDeadline(left);
    }
  }
}

}  // namespace tv::session
