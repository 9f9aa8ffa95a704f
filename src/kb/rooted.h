// Confined access below one folder: every path element is opened relative to
// the folder above it and may be neither ".." nor a symbolic link, so nothing
// done here can land outside the root (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, falling back to an O_NOFOLLOW walk on kernels without
// it). The root itself is opened as given, links included.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::kb {

// An owned descriptor of a folder opened below a root.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `root` itself (following links in it).
Result<DirFd> openRootDir(const std::string& root);

// Opens the folder `rel` ("/"-separated, relative) below `root`; with
// `create`, missing elements are made with `mode`. A link or ".." on the way
// fails (ELOOP / EXDEV).
Result<DirFd> openDirBeneath(const DirFd& root, std::string_view rel, bool create, mode_t mode);

// Whether anything (a link included) exists at `name` inside `dir`; an error
// when that cannot be told.
Result<bool> existsAt(const DirFd& dir, const std::string& name);

}  // namespace tv::kb
