// A TCP connection to a port of 127.0.0.1, for the daemon's own HTTP client
// (ipc/loopback_http.h): connect, write and read, each bounded by a deadline,
// and an interruption that ends a wait at once from another thread (the
// caller's cancellation). Close-on-exec; one user at a time but interrupt().
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tv::platform {

// The deadline passed while connecting, writing or reading.
extern const Error ErrLoopbackTimeout;      // "timed out"
// interrupt() ended the wait.
extern const Error ErrLoopbackInterrupted;  // "interrupted"

class LoopbackConn {
 public:
  // Time point max(): no deadline.
  static Result<std::unique_ptr<LoopbackConn>> dial(int port, Clock::time_point deadline);
  ~LoopbackConn();
  LoopbackConn(const LoopbackConn&) = delete;
  LoopbackConn& operator=(const LoopbackConn&) = delete;

  Error writeAll(std::string_view data, Clock::time_point deadline);
  // Some bytes, or 0 once the peer has closed its side.
  Result<size_t> readSome(char* buf, size_t n, Clock::time_point deadline);
  // Ends the current and every later wait with ErrLoopbackInterrupted. Safe
  // from any thread, also from a signal-free cancel callback.
  void interrupt();

 private:
  LoopbackConn(int fd, int wake) : fd_(fd), wake_(wake) {}
  // Waits until fd_ is ready for `events` (POLLIN or POLLOUT).
  Error await(short events, Clock::time_point deadline);

  int fd_;
  int wake_;
};

}  // namespace tv::platform
