/*
 * Writes and removes small HTML pages that send a browser on to a URL. The file name is computed
 * from the key, so writing and removing a page need only the same folder and key, with no record
 * kept in between. The sweep for stale pages has no key and goes by the shape of the name and the
 * time of the last change.
 */
#include "config/portal_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/ownfile.h"
#include "base/text.h"
#include "config/config.h"

namespace tv::config {

namespace {

constexpr std::string_view kPagePrefix = "portal-open-";
constexpr std::string_view kPageSuffix = ".html";
constexpr std::size_t kNameDigits = 32;

std::string inDir(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Characters that need no escaping in an HTML attribute or a script string.
bool plainURLChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(":/?=.-_~%+,;@!$()*").find(c) != std::string_view::npos;
}

// Uses decimal references, so & becomes &#38; and a double quote cannot end the attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) out += plainURLChar(c) ? std::string(1, c) : fmt::format("&#{};", static_cast<unsigned char>(c));
  return out;
}

std::string scriptString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) out += plainURLChar(c) ? std::string(1, c) : fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
  return out + "\"";
}

std::string pageHTML(std::string_view url) {
  std::string attr = htmlEscape(url);
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>TellVane portal</title>\n"
      "<script>window.location.replace({1});</script>\n"
      "</head><body><p>Opening the portal: <a href=\"{0}\">continue</a>.</p></body></html>\n",
      attr, scriptString(url));
}

// Compares both ends and the total length, 12 + 32 + 5 = 49 characters.
bool isPageName(std::string_view name) {
  return name.starts_with(kPagePrefix) && name.ends_with(kPageSuffix) &&
         name.size() == kPagePrefix.size() + kNameDigits + kPageSuffix.size();
}

}  // namespace

std::string portalPagePath(const std::string& dir, std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex = hexEncode(std::string_view(reinterpret_cast<char*>(md), len)).substr(0, kNameDigits);
  return inDir(dir, fmt::format("{}{}{}", kPagePrefix, hex, kPageSuffix));
}

Result<std::string> writePortalPage(const std::string& dir, std::string_view key, std::string_view url) {
  std::string path = portalPagePath(dir, key);
  // O_EXCL makes a second write for the same key fail while its page exists.
  auto fd = openNoFollow(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return fail(fd.error());
  std::string html = pageHTML(url);
  Error err;
  // The mode is set through the descriptor before any content is written.
  if (::fchmod(*fd, 0600) != 0) err = pathError("chmod", path, errno);
  for (std::string_view rest = html; err.ok() && !rest.empty();) {
    ssize_t n = ::write(*fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = pathError("write", path, errno);
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // An earlier error is kept over one from close; either way the incomplete page is removed below.
  if (::close(*fd) != 0 && err.ok()) err = pathError("close", path, errno);
  if (!err.ok()) {
    ::unlink(path.c_str());
    return fail(err);
  }
  return path;
}

void removePortalPage(const std::string& dir, std::string_view key) {
  if (dir.empty()) return;
  ::unlink(portalPagePath(dir, key).c_str());
}

void removeStalePortalPages(const std::string& dir, std::chrono::seconds age) {
  if (dir.empty()) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::time_t now = std::time(nullptr);
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (!isPageName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // With an age of 600, a page changed exactly 600 seconds ago stays and one of 601 goes.
    if (age.count() > 0 && now - st.st_mtime <= age.count()) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace tv::config
