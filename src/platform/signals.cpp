/*
 * Turns blocked interrupt signals into ordinary function calls on one detached thread. That thread
 * loops in sigwait and hands each signal to the single Dispatcher, which calls its subscribers in
 * id order with its mutex released. Subscribing starts the thread if needed, and notifyInterrupt
 * builds on a subscription to cancel a context.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tv::platform {

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterruptSignals) sigaddset(&set, s);
  return set;
}

std::atomic<bool> g_signal_seen{false};

class Dispatcher {
 public:
  static Dispatcher& get() {
    static Dispatcher* d = new Dispatcher();  // never destroyed: the signal thread outlives main
    return *d;
  }

  uint64_t add(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t id = next_++;
    subs_.emplace(id, std::move(fn));
    return id;
  }

  void remove(uint64_t id) {
    std::unique_lock<std::mutex> lk(mu_);
    subs_.erase(id);
    // A subscriber that removes itself is still the one in running_, which changes only after it
    // returns, so waiting here would block the signal thread forever.
    if (std::this_thread::get_id() == signal_thread_) return;
    cv_.wait(lk, [&] { return running_ != id; });
  }

  // Runs on the signal thread for each interrupt signal.
  void deliver(int sig) {
    g_signal_seen = true;
    std::unique_lock<std::mutex> lk(mu_);
    if (subs_.empty()) {
      lk.unlock();
      defaultAction(sig);
      return;
    }
    // Each subscriber stays removable until it starts; ones added while
    // delivering wait for the next signal.
    uint64_t last = next_ - 1;
    // The lock is dropped during each call, so the map may change and the iterator go stale; the
    // next subscriber is looked up by id instead. With ids 1, 2 and 3, if 1 removes 2 while it
    // runs, upper_bound(1) gives 3.
    for (auto it = subs_.begin(); it != subs_.end() && it->first <= last; it = subs_.upper_bound(running_)) {
      running_ = it->first;
      // A copy, because remove may erase the entry while the function runs.
      std::function<void()> fn = it->second;
      lk.unlock();
      fn();
      lk.lock();
    }
    running_ = 0;
    cv_.notify_all();
  }

  void setSignalThread(std::thread::id id) {
    std::lock_guard<std::mutex> g(mu_);
    signal_thread_ = id;
  }

 private:
  // What the signal would have done had it not been blocked: end the process.
  static void defaultAction(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }

  std::mutex mu_;  // guards subs_, next_, running_, signal_thread_
  std::condition_variable cv_;
  std::map<uint64_t, std::function<void()>> subs_;
  // Starts at 1, leaving 0 free for running_.
  uint64_t next_ = 1;
  uint64_t running_ = 0;  // id of the subscriber being called, 0 when none
  std::thread::id signal_thread_;
};

}  // namespace

void initSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    // Blocked before the thread is created so that it inherits the mask: sigwait needs its signals
    // blocked beforehand.
    sigset_t set = interruptSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Dispatcher& d = Dispatcher::get();
    std::thread t([set, &d] {
      d.setSignalThread(std::this_thread::get_id());
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) == 0) d.deliver(sig);
      }
    });
    t.detach();
  });
}

uint64_t subscribeInterrupt(std::function<void()> fn) {
  initSignals();
  return Dispatcher::get().add(std::move(fn));
}

void unsubscribeInterrupt(uint64_t id) { Dispatcher::get().remove(id); }

std::pair<Ctx, CancelFn> notifyInterrupt(const Ctx& parent) {
  auto [ctx, cancel] = withCancel(parent);
  uint64_t id = subscribeInterrupt(cancel);
  // Shared by all copies of stop, so the subscription is removed once however often they are
  // called.
  auto stopped = std::make_shared<std::once_flag>();
  CancelFn stop = [id, cancel = cancel, stopped] {
    std::call_once(*stopped, [&] { unsubscribeInterrupt(id); });
    cancel();
  };
  return {ctx, stop};
}

bool interrupted() { return g_signal_seen; }

void resetSignalsInChild() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace tv::platform
