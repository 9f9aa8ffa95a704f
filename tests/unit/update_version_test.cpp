/*
 * Checks how version texts are read and ordered. The tables feed one text at a time to parse, or a
 * pair to Compare, and hold the result against the fields, the sign or the exact Vietnamese
 * message expected. Compare reads its texts by the same grammar, so the refusals pinned for parse
 * come back inside its own errors. SCOPED_TRACE puts the row at hand into a failure report.
 */
#include <gtest/gtest.h>

#include "support/assert_ok.h"
#include "update/version.h"

namespace tv::update {
namespace {

struct Readable {
  const char* text;
  Version want;
};

// Missing numbers become 0, outer blanks and leading zeros vanish, and text after + is dropped.
// The first - opens the pre-release, so "1.0.0-rc-1.2" splits into "rc-1" and "2". INT64_MAX is
// still read.
TEST(UpdateVersion, ReadsTheGrammar) {
  const Readable cases[] = {
      {"v1.2.3", {1, 2, 3, {}}},
      {"1.2.3", {1, 2, 3, {}}},
      {"1.2", {1, 2, 0, {}}},
      {"1", {1, 0, 0, {}}},
      {"1.2.0+build.7", {1, 2, 0, {}}},
      {"  1.2.3\t", {1, 2, 3, {}}},
      {"1.02.3", {1, 2, 3, {}}},
      {"007", {7, 0, 0, {}}},
      {"1.0.0-rc-1.2", {1, 0, 0, {"rc-1", "2"}}},
      {"1.0.0-alpha+exp.sha", {1, 0, 0, {"alpha"}}},
      {"9223372036854775807", {INT64_MAX, 0, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_OK(v);
    EXPECT_EQ(v->major, c.want.major);
    EXPECT_EQ(v->minor, c.want.minor);
    EXPECT_EQ(v->patch, c.want.patch);
    EXPECT_EQ(v->pre, c.want.pre);
  }
}

// In "-1" the dash is taken as the pre-release mark, which leaves an empty number, hence the
// quoted "". The build part goes before the pre-release is checked, so "1.2.3-+build" counts as
// empty after the dash.
TEST(UpdateVersion, RefusesWithTheGrammarsMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "rỗng"},
      {"   ", "rỗng"},
      {"v", "chỉ có tiền tố v"},
      {"V1.2.3", "đoạn số \"V1\" không phải số nguyên không âm"},
      {"1.x", "đoạn số \"x\" không phải số nguyên không âm"},
      {"1..2", "đoạn số \"\" không phải số nguyên không âm"},
      {"-1", "đoạn số \"\" không phải số nguyên không âm"},
      {"9223372036854775808", "đoạn số \"9223372036854775808\" không phải số nguyên không âm"},
      {"1.2.3.4", "có 4 đoạn số, tối đa 3"},
      {"1.2.3-", "pre-release rỗng sau dấu -"},
      {"1.2.3-+build", "pre-release rỗng sau dấu -"},
      {"1.2.3-a..b", "pre-release có đoạn rỗng"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), message);
  }
}

TEST(UpdateVersion, OrdersReleasesAndPreReleases) {
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  // The wanted sign comes from the two indexes, so the list must stay strictly ascending; an equal
  // pair at different places would fail. All 121 ordered pairs run, which also covers swapped
  // arguments and a text against itself.
  const size_t n = std::size(ascending);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      auto c = Compare(ascending[i], ascending[j]);
      ASSERT_OK(c);
      EXPECT_EQ(*c, i < j ? -1 : (i > j ? 1 : 0));
    }
}

TEST(UpdateVersion, ComparesAsTheRulesSay) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numeric pre-release parts rank below words, and words compare by byte, so "Beta" precedes
  // "alpha". "-3" sorts below "2", which it would not if it ranked as a word. Twenty nines exceed
  // int64 and must still land above "5" and below "a".
  const Case cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"1.2", "1.2.0", 0},
      {"1.2", "1.2.0+build.7", 0},
      {"1.02.3", "1.2.3", 0},
      {"1.0.0-10", "1.0.0-2", 1},
      {"1.0.0-a", "1.0.0-10", 1},
      {"1.0.0-Beta", "1.0.0-alpha", -1},
      {"1.0.0-rc.-3", "1.0.0-rc.2", -1},
      {"1.0.0-99999999999999999999", "1.0.0-a", -1},
      {"1.0.0-99999999999999999999", "1.0.0-5", 1},
      {"v0.21.35", "0.21.36", -1},
      {"v0.21.35", "0.21.35", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto r = Compare(c.a, c.b);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
  // A word that is a prefix of another sorts first, and leading zeros do not make two numbers
  // differ.
  EXPECT_EQ(cmpPreID("alpha", "alphabet"), -1);
  EXPECT_EQ(cmpPreID("007", "7"), 0);
}

TEST(UpdateVersion, CompareNamesTheFirstUnreadableText) {
  // Both texts are unreadable here; the message must quote the first one, not report the empty
  // second.
  auto both = Compare("1.x", "");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "phiên bản \"1.x\": đoạn số \"x\" không phải số nguyên không âm");
  auto second = Compare("1.0.0", "v");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "phiên bản \"v\": chỉ có tiền tố v");
}

}  // namespace
}  // namespace tv::update
