// POST /sessions/{sid}/prompt: one prompt, its output streamed back as
// newline-delimited JSON until the agent's turn is over.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "session/routes.h"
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

// A prompt refused because the agent stands at a failed sign-in: the
// session has been ended with its verdict, which is the answer.
Error signedOutReply(std::string_view sid, const Error& e) {
  return http::clientError(409, fmt::format("session {} ended: {}", sid, e.message()));
}

}  // namespace

Error SessionRoutes::handlePrompt(http::Exchange& ex) {
  const std::string sid = ex.pathValue("sid");
  session::PromptRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  if (trimSpace(req.text).empty()) return http::clientError(400, "prompt must not be empty");
  auto found = liveSession(sid);
  if (!found) return found.error();
  std::shared_ptr<Live> live = std::move(*found);
  // The text is typed as sent, leading blanks included.
  const std::string text = req.text;

  if (!live->TryAcquireTurn()) {
    // Another caller holds the turn. While an update restart holds the
    // session nothing may be typed: 200 would report a lost prompt as
    // delivered.
    if (live->restartBlocked()) return http::clientError(409, ErrUpdateRestarting.message());
    auto row = storedSession(sid);
    if (!row) return row.error();
    if (row->status == "waiting-input")
      return http::clientError(409, fmt::format("session {} is waiting for input", sid));
    if (Error e = live->SubmitPrompt(text); !e.ok()) {
      if (e.is(ErrNotSignedIn)) return signedOutReply(sid, e);
      return http::internalError("failed to send the prompt to the session", wrap(e, "send queued prompt"));
    }
    // Typed into the running turn; its output belongs to that turn's owner.
    ex.beginStream(kStreamType);
    return Error();
  }

  // From here on every way out finishes the correlation, cancels the
  // subscription and gives the turn back, in that order.
  HeldTurn held(*live, 256);

  auto row = storedSession(sid);
  if (!row) return row.error();
  const std::string priorStatus = row->status;
  const std::optional<int64_t> priorExit = row->exit_code;

  auto turn = live->claude().BeginClaudePrompt(
      text, [&] { return reg_->setStatusErr(sid, "running"); }, [&] { return live->SubmitPrompt(text); },
      [&] { return reg_->setStatusErr(sid, priorStatus, priorExit); });
  if (!turn) {
    if (turn.error().is(ErrNotSignedIn)) return signedOutReply(sid, turn.error());
    return http::internalError("failed to send the prompt to the session", wrap(turn.error(), "send prompt"));
  }
  held.finish = turn->finish;

  ex.beginStream(kStreamType);
  // Each write may take at most 10 s, so a client that stops reading loses
  // the rest of the output instead of holding the turn's loop.
  ex.setWriteTimeout(10s);
  bool writable = ex.flush().ok();

  std::string reason = agent::AwaitDone(
      ex.ctx(), *held.sub.queue, turn->stop.get(),
      [&](const Chunk& c) {
        if (!writable) return;
        if (!ex.write(streamLine("output", base64Encode(*c), "")).ok() || !ex.flush().ok()) writable = false;
      },
      live->Profile);

  if (reason == agent::kReasonIdle || reason == agent::kReasonCanceled) {
    (void)reg_->setStatusErr(sid, "idle");
  } else if (reason == agent::kReasonWaitingInput) {
    (void)reg_->setStatusErr(sid, "waiting-input");
  }
  if (writable) {
    (void)ex.write(streamLine("done", "", reason));
    (void)ex.flush();
  }
  return Error();
}

}  // namespace tv::session
