/*
 * Reads a session's stored status to decide whether a prompt may start a turn of its own or be
 * typed into one already running, then carries out either. Both readiness checks share one status
 * reader, whose wrapped sentinels later steer the retry loop: a not-ready session is worth another
 * attempt, an open dialog is not. Pumping and injecting check the status again themselves, so an
 * earlier answer is only a hint. A pump is cancelled through watcher threads that turn outside
 * events into the end of one context.
 */
#include "zalo/zca_pump.h"

#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "session/initial_prompt.h"
#include "store/sessions.h"
#include "store/store.h"
#include "zalo/turn_book.h"

namespace tv::zalo {

const Error errZaloSessionNotReady = Error::sentinel("session Zalo chưa sẵn sàng");
const Error errZaloSessionDialog = Error::sentinel("session Zalo đang dừng ở một hộp thoại");

namespace {

// `running` only widens what is accepted: "running" passes with it and fails without it, while
// "waiting-input" fails either way.
Error zaloSessionStatusIs(store::Store& st, const std::string& sid, bool running) {
  auto row = store::Sessions(st).Session(sid);
  if (!row) return wrap(row.error(), "doc trang thai session {}", sid);
  const std::string& status = row->status;
  if (status == "idle" || (running && status == session::kStatusRunning)) return Error();
  if (status == "waiting-input")
    return Error::withCause(fmt::format("{}: {}", errZaloSessionDialog.message(), sid), errZaloSessionDialog);
  return Error::withCause(fmt::format("{}: {} dang o trang thai {}", errZaloSessionNotReady.message(), sid, quote(status)),
                          errZaloSessionNotReady);
}

// Waits for `done` until `ctx` ends, then ends `ctx` itself.
std::thread zcaPumpWatcher(const Event& done, Ctx ctx, CancelFn cancel) {
  // `done` is captured by reference, so the event must outlive the thread. Ending `ctx` elsewhere
  // makes the wait fail, which lets the thread leave without the event.
  return std::thread([&done, ctx = std::move(ctx), cancel = std::move(cancel)] {
    if (done.wait(ctx).ok()) cancel();
  });
}

}  // namespace

Error zaloSessionReady(store::Store& st, const std::string& sid) { return zaloSessionStatusIs(st, sid, false); }

Error zaloSessionAcceptsInject(store::Store& st, const std::string& sid) { return zaloSessionStatusIs(st, sid, true); }

bool zcaPromptCanInjectNow(store::Store& st, const session::Live& live, const std::string& sid) {
  // A taken turn settles it without a store read. Otherwise "running" gives true, "idle" gives
  // false because the prompt can have its own turn, and "waiting-input" gives false because both
  // checks refuse it.
  if (live.busy()) return true;
  return !zaloSessionReady(st, sid).ok() && zaloSessionAcceptsInject(st, sid).ok();
}

bool zcaPumpRaceCanInject(store::Store& st, const std::string& sid, const Error& err) {
  return zcaPumpRetryable(err) && zaloSessionAcceptsInject(st, sid).ok();
}

Error pumpZcaPrompt(session::PromptPump& pump, store::Store& st, const Ctx& ctx, session::Live& live,
                    const std::string& sid, const std::string& text) {
  if (Error e = zaloSessionReady(st, sid); !e.ok()) return e;
  return pump.pumpPromptContext(ctx, live, sid, text);
}

Error injectZcaPrompt(store::Store& st, const Ctx& ctx, session::Live& live, const std::string& sid,
                      const std::string& text) {
  if (Error e = zaloSessionAcceptsInject(st, sid); !e.ok()) return e;
  // SubmitPrompt gets no context, so on that path this is the last point where a cancelled batch
  // is stopped.
  if (ctx->done()) return ctx->err();
  if (live.ControlPort <= 0) return live.SubmitPrompt(text);
  auto typing = live.lockTyping();
  return session::deliverViaControlPort(ctx, live, live.ControlPort, text);
}

std::pair<Ctx, CancelFn> zcaPumpContext(const Ctx& base, const ZcaTurn* turn, const session::Live* live) {
  auto [ctx, cancel] = withCancel(base ? base : background());
  // The watchers end with the context; the cancel step (or the last copy
  // of it going) ends the context and joins them.
  struct Watch {
    CancelFn cancel;
    std::vector<std::thread> threads;
    ~Watch() {
      cancel();
      for (auto& t : threads) t.join();
    }
  };
  auto watch = std::make_shared<Watch>();
  watch->cancel = cancel;
  if (turn) watch->threads.push_back(zcaPumpWatcher(turn->done, ctx, cancel));
  if (live) watch->threads.push_back(zcaPumpWatcher(live->exited(), ctx, cancel));
  auto once = std::make_shared<std::once_flag>();
  // The watchers call the plain cancel, not this step: it joins them, and a thread cannot join
  // itself. Clearing the vector leaves ~Watch nothing to join a second time.
  return {ctx, [watch, once]() mutable {
            std::call_once(*once, [&] {
              watch->cancel();
              for (auto& t : watch->threads) t.join();
              watch->threads.clear();
            });
          }};
}

bool zcaPumpRetryable(const Error& err) { return err.is(session::errPromptTurnBusy) || err.is(errZaloSessionNotReady); }

Error retryZcaPump(const Ctx& ctx, const std::function<Error(const Ctx&)>& attempt, int tries, Clock::duration pause) {
  if (tries < 1) tries = 1;
  Error last;
  for (int i = 0; i < tries; ++i) {
    last = attempt(ctx);
    // The last failure returns without a pause: 24 tries, 5 s apart, sleep at most 23 times, 115 s
    // besides the attempts.
    if (last.ok() || !zcaPumpRetryable(last) || i == tries - 1) return last;
    if (!sleepFor(ctx, pause).ok()) return last;
  }
  return last;
}

std::shared_ptr<session::Live> waitForZcaSession(const ZcaSessionLookup& lookup, int tries, Clock::duration pause,
                                                 const Ctx& stop) {
  if (tries < 1) tries = 1;
  for (int i = 0; i < tries; ++i) {
    if (auto live = lookup()) return live;
    if (i == tries - 1) break;
    // `stop` is looked at only here, so the first lookup runs even when it has already ended.
    if (!sleepFor(stop ? stop : background(), pause).ok()) break;
  }
  return nullptr;
}

}  // namespace tv::zalo
