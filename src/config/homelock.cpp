/*
 * Claims a home folder through two locks taken in a fixed order, first on the folder and then on
 * one byte of daemon.lock. LockHome hands both descriptors to a HomeLock and records the pid
 * through it; Release, which the destructor also runs, gives them back. A claim refused because
 * another holder has the lock becomes a HomeLockedError, with the pid read back from the file only
 * to word the message.
 */
#include "config/homelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "config/config.h"
#include "platform/filelock.h"

namespace tv::config {

namespace {

constexpr off_t kLockOffset = off_t(1) << 40;
constexpr off_t kLockLen = 1;
constexpr auto kClaimWindow = std::chrono::milliseconds(300);
constexpr auto kClaimRetry = std::chrono::milliseconds(15);
constexpr size_t kPidReadCap = 4096;

std::string lockPath(const std::string& dir) {
  return dir.empty() || dir.back() == '/' ? dir + "daemon.lock" : dir + "/daemon.lock";
}

// Closes fd whatever the claim's error was; it may be the folder's descriptor or the lock file's.
// A failing close is joined to that error and does not replace it.
Error closeAfterFailedClaim(int fd, const std::string& dir, const std::string& path, const Error& lock_err) {
  Error result;
  if (lock_err.is(platform::errLockViolation)) {
    HomeLockedError refusal{dir, readLockPid(path)};
    result = Error::withPayload(homeLockedText(refusal), refusal);
  } else {
    result = wrap(lock_err, "claim lock file {}", path);
  }
  if (::close(fd) != 0) {
    Error cause = errnoError();
    return Error::join({result, wrap(cause, "close lock file {} after failed claim", path)});
  }
  return result;
}

}  // namespace

std::string homeLockedText(const HomeLockedError& e) {
  std::string who = e.Pid > 0 ? fmt::format("pid {}", e.Pid) : "unknown pid";
  return fmt::format(
      "another tellvane daemon is using this TELLVANE_HOME ({}, {}) — for a second instance change TELLVANE_HOME, not "
      "just TELLVANE_PORT",
      e.Dir, who);
}

// Concurrent callers wait in call_once until the first has finished, then read the stored result.
// Unlock and close failures of the file are both kept; those of the folder are not reported.
Error HomeLock::Release() {
  std::call_once(release_once_, [this] {
    Error unlock_err = platform::unlockRange(h_, kLockOffset, kLockLen);
    Error close_err = ::close(h_) == 0 ? Error() : errnoError();
    h_ = -1;
    if (folder_ >= 0) {
      (void)platform::unlockWhole(folder_);
      ::close(folder_);
      folder_ = -1;
    }
    if (!unlock_err.ok()) unlock_err = wrap(unlock_err, "unlock {}", path_);
    if (!close_err.ok()) close_err = wrap(close_err, "close {}", path_);
    release_err_ = Error::join({unlock_err, close_err});
  });
  return release_err_;
}

// Empties the file first, as a shorter pid written over a longer one would leave digits behind: 42
// over 12345 would read 42345.
Error writePid(HomeLock& lock) {
  if (::lseek(lock.h_, 0, SEEK_SET) < 0) return wrap(errnoError(), "seek lock file {}", lock.path_);
  if (::ftruncate(lock.h_, 0) != 0) return wrap(errnoError(), "truncate {}", lock.path_);
  std::string pid = std::to_string(::getpid());
  size_t done = 0;
  while (done < pid.size()) {
    ssize_t w = ::write(lock.h_, pid.data() + done, pid.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return wrap(errnoError(), "write pid to {}", lock.path_);
    done += static_cast<size_t>(w);
  }
  return Error();
}

// Returns 0 on failure or unusable content: an empty file, "abc", "-5" and 2147483648 all give 0,
// while 4321 is returned as it is.
int readLockPid(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string data(kPidReadCap, '\0');
  ssize_t n;
  do {
    n = ::read(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  data.resize(static_cast<size_t>(n));
  auto v = parseDecimal(trimSpace(data));
  if (!v || *v <= 0 || *v > INT32_MAX) return 0;
  return static_cast<int>(*v);
}

int LockHolderPid(const std::string& dir) { return readLockPid(lockPath(dir)); }

Result<std::shared_ptr<HomeLock>> LockHome(const std::string& dir) {
  std::string path = lockPath(dir);
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    Error cause = errnoError(EINVAL);
    return fail(wrap(cause, "lock path {}", path));
  }
  const auto deadline = std::chrono::steady_clock::now() + kClaimWindow;
  // Both locks are tried for the same window; a busy one waits for the
  // other's holder to let go.
  auto claim = [&](int fd, auto tryLock) -> Error {
    for (;;) {
      Error e = tryLock(fd);
      // The deadline is tested after the try, so the lock file gets one try even when the folder
      // used up the window.
      if (!e.is(platform::errLockViolation) || std::chrono::steady_clock::now() >= deadline) return e;
      std::this_thread::sleep_for(kClaimRetry);
    }
  };
  // The folder first: a daemon whose daemon.lock was deleted still holds it,
  // and a refused claim then creates no new lock file.
  int folder = -1;
  if (auto dfd = platform::openFolderForLock(dir); dfd) {
    folder = *dfd;
    Error e = claim(folder, platform::tryLockWhole);
    if (e.is(platform::errLockViolation)) return fail(closeAfterFailedClaim(folder, dir, path, e));
    if (!e.ok()) {
      // A file system without folder locks: the lock file alone decides.
      ::close(folder);
      folder = -1;
    }
  }
  auto closeFolder = [&] {
    if (folder >= 0) ::close(folder);
  };
  auto fd = platform::openLockFile(path, 0600);
  if (!fd) {
    closeFolder();
    return fail(Error::withCause(fmt::format("open lock file {}: {}", path, fd.error()), fd.error()));
  }
  Error e = claim(*fd, [](int h) { return platform::tryLockRange(h, kLockOffset, kLockLen); });
  if (!e.ok()) {
    closeFolder();
    return fail(closeAfterFailedClaim(*fd, dir, path, e));
  }
  // From here the HomeLock owns both descriptors; the failure paths above had to close them by
  // hand.
  auto lock = std::make_shared<HomeLock>(*fd, path, folder);
  // The claim stands even when the id cannot be recorded; only the lock decides.
  (void)writePid(*lock);
  return lock;
}

}  // namespace tv::config
