/*
 * Picks the content type a file is served with. servedMediaType trusts the extension table first,
 * passes the leading bytes to libmagic only when that gives nothing, and finally turns types a
 * browser would run into plain text. The libmagic handle is the only shared state.
 */
#include "views/mediatype.h"

#include <magic.h>

#include <mutex>

#include "base/text.h"
#include "platform/mimetypes.h"

namespace tv::views {

namespace {

// Types a browser runs as a page or a script when served inline.
bool activeType(std::string_view type) {
  static constexpr std::string_view kActive[] = {
      "text/html", "application/xhtml+xml", "text/xml", "application/xml",
      "text/javascript", "application/javascript", "application/x-javascript", "application/ecmascript",
  };
  for (std::string_view a : kActive)
    if (type == a) return true;
  return false;
}

}  // namespace

std::string mediaTypeByExtension(std::string_view ext) {
  return platform::systemMediaTypeByExtension(ext);
}

std::string detectMediaType(std::string_view head) {
  // One cookie for the process; libmagic's handle is not safe to share
  // between threads, so calls take turns.
  static std::mutex mu;
  // Built once, on first use. If the database does not load, the handle stays null for the life of
  // the process and detection keeps answering "".
  static magic_t cookie = [] {
    magic_t c = ::magic_open(MAGIC_MIME_TYPE);
    if (c != nullptr && ::magic_load(c, nullptr) != 0) {
      ::magic_close(c);
      c = nullptr;
    }
    return c;
  }();
  std::lock_guard lock(mu);
  if (cookie == nullptr) return "";
  // The returned text belongs to the handle and the next call may overwrite it, so it is copied
  // into the result while the lock is held.
  const char* t = ::magic_buffer(cookie, head.data(), head.size());
  return t == nullptr ? "" : t;
}

std::string servedMediaType(std::string_view name, std::string_view head) {
  static constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  static constexpr std::string_view kScriptExt[] = {"html", "htm", "xhtml", "xml", "js", "mjs"};
  std::string ext;
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) ext = toLowerASCII(name.substr(dot + 1));
  for (std::string_view s : kScriptExt)
    if (ext == s) return std::string(kPlain);
  std::string type = ext.empty() ? "" : mediaTypeByExtension(ext);
  if (type.empty()) type = detectMediaType(head);
  if (type.empty()) return "application/octet-stream";
  // Catches what the name did not show: a file called notes whose bytes are detected as text/html
  // goes out as plain text.
  if (activeType(type)) return std::string(kPlain);
  if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
  return type;
}

}  // namespace tv::views
