/*
 * Turns a fetched body into plain text for a model, and decides from the content type which bodies
 * count as text. normalizePublicText drives the work: it strips tags from HTML and XHTML, decodes
 * character references, then joins the words with single spaces. Both it and isPublicTextContent
 * go through mediaType, which answers a malformed header with an empty string. The functions share
 * only constant tables.
 */
#include "llm/html_text.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"

namespace tv::llm {

namespace {

struct Entity {
  const char* name;
  const char* value;
};

constexpr Entity kEntities[] = {
#include "llm/html_entities.inc"
};

// A binary search, so the table must stay sorted by name in byte order or entries can be missed.
// Names are case-sensitive, and a ';' in the argument is matched as part of the name.
const char* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it != std::end(kEntities) && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

// Computed from the table at compile time; it bounds how far namedRef scans after '&'.
constexpr size_t kLongestEntity = [] {
  size_t m = 0;
  for (const auto& e : kEntities) m = std::max(m, std::char_traits<char>::length(e.name));
  return m;
}();

// What 0x80..0x9F stand for in a numeric reference (0 where the code stays).
constexpr std::array<char32_t, 32> kWindows1252 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A numeric reference at s[i] == '&' with s[i+1] == '#'; the bytes it used,
// or 0 when it is none.
size_t numericRef(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 2;
  bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  size_t start = j;
  uint64_t v = 0;
  while (j < s.size() && (hex ? isHex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
    char c = s[j];
    unsigned d = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    // Once v passes 0x10FFFF it stops growing, so a long run of digits cannot overflow it, yet the
    // digits are still consumed.
    if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + d;
    ++j;
  }
  // No digits, as in "&#x;": returning 0 leaves the text as written.
  if (j == start) return 0;
  if (j < s.size() && s[j] == ';') ++j;
  char32_t cp = static_cast<char32_t>(v);
  // Zero, surrogates and values beyond Unicode become the replacement rune. "&#128;" gives v =
  // 0x80, table index 0, hence 0x20AC; "&#x81;" finds a 0 entry and stays 0x81.
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
    cp = kRuneError;
  else if (v >= 0x80 && v <= 0x9F && kWindows1252[v - 0x80] != 0)
    cp = kWindows1252[v - 0x80];
  appendRune(out, cp);
  return j - i;
}

// A named reference at s[i] == '&'; the bytes it used, or 0.
size_t namedRef(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  while (j < s.size() && j - i - 1 < kLongestEntity && isAlnum(s[j])) ++j;
  if (j == i + 1) return 0;
  if (j < s.size() && s[j] == ';') {
    // The length j - i takes in the ';', so this looks up the name spelled with it.
    if (const char* v = findEntity(s.substr(i + 1, j - i))) {
      out += v;
      return j + 1 - i;
    }
  }
  // Legacy names stand without ';': the longest one that prefixes the run.
  for (size_t len = j - i - 1; len >= 2; --len) {
    // If the table has "amp" but not "ampx", "&ampx" matches at len 3 and uses 4 bytes, leaving
    // the "x" as text. Single letters are not tried.
    if (const char* v = findEntity(s.substr(i + 1, len))) {
      out += v;
      return len + 1;
    }
  }
  return 0;
}

bool isToken(std::string_view t) {
  if (t.empty()) return false;
  // strchr also matches the terminating NUL, but c <= 0x20 has already caught a zero byte.
  for (unsigned char c : t)
    if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?=", c)) return false;
  return true;
}

}  // namespace

std::string stripHTMLForModel(std::string_view html) {
  std::string lower = toLowerASCII(html);  // same offsets: ASCII folding keeps lengths
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    size_t close = html.find('>', i + 1);
    // A '<' with no '>' after it ends the text; the remainder is dropped.
    if (close == std::string_view::npos) break;
    std::string tag = toLowerASCII(trimSpace(html.substr(i + 1, close - i - 1)));
    std::string_view end_mark;
    if (tag.starts_with("script")) end_mark = "</script";
    if (tag.starts_with("style")) end_mark = "</style";
    if (!end_mark.empty()) {
      // Searching the lowered copy finds "</SCRIPT" too, and its offset is valid in html. In
      // "<script>x<y</script>z" the search lands at 11, so the inner '<' is not taken for a tag.
      // With no closing tag the rest is dropped.
      size_t end = lower.find(end_mark, close + 1);
      if (end == std::string::npos) break;
      i = end;  // the closing tag is then an ordinary tag
      continue;
    }
    // The space keeps neighbours apart: "a<br>b" becomes "a b", not "ab".
    out += ' ';
    i = close + 1;
  }
  return out;
}

std::string decodeCharRefs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      size_t used = i + 1 < s.size() && s[i + 1] == '#' ? numericRef(s, i, out) : namedRef(s, i, out);
      if (used > 0) {
        // Decoded output is not scanned again, so "&amp;lt;" yields the text "&lt;" rather than
        // "<".
        i += used;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string mediaType(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string type = toLowerASCII(trimSpace(content_type.substr(0, semi)));
  auto slash = type.find('/');
  if (slash == std::string::npos || !isToken(std::string_view(type).substr(0, slash)) ||
      !isToken(std::string_view(type).substr(slash + 1)))
    return "";
  // Parameters must be name=value pairs.
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = trimSpace(rest.substr(0, semi));
    // semi was found within rest, so it is moved back to an offset in content_type. This must
    // precede the continue below, which skips empty parameters such as the one after a trailing
    // ';'.
    if (semi != std::string_view::npos) semi += content_type.size() - rest.size();
    if (param.empty()) continue;
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !isToken(trimSpace(param.substr(0, eq)))) return "";
  }
  return type;
}

bool isPublicTextContent(std::string_view content_type) {
  std::string t = mediaType(content_type);
  if (t.empty()) return false;
  // The suffix tests admit types such as "image/svg+xml" besides the plain JSON and XML names.
  return t.starts_with("text/") || t == "application/json" || t.ends_with("+json") || t == "application/xml" ||
         t.ends_with("+xml");
}

std::string normalizePublicText(std::string_view body, std::string_view content_type) {
  std::string t = mediaType(content_type);
  std::string text = t == "text/html" || t == "application/xhtml+xml" ? stripHTMLForModel(body) : std::string(body);
  // Decoding must follow stripping: "&lt;b&gt;" then survives as the text "<b>" instead of being
  // removed as a tag. It runs for every type, not just HTML.
  text = decodeCharRefs(text);
  std::string out;
  for (auto piece : fields(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

}  // namespace tv::llm
