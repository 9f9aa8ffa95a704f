// Confined access below one folder: every path is resolved relative to the
// folder above it and may hold neither ".." nor a symbolic link, so nothing
// done here can land outside the root (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, falling back to an O_NOFOLLOW walk on kernels without
// it). The root itself is opened as given, links included. Every operation
// acts on the descriptor of the folder that holds its last element, so a
// link or a rename swapped in after a caller's own checks cannot lead out.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::platform {

// An owned descriptor (a folder or a file).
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
  // Closes now and reports the close's failure (a write-back error).
  Error close();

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

// Reads of an open file: up to `n` bytes at `offset` (0 at the end).
Result<std::size_t> readAt(const DirFd& f, uint64_t offset, char* buf, std::size_t n);
// At most `max` bytes from the current offset, fewer only at the end.
Result<std::string> readUpTo(const DirFd& f, std::size_t max);
// The whole of `data`, then (with `sync`) flushed to stable storage.
Error writeAll(const DirFd& f, std::string_view data, bool sync);
// Status of an open file or folder.
Result<struct stat> statFd(const DirFd& f);
// Status of `name` inside the open folder `dir`, a final link not followed.
Result<struct stat> statAt(const DirFd& dir, const std::string& name);

// Inside one open folder, by a plain name (no "/"), never following a link
// at that name: a new file that must not exist yet, with exactly `mode`; a
// rename within the folder (replacing the destination); removal of a file.
Result<DirFd> createExclusiveAt(const DirFd& dir, const std::string& name, mode_t mode);
Error renameAt(const DirFd& dir, const std::string& from, const std::string& to);
Error removeFileAt(const DirFd& dir, const std::string& name);
// Removal of an empty folder (ENOTEMPTY or EEXIST when it holds anything).
Error removeDirAt(const DirFd& dir, const std::string& name);
// Opens the file `name` for reading; a link at that name is refused (ELOOP).
Result<DirFd> openReadAt(const DirFd& dir, const std::string& name);
// Moves `from` to `to` inside the folder without ever replacing `to` (EEXIST
// when something is there): RENAME_NOREPLACE, or where the file system
// refuses that flag a hard link at `to`, then `from` removed (best effort).
Error publishNoReplaceAt(const DirFd& dir, const std::string& from, const std::string& to);

// One entry of a folder as getdents reports it.
struct DirEntry {
  enum class Kind { Unknown, Dir, File, Link, Other };  // Unknown: the file system does not say
  std::string name;
  Kind kind = Kind::Unknown;
};

// Up to `max` entries of the open folder `dir` in the folder's own order,
// "." and ".." left out. The end of the folder is no error.
Result<std::vector<DirEntry>> readDirEntries(const DirFd& dir, std::size_t max);

// A folder opened as a confined root. Paths are relative, "/"-separated and
// "." is the root itself; the errors carry the errno of the failed call
// (ELOOP for a link on the way, EXDEV for ".."). Holds one descriptor; not
// shared between threads without a lock of the caller's.
class Root {
 public:
  static Result<Root> open(const std::string& path);

  // The path the root was opened on.
  const std::string& name() const { return name_; }
  const DirFd& dir() const { return dir_; }
  // Closes the root's descriptor now; every later call on it fails.
  Error close() { return dir_.close(); }

  // Opens a file or folder for reading; a final link is refused.
  Result<DirFd> openRead(std::string_view rel) const;
  // Creates a file that must not exist yet, for writing, with exactly `mode`
  // (the process's umask does not narrow it).
  Result<DirFd> createExclusive(std::string_view rel, mode_t mode) const;
  // Status without following a final link.
  Result<struct stat> lstat(std::string_view rel) const;
  // One folder with exactly `mode`; its parent must exist.
  Error mkdir(std::string_view rel, mode_t mode) const;
  // The folder and every missing one above it, each with `mode`.
  Error mkdirAll(std::string_view rel, mode_t mode) const;
  // Creates or truncates a file and writes `data` whole.
  Error writeFile(std::string_view rel, std::string_view data, mode_t mode) const;
  // Removes a file or an empty folder.
  Error remove(std::string_view rel) const;
  // Renames, replacing an existing destination.
  Error rename(std::string_view from, std::string_view to) const;
  // Renames without ever replacing: atomic where the file system takes
  // RENAME_NOREPLACE (EEXIST when the destination exists); EINVAL when it
  // refuses the flag, so the caller can choose another way.
  Error renameNoReplace(std::string_view from, std::string_view to) const;
  // A hard link at `to` to the file `from`; EEXIST when `to` exists.
  Error link(std::string_view from, std::string_view to) const;

 private:
  Root(DirFd dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  DirFd dir_;
  std::string name_;
};

}  // namespace tv::platform
