#include "mcp/rawjson.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace tv::mcp {
namespace {

constexpr size_t kBad = std::string_view::npos;

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && isWS(s[i])) ++i;
  return i;
}

// End of the string literal that starts at s[i] ('"'), or kBad.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    } else if (static_cast<unsigned char>(s[i]) < 0x20) {
      return kBad;
    }
  }
  return kBad;
}

// Past the member name and its ':' that start at s[i] (after white space),
// or kBad.
size_t skipKey(std::string_view s, size_t i) {
  i = skipWS(s, i);
  if (i >= s.size() || s[i] != '"') return kBad;
  i = skipString(s, i);
  if (i == kBad) return kBad;
  i = skipWS(s, i);
  if (i >= s.size() || s[i] != ':') return kBad;
  return i + 1;
}

// End of the value that starts at s[i], or kBad. Nesting is tracked on a
// stack of its own so that deep input cannot exhaust the thread's stack;
// the values' own syntax (numbers, literals, escapes) is checked by the
// parser that decodes them later.
size_t skipValue(std::string_view s, size_t i) {
  std::string open;  // the brackets still open
  for (;;) {
    i = skipWS(s, i);
    if (i >= s.size()) return kBad;
    char c = s[i];
    if (c == '{' || c == '[') {
      open.push_back(c);
      i = skipWS(s, i + 1);
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
      } else {
        if (c == '{' && (i = skipKey(s, i)) == kBad) return kBad;
        continue;
      }
    } else if (c == '"') {
      i = skipString(s, i);
      if (i == kBad) return kBad;
    } else {
      size_t j = i;
      while (j < s.size() && !isWS(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}' && s[j] != ':') ++j;
      if (j == i) return kBad;
      i = j;
    }
    // After a value: close what ends here, or go on to the next member.
    for (;;) {
      if (open.empty()) return i;
      i = skipWS(s, i);
      if (i >= s.size()) return kBad;
      char close = open.back() == '{' ? '}' : ']';
      if (s[i] == close) {
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return kBad;
      ++i;
      if (open.back() == '{' && (i = skipKey(s, i)) == kBad) return kBad;
      break;
    }
  }
}

// Calls `each(key_raw, value_raw)` for the members (or, with a null key, the
// elements) of the container spanning all of `text`. False when malformed.
template <class Each>
bool walk(std::string_view text, char opener, const Each& each) {
  size_t i = skipWS(text, 0);
  if (i >= text.size() || text[i] != opener) return false;
  if (size_t end = skipValue(text, i); end == kBad || skipWS(text, end) != text.size()) return false;
  const char closer = opener == '{' ? '}' : ']';
  i = skipWS(text, i + 1);
  if (i < text.size() && text[i] == closer) return true;
  for (;;) {
    std::string_view key;
    if (opener == '{') {
      size_t k = i;
      i = skipString(text, i);
      key = text.substr(k, i - k);
      i = skipWS(text, i) + 1;  // the ':'
      i = skipWS(text, i);
    }
    size_t end = skipValue(text, i);
    each(key, text.substr(i, end - i));
    i = skipWS(text, end);
    if (text[i] == closer) return true;
    i = skipWS(text, i + 1);  // the ','
  }
}

bool keyIs(std::string_view raw_key, std::string_view key) {
  if (raw_key.find('\\') == std::string_view::npos) return raw_key.substr(1, raw_key.size() - 2) == key;
  auto j = parseJSONStrict(raw_key);
  return j && j->is_string() && j->get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<std::vector<std::string_view>> rawArrayElements(std::string_view text) {
  std::vector<std::string_view> out;
  if (!walk(text, '[', [&](std::string_view, std::string_view v) { out.push_back(v); })) return std::nullopt;
  return out;
}

std::optional<std::string_view> rawMember(std::string_view text, std::string_view key) {
  std::string_view found;
  if (!walk(text, '{', [&](std::string_view k, std::string_view v) {
        if (keyIs(k, key)) found = v;
      }))
    return std::nullopt;
  return found;
}

}  // namespace tv::mcp
