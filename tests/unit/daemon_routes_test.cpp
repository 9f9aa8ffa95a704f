// The daemon as features.cpp composes it against the route table: what is
// registered, under which handler name and guard, and that the guard is the
// one a request actually meets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/api.h"
#include "http/portal.h"
#include "http/route_plan.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tv::daemon {
namespace {

const std::string kRoutesToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A request path matching the pattern: wildcards get a value, {$} nothing.
std::pair<std::string, std::string> sampleRequest(std::string_view pattern) {
  // A pattern without a method takes every method; POST stands for them.
  size_t sp = pattern.find(' ');
  std::string method(sp == std::string_view::npos ? "POST" : pattern.substr(0, sp));
  std::string_view route = sp == std::string_view::npos ? pattern : pattern.substr(sp + 1);
  std::string path;
  for (std::string_view seg : split(route, "/")) {
    if (seg.empty()) continue;
    if (seg == "{$}") break;
    path += "/";
    path += seg.front() == '{' ? "x" : std::string(seg);
  }
  return {method, path.empty() ? "/" : path};
}

class DaemonRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TELLVANE_PORTAL_OPEN");
    server = std::make_unique<tv::test::ApiServer>(home.path(), kRoutesToken);
    ASSERT_EQ(server->startError(), "");
    api = &server->api();
  }

  // `header_only`: the reply's head alone, for routes whose body is a
  // stream that ends only when the client goes away.
  tv::test::RawReply call(std::string_view pattern, const std::vector<std::string>& headers,
                          bool header_only = false) {
    auto [method, path] = sampleRequest(pattern);
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, path,
                                  server->port());
    for (const auto& h : headers) req += h + "\r\n";
    req += "Content-Length: 0\r\n\r\n";
    tv::test::RawConn c(server->port());
    if (!c.send(req)) return {};
    return header_only ? c.readHeader() : c.read(method == "HEAD");
  }

  tv::test::TempDir home;
  std::unique_ptr<tv::test::ApiServer> server;
  Api* api = nullptr;
};

TEST_F(DaemonRoutes, RegisteredRoutesAreTheTableRoutesOfTheirHandlers) {
  const auto& registered = api->routes().registered();
  ASSERT_FALSE(registered.empty());
  std::set<std::string> patterns, handlers;
  for (const auto& r : registered) {
    const http::PlannedRoute* plan = http::plannedRoute(r.pattern);
    ASSERT_NE(plan, nullptr) << r.pattern << " is not in the route table";
    EXPECT_EQ(plan->handler, r.handler) << r.pattern;
    EXPECT_EQ(plan->guard, r.guard) << r.pattern;
    EXPECT_TRUE(patterns.insert(r.pattern).second) << r.pattern << " registered twice";
    handlers.insert(r.handler);
  }
  // A handler that exists serves every route the table gives it.
  for (std::size_t i = 0; i < http::kRoutePlanSize; ++i) {
    const http::PlannedRoute& p = http::kRoutePlan[i];
    if (handlers.count(std::string(p.handler))) {
      EXPECT_TRUE(patterns.count(std::string(p.pattern))) << p.pattern << " of " << p.handler << " is not registered";
    }
  }
  // The frame's own routes and one of each feature are there.
  for (const char* want : {"GET /status", "POST /shutdown", "GET /{$}", "POST /portal/key", "GET /projects",
                           "POST /sessions/{sid}/prompt"})
    EXPECT_TRUE(patterns.count(want)) << want;
}

TEST_F(DaemonRoutes, EachRouteMeetsItsGuard) {
  http::PortalStore portal(kRoutesToken);
  auto key = portal.mintKey();
  ASSERT_TRUE(key);
  auto cookie = portal.exchangeKey(*key);
  ASSERT_TRUE(cookie);
  const std::string cookieHeader = fmt::format("Cookie: {}={}", http::kSessionCookie, *cookie);
  const std::string portalHeader = fmt::format("{}: 1", http::kPortalHeader);
  // Every route is called once with a good cookie, the install routes
  // included: with nothing on PATH they fail at once rather than start a real
  // installation.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", home.join("empty-bin").c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};

  for (const auto& r : api->routes().registered()) {
    if (r.guard == http::Guard::Bare) continue;
    auto bare = call(r.pattern, {});
    EXPECT_EQ(bare.status, 401) << r.pattern;
    EXPECT_EQ(bare.body, "{\"error\":\"missing or invalid token\"}\n") << r.pattern;

    auto withCookie = call(r.pattern, {cookieHeader, portalHeader}, true);
    ASSERT_TRUE(withCookie.ok) << r.pattern;
    if (r.guard == http::Guard::Cookie) {
      EXPECT_NE(withCookie.status, 401) << r.pattern << ": " << withCookie.body;
    } else {
      EXPECT_EQ(withCookie.status, 401) << r.pattern;
    }
  }
}

}  // namespace
}  // namespace tv::daemon
