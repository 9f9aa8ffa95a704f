#include "session/attach.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/turn.h"
#include "base/text.h"
#include "platform/memtrim.h"
#include "session/wire.h"

namespace tv::session {

namespace {

// Runs one send with kAttachSendLimit: past it the connection is torn down,
// which also fails the send.
Error timedSend(const CancelFn& teardown, const std::function<Error()>& send) {
  auto [timer, stop] = withTimeout(background(), kAttachSendLimit);
  uint64_t id = timer->onCancel(teardown);
  Error e = send();
  timer->removeCallback(id);
  stop();
  return e;
}

// "scheme://host[:port]" → "host[:port]"; empty when there is none.
std::string_view originHost(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = origin.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

constexpr std::string_view kReplayReset = "\x1b[0m";

// What a viewer gets first: the replay with the terminal modes the agent has
// on put right after its reset, before the screen that needs them.
std::string replayWithModes(const TailSubscription& sub) {
  std::string frame = replayFrame(sub.tail, sub.whole);
  if (sub.modes.empty()) return frame;
  if (frame.empty()) return std::string(kReplayReset) + sub.modes;
  frame.insert(kReplayReset.size(), sub.modes);
  return frame;
}

bool endsLine(std::string_view bytes) { return bytes.find_first_of("\r\n") != std::string_view::npos; }

// Sends what `q` gets until it closes, drops a chunk or a send fails.
http::WebSocket::PumpEnd pumpOutput(http::WebSocket& ws, std::shared_ptr<ChunkQueue> q) {
  struct End {
    std::mutex mu;  // guards why
    std::condition_variable cv;
    std::optional<http::WebSocket::PumpEnd> why;
  };
  auto end = std::make_shared<End>();
  ws.pump(std::move(q), kAttachSendLimit, [end](http::WebSocket::PumpEnd why) {
    std::lock_guard<std::mutex> g(end->mu);
    end->why = why;
    end->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(end->mu);
  end->cv.wait(lk, [&] { return end->why.has_value(); });
  return *end->why;
}

// The bytes of the chunks still in `q`, taken out of it: the output a
// connection held for a viewer that did not read it.
std::size_t queuedBytes(ChunkQueue& q) {
  std::size_t n = 0;
  while (auto c = q.tryPop())
    if (*c) n += (*c)->size();
  return n;
}

platform::GiveBackPast& attachGiveBack() {
  static platform::GiveBackPast gate(kAttachGiveBackBytes);
  return gate;
}

std::string_view endStatus(std::string_view reason) {
  if (reason == agent::kReasonWaitingInput) return "waiting-input";
  if (reason == agent::kReasonExited) return {};
  return "idle";  // idle, timeout and canceled
}

}  // namespace

std::string replayFrame(std::string_view tail, bool whole) {
  if (!whole) {
    auto nl = tail.find('\n');
    if (nl == std::string_view::npos) return {};
    tail.remove_prefix(nl + 1);
  }
  if (tail.empty()) return {};
  std::string out(kReplayReset);
  out.append(tail);
  return out;
}

bool attachOriginAllowed(std::optional<std::string_view> origin, std::string_view host) {
  if (!origin) return true;
  std::string_view from = originHost(*origin);
  return !from.empty() && equalFoldASCII(from, host);
}

AttachMessage readAttachMessage(const http::WsMessage& msg) {
  using Kind = AttachMessage::Kind;
  if (msg.data.size() > kAttachReadLimit) return {Kind::kTooBig};
  if (msg.binary) return {Kind::kInput};
  session::ResizeMsg size;
  bool ok = ipc::decodeTextInto(msg.data, size).ok() && size.cols >= kResizeMinCols && size.cols <= kResizeMaxCols &&
            size.rows >= kResizeMinRows && size.rows <= kResizeMaxRows;
  if (!ok) return {Kind::kIgnore};
  return {Kind::kResize, static_cast<int>(size.cols), static_cast<int>(size.rows)};
}

Error writeAttachedInput(const std::shared_ptr<Live>& live, const std::string& sid, std::string_view bytes,
                         const AttachDeps& deps) {
  if (!endsLine(bytes) || !live->TryAcquireTurn()) return live->WriteUserInput(bytes);

  Subscription sub = live->Subscribe(kAttachQueueChunks);
  auto kept = deps.storedSession(sid);
  if (!kept) {
    sub.cancel();
    live->ReleaseTurn();
    return kept.error();
  }
  auto putBack = [&] {
    (void)deps.setStatus(sid, kept->status, kept->exit_code);
    sub.cancel();
    live->ReleaseTurn();
  };
  if (Error e = deps.setStatus(sid, kStatusRunning, std::nullopt); !e.ok()) {
    putBack();
    return e;
  }
  if (Error e = live->WriteUserInput(bytes); !e.ok()) {
    putBack();
    return e;
  }
  // The turn outlives the connection: it ends with the agent's silence, a
  // question, the turn limit or the agent's exit, never with the client.
  Error started = deps.tasks->run("attach turn", [live, sid, sub, setStatus = deps.setStatus,
                                                  profile = live->Profile](const Ctx& ctx) {
    std::string reason = agent::AwaitDone(ctx, *sub.queue, nullptr, {}, profile);
    if (auto status = endStatus(reason); !status.empty() && !ctx->done()) (void)setStatus(sid, status, std::nullopt);
    live->ReleaseTurn();
    sub.cancel();
  });
  if (!started.ok()) {
    putBack();
    return started;
  }
  return Error();
}

bool writeTypedNow(Live& live, http::WsMessage& msg) {
  if (readAttachMessage(msg).kind != AttachMessage::Kind::kInput || endsLine(msg.data)) return false;
  auto written = live.TryWriteUserInput(msg.data);
  if (!written) return false;  // written again by the read loop, which reports the failure
  if (*written == msg.data.size()) return true;
  msg.data.erase(0, *written);
  return false;
}

Error handleAttach(http::Exchange& ex, const AttachDeps& deps) {
  Logger& log = *deps.logger;
  const std::string sid = ex.pathValue("sid");
  auto found = deps.liveSession(sid);
  if (!found) return found.error();
  std::shared_ptr<Live> live = std::move(*found);
  const std::string origin = ex.header("Origin"), host = ex.header("Host");
  if (!attachOriginAllowed(ex.hasHeader("Origin") ? std::optional<std::string_view>(origin) : std::nullopt, host)) {
    ex.writePlain(403, fmt::format("request Origin {} is not authorized for Host {}", quote(origin), quote(host)));
    return Error();
  }

  // Declared first, so run last: once the socket, its buffers and the
  // subscription with its queued output are gone, what the connection held
  // is told to the give-back. Many viewers that never read each held a
  // replay and a full queue, and without a trim the daemon stayed that large
  // after they closed; a pass after every small attach, though, cost more
  // than the attach itself, so ends are summed up to kAttachGiveBackBytes.
  std::atomic<std::size_t> held{0};
  struct GiveBackAtEnd {
    platform::GiveBackPast& gate;
    const std::atomic<std::size_t>& held;
    ~GiveBackAtEnd() { (void)gate.ended(held.load()); }
  } give_back{deps.give_back ? *deps.give_back : attachGiveBack(), held};

  // The connection's own context: cancelling it tears the socket down,
  // which is how a stalled send is cut off.
  auto [conn, teardown] = withCancel(ex.ctx());
  // A frame header over the limit ends the connection with 1009 at once; the
  // teardown reads away what the client still sends, so that a client still
  // sending gets the close, not a reset connection. Pieces of a message are
  // counted as they come, so no more than the limit is ever held.
  auto upgraded = ex.upgradeWebSocket(conn, {.read_limit = kAttachReadLimit, .caller_closes_too_big = true});
  if (!upgraded) {
    log.warn("ws accept", {kv("sid", sid), kv("err", upgraded.error())});
    teardown();
    return Error();
  }
  std::unique_ptr<http::WebSocket> ws = std::move(*upgraded);

  // The output thread replaces the subscription when it falls behind; the
  // read loop's end cancels whichever is current. sub_mu guards sub and ended.
  std::mutex sub_mu;
  TailSubscription sub = live->SubscribeWithTail(kAttachQueueChunks);
  bool ended = false;
  if (std::string frame = replayWithModes(sub); !frame.empty()) {
    held += frame.size();
    Error e = timedSend(teardown, [&] { return ws->write(frame, true); });
    if (!e.ok()) {
      log.warn("attach: không gửi được phần phát lại", {kv("sid", sid), kv("err", e)});
      sub.cancel();
      teardown();
      return Error();
    }
  }

  std::thread output([&, queue = sub.queue]() mutable {
    auto send = [&](std::string_view bytes) {
      Error e = timedSend(teardown, [&] { return ws->write(bytes, true); });
      if (!e.ok()) teardown();  // also ends the read loop
      return e.ok();
    };
    for (;;) {
      // The output goes from the session's reader to the socket's thread
      // directly; this thread only waits for the queue's end or a drop.
      // Popped before any drop, a chunk follows what was sent without a gap.
      const auto end = pumpOutput(*ws, queue);
      if (end == http::WebSocket::PumpEnd::kFailed) {
        teardown();  // also ends the read loop
        return;
      }
      if (end == http::WebSocket::PumpEnd::kClosed) break;
      // Fallen behind: the screen is rebuilt from a fresh replay, as a new
      // attach gets it, rather than shown with holes.
      std::string tail;
      std::shared_ptr<ChunkQueue> dropped = queue;
      {
        std::lock_guard<std::mutex> g(sub_mu);
        if (ended) break;
        sub.cancel();
        sub = live->SubscribeWithTail(kAttachQueueChunks);
        queue = sub.queue;
        tail = replayWithModes(sub);
      }
      held += queuedBytes(*dropped) + tail.size();
      dropped.reset();
      log.info("attach fell behind, replaying", {kv("sid", sid)});
      if (!send(kAttachBehindNotice)) return;
      if (!tail.empty() && !send(tail)) return;
    }
    (void)timedSend(teardown, [&] { return ws->close(1000, kAttachEndReason); });
  });

  // Keystrokes go to the terminal from the socket's own thread as they
  // arrive; only what needs more (a line ending, a size, a full terminal)
  // comes to this loop.
  const std::function<bool(http::WsMessage&)> typed = [&live](http::WsMessage& m) { return writeTypedNow(*live, m); };
  for (;;) {
    auto msg = ws->read(conn, typed);
    const bool too_big = !msg && msg.error().is(http::ErrWsTooBig);
    if (!msg && !too_big) break;
    const AttachMessage what = too_big ? AttachMessage{AttachMessage::Kind::kTooBig} : readAttachMessage(*msg);
    if (what.kind == AttachMessage::Kind::kTooBig) {
      // Said as such, so that the client does not take it for the session's end.
      (void)timedSend(teardown, [&] { return ws->close(1009, "message too big"); });
      break;
    }
    if (what.kind == AttachMessage::Kind::kIgnore) {
      log.debug("attach: ignoring invalid resize", {kv("sid", sid), kv("msg", msg->data)});
      continue;
    }
    if (what.kind == AttachMessage::Kind::kResize) {
      if (Error e = live->pty().Resize(what.cols, what.rows); !e.ok())
        log.warn("attach pty resize", {kv("sid", sid), kv("err", e)});
      continue;
    }
    if (Error e = writeAttachedInput(live, sid, msg->data, deps); !e.ok())
      log.warn("attach pty write", {kv("sid", sid), kv("err", e)});
  }
  {
    std::lock_guard<std::mutex> g(sub_mu);
    ended = true;
    sub.cancel();
  }
  output.join();
  held += queuedBytes(*sub.queue);
  teardown();
  return Error();
}

}  // namespace tv::session
