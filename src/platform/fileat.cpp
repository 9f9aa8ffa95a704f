/*
 * Opens a file under a confined root in two steps: openDirBeneath reaches its folder, then openat
 * opens the last name there without following a link.
 */
#include "platform/fileat.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace tv::platform {

Result<DirFd> openFileBeneath(const Root& root, std::string_view rel, int flags, mode_t mode) {
  // "a/b/c" splits into folder "a/b" and name "c"; "c" alone uses ".".
  size_t slash = rel.find_last_of('/');
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return fail(wrap(errnoError(EINVAL), "open {}", rel));
  auto folder = openDirBeneath(root.dir(), slash == std::string_view::npos ? "." : rel.substr(0, slash), false, 0);
  if (!folder) return fail(folder.error());
  for (;;) {
    int fd = ::openat(folder->get(), name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return DirFd(fd);
    if (errno != EINTR) return fail(pathError("open", rel));
  }
}

}  // namespace tv::platform
