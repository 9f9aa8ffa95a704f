/*
 * Turns a pinned release into one runnable file on disk and keeps its folder on PATH. NewInstaller
 * fills an Installer from the environment; Install then fetches the description, picks an archive,
 * downloads it into memory, checks its digest and hands the bytes to extractExecutable, which
 * streams the matching member through placeBinary. The target changes only in placeBinary's final
 * rename, so a failure in an earlier step leaves an installed copy as it was. Errors travel back
 * as Result or Error values with Vietnamese context. The PATH helpers share BinDir with the
 * installer but run separately from it.
 */
#include "agentsetup/release.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <filesystem>

#include "agentsetup/assetpin.h"
#include "agentsetup/output.h"
#include "base/json.h"
#include "base/text.h"

namespace tv::agentsetup {

namespace {

using namespace std::chrono_literals;

// Applies to each request on its own: get() builds fresh limits, so each redirect hop starts a new
// ten minutes.
constexpr auto kRequestLimit = 10min;
// 8 << 20 is 8388608 bytes. A longer description is refused as truncated, since half a JSON text
// can't be parsed.
constexpr size_t kReleaseBodyCap = 8u << 20;
// Five redirects make at most six requests; a sixth redirect answer ends the download with its
// status.
constexpr int kMaxRedirects = 5;

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The last element of an archive member's name, a trailing "/" ignored.
std::string_view memberBase(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// libarchive may have no message, or an empty one. The text is copied because it belongs to the
// archive handle and goes away with it.
std::string archiveText(archive* a) {
  const char* s = archive_error_string(a);
  return s && *s ? s : "lỗi không rõ";
}

// Copies the current member of `a` into a temporary file next to `target`,
// then renames it onto the target; the temporary file never outlives a failure.
Result<std::string> placeBinary(archive* a, const std::string& target) {
  namespace fs = std::filesystem;
  // The temporary file has to share the target's folder: rename is a single step only within one
  // filesystem and fails across two.
  const fs::path dir = fs::path(target).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(wrap(Error(ec.message()), "tạo thư mục đích"));
  ::chmod(dir.c_str(), 0755);
  // mkstemp writes the chosen name over the X's, so tmpl afterwards holds the real path that
  // chmod, rename and unlink use.
  std::string tmpl = (dir / "opencode-dl-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(wrap(Error(std::strerror(errno)), "tạo tệp tạm"));
  auto cleanup = [&] { ::unlink(tmpl.c_str()); };
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    // Zero marks the end of this member's data, not of the archive. Negative values, warnings
    // included, abandon the copy.
    if (n == 0) break;
    if (n < 0) {
      Error e = wrap(Error(archiveText(a)), "ghi tệp tạm");
      ::close(fd);
      cleanup();
      return fail(e);
    }
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next pass sends
    // the remaining 25536 from off = 40000.
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        // The error is built before close and unlink run, because either may overwrite errno.
        Error e = wrap(Error(std::strerror(errno)), "ghi tệp tạm");
        ::close(fd);
        cleanup();
        return fail(e);
      }
      off += w;
    }
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error e = wrap(Error(std::strerror(errno)), "đóng tệp tạm");
    cleanup();
    return fail(e);
  }
  // mkstemp creates the file as 0600. The run bits are set before the rename so that the target is
  // never seen without them.
  if (::chmod(tmpl.c_str(), 0755) != 0) {
    Error e = wrap(Error(std::strerror(errno)), "đặt quyền chạy");
    cleanup();
    return fail(e);
  }
  // Replaces an existing target atomically. A process already running the old copy keeps its old
  // file, where writing into the target directly would disturb it.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    Error e = wrap(Error(std::strerror(errno)), "đổi tên vào đích");
    cleanup();
    return fail(e);
  }
  return target;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The length test keeps the root "/" from being stripped down to nothing.
std::string cleanEntry(std::string_view p) {
  std::string c = cleanPath(p);
  while (c.size() > 1 && c.ends_with('/')) c.pop_back();
  return c;
}

}  // namespace

// The digest is 32 bytes, so the result has 64 hex characters.
std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Missing or null keys leave the defaults: an empty Tag, no Assets, Size 0. Emptiness isn't an
// error here; PickAsset reports it later as an asset that can't be found.
Result<Release> parseRelease(std::string_view body) {
  auto j = parseJSONLenient(body);
  if (!j) return fail(wrap(j.error(), "giải mã bản phát hành"));
  if (!j->is_object()) return fail(errorf("giải mã bản phát hành: không phải một đối tượng JSON"));
  Release r;
  try {
    if (auto t = j->find("tag_name"); t != j->end() && !t->is_null()) r.Tag = t->get<std::string>();
    if (auto as = j->find("assets"); as != j->end() && !as->is_null()) {
      // get<> throws when the value isn't an array, and the catch below turns that into the usual
      // decoding error.
      for (const auto& a : as->get<std::vector<nlohmann::ordered_json>>()) {
        ReleaseAsset x;
        if (!a.is_object()) return fail(errorf("giải mã bản phát hành: asset không phải đối tượng"));
        if (auto v = a.find("name"); v != a.end() && !v->is_null()) x.Name = v->get<std::string>();
        if (auto v = a.find("browser_download_url"); v != a.end() && !v->is_null()) x.URL = v->get<std::string>();
        if (auto v = a.find("size"); v != a.end() && !v->is_null()) x.Size = v->get<int64_t>();
        r.Assets.push_back(std::move(x));
      }
    }
  } catch (const std::exception& e) {
    // Catches values of the wrong type, such as a size given as the string "12", so no JSON
    // exception leaves this function.
    return fail(errorf("giải mã bản phát hành: {}", e.what()));
  }
  return r;
}

// Falls back to linux/amd64 when uname fails. An unknown machine name is passed on unchanged, and
// PickAsset then refuses it by name.
PlatformName runningPlatform() {
  struct utsname u {};
  PlatformName p{"linux", "amd64"};
  if (::uname(&u) != 0) return p;
  p.os = toLowerASCII(u.sysname);
  std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") p.arch = "amd64";
  else if (m == "aarch64" || m == "arm64") p.arch = "arm64";
  else p.arch = m;
  return p;
}

// Each check that can't be completed answers true, which leads to the build with the lower
// processor demands.
bool needBaseline() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return true;
  // OSXSAVE has to be tested before xgetbv runs: without it that instruction faults and kills the
  // process.
  const bool osxsave = (c & (1u << 27)) != 0;
  const bool avx = (c & (1u << 28)) != 0;
  if (!osxsave || !avx) return true;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0x6) != 0x6) return true;  // XMM and YMM state saved by the system
  // Leaf 7, subleaf 0 reports AVX2 in bit 5 of EBX. A processor without that leaf can't announce
  // AVX2.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return true;
  return (b & (1u << 5)) == 0;
#else
  return false;
#endif
}

// Names are compared whole, so variants with other suffixes never match. For linux, amd64 and
// baseline the first choice is opencode-linux-x64-baseline.tar.gz and the fallback
// opencode-linux-x64.tar.gz; without baseline the two swap.
Result<ReleaseAsset> PickAsset(const std::vector<ReleaseAsset>& assets, std::string_view os, std::string_view arch,
                               bool baseline) {
  std::string suffix;
  if (os == "windows" || os == "darwin") suffix = ".zip";
  else if (os == "linux") suffix = ".tar.gz";
  else return fail(errorf("tự cài chưa hỗ trợ {}", os));
  std::string a;
  if (arch == "amd64") a = "x64";
  else if (arch == "arm64") a = "arm64";
  else return fail(errorf("tự cài chưa hỗ trợ kiến trúc {}", arch));
  const std::string stem = fmt::format("opencode-{}-{}", os, a);
  const std::string plain = stem + suffix, base = stem + "-baseline" + suffix;
  const std::string& preferred = baseline ? base : plain;
  const std::string& fallback = baseline ? plain : base;
  // Points into assets, which outlives the loop. The preferred name returns at once wherever it
  // stands in the list, so a fallback seen earlier can't win over it.
  const ReleaseAsset* remembered = nullptr;
  for (const auto& x : assets) {
    if (x.Name == preferred) return x;
    if (x.Name == fallback) remembered = &x;
  }
  if (remembered) return *remembered;
  return fail(errorf("không thấy asset {}{} trong bản phát hành", stem, suffix));
}

// The comparison is exact, letter case included, so pins must be written the way sha256Hex writes
// them.
Error verifyAssetAgainst(const std::map<std::string, std::string, std::less<>>& sums, std::string_view name,
                         std::string_view bytes) {
  auto it = sums.find(name);
  if (it == sums.end() || it->second.empty())
    return errorf(
        "asset {} không có trong bảng băm đã ghim của {} — bản phát hành đã đổi so với lúc ghim, hoặc bảng băm "
        "thiếu nền tảng này; kiểm lại rồi cập nhật assetSums trong {}, đừng bỏ qua",
        quote(name), kPinnedReleaseTag, kAssetPinSource);
  const std::string got = sha256Hex(bytes);
  if (got != it->second)
    return errorf(
        "asset {} tải về KHÔNG khớp băm đã ghim (nhận {}, chờ {}): tệp trên bản phát hành {} đã bị thay sau khi "
        "ghim. KHÔNG cài. Kiểm lại nguồn trước khi đổi con số trong {}",
        quote(name), got, it->second, kPinnedReleaseTag, kAssetPinSource);
  return Error();
}

Error VerifyAsset(std::string_view name, std::string_view bytes) { return verifyAssetAgainst(assetSums(), name, bytes); }

// The archive is read straight from bytes, without a copy, so the view must stay valid for the
// whole call. The format comes from the asset's name alone; the content isn't probed for other
// formats.
Result<std::string> extractExecutable(std::string_view bytes, std::string_view assetName, const std::string& target) {
  const bool tgz = endsWith(assetName, ".tar.gz");
  const bool zip = !tgz && endsWith(assetName, ".zip");
  if (!tgz && !zip) return fail(errorf("định dạng archive không hỗ trợ: {}", assetName));
  const std::string_view kind = tgz ? "tar" : "zip";
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (tgz) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip(a.get());
  }
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(errorf("{}: {}", tgz ? "đọc gzip" : "đọc zip", archiveText(a.get())));
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return fail(errorf("không thấy {} trong {}", kOpenCodeBinary, kind));
    // libarchive's codes fall as they get worse. A warning still yields a usable header and is let
    // through; anything below it stops the search.
    if (rc < ARCHIVE_WARN) return fail(errorf("đọc {}: {}", kind, archiveText(a.get())));
    const char* name = archive_entry_pathname(e);
    // Both "opencode" and "package/bin/opencode" match. A folder entry "opencode/" matches as well
    // and is then refused below, because the first match decides and the search doesn't go on.
    if (!name || memberBase(name) != kOpenCodeBinary) continue;
    // Links (hard ones too) and special files would place something other
    // than the archive's own bytes.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr ||
        archive_entry_symlink(e) != nullptr)
      return fail(errorf("{} trong {} không phải tệp thường", kOpenCodeBinary, kind));
    // The archive now stands at this member's data, which placeBinary reads; another header call
    // in between would skip it.
    return placeBinary(a.get(), target);
  }
}

// A declared 104857600 bytes gives 105906176. Zero, negative or more than 511 MiB gives the 512
// MiB ceiling. Subtracting the margin from the ceiling, not adding it to declared, avoids overflow
// on huge values.
int64_t assetBodyCap(int64_t declared) {
  if (declared <= 0 || declared > kAssetCeiling - kAssetSizeMargin) return kAssetCeiling;
  return declared + kAssetSizeMargin;
}

std::string BinDir(std::string_view home) {
  return (std::filesystem::path(home) / ".opencode" / "bin").string();
}

// An empty HOME counts as unset. pw_dir points into the local buffer, so it is copied into a
// string before returning.
Result<std::string> userHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return std::string(out->pw_dir);
  return fail(errorf("tìm thư mục home: không có HOME và không có mục của người dùng {}", ::getuid()));
}

// Client, Verify, Progress and Platform stay empty, which selects the built-in behaviour for each.
// The environment and processor are read here once, not again at Install, apart from
// TELLVANE_CA_FILE, which get() reads.
Result<Installer> NewInstaller() {
  auto home = userHome();
  if (!home) return fail(home.error());
  Installer in;
  const char* url = std::getenv("TELLVANE_OPENCODE_RELEASE_URL");
  in.ReleaseURL = url && *url ? url : std::string(kOpenCodeReleaseURL);
  in.Home = *home;
  in.Baseline = needBaseline();
  return in;
}

std::string Installer::TargetPath() const {
  return (std::filesystem::path(BinDir(Home)) / std::string(kOpenCodeBinary)).string();
}

Result<ipc::HttpReply> Installer::get(const Ctx& ctx, const std::string& url, bool release, size_t cap) const {
  ipc::HttpRequest req;
  req.url = url;
  req.transport = ipc::Transport::kLong;
  if (release) req.headers.emplace_back("Accept", "application/vnd.github+json");
  ipc::HttpLimits lim;
  lim.whole_exchange = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  lim.body_cap = cap;
  lim.error_body_cap = 64 * 1024;
  // An injected Client gets the same request and limits, but not the extra CA file, which is set
  // only for the built-in path.
  if (Client) return Client(ctx, req, lim);
  if (const char* ca = std::getenv("TELLVANE_CA_FILE"); ca && *ca) req.extra_ca_file = ca;
  return ipc::httpDo(ctx, req, nullptr, lim);
}

// Returns at the first failing step. The whole archive is held in memory until it has been checked
// and unpacked.
Result<std::string> Installer::Install(const Ctx& ctx) const {
  // 1. The release description.
  auto rel = get(ctx, ReleaseURL, true, kReleaseBodyCap);
  if (!rel) return fail(wrap(rel.error(), "đọc bản phát hành"));
  if (rel->status != 200) return fail(errorf("đọc bản phát hành: HTTP {}", rel->status));
  if (rel->body_truncated) return fail(errorf("giải mã bản phát hành: lớn hơn {} byte", kReleaseBodyCap));
  auto release = parseRelease(rel->body);
  if (!release) return fail(release.error());

  // 2. The archive for this machine.
  PlatformName plat = Platform.os.empty() || Platform.arch.empty() ? runningPlatform() : Platform;
  auto asset = PickAsset(release->Assets, plat.os, plat.arch, Baseline);
  if (!asset) return fail(asset.error());
  if (Progress) Progress(fmt::format("Đang tải opencode {} ({})…", release->Tag, asset->Name));

  // 3. The download: the code host answers with a redirect to its file
  // store, which is followed (never from https down to http); the body is
  // bounded by what the release says the asset weighs.
  const int64_t cap = assetBodyCap(asset->Size);
  std::string url = asset->URL;
  // Result needs a starting value; the first pass of the loop overwrites it.
  Result<ipc::HttpReply> got = fail(Error("no request"));
  // Redirects are followed by hand so that each new address can be checked before it is requested.
  for (int hop = 0;; ++hop) {
    got = get(ctx, url, false, static_cast<size_t>(cap));
    if (!got) return fail(wrap(got.error(), "tải asset"));
    const bool redirect = got->status == 301 || got->status == 302 || got->status == 303 || got->status == 307 ||
                          got->status == 308;
    if (!redirect) break;
    auto loc = got->header("Location");
    // A redirect without a usable Location, or beyond the limit, is reported with its own status
    // as a failed download.
    if (!loc || loc->empty() || hop + 1 > kMaxRedirects) return fail(errorf("tải asset: HTTP {}", got->status));
    if (url.starts_with("https://") && !loc->starts_with("https://"))
      return fail(errorf("tải asset: chuyển hướng rời https tới {}", quote(*loc)));
    // Relative locations are refused, as nothing here resolves them against the current address.
    if (!loc->starts_with("https://") && !loc->starts_with("http://"))
      return fail(errorf("tải asset: chuyển hướng không tuyệt đối {}", quote(*loc)));
    url = *loc;
  }
  if (got->status != 200) return fail(errorf("tải asset: HTTP {}", got->status));
  if (got->body_truncated)
    return fail(errorf("tải asset: {} lớn hơn {} byte (bản phát hành khai {} byte)", asset->Name, cap, asset->Size));

  // 4. The check, before anything is written.
  if (Error e = Verify ? Verify(asset->Name, got->body) : VerifyAsset(asset->Name, got->body); !e.ok())
    return fail(e);

  // 5. The executable into place.
  auto placed = extractExecutable(got->body, asset->Name, TargetPath());
  // Progress reports completion only after the rename has succeeded.
  if (!placed) return fail(placed.error());
  if (Progress) Progress("Cài opencode xong");
  return placed;
}

// An empty PATH entry means the current directory, so it equals only another empty one and is
// never cleaned.
bool samePathEntry(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a == b;
  return cleanEntry(a) == cleanEntry(b);
}

// With "/usr/bin:/home/ten/.opencode/bin/" and folder "/home/ten/.opencode/bin" the value comes
// back unchanged, trailing slash and all. A new folder goes last, so programs found earlier on
// PATH keep priority.
std::string PathWith(std::string_view value, std::string_view folder) {
  if (folder.empty()) return std::string(value);
  if (value.empty()) return std::string(folder);
  for (std::string_view rest = value;;) {
    size_t colon = rest.find(':');
    // On the last entry colon is npos and substr takes all that is left, so that entry is compared
    // before the loop ends.
    if (samePathEntry(rest.substr(0, colon), folder)) return std::string(value);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::string(value) + ":" + std::string(folder);
}

Error EnsureOnPath() {
  auto home = userHome();
  if (!home) return home.error();
  const char* cur = std::getenv("PATH");
  const std::string next = PathWith(cur ? cur : "", BinDir(*home));
  // Leaves the environment untouched when the folder is already there, so repeated calls change
  // nothing.
  if (cur && next == cur) return Error();
  if (::setenv("PATH", next.c_str(), 1) != 0) return errorf("đặt PATH: {}", std::strerror(errno));
  return Error();
}

}  // namespace tv::agentsetup
