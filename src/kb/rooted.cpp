/*
 * Turns a folder path into an owned descriptor and walks down from it one element at a time, so
 * each step starts from a folder already held open and not from a path looked up again.
 * openRootDir gives the starting DirFd, openDirBeneath derives one for a deeper folder, and
 * existsAt looks up a name in it.
 */
#include "kb/rooted.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace tv::kb {

// Closes the descriptor held so far, which is how the walk in openDirBeneath gives up each parent;
// the self check keeps a self-move from closing its own.
DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// One path element below `dir`, refusing links. Returns -1 with errno set.
int openElement(int dir, const std::string& name) {
  // Shared by the whole process. Relaxed order is enough: a thread that still reads false only
  // tries openat2 once more.
  static std::atomic<bool> no_openat2{false};
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM) return -1;
    // Without openat2 (old kernel or a seccomp filter) a single element opened
    // with O_NOFOLLOW gives the same guarantee.
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

Result<DirFd> openRootDir(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Error e = errnoError();
    return fail(wrap(e, "open {}", root));
  }
  return DirFd(fd);
}

Result<DirFd> openDirBeneath(const DirFd& root, std::string_view rel, bool create, mode_t mode) {
  // A duplicate, so that replacing `held` on the way leaves the caller's root open. An empty `rel`
  // returns it unchanged.
  int cur = ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return fail(errnoError());
  DirFd held(cur);
  std::string walked;
  for (std::string_view part : split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    std::string name(part);
    if (!walked.empty()) walked += '/';
    walked += name;
    if (name == "..") {
      Error e = errnoError(EXDEV);
      return fail(wrap(e, "open {}", walked));
    }
    int fd = openElement(held.get(), name);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the folder since the failed open;
      // the second openElement still refuses a link put there.
      if (::mkdirat(held.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        Error e = errnoError();
        return fail(wrap(e, "mkdir {}", walked));
      }
      fd = openElement(held.get(), name);
    }
    if (fd < 0) {
      Error e = errnoError();
      return fail(wrap(e, "open {}", walked));
    }
    held = DirFd(fd);
  }
  return held;
}

Result<bool> existsAt(const DirFd& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  Error e = errnoError();
  return fail(wrap(e, "stat {}", name));
}

}  // namespace tv::kb
