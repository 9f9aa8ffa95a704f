// Cancellation for threads and blocking calls. A Context is a node of a tree:
// cancelling a parent cancels every child; a deadline cancels a context by
// itself with ErrDeadlineExceeded. Waits wake on cancellation, never poll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace tv {

class Context;
using Ctx = std::shared_ptr<Context>;
using CancelFn = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once cancelled (by its cancel function, a parent or its deadline).
  bool done() const;
  // Empty while live; ErrCanceled or ErrDeadlineExceeded once done.
  Error err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Runs `fn` once when the context is cancelled (at once, on this thread, if
  // it already is). The callback runs on the cancelling thread and must not
  // block. Returns an id for removeCallback.
  uint64_t onCancel(std::function<void()> fn);
  // Removes a callback; after it returns the callback is not running and will
  // not run.
  void removeCallback(uint64_t id);

  // Blocks until cancelled or `d` elapses. Returns true when cancelled.
  bool waitFor(Clock::duration d) const;
  // Blocks until cancelled.
  void wait() const;

 private:
  friend Ctx background();
  friend std::pair<Ctx, CancelFn> withCancel(const Ctx&);
  friend std::pair<Ctx, CancelFn> withDeadline(const Ctx&, Clock::time_point);
  struct Impl;
  Context();
  void cancel(const Error& why);

  std::shared_ptr<Impl> impl_;
  std::optional<Clock::time_point> deadline_;
};

// The root context: never cancelled.
Ctx background();
// A child cancelled by the returned function (idempotent, any thread) or by
// its parent.
std::pair<Ctx, CancelFn> withCancel(const Ctx& parent);
// A child that is also cancelled at `when`, with ErrDeadlineExceeded.
std::pair<Ctx, CancelFn> withDeadline(const Ctx& parent, Clock::time_point when);
std::pair<Ctx, CancelFn> withTimeout(const Ctx& parent, Clock::duration d);

// Sleeps for `d` unless the context ends first; returns ctx->err() then.
Error sleepFor(const Ctx& ctx, Clock::duration d);

namespace detail {
// Wakes the waiters of (m, cv) when a context ends. The wake-up takes `m`, so
// it is handed to a helper thread: a canceller may itself hold `m`.
struct CvWake;
struct CvWakeHandle {
  uint64_t id = 0;
  std::shared_ptr<CvWake> wake;
};
CvWakeHandle addCvWake(const Ctx& ctx, std::mutex* m, std::condition_variable* cv);
// After it returns, nothing touches m or cv on behalf of `h` any more.
// Call it without holding m.
void removeCvWake(const Ctx& ctx, CvWakeHandle& h);
}  // namespace detail

// Waits on `cv` (with `lk` held on entry and exit) until `pred()` is true or
// the context ends. Returns empty when pred() held, else the context's error.
// The mutex of `lk` must be the one that guards what pred() reads. Cancelling
// the context while holding that mutex is allowed.
template <class Pred>
Error waitUntil(const Ctx& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) {
  if (pred()) return Error();
  if (ctx->done()) return ctx->err();
  detail::CvWakeHandle h = detail::addCvWake(ctx, lk.mutex(), &cv);
  while (!pred()) {
    if (ctx->done()) break;
    cv.wait(lk);
  }
  bool ok = pred();
  lk.unlock();
  detail::removeCvWake(ctx, h);
  lk.lock();
  return ok ? Error() : ctx->err();
}

// The same with a time limit: returns ErrDeadlineExceeded when `d` passes
// first (the context's own error when it ends first).
template <class Pred>
Error waitUntilFor(const Ctx& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                   Clock::duration d, Pred pred) {
  // No child context: a wait that is satisfied at once (the common case on
  // hot paths) costs nothing, and a timed wait needs no timer thread.
  if (pred()) return Error();
  if (ctx->done()) return ctx->err();
  const auto until = Clock::now() + d;
  detail::CvWakeHandle h = detail::addCvWake(ctx, lk.mutex(), &cv);
  while (!pred()) {
    if (ctx->done()) break;
    if (cv.wait_until(lk, until) == std::cv_status::timeout) break;
  }
  bool ok = pred();
  lk.unlock();
  detail::removeCvWake(ctx, h);
  lk.lock();
  if (ok) return Error();
  if (ctx->done()) return ctx->err();
  return ErrDeadlineExceeded;
}

// One-shot event: set once, waited on by many.
class Event {
 public:
  void set();
  bool isSet() const;
  // Empty when set, else the context's error.
  Error wait(const Ctx& ctx) const;
  // True when set within `d`.
  bool waitFor(Clock::duration d) const;
  // True when set within `d`; false at the deadline or once the context
  // ends. A timed wait of its own: no timer thread is involved.
  bool waitFor(const Ctx& ctx, Clock::duration d) const;

 private:
  mutable std::mutex mu_;  // guards set_
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace tv
