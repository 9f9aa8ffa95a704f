/*
 * Answers lookups of header fields, query parameters and cookies, reads a request body under a
 * limit and writes plain-text replies. Query and cookie lookups keep no parsed form: each call
 * walks the raw query or the Cookie headers from the start, so a change to those fields shows at
 * the next call. The body differs, as readBody draws it from its source and a second call finds
 * only what is left.
 */
#include "http/request.h"

#include <cctype>

#include "base/text.h"

namespace tv::http {

const Error ErrBodyTooLarge = Error::sentinel("http: request body too large");

// The view points into the stored fields, so it holds only until they are changed. A field with an
// empty value looks like a missing one; has() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFoldASCII(f.first, name)) return true;
  return false;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (equalFoldASCII(k, name)) out.push_back(v);
  return out;
}

// Deletes before adding, so the field moves to the end of the order, and neither argument may be a
// view into these fields, such as one get() returned.
void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(key, value) for each raw pair of a query string.
template <class F>
void eachQueryPair(std::string_view q, F&& fn) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", while "flag" and "flag=" both give
    // an empty value.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (fn(k, v)) return;
  }
}

// Calls fn(name, value) for each cookie of every Cookie header; stops when
// fn returns true.
template <class F>
bool eachCookie(const Headers& h, F&& fn) {
  for (std::string_view line : h.values("Cookie")) {
    for (std::string_view part : split(line, ";")) {
      part = trimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view name = trimSpace(part.substr(0, eq));
      std::string_view value = trimSpace(part.substr(eq + 1));
      // The size test keeps a lone quote, which is front and back at once, as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (fn(name, value)) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> percentDecode(std::string_view s, bool plusSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so it
      // fails, while "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return fail(errorf("invalid URL escape {}", quote(s.substr(i))));
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return fail(errorf("invalid URL escape {}", quote(s.substr(i, 3))));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the index c >> 4 below 16. "a b+c" becomes "a+b%2Bc", which percentDecode
  // turns back with plusSpace set.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Request::pathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

// Keys are compared after decoding. The first pair with the name decides, even when its value is
// malformed: the result is then "" and later pairs are not tried, unlike in queryAll.
std::string Request::query(std::string_view name) const {
  std::string found;
  eachQueryPair(raw_query, [&](std::string_view k, std::string_view v) {
    auto key = percentDecode(k, true);
    if (!key || *key != name) return false;
    auto val = percentDecode(v, true);
    found = val ? *val : std::string();
    return true;
  });
  return found;
}

std::vector<std::string> Request::queryAll(std::string_view name) const {
  std::vector<std::string> out;
  eachQueryPair(raw_query, [&](std::string_view k, std::string_view v) {
    auto key = percentDecode(k, true);
    if (!key || *key != name) return false;
    if (auto val = percentDecode(v, true)) out.push_back(std::move(*val));
    return false;
  });
  return out;
}

bool Request::hasQuery(std::string_view name) const {
  bool found = false;
  eachQueryPair(raw_query, [&](std::string_view k, std::string_view) {
    auto key = percentDecode(k, true);
    found = key && *key == name;
    return found;
  });
  return found;
}

std::string Request::cookie(std::string_view name) const {
  std::string found;
  // Cookie names are compared with regard to case, and values are not percent-decoded.
  eachCookie(headers, [&](std::string_view n, std::string_view v) {
    if (n != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool Request::hasCookie(std::string_view name) const {
  return eachCookie(headers, [&](std::string_view n, std::string_view) { return n == name; });
}

Result<std::string> Request::readBody(std::size_t limit) {
  std::string out;
  if (!body) return out;
  for (;;) {
    // Ask for one byte past the limit so that an exact fit is told apart
    // from an overflow.
    std::size_t room = limit + 1 - out.size();
    // Reading at most 64 KiB at a time lets the buffer grow with what arrives, not with the limit.
    auto n = body->readSome(out, std::min<std::size_t>(room, 64 * 1024));
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() > limit) {
      // The rest of the body may still be unread; on a connection kept open, those bytes would be
      // taken for the next request.
      body->closeAfterReply();
      return fail(ErrBodyTooLarge);
    }
  }
}

namespace {

void writePlainReply(ResponseWriter& w, int status, std::string_view body) {
  // A length set earlier for another body would not fit this one.
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(body);
}

}  // namespace

void writePlainError(ResponseWriter& w, int status, std::string_view text) {
  std::string body(text);
  body += '\n';
  writePlainReply(w, status, body);
}

void writePlainText(ResponseWriter& w, std::string_view text) { writePlainReply(w, 200, text); }

}  // namespace tv::http
