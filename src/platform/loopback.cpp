#include "platform/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tv::platform {

const Error ErrLoopbackTimeout = Error::sentinel("timed out");
const Error ErrLoopbackInterrupted = Error::sentinel("interrupted");

namespace {

int msUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cast above drops the part below a millisecond, so one is added to keep poll from waking
  // early: 2.7 ms left becomes 2, then 3.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left + 1);
}

}  // namespace

Result<std::unique_ptr<LoopbackConn>> LoopbackConn::dial(int port, Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError());
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    Error e = errnoError();
    ::close(fd);
    return fail(e);
  }
  // From here the object owns both descriptors, so the failing returns below close them.
  std::unique_ptr<LoopbackConn> c(new LoopbackConn(fd, wake));
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return c;
  if (errno != EINPROGRESS) return fail(errnoError());
  if (Error e = c->await(POLLOUT, deadline); !e.ok()) return fail(e);
  // Being writable only tells that the connect has ended. SO_ERROR tells how, for example
  // ECONNREFUSED when nothing listens on the port.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errnoError());
  if (err != 0) return fail(errnoError(err));
  return c;
}

LoopbackConn::~LoopbackConn() {
  ::close(fd_);
  ::close(wake_);
}

void LoopbackConn::interrupt() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

Error LoopbackConn::await(short events, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, msUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError();
    }
    // Looked at before the socket, so an interruption wins when both are ready.
    if (fds[1].revents) return ErrLoopbackInterrupted;
    if (fds[0].revents) return Error();
    if (Clock::now() >= deadline) return ErrLoopbackTimeout;
  }
}

Error LoopbackConn::writeAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which ends the
    // process by default; with it the call returns EPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errnoError();
    if (Error e = await(POLLOUT, deadline); !e.ok()) return e;
  }
  return Error();
}

Result<size_t> LoopbackConn::readSome(char* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(errnoError());
    if (Error e = await(POLLIN, deadline); !e.ok()) return fail(e);
  }
}

}  // namespace tv::platform
