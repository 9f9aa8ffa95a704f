// Bounded multi-producer queue for broadcasts to subscribers: a push never
// blocks (a full queue drops the item and says so), a pop blocks until an item
// arrives, the queue closes, or the context ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tv {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // False when full or closed; the item is dropped then.
  bool tryPush(T v) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || items_.size() >= cap_) {
        if (!closed_) ++dropped_;
        return false;
      }
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // The next item; nullopt once the queue is closed and drained, or when the
  // context ends (check ctx->done() to tell which).
  std::optional<T> pop(const Ctx& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    // The queue's state, not why the wait ended, decides the answer.
    (void)waitUntil(ctx, lk, cv_, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Like pop, giving up after `d`.
  std::optional<T> popFor(const Ctx& ctx, Clock::duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    (void)waitUntilFor(ctx, lk, cv_, d, [&] { return !items_.empty() || closed_; });  // as in pop()
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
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
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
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
  // Items refused because the queue was full.
  std::size_t dropped() const {
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
  }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;  // guards items_, closed_, dropped_
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace tv
