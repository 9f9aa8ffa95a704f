/*
 * File operations confined to a root folder: relative paths are resolved from an open descriptor,
 * and neither ".." nor a symbolic link is followed on the way. Root's methods mostly split a path
 * with parentOf() into a held parent folder and one last name, then act on that name through the
 * parent's descriptor, so renaming a folder above it meanwhile does not redirect the call. Opens
 * go through openat2 where it works and otherwise element by element with O_NOFOLLOW; flags shared
 * by the whole process remember that choice. The functions ending in "At" act on a name in a
 * folder the caller already holds open.
 */
#include "platform/rooted.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/text.h"

namespace tv::platform {

// Closes the descriptor held so far, then takes over the other's and leaves it empty, so just one
// object closes each. openDirBeneath() relies on this to let go of each folder as it steps down.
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

Error DirFd::close() {
  // Forgotten before the call, so the destructor cannot close the number a second time. On Linux
  // the descriptor is gone even after EINTR, which is why that is not an error and is not retried.
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return wrap(errnoError(), "close");
  return Error();
}

namespace {

// One path element below `dir`, refusing links. Returns -1 with errno set.
int openElement(int dir, const std::string& name) {
  // Remembers for the whole process that openat2 does not work. Relaxed order is enough, as the
  // flag guards no other data: a thread that sees it late only makes one more failing call.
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
  // O_NOFOLLOW checks only the last element of a path, so this holds only while `name` has no "/".
  // openDirBeneath() passes one element at a time and refuses ".." itself.
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

Result<DirFd> openRootDir(const std::string& root) {
  // A link at `root` itself is followed; the refusal of links starts below it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Error e = errnoError();
    return fail(wrap(e, "open {}", root));
  }
  return DirFd(fd);
}

Result<DirFd> openDirBeneath(const DirFd& root, std::string_view rel, bool create, mode_t mode) {
  // Works on a duplicate, so the result has its own descriptor and the caller keeps `root`. A
  // `rel` without elements, such as ".", returns this duplicate.
  int cur = ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return fail(errnoError());
  DirFd held(cur);
  std::string walked;
  for (std::string_view part : split(rel, "/")) {
    // Empty and "." elements are skipped: "a//./b" opens "a", then "b" inside it, and `walked`
    // reads "a/b" in messages.
    if (part.empty() || part == ".") continue;
    std::string name(part);
    if (!walked.empty()) walked += '/';
    walked += name;
    // Refused even where it would stay inside, as in "a/../b". EXDEV is also what openat2 gives
    // for a path that leaves its root.
    if (name == "..") {
      Error e = errnoError(EXDEV);
      return fail(wrap(e, "open {}", walked));
    }
    int fd = openElement(held.get(), name);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is fine: another process may have made the folder since the failed open. The open
      // that follows still refuses a link or a file put there. The umask narrows `mode` here.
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
    // The assignment closes the folder above, so just one level is held open at a time.
    held = DirFd(fd);
  }
  return held;
}

Result<bool> existsAt(const DirFd& dir, const std::string& name) {
  struct stat st {};
  // The entry itself is looked at, so a link whose target is missing still exists.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  Error e = errnoError();
  return fail(wrap(e, "stat {}", name));
}


// Reads at `offset` without moving the descriptor's own position. The count may be less than `n`,
// and 0 means the offset is at or past the end.
Result<std::size_t> readAt(const DirFd& f, uint64_t offset, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::pread(f.get(), buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fail(errnoError());
  }
}

// Reads from the current position to the end or to `max` bytes, whichever comes first. A longer
// file is cut without an error, so a result of exactly `max` bytes does not show whether more
// follows.
Result<std::string> readUpTo(const DirFd& f, std::size_t max) {
  // A regular file is read straight into a buffer of its size and one byte
  // more (to see its end), not copied through a small one and grown.
  constexpr std::size_t kStep = 65536;
  std::size_t want = kStep;
  struct stat st {};
  if (::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0)
    want = static_cast<std::size_t>(st.st_size) + 1;
  // A 10-byte file gets 11 bytes: the first read fills 10, the second has one byte of room and
  // returns 0, so nothing grows. A file that reports size 0 but has content, as in /proc, starts
  // with 1 byte and grows to 65536.
  std::string out(std::min(max, want), '\0');
  std::size_t len = 0;
  while (len < max) {
    if (len == out.size()) out.resize(std::min(max, std::max(out.size() * 2, kStep)));
    ssize_t r = ::read(f.get(), out.data() + len, out.size() - len);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errnoError());
    if (r == 0) break;
    len += static_cast<std::size_t>(r);
  }
  out.resize(len);
  return out;
}

Error writeAll(const DirFd& f, std::string_view data, bool sync) {
  std::size_t off = 0;
  // write() may take only part of the data, so each round goes on from `off`.
  while (off < data.size()) {
    ssize_t n = ::write(f.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError();
    off += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(f.get()) != 0) return wrap(errnoError(), "fsync");
  return Error();
}

Result<struct stat> statFd(const DirFd& f) {
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(errnoError());
  return st;
}

Result<struct stat> statAt(const DirFd& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(wrap(errnoError(), "lstat {}", name));
  return st;
}

// Stops at `max` entries without a sign that more exist; "." and ".." do not count. The duplicate
// shares its read position with the caller's descriptor, so the listing is rewound first;
// otherwise one made after an earlier listing could come back empty.
Result<std::vector<DirEntry>> readDirEntries(const DirFd& dir, std::size_t max) {
  // getdents through a duplicate: closedir() closes the descriptor it was
  // given, and the caller keeps its own.
  int fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError());
  // On success the stream owns `fd` and closedir() closes it; only the failure branch closes it by
  // hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    Error e = errnoError();
    ::close(fd);
    return fail(e);
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  while (out.size() < max) {
    // readdir() returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) {
        Error e = errnoError();
        ::closedir(d);
        return fail(e);
      }
      break;
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    DirEntry::Kind kind = DirEntry::Kind::Other;
    switch (de->d_type) {
      // Some file systems give no type; the caller then has to look at the entry itself.
      case DT_UNKNOWN: kind = DirEntry::Kind::Unknown; break;
      case DT_DIR: kind = DirEntry::Kind::Dir; break;
      case DT_REG: kind = DirEntry::Kind::File; break;
      case DT_LNK: kind = DirEntry::Kind::Link; break;
      default: break;
    }
    out.push_back({std::string(n), kind});
  }
  ::closedir(d);
  return out;
}

namespace {

constexpr unsigned long long kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

std::atomic<bool> g_no_openat2{false};

// openat2 below `dir`; -1 with errno ENOSYS when the kernel has none.
int openBeneath(int dir, const char* path, int flags, mode_t mode) {
  // Once openat2 has failed as a call, the answer is ENOSYS without trying again, so callers need
  // to test one errno for their fallback.
  if (g_no_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL when nothing is to be created, where openat would
  // ignore it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kBeneath;
  long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ENOSYS || errno == EPERM) {
    g_no_openat2.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return -1;
}

Error relError(int err, std::string_view op, std::string_view rel) {
  Error e = errnoError(err);
  return wrap(e, "{} {}", op, rel);
}

// The elements of a relative path; ".." (EXDEV), an absolute path or an
// empty one (EINVAL) are refused before any call.
Result<std::vector<std::string>> elements(std::string_view rel) {
  // Stricter than openDirBeneath(), which skips the empty element before a leading "/". "a/./b//c"
  // gives a, b, c, and "." gives an empty list, which stands for the root.
  if (rel.empty() || rel.front() == '/') return fail(errnoError(EINVAL));
  std::vector<std::string> out;
  for (std::string_view part : split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(errnoError(EXDEV));
    out.emplace_back(part);
  }
  return out;
}

// The folder that holds the last element of `rel`, and that element's name.
struct Parent {
  DirFd owned;      // invalid when the parent is the root itself
  // Borrowed from `owned` or from the root's DirFd, so it may be used only while the Parent and
  // that root are alive.
  int fd = -1;      // the descriptor to act on
  std::string base;  // never empty, ".", ".." or holding "/"
};

// For "a/b/c" this opens "a/b" and sets base to "c"; for "c" alone it uses the root's descriptor
// and opens nothing. The last element is not looked at, so it may be missing or a link.
Result<Parent> parentOf(const DirFd& root, std::string_view rel) {
  auto els = elements(rel);
  if (!els) return fail(els.error());
  if (els->empty()) return fail(errnoError(EINVAL));  // the root has no parent here
  Parent p;
  p.base = els->back();
  els->pop_back();
  if (els->empty()) {
    p.fd = root.get();
    return p;
  }
  std::string dir = joinStrings(*els, "/");
  int fd = openBeneath(root.get(), dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  // Without openat2 the same path is walked one element at a time, creating nothing.
  if (fd < 0 && errno == ENOSYS) {
    auto walked = openDirBeneath(root, dir, false, 0);
    if (!walked) return fail(walked.error());
    p.owned = std::move(*walked);
  } else if (fd < 0) {
    return fail(errnoError());
  } else {
    p.owned = DirFd(fd);
  }
  p.fd = p.owned.get();
  return p;
}

// Opens the last element below its parent without following it.
int openLast(const Parent& p, int flags, mode_t mode) {
  int fd = openBeneath(p.fd, p.base.c_str(), flags, mode);
  // Only ENOSYS leads to the fallback; a refusal by openat2, such as ELOOP for a link, is final.
  // `base` is a single element, so O_NOFOLLOW covers all of it.
  if (fd >= 0 || errno != ENOSYS) return fd;
  return ::openat(p.fd, p.base.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool isRoot(std::string_view rel) {
  auto els = elements(rel);
  // True for "." and the like. An empty or absolute path is an error in elements(), so it is not
  // the root, and parentOf() then reports it.
  return els && els->empty();
}

}  // namespace

Result<Root> Root::open(const std::string& path) {
  auto d = openRootDir(path);
  if (!d) return fail(d.error());
  return Root(std::move(*d), path);
}

Result<DirFd> Root::openRead(std::string_view rel) const {
  if (isRoot(rel)) {
    // Opening "." makes a new open file with its own read position; a duplicate would share the
    // position of dir_.
    int fd = ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(relError(errno, "open", rel));
    return DirFd(fd);
  }
  auto p = parentOf(dir_, rel);
  if (!p) return fail(wrap(p.error(), "open {}", rel));
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  int fd = openLast(*p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return fail(relError(errno, "open", rel));
  return DirFd(fd);
}

Result<DirFd> Root::createExclusive(std::string_view rel, mode_t mode) const {
  auto p = parentOf(dir_, rel);
  if (!p) return fail(wrap(p.error(), "create {}", rel));
  // O_EXCL fails with EEXIST when the name is taken, even by a link whose target is missing, so a
  // file that was already there is never returned.
  int fd = openLast(*p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) return fail(relError(errno, "create", rel));
  DirFd f(fd);
  // The umask may have narrowed the bits; the caller asked for these.
  if (::fchmod(fd, mode) != 0) {
    Error e = relError(errno, "chmod", rel);
    ::unlinkat(p->fd, p->base.c_str(), 0);
    return fail(e);
  }
  return f;
}

Result<struct stat> Root::lstat(std::string_view rel) const {
  struct stat st {};
  if (isRoot(rel)) {
    // The root has no parent to look it up in, so its own descriptor is asked.
    if (::fstat(dir_.get(), &st) != 0) return fail(relError(errno, "lstat", rel));
    return st;
  }
  auto p = parentOf(dir_, rel);
  if (!p) return fail(wrap(p.error(), "lstat {}", rel));
  if (::fstatat(p->fd, p->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(relError(errno, "lstat", rel));
  return st;
}

Error Root::mkdir(std::string_view rel, mode_t mode) const {
  auto p = parentOf(dir_, rel);
  if (!p) return wrap(p.error(), "mkdir {}", rel);
  if (::mkdirat(p->fd, p->base.c_str(), mode) != 0) return relError(errno, "mkdir", rel);
  // Set the bits asked for through the new folder itself, never through a
  // name another program could have swapped meanwhile.
  int fd = openLast(*p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd < 0) return relError(errno, "mkdir", rel);
  DirFd held(fd);
  if (::fchmod(fd, mode) != 0) return relError(errno, "chmod", rel);
  return Error();
}

Error Root::mkdirAll(std::string_view rel, mode_t mode) const {
  // Folders already there are accepted and keep their mode. Those made before a failure stay.
  auto d = openDirBeneath(dir_, rel, true, mode);
  if (!d) return d.error();
  return Error();
}

Error Root::writeFile(std::string_view rel, std::string_view data, mode_t mode) const {
  auto p = parentOf(dir_, rel);
  if (!p) return wrap(p.error(), "write {}", rel);
  // Truncates an existing file in place and keeps its mode; `mode` counts only for a new file,
  // less the umask. A reader may see the file half written, as nothing is renamed into place.
  int fd = openLast(*p, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (fd < 0) return relError(errno, "write", rel);
  DirFd f(fd);
  if (Error e = writeAll(f, data, false); !e.ok()) return wrap(e, "write {}", rel);
  // The result of close() is returned because some file systems report a failed write only then.
  return f.close();
}

Error Root::remove(std::string_view rel) const {
  auto p = parentOf(dir_, rel);
  if (!p) return wrap(p.error(), "remove {}", rel);
  if (::unlinkat(p->fd, p->base.c_str(), 0) == 0) return Error();
  int first = errno;
  // unlinkat() without a flag refuses a folder, with EISDIR on Linux and EPERM by POSIX, so these
  // two lead to a second try as a folder. That one removes only an empty folder; for a full one
  // its error is reported.
  if (first == EISDIR || first == EPERM) {
    if (::unlinkat(p->fd, p->base.c_str(), AT_REMOVEDIR) == 0) return Error();
    return relError(errno, "remove", rel);
  }
  return relError(first, "remove", rel);
}

namespace {

// Both parents are held open across the call, so the two names are resolved before anything moves.
// A link at `from` is moved itself.
Error renameIn(const DirFd& root, std::string_view from, std::string_view to, unsigned flags, std::string_view op) {
  auto a = parentOf(root, from);
  if (!a) return wrap(a.error(), "{} {}", op, from);
  auto b = parentOf(root, to);
  if (!b) return wrap(b.error(), "{} {}", op, to);
  if (::renameat2(a->fd, a->base.c_str(), b->fd, b->base.c_str(), flags) != 0) {
    Error e = errnoError();
    return wrap(e, "{} {} {}", op, from, to);
  }
  return Error();
}

}  // namespace

Error Root::rename(std::string_view from, std::string_view to) const { return renameIn(dir_, from, to, 0, "rename"); }

Error Root::renameNoReplace(std::string_view from, std::string_view to) const {
  // An existing `to` makes this fail with EEXIST, whereas rename() above replaces it in one step.
  return renameIn(dir_, from, to, RENAME_NOREPLACE, "rename");
}

Error Root::link(std::string_view from, std::string_view to) const {
  auto a = parentOf(dir_, from);
  if (!a) return wrap(a.error(), "link {}", from);
  auto b = parentOf(dir_, to);
  if (!b) return wrap(b.error(), "link {}", to);
  // No AT_SYMLINK_FOLLOW: a link at `from` is linked itself, never its target.
  if (::linkat(a->fd, a->base.c_str(), b->fd, b->base.c_str(), 0) != 0) {
    Error e = errnoError();
    return wrap(e, "link {} {}", from, to);
  }
  return Error();
}

Result<DirFd> createExclusiveAt(const DirFd& dir, const std::string& name, mode_t mode) {
  // openat() would follow a name with "/" into other folders, so only a single plain element is
  // accepted.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return fail(errnoError(EINVAL));
  int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(relError(errno, "create", name));
  DirFd f(fd);
  // Sets the exact bits in spite of the umask. On failure the new file is removed, so no file with
  // other bits stays behind.
  if (::fchmod(fd, mode) != 0) {
    Error e = relError(errno, "chmod", name);
    ::unlinkat(dir.get(), name.c_str(), 0);
    return fail(e);
  }
  return f;
}

Error renameAt(const DirFd& dir, const std::string& from, const std::string& to) {
  if (::renameat(dir.get(), from.c_str(), dir.get(), to.c_str()) != 0) {
    Error e = errnoError();
    return wrap(e, "rename {} {}", from, to);
  }
  return Error();
}

Error removeFileAt(const DirFd& dir, const std::string& name) {
  // Without AT_REMOVEDIR a folder is refused, while a link is removed itself and its target stays.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return relError(errno, "remove", name);
  return Error();
}

Error removeDirAt(const DirFd& dir, const std::string& name) {
  // Removes only an empty folder; a file or a link is refused with ENOTDIR.
  if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0) return relError(errno, "remove", name);
  return Error();
}

Result<DirFd> openReadAt(const DirFd& dir, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return fail(errnoError(EINVAL));
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(relError(errno, "open", name));
  return DirFd(fd);
}

Error publishNoReplaceAt(const DirFd& dir, const std::string& from, const std::string& to) {
  // The rename moves the name in one step and fails if `to` exists.
  if (::renameat2(dir.get(), from.c_str(), dir.get(), to.c_str(), RENAME_NOREPLACE) == 0) return Error();
  // EINVAL comes from a file system that lacks the flag, ENOSYS from a kernel without the call.
  // Only these go on to the link, where both names exist for a moment; any other error, such as
  // EEXIST, is the answer. Folders cannot be linked, so the fallback works for files only.
  if (errno != EINVAL && errno != ENOSYS) return relError(errno, "rename", to);
  // linkat never replaces either; the temporary name goes afterwards.
  if (::linkat(dir.get(), from.c_str(), dir.get(), to.c_str(), 0) != 0) return relError(errno, "link", to);
  // `to` is in place now: a temporary name left behind is no failure of the move.
  ::unlinkat(dir.get(), from.c_str(), 0);
  return Error();
}

}  // namespace tv::platform
