// The diagnostics bundle's vocabularies, error categories and aliases.
#include <gtest/gtest.h>

#include "daemon/diagnostics.h"

namespace tv::daemon {
namespace {

// The order of the tests decides when a text matches more than one category: timeout, then
// connection, then quota. "timeout and connect" is therefore timeout, and "quota exceeded; kết nối
// lại" is connection.
TEST(DiagnosticsWords, ErrorCategoriesOnTheLowerCasedText) {
  struct Case {
    std::string text, want;
  };
  // Accented capitals must be lowered too, as in "HẾT HẠN". Only the empty text is "none"; a
  // single space already counts as "other".
  const std::vector<Case> cases = {
      {"", "none"},
      {"Request TIMEOUT after 30s", "timeout"},
      {"Lượt HẾT HẠN chờ", "timeout"},
      {"quota exceeded; kết nối lại", "connection"},
      {"could not CONNECT to bridge", "connection"},
      {"Mất KẾT NỐI", "connection"},
      {"Vượt HẠN MỨC", "quota"},
      {"QUOTA", "quota"},
      {"timeout and connect", "timeout"},
      {"boom", "other"},
      {" ", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnosticsErrorCategory(c.text), c.want) << c.text;
}

// Matching is exact, so "Idle" is not a known state. The fallback word differs by vocabulary:
// unknown, custom or other, and an empty outcome becomes unrecorded.
TEST(DiagnosticsWords, VocabulariesKeepTheirWordsOnly) {
  EXPECT_EQ(diagnosticsSessionState("waiting-input"), "waiting-input");
  EXPECT_EQ(diagnosticsSessionState("Idle"), "unknown");
  EXPECT_EQ(diagnosticsAgentKind("yarrowgate"), "yarrowgate");
  EXPECT_EQ(diagnosticsAgentKind("aider"), "custom");
  EXPECT_EQ(diagnosticsOperationSource("schedule_run"), "schedule_run");
  EXPECT_EQ(diagnosticsOperationSource("handoff"), "other");
  EXPECT_EQ(diagnosticsOperationState("interrupted"), "interrupted");
  EXPECT_EQ(diagnosticsOperationState("paused"), "other");
  EXPECT_EQ(diagnosticsOperationOutcome("no_reply"), "no_reply");
  EXPECT_EQ(diagnosticsOperationOutcome(""), "unrecorded");
  EXPECT_EQ(diagnosticsEventKind("handoff_reply_sent"), "handoff_reply_sent");
  EXPECT_EQ(diagnosticsEventKind("zalo_reply"), "other");
}

TEST(DiagnosticsWords, AliasesAreTwelveHexDigitsOfTheKeyedDigest) {
  // Two keys and two names show that the alias depends on both, while the same pair gives the same
  // alias again.
  const std::string key1(32, 'a'), key2(32, 'b');
  const std::string a = diagnosticsAlias(key1, "zalo_batch:7");
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(diagnosticsAlias(key1, "zalo_batch:7"), a);
  EXPECT_NE(diagnosticsAlias(key2, "zalo_batch:7"), a);
  EXPECT_NE(diagnosticsAlias(key1, "zalo_batch:8"), a);
  // The SHA-256 of nothing at all, first six bytes.
  EXPECT_EQ(diagnosticsAlias("", ""), "e3b0c44298fc");
}

// The expected platform is chosen when the test is compiled; on other processors only the
// compiler's name is checked.
TEST(DiagnosticsWords, PlatformAndRunTime) {
#if defined(__x86_64__)
  EXPECT_EQ(diagnosticsPlatform(), "linux/amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(diagnosticsPlatform(), "linux/arm64");
#endif
  EXPECT_TRUE(diagnosticsRuntimeVersion().starts_with("g++ ") || diagnosticsRuntimeVersion().starts_with("clang "));
}

}  // namespace
}  // namespace tv::daemon
