/*
 * Drives the daemon's HTTP API over real loopback sockets and checks status codes, headers and
 * many bodies as literal text. Within the fixture a listener, an Api and a serving thread live for
 * one test, and the shutdown callback merely sets an event, so a test can see that a stop was
 * asked for while the server still answers. Credentials build on each other: the bearer token
 * mints a portal key, the key buys a session cookie, and the cookie opens pages. The checks of the
 * embedded static tree need no server, and the feature page checks call the Api directly with a
 * recorder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "daemon/api.h"
#include "http/static_content.h"
#include "support/http_client.h"
#include "support/http_doubles.h"

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using tv::test::RawConn;
using tv::test::RawReply;

// Sixty-four hex digits. The wrong-token case below sends 64 times 'f', so it differs from this
// one in content and not in length.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The daemon's object and server on an ephemeral port, as the runner builds
// them.
class DaemonApiFixture : public ::testing::Test {
 protected:
  // The listener must exist before the Api, because the port the system picks goes into ApiDeps;
  // the serving thread comes last because it uses both.
  void SetUp() override {
    auto l = http::Listener::listenLoopback(0);
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    ApiDeps d;
    d.port = listener_.port();
    d.token = kToken;
    d.version = "v9.9.9-test";
    // Records the request instead of closing the server. TearDown does the closing, so a test can
    // still read the reply to its own shutdown call.
    d.shutdown = [this] { stopped_.set(); };
    api_ = New(std::move(d));
    // The thread borrows listener_ and api_, so both must stay alive and in place until the join
    // in TearDown.
    thread_ = std::thread([this] { (void)api_->server().serve(listener_); });
  }
  // Closing comes first: serve() has to return before the join can finish, and destroying a
  // std::thread that was not joined ends the whole test program.
  void TearDown() override {
    api_->server().close();
    thread_.join();
  }

  int port() const { return listener_.port(); }
  // Opens a new connection for each request, so no test depends on what an earlier reply left on
  // the wire. A failed send gives back a default reply.
  RawReply call(std::string method, std::string path, std::vector<std::string> headers = {}, std::string body = "") {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, path, port());
    for (const auto& h : headers) req += h + "\r\n";
    // A POST announces its length even when empty, as "Content-Length: 0"; a GET without a body
    // sends no length at all.
    if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
    req += "\r\n" + body;
    RawConn c(port());
    if (!c.send(req)) return {};
    // A HEAD reply may state a length without sending a body, so the reader must be told not to
    // wait for one.
    return c.read(method == "HEAD");
  }
  std::string bearer() const { return "Authorization: Bearer " + kToken; }

  http::Listener listener_;
  std::unique_ptr<Api> api_;
  std::thread thread_;
  Event stopped_;
};

TEST_F(DaemonApiFixture, StatusAnswersWithoutCredentials) {
  auto r = call("GET", "/status");
  ASSERT_EQ(r.status, 200);
  auto v = nlohmann::json::parse(r.body);
  EXPECT_EQ(v["app"], "tellvane");
  EXPECT_EQ(v["version"], "v9.9.9-test");
  EXPECT_EQ(v["pid"], getpid());
  EXPECT_TRUE(v.contains("started_at"));
  // The default of 0 turns a missing mem_total into a failure here, where operator[] on a parsed
  // value would only give null.
  EXPECT_GT(v.value("mem_total", 0ull), 0ull);
  EXPECT_LE(v.value("mem_used", 0ull), v.value("mem_total", 0ull));
  EXPECT_FALSE(v.value("host", "").empty());
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(call("HEAD", "/status").status, 200);
}

// An empty text in a row means the body is not compared. The two origin rows send the same valid
// token, so the Origin header alone decides between 403 and 200.
TEST_F(DaemonApiFixture, RefusalsCarryTheFixedTexts) {
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string text;
  };
  // Built at run time because the port, which is part of an origin, differs from run to run.
  std::string origin = fmt::format("Origin: http://127.0.0.1:{}", port());
  std::vector<Case> cases = {
      {"no token", "POST", "/portal/key", {}, "", 401, "{\"error\":\"missing or invalid token\"}\n"},
      {"wrong token", "POST", "/portal/key", {"Authorization: Bearer " + std::string(64, 'f')}, "", 401,
       "{\"error\":\"missing or invalid token\"}\n"},
      {"foreign origin", "POST", "/portal/key", {bearer(), "Origin: http://evil.example"}, "", 403,
       "{\"error\":\"cross-origin requests are not allowed\"}\n"},
      {"own origin", "POST", "/portal/key", {bearer(), origin}, "", 200, ""},
      {"unknown field", "POST", "/shutdown", {bearer()}, "{\"force\":true,\"now\":1}", 400,
       "{\"error\":\"invalid JSON body: json: unknown field \\\"now\\\"\"}\n"},
      {"unknown path", "GET", "/nowhere", {}, "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The accepted row returns a freshly minted key, which has no fixed text to compare with.
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
  }
  // No token is sent, yet the answer is 405 and not 401: a wrong method is reported before
  // credentials are asked for.
  auto wrong_method = call("GET", "/shutdown");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("Allow"), "POST");
  // Uses /status, which needs no credentials, to show that a foreign Host is refused even there. A
  // page whose DNS name is pointed at loopback would send such a Host.
  auto host = tv::test::rawRequest(port(), "GET /status HTTP/1.1\r\nHost: rebind.example:80\r\n\r\n");
  EXPECT_EQ(host.status, 403);
  // Neither the shutdown with the unknown field nor the GET on /shutdown may have reached the
  // callback.
  EXPECT_FALSE(stopped_.isSet());
}

TEST_F(DaemonApiFixture, BodiesOverTwoMebibytesAreRefused) {
  // Valid JSON followed by spaces: 14 bytes plus 2097152 makes 2097166, so nothing but the size
  // can be the reason for the refusal.
  std::string big = "{\"force\":true}" + std::string(2 * 1024 * 1024, ' ');
  // Written out instead of using call(), which gives up when a send fails. Here the server may
  // answer and close before it has taken the whole body, so that send's result is ignored.
  RawConn c(port());
  ASSERT_TRUE(c.send(fmt::format("POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\nContent-Length: {}\r\n\r\n",
                                 port(), bearer(), big.size())));
  (void)c.send(big);
  auto r = c.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid JSON body: http: request body too large\"}\n");
  // The unread rest of the body would otherwise be taken for the next request on the same
  // connection.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_FALSE(stopped_.isSet());
}

// Follows one key through its life: minted with the token, exchanged for a cookie, refused on the
// second use, and harmless to a browser that already has its cookie.
TEST_F(DaemonApiFixture, PortalKeyBuysOneCookie) {
  auto minted = call("POST", "/portal/key", {bearer()});
  ASSERT_EQ(minted.status, 200);
  auto v = nlohmann::json::parse(minted.body);
  std::string key = v["key"];
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(v["url"], fmt::format("http://127.0.0.1:{}/?k={}", port(), key));

  auto login = call("GET", "/?k=" + key);
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.header("Location"), "/");
  EXPECT_EQ(login.headerCount("Set-Cookie"), 1);
  std::string set = login.header("Set-Cookie");
  EXPECT_TRUE(set.starts_with("tellvane_session=")) << set;
  // Max-Age is in seconds, so 43200 is twelve hours.
  EXPECT_NE(set.find("; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict"), std::string::npos) << set;
  // Keeps just the name=value part before the first semicolon, which is the form a Cookie request
  // header takes; the attributes are for the browser.
  std::string cookie = set.substr(0, set.find(';'));

  // Sent without the cookie, so the spent key is all the server has to go on.
  auto again = call("GET", "/?k=" + key);
  EXPECT_EQ(again.status, 403);
  EXPECT_NE(again.body.find("This portal link has expired or was already used."), std::string::npos);
  EXPECT_EQ(again.header("X-Frame-Options"), "DENY");
  // A browser that already holds the cookie is sent on without a new one.
  auto with_cookie = call("GET", "/?k=" + key, {"Cookie: " + cookie});
  EXPECT_EQ(with_cookie.status, 302);
  EXPECT_EQ(with_cookie.headerCount("Set-Cookie"), 0);

  EXPECT_EQ(call("GET", "/").status, 401);
  // Shows only that the cookie changes the outcome of the same request; it does not pin which
  // status the page then gets.
  EXPECT_NE(call("GET", "/").status, call("GET", "/", {"Cookie: " + cookie}).status);
  // The cookie does not reach token-only routes.
  EXPECT_EQ(call("POST", "/portal/key", {"Cookie: " + cookie, "X-Tellvane-Portal: 1"}).status, 401);
}

// The gate and framing every feature page under /app/ shares.
TEST_F(DaemonApiFixture, FeaturePagesNeedTheCookieAndFrameOnlyWhenAllowed) {
  // Logs in over the network once, so that the requests built by hand below can carry a cookie
  // this Api really issued.
  auto minted = call("POST", "/portal/key", {bearer()});
  ASSERT_EQ(minted.status, 200);
  auto login = call("GET", "/?k=" + nlohmann::json::parse(minted.body)["key"].get<std::string>());
  std::string set = login.header("Set-Cookie");
  std::string cookie = set.substr(0, set.find(';'));

  // Calls the page handler directly, past the socket and the routes, so the cookie check seen here
  // is the handler's own. The file served comes from the argument "index.html", not from the
  // request path.
  auto serve = [&](std::string query, bool withCookie, Api::Framing framing, std::string message = "open it first") {
    http::Request r;
    r.method = "GET";
    r.raw_path = "/app/x";
    r.raw_query = std::move(query);
    if (withCookie) r.headers.add("Cookie", cookie);
    test::Recorder w;
    api_->serveFeaturePage(w, r, "index.html", message, framing);
    return w;
  };
  // The message contains markup on purpose: it must arrive escaped, with & as &amp; and < as &lt;,
  // and no raw <b> may be left in the page.
  auto refused = serve("", false, Api::Framing::SameOriginWhenEmbedded, "<b>open</b> & go");
  EXPECT_EQ(refused.code, 401);
  EXPECT_EQ(refused.headers.get("X-Frame-Options"), "DENY");
  EXPECT_NE(refused.body.find("&lt;b&gt;open&lt;/b&gt; &amp; go"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("<b>"), std::string::npos);

  struct Case {
    std::string query;
    Api::Framing framing;
    std::string csp;
  };
  // Both conditions are needed for 'self': the framing mode must allow embedding and the query
  // must say embed=1 exactly. embed=true is not enough, and Deny wins over embed=1.
  for (const Case& c : std::vector<Case>{
           {"embed=1", Api::Framing::SameOriginWhenEmbedded, "frame-ancestors 'self'"},
           {"embed=true", Api::Framing::SameOriginWhenEmbedded, "frame-ancestors 'none'"},
           {"", Api::Framing::SameOriginWhenEmbedded, "frame-ancestors 'none'"},
           {"embed=1", Api::Framing::Deny, "frame-ancestors 'none'"},
       }) {
    auto w = serve(c.query, true, c.framing);
    EXPECT_EQ(w.code, 200) << c.query;
    EXPECT_EQ(w.headers.get("Content-Security-Policy"), c.csp) << c.query;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(w.body.find("<!doctype html>"), std::string::npos);
  }
  // The cookie is valid, so this request passes the gate and the 500 comes from looking up a page
  // that the tree does not hold.
  auto missing = test::Recorder();
  http::Request r;
  r.method = "GET";
  r.headers.add("Cookie", cookie);
  api_->serveFeaturePage(missing, r, "apps/none.html", "x", Api::Framing::Deny);
  EXPECT_EQ(missing.code, 500);
  EXPECT_NE(missing.body.find("portal asset missing from this build"), std::string::npos);
}

TEST(DaemonStaticTree, BuiltInTreeHasThePortalAndAnIndexWithoutItStopsTheStart) {
  ASSERT_TRUE(staticTree()) << staticTree().error().message();
  EXPECT_TRUE(checkStaticTree(std::span<const embed::EmbeddedFile>(embed::kFiles, embed::kFileCount)).ok());
  // A table with one unrelated file stands for a build without the portal. The length is 1 because
  // the array also holds the terminating zero.
  const unsigned char bytes[] = "x";
  const embed::EmbeddedFile other[] = {{"licenses.md", bytes, 1, "00"}};
  Error e = checkStaticTree(other);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.message().starts_with("webui: embedded static tree missing: ")) << e.message();
  // The message must go on after the prefix, so that whoever reads the start failure is told more
  // than that something is missing.
  EXPECT_GT(e.message().size(), std::string_view("webui: embedded static tree missing: ").size());

  auto tag = assetETag("app.js");
  ASSERT_TRUE(tag);
  const embed::EmbeddedFile* f = embed::entry("static/app.js");
  ASSERT_NE(f, nullptr);
  // The tag is the first 24 hex digits of the file's stored SHA-256, inside the double quotes that
  // HTTP requires around an entity tag.
  EXPECT_EQ(*tag, "\"" + std::string(f->sha256).substr(0, 24) + "\"");
  // A leading slash makes no difference, while a name that does not lead to a file has no tag.
  EXPECT_EQ(assetETag("/app.js"), tag);
  EXPECT_FALSE(assetETag("vendor"));
  EXPECT_FALSE(assetETag("nope.js"));
}

// The portal's pages are files of the public tree as well: each one served
// under /assets/ carries the deny guard, so no page of another local port
// can frame it with the operator's cookie. The walk covers pages added later.
TEST_F(DaemonApiFixture, EveryPageOfTheStaticTreeUnderAssetsRefusesFraming) {
  constexpr std::string_view kRoot = "static/";
  int pages = 0;
  for (std::size_t i = 0; i < embed::kFileCount; ++i) {
    std::string_view name = embed::kFiles[i].name;
    if (!name.starts_with(kRoot)) continue;
    name.remove_prefix(kRoot.size());
    // Pages are picked by content type rather than from a list, which is what lets the walk pick
    // up new ones.
    if (!http::contentTypeFor(name).starts_with("text/html")) continue;
    ++pages;
    SCOPED_TRACE(name);
    // Each page is fetched whole and as its first ten bytes, since a partial reply (206) must
    // carry the same framing headers as a full one (200).
    for (const std::string& extra : {std::string(), std::string("Range: bytes=0-9")}) {
      auto r = extra.empty() ? call("GET", "/assets/" + std::string(name))
                             : call("GET", "/assets/" + std::string(name), {extra});
      ASSERT_EQ(r.status, extra.empty() ? 200 : 206);
      EXPECT_TRUE(r.header("Content-Type").starts_with("text/html")) << r.header("Content-Type");
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
      EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'");
    }
  }
  // Without a lower bound, a renamed root or an empty table would let the loop check nothing and
  // still pass.
  EXPECT_GE(pages, 10) << "the walk found too few pages to be the portal's tree";
}

TEST_F(DaemonApiFixture, ShutdownAnswersThenStops) {
  auto r = call("POST", "/shutdown", {bearer()}, "{\"force\":false}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"stopping\":true,\"sessions\":0}\n");
  // Waits instead of testing the flag at once, because the callback may run after the client has
  // already read the reply.
  EXPECT_TRUE(stopped_.waitFor(20s));
}

// Leaves ApiDeps without a shutdown callback, which the fixture sets, so this test builds its own
// server.
TEST(DaemonApi, ShutdownWithoutAPathRefuses) {
  auto l = http::Listener::listenLoopback(0);
  ASSERT_TRUE(l.has_value());
  ApiDeps d;
  d.port = l->port();
  d.token = kToken;
  auto api = New(std::move(d));
  // From here to the join use EXPECT, not ASSERT: an early return would destroy a running
  // std::thread and end the test program.
  std::thread t([&] { (void)api->server().serve(*l); });
  // The doubled braces are fmt's escape for a literal {}, which is the two bytes that
  // Content-Length announces.
  auto r = tv::test::rawRequest(
      l->port(), fmt::format("POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                             "Content-Length: 2\r\n\r\n{{}}",
                             l->port(), kToken));
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("no shutdown path"), std::string::npos);
  api->server().close();
  t.join();
}

}  // namespace
}  // namespace tv::daemon
