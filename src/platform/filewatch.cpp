/*
 * Reports through inotify whether an open file or its folder may have changed, and lets a thread
 * block until reports arrive. One descriptor carries a watch on the file and one on the folder;
 * changed() and absorb() both drain it, and missed_ carries what absorb() took to the next
 * changed(). When the state cannot be known the answer is true. ReportWaiter polls that descriptor
 * together with a pipe that stop() writes to.
 */
#include "platform/filewatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace tv::platform {

namespace {

// Reads, opens and closes are left out: a backup tool reading the file is
// nothing to look at.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;

// The file open as `file`, whatever its name is now.
int watchOpenFile(int fd, int file) {
  return ::inotify_add_watch(fd, fmt::format("/proc/self/fd/{}", file).c_str(), kFileEvents);
}

}  // namespace

Result<FileWatch> FileWatch::watch(int file, const std::string& path) {
  FileWatch w;
  // Tests stand for a user whose inotify instances are all in use.
  if (const char* v = std::getenv("TELLVANE_TEST_INOTIFY_EXHAUSTED"); v && std::strcmp(v, "1") == 0)
    return fail(pathError("inotify_init1", path, EMFILE));
  // Non-blocking, because changed() and absorb() read until the queue is empty and would otherwise
  // hang there.
  w.fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd_ < 0) return fail(pathError("inotify_init1", path));
  w.file_ = file;
  w.file_watch_ = watchOpenFile(w.fd_, file);
  if (w.file_watch_ < 0) return fail(pathError("inotify_add_watch", path));
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name such as "a.log" has no parent part; its folder is the current one.
  if (dir.empty()) dir = ".";
  if (::inotify_add_watch(w.fd_, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                                  IN_MOVE_SELF | IN_ONLYDIR) < 0)
    return fail(pathError("inotify_add_watch", dir));
  return w;
}

FileWatch& FileWatch::operator=(FileWatch&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    file_ = o.file_;
    file_watch_ = o.file_watch_;
    missed_ = o.missed_;
  }
  return *this;
}

void FileWatch::pause() {
  if (fd_ < 0 || file_watch_ < 0) return;
  (void)::inotify_rm_watch(fd_, file_watch_);
  file_watch_ = -1;
}

void FileWatch::resume() {
  if (fd_ < 0) return;
  // Set even if the watch cannot be added again; file_watch_ then stays -1 and changed() keeps
  // answering true.
  missed_ = true;
  if (file_watch_ < 0) file_watch_ = watchOpenFile(fd_, file_);
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FileWatch::absorb() {
  if (fd_ < 0) return;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      missed_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read that fails for another reason than an empty queue counts as a report, so the next
    // changed() sends the caller to look.
    if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) missed_ = true;
    return;
  }
}

bool FileWatch::changed() {
  // While paused this returns before draining, so queued reports and missed_ are kept for the call
  // after resume().
  if (fd_ < 0 || file_watch_ < 0) return true;
  alignas(struct inotify_event) char buf[4096];
  bool any = std::exchange(missed_, false);
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;  // whatever it was, including IN_Q_OVERFLOW
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: nothing more. Anything else: the watch cannot tell.
    return any || !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

ReportWaiter::ReportWaiter() {
  // With both ends at -1, wait() returns false at once rather than block where stop() could not
  // wake it.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
}

ReportWaiter::~ReportWaiter() {
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

bool ReportWaiter::wait(int watch_fd) {
  if (pipe_[0] < 0 || watch_fd < 0) return false;
  for (;;) {
    struct pollfd p[2] = {{watch_fd, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop pipe is checked first, so pending reports cannot hold up a stop. Its byte is left
    // unread, which makes later waits return false too.
    if (p[1].revents != 0 || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if ((p[0].revents & POLLIN) != 0) return true;
  }
}

void ReportWaiter::stop() {
  if (pipe_[1] >= 0) (void)!::write(pipe_[1], "x", 1);
}

}  // namespace tv::platform
