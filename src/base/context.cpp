#include "base/context.h"

#include <pthread.h>
#include <signal.h>

#include <deque>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace tv {

namespace detail {
struct CvWake {
  std::mutex mu;  // guards live; held while m and cv are used
  std::mutex* m = nullptr;
  std::condition_variable* cv = nullptr;
  bool live = true;
};
}  // namespace detail

struct Context::Impl {
  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  bool done = false;
  Error err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Id of the callback running right now on the cancelling thread (0: none),
  // so removeCallback can wait for it to finish.
  uint64_t running = 0;
  std::thread::id running_thread;
};

namespace {

// Starts a detached helper thread that never takes the interrupt signals:
// those go to the one signal thread of the process, even when a helper starts
// before it. The thread is created with them blocked, so there is no window.
template <class F>
void startHelperThread(F fn) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  std::thread(std::move(fn)).detach();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// One timer thread serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: used at exit
    return *t;
  }
  uint64_t add(Clock::time_point when, std::weak_ptr<Context> ctx, std::function<void()> fire) {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t id = next_++;
    auto it = entries_.emplace(Key{when, id}, Entry{std::move(ctx), std::move(fire)}).first;
    ids_[id] = when;
    if (!started_) {
      started_ = true;
      startHelperThread([this] { run(); });
    }
    // The timer thread sleeps until the earliest deadline it knew of (a
    // removed one included: it then wakes once for nothing and sleeps on).
    // Only a deadline before that needs to wake it: a steady stream of
    // deadlines that are added and removed again, each later than the one
    // before, costs no wake-up each.
    if (it == entries_.begin() && when < sleeping_until_) cv_.notify_all();
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    entries_.erase(Key{it->second, id});
    ids_.erase(it);
  }

 private:
  struct Key {
    Clock::time_point when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void()> fire;
  };
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        // Until the removed deadline it last slept to, if any is still ahead;
        // then for good.
        if (sleeping_until_ != Clock::time_point::max() && Clock::now() < sleeping_until_) {
          cv_.wait_until(lk, sleeping_until_);
        } else {
          sleeping_until_ = Clock::time_point::max();
          cv_.wait(lk);
        }
        continue;
      }
      auto it = entries_.begin();
      // A copy: remove() may erase the entry while this thread waits.
      const Clock::time_point when = it->first.when;
      if (Clock::now() < when) {
        sleeping_until_ = when;
        cv_.wait_until(lk, when);
        continue;
      }
      Entry e = std::move(it->second);
      ids_.erase(it->first.id);
      entries_.erase(it);
      lk.unlock();
      if (auto c = e.ctx.lock()) e.fire();
      lk.lock();
    }
  }
  std::mutex mu_;  // guards entries_, ids_, next_, started_, sleeping_until_
  std::condition_variable cv_;
  std::map<Key, Entry> entries_;
  std::map<uint64_t, Clock::time_point> ids_;
  uint64_t next_ = 1;
  bool started_ = false;
  // When the timer thread wakes by itself next (max: never).
  Clock::time_point sleeping_until_ = Clock::time_point::max();
};

// Runs the wake-ups of waitUntil on one helper thread, so that a cancel made
// while holding a waiter's mutex cannot deadlock on it.
class CvNotifier {
 public:
  static CvNotifier& get() {
    static CvNotifier* n = new CvNotifier();  // never destroyed: used at exit
    return *n;
  }
  void post(std::shared_ptr<detail::CvWake> w) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(w));
    if (!started_) {
      started_ = true;
      startHelperThread([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      std::shared_ptr<detail::CvWake> w = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      {
        std::lock_guard<std::mutex> g(w->mu);
        if (w->live) {
          // Taking the waiter's mutex orders this notify after its check of
          // done() and its entry into the wait.
          { std::lock_guard<std::mutex> mg(*w->m); }
          w->cv->notify_all();
        }
      }
      w.reset();
      lk.lock();
    }
  }
  std::mutex mu_;  // guards queue_, started_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<detail::CvWake>> queue_;
  bool started_ = false;
};

}  // namespace

Context::Context() : impl_(std::make_shared<Impl>()) {}
Context::~Context() = default;

bool Context::done() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->done;
}

Error Context::err() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->err;
}

void Context::cancel(const Error& why) {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->done) return;
    impl_->done = true;
    impl_->err = why;
  }
  impl_->cv.notify_all();
  // Run callbacks one at a time, each removable until it starts.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(impl_->mu);
      if (impl_->callbacks.empty()) {
        impl_->running = 0;
        break;
      }
      auto it = impl_->callbacks.begin();
      impl_->running = it->first;
      impl_->running_thread = std::this_thread::get_id();
      fn = std::move(it->second);
      impl_->callbacks.erase(it);
    }
    fn();
    {
      std::lock_guard<std::mutex> g(impl_->mu);
      impl_->running = 0;
    }
    impl_->cv.notify_all();
  }
}

uint64_t Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (!impl_->done) {
      uint64_t id = impl_->next_id++;
      impl_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(uint64_t id) {
  if (id == 0) return;
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->callbacks.erase(id);
  // A callback that is running on another thread must finish before we return
  // (the caller may free what it touches).
  while (impl_->running == id && impl_->running_thread != std::this_thread::get_id()) impl_->cv.wait(lk);
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, d, [&] { return impl_->done; });
}

void Context::wait() const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->done; });
}

Ctx background() {
  static Ctx bg = Ctx(new Context());
  return bg;
}

std::pair<Ctx, CancelFn> withCancel(const Ctx& parent) {
  Ctx child(new Context());
  child->deadline_ = parent->deadline_;
  std::weak_ptr<Context> weak = child;
  if (parent.get() == background().get()) {
    // The root never ends: nothing to propagate.
    return {child, [weak] {
              if (auto c = weak.lock()) c->cancel(ErrCanceled);
            }};
  }
  // The parent holds only a weak reference to the child; the callback runs
  // inside the parent's cancel, so reading the parent's reason is safe.
  Context* p = parent.get();
  uint64_t id = parent->onCancel([weak, p] {
    if (auto c = weak.lock()) c->cancel(p->err());
  });
  std::weak_ptr<Context> wparent = parent;
  auto cancel = [weak, wparent, id] {
    if (auto c = weak.lock()) c->cancel(ErrCanceled);
    if (auto par = wparent.lock()) par->removeCallback(id);
  };
  return {child, cancel};
}

std::pair<Ctx, CancelFn> withDeadline(const Ctx& parent, Clock::time_point when) {
  auto [child, cancel_child] = withCancel(parent);
  if (!child->deadline_ || when < *child->deadline_) child->deadline_ = when;
  if (Clock::now() >= when) {
    child->cancel(ErrDeadlineExceeded);
    return {child, cancel_child};
  }
  std::weak_ptr<Context> weak = child;
  uint64_t tid = DeadlineTimer::get().add(when, weak, [weak] {
    if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded);
  });
  auto cancel = [cancel_child, tid] {
    DeadlineTimer::get().remove(tid);
    cancel_child();
  };
  return {child, cancel};
}

std::pair<Ctx, CancelFn> withTimeout(const Ctx& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

Error sleepFor(const Ctx& ctx, Clock::duration d) {
  if (ctx->waitFor(d)) return ctx->err();
  return Error();
}

void Event::set() {
  {
    std::lock_guard<std::mutex> g(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> g(mu_);
  return set_;
}

Error Event::wait(const Ctx& ctx) const {
  std::unique_lock<std::mutex> lk(mu_);
  return waitUntil(ctx, lk, cv_, [&] { return set_; });
}

bool Event::waitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return set_; });
}

bool Event::waitFor(const Ctx& ctx, Clock::duration d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return waitUntilFor(ctx, lk, cv_, d, [&] { return set_; }).ok();
}

namespace detail {

CvWakeHandle addCvWake(const Ctx& ctx, std::mutex* m, std::condition_variable* cv) {
  CvWakeHandle h;
  if (ctx.get() == background().get()) return h;  // never ends
  h.wake = std::make_shared<CvWake>();
  h.wake->m = m;
  h.wake->cv = cv;
  h.id = ctx->onCancel([w = h.wake] { CvNotifier::get().post(w); });
  return h;
}

void removeCvWake(const Ctx& ctx, CvWakeHandle& h) {
  if (!h.wake) return;
  ctx->removeCallback(h.id);
  std::lock_guard<std::mutex> g(h.wake->mu);
  h.wake->live = false;
}

}  // namespace detail
}  // namespace tv
