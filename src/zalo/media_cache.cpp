/*
 * Downloads the media of a Zalo message into a cache folder inside the target project and removes
 * cached files that have grown too old. prepareZcaMedia is the entry for a routed message: it
 * finds the project through the rule's session, sweeps the cache, then lets downloadZcaMedia
 * fetch, check and store the file. Each request of a transfer, redirects included, passes the URL
 * rule and the public-address check before it is sent. Failures do not leave as errors but as text
 * in the message's `media_error`, with path, type and size cleared. File names are derived from
 * the message id and URL, which lets the sweep recognise its own files.
 */
#include "zalo/media_cache.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/random.h"
#include "base/text.h"
#include "ipc/client_http.h"
#include "kb/vault.h"
#include "platform/rooted.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "zalo/media_format.h"

namespace tv::zalo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDialRefused = "máy chủ media trỏ vào mạng nội bộ hoặc địa chỉ không công khai";
constexpr std::string_view kDialUnresolved = "không phân giải được máy chủ media";
constexpr std::string_view kBadURL = "URL media không hợp lệ";
constexpr std::chrono::seconds kMediaExchangeLimit{30};
constexpr std::chrono::seconds kMediaConnectLimit{15};
constexpr std::chrono::seconds kMediaKeepAlive{30};
constexpr int kMediaMaxRequests = 3;  // the first and two redirects

// Hex of the first `bytes` bytes of the SHA-256 digest, two characters each: 6 gives 12
// characters, 4 gives 8.
std::string mediaSha256Hex(std::string_view data, size_t bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes && i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

struct MediaURL {
  std::string url;     // as libcurl writes it back
  std::string scheme;  // lower case
  std::string host;    // without brackets
  bool has_user = false;
  std::optional<std::string> port;
};

using MediaUrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// libcurl allocates the returned string, so it is copied and then freed with curl_free. A part the
// URL does not have, such as an unwritten port, also gives nullopt.
std::optional<std::string> mediaUrlPart(CURLU* h, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(h, part, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

// The scheme of `text` ("" for a reference without one), as written.
std::string_view mediaURLScheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return "";
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  return text.substr(0, colon);
}

// Whether `text` names no host of its own: a URL without an authority
// ("https:/a.jpg", "https:a.jpg") or with an empty one ("https:///a.jpg",
// "https://:443/a.jpg", "///a.jpg"). libcurl reads some of these leniently,
// taking the path's first part for the host, so the authority is read from
// the text itself. A reference without scheme and authority takes its
// base's host.
bool mediaURLHostless(std::string_view text) {
  const std::string_view scheme = mediaURLScheme(text);
  std::string_view rest = scheme.empty() ? text : text.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return !scheme.empty();
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#'. User info is cut at the last '@', then the
  // port at the first ':' unless a bracketed IPv6 address starts there: "u@:443" leaves an empty
  // host.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
  return host.empty();
}

// `text` parsed, relative to `base` when given (a redirect's Location).
std::optional<MediaURL> parseMediaURL(std::string_view text, const std::string& base = "") {
  MediaUrlHandle h(curl_url(), &curl_url_cleanup);
  if (!h) return std::nullopt;
  if (!base.empty() && curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string t(text);
  MediaURL u;
  if (mediaURLHostless(t)) {  // refused by the URL rule, never looked up
    u.url = t;
    u.scheme = toLowerASCII(mediaURLScheme(t));
    return u;
  }
  // The flag lets a scheme libcurl does not support still parse, so that mediaURLRule can refuse
  // it with the HTTPS message rather than the caller reporting a malformed URL.
  if (curl_url_set(h.get(), CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  u.scheme = toLowerASCII(mediaUrlPart(h.get(), CURLUPART_SCHEME).value_or(""));
  u.host = mediaUrlPart(h.get(), CURLUPART_HOST).value_or("");
  if (u.host.size() > 2 && u.host.front() == '[' && u.host.back() == ']') u.host = u.host.substr(1, u.host.size() - 2);
  u.has_user = mediaUrlPart(h.get(), CURLUPART_USER).has_value() || mediaUrlPart(h.get(), CURLUPART_PASSWORD).has_value();
  u.port = mediaUrlPart(h.get(), CURLUPART_PORT);
  auto whole = mediaUrlPart(h.get(), CURLUPART_URL);
  if (!whole) return std::nullopt;
  u.url = std::move(*whole);
  return u;
}

// Returns the reason for refusal, or "" when the URL passes. A missing port passes like an
// explicit 443, since HTTPS defaults to it.
std::string mediaURLRule(const MediaURL& u) {
  if (u.scheme != "https" || u.host.empty()) return "media chỉ được tải qua HTTPS";
  if (u.has_user) return "URL media không được chứa thông tin đăng nhập";
  if (u.port && *u.port != "443") return "URL media chỉ được dùng cổng 443";
  return "";
}

// One resolution of the dial host, every candidate checked.
Result<std::vector<ipc::IpAddress>> dialCandidates(const Ctx& ctx, const ZcaMediaClient& client,
                                                   const std::string& host) {
  // An address written directly in the URL skips the lookup but not the public-address check.
  if (auto lit = ipc::parseIpLiteral(host)) return zcaPublicIPs({*lit});
  auto addrs = client.resolve ? client.resolve(ctx, host) : ipc::systemResolve(ctx, host);
  if (!addrs) return fail(addrs.error());
  return zcaPublicIPs(*addrs);
}

bool followedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The exchange: the first request and at most two redirects, each one's
// target through the URL rule and the confined dialer, all within 30 s.
Result<ipc::HttpReply> mediaTransfer(const Ctx& parent, const ZcaMediaClient& client, const MediaURL& first,
                                     int64_t max_bytes) {
  // The 30 s bound is held twice: this context goes to the resolver and every request, and the
  // deadline below sets each request's own limit. Release cancels the context on every way out.
  auto [ctx, cancel] = withTimeout(parent, kMediaExchangeLimit);
  struct Release {
    CancelFn f;
    ~Release() { f(); }
  } release{std::move(cancel)};
  const auto deadline = Clock::now() + kMediaExchangeLimit;
  MediaURL current = first;
  for (int requests = 0;;) {
    auto addrs = dialCandidates(ctx, client, current.host);
    if (!addrs) return fail(addrs.error());
    const ipc::IpAddress pinned = addrs->front();
    const int port = 443;
    ipc::HttpRequest req;
    req.url = current.url;
    req.transport = ipc::Transport::kLong;
    req.extra_ca_file = client.extra_ca_file;
    // The address that was just checked is handed over with the request, and the socket gate below
    // is built from the same one, so that the connection does not depend on a second lookup that
    // could answer differently. A literal address has no name to pin.
    if (!ipc::parseIpLiteral(current.host))
      req.pinned_addresses.push_back(fmt::format("{}:{}:{}", current.host, port, ipc::bracketedIP(pinned)));
    ipc::HttpLimits limits;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // All hops share one deadline: if the first takes 12 s, the next gets 18 s. The floor of 1 ms
    // keeps the limit positive once the time is used up.
    limits.whole_exchange = std::max(left, std::chrono::milliseconds(1));
    limits.connect = kMediaConnectLimit;
    limits.keepalive = kMediaKeepAlive;
    limits.body_cap = static_cast<size_t>(max_bytes);
    limits.error_body_cap = 4096;
    limits.socket_gate = ipc::pinnedSocketGate(pinned, port, std::string(kDialRefused), client.connect_to);
    ++requests;
    auto got = ipc::httpDo(ctx, req, nullptr, limits);
    if (!got) return fail(got.error());
    auto location = got->header("Location");
    // A redirect status without a Location is returned as it is; downloadZcaMedia then refuses it
    // as a status outside 200 to 299.
    if (!followedRedirect(got->status) || !location) return got;
    // `requests` counts those already sent, so a redirect in the third reply ends the transfer
    // instead of starting a fourth.
    if (requests >= kMediaMaxRequests) return fail(Error("quá nhiều redirect media"));
    auto next = parseMediaURL(trimSpace(*location), current.url);
    if (!next) return fail(Error(std::string(kBadURL)));
    // This checks only the text of the new URL; its host is resolved and checked at the top of the
    // next round.
    if (std::string refusal = mediaURLRule(*next); !refusal.empty()) return fail(Error(refusal));
    current = std::move(*next);
  }
}

// Whole units of 1048576 bytes, rounded down: a limit of 20971520 is shown as 20.
std::string mbText(int64_t max_bytes) { return fmt::format("media vượt giới hạn {} MB", max_bytes / 1048576); }

// The whole text must be one number that fits int64: "12x", "+" and an overflowing value give
// nullopt. std::from_chars takes no leading '+', so it is removed first. Negative numbers pass and
// are left to the callers' range checks.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(trimSpace(v)) : std::string();
}

// The whole of a cached file, when it is a regular file of this size.
std::optional<std::string> readSameSized(const platform::Root& root, const std::string& rel, int64_t size) {
  // lstat does not follow a symbolic link, so a link under the cached name is not taken for the
  // file.
  auto st = root.lstat(rel);
  if (!st || !S_ISREG(st->st_mode) || st->st_size != size) return std::nullopt;
  auto f = root.openRead(rel);
  if (!f) return std::nullopt;
  // Reading one byte past the expected size makes a file that grew after the lstat come back
  // longer, and so differ from the body it is compared with.
  auto data = platform::readUpTo(*f, static_cast<size_t>(size) + 1);
  if (!data) return std::nullopt;
  return *data;
}

// Writes `data` as `name` in the open folder `dir`: a ".part-" file, 0600,
// flushed and renamed over the name; the temporary file is gone on failure.
Error writeMediaAtomically(const platform::DirFd& dir, const std::string& name, std::string_view data) {
  auto suffix = randomHex(8);
  if (!suffix) return wrap(suffix.error(), "không tạo được tệp media tạm");
  const std::string tmp = ".part-" + *suffix;
  auto f = platform::createExclusiveAt(dir, tmp, 0600);
  if (!f) return wrap(f.error(), "không tạo được tệp media tạm");
  // For failures while the file is still open: closes it, removes it and passes the error through.
  // Once close has been called, the later failures only remove the file.
  auto discard = [&](Error e) {
    (void)f->close();
    (void)platform::removeFileAt(dir, tmp);
    return e;
  };
  // The mode given at creation is subject to the process umask; fchmod sets exactly 0600.
  if (::fchmod(f->get(), 0600) != 0) return discard(wrap(errnoError(), "không đặt được quyền tệp media"));
  if (Error e = platform::writeAll(*f, data, false); !e.ok()) return discard(wrap(e, "không ghi được media"));
  // The data is synced before the rename, so that after a crash the final name does not stand for
  // content that had not reached the disk.
  if (::fsync(f->get()) != 0) return discard(wrap(errnoError(), "không đồng bộ được media"));
  if (Error e = f->close(); !e.ok()) {
    (void)platform::removeFileAt(dir, tmp);
    return wrap(e, "không đóng được media");
  }
  if (Error e = platform::renameAt(dir, tmp, name); !e.ok()) {
    (void)platform::removeFileAt(dir, tmp);
    return wrap(e, "không hoàn tất được media");
  }
  return Error();
}

// Resets only the results of a download; the media URL, kind and title that describe the source
// stay.
void clearMedia(ZcaMessage& m) {
  m.media_path.clear();
  m.media_type.clear();
  m.media_size = 0;
  m.media_error.clear();
}

}  // namespace

// Used as a folder name for account and thread ids: 12 hex characters whatever the id holds, so an
// id cannot add a path separator.
std::string zcaMediaKey(std::string_view id) { return mediaSha256Hex(id, 6); }

// For id "12/34" and extension ".jpg" the name is "1234-", 8 hex characters of the URL's hash,
// then ".jpg". The same message and URL with the same extension give the same name, which lets a
// repeated download find its earlier file; a different URL in that message changes the hash part.
std::string zcaMediaName(std::string_view msg_id, std::string_view url, std::string_view ext) {
  std::string stem;
  for (char c : msg_id)
    if (idChar(c)) stem += c;
  if (stem.size() > 64) stem.resize(64);
  if (stem.empty()) stem = "no-id";
  return stem + "-" + mediaSha256Hex(url, 4) + std::string(ext);
}

// Recognises the shape zcaMediaName builds: "1234-0a1b2c3d.jpg" passes, "photo.jpg" does not. The
// split is at the last dash because the id may contain dashes itself. A ".part-" file has its only
// dot in front, which leaves no base name, so the sweep does not touch a write in progress.
bool zcaMediaOwnedName(std::string_view name) {
  if (size_t sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view base = name.substr(0, dot);
  size_t dash = base.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  std::string_view hex = base.substr(dash + 1);
  if (hex.size() != 8 || !std::all_of(hex.begin(), hex.end(), lowerHex)) return false;
  std::string_view id = base.substr(0, dash);
  return std::all_of(id.begin(), id.end(), idChar);
}

std::string zcaMediaRoot(std::string_view project) {
  return (fs::path(project) / ".tellvane" / std::string(kZcaMediaFolder)).string();
}

// An empty result means the URL is acceptable. Only the text is judged; no host is looked up here.
std::string validateZcaMediaURL(std::string_view url) {
  auto u = parseMediaURL(url);
  if (!u) return std::string(kBadURL);
  return mediaURLRule(*u);
}

ZcaMediaClient newZcaMediaClient(ipc::Resolver resolve) {
  ZcaMediaClient c;
  c.resolve = resolve ? std::move(resolve) : ipc::Resolver(&ipc::systemResolve);
  return c;
}

Result<std::vector<ipc::IpAddress>> zcaPublicIPs(const std::vector<ipc::IpAddress>& addrs) {
  if (addrs.empty()) return fail(Error(std::string(kDialUnresolved)));
  // One non-public address refuses the whole list: a name that resolves to a public and a private
  // address is not dialled at all. On success the list is not empty, so mediaTransfer may take its
  // front.
  for (const ipc::IpAddress& a : addrs)
    if (!ipc::isPublicIP(a.bytes)) return fail(Error(std::string(kDialRefused)));
  return addrs;
}

// Works on its own copy of the message and returns it with either path, type and size set, or only
// `media_error`. The checks run from cheap to costly, and nothing is written to disk until the
// reply's status, size and format have been accepted.
ZcaMessage downloadZcaMedia(const Ctx& ctx, const ZcaMediaClient* client, const std::string& project,
                            int64_t max_bytes, ZcaMessage m) {
  clearMedia(m);
  auto refuse = [&m](std::string why) {
    clearMedia(m);
    m.media_error = std::move(why);
    return m;
  };
  // The limit is later cast to size_t for the body cap, where a negative value would turn into a
  // huge one.
  if (max_bytes < 1) return refuse("giới hạn tệp không hợp lệ");
  if (!client) return refuse("không có HTTP client");
  auto url = parseMediaURL(m.media_url);
  if (!url) return refuse(std::string(kBadURL));
  // The rule holds for the first request as for every redirect.
  if (std::string refusal = mediaURLRule(*url); !refusal.empty())
    return refuse("không tải được media: " + refusal);

  auto got = mediaTransfer(ctx, *client, *url, max_bytes);
  if (!got) return refuse("không tải được media: " + got.error().message());
  if (got->status < 200 || got->status > 299) return refuse(fmt::format("máy chủ media trả HTTP {}", got->status));
  // A declared length over the limit is refused whatever was received. A missing or unreadable
  // header is ignored, since `body_truncated` still reports a body cut off at the cap.
  if (auto declared = got->header("Content-Length")) {
    auto n = parseDecimal(trimSpace(*declared));
    if (n && *n > max_bytes) return refuse(mbText(max_bytes));
  }
  if (got->body_truncated) return refuse(mbText(max_bytes));
  const std::string& body = got->body;

  // The format supplies both the file extension and the stored type, so it has to be known before
  // the name can be built.
  auto format = detectZcaMediaFormat(body, got->header("Content-Type").value_or(""), m.media_url, m.media_title);
  if (!format) return refuse(format.error().message());

  std::error_code ec;
  fs::path abs = fs::absolute(project, ec);
  if (ec) return refuse("không phân giải được Project: " + ec.message());
  abs = abs.lexically_normal();
  const std::string root = zcaMediaRoot(abs.string());
  // Relative to the project, because the folders are created through a root opened there: the
  // cache folder, then the hashed account, then the hashed thread.
  const std::string conv_rel = ".tellvane/" + std::string(kZcaMediaFolder) + "/" + zcaMediaKey(m.account_id) + "/" +
                               zcaMediaKey(m.thread_id);
  auto proj = platform::Root::open(abs.string());
  if (!proj) return refuse("không tạo được thư mục media: " + proj.error().message());
  if (Error e = proj->mkdirAll(conv_rel, 0700); !e.ok()) return refuse("không tạo được thư mục media: " + e.message());

  const std::string name = zcaMediaName(m.msg_id, m.media_url, format->ext);
  const std::string path = (abs / conv_rel / name).string();
  if (!kb::kbInside(root, path)) return refuse("đường dẫn media không an toàn");

  // Identical content is not written again, so the file keeps its modification time, which is what
  // sweepZcaMedia judges age by. Equal size alone is not enough; the bytes are compared too.
  auto existing = readSameSized(*proj, conv_rel + "/" + name, static_cast<int64_t>(body.size()));
  if (!existing || *existing != body) {
    auto dir = platform::openDirBeneath(proj->dir(), conv_rel, false, 0700);
    if (!dir) return refuse("không tạo được thư mục media: " + dir.error().message());
    if (Error e = writeMediaAtomically(*dir, name, body); !e.ok()) return refuse(e.message());
  }
  m.media_path = path;
  m.media_type = format->mime;
  m.media_size = static_cast<int64_t>(body.size());
  return m;
}

std::chrono::seconds zcaMediaTTLFromEnv(Logger& log) {
  const std::string v = envTrimmed("TELLVANE_ZALO_FILE_TTL_DAYS");
  int64_t days = kZcaMediaDefaultTTLDays;
  if (!v.empty()) {
    auto n = parseDecimal(v);
    // Zero is valid and turns the sweep off, since sweepZcaMedia does nothing for an age of 0. The
    // cap of 36500 days is about 3.15e18 ns, which still fits the int64 nanoseconds the sweep
    // calculates with.
    if (n && *n >= 0 && *n <= 36500) {
      days = *n;
    } else {
      log.warn("zca media: TELLVANE_ZALO_FILE_TTL_DAYS không hợp lệ, dùng mặc định", {kv("value", v)});
    }
  }
  return std::chrono::seconds(days * 86400);
}

int64_t zcaMediaMaxBytesFromEnv(Logger& log) {
  const std::string v = envTrimmed("TELLVANE_ZALO_FILE_MAX_BYTES");
  if (v.empty()) return kZcaMediaDefaultMaxBytes;
  auto n = parseDecimal(v);
  // Unlike the age setting, zero is invalid here: it falls back to the default with a warning and
  // does not mean "no limit".
  if (n && *n > 0) return *n;
  log.warn("zca media: TELLVANE_ZALO_FILE_MAX_BYTES không hợp lệ, dùng mặc định", {kv("value", v)});
  return kZcaMediaDefaultMaxBytes;
}

ZcaSweepResult sweepZcaMedia(const std::string& root, std::chrono::seconds age, Time now, Logger& log) {
  ZcaSweepResult out;
  const fs::path r(root);
  // Files get deleted below this folder, so the root must be absolute and end in ".tellvane"
  // followed by the media folder's name. Anything else returns a zero result without touching the
  // disk.
  if (age.count() <= 0 || !r.is_absolute() || r.filename() != kZcaMediaFolder ||
      r.parent_path().filename() != ".tellvane")
    return out;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    // A missing folder only means that nothing has been cached yet, so it is not logged.
    if (errno != ENOENT)
      log.warn("zca media: không đọc được thư mục media để dọn",
               {kv("path", root), kv("err", errnoError().message())});
    return out;
  }
  // Because lstat was used, a symbolic link in place of the media folder fails this test and is
  // not walked.
  if (!S_ISDIR(st.st_mode)) return out;
  const auto cutoff = now.unixNano() - std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
  std::error_code ec;
  fs::recursive_directory_iterator it(r, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    log.warn("zca media: không dọn được thư mục media", {kv("path", root), kv("err", ec.message())});
    return out;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      log.warn("zca media: không đọc được media khi dọn", {kv("path", it->path().string()), kv("err", ec.message())});
      ec.clear();
      continue;
    }
    const fs::path p = it->path();
    struct stat fst {};
    if (::lstat(p.c_str(), &fst) != 0) continue;
    // Links, folders and files whose names do not have the cache's own shape are left alone,
    // however old they are.
    if (!S_ISREG(fst.st_mode) || !zcaMediaOwnedName(p.filename().string())) continue;
    const int64_t mtime = int64_t(fst.st_mtim.tv_sec) * 1000000000 + fst.st_mtim.tv_nsec;
    // A file exactly at the cutoff is kept: with an age of one day, it must be more than 86400 s
    // old to go.
    if (mtime >= cutoff) continue;
    if (::unlink(p.c_str()) != 0) {
      log.warn("zca media: không xoá được media cũ", {kv("path", p.string()), kv("err", errnoError().message())});
      continue;
    }
    ++out.files;
    out.bytes += fst.st_size;
  }
  return out;
}

// Fills the media fields of `m` in place before the message moves on. The rule matters only for
// its session, which leads to the project that holds the cache.
void prepareZcaMedia(const Ctx& ctx, store::Store& store, Logger& log, const ZcaMediaClient& client, ZcaMessage& m,
                     const ZcaRule& rule) {
  if (m.media_url.empty()) return;
  // This kind carries a URL that is not fetched; its media fields are cleared without setting an
  // error.
  if (trimSpace(m.media_kind) == "chat.recommended") {
    clearMedia(m);
    return;
  }
  auto refuse = [&m](std::string_view why) {
    clearMedia(m);
    m.media_error = std::string(why);
  };
  auto session = store::Sessions(store).Session(rule.session);
  if (!session) return refuse("không tìm thấy session đích để lưu media");
  auto project = store::Projects(store).Project(session->project);
  if (!project || trimSpace(project->path).empty()) return refuse("không tìm thấy Project đích để lưu media");
  // Checked before the sweep and the download, so an unacceptable URL costs no disk or network
  // work. downloadZcaMedia applies the same rule again for callers that reach it directly.
  if (std::string refusal = validateZcaMediaURL(m.media_url); !refusal.empty()) return refuse(refusal);
  std::error_code ec;
  fs::path abs = fs::absolute(project->path, ec);
  if (ec) return refuse("không phân giải được Project đích");
  abs = abs.lexically_normal();
  // Cleaning happens on the way to each download and covers the whole project's cache, not just
  // this conversation. Its failures are logged and do not stop the download.
  ZcaSweepResult swept = sweepZcaMedia(zcaMediaRoot(abs.string()), zcaMediaTTLFromEnv(log), Time::now(), log);
  if (swept.files > 0) log.info("zca media: đã dọn cache cũ", {kv("files", swept.files), kv("bytes", swept.bytes)});
  // The download gets a copy of the message, and only its four result fields are taken back.
  ZcaMessage got = downloadZcaMedia(ctx, &client, abs.string(), zcaMediaMaxBytesFromEnv(log), m);
  m.media_path = std::move(got.media_path);
  m.media_type = std::move(got.media_type);
  m.media_size = got.media_size;
  m.media_error = std::move(got.media_error);
}

}  // namespace tv::zalo
