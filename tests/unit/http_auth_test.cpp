/*
 * Checks who gets past the daemon's HTTP front door. A portal store mints short-lived keys, trades
 * each one for a signed session cookie and later judges that cookie, with a hand-moved clock
 * deciding what has expired. The policy then wraps a handler and lets a request through by bearer
 * token or by such a cookie, depending on its origin, method and route pattern. The store and the
 * policy are given the same token in the main table, and the cookies used there come from a real
 * mint and exchange.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "http/auth.h"
#include "http/portal.h"
#include "support/http_doubles.h"

namespace tv::http {
namespace {

using namespace std::chrono_literals;
using tv::test::Recorder;
using SysClock = std::chrono::system_clock;

// Serves both as the store's token and as the bearer token of the policy, so cookies and bearer
// headers can be tried against one setup.
const std::string kToken(64, 'a');

struct FakeClock {
  SysClock::time_point now = SysClock::time_point(std::chrono::seconds(1'800'000'000));
  // The returned function captures this, so moving now takes effect in the store at once, and the
  // clock has to outlive the store. The tests declare it first for that reason.
  PortalStore::WallClock fn() {
    return [this] { return now; };
  }
};

// Follows keys through exchange, expiry and sweeping by moving the clock between steps. The steps
// build on each other, since one store and one clock run through the whole test.
TEST(HttpPortal, KeysServeOnceWithinTheirMinute) {
  FakeClock clock;
  PortalStore store(kToken, clock.fn());
  auto k1 = store.mintKey();
  ASSERT_TRUE(k1.has_value());
  EXPECT_EQ(k1->size(), 64u);
  EXPECT_EQ(k1->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto cookie = store.exchangeKey(*k1);
  ASSERT_TRUE(cookie.has_value());
  // 96 characters of base64url without padding carry 72 bytes, the length the cookie cases below
  // cut and extend.
  EXPECT_EQ(cookie->size(), 96u);
  EXPECT_FALSE(store.exchangeKey(*k1).has_value());
  EXPECT_TRUE(store.validSession(*cookie));

  auto exact = store.mintKey();
  clock.now += 60s;
  EXPECT_TRUE(store.exchangeKey(*exact).has_value()) << "a key presented at its expiry instant still counts";
  auto late = store.mintKey();
  clock.now += 61s;
  EXPECT_FALSE(store.exchangeKey(*late).has_value());
  // Nothing was minted since the late key, so the refused exchange itself must have removed it.
  EXPECT_EQ(store.keyCount(), 0u);

  // Minting sweeps the expired keys and nothing else.
  auto old1 = store.mintKey();
  clock.now += 30s;
  auto young = store.mintKey();
  clock.now += 31s;
  auto fresh = store.mintKey();
  // At this mint old1 is 61 s old and is swept, while young is 31 s old and stays. With the fresh
  // key that makes 2.
  EXPECT_EQ(store.keyCount(), 2u);
  EXPECT_FALSE(store.exchangeKey(*old1).has_value());
  EXPECT_TRUE(store.exchangeKey(*young).has_value());
  EXPECT_TRUE(store.exchangeKey(*fresh).has_value());
  EXPECT_FALSE(store.exchangeKey("").has_value());
}

TEST(HttpPortal, CookiesAreSignedAndExpireAfterTwelveHours) {
  FakeClock clock;
  PortalStore store(kToken, clock.fn());
  auto cookie = *store.exchangeKey(*store.mintKey());
  // One second short of twelve hours still counts and the full twelve do not. This end is
  // exclusive, unlike a key's, which is still good at its expiry instant.
  clock.now += 12h - 1s;
  EXPECT_TRUE(store.validSession(cookie));
  clock.now += 1s;
  EXPECT_FALSE(store.validSession(cookie));
  // Back inside the lifetime, so the refusals below come from the cookie's content and not from
  // its age.
  clock.now -= 1h;

  auto raw = *decodeBase64URL(cookie);
  std::string tampered = raw;
  // Flipping one bit keeps the length and the encoding valid, which leaves the signature check to
  // catch it.
  tampered.back() ^= 1;
  // Beyond the changed bit, these are 71 and 73 bytes instead of 72, added padding, an empty
  // value, and 96 characters of a sign that the URL-safe alphabet lacks.
  std::vector<std::string> bad = {
      base64URL(tampered),
      base64URL(raw.substr(0, 71)),
      base64URL(raw + "x"),
      cookie + "==",
      "",
      std::string(96, '+'),
  };
  for (const auto& b : bad) EXPECT_FALSE(store.validSession(b)) << b;
  EXPECT_TRUE(store.validSession(cookie));

  // A store with another token refuses the cookie although the clock is the same. With an empty
  // token a key can be minted but not exchanged, so no session ever starts.
  PortalStore other(std::string(64, 'b'), clock.fn());
  EXPECT_FALSE(other.validSession(cookie));
  PortalStore empty("", clock.fn());
  EXPECT_FALSE(empty.validSession(cookie));
  EXPECT_FALSE(empty.exchangeKey(*empty.mintKey()).has_value());
}

TEST(HttpPortal, OpenSwitchNeedsExactlyTheDigitOne) {
  struct Case {
    const char* value;
    bool open;
  };
  // Blanks around the digit are trimmed, but the rest is compared as text: "01" stays closed even
  // though it equals 1 as a number.
  for (Case c : {Case{"1", true}, Case{"  1 \t", true}, Case{"true", false}, Case{"yes", false}, Case{"01", false},
                 Case{nullptr, false}}) {
    if (c.value)
      setenv("TELLVANE_PORTAL_OPEN", c.value, 1);
    else
      unsetenv("TELLVANE_PORTAL_OPEN");
    EXPECT_EQ(portalOpenFromEnv(), c.open) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so the variable is removed to keep it from
  // reaching tests that run later.
  unsetenv("TELLVANE_PORTAL_OPEN");
}

struct AuthCase {
  std::string name;
  std::string method;
  std::string pattern;
  // A list of pairs and not a map, because order matters and one case sends the Cookie header
  // twice.
  std::vector<std::pair<std::string, std::string>> headers;
  int status;  // 200: the handler ran
};

TEST(HttpAuth, OriginThenTokenThenCookie) {
  FakeClock clock;
  PortalStore store(kToken, clock.fn());
  std::string cookie = "tellvane_session=" + *store.exchangeKey(*store.mintKey());
  // Has the length of a real cookie, so it is refused for its content and not for its size.
  std::string bad_cookie = "tellvane_session=" + std::string(96, 'A');
  AuthPolicy policy{kToken, "http://127.0.0.1:8770", &store, false};
  std::string bearer = "Bearer " + kToken;
  // A wrong origin gives 403 even with a good token, so origin is judged first. A wrong token
  // still falls back to the cookie. The cookie opens certain patterns alone, and any method but
  // GET also needs the portal header set to exactly 1; HEAD on a GET pattern shows that the
  // request's method decides. Of several cookies with the name, the first counts.
  std::vector<AuthCase> cases = {
      {"token, no origin", "POST", "POST /shutdown", {{"Authorization", bearer}}, 200},
      {"token, own origin", "GET", "GET /runs", {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:8770"}}, 200},
      {"localhost origin", "GET", "GET /sessions", {{"Authorization", bearer}, {"Origin", "http://localhost:8770"}}, 403},
      {"origin with slash", "GET", "GET /sessions", {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:8770/"}}, 403},
      {"null origin", "GET", "GET /sessions", {{"Authorization", bearer}, {"Origin", "null"}}, 403},
      {"nothing", "GET", "GET /sessions", {}, 401},
      {"lower-case scheme", "GET", "GET /runs", {{"Authorization", "bearer " + kToken}}, 401},
      {"token plus a char", "GET", "GET /runs", {{"Authorization", bearer + "x"}}, 401},
      {"cookie on GET", "GET", "GET /sessions", {{"Cookie", cookie}}, 200},
      {"wrong token, good cookie", "GET", "GET /sessions", {{"Authorization", "Bearer nope"}, {"Cookie", cookie}}, 200},
      {"cookie POST without header", "POST", "POST /sessions", {{"Cookie", cookie}}, 401},
      {"cookie POST with header", "POST", "POST /sessions", {{"Cookie", cookie}, {"X-Tellvane-Portal", "1"}}, 200},
      {"cookie POST header true", "POST", "POST /sessions", {{"Cookie", cookie}, {"X-Tellvane-Portal", "true"}}, 401},
      {"cookie HEAD without header", "HEAD", "GET /sessions", {{"Cookie", cookie}}, 401},
      {"cookie on token-only", "POST", "POST /shutdown", {{"Cookie", cookie}, {"X-Tellvane-Portal", "1"}}, 401},
      {"cookie on runs", "GET", "GET /runs", {{"Cookie", cookie}}, 401},
      {"cookie on portal key", "POST", "POST /portal/key", {{"Cookie", cookie}, {"X-Tellvane-Portal", "1"}}, 401},
      {"attach with cookie", "GET", "GET /sessions/{sid}/attach", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:8770"}}, 200},
      {"forged cookie", "GET", "GET /sessions", {{"Cookie", bad_cookie}}, 401},
      {"first cookie judged", "GET", "GET /sessions", {{"Cookie", bad_cookie + "; " + cookie}}, 401},
      {"first of two headers", "GET", "GET /sessions", {{"Cookie", cookie}, {"Cookie", bad_cookie}}, 200},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.pattern = c.pattern;
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    Recorder w;
    bool ran = false;
    policy.wrap([&](ResponseWriter& rw, Request&) {
      ran = true;
      rw.writeHeader(200);
    })(w, r);
    EXPECT_EQ(w.code, c.status) << c.name;
    // Checked apart from the status, since a refusal must also keep the handler from running at
    // all.
    EXPECT_EQ(ran, c.status == 200) << c.name;
    std::string want;
    if (c.status == 401) want = "{\"error\":\"missing or invalid token\"}\n";
    if (c.status == 403) want = "{\"error\":\"cross-origin requests are not allowed\"}\n";
    // For a 200 the handler writes no body and there is nothing to compare.
    if (!want.empty()) {
      EXPECT_EQ(w.body, want) << c.name;
    }
  }
}

TEST(HttpAuth, OpenPortalKeepsTheListAndTheHeaderRule) {
  // There is no store here, so no cookie can be judged. Admission rests on the open flag and a
  // callback that accepts every request.
  AuthPolicy open{kToken, "http://127.0.0.1:8770", nullptr, true, [](const Request&) { return true; }};
  auto run = [&](std::string method, std::string pattern, bool header) {
    Request r;
    r.method = method;
    r.pattern = pattern;
    if (header) r.headers.add("X-Tellvane-Portal", "1");
    Recorder w;
    open.wrap([](ResponseWriter& rw, Request&) { rw.writeHeader(200); })(w, r);
    return w.code;
  };
  // Opening the portal replaces just the cookie: a POST still needs the header, and /runs still
  // needs the token.
  EXPECT_EQ(run("GET", "GET /sessions", false), 200);
  EXPECT_EQ(run("POST", "POST /sessions", false), 401);
  EXPECT_EQ(run("POST", "POST /sessions", true), 200);
  EXPECT_EQ(run("GET", "GET /runs", false), 401);

  // An empty daemon token admits nobody by bearer.
  AuthPolicy empty{"", "http://127.0.0.1:8770", nullptr, false};
  Request r;
  r.method = "GET";
  r.pattern = "GET /runs";
  // The header is exactly what "Bearer " plus an empty token would give, so a plain comparison
  // would match. It has to end in 401.
  r.headers.add("Authorization", "Bearer ");
  Recorder w;
  empty.wrap([](ResponseWriter& rw, Request&) { rw.writeHeader(200); })(w, r);
  EXPECT_EQ(w.code, 401);
}

}  // namespace
}  // namespace tv::http
