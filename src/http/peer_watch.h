// One thread that learns when the clients of in-flight requests hang up
// (EPOLLRDHUP / EPOLLHUP) and cancels those requests' contexts, so that a
// handler never has to read from its socket to notice.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/error.h"

namespace tv::http {

class PeerWatcher {
 public:
  PeerWatcher();
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Empty when the watcher runs.
  Error startError() const { return start_err_; }
  // Watches `fd`; `onGone` runs once on the watcher thread when the peer
  // closes. Returns an id for remove() (0 when the fd cannot be watched).
  uint64_t add(int fd, std::function<void()> onGone);
  // Stops watching; after it returns `onGone` is not running and will not run.
  void remove(uint64_t id, int fd);

 private:
  void loop();

  int ep_ = -1;
  int wake_ = -1;
  Error start_err_;
  std::thread thread_;
  std::mutex mu_;  // guards watched_, next_id_; held while a callback runs
  std::unordered_map<uint64_t, std::function<void()>> watched_;
  uint64_t next_id_ = 1;
};

}  // namespace tv::http
