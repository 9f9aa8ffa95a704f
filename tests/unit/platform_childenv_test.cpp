// The environment a helper child gets: what a program needs, nothing of the
// daemon's own secrets or settings.
#include "platform/childenv.h"

#include <gtest/gtest.h>

namespace tv::platform {
namespace {

// Matching is exact and minds case: the proxy names pass in all upper or all lower case, but
// Http_Proxy and path do not. LC_ALL and LC_TIME pass while a bare LC_ does not, and
// XDG_RUNTIME_DIR is refused beside two XDG names that are kept.
TEST(HelperChildEnviron, KeepsOnlyWhatAProgramNeeds) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"PATH", true},           {"HOME", true},          {"USER", true},           {"LOGNAME", true},
      {"LANG", true},           {"LANGUAGE", true},      {"LC_ALL", true},         {"LC_TIME", true},
      {"TZ", true},             {"TMPDIR", true},        {"XDG_CONFIG_HOME", true}, {"XDG_CACHE_HOME", true},
      {"HTTP_PROXY", true},     {"http_proxy", true},    {"HTTPS_PROXY", true},    {"https_proxy", true},
      {"NO_PROXY", true},       {"no_proxy", true},      {"ALL_PROXY", true},      {"all_proxy", true},
      {"NODE_EXTRA_CA_CERTS", true}, {"SSL_CERT_FILE", true}, {"SSL_CERT_DIR", true},
      {"Http_Proxy", false},    {"LC_", false},          {"OPENAI_API_KEY", false}, {"TELLVANE_HOME", false},
      {"TELLVANE_PORT", false}, {"NODE_OPTIONS", false}, {"LD_PRELOAD", false},    {"path", false},
      {"XDG_RUNTIME_DIR", false}, {"", false},
  };
  for (const auto& [name, keep] : cases) EXPECT_EQ(helperChildVariable(name), keep) << name;

  // Of these seven entries four remain, each whole with its value. An entry without an equals sign
  // has no name to check and is dropped.
  auto out = helperChildEnviron({"PATH=/bin", "OPENAI_API_KEY=sk-1", "HOME=/h", "TELLVANE_HOME=/t", "noequals",
                                 "LC_TIME=C", "https_proxy=http://p"});
  // Comparing vectors also pins the order, which must be that of the input.
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/bin", "HOME=/h", "LC_TIME=C", "https_proxy=http://p"}));
}

}  // namespace
}  // namespace tv::platform
