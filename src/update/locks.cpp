/*
 * Claims a one-byte range lock on an open descriptor and wraps it in an ApplyLock whose callback
 * undoes the claim. Control runs from LockApply, which prepares the home, through lockApplyFile,
 * which opens the file, to lockApplyOpenFile. From there the descriptor has one owner: the refusal
 * branch closes it, or the release callback does.
 */
#include "update/locks.h"

#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/filelock.h"

namespace tv::update {

const Error ErrApplyInProgress = Error::sentinel("another TellVane update is already applying");

namespace {

constexpr off_t kLockOffset = 0;
constexpr off_t kLockLen = 1;

Error closeLockFd(int fd) { return ::close(fd) == 0 ? Error() : errnoError(); }

}  // namespace

Error ApplyLock::Release() {
  // Concurrent callers wait here until the first release has finished, so release_err_ is complete
  // before it is read below.
  std::call_once(release_once_, [this] {
    release_err_ = unlock_ ? unlock_() : Error("update apply lock has no OS handle");
    unlock_ = nullptr;
  });
  return release_err_;
}

Result<std::unique_ptr<ApplyLock>> lockApplyOpenFile(int fd, const std::string& path) {
  if (Error e = platform::tryLockRange(fd, kLockOffset, kLockLen); !e.ok()) {
    Error refused = e.is(platform::errLockViolation)
                        ? Error::withCause(fmt::format("{}: {}", ErrApplyInProgress.message(), path), ErrApplyInProgress)
                        : wrap(e, "claim update apply lock {}", path);
    Error closed = closeLockFd(fd);
    return fail(Error::join({refused, wrap(closed, "close update apply lock {}", path)}));
  }
  return std::make_unique<ApplyLock>([fd, path]() -> Error {
    // The unlock needs an open descriptor, so it comes first; the close runs even when the unlock
    // failed, and both results are reported.
    Error unlocked = wrap(platform::unlockRange(fd, kLockOffset, kLockLen), "unlock update apply lock {}", path);
    Error closed = wrap(closeLockFd(fd), "close update apply lock {}", path);
    return Error::join({unlocked, closed});
  });
}

Result<std::unique_ptr<ApplyLock>> lockApplyFile(const std::string& path) {
  auto fd = platform::openLockFile(path, 0600);
  if (!fd) return fail(wrap(fd.error(), "open update apply lock {}", path));
  return lockApplyOpenFile(*fd, path);
}

Result<std::unique_ptr<ApplyLock>> LockApply(const std::string& home) {
  // Refusing a blank home first also makes home.back() valid below.
  if (trimSpace(home).empty()) return fail(Error("update apply home is empty"));
  if (Error e = ensureDir(home, 0700); !e.ok()) return fail(wrap(e, "create update apply home"));
  std::string dir = home.back() == '/' ? home : home + "/";
  return lockApplyFile(dir + "update-apply.lock");
}

}  // namespace tv::update
