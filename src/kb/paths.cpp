/*
 * Path and text helpers that work on the bytes passed in and never touch the file system, so links
 * are not resolved and a path need not exist. joinPath and dirName pass their results through
 * cleanPath, which does the splitting and the ".." handling. lowerText and kbClip step through
 * UTF-8 one code point at a time. No state is kept between calls.
 */
#include "kb/paths.h"

#include <algorithm>

#include <utf8proc.h>

#include <vector>

#include "base/text.h"

namespace tv::kb {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." can only lead a relative path, so it must not be popped by the next one:
      // "a/../../b" becomes "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, not ".". A rooted `b` is still appended: "a" and "/b"
  // give "a/b".
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

bool isAbsPath(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.find_last_of('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string dirName(std::string_view p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/", not ".". A trailing slash counts here,
  // unlike in baseName: "a/b/" gives "a/b".
  return cleanPath(p.substr(0, slash + 1));
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Plain ASCII, the usual file name, needs no decoding.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(s, i, len);
    // The length tells an invalid byte from a genuine U+FFFD, which takes three bytes.
    if (cp == kRuneError && len == 1) {
      out.push_back(s[i]);
    } else {
      appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    i += len;
  }
  return out;
}

bool isLetterRune(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool isDigitRune(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

std::string kbClip(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    size_t len = 0;
    char32_t cp = decodeRune(s, end, len);
    // Stops before a code point that would cross the limit: "aé" clipped to 2 bytes gives "a".
    if ((cp == kRuneError && len == 1) || end + len > n) break;
    end += len;
  }
  return std::string(s.substr(0, end));
}

}  // namespace tv::kb
