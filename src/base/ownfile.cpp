/*
 * Opens files with checks on what the path really leads to. openNoFollow lets the kernel refuse a
 * link and avoids waiting on a FIFO, then restores blocking mode; openOwnFile adds checks of type
 * and owner on the result. refuseLink only inspects a path and opens nothing.
 */
#include "base/ownfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tv {

Result<int> openNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP)
      return fail(Error::withCause(fmt::format("{} is a symbolic link: refusing to follow it", path), errnoError(err)));
    // A FIFO opened for writing with no reader.
    if (err == ENXIO) return fail(Error::withCause(fmt::format("{} is not a regular file", path), errnoError(err)));
    return fail(pathError("open", path, err));
  }
  // O_NONBLOCK was needed only for the open itself; callers get a descriptor whose reads and
  // writes block as usual.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    Error e = pathError("set blocking mode of", path);
    ::close(fd);
    return fail(e);
  }
  return fd;
}

Result<int> openOwnFile(const std::string& path, int flags, mode_t mode) {
  auto fd = openNoFollow(path, flags, mode);
  if (!fd) return fd;
  struct stat st{};
  Error refused;
  // fstat examines the open descriptor, not the path, so the answer holds for the very file
  // returned even if the name is replaced meanwhile.
  if (::fstat(*fd, &st) != 0)
    refused = pathError("stat", path);
  else if (!S_ISREG(st.st_mode))
    refused = errorf("{} is not a regular file", path);
  else if (st.st_uid != ::geteuid())
    refused = errorf("{} belongs to uid {}, not to you (uid {})", path, st.st_uid, ::geteuid());
  if (refused.ok()) return fd;
  ::close(*fd);
  return fail(refused);
}

Error refuseLink(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : pathError("stat", path);
  if (S_ISLNK(st.st_mode)) return errorf("{} is a symbolic link: refusing to follow it", path);
  return Error();
}

}  // namespace tv
