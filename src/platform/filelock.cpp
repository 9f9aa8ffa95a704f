/*
 * Takes and drops exclusive advisory locks without waiting, on a byte range through fcntl or on a
 * whole open file through flock. Contention comes back as errLockViolation and other failures as
 * the system's error, so a caller can tell them apart. Calls interrupted by a signal are repeated.
 * The open functions hand their descriptor to the caller, who must keep it open for as long as the
 * lock is needed.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tv::platform {

const Error errLockViolation = Error::sentinel("the file is locked by another process");

namespace {
Error setLock(int fd, short type, off_t offset, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  // A length of 0 covers everything from offset on, however far the file grows.
  fl.l_len = len;
  fl.l_pid = 0;  // required for OFD locks
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return errLockViolation;
    return errnoError();
  }
  return Error();
}
}  // namespace

Result<int> openLockFile(const std::string& path, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return fail(errnoError());
  }
}

Error tryLockRange(int fd, off_t offset, off_t len) { return setLock(fd, F_WRLCK, offset, len); }

Error unlockRange(int fd, off_t offset, off_t len) { return setLock(fd, F_UNLCK, offset, len); }

Result<int> openFolderForLock(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return fail(errnoError());
  }
}

Error tryLockWhole(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return errLockViolation;
    return errnoError();
  }
  return Error();
}

Error unlockWhole(int fd) {
  while (::flock(fd, LOCK_UN) != 0) {
    if (errno == EINTR) continue;
    return errnoError();
  }
  return Error();
}

}  // namespace tv::platform
