// The URL reading behind every check made before a request leaves the
// daemon, and the one loopback rule of plain http://.
#include <gtest/gtest.h>

#include <strings.h>

#include "ipc/client_http.h"

namespace tv::ipc {
namespace {

TEST(UrlRules, PartsAsTheTransportReadsThem) {
  struct Case {
    std::string url, scheme, host, port;
  } cases[] = {
      {"HTTPS://Api.Example.com/v1", "https", "api.example.com", ""},
      {"http://127.0.0.1:8080/v1", "http", "127.0.0.1", "8080"},
      {"http://[::1]:9/", "http", "[::1]", "9"},
      {"https://user:pw@host.example:443/x?q=1", "https", "host.example", "443"},
  };
  for (const Case& c : cases) {
    auto p = urlParts(c.url);
    ASSERT_TRUE(p.has_value()) << c.url;
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    // libcurl keeps the host's case; the checks compare it without.
    EXPECT_EQ(strcasecmp(p->host.c_str(), c.host.c_str()), 0) << c.url << " " << p->host;
  }
  for (const char* bad : {"", "not a url", "https://", "://x"}) EXPECT_FALSE(urlParts(bad).has_value()) << bad;
}

TEST(UrlRules, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},  {"LocalHost", true},    {"127.0.0.1", true},       {"127.255.0.9", true},
      {"[::1]", true},      {"[0:0:0:0:0:0:0:1]", true}, {"::1", false},         {"128.0.0.1", false},
      {"10.0.0.2", false},  {"localhost.example", false}, {"[::2]", false},     {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
  EXPECT_EQ(std::string(kHttpOnlyLoopback),
            "địa chỉ http:// chỉ dùng cho máy này (localhost, 127.0.0.1, ::1) — địa chỉ khác phải dùng https://");
}

}  // namespace
}  // namespace tv::ipc
