/*
 * Fetches one picture over HTTP and leaves it in a temporary file whose removal is handed to the
 * caller. The download loop validates an address, makes one exchange and either follows a
 * redirect, which goes through validation again, or ends with a file or an error. The media type
 * is judged before the file is created, so a refused type touches no disk. Once the file exists,
 * each failing path unlinks it.
 */
#include "daemon/facebook_post_image.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace tv::daemon {

namespace {

constexpr const char* kAccept = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
constexpr const char* kUserAgent = "TellVane-Facebook-Post/1.0";

// The media type of a Content-Type header: a token "/" token, then optional
// ";"-separated parameters of the form name=value; nullopt when unreadable.
std::optional<std::string> mediaType(std::string_view header) {
  auto isToken = [](std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
      if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?=", c)) return false;
    return true;
  };
  // Parameters are checked for form and then dropped, so "image/PNG; q=1" gives "image/png", while
  // "image/png; q" makes the whole header unreadable.
  std::vector<std::string_view> parts = split(header, ";");
  std::string_view type = trimSpace(parts.front());
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1)))
    return std::nullopt;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = trimSpace(parts[i]);
    if (p.empty() && i + 1 == parts.size()) break;  // a trailing ";"
    const size_t eq = p.find('=');
    if (eq == std::string_view::npos || !isToken(trimSpace(p.substr(0, eq)))) return std::nullopt;
    std::string_view v = trimSpace(p.substr(eq + 1));
    if (v.empty()) return std::nullopt;
    // A quoted value needs both quotes, hence the length test: a lone quote character would
    // otherwise count as its own closing one.
    if (v.front() == '"' ? (v.size() < 2 || v.back() != '"') : !isToken(v)) return std::nullopt;
  }
  return toLowerASCII(type);
}

// `location` read against `base`; nullopt when either is unreadable.
std::optional<std::string> resolveAgainst(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

Result<std::string> facebookPostImageExtension(std::string_view content_type) {
  auto type = mediaType(content_type);
  if (!type) return fail(Error("ảnh URL trả Content-Type không hợp lệ"));
  if (*type == "image/gif") return std::string(".gif");
  if (*type == "image/jpeg" || *type == "image/jpg") return std::string(".jpg");
  if (*type == "image/png") return std::string(".png");
  if (*type == "image/webp") return std::string(".webp");
  return fail(errorf("URL không trả ảnh được phép ({})", *type));
}

Result<browser::FacebookPostImage> downloadFacebookPostImage(const Ctx& ctx, const llm::PublicUrlFetcher* fetcher,
                                                             std::string_view raw_url, const std::string& temp_dir) {
  // Declared outside the branch so that a fetcher made here outlives the loop that uses it through
  // the pointer.
  std::optional<llm::PublicUrlFetcher> own;
  if (!fetcher) fetcher = &own.emplace();
  auto link = llm::validatePublicURL(ctx, raw_url, fetcher->resolver());
  if (!link) return fail(link.error());
  for (int redirects = 0;;) {
    auto got = fetcher->exchange(ctx, *link, {{"Accept", kAccept}, {"User-Agent", kUserAgent}}, kFacebookPostImageCap);
    if (!got) return fail(wrap(got.error(), "không thể tải ảnh"));
    if (got->status >= 300 && got->status <= 399) {
      std::string location(trimSpace(got->header("Location").value_or("")));
      if (location.empty()) return fail(Error("ảnh chuyển hướng nhưng không có đích"));
      // Tested before the count goes up: with a limit of 3, three redirects are followed and a
      // fourth redirect reply fails.
      if (redirects == llm::kMaxRedirects) return fail(errorf("ảnh chuyển hướng quá {} lần", llm::kMaxRedirects));
      auto next = resolveAgainst(link->url, location);
      if (!next) return fail(wrap(Error(location), "đích ảnh chuyển hướng không hợp lệ"));
      // The validated address replaces the old one and is also the base for the next relative
      // Location.
      link = llm::validatePublicURL(ctx, *next, fetcher->resolver());
      if (!link) return fail(link.error());
      ++redirects;
      continue;
    }
    if (got->status != 200) return fail(errorf("tải ảnh: HTTP {}", got->status));
    auto ext = facebookPostImageExtension(got->header("Content-Type").value_or(""));
    if (!ext) return fail(ext.error());
    std::string dir = temp_dir.empty() ? std::filesystem::temp_directory_path().string() : temp_dir;
    // mkstemps rewrites the X's inside this string, so `name` holds the real path afterwards. It
    // needs the suffix length to find them: 4 for ".jpg", 5 for ".webp".
    std::string name = dir + "/tellvane-facebook-post-XXXXXX" + *ext;
    // mkstemps opens with O_CREAT|O_EXCL and mode 0600.
    int fd = ::mkstemps(name.data(), static_cast<int>(ext->size()));
    if (fd < 0) return fail(wrap(errnoError(), "không tạo được tệp ảnh tạm"));
    (void)::fchmod(fd, 0600);
    // A body cut at the cap is not written; its empty file is closed and removed below.
    Error wrote = got->body_truncated ? Error() : writeAll(fd, got->body);
    if (!wrote.ok()) {
      ::close(fd);
      ::unlink(name.c_str());
      return fail(wrap(wrote, "không đọc được ảnh"));
    }
    // Closing can report a write error that came late, so the file counts as complete after this
    // succeeds.
    if (::close(fd) != 0) {
      Error closed = errnoError();
      ::unlink(name.c_str());
      return fail(wrap(closed, "không hoàn tất được tệp ảnh"));
    }
    if (got->body_truncated) {
      ::unlink(name.c_str());
      return fail(errorf("ảnh vượt giới hạn {} MiB", kFacebookPostImageCap >> 20));
    }
    // The callback holds its own copy of the path, so it works after this function has returned;
    // from here on the file is the caller's to remove.
    return browser::FacebookPostImage{name, [name] { ::unlink(name.c_str()); }};
  }
}

}  // namespace tv::daemon
