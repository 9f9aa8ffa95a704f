// Bounded multi-producer queue for broadcasts to subscribers: a push never
// blocks (a full queue drops an item and says so), a pop blocks until an item
// arrives, the queue closes, or the context ends. A push wakes only a reader
// blocked in pop or popFor, so a reader that looks now and then (waitClosedFor,
// then tryPop) sleeps through the pushes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tv {

template <class T>
class Queue {
 public:
  // Which item a push to a full queue drops: the new one, or the oldest
  // queued (for a reader that wants only the latest, such as a tail).
  enum class Full { DropNewest, DropOldest };

  explicit Queue(std::size_t capacity, Full full = Full::DropNewest)
      : cap_(capacity == 0 ? 1 : capacity), full_(full) {}

  // False when closed, or full under DropNewest; the item is dropped then.
  bool tryPush(T v) {
    bool wake = false;
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (closed_) return false;
      if (items_.size() >= cap_) {
        ++dropped_;
        if (full_ == Full::DropNewest) {
          hook = on_change_;
          lk.unlock();
          if (hook) (*hook)();
          return false;
        }
        items_.pop_front();
      }
      items_.push_back(std::move(v));
      if (full_ == Full::DropOldest) last_push_ = Clock::now();
      wake = item_waiters_ > 0;
      hook = on_change_;
    }
    // All: a reader in waitClosedFor must not take the one wake-up.
    if (wake) cv_.notify_all();
    if (hook) (*hook)();
    return true;
  }

  // Runs `fn` on the pushing or closing thread after each push that queues
  // an item, each drop of one and the close (outside the queue's lock; it
  // must not block), for a reader that is told rather than blocked in pop.
  // Empty: none. A call already under way may still run once after it is
  // replaced.
  void onChange(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    on_change_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  }

  // The next item; nullopt once the queue is closed and drained, or when the
  // context ends (check ctx->done() to tell which).
  std::optional<T> pop(const Ctx& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    // The queue's state, not why the wait ended, decides the answer.
    ++item_waiters_;
    (void)waitUntil(ctx, lk, cv_, [&] { return !items_.empty() || closed_; });
    --item_waiters_;
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Like pop, giving up after `d`.
  std::optional<T> popFor(const Ctx& ctx, Clock::duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    ++item_waiters_;
    (void)waitUntilFor(ctx, lk, cv_, d, [&] { return !items_.empty() || closed_; });  // as in pop()
    --item_waiters_;
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Waits until the queue is closed, the context ends or `d` has passed,
  // whatever is pushed meanwhile; true when closed.
  bool waitClosedFor(const Ctx& ctx, Clock::duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    (void)waitUntilFor(ctx, lk, cv_, d, [&] { return closed_; });
    return closed_;
  }

  // When the newest item was pushed (DropOldest queues only); none before
  // the first push.
  std::optional<Clock::time_point> lastPush() const {
    std::lock_guard<std::mutex> g(mu_);
    return last_push_;
  }

  // Non-blocking pop.
  std::optional<T> tryPop() {
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Closes the queue; returns true only for the call that closed it. Items
  // already queued can still be popped.
  bool close() {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return false;
      closed_ = true;
      hook = on_change_;
    }
    cv_.notify_all();
    if (hook) (*hook)();
    return true;
  }

  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  // Items dropped because the queue was full.
  std::size_t dropped() const {
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
  }

 private:
  const std::size_t cap_;
  const Full full_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t dropped_ = 0;
  int item_waiters_ = 0;  // readers blocked in pop or popFor
  std::optional<Clock::time_point> last_push_;
  std::shared_ptr<const std::function<void()>> on_change_;  // see onChange
};

}  // namespace tv
