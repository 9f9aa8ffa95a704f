/*
 * Finds a terminal that another process holds on its standard streams and writes whole texts to
 * it, with a bounded wait. attachLegacyUpdateConsole checks the pid's range, then the process's
 * user, then tries the streams in order and hands out the first descriptor that passes. The object
 * owns that descriptor from then on, and its destructor closes it if close() has not run. The
 * descriptor is non-blocking, which write() depends on: a full terminal shows as EAGAIN, and the
 * waiting is done in poll, where it can end.
 */
#include "platform/legacy_console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

namespace tv::platform {

namespace {

// How long one write waits for a terminal that takes nothing.
constexpr std::chrono::milliseconds kWriteWait{1000};

// The real and effective user ids of /proc/<pid>/status's "Uid:" line.
Result<std::pair<uid_t, uid_t>> processUsers(int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return fail(errorf("no process {}", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) != 2) break;
    return std::pair{static_cast<uid_t>(real), static_cast<uid_t>(effective)};
  }
  return fail(errorf("no user in /proc/{}/status", pid));
}

}  // namespace

LegacyConsole::~LegacyConsole() { (void)close(); }

Error LegacyConsole::write(std::string_view text) {
  if (closed_) return Error("legacy console is closed");
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A terminal held back (Ctrl+S) gets a moment, never the helper's run.
      struct pollfd p {fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(kWriteWait.count()));
      // Each wait starts again at the full kWriteWait, so the limit bounds one stall and not the
      // writing of the whole text.
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      return ready == 0 ? errorf("write {}: the terminal took nothing for {} ms", device_, kWriteWait.count())
                        : wrap(errnoError(), "write {}", device_);
    }
    if (n <= 0) return wrap(errnoError(), "write {}", device_);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error LegacyConsole::close() {
  if (closed_) return close_result_;
  // Set before the descriptor is closed, so that a failed close is not tried again on a number
  // that may by then belong to another open file.
  closed_ = true;
  if (::close(fd_) != 0) close_result_ = wrap(errnoError(), "close {}", device_);
  return close_result_;
}

Result<std::unique_ptr<LegacyConsole>> attachLegacyUpdateConsole(int64_t pid) {
  if (pid <= 0 || pid > 4294967295LL) return fail(errorf("invalid legacy console pid {}", pid));
  auto users = processUsers(pid);
  if (!users) return fail(users.error());
  const uid_t me = ::getuid();
  if (users->first != me || users->second != me)
    return fail(errorf("process {} belongs to user {}, not {}", pid, users->second, me));
  // Stands unless an open fails or a device has another owner; the last of those reasons is the
  // one returned.
  Error last = errorf("process {} has no terminal on its standard streams", pid);
  for (int stream = 0; stream <= 2; ++stream) {
    const std::string link = fmt::format("/proc/{}/fd/{}", pid, stream);
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink adds no terminator, so the length has to come from n.
    const std::string device(target, static_cast<size_t>(n));
    if (!device.starts_with("/dev/")) continue;
    // Through the process's own descriptor, so that what is opened is the
    // device it holds, whatever the path names by now.
    int fd = ::open(link.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      last = wrap(errnoError(), "open {} of process {}", device, pid);
      continue;
    }
    struct stat st {};
    // /dev/null also lies under /dev/ and is a character device; isatty is what tells a terminal
    // from it.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd)) {
      ::close(fd);
      continue;
    }
    if (st.st_uid != me) {
      ::close(fd);
      last = errorf("terminal {} of process {} belongs to user {}, not {}", device, pid, st.st_uid, me);
      continue;
    }
    return std::unique_ptr<LegacyConsole>(new LegacyConsole(fd, device));
  }
  return fail(last);
}

}  // namespace tv::platform
