// The router over the daemon's whole route table: path cleaning, the
// redirects it answers and the match of a raw path to a pattern.
//
// Input: "METHOD\ntarget" (the method is taken when it is upper-case
// letters, else GET), or only a target.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/route_plan.h"
#include "http/router.h"
#include "support/http_doubles.h"

namespace {

using namespace tv;
using namespace tv::http;

// Every planned route answers 200 with its pattern.
const Router& planRouter() {
  static const Router* router = [] {
    auto* r = new Router();
    for (std::size_t i = 0; i < kRoutePlanSize; ++i) {
      Error e = r->handle(kRoutePlan[i].pattern, [](ResponseWriter& w, Request& req) { (void)w.write(req.pattern); });
      TV_FUZZ_EXPECT(e.ok(), e.message());
    }
    return r;
  }();
  return *router;
}

const std::set<std::string, std::less<>>& planPatterns() {
  static const auto* s = [] {
    auto* out = new std::set<std::string, std::less<>>();
    for (std::size_t i = 0; i < kRoutePlanSize; ++i) out->emplace(kRoutePlan[i].pattern);
    return out;
  }();
  return *s;
}

struct Answer {
  int status;
  std::string body, location;
  Request req;
};

Answer dispatch(std::string_view method, std::string_view target) {
  Request req;
  req.method = std::string(method);
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  tv::test::Recorder w;
  planRouter().serve(w, req);
  return {w.code, w.body, std::string(w.headers.get("Location")), std::move(req)};
}

bool upperWord(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

void checkCleanPath(std::string_view raw) {
  std::string clean = cleanPath(raw);
  TV_FUZZ_EXPECT(clean.starts_with('/'), clean);
  TV_FUZZ_EXPECT(cleanPath(clean) == clean, clean);
  TV_FUZZ_EXPECT(clean.find("//") == std::string::npos, clean);
  for (std::string_view seg : {"/./", "/../"}) TV_FUZZ_EXPECT(clean.find(seg) == std::string::npos, clean);
  for (std::string_view end : {"/.", "/.."}) TV_FUZZ_EXPECT(!clean.ends_with(end), clean);
  // A trailing slash survives cleaning, but only when the path had one.
  if (clean != "/") TV_FUZZ_EXPECT(clean.ends_with('/') == (!raw.empty() && raw.back() == '/'), clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view method = "GET", target = in;
  if (size_t nl = in.find('\n'); nl != std::string_view::npos && upperWord(in.substr(0, nl))) {
    method = in.substr(0, nl);
    target = in.substr(nl + 1);
  }
  checkCleanPath(target.substr(0, target.find('?')));

  Answer a = dispatch(method, target);
  const std::string where = std::string(method) + " " + std::string(target);
  switch (a.status) {
    case 200:
      TV_FUZZ_EXPECT(planPatterns().contains(a.req.pattern), where + " -> " + a.req.pattern);
      TV_FUZZ_EXPECT(a.body == a.req.pattern, where);
      // A handler only ever sees a clean path.
      TV_FUZZ_EXPECT(cleanPath(a.req.raw_path) == a.req.raw_path, where);
      for (const auto& [name, value] : a.req.path_values) TV_FUZZ_EXPECT(!value.empty(), where + " {" + name + "}");
      break;
    case 301: {
      // The redirect stays on this site (browsers read a backslash in a path
      // as a slash, not in a query) and settles at once.
      std::string_view path = std::string_view(a.location).substr(0, a.location.find('?'));
      TV_FUZZ_EXPECT(path.starts_with('/'), where + " -> " + a.location);
      TV_FUZZ_EXPECT(!path.starts_with("//"), where + " -> " + a.location);
      TV_FUZZ_EXPECT(path.find('\\') == std::string::npos, where + " -> " + a.location);
      Answer next = dispatch(method, a.location);
      TV_FUZZ_EXPECT(next.status != 301, where + " -> " + a.location + " -> " + next.location);
      break;
    }
    case 404:
    case 405: break;
    default: TV_FUZZ_EXPECT(false, where + " -> " + std::to_string(a.status));
  }
  // A GET route answers HEAD alike (the table has no HEAD route of its own).
  if (method == "GET" || method == "HEAD") {
    Answer other = dispatch(method == "GET" ? "HEAD" : "GET", target);
    TV_FUZZ_EXPECT(other.status == a.status && other.req.pattern == a.req.pattern && other.location == a.location,
                   where + " -> " + std::to_string(other.status));
  }
  return 0;
}
