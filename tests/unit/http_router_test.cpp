/*
 * Hands requests built in memory to Router::serve and reads the outcome from a Recorder, with no
 * server involved. planRouter() registers the whole kRoutePlan table once for the tests that need
 * the real routes, and its handlers answer with the matched pattern, so the body tells which route
 * won. The other tests build small routers of their own or look at the plan itself. Several counts
 * are fixed numbers and have to move with the plan.
 */
#include <gtest/gtest.h>

#include "http/route_plan.h"
#include "http/router.h"
#include "support/assert_ok.h"
#include "support/http_doubles.h"

namespace tv::http {
namespace {

using tv::test::Recorder;

struct Hit {
  int status;
  std::string body;  // the matched pattern, or the router's own text
  std::string location;
  std::string allow;
  std::map<std::string, std::string, std::less<>> values;
};

// Splits the target at its first question mark, as "/a//b/?x=1" into the path "/a//b/" and the
// query "x=1", and leaves the path encoded for the router to decode. The path values are taken
// from the request after serve has filled them in.
Hit dispatch(const Router& r, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  size_t q = target.find('?');
  req.raw_path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  Recorder w;
  r.serve(w, req);
  return {w.code, w.body, std::string(w.headers.get("Location")), std::string(w.headers.get("Allow")), req.path_values};
}

// Registers every planned route with a handler that answers its pattern.
Router& planRouter() {
  // Built on the first call and kept until the process ends. The tests share it, so none may
  // register further patterns on it. A pattern that is refused is reported in whichever test calls
  // first.
  static Router* r = [] {
    auto* router = new Router();
    for (std::size_t i = 0; i < kRoutePlanSize; ++i) {
      std::string pat(kRoutePlan[i].pattern);
      Error e = router->handle(pat, [](ResponseWriter& w, Request& req) { (void)w.write(req.pattern); });
      EXPECT_OK(e) << pat;
    }
    return router;
  }();
  return *r;
}

TEST(HttpRouter, TheWholePlannedTableRegistersWithoutConflict) {
  Router& r = planRouter();
  // A refused pattern would be missing here. The guard counts below add up to the same number, 56
  // + 16 + 235 = 307, so a route added to the plan changes this total and one of them.
  EXPECT_EQ(r.patterns().size(), 307u);
  std::size_t bare = 0, token = 0, cookie = 0;
  for (std::size_t i = 0; i < kRoutePlanSize; ++i) {
    // Orders run from 1 without gaps or repeats, in the order of the table.
    EXPECT_EQ(kRoutePlan[i].order, static_cast<int>(i) + 1);
    switch (kRoutePlan[i].guard) {
      case Guard::Bare: ++bare; break;
      case Guard::Token: ++token; break;
      case Guard::Cookie: ++cookie; break;
    }
  }
  EXPECT_EQ(bare, 56u);
  EXPECT_EQ(token, 16u);
  EXPECT_EQ(cookie, 235u);
}

TEST(HttpRouter, PicksTheMostSpecificPattern) {
  Router& r = planRouter();
  struct Case {
    std::string method, target, pattern;
  };
  // The rows cover the ways of matching: a literal segment beats a wildcard (/operations/alerts
  // over {id}), HEAD falls to the GET pattern, a pattern without a method takes POST and DELETE
  // alike, and one ending in a slash takes that path and what lies below it.
  std::vector<Case> cases = {
      {"GET", "/", "GET /{$}"},
      {"GET", "/operations/alerts", "GET /operations/alerts"},
      {"GET", "/operations/health", "GET /operations/health"},
      {"GET", "/operations/42", "GET /operations/{id}"},
      {"HEAD", "/status", "GET /status"},
      {"POST", "/mcp", "/mcp"},
      {"DELETE", "/mcp", "/mcp"},
      {"GET", "/assets/app.js", "GET /assets/"},
      {"GET", "/assets/", "GET /assets/"},
      {"GET", "/sessions/activity", "GET /sessions/activity"},
      {"GET", "/sessions/1234/logs", "GET /sessions/{sid}/logs"},
      {"GET", "/hooks/tasks/1234/t1/versions/2/files/a.txt",
       "GET /hooks/tasks/{sid}/{id}/versions/{version}/files/{artifact}"},
  };
  for (const auto& c : cases) {
    auto hit = dispatch(r, c.method, c.target);
    EXPECT_EQ(hit.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(hit.body, c.pattern) << c.method << " " << c.target;
  }
}

TEST(HttpRouter, DecodesEachSegmentOnceOnTheRawPath) {
  Router r;
  ASSERT_OK(r.handle("GET /projects/{name}/notes/{id}", [](ResponseWriter& w, Request&) { w.writeHeader(204); }));
  // Three cases in one target: %2F becomes a slash inside its segment, %2520 becomes %20 and is
  // not decoded again, and %31 becomes 1.
  auto hit = dispatch(r, "GET", "/projects/a%2Fb%2520c/notes/%31");
  EXPECT_EQ(hit.status, 204);
  EXPECT_EQ(hit.values["name"], "a/b%20c");
  EXPECT_EQ(hit.values["id"], "1");
  // An encoded slash is data, not a separator: the shape does not match.
  EXPECT_EQ(dispatch(r, "GET", "/projects/a%2Fnotes%2F1").status, 404);
}

TEST(HttpRouter, AnswersNotFoundMethodNotAllowedAndRedirects) {
  Router& r = planRouter();
  auto nf = dispatch(r, "GET", "/index.html");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  // A trailing slash is not dropped to find a match: /mcp exists, /mcp/ does not. The redirect
  // further down works the other way, adding the slash that the pattern "GET /assets/" has.
  EXPECT_EQ(dispatch(r, "GET", "/mcp/").status, 404);
  EXPECT_EQ(dispatch(r, "GET", "/sessions/").status, 404);

  // The path is known, but under other methods, so the answer is 405 with those methods in Allow.
  // A GET pattern also puts HEAD there, as /status shows.
  auto na = dispatch(r, "GET", "/sessions/1234");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.allow, "DELETE, PATCH");
  EXPECT_EQ(na.body, "Method Not Allowed\n");
  EXPECT_EQ(dispatch(r, "DELETE", "/status").allow, "GET, HEAD");

  auto assets = dispatch(r, "GET", "/assets");
  EXPECT_EQ(assets.status, 301);
  EXPECT_EQ(assets.location, "/assets/");

  struct Case {
    std::string target, location;
  };
  // Paths are cleaned by a redirect: repeated slashes become one, "." goes, and ".." takes the
  // segment before it along, so /sessions/./1234/../activity loses 1234. The query is carried over
  // unchanged.
  for (const Case& c : std::vector<Case>{{"//status", "/status"},
                                         {"/sessions/./1234/../activity", "/sessions/activity"},
                                         {"/a//b/?x=1", "/a/b/?x=1"},
                                         // A backslash never reaches a browser as a slash (an off-site "//").
                                         {"/\\evil.example/./", "/%5Cevil.example/"},
                                         {"/x/..//\\\\evil.example/?q", "/%5C%5Cevil.example/?q"}}) {
    auto hit = dispatch(r, "GET", c.target);
    EXPECT_EQ(hit.status, 301) << c.target;
    EXPECT_EQ(hit.location, c.location) << c.target;
  }
}

// A handler that takes its path's other methods answers them itself; every
// other path keeps the router's 405, and a path no pattern has stays 404.
TEST(HttpRouter, AHandlerTakingOtherMethodsGetsThemInPlaceOfTheRouters405) {
  Router r;
  // Reports the method as sent, the pattern that answered and the id. Without an {id} in the
  // pattern the lookup gives an empty string, hence the space at the end of the /switch bodies.
  auto answer = [](ResponseWriter& w, Request& req) { (void)w.write(req.method + " " + req.pattern + " " + req.path_values["id"]); };
  ASSERT_OK(r.handle("GET /switch", answer, true));
  ASSERT_OK(r.handle("PUT /switch", answer, true));
  ASSERT_OK(r.handle("POST /jobs/{id}/pause", answer, true));
  // Registered without the flag, so DELETE on this path still gets the router's 405, while the
  // flagged pause route below it answers even a GET and has its id filled in.
  ASSERT_OK(r.handle("GET /jobs/{id}", answer));
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  for (const Case& c : std::vector<Case>{
           {"DELETE", "/switch", 200, "DELETE GET /switch ", ""},
           {"POST", "/switch", 200, "POST GET /switch ", ""},
           {"PUT", "/switch", 200, "PUT PUT /switch ", ""},
           {"GET", "/jobs/7/pause", 200, "GET POST /jobs/{id}/pause 7", ""},
           {"DELETE", "/jobs/7", 405, "Method Not Allowed\n", "GET, HEAD"},
           {"DELETE", "/jobs/7/pause/x", 404, "404 page not found\n", ""},
           {"DELETE", "/switch/x", 404, "404 page not found\n", ""},
       }) {
    auto hit = dispatch(r, c.method, c.target);
    EXPECT_EQ(hit.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(hit.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(hit.allow, c.allow) << c.method << " " << c.target;
  }
}

// Of the planned table, exactly the browser packages' switches and the
// collector's job list and job actions answer their other methods.
TEST(HttpRouter, ThePlannedRoutesThatAnswerOtherMethodsThemselves) {
  std::vector<std::string> own;
  for (std::size_t i = 0; i < kRoutePlanSize; ++i)
    if (answersOtherMethods(kRoutePlan[i])) own.emplace_back(kRoutePlan[i].pattern);
  EXPECT_EQ(own.size(), 22u);
  // The space in the search text ties the match to the start of the path, right after the method.
  // The test would also let the single job's GET through, so that one is ruled out by name
  // afterwards.
  for (const std::string& p : own)
    EXPECT_TRUE(p.ends_with("/package") || p.find(" /facebook-collector/jobs") != std::string::npos) << p;
  EXPECT_EQ(std::count(own.begin(), own.end(), "GET /facebook-collector/jobs/{id}"), 0);
}

TEST(HttpRouter, RefusesBadDuplicateAndAmbiguousPatterns) {
  Router r;
  auto ok = [](ResponseWriter&, Request&) {};
  // These four live together: /a/b is narrower than /a/{x}, POST is another method, and the last
  // has one segment more.
  ASSERT_OK(r.handle("GET /a/{x}", ok));
  ASSERT_OK(r.handle("GET /a/b", ok));
  ASSERT_OK(r.handle("POST /a/{x}", ok));
  ASSERT_OK(r.handle("/a/{x}/c", ok));
  // The first two repeat a registered pattern, since a wildcard's name makes no difference. "GET
  // /{x}/b" meets "GET /a/{x}" at /a/b with neither the narrower. The rest are malformed: a
  // lowercase method, no leading slash, {$} before the end, a name used twice, an unclosed brace
  // and an empty segment.
  for (std::string bad : {"GET /a/{y}", "GET /a/b", "GET /{x}/b", "get /x", "GET x", "GET /a/{$}/b", "GET /p/{x}/{x}",
                          "GET /p/{x", "GET /p//q"}) {
    EXPECT_FALSE(r.handle(bad, ok).ok()) << bad;
  }
  // A pattern without a method against one with: the methodless one is
  // more general in method and must not be more specific in path.
  EXPECT_FALSE(r.handle("/{x}/b", ok).ok());
}

}  // namespace
}  // namespace tv::http
