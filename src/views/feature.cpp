/*
 * Answers the viewer's and the folder picker's HTTP requests. Adding a file stores its path and
 * details in views_ under a random id; the content is opened only when that id is requested, so
 * the allowed folders are checked again at that time. Each handler that reads the disk takes a
 * fresh AllowedFolders snapshot. A handler either returns an Error for a refusal or writes the
 * reply itself and returns an empty Error.
 */
#include "views/feature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "kb/paths.h"
#include "views/mediatype.h"

namespace tv::views {

namespace {

using json = nlohmann::ordered_json;

// Adding a file beyond this drops the entry at the end of views_, and its id then answers 404.
constexpr size_t kMaxViews = 20;
// Applies to folders and files separately, so one reply can hold up to 1000 names.
constexpr size_t kMaxListed = 500;

// Owns one descriptor.
struct ViewFd {
  int fd = -1;
  explicit ViewFd(int f) : fd(f) {}
  ~ViewFd() {
    if (fd >= 0) ::close(fd);
  }
  ViewFd(const ViewFd&) = delete;
  ViewFd& operator=(const ViewFd&) = delete;
};

// Asks the kernel where an open descriptor points. Checking this path rather than the requested
// one judges the object actually opened, whatever happened to links in between. readlink writes no
// terminator, so the string is built from the returned length. A failure gives "", which allows
// refuses.
std::string fdRealPath(int fd) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, PATH_MAX);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

Error cannotOpenFile(const std::string& path) {
  return http::clientError(400, "không mở được tệp " + quote(path));
}

Error fileOutsideRoots(const std::string& path, const AllowedFolders::Snapshot& allowed) {
  return http::clientError(400, "không mở được tệp " + quote(path) + ": " + allowed.outsideText());
}

Error folderOutsideRoots(const std::string& path, const AllowedFolders::Snapshot& allowed) {
  return http::clientError(403, "không mở được thư mục " + quote(path) + ": " + allowed.outsideText());
}

// Whether the place `clean` names, existing or not, is outside the roots:
// the answer never tells what exists out there.
bool outsideRoots(const AllowedFolders::Snapshot& allowed, const std::string& clean, const std::string& real) {
  // A missing path has no real form, so reachedPath supplies the place where it would lie. With no
  // root covering /etc, a name that exists there and one that does not are refused alike.
  return !allowed.allows(real.empty() ? reachedPath(clean) : real);
}

struct FsEntry {
  std::string name, path;
  int64_t size = 0;
};

}  // namespace

std::string viewKind(std::string_view path) {
  // Cuts to the last element first, so the dot in /a.d/notes does not count as the start of an
  // extension.
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "text";
  std::string ext = toLowerASCII(base.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {".png", "image"}, {".jpg", "image"}, {".jpeg", "image"}, {".gif", "image"}, {".webp", "image"},
      {".bmp", "image"}, {".svg", "image"}, {".avif", "image"}, {".mp3", "audio"}, {".wav", "audio"},
      {".ogg", "audio"}, {".m4a", "audio"}, {".flac", "audio"}, {".mp4", "video"}, {".webm", "video"},
      {".mov", "video"}, {".mkv", "video"}, {".pdf", "pdf"},
  };
  for (const auto& [e, k] : kKinds)
    if (e == ext) return std::string(k);
  return "text";
}

// Builds the plain filename and, when a byte of 0x80 or above was seen, a percent-encoded one
// beside it. For é.txt the bytes C3 A9 stand unchanged in filename and become %C3%A9 in filename*.
// Dropping control characters keeps a line break in a file name from ending the header early.
std::string inlineDisposition(std::string_view name) {
  std::string plain;
  bool ascii = true;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) continue;
    if (c >= 0x80) ascii = false;
    if (c == '"' || c == '\\') plain += '\\';
    plain += static_cast<char>(c);
  }
  std::string out = "inline; filename=\"" + plain + "\"";
  if (!ascii) {
    out += "; filename*=UTF-8''";
    // The unsigned type matters: isalnum is undefined for negative values, which a signed char
    // would give for bytes from 0x80 up.
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7f) continue;
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

ViewsFeature::ViewsFeature(AllowedFolders allowed, std::shared_ptr<Logger> log)
    : allowed_(std::move(allowed)), log_(std::move(log)), rng_(std::random_device{}()) {}

Error ViewsFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<ViewsFeature> kRoutes[] = {
      {"GET /fs/dirs", "handleListDirs", &ViewsFeature::handleListDirs},
      {"POST /view", "handleViewAdd", &ViewsFeature::handleViewAdd},
      {"GET /view", "handleViewList", &ViewsFeature::handleViewList},
      {"GET /view/file/{id}", "handleViewFile", &ViewsFeature::handleViewFile},
  };
  return routes.add(this, kRoutes);
}

Error ViewsFeature::handleViewAdd(http::Exchange& ex) {
  ViewRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  std::string path = trimmed(req.path);
  if (path.empty()) return http::clientError(400, "thiếu đường dẫn tệp");
  if (path.front() != '/') return http::clientError(400, "đường dẫn phải tuyệt đối: " + path);
  std::string clean = kb::cleanPath(path);
  // A place outside the allowed folders is refused as such, whether
  // anything is there or not; inside them a missing file and one that is no
  // regular file get the same answer.
  const AllowedFolders::Snapshot allowed = allowed_.snapshot();
  std::string real = realPath(clean);
  if (outsideRoots(allowed, clean, real)) return fileOutsideRoots(clean, allowed);
  if (real.empty()) return cannotOpenFile(clean);
  struct stat st {};
  // stat follows the resolved path, and anything but a regular file is refused, so folders,
  // devices and FIFOs do not enter the list.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return cannotOpenFile(clean);

  ViewEntry entry;
  // The path is kept with its links unresolved, so handleViewFile follows them as they stand when
  // the file is requested.
  entry.path = clean;
  entry.name = kb::baseName(clean);
  entry.size = st.st_size;
  entry.kind = viewKind(clean);
  entry.at = Time::now().utc();
  {
    std::lock_guard lock(view_mu_);
    std::string id;
    // Eight random bytes make an id of 16 hex digits. rng_ is shared between requests, so it is
    // drawn from under the lock.
    for (int i = 0; i < 8; ++i) id += static_cast<char>(rng_() & 0xff);
    entry.id = hexEncode(id);
    // The new entry goes first and the older ones follow, minus any with the same path. Adding a
    // file again therefore moves it to the front under a new id, and the old id stops working.
    // With 20 entries present, a new path pushes out the last one.
    std::vector<ViewEntry> next{entry};
    for (const ViewEntry& v : views_)
      if (v.path != entry.path && next.size() < kMaxViews) next.push_back(v);
    views_ = std::move(next);
  }
  log_->info("trình xem: nhận tệp", {kv("ten", entry.name), kv("kieu", entry.kind), kv("co", entry.size)});
  ex.writeJSON(200, ipc::toJSON(entry));
  return Error();
}

Error ViewsFeature::handleViewList(http::Exchange& ex) {
  std::vector<ViewEntry> copy;
  {
    std::lock_guard lock(view_mu_);
    copy = views_;
  }
  ex.writeJSON(200, ipc::toJSON(copy));
  return Error();
}

Error ViewsFeature::handleViewFile(http::Exchange& ex) {
  std::string id = ex.pathValue("id");
  // A copy, so the entry stays valid after the lock is released even if another request replaces
  // views_.
  std::optional<ViewEntry> entry;
  {
    std::lock_guard lock(view_mu_);
    for (const ViewEntry& v : views_)
      if (v.id == id) entry = v;
  }
  if (!entry) return http::clientError(404, "không còn tệp này trong trình xem");

  // Non-blocking, so a path that became a FIFO cannot hold the request.
  ViewFd f(::open(entry->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (f.fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      ex.writePlain(404, "404 file not found");
    } else if (err == EACCES || err == EPERM) {
      ex.writePlain(403, "403 forbidden");
    } else {
      ex.writePlain(500, "500 cannot open file");
    }
    return Error();
  }
  struct stat st {};
  // The descriptor is checked, not the path, because the file may have been replaced or a link
  // moved since it was added. The new snapshot also means that an entry stops opening once no
  // allowed folder covers it any more.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || !allowed_.snapshot().allows(fdRealPath(f.fd))) {
    ex.writePlain(403, "403 forbidden");
    return Error();
  }
  char head[512];
  // pread takes its own offset and leaves the file position alone. A failed or empty read yields
  // an empty head, and the type then rests on the extension where the table knows it.
  ssize_t n = ::pread(f.fd, head, sizeof head, 0);
  std::string type = servedMediaType(entry->name, std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));

  ex.setHeader("Content-Type", type);
  ex.setHeader("X-Content-Type-Options", "nosniff");
  // PDF goes without the sandbox policy, under which a browser's built-in PDF viewer can refuse to
  // load.
  if (type != "application/pdf") ex.setHeader("Content-Security-Policy", "sandbox");
  ex.setHeader("Content-Disposition", inlineDisposition(entry->name));
  const int fd = f.fd;
  // The reader borrows the descriptor that f closes when the handler returns, so it must not be
  // used after that. Each call states its offset, so parts can be read in any order. An
  // interrupted read is retried, and 0 means the end of the file.
  http::ContentReader read = [fd](uint64_t offset, char* buf, std::size_t len) -> Result<std::size_t> {
    for (;;) {
      ssize_t got = ::pread(fd, buf, len, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(errorf("read viewed file: {}", std::strerror(errno)));
    }
  };
  ex.serveContent(entry->name, static_cast<uint64_t>(st.st_size), read,
                  Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  return Error();
}

Error ViewsFeature::handleListDirs(http::Exchange& ex) {
  const bool with_files = ex.queryValue("files") == "1";
  std::string path = ex.queryValue("path");
  // Without a path the listing starts at the user's home, or at the working folder when there is
  // no home. Either one still has to pass the check against the allowed folders below.
  if (path.empty()) {
    path = userHome();
    if (path.empty()) {
      char buf[PATH_MAX];
      if (::getcwd(buf, sizeof buf) != nullptr) path = buf;
    }
    if (path.empty()) {
      log_->error("không xác định được thư mục khởi đầu", {kv("err", "no home or working folder")});
      ex.writeErr(500, "không xác định được thư mục khởi đầu");
      return Error();
    }
  }
  if (path.front() != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) path = std::string(buf) + "/" + path;
  }
  std::string clean = kb::cleanPath(path);
  const AllowedFolders::Snapshot allowed = allowed_.snapshot();
  // One answer for a missing folder and for a path that is not a folder, given only after the
  // place is known to be inside the allowed folders.
  const Error not_open = http::clientError(404, "không mở được thư mục này");
  std::string real = realPath(clean);
  if (outsideRoots(allowed, clean, real)) return folderOutsideRoots(clean, allowed);
  if (real.empty()) return not_open;
  // O_DIRECTORY makes the open fail with ENOTDIR on anything that is not a folder, so no separate
  // type check is needed.
  ViewFd dir(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    if (errno == ENOTDIR || errno == ENOENT) return not_open;
    log_->error("đọc thư mục thất bại", {kv("err", std::strerror(errno))});
    return http::clientError(403, "không đọc được thư mục này");
  }
  // The folder opened is the one checked, even if a link moved meanwhile.
  if (!allowed.allows(fdRealPath(dir.fd))) return folderOutsideRoots(clean, allowed);
  // closedir closes the descriptor its stream was made from, while dir closes its own. The
  // duplicate keeps the two apart, and dir.fd stays usable for the fstatat calls in the loop.
  int list_fd = ::dup(dir.fd);
  DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (d == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    log_->error("đọc thư mục thất bại", {kv("err", std::strerror(errno))});
    return http::clientError(403, "không đọc được thư mục này");
  }
  std::vector<FsEntry> dirs, files;
  // Entry paths build on the folder as asked for, not on its resolved form. The case for "/"
  // avoids a doubled slash: /etc rather than //etc.
  const std::string prefix = clean == "/" ? "/" : clean + "/";
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = de->d_type;
    struct stat st {};
    bool have_stat = false;
    // Some filesystems do not report a type, so fstatat settles it. Links are not followed: a link
    // to a folder counts as a file here, and is left out when files were not asked for.
    if (type == DT_UNKNOWN) {
      have_stat = ::fstatat(dir.fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (have_stat && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) {
      dirs.push_back({name, prefix + name, 0});
    } else if (with_files) {
      if (!have_stat) have_stat = ::fstatat(dir.fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      files.push_back({name, prefix + name, have_stat ? static_cast<int64_t>(st.st_size) : 0});
    }
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) {
    log_->error("đọc thư mục thất bại", {kv("err", std::strerror(read_err))});
    return http::clientError(403, "không đọc được thư mục này");
  }
  auto byName = [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; };
  // Sorting comes before the cut, so a long folder shows its first 500 names in byte order rather
  // than whichever ones readdir returned first.
  std::sort(dirs.begin(), dirs.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  const bool truncated = dirs.size() > kMaxListed || files.size() > kMaxListed;
  if (dirs.size() > kMaxListed) dirs.resize(kMaxListed);
  if (files.size() > kMaxListed) files.resize(kMaxListed);

  json out = json::object();
  out["dirs"] = json::array();
  for (const FsEntry& e : dirs) out["dirs"].push_back({{"name", e.name}, {"path", e.path}});
  if (!files.empty()) {
    out["files"] = json::array();
    for (const FsEntry& e : files) out["files"].push_back({{"name", e.name}, {"path", e.path}, {"size", e.size}});
  }
  // The roots give the picker its starting points, whichever folder is being listed.
  if (!allowed.roots.empty()) out["drives"] = allowed.roots;
  std::string parent = kb::dirName(clean);
  // The parent is offered only when it is reachable itself. With /home/u as the only root,
  // /home/u/a offers /home/u, and /home/u offers nothing.
  if (parent != clean && allowed.allows(realPath(parent))) out["parent"] = parent;
  if (truncated) out["truncated"] = true;
  out["path"] = clean;
  ex.writeJSON(200, out);
  return Error();
}

}  // namespace tv::views
