#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/ownfile.h"
#include "base/random.h"
#include "base/text.h"

namespace tv::config {

const Error errTokenEmpty = Error::sentinel("empty");

namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kTokenReadCap = 4096;
constexpr int kAdoptTries = 25;
constexpr auto kAdoptPause = std::chrono::milliseconds(20);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// mkdir -p with `mode` for every folder it creates.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(path.substr(0, slash), mode); !e.ok()) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, err);
  }
  return Error();
}

bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Creates `path` exclusively (0600) and writes `content` durably. A file that
// could not be written whole is removed again. Creation failures keep the
// errno identity (is(ErrExist) when the file exists).
Error writeNewFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return wrap(pathError("open", path, errno), "create token file");
  // The umask may have taken bits the owner needs; the mode is exactly 0600.
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  Error werr;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      werr = pathError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (werr.ok() && ::fsync(fd) != 0) werr = pathError("sync", path, errno);
  if (!werr.ok()) {
    ::close(fd);
    ::unlink(path.c_str());
    return wrap(werr, "write token file");
  }
  if (::close(fd) != 0) {
    Error cerr = pathError("close", path, errno);
    ::unlink(path.c_str());
    return wrap(cerr, "close token file");
  }
  return Error();
}

// Publishes a new token: written to a temporary file in the same folder, then
// hard-linked to `path`, so that `path` never exists half-written. Returns
// ErrExist (through wrapping) when another process published first.
Error publishToken(const std::string& path, const std::string& token) {
  auto suffix = randomHex(8);
  if (!suffix) return wrap(suffix.error(), "generate token");
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  std::string tmp = dir + ".token-" + *suffix + ".tmp";
  // A failure here is this process's own; it must not read as "another won".
  if (Error e = writeNewFile(tmp, token); !e.ok()) return Error(e.message());
  Error result;
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
      // No hard links on this file system: fall back to an exclusive create.
      result = writeNewFile(path, token);
    } else {
      result = wrap(pathError("link", path, err), "create token file");
    }
  }
  ::unlink(tmp.c_str());
  return result;
}

}  // namespace

std::string BaseURL(const Config& cfg) { return fmt::format("http://127.0.0.1:{}", cfg.Port); }

std::optional<int64_t> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

Result<int> parsePort(std::string_view raw) {
  auto v = parseDecimal(raw);
  if (!v || *v < 1 || *v > 65535) return fail(errorf("invalid TELLVANE_PORT {}: want 1-65535", quote(raw)));
  return static_cast<int>(*v);
}

Result<std::string> defaultHomeDir() {
  if (std::string v = env("LOCALAPPDATA"); !v.empty()) return joinPath(v, "tellvane");
  // The XDG rule: a relative value is to be ignored.
  if (std::string v = env("XDG_DATA_HOME"); !v.empty() && v[0] == '/') return joinPath(v, "tellvane");
  if (std::string v = env("HOME"); !v.empty()) return joinPath(v, ".local/share/tellvane");
  return fail(Error("neither TELLVANE_HOME nor LOCALAPPDATA is set"));
}

Result<std::string> readToken(const std::string& path) {
  // Neither a link nor a FIFO (which would hang this process) nor another
  // user's file is read as the token.
  auto opened = openOwnFile(path, O_RDONLY);
  if (!opened) {
    if (opened.error().is(ErrNotExist)) return fail(opened.error());
    return fail(Error::withCause(
        fmt::format("token file refused: {}; delete it to regenerate", opened.error()), opened.error()));
  }
  int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  std::string data(kTokenReadCap, '\0');
  size_t got = 0;
  while (got < kTokenReadCap) {
    ssize_t r = ::read(fd, data.data() + got, kTokenReadCap - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  data.resize(got);
  std::string_view tok = trimSpace(data);
  if (tok.empty()) return fail(Error::withCause(fmt::format("token file {} is corrupt ({}); delete it to regenerate", path, errTokenEmpty), errTokenEmpty));
  if (tok.size() == kTokenBytes * 2) {
    if (isHex(tok)) return std::string(tok);
    return fail(errorf("token file {} is corrupt (not hex); delete it to regenerate", path));
  }
  return fail(errorf("token file {} is corrupt (want 64 hex chars, got {}); delete it to regenerate", path, tok.size()));
}

Result<std::string> adoptExistingToken(const std::string& path) {
  Result<std::string> last = fail(Error("token not read"));
  for (int i = 0; i < kAdoptTries; ++i) {
    last = readToken(path);
    if (last) return last;
    std::this_thread::sleep_for(kAdoptPause);
  }
  return last;
}

Result<std::string> loadOrCreateToken(const std::string& path) {
  Result<std::string> tok = readToken(path);
  if (tok) return tok;
  if (tok.error().is(errTokenEmpty)) return adoptExistingToken(path);
  if (!tok.error().is(ErrNotExist)) return tok;
  auto fresh = randomHex(kTokenBytes);
  if (!fresh) return fail(wrap(fresh.error(), "generate token"));
  Error e = publishToken(path, *fresh);
  if (!e.ok() && e.is(ErrExist)) return adoptExistingToken(path);
  if (!e.ok()) return fail(e);
  return *fresh;
}

Result<Config> Load() {
  Config cfg;
  cfg.Dir = env("TELLVANE_HOME");
  if (cfg.Dir.empty()) {
    auto home = defaultHomeDir();
    if (!home) return fail(home.error());
    cfg.Dir = *home;
  }
  // Records hold paths under the home that other processes open: a relative
  // home would resolve against each process's own working folder.
  if (cfg.Dir[0] != '/') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(cfg.Dir, ec);
    if (ec) return fail(errorf("resolve home folder {}: {}", cfg.Dir, ec.message()));
    cfg.Dir = abs.lexically_normal().string();
    while (cfg.Dir.size() > 1 && cfg.Dir.back() == '/') cfg.Dir.pop_back();
  }
  if (Error e = mkdirAll(joinPath(cfg.Dir, "logs"), 0700); !e.ok()) return fail(wrap(e, "create config dir"));
  if (std::string raw = env("TELLVANE_PORT"); !raw.empty()) {
    auto port = parsePort(raw);
    if (!port) return fail(port.error());
    cfg.Port = *port;
  }
  auto tok = loadOrCreateToken(joinPath(cfg.Dir, "token"));
  if (!tok) return fail(tok.error());
  cfg.Token = std::move(*tok);
  return cfg;
}

}  // namespace tv::config
