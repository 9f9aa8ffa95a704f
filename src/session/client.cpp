/*
 * Wraps the daemon's session routes as calls on an ipc::Client. The plain ones make one request
 * and hand back its result or an Error. A prompt is streamed instead: chunks go through a
 * LineReader, EventLines judges each line, and sendPromptFrom weighs the reader's state against
 * the transfer's own result to choose what to return. Logs have no line stage; their chunks go
 * straight to the caller's sink.
 */
#include "session/client.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "session/wire.h"
#include "store/sessions.h"

namespace tv::session {

const Error ErrStreamEndedEarly = Error::sentinel("stream ended without done event (daemon died mid-turn?)");
const Error ErrPromptJoinedTurn = Error::sentinel("prompt typed into the running turn");

namespace {

constexpr auto kStopLimit = std::chrono::seconds(45);

std::string sessionPath(std::string_view sid) { return "/sessions/" + ipc::escapeSegment(sid); }

// One line of a prompt stream: "output" events go on, "done" completes the
// stream, "error" fails it.
class EventLines {
 public:
  explicit EventLines(const StreamEventFn& on_event) : on_event_(on_event) {}

  // True asks for the next line, false ends the stream with the "done" event kept in `last`, and
  // an error ends it as failed.
  Result<bool> line(std::string_view l) {
    session::StreamEvent ev;
    auto j = parseJSONStrict(l);
    // Valid JSON that is not an object, such as `[]`, is refused here before decodeInto sees it.
    Error e =
        j ? (j->is_object() ? ipc::decodeInto(*j, ev) : Error("json: cannot unmarshal a non-object into StreamEvent"))
          : j.error();
    if (!e.ok()) return fail(wrap(e, "decode stream line"));
    if (ev.type == "done") {
      last = std::move(ev);
      return false;
    }
    if (ev.type == "error") {
      last = ev;
      return fail(errorf("daemon: {}", ev.data));
    }
    // Any type other than "done" and "error" gets here, so the callback must not assume it is
    // "output".
    if (on_event_) on_event_(ev);
    return true;
  }

  session::StreamEvent last;

 private:
  // Held by reference: the caller's callback has to outlive this object, which it does within
  // sendPromptFrom.
  const StreamEventFn& on_event_;
};

}  // namespace

Result<std::vector<store::Session>> listSessions(const ipc::Client& c, const Ctx& ctx) {
  return c.call<std::vector<store::Session>>(ctx, "GET", "/sessions");
}

Result<std::string> listSessionsText(const ipc::Client& c, const Ctx& ctx) { return c.text(ctx, "GET", "/sessions"); }

Result<store::Session> spawnSession(const ipc::Client& c, const Ctx& ctx, const session::SpawnRequest& req) {
  return c.call<store::Session>(ctx, "POST", "/sessions", &req, ipc::CallOptions().via(ipc::Transport::kLong));
}

Error continueSession(const ipc::Client& c, const Ctx& ctx, const std::string& sid) {
  return c.callEmpty(ctx, "POST", sessionPath(sid) + "/continue", nullptr,
                     ipc::CallOptions().via(ipc::Transport::kLong));
}

std::string stopPath(std::string_view sid, bool force, bool purge) {
  std::string q;
  if (force) q = "force=1";
  // The "&" goes in only after force: both flags on session "s1" give
  // "/sessions/s1?force=1&purge=1", purge alone "/sessions/s1?purge=1".
  if (purge) q += std::string(q.empty() ? "" : "&") + "purge=1";
  return sessionPath(sid) + (q.empty() ? "" : "?" + q);
}

Error stopSession(const ipc::Client& c, const Ctx& ctx, const std::string& sid, bool force, bool purge) {
  return c.callEmpty(ctx, "DELETE", stopPath(sid, force, purge), nullptr,
                     ipc::CallOptions().via(ipc::Transport::kLong).within(kStopLimit));
}

Result<session::StreamEvent> sendPrompt(const ipc::Client& c, const Ctx& ctx, const std::string& sid,
                                    const std::string& text, const StreamEventFn& on_event) {
  return sendPromptFrom(c, ctx, sid, text, "", "", on_event);
}

Result<session::StreamEvent> sendPromptFrom(const ipc::Client& c, const Ctx& ctx, const std::string& sid,
                                        const std::string& text, const std::string& origin_sid,
                                        const std::string& origin_cap, const StreamEventFn& on_event) {
  session::PromptRequest pr;
  pr.text = text;
  auto opts = ipc::CallOptions().via(ipc::Transport::kStream);
  if (!origin_sid.empty() && !origin_cap.empty()) {
    opts = opts.withHeader("X-Tellvane-Origin-Session", origin_sid);
    opts = opts.withHeader("X-Tellvane-Origin-Capability", origin_cap);
  }
  EventLines events(on_event);
  ipc::LineReader reader([&events](std::string_view l) { return events.line(l); });
  ipc::BodySink sink = [&reader](std::string_view chunk) { return reader.feed(chunk); };
  auto r = c.stream(ctx, "POST", sessionPath(sid) + "/prompt", &pr, sink, std::move(opts));
  if (!r) {
    // Asked before the context and the transfer error, so a "done" already received still counts
    // as success even if the transfer then reports a failure.
    if (!reader.error().ok() || reader.complete()) {
      // The reader stopped the transfer itself; its verdict stands.
    } else if (ctx->done()) {
      return fail(wrap(ctx->err(), "read stream"));
    } else if (reader.seen() > 0) {
      // Once a line has arrived, only the cause of the client's error is kept, under "read
      // stream"; before the first line the error is returned unchanged.
      Error cause = r.error().cause();
      return fail(wrap(cause, "read stream"));
    } else {
      return fail(r.error());
    }
  } else {
    if (r->status != 200) return fail(ipc::apiErrorOf(*r));
    reader.finish();
    // Three "output" lines and then the end give ErrStreamEndedEarly, no line at all
    // ErrPromptJoinedTurn. A reader error is left to the check below.
    if (reader.error().ok() && !reader.complete())
      return fail(reader.seen() == 0 ? ErrPromptJoinedTurn : ErrStreamEndedEarly);
  }
  if (!reader.error().ok()) return fail(reader.error());
  if (reader.complete()) return events.last;
  return fail(ErrStreamEndedEarly);
}

Error readLogs(const ipc::Client& c, const Ctx& ctx, const std::string& sid, bool follow, const ByteSink& out) {
  Error write_err;
  ipc::BodySink sink = [&](std::string_view chunk) {
    write_err = out(chunk);
    return write_err.ok();
  };
  std::string path = sessionPath(sid) + "/logs" + (follow ? "?follow=1" : "");
  auto r = c.stream(ctx, "GET", path, nullptr, sink);
  // Looked at before the transfer's result, so a failed write is reported as itself, even when the
  // caller has cancelled as well.
  if (!write_err.ok()) return wrap(write_err, "read logs");
  if (!r) {
    if (ctx->done()) return Error();
    return r.error();
  }
  if (r->status != 200) return ipc::apiErrorOf(*r);
  return Error();
}

std::string attachURL(const ipc::Client& c, std::string_view sid) { return c.wsURL(sessionPath(sid) + "/attach"); }

}  // namespace tv::session
