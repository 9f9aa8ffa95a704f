/*
 * Runs one thread that waits in epoll on the watched sockets and on an eventfd. add files a
 * callback under an id that epoll hands back with the event, and the loop looks it up, erases it
 * and runs it. Callbacks run under mu_, the lock that add and remove take, so a callback must not
 * call either on the same watcher or it deadlocks.
 */
#include "http/peer_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace tv::http {

namespace {
// next_id_ starts at 1, so no socket shares this id.
constexpr uint64_t kWakeId = 0;
}

PeerWatcher::PeerWatcher() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) {
    start_err_ = wrap(errnoError(), "epoll_create1");
    return;
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    start_err_ = wrap(errnoError(), "eventfd");
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    start_err_ = wrap(errnoError(), "epoll_ctl");
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

PeerWatcher::~PeerWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The thread must have left epoll_wait before its descriptors are closed below.
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (ep_ >= 0) ::close(ep_);
}

uint64_t PeerWatcher::add(int fd, std::function<void()> onGone) {
  if (!start_err_.ok()) return 0;
  std::lock_guard<std::mutex> g(mu_);
  uint64_t id = next_id_++;
  epoll_event ev{};
  // One-shot: a hung-up socket stays hung up, and level triggering would
  // report it on every wait.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  // mu_ is held across both steps, so an immediate hang-up waits in the loop until the callback is
  // stored.
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(id, std::move(onGone));
  return id;
}

void PeerWatcher::remove(uint64_t id, int fd) {
  if (id == 0) return;
  std::lock_guard<std::mutex> g(mu_);
  epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(id);
}

void PeerWatcher::loop() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) return;
      std::lock_guard<std::mutex> g(mu_);
      auto it = watched_.find(id);
      // remove may have run after epoll_wait returned this event.
      if (it == watched_.end()) continue;
      auto fn = std::move(it->second);
      watched_.erase(it);
      if (fn) fn();
    }
  }
}

}  // namespace tv::http
