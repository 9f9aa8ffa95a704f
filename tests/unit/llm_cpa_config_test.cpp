// The proxy's serve configuration rewrite, the shared server's port setting,
// the per-start key, an isolated server's file names and the owner summary.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "llm/cpa_config.h"
#include "support/assert_ok.h"

namespace tv::llm {
namespace {

// Checks string-producing helpers against exact expected text, so line order, blank lines and the
// wording of refusals all count as behaviour. The rewrite and port tests walk tables of cases, and
// the others compare a few direct calls. The tests share only this key, which the rewrite must
// place as the sole item under api-keys.
constexpr std::string_view kKey = "sk-tellvane-k";

TEST(CpaConfigRewrite, LineEditsKeepWhatTheServerDoesNotOwn) {
  struct Case {
    const char* name;
    std::string base;
    // Empty means the rewrite neither edits nor appends an auth-dir line.
    std::string auth_dir;
    std::string want;
  };
  // The expected texts fit splitting the base at line feeds, editing the pieces and ending each
  // with a line feed. "debug: true\n" thus leaves an empty last piece, which shows as the blank
  // line before the appended port. An empty base is one empty piece, so its result starts with a
  // line feed.
  const Case cases[] = {
      {"missing lines appended in order, token folder last but the host",
       "debug: true\n", "/tmp/iso",
       "debug: true\n\nport: 4000\napi-keys:\n  - sk-tellvane-k\nauth-dir: \"/tmp/iso\"\nhost: \"127.0.0.1\"\n"},
      {"shared server: no token folder line written, the base's kept exactly",
       "auth-dir: '~/tokens'\nport: 1\nhost: 0.0.0.0\napi-keys:\n- old\n", "",
       "auth-dir: '~/tokens'\nport: 4000\nhost: \"127.0.0.1\"\napi-keys:\n  - sk-tellvane-k\n"},
      {"several key items with blank lines; the next key ends the list and is kept",
       "api-keys:\n  - a\n\n  - b\n   \n  -c\nlogging: x\n", "",
       "api-keys:\n  - sk-tellvane-k\nlogging: x\n\nport: 4000\nhost: \"127.0.0.1\"\n"},
      {"an indented port belongs to another section; a top-level one is appended",
       "remote:\n  port: 9\n  host: 0.0.0.0\n", "",
       "remote:\n  port: 9\n  host: 0.0.0.0\n\nport: 4000\napi-keys:\n  - sk-tellvane-k\nhost: \"127.0.0.1\"\n"},
      {"CR LF becomes LF",
       "port: 1\r\napi-keys:\r\n  - x\r\nauth-dir: /a\r\nhost: ::\r\n", "/b",
       "port: 4000\napi-keys:\n  - sk-tellvane-k\nauth-dir: \"/b\"\nhost: \"127.0.0.1\"\n\n"},
      {"backslashes and quotes escaped, non-ASCII kept",
       "auth-dir: x\nport: 2\napi-keys: []\nhost: h", "C:\\Users\\Dũng \"q\"\\auth",
       "auth-dir: \"C:\\\\Users\\\\Dũng \\\"q\\\"\\\\auth\"\nport: 4000\napi-keys:\n  - sk-tellvane-k\nhost: "
       "\"127.0.0.1\"\n"},
      {"a list that runs to the end drops the base's last empty line", "api-keys:\n  - a\n", "",
       "api-keys:\n  - sk-tellvane-k\nport: 4000\nhost: \"127.0.0.1\"\n"},
      {"empty base", "", "",
       "\nport: 4000\napi-keys:\n  - sk-tellvane-k\nhost: \"127.0.0.1\"\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rewriteCPAConfigForAuthDir(c.base, 4000, kKey, c.auth_dir), c.want) << c.name;
}

TEST(CpaConfigPort, TheSettingOrAFreePort) {
  // 5555 appears in no stored setting, so getting it proves that the picker was asked.
  auto free_port = [] { return Result<int>(5555); };
  struct Case {
    const char* stored;
    // Zero can mark a refusal because port 0 is itself refused.
    int want;  // 0: refused
  };
  // Blanks are trimmed and leading digits read, so "8317abc" gives 8317. A sign is refused, and
  // the last value, too big for 64 bits, must not wrap into range.
  const Case cases[] = {{"", 5555},     {"   ", 5555}, {"8317", 8317},   {" 8317 ", 8317}, {"8317abc", 8317},
                        {"65535", 65535}, {"1", 1},     {"0", 0},        {"65536", 0},     {"abc", 0},
                        {"-5", 0},      {"+5", 0},     {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    auto got = pickCPAPort(c.stored, free_port);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.stored;
      EXPECT_EQ(got.error().message(), std::string("cổng khai trong llm.cpa.serve_port không hợp lệ: \"") + c.stored +
                                           "\"");
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want) << c.stored;
    }
  }
  // With nothing stored, the picker's own error must come through behind the prefix.
  auto refused = pickCPAPort("", [] { return Result<int>(fail(Error("xin cổng trống: hết"))); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "không xin được cổng trống cho cli-proxy-api: xin cổng trống: hết");
}

TEST(CpaConfigNames, KeysAreFreshAndFileNamesFollowTheAccountHash) {
  auto a = newCPAKey(), b = newCPAKey();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("sk-tellvane-[0-9a-f]{64}"))) << *a;
  EXPECT_NE(*a, *b);

  // The first 8 bytes of SHA-256("sub:codex#0123456789abcdef").
  CpaRuntimeNames n = cpaAccountRuntimeNames("sub:codex#0123456789abcdef");
  std::smatch m;
  // The match keeps iterators into n.config, so that string must outlive m; m[1] is the hash
  // shared by all three names.
  ASSERT_TRUE(std::regex_match(n.config, m, std::regex("cpa-account-([0-9a-f]{16})\\.yaml"))) << n.config;
  EXPECT_EQ(n.pid, "llm-cpa-account-" + m[1].str() + ".pid");
  EXPECT_EQ(n.log, "cpa-account-" + m[1].str() + ".log");
  // SHA-256 of "abc" is a published test vector, which pins the hash and its first 16 hex digits.
  EXPECT_EQ(cpaAccountRuntimeNames("abc").config, "cpa-account-ba7816bf8f01cfea.yaml");
  EXPECT_NE(cpaAccountRuntimeNames("sub:codex#0123456789abcdee").config, n.config);
}

TEST(CpaConfigOwners, CountsByOwnerInOrderOfFirstAppearance) {
  EXPECT_EQ(catalogueOwners({}), "danh mục rỗng");
  // Owners are trimmed before counting: " openai " joins "openai", and "" and "  " share one
  // label.
  EXPECT_EQ(catalogueOwners({{"a", " openai "}, {"b", ""}, {"c", "openai"}, {"d", "  "}, {"e", "claude"}}),
            "openai×2, (rỗng)×2, claude×1");
}

}  // namespace
}  // namespace tv::llm
