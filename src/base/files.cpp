/*
 * Turns POSIX and stdio calls into functions that report failure as Error or Result values.
 * writeFileAtomic uses parentDir and writeAll to finish a temporary file before renaming it over
 * the target. readFileLimited opens and closes the descriptor around readFdLimited, which does the
 * bounded reading, and ensureDir calls itself on parent folders before making its own. The calls
 * share no state, but errno has to be captured before a cleanup call can overwrite it.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tv {

const Error ErrFileTooLarge = Error::sentinel("file too large");

// write() may accept only part of the data, so the accepted bytes are cut from the front and the
// loop goes on with the rest: of 10 bytes with 4 taken, 6 remain. Empty data succeeds without a
// system call.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

namespace {

// Works on the text alone: "notes.txt" gives ".", "/etc" gives "/" and "/a/b" gives "/a".
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error closeFile(FilePtr& f) {
  if (!f) return Error();
  // Released first because fclose ends the stream even when it reports an error; left in `f`, it
  // would be closed again by the deleter.
  std::FILE* raw = f.release();
  if (std::fclose(raw) != 0) return errnoError();
  return Error();
}

bool sameOpenFile(std::FILE* a, std::FILE* b) {
  if (!a || !b) return false;
  struct stat sa{}, sb{};
  if (::fstat(fileno(a), &sa) != 0 || ::fstat(fileno(b), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = parentDir(path);
  // Without a slash, npos + 1 wraps to 0 and the whole path is the base name.
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  // mkostemp overwrites the X's inside `tmp`, so the later unlink and rename use the real name.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return pathError("create temporary file in", dir);
  // Callers build `cause` from errno before entering here, so close and unlink cannot change the
  // reported reason.
  auto failed = [&](std::string_view op, Error cause) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return wrap(cause, "{} {}", op, tmp);
  };
  if (::fchmod(fd, mode) != 0) return failed("chmod", errnoError());
  if (Error e = writeAll(fd, data); !e.ok()) return failed("write", e);
  if (::fsync(fd) != 0) return failed("sync", errnoError());
  int rc = ::close(fd);
  // Keeps failed() from closing the same descriptor number twice.
  fd = -1;
  if (rc != 0) return failed("close", errnoError());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errnoError();
    ::unlink(tmp.c_str());
    return wrap(e, "rename {} to {}", tmp, path);
  }
  // The rename is durable only once the folder's entry is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return pathError("open folder", dir);
  rc = ::fsync(dfd);
  // Saved now because close may overwrite errno.
  int err = errno;
  ::close(dfd);
  // Some file systems cannot sync a folder; the file itself is in place.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return pathError("sync folder", dir, err);
  return Error();
}

Result<std::string> readFileLimited(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(pathError("open", path));
  auto out = readFdLimited(fd, path, max_bytes);
  ::close(fd);
  return out;
}

// `out` never grows past max_bytes, so the subtraction for `room` cannot wrap. With a limit of 10
// and 10 bytes held, room is 0 and one byte is requested: end of file means an exact fit, one more
// byte means too large.
Result<std::string> readFdLimited(int fd, const std::string& path, std::size_t max_bytes) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[64 * 1024];
  for (;;) {
    // Read one byte past the limit to tell "exactly max" from "more".
    std::size_t room = max_bytes - out.size();
    std::size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail(Error::withCause(fmt::format("read {}: {} (more than {} bytes)", path, ErrFileTooLarge, max_bytes), ErrFileTooLarge));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Error ensureDir(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  if (errno != ENOENT) return pathError("mkdir", path);
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // For "a/b/c" with nothing there, the recursion reaches "a", whose parent "." stops it; then
  // "a", "a/b" and "a/b/c" are made in that order.
  std::string parent = parentDir(p);
  if (parent != p && parent != "." && parent != "/")
    if (Error e = ensureDir(parent, mode); !e.ok()) return e;
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, err);
  }
  return Error();
}

}  // namespace tv
