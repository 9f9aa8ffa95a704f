#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tv::platform {

namespace {

// Write end of the relay pipe, read by the signal handler.
std::atomic<int> g_signal_fd{-1};
std::atomic<bool> g_interrupted{false};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = g_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

// Installs handlers for the signals listeners ask for and calls the listeners
// from one thread. Made once and never destroyed: its thread runs until the
// process ends.
class SignalRelay {
 public:
  static SignalRelay& get() {
    static SignalRelay* relay = new SignalRelay();
    return *relay;
  }

  Result<uint64_t> add(std::vector<int> sigs, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (Error e = startLocked()) return fail(e);
    std::vector<int> done;
    for (int s : sigs) {
      if (Error e = installLocked(s)) {
        for (int d : done) (void)uninstallLocked(d);
        return fail(e);
      }
      done.push_back(s);
    }
    uint64_t id = ++next_id_;
    listeners_.push_back({id, std::move(sigs), std::move(fn)});
    return id;
  }

  // After it returns the listener is not running and will not run (unless
  // called from a listener itself).
  Error remove(uint64_t id) {
    std::unique_lock<std::mutex> lk(mu_);
    if (std::this_thread::get_id() != thread_id_) idle_cv_.wait(lk, [&] { return !dispatching_; });
    Error first;
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (it->id != id) continue;
      for (int s : it->sigs)
        if (Error e = uninstallLocked(s); e && !first) first = e;
      listeners_.erase(it);
      break;
    }
    return first;
  }

 private:
  struct Listener {
    uint64_t id;
    std::vector<int> sigs;
    std::function<void()> fn;
  };
  struct Installed {
    int count = 0;
    struct sigaction previous {};
  };

  Error startLocked() {
    if (started_) return Error();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return wrap(errnoError(), "create signal relay pipe");
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    try {
      std::thread t([this, rfd = fds[0]] { loop(rfd); });
      thread_id_ = t.get_id();
      t.detach();
    } catch (const std::system_error& e) {
      ::close(fds[0]);
      ::close(fds[1]);
      return errorf("start signal relay: {}", e.what());
    }
    g_signal_fd.store(fds[1]);
    started_ = true;
    return Error();
  }

  Error installLocked(int sig) {
    Installed& in = installed_[sig];
    if (in.count++ > 0) return Error();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, &in.previous) != 0) {
      in.count = 0;
      return errnoError();
    }
    return Error();
  }

  Error uninstallLocked(int sig) {
    Installed& in = installed_[sig];
    if (in.count == 0 || --in.count > 0) return Error();
    if (::sigaction(sig, &in.previous, nullptr) != 0) return errnoError();
    return Error();
  }

  void loop(int rfd) {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(rfd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& l : listeners_)
          for (int s : l.sigs)
            if (s == b) fns.push_back(l.fn);
        dispatching_ = true;
      }
      for (auto& fn : fns) fn();
      {
        std::lock_guard<std::mutex> g(mu_);
        dispatching_ = false;
      }
      idle_cv_.notify_all();
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable idle_cv_;
  bool started_ = false;
  bool dispatching_ = false;
  std::thread::id thread_id_;
  uint64_t next_id_ = 0;
  std::vector<Listener> listeners_;
  std::map<int, Installed> installed_;
};

std::mutex g_latch_mu;  // guards g_latch_active
bool g_latch_active = false;

}  // namespace

Error prepareConsoleStdio() {
  const char* v = std::getenv("TELLVANE_NEW_CONSOLE_STDIO");
  if (v && std::strcmp(v, "1") == 0 && ::unsetenv("TELLVANE_NEW_CONSOLE_STDIO") != 0)
    return wrap(errnoError(), "clear new-console marker");
  return Error();
}

std::pair<Ctx, std::function<void()>> notifyInterrupt(const Ctx& parent) {
  auto [ctx, cancel] = withCancel(parent);
  auto id = SignalRelay::get().add({SIGINT}, cancel);
  // Without a relay there is no subscription: the caller sees no stop function.
  if (!id) return {ctx, nullptr};
  auto once = std::make_shared<std::once_flag>();
  return {ctx, [once, id = *id] { std::call_once(*once, [&] { (void)SignalRelay::get().remove(id); }); }};
}

Result<LatchCleanup> registerTerminalInterruptLatch(CancelFn cancel) {
  if (!cancel) return fail(Error("terminal interrupt event relay requires a cancel function"));
  std::lock_guard<std::mutex> g(g_latch_mu);
  if (g_latch_active) return fail(Error("terminal interrupt handler is already registered"));
  auto id = SignalRelay::get().add({SIGINT, SIGTERM, SIGHUP}, [cancel] {
    g_interrupted.store(true);
    cancel();
  });
  if (!id) return fail(wrap(id.error(), "register terminal interrupt handler"));
  g_latch_active = true;
  auto once = std::make_shared<std::once_flag>();
  auto result = std::make_shared<Error>();
  return LatchCleanup([once, result, id = *id]() -> Error {
    std::call_once(*once, [&] {
      *result = wrap(SignalRelay::get().remove(id), "unregister terminal interrupt handler");
      std::lock_guard<std::mutex> g(g_latch_mu);
      g_latch_active = false;
    });
    return *result;
  });
}

bool terminalInterrupted() { return g_interrupted.load(); }

}  // namespace tv::platform
