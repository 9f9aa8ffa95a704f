// The portal's pages and assets served by the real `tellvane daemon` on a
// temporary home: the key login, the main page's caching, frame guards and
// ranges, the public asset tree and the site icon.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.h"
#include "support/proc_helpers.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Headers = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so keys, sessions and the daemon are not
// shared between tests.
class PortalE2E : public ::testing::Test {
 protected:
  // The home folder must exist before the daemon is pointed at it, and the port and token are read
  // only once it reports ready. A failed assertion here makes GoogleTest skip the test body, so
  // the tests can rely on both being set.
  void SetUp() override {
    test::DaemonOptions o;
    o.home = tmp_.join("home");
    fs::create_directories(o.home);
    o.output = tmp_.join("daemon-out.txt");
    daemon_ = std::make_unique<test::Daemon>(o);
    ASSERT_TRUE(daemon_->started()) << daemon_->startError();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
    home_ = o.home;
    port_ = daemon_->port();
    token_ = daemon_->token();
  }

  // Writes the request by hand so that a test controls the exact header lines. Entries in
  // `headers` are whole lines without their line ending, and the last CRLF closes the header
  // block. Redirects come back as they are, which lets the tests see a 302 or 301 itself.
  test::RawReply call(const std::string& method, const std::string& path, const Headers& headers = {}) const {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, path, port_);
    for (const auto& h : headers) req += h + "\r\n";
    // The helper never sends a body, so a POST has to declare a length of zero.
    if (method == "POST") req += "Content-Length: 0\r\n";
    return test::rawRequest(port_, req + "\r\n");
  }

  // Uses the daemon's bearer token, not a cookie. The status check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value; a body that is not JSON then makes the
  // parse throw, which also fails the test.
  std::string mintKey() const {
    auto r = call("POST", "/portal/key", {"Authorization: Bearer " + token_});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["key"];
  }

  // Logs in through a fresh key; the Cookie header line.
  std::string login() const {
    auto r = call("GET", "/?k=" + mintKey());
    EXPECT_EQ(r.status, 302);
    // Keeps what stands before the first semicolon: "tellvane_session=abc; Path=/" becomes
    // "Cookie: tellvane_session=abc". The attributes are meant for the browser and must not be
    // sent back.
    std::string set = r.header("Set-Cookie");
    return "Cookie: " + set.substr(0, set.find(';'));
  }

  // Members are destroyed in reverse order, so the daemon object goes first and the temporary
  // folder holding its home goes last. Keep `tmp_` above `daemon_`.
  test::TempDir tmp_;
  std::string home_, token_;
  int port_ = 0;
  std::unique_ptr<test::Daemon> daemon_;
};

// FullMatch anchors both ends: the tag is 24 lowercase hex digits inside double quotes, 26
// characters in total. A weak tag with a W/ prefix would fail.
bool isAssetTag(const std::string& tag) { return RE2::FullMatch(tag, "\"[0-9a-f]{24}\""); }

// One key is used three times here: first to log in, then again with the cookie it gave, then
// again without a cookie.
TEST_F(PortalE2E, KeyLoginSetsTheCookieOnceAndTheMainPageNeedsIt) {
  const std::string key = mintKey();
  auto first = call("GET", "/?k=" + key);
  ASSERT_EQ(first.status, 302);
  EXPECT_EQ(first.header("Location"), "/");
  std::string set = first.header("Set-Cookie");
  EXPECT_TRUE(set.starts_with("tellvane_session=")) << set;
  // Matching the attributes as one run pins their order as well as their values; 43200 seconds is
  // 12 hours. Secure does not get in the way over plain HTTP, because the test sends the cookie
  // line itself.
  EXPECT_NE(set.find("; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict"), std::string::npos) << set;
  const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));

  auto page = call("GET", "/", {cookie});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(isAssetTag(page.header("ETag"))) << page.header("ETag");
  EXPECT_NE(page.body.find("/assets/app.js"), std::string::npos);

  // The spent link: on with the cookie and no new one, refused without.
  auto again = call("GET", "/?k=" + key, {cookie});
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.headerCount("Set-Cookie"), 0);
  auto stranger = call("GET", "/?k=" + key);
  // A spent key is answered with 403 and its own message, while a request without a key or a valid
  // session gets 401.
  EXPECT_EQ(stranger.status, 403);
  EXPECT_NE(stranger.body.find("This portal link has expired or was already used."), std::string::npos);

  // An empty key is no key.
  auto empty = call("GET", "/?k=");
  EXPECT_EQ(empty.status, 401);
  EXPECT_NE(empty.body.find("No portal session. Run `tellvane portal` to open one."), std::string::npos);
  // With a session, the empty key is passed over and the page is served directly with 200, not
  // through the 302 that a real key gives.
  EXPECT_EQ(call("GET", "/?k=", {cookie}).status, 200);
  // The right cookie name is not enough; the value must belong to a session.
  EXPECT_EQ(call("GET", "/", {"Cookie: tellvane_session=forged"}).status, 401);
}

TEST_F(PortalE2E, MainPageFramingCachingRangesAndHead) {
  const std::string cookie = login();
  struct Framing {
    std::string query, guard;
  };
  // Framing by the same origin takes office_embed=1 together with either a conv or
  // office_action=create. The three DENY rows each miss one part: no second parameter,
  // office_embed=0, or another action.
  for (const Framing& f : std::vector<Framing>{{"?office_embed=1&conv=c1", "SAMEORIGIN"},
                                               {"?office_embed=1&office_action=create", "SAMEORIGIN"},
                                               {"?office_embed=1", "DENY"},
                                               {"?office_embed=0&conv=c1", "DENY"},
                                               {"?office_embed=1&office_action=open", "DENY"}}) {
    auto r = call("GET", "/" + f.query, {cookie});
    EXPECT_EQ(r.status, 200) << f.query;
    EXPECT_EQ(r.header("X-Frame-Options"), f.guard) << f.query;
    // The two framing headers must agree: DENY goes with 'none' and SAMEORIGIN with 'self'.
    EXPECT_EQ(r.header("Content-Security-Policy"),
              f.guard == "DENY" ? "frame-ancestors 'none'" : "frame-ancestors 'self'")
        << f.query;
  }

  // This full reply is the yardstick for the checks below, which compare their bodies, lengths and
  // tag with it.
  auto whole = call("GET", "/", {cookie});
  ASSERT_EQ(whole.status, 200);
  const std::string tag = whole.header("ETag");
  EXPECT_EQ(call("GET", "/", {cookie, "If-None-Match: " + tag}).status, 304);
  EXPECT_EQ(call("GET", "/", {cookie, "If-None-Match: \"stale\""}).status, 200);

  auto head = call("HEAD", "/", {cookie});
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length a GET would have while sending no body.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(whole.body.size()));
  EXPECT_TRUE(head.body.empty());

  // Byte ranges include both ends, so 0-14 is 15 bytes.
  auto part = call("GET", "/", {cookie, "Range: bytes=0-14"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(0, 15));
  EXPECT_EQ(part.header("Content-Range"), fmt::format("bytes 0-14/{}", whole.body.size()));
  // The start lies past the end of the page, so nothing can be served and the answer is 416.
  EXPECT_EQ(call("GET", "/", {cookie, "Range: bytes=999999-"}).status, 416);
  // A request for several ranges is answered with the whole page, not with a multipart body.
  EXPECT_EQ(call("GET", "/", {cookie, "Range: bytes=0-1,5-6"}).body, whole.body);
  // If-Range makes the range conditional: with a tag that no longer matches, the client's earlier
  // bytes may be outdated, so the whole page is sent. The current tag on the next line gives the
  // part.
  EXPECT_EQ(call("GET", "/", {cookie, "Range: bytes=0-1", "If-Range: \"stale\""}).body, whole.body);
  EXPECT_EQ(call("GET", "/", {cookie, "Range: bytes=0-1", "If-Range: " + tag}).status, 206);
  // Without the cookie no part of the page comes out.
  EXPECT_EQ(call("GET", "/", {"Range: bytes=0-14"}).status, 401);
}

TEST_F(PortalE2E, AssetsArePublicFilesNeverFolders) {
  // `contains` is a piece of text expected in the body, so a wrong file served under the right
  // type would still be noticed.
  struct Asset {
    std::string path, type, contains;
  };
  for (const Asset& a : std::vector<Asset>{{"app.js", "text/javascript; charset=utf-8", "/sessions/"},
                                           {"modal.js", "text/javascript; charset=utf-8", "export"},
                                           {"app.css", "text/css; charset=utf-8", ".terminal"},
                                           {"vendor/xterm.js", "text/javascript; charset=utf-8", "Terminal"},
                                           {"vendor/addon-fit.js", "text/javascript; charset=utf-8", "FitAddon"},
                                           {"vendor/xterm.css", "text/css; charset=utf-8", ".xterm"},
                                           {"LICENSES/xterm.txt", "text/plain; charset=utf-8", "MIT"},
                                           {"LICENSES/addon-fit.txt", "text/plain; charset=utf-8", "MIT"},
                                           {"index.html", "text/html; charset=utf-8", "<!doctype html>"},
                                           {"favicon.svg", "image/svg+xml", "<svg"}}) {
    SCOPED_TRACE(a.path);
    // No cookie is sent anywhere in this test, which is what shows the tree to be public.
    auto r = call("GET", "/assets/" + a.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), a.type);
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    const std::string tag = r.header("ETag");
    EXPECT_TRUE(isAssetTag(tag)) << tag;
    EXPECT_NE(r.body.find(a.contains), std::string::npos);
    EXPECT_EQ(call("GET", "/assets/" + a.path, {"If-None-Match: " + tag}).status, 304);
  }

  // The provenance note names each vendored file with its package's version.
  const std::string xterm_version =
      json::parse(test::readFile(std::string(TV_SOURCE_DIR) + "/node_modules/@xterm/xterm/package.json"))["version"];
  auto prov = call("GET", "/assets/vendor/PROVENANCE.md");
  ASSERT_EQ(prov.status, 200);
  // The expected version is read from the installed package, so upgrading the package without
  // updating the note fails here.
  EXPECT_NE(prov.body.find("| @xterm/xterm | " + xterm_version + " | vendor/xterm.js |"), std::string::npos)
      << prov.body;

  auto part = call("GET", "/assets/app.js", {"Range: bytes=0-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 10u);

  auto bare = call("GET", "/assets");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location"), "/assets/");
  // Folders are answered like missing files, with or without the final slash. Only the bare
  // /assets above redirects, and its target is itself a 404.
  for (std::string path : {"/assets/", "/assets/vendor/", "/assets/vendor", "/assets/LICENSES/", "/assets/nope.js",
                           "/assets/vendor/nope.js"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.header("ETag").empty()) << path;
  }
  // The file exists, so 405 is about the method and not the path.
  EXPECT_EQ(call("POST", "/assets/app.js").status, 405);
}

TEST_F(PortalE2E, FaviconIsTheTreesSvgWithItsTag) {
  auto r = call("GET", "/favicon.ico");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  // The icon is compared with the asset tree's copy, so the two addresses cannot drift apart in
  // tag or body.
  EXPECT_EQ(r.header("ETag"), call("GET", "/assets/favicon.svg").header("ETag"));
  EXPECT_TRUE(isAssetTag(r.header("ETag")));
  EXPECT_EQ(r.body, call("GET", "/assets/favicon.svg").body);
  // The icon answers in full every time.
  EXPECT_EQ(call("GET", "/favicon.ico", {"If-None-Match: " + r.header("ETag")}).status, 200);
}

}  // namespace
}  // namespace tv
