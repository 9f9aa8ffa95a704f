/*
 * Turns verified release bytes into an executable file inside a folder owned by the current user.
 * The manifest check comes before any disk access, then the folder is created and inspected, and
 * only then is a uniquely named file written, closed and made runnable. Once that file exists,
 * each failure path unlinks it.
 */
#include "update/stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"

namespace tv::update {

std::string StagingDir(const std::string& home) { return home + "/update-staging"; }

Result<std::string> Stage(const std::string& home, std::string_view bytes, const Manifest& m) {
  if (Error e = m.Verify(bytes); !e.ok()) return fail(wrap(e, "bản tải về không khớp manifest"));
  const std::string dir = StagingDir(home);
  if (Error e = ensureDir(dir, 0700); !e.ok()) return fail(wrap(e, "tạo update helper tạm"));
  // The folder may predate this call with looser rights; it must be ours alone.
  struct stat st {};
  // lstat does not follow a link, so a link standing where the folder should be fails the
  // directory test below.
  if (::lstat(dir.c_str(), &st) != 0) return fail(wrap(pathError("lstat", dir), "tạo update helper tạm"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(errorf("tạo update helper tạm: {} không phải thư mục riêng của người dùng này", dir));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(wrap(pathError("chmod", dir), "tạo update helper tạm"));

  std::string path = dir + "/tellvane-upd-XXXXXX";
  // mkstemp writes the chosen name into `path` itself and creates the file with mode 0600.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return fail(wrap(pathError("mkstemp", path), "tạo update helper tạm"));
  auto drop = [&](Error e) {
    ::unlink(path.c_str());
    return fail(std::move(e));
  };
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since retrying it could loop forever.
    if (n <= 0) {
      // The error is built before close, which may overwrite errno.
      Error e = wrap(pathError("write", path), "ghi tệp tạm");
      ::close(fd);
      return drop(e);
    }
    off += static_cast<size_t>(n);
  }
  // A file still open for writing cannot be executed on Linux (ETXTBSY).
  if (::close(fd) != 0) return drop(wrap(pathError("close", path), "đóng tệp tạm"));
  if (::chmod(path.c_str(), 0755) != 0) return drop(wrap(pathError("chmod", path), "đặt quyền chạy"));
  return path;
}

}  // namespace tv::update
