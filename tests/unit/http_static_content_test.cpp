// The content server: conditional requests, byte ranges, HEAD, and the file
// tree server's folders.
#include <gtest/gtest.h>

#include <map>

#include "http/static_content.h"
#include "support/http_doubles.h"

namespace tv::http {
namespace {

using tv::test::Recorder;

// Ten bytes whose value equals their offset, so an expected body shows which range was cut: bytes
// 2-4 are "234", and a satisfied range reports a total of 10.
constexpr std::string_view kData = "0123456789";
// The double quotes are part of the tag, since HTTP compares entity tags in quoted form; a W/ put
// in front of it makes the weak form.
constexpr std::string_view kTag = "\"0123456789abcdef01234567\"";
// Sun, 06 Nov 1994 08:49:37 GMT
const Time kMod = Time::fromUnix(784111777);

// The path is the same for every request because the tests hand the served name or tree path to
// the server function separately. Only the headers and the method vary.
Request get(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.raw_path = "/x";
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

TEST(StaticContent, ConditionalRangeAndHeadRequests) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method = "GET";
    // When false, the content is served without a modification time, so If-Modified-Since has
    // nothing to be compared with and Last-Modified must come back empty.
    bool with_mod = true;
    int status;
    std::string body;
    // Rows that leave this out expect an empty Content-Range, which covers full replies and 304.
    std::string content_range = "";
  };
  const std::vector<Case> cases = {
      {"plain", {}, "GET", true, 200, "0123456789"},
      {"tag matches", {{"If-None-Match", std::string(kTag)}}, "GET", true, 304, ""},
      {"tag in a list, weak", {{"If-None-Match", "\"other\", W/" + std::string(kTag)}}, "GET", true, 304, ""},
      {"any tag", {{"If-None-Match", "*"}}, "GET", true, 304, ""},
      {"other tag", {{"If-None-Match", "\"other\""}}, "GET", true, 200, "0123456789"},
      {"unmodified since", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", true, 304, ""},
      {"modified since", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, "GET", true, 200, "0123456789"},
      {"since without a time", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", false, 200,
       "0123456789"},
      {"tag decides before the date",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", true, 200,
       "0123456789"},
      {"one range", {{"Range", "bytes=2-4"}}, "GET", true, 206, "234", "bytes 2-4/10"},
      {"open range", {{"Range", "bytes=7-"}}, "GET", true, 206, "789", "bytes 7-9/10"},
      {"suffix range", {{"Range", "bytes=-3"}}, "GET", true, 206, "789", "bytes 7-9/10"},
      {"range past the end is cut", {{"Range", "bytes=8-100"}}, "GET", true, 206, "89", "bytes 8-9/10"},
      {"suffix longer than the body", {{"Range", "bytes=-50"}}, "GET", true, 206, "0123456789", "bytes 0-9/10"},
      {"range starting at the end", {{"Range", "bytes=10-"}}, "GET", true, 416, "", "bytes */10"},
      {"empty suffix", {{"Range", "bytes=-0"}}, "GET", true, 416, "", "bytes */10"},
      {"several ranges", {{"Range", "bytes=0-1,4-5"}}, "GET", true, 200, "0123456789"},
      {"unsatisfiable among satisfiable", {{"Range", "bytes=50-60,1-2"}}, "GET", true, 206, "12", "bytes 1-2/10"},
      {"malformed range is ignored", {{"Range", "bytes=abc"}}, "GET", true, 200, "0123456789"},
      {"backwards range is ignored", {{"Range", "bytes=5-2"}}, "GET", true, 200, "0123456789"},
      {"other unit is ignored", {{"Range", "items=0-1"}}, "GET", true, 200, "0123456789"},
      {"if-range tag matches", {{"Range", "bytes=0-1"}, {"If-Range", std::string(kTag)}}, "GET", true, 206, "01",
       "bytes 0-1/10"},
      {"if-range tag differs", {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}, "GET", true, 200, "0123456789"},
      {"if-range weak tag", {{"Range", "bytes=0-1"}, {"If-Range", "W/" + std::string(kTag)}}, "GET", true, 200,
       "0123456789"},
      {"if-range date matches", {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", true,
       206, "01", "bytes 0-1/10"},
      {"if-range date differs", {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}}, "GET", true,
       200, "0123456789"},
      {"head", {}, "HEAD", true, 200, ""},
      {"head of a range", {{"Range", "bytes=0-2"}}, "HEAD", true, 206, "", "bytes 0-2/10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    // Set before the call because serveContent has no tag parameter; the tag that the conditions
    // are compared with comes from the response headers.
    w.header().set("ETag", kTag);
    Request r = get(c.headers, c.method);
    // The explicit optional gives both branches of the conditional a common type; a bare Time and
    // nullopt have none.
    serveContent(w, r, "app.js", kData, c.with_mod ? std::optional<Time>(kMod) : std::nullopt);
    EXPECT_EQ(w.code, c.status);
    // A 416 may carry an error text, so its body is left unchecked.
    if (c.status != 416) {
      EXPECT_EQ(w.body, c.body);
    }
    EXPECT_EQ(w.header().get("Content-Range"), c.content_range);
    EXPECT_EQ(w.header().get("ETag"), kTag);
    EXPECT_EQ(w.header().get("Last-Modified"), c.with_mod ? "Sun, 06 Nov 1994 08:49:37 GMT" : "");
    // A 304 has no body to describe, so the headers about type and length must be absent, while
    // the tag and date checked above stay.
    if (c.status == 304) {
      EXPECT_FALSE(w.header().has("Content-Type"));
      EXPECT_FALSE(w.header().has("Content-Length"));
    } else if (c.status != 416) {
      EXPECT_EQ(w.header().get("Accept-Ranges"), "bytes");
      EXPECT_EQ(w.header().get("Content-Type"), "text/javascript; charset=utf-8");
      // HEAD announces the length that GET would send, though its body is empty, so c.body.size()
      // would give 0 here. The 3 belongs to bytes=0-2, the one HEAD range in the table; another
      // HEAD range of a different length needs its own value.
      size_t length = c.status == 206 ? (c.method == "HEAD" ? 3 : c.body.size()) : kData.size();
      EXPECT_EQ(w.header().get("Content-Length"), std::to_string(length));
    }
  }
}

TEST(StaticContent, KeepsTheCallersContentTypeAndLooksUpOthers) {
  Recorder w;
  // The type disagrees with the .html name on purpose, so a lookup by extension that overwrote it
  // would show.
  w.header().set("Content-Type", "text/x-own");
  serveContent(w, get({}), "page.html", "x");
  EXPECT_EQ(w.header().get("Content-Type"), "text/x-own");
  // Upper-case extensions must match as well, folders in the name play no part, and a name with no
  // extension gets the generic binary type.
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"a/b.CSS", "text/css; charset=utf-8"},
           {"favicon.svg", "image/svg+xml"},
           {"icons/x.webp", "image/webp"},
           {"index.html", "text/html; charset=utf-8"},
           {"LICENSES/x.txt", "text/plain; charset=utf-8"},
           {"posts.CSV", "text/csv; charset=utf-8"},
           {"blob", "application/octet-stream"}}) {
    EXPECT_EQ(contentTypeFor(name), type) << name;
  }
}

TEST(StaticContent, HTTPDatesInEveryForm) {
  EXPECT_EQ(httpDate(kMod), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(Time::fromUnix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // All three forms name the same second. The middle one has a two-digit year, where 94 must
  // become 1994, and the last pads the day with a second space.
  for (std::string form :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = parseHTTPDate(form);
    // Stops the test on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(t) << form;
    EXPECT_EQ(t->unix(), kMod.unix()) << form;
  }
  EXPECT_FALSE(parseHTTPDate("yesterday"));
  // A valid date followed by more text is refused, so the parser has to consume the whole string.
  EXPECT_FALSE(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

// A tree in memory: files by path, folders implied.
class MapTree final : public FileTree {
 public:
  explicit MapTree(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  // An exact file name wins; otherwise the path is a folder if some file name starts with it plus
  // a slash. The added slash keeps "doc" from matching "docs/guide.md". An empty path gives an
  // empty prefix, so the root exists once the tree holds a file.
  Result<TreeEntry> open(std::string_view path) const override {
    if (auto it = files_.find(std::string(path)); it != files_.end())
      return TreeEntry{.dir = false, .data = it->second, .mod_time = std::nullopt};
    std::string dir = path.empty() ? "" : std::string(path) + "/";
    for (const auto& [name, _] : files_)
      if (name.starts_with(dir)) return TreeEntry{.dir = true, .data = {}, .mod_time = std::nullopt};
    return fail(wrap(ErrNotExist, "open {}", path));
  }

 private:
  std::map<std::string, std::string> files_;
};

TEST(StaticContent, FileTreeServesFilesAndFolderIndexes) {
  MapTree tree({{"index.html", "<p>root</p>"}, {"docs/guide.md", "# guide"}, {"docs/deep/x.txt", "x"}});
  struct Case {
    std::string path;
    int status;
    // Holds the Location header for a 301 and the body for other statuses.
    std::string body_or_location;
  };
  // The redirect is relative and repeats only the last segment: seen from "docs/deep" the base is
  // "docs/", so "./deep/" leads to "docs/deep/". The root is answered with its index.html, whereas
  // "docs/" has no index and gives 404 instead of a listing.
  for (const Case& c : std::vector<Case>{{"docs/guide.md", 200, "# guide"},
                                         {"docs/../index.html", 200, "<p>root</p>"},
                                         {"", 200, "<p>root</p>"},
                                         {"missing.js", 404, "404 page not found\n"},
                                         {"docs", 301, "./docs/"},
                                         {"docs/deep", 301, "./deep/"},
                                         {"docs/", 404, "404 page not found\n"}}) {
    SCOPED_TRACE(c.path);
    Recorder w;
    Request r = get({});
    serveFileTree(w, r, tree, c.path);
    EXPECT_EQ(w.code, c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.header().get("Location"), c.body_or_location);
    } else {
      EXPECT_EQ(w.body, c.body_or_location);
    }
  }
}


// Content read piece by piece (a file streamed from its descriptor): only the
// bytes the reply carries are read, in pieces, and nothing for a HEAD or 304.
TEST(StaticContent, ReaderContentReadsOnlyWhatTheReplyCarries) {
  const std::string big(200000, 'x');
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    // Half-open, unlike the Range header: bytes=150000-150009 is the span 150000 to 150010.
    uint64_t read_from, read_to;  // the span read; equal: nothing read
  } cases[] = {
      {"whole", {}, "GET", 200, 0, 200000},
      {"one range", {{"Range", "bytes=150000-150009"}}, "GET", 206, 150000, 150010},
      {"head", {}, "HEAD", 200, 0, 0},
      {"not modified", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", 304, 0, 0},
      {"unsatisfiable", {{"Range", "bytes=300000-"}}, "GET", 416, 0, 0},
  };
  for (const Case& c : cases) {
    // Start values that the first read replaces. They record the outer bounds over all pieces, so
    // hi staying 0 means that no bytes were asked for.
    uint64_t lo = UINT64_MAX, hi = 0;
    ContentReader read = [&](uint64_t off, char* buf, std::size_t n) -> Result<std::size_t> {
      lo = std::min(lo, off);
      // Counts the bytes requested, so a piece that reached beyond the range would be caught even
      // if the surplus were never sent.
      hi = std::max<uint64_t>(hi, off + n);
      std::copy_n(big.data() + off, n, buf);
      return n;
    };
    Recorder w;
    serveContent(w, get(c.headers, c.method), "f.bin", big.size(), read, kMod);
    EXPECT_EQ(w.code, c.status) << c.name;
    if (c.read_from == c.read_to) {
      EXPECT_EQ(hi, 0u) << c.name;
    } else {
      EXPECT_EQ(lo, c.read_from) << c.name;
      EXPECT_EQ(hi, c.read_to) << c.name;
      // The bounds alone would not show a gap or a repeated piece; the body size does.
      EXPECT_EQ(w.body.size(), c.read_to - c.read_from) << c.name;
    }
  }
  // Content that shrank while being sent ends the body early, never padded.
  ContentReader shrinking = [&](uint64_t off, char* buf, std::size_t n) -> Result<std::size_t> {
    // Zero bytes signals the end of the content. The check also keeps 100 - off below from
    // wrapping around, as both are unsigned.
    if (off >= 100) return std::size_t{0};
    std::size_t k = std::min<std::size_t>(n, 100 - off);
    std::copy_n(big.data(), k, buf);
    return k;
  };
  Recorder w;
  serveContent(w, get({}), "f.bin", big.size(), shrinking, kMod);
  // The length is announced from the size passed in, before the reader comes up short, so the
  // header says 200000 while only 100 bytes follow.
  EXPECT_EQ(w.headers.get("Content-Length"), "200000");
  EXPECT_EQ(w.body.size(), 100u);
}

}  // namespace
}  // namespace tv::http
