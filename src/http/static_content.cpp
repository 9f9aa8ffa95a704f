/*
 * Turns a request and some content into a full reply: status, validators, range headers and body.
 * Both serveContent forms end in the reader-based one, which first settles whether the client's
 * copy is still good, then picks the range, then sends headers, then copies the bytes in blocks.
 * The order matters because a 304 must go out before any range is considered, and every header
 * must be set before writeHeader. serveFileTree maps a path to an entry, or to a folder's index
 * page, and hands its bytes to the same routine. An ETag has to be in the response headers before
 * the call, since it is read from there.
 */
#include "http/static_content.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "http/router.h"

namespace tv::http {

namespace {

// Ranges produced by parseRanges lie inside the body: length is at least 1 and start + length is
// at most the size.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The ranges of a "bytes=" header against a body of `size` bytes, those
// wholly past its end left out. nullopt when the header is not a byte-range
// set this reader understands (it is then ignored, as RFC 9110 allows).
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, uint64_t size, bool& any) {
  any = false;
  header = trimSpace(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::vector<ByteRange> out;
  for (std::string_view spec : split(header.substr(6), ",")) {
    spec = trimSpace(spec);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = trimSpace(spec.substr(0, dash));
    std::string_view last = trimSpace(spec.substr(dash + 1));
    auto number = [](std::string_view s) -> std::optional<uint64_t> {
      // Nineteen digits at most keeps the sum below from overflowing, as 9999999999999999999 still
      // fits in 64 bits.
      if (s.empty() || s.size() > 19) return std::nullopt;
      uint64_t v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return v;
    };
    any = true;
    if (first.empty()) {  // the last N bytes
      auto n = number(last);
      if (!n) return std::nullopt;
      // A suffix that selects nothing is dropped but has already set `any`, so "bytes=-0" alone
      // yields an empty list and a 416, not an ignored header.
      if (*n == 0 || size == 0) continue;
      // A suffix longer than the body means all of it: "-500" of 200 bytes gives start 0, length
      // 200.
      uint64_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    auto a = number(first);
    if (!a) return std::nullopt;
    uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
      auto b = number(last);
      if (!b || *b < *a) return std::nullopt;
      // The last position is inclusive and is cut to the body: "5-100" of 10 bytes ends at 9, so
      // the length is 9 - 5 + 1 = 5.
      end = std::min(*b, end);
    }
    if (*a >= size) continue;
    out.push_back({*a, end - *a + 1});
  }
  // With no range in it at all, as in "bytes=,", the header is ignored; an empty list is kept for
  // ranges that were valid but lay outside the body.
  if (!any) return std::nullopt;
  return out;
}

// Entity tags of an If-None-Match list compared weakly.
bool noneMatch(std::string_view header, std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  for (std::string_view part : split(header, ",")) {
    part = trimSpace(part);
    // A star matches even when the caller set no ETag.
    if (part == "*") return true;
    if (part.starts_with("W/")) part.remove_prefix(2);
    if (!tag.empty() && part == tag) return true;
  }
  return false;
}

// If-Range: a strong tag equal to ours, or a date equal to the modification
// time, lets the range stand.
bool rangeStands(std::string_view ifRange, std::string_view tag, const std::optional<Time>& mod) {
  ifRange = trimSpace(ifRange);
  if (ifRange.empty()) return true;
  // A weak tag on our side cannot promise identical bytes, so it never lets a partial reply be
  // joined to an earlier one.
  if (ifRange.starts_with("\"")) return !tag.starts_with("W/") && ifRange == tag;
  if (ifRange.starts_with("W/")) return false;
  auto t = parseHTTPDate(ifRange);
  return t && mod && t->unix() == mod->unix();
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".md", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  std::string lower = toLowerASCII(name);
  for (const auto& [ext, type] : kTypes)
    if (std::string_view(lower).ends_with(ext)) return type;
  return "application/octet-stream";
}

std::string httpDate(const Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Time u = t.utc();
  Time::Civil c = u.civil();
  int64_t days = Time::daysFromCivil(c.year, c.month, c.day);
  // The remainder is -6 to 6, so adding 11 (7 to make it positive, 4 for Thursday) works for dates
  // before 1970 too: day 0 gives 4, day -1 gives 3, Wednesday.
  int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd], c.day, kMonths[c.month - 1], c.year, c.hour,
                     c.minute, c.second);
}

std::optional<Time> parseHTTPDate(std::string_view s) {
  std::string text(trimSpace(s));
  // The preferred form and the two obsolete ones every reader must accept.
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), form, &tm);
    // Text left over after a form rejects it. timegm reads the fields as UTC, whatever the local
    // time zone.
    if (end && *end == '\0') return Time::fromUnix(static_cast<int64_t>(::timegm(&tm)));
  }
  return std::nullopt;
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view data,
                  std::optional<Time> mod_time) {
  // The lambda holds only a view, so the bytes must stay alive until serveContent returns. Its
  // offset stays below the size, because the copy loop asks only while bytes are left.
  ContentReader read = [data](uint64_t off, char* buf, std::size_t n) -> Result<std::size_t> {
    std::string_view part = data.substr(static_cast<std::size_t>(off), n);
    std::copy(part.begin(), part.end(), buf);
    return part.size();
  };
  serveContent(w, r, name, data.size(), read, mod_time);
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, uint64_t size,
                  const ContentReader& read, std::optional<Time> mod_time) {
  Headers& h = w.header();
  // A zero time or Unix time 0 counts as unknown: no Last-Modified is sent and date conditions are
  // not met.
  if (mod_time && (mod_time->isZero() || mod_time->unix() == 0)) mod_time.reset();
  std::string tag(h.get("ETag"));
  if (mod_time) h.set("Last-Modified", httpDate(*mod_time));

  bool not_modified = false;
  // If-None-Match, when present, decides alone; a tag that differs is not overruled by an older
  // date.
  if (r.headers.has("If-None-Match")) {
    not_modified = noneMatch(r.headers.get("If-None-Match"), tag);
  } else if (mod_time && r.headers.has("If-Modified-Since")) {
    auto since = parseHTTPDate(r.headers.get("If-Modified-Since"));
    not_modified = since && mod_time->unix() <= since->unix();
  }
  if (not_modified) {
    h.del("Content-Type");
    h.del("Content-Length");
    w.writeHeader(304);
    return;
  }

  if (!h.has("Content-Type")) h.set("Content-Type", contentTypeFor(name));
  h.set("Accept-Ranges", "bytes");
  uint64_t start = 0, length = size;
  int status = 200;
  std::string_view range_header = r.headers.get("Range");
  if (!range_header.empty() && rangeStands(r.headers.get("If-Range"), tag, mod_time)) {
    bool any = false;
    auto ranges = parseRanges(range_header, size, any);
    // An empty list means every range missed the body. nullopt, or more than one surviving range,
    // falls through to the whole body with 200.
    if (ranges && ranges->empty()) {
      h.set("Content-Range", fmt::format("bytes */{}", size));
      writePlainError(w, 416, "invalid range: failed to overlap");
      return;
    }
    if (ranges && ranges->size() == 1) {
      const ByteRange& br = ranges->front();
      start = br.start;
      length = br.length;
      // Content-Range names the last byte, not the one after it: start 5, length 5 of 10 gives
      // "bytes 5-9/10".
      h.set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
      status = 206;
    }
  }
  h.set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  // HEAD leaves only here, so it carries the same status and length as GET, without calling
  // `read`.
  if (r.method == "HEAD") return;
  std::string buf(std::min<uint64_t>(length, 64 * 1024), '\0');
  uint64_t off = start, left = length;
  while (left > 0) {
    // `read` must not return more than it was asked for: `left` is unsigned and would wrap below
    // zero.
    auto n = read(off, buf.data(), static_cast<std::size_t>(std::min<uint64_t>(left, buf.size())));
    // A short or failed read leaves the reply shorter than announced, which
    // the client sees as a broken transfer rather than wrong bytes: sending
    // what there is now makes the server close the connection after it.
    if (!n || *n == 0) {
      (void)w.flush();
      return;
    }
    if (!w.write(std::string_view(buf.data(), *n)).ok()) return;
    off += *n;
    left -= *n;
  }
}

void serveFileTree(ResponseWriter& w, const Request& r, const FileTree& tree, std::string_view path) {
  std::string clean = cleanPath(path);
  // Taken from the path as given, since the trailing slash decides between a redirect and the
  // index page.
  bool slash = path.ends_with("/") || path.empty();
  std::string rel = clean.substr(1);
  auto entry = tree.open(rel);
  if (!entry) {
    if (entry.error().is(ErrNotExist)) {
      writePlainError(w, 404, "404 page not found");
    } else {
      writePlainError(w, 500, "500 Internal Server Error");
    }
    return;
  }
  if (entry->dir) {
    if (!slash) {
      // Relative, so it holds under whatever prefix the route stripped.
      size_t cut = clean.rfind('/');
      // For "/a/docs" this gives "./docs/", which the client resolves against the folder holding
      // it. The "./" also keeps a name with a colon from being read as a URL scheme.
      std::string loc = "./" + clean.substr(cut + 1) + "/";
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      redirect(w, r, loc, 301);
      return;
    }
    // The root is handled apart because tree paths have no leading slash.
    auto index = tree.open(rel.empty() ? "index.html" : rel + "/index.html");
    if (!index || index->dir) {
      writePlainError(w, 404, "404 page not found");
      return;
    }
    serveContent(w, r, "index.html", index->data, index->mod_time);
    return;
  }
  serveContent(w, r, rel, entry->data, entry->mod_time);
}

}  // namespace tv::http
