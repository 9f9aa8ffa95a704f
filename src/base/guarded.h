// Guarded<T>: state shared between threads, reachable only while holding its
// lock. `lock()` gives exclusive access for as long as the returned handle
// lives; with Mutex = std::shared_mutex, `read()` gives shared const access for
// state that is read far more often than written.
#pragma once

#include <concepts>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tv {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Exclusive access; the lock is released when the handle goes.
  template <class V>
  class Handle {
   public:
    V* operator->() const { return v_; }
    V& operator*() const { return *v_; }

    // Waits on `cv` (lock released meanwhile) until pred(state) holds.
    template <class Pred>
      requires std::same_as<Mutex, std::mutex>
    void wait(std::condition_variable& cv, Pred pred) {
      cv.wait(lock_, [&] { return pred(*v_); });
    }

   private:
    friend class Guarded;
    Handle(Mutex& m, V* v) : lock_(m), v_(v) {}
    std::unique_lock<Mutex> lock_;
    V* v_;
  };

  // Shared read access (std::shared_mutex only).
  class Reader {
   public:
    const T* operator->() const { return v_; }
    const T& operator*() const { return *v_; }

   private:
    friend class Guarded;
    Reader(Mutex& m, const T* v) : lock_(m), v_(v) {}
    std::shared_lock<Mutex> lock_;
    const T* v_;
  };

  Handle<T> lock() { return Handle<T>(mu_, &value_); }
  Handle<const T> lock() const { return Handle<const T>(mu_, &value_); }

  Reader read() const
    requires std::same_as<Mutex, std::shared_mutex>
  {
    return Reader(mu_, &value_);
  }

  // Runs fn(state) under the exclusive lock and returns what it returns.
  template <class F>
  decltype(auto) withLock(F&& fn) {
    auto g = lock();
    return std::forward<F>(fn)(*g);
  }
  template <class F>
  decltype(auto) withLock(F&& fn) const {
    auto g = lock();
    return std::forward<F>(fn)(*g);
  }

 private:
  mutable Mutex mu_;
  T value_;
};

}  // namespace tv
