// POST /sessions/{sid}/prompt: one prompt, its output streamed back as
// newline-delimited JSON until the agent's turn is over.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "session/quick_note.h"
#include "session/routes.h"
#include "session/turn_end.h"
#include "session/wire.h"
#include "store/store.h"

namespace tv::session {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStreamType = "application/x-ndjson";

std::string streamLine(std::string_view type, std::string_view data, std::string_view reason) {
  session::StreamEvent ev;
  ev.type = std::string(type);
  ev.data = std::string(data);
  ev.reason = std::string(reason);
  std::string line = ipc::toJSON(ev).dump();
  line += '\n';
  return line;
}

// A turn that has ended stores "idle" just before its owner gives the turn
// back. A prompt arriving in that gap waits this long for the hand-back
// rather than typing into a turn whose stream is already closed.
constexpr auto kHandBackWait = 2s;
constexpr auto kHandBackPoll = 10ms;

bool awaitTurnHandBack(Live& live, const Ctx& ctx) {
  const auto until = Clock::now() + kHandBackWait;
  while (Clock::now() < until) {
    if (ctx->waitFor(kHandBackPoll)) return false;
    if (live.TryAcquireTurn()) return true;
  }
  return false;
}

// A prompt refused because the agent stands at a failed sign-in: the
// session has been ended with its verdict, which is the answer.
Error signedOutReply(std::string_view sid, const Error& e) {
  return http::clientError(409, fmt::format("session {} ended: {}", sid, e.message()));
}

}  // namespace

std::string SessionRoutes::promptText(Live& live, std::string_view text, InjectionPlan& plan) const {
  const PromptInjection inj = injection_for_ ? injection_for_(live.ID, live.Project) : PromptInjection{};
  plan = live.planInjection(inj, text);
  return decoration_.decorate(live, plan.text);
}

Result<std::string> SessionRoutes::takeQuickNote(const std::string& sid, const Live& live, const std::string& text) {
  QuickNote qn = splitQuickNote(text);
  if (!qn.found) return text;
  if (Error e = recordQuickNote(*st_, sid, live.Project, qn.note); !e.ok()) {
    logger_->warn("ghi chú nhanh", {kv("sid", sid), kv("err", e)});
    return fail(http::clientError(400, e.message()));
  }
  return std::move(qn.prompt);
}

Error SessionRoutes::handlePrompt(http::Exchange& ex) {
  const std::string sid = ex.pathValue("sid");
  session::PromptRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  if (trimSpace(req.text).empty()) return http::clientError(400, "prompt must not be empty");
  auto found = liveSession(sid);
  if (!found) return found.error();
  std::shared_ptr<Live> live = std::move(*found);
  // A session being stopped takes no more prompts: its turn ends unanswered.
  if (live->stopping()) {
    if (Error e = endedSession(sid, *live); !e.ok()) return e;
  }
  // The text is typed as sent, leading blanks included; a quick note is
  // saved even when the prompt is refused later.
  auto noted = takeQuickNote(sid, *live, req.text);
  if (!noted) return noted.error();
  const std::string& asked = *noted;
  // A prompt one session sends another is followed by the office.
  std::shared_ptr<PromptExchange> exchange = exchange_.source(ex, sid, live);
  if (exchange) exchange->setSpeech(asked);

  // Its place behind the spawn's first prompt, taken as it comes: those that
  // wait for the first prompt go in the order they came, each keeping its
  // place until it has been typed.
  Live::PromptTicket place = live->joinLine();
  // Typed before the agent has taken its terminal, the prompt would be lost
  // and its turn end "idle" with nothing said; waited for before the turn's
  // output is subscribed, so the start-up screen is not streamed as the reply.
  if (Error e = live->awaitStartup(ex.ctx()); !e.ok()) return startupRefusal(sid, *live, e);
  // The agent's start-up dialog waits for a person, whoever holds the turn.
  if (Error e = live->checkStartupDialog(); !e.ok()) return startupRefusal(sid, *live, e);
  // The spawn's first prompt goes before any prompt sent after it.
  if (Error e = live->awaitFirstPrompt(ex.ctx(), place); !e.ok()) return startupRefusal(sid, *live, e);
  if (!live->TryAcquireTurn()) {
    // Another caller holds the turn. While an update restart holds the
    // session nothing may be typed: 200 would report a lost prompt as
    // delivered.
    if (live->restartBlocked()) return http::clientError(409, ErrUpdateRestarting.message());
    auto row = storedSession(sid);
    if (!row) return row.error();
    if (row->status == "waiting-input")
      return http::clientError(409, fmt::format("session {} is waiting for input", sid));
    if (row->status == "idle" && promptBeforeHandBackWait) promptBeforeHandBackWait();
    if (row->status != "idle" || !awaitTurnHandBack(*live, ex.ctx())) {
      if (live->restartBlocked()) return http::clientError(409, ErrUpdateRestarting.message());
      return typeIntoRunningTurn(ex, *live, asked, exchange.get());
    }
  }
  return runOwnTurn(ex, sid, *live, asked, exchange.get(), place);
}

// Typed into the running turn; its output belongs to that turn's owner.
Error SessionRoutes::typeIntoRunningTurn(http::Exchange& ex, Live& live, const std::string& asked,
                                         PromptExchange* exchange) {
  InjectionPlan plan;
  const std::string text = promptText(live, asked, plan);
  if (Error e = live.SubmitPrompt(text); !e.ok()) return typingFailed(live, e, "send queued prompt");
  // A stop begun meanwhile ends the turn the prompt joined before it is
  // answered: the caller hears so rather than that the turn goes on.
  if (Error e = endedSession(live.ID, live); !e.ok()) return e;
  live.commitInjection(plan);
  if (exchange) exchange->record("session_message", "delivered", false);
  ex.beginStream(kStreamType);
  return Error();
}

// The prompt as a turn of its own, the turn already taken by this caller.
Error SessionRoutes::runOwnTurn(http::Exchange& ex, const std::string& sid, Live& live, const std::string& asked,
                                PromptExchange* exchange, Live::PromptTicket& place) {
  // Once the turn is given back, on every way out, the memory journal
  // counts the prompt in a task of its own.
  struct JournalAfterTurn {
    SessionRoutes& routes;
    const std::string& sid;
    ~JournalAfterTurn() { routes.journalAfterPrompt(sid); }
  } journal{*this, sid};
  // From here on every way out finishes the correlation, cancels the
  // subscription and gives the turn back, in that order.
  HeldTurn held(live, 256);

  auto row = storedSession(sid);
  if (!row) return row.error();
  const std::string priorStatus = row->status;
  const std::optional<int64_t> priorExit = row->exit_code;
  InjectionPlan plan;
  const std::string text = promptText(live, asked, plan);

  auto turn = live.claude().BeginClaudePrompt(
      text, [&] { return reg_->setStatusErr(sid, "running"); },
      [&] {
        Error e = live.SubmitPrompt(text);
        place.release();
        return e;
      },
      [&] { return reg_->setStatusErr(sid, priorStatus, priorExit); });
  if (!turn) return typingFailed(live, turn.error(), "send prompt");
  held.finish = turn->finish;
  live.commitInjection(plan);
  if (exchange) exchange->record("session_message", "delivered", false);

  ex.beginStream(kStreamType);
  // Each write may take at most 10 s, so a client that stops reading loses
  // the rest of the output instead of holding the turn's loop.
  ex.setWriteTimeout(10s);
  bool writable = ex.flush().ok();

  // The turn's end, read as every road that types reads it; the same raw
  // tail holds the mark of the last answer of an agent that marks them.
  TurnEndReader reader(live.Profile);
  agent::TurnEnd end = reader.wait(
      ex.ctx(), *held.sub.queue, turn->stop.get(), live.Profile,
      [&](const Chunk& c) {
        if (!writable) return;
        if (!ex.write(streamLine("output", base64Encode(*c), "")).ok() || !ex.flush().ok()) writable = false;
      });
  const TurnOutcome outcome = judgeTurnEnd(ex.ctx(), live, reader, end);
  const std::string& reason = outcome.reason;
  const bool notAnswered = outcome.failure.is(ErrTurnNotAnswered);

  // The turn failed, as the screen or the agent's own mark says: the answer
  // ends with the failure in place of a done line. A turn the agent marked
  // as not answered ends with its done line "failed".
  std::string failure;
  if (outcome.failure.is(ErrNotSignedIn))
    failure = signedOutReply(sid, outcome.failure).message();
  else if (!outcome.failure.ok() && !notAnswered)
    failure = outcome.failure.message();
  if (outcome.failure.is(ErrNotSignedIn)) {
    // The session is being ended: its end is its status.
  } else if (!failure.empty() || reason == agent::kReasonIdle || reason == agent::kReasonCanceled || notAnswered) {
    (void)reg_->setStatusErr(sid, "idle");
  } else if (reason == agent::kReasonWaitingInput) {
    (void)reg_->setStatusErr(sid, "waiting-input");
  }
  if (exchange) {
    if (reason == agent::kReasonIdle && failure.empty())
      exchange->record("session_response", "response", true);
    else
      exchange->record("session_exchange_failed", "attention", true);
  }
  if (writable) {
    (void)ex.write(failure.empty() ? streamLine("done", "", reason) : streamLine("error", failure, ""));
    (void)ex.flush();
  }
  return Error();
}

Error SessionRoutes::startupRefusal(const std::string& sid, const Live& live, const Error& e) const {
  if (Error ended = endedSession(sid, live); !ended.ok()) return ended;
  if (e.is(ErrStartupUnsettled)) return http::clientError(409, fmt::format("session {}: {}", sid, e.message()));
  if (e.is(ErrAtStartupDialog)) return http::clientError(409, e.message());
  return e;
}

Error SessionRoutes::typingFailed(const Live& live, const Error& e, std::string_view what) const {
  if (e.is(ErrNotSignedIn)) return signedOutReply(live.ID, e);
  if (e.is(ErrCredentialRetrying)) return http::clientError(409, fmt::format("session {}: {}", live.ID, e.message()));
  if (e.is(ErrStartupUnsettled) || e.is(ErrAtStartupDialog)) return startupRefusal(live.ID, live, e);
  // The operator's unsent text in the agent's input box: theirs to send or clear.
  if (e.is(ErrInputHoldsText)) return http::clientError(409, e.message());
  // Typing fails when a stop or a purge has come between: the answer is the
  // session's state, not a fault of the daemon.
  if (Error ended = endedSession(live.ID, live); !ended.ok()) return ended;
  return http::internalError("failed to send the prompt to the session", wrap(e, "{}", what));
}

void SessionRoutes::journalAfterPrompt(const std::string& sid) {
  auto journal = reg_->maybeJournal;
  if (!journal) return;
  if (Error e = work_.run("memory journal " + sid, [journal, sid](const Ctx&) { journal(sid); }); !e.ok())
    logger_->warn("đếm lượt cho bộ nhớ", {kv("sid", sid), kv("err", e)});
}

}  // namespace tv::session
