// POST /sessions/{sid}/prompt: one prompt, its output streamed back as
// newline-delimited JSON until the agent's turn is over.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/reply.h"
#include "session/routes.h"
#include "store/store.h"

namespace tv::session {

using namespace std::chrono_literals;

namespace {

std::string streamLine(std::string_view type, std::string_view data, std::string_view reason) {
  ipc::StreamEvent ev;
  ev.type = std::string(type);
  ev.data = std::string(data);
  ev.reason = std::string(reason);
  std::string line = ipc::toJSON(ev).dump();
  line += '\n';
  return line;
}

void streamHeaders(http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/x-ndjson");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
}

}  // namespace

void SessionRoutes::handlePrompt(http::ResponseWriter& w, http::Request& r) {
  const std::string sid = r.pathValue("sid");
  ipc::PromptRequest req;
  if (Error e = http::readJSON(r, req)) return writeErr(w, 400, e.message());
  if (trimSpace(req.text).empty()) return writeErr(w, 400, "prompt must not be empty");
  auto live = liveSession(w, sid);
  if (!live) return;
  // The text is typed as sent, leading blanks included.
  const std::string text = req.text;

  if (!live->TryAcquireTurn()) {
    // Another caller holds the turn. While an update restart holds the
    // session nothing may be typed: 200 would report a lost prompt as
    // delivered.
    if (live->restartBlocked()) return writeErr(w, 409, ErrUpdateRestarting.message());
    auto row = storedSession(w, sid);
    if (!row) return;
    if (row->status == "waiting-input") return writeErr(w, 409, fmt::format("session {} is waiting for input", sid));
    if (Error e = live->SubmitPrompt(text)) {
      logger_->error("send queued prompt", {kv("sid", sid), kv("err", e)});
      return writeErr(w, 500, "failed to send the prompt to the session");
    }
    // Typed into the running turn; its output belongs to that turn's owner.
    streamHeaders(w);
    return;
  }

  // From here on every way out finishes the correlation, cancels the
  // subscription and gives the turn back, in that order.
  HeldTurn held(*live, 256);

  auto row = storedSession(w, sid);
  if (!row) return;
  const std::string priorStatus = row->status;
  const std::optional<int64_t> priorExit = row->exit_code;

  auto turn = live->claude().BeginClaudePrompt(
      text, [&] { return reg_->setStatusErr(sid, "running"); }, [&] { return live->SubmitPrompt(text); },
      [&] { return reg_->setStatusErr(sid, priorStatus, priorExit); });
  if (!turn) {
    logger_->error("send prompt", {kv("sid", sid), kv("err", turn.error())});
    return writeErr(w, 500, "failed to send the prompt to the session");
  }
  held.finish = turn->finish;

  streamHeaders(w);
  // Each write may take at most 10 s, so a client that stops reading loses
  // the rest of the output instead of holding the turn's loop.
  w.setWriteTimeout(10s);
  bool writable = !w.flush();

  std::string reason = agent::AwaitDone(
      r.ctx, *held.sub.queue, turn->stop.get(),
      [&](const Chunk& c) {
        if (!writable) return;
        if (w.write(streamLine("output", base64Encode(*c), "")) || w.flush()) writable = false;
      },
      live->Profile);

  if (reason == agent::kReasonIdle || reason == agent::kReasonCanceled) {
    (void)reg_->setStatusErr(sid, "idle");
  } else if (reason == agent::kReasonWaitingInput) {
    (void)reg_->setStatusErr(sid, "waiting-input");
  }
  if (writable) {
    (void)w.write(streamLine("done", "", reason));
    (void)w.flush();
  }
}

}  // namespace tv::session
