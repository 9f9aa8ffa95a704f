// The pure parts of the project insights: the search excerpt, the metrics
// statistics, and the token counts read from Claude Code and Codex
// transcript bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/text.h"
#include "projects/insights.h"

namespace tv::projects::insights_test {
namespace {

using json = nlohmann::json;

TEST(ProjectSearchExcerpt, CutsAroundTheFirstOccurrenceByCharacters) {
  // Ten letters more than an excerpt keeps before a match, so the first 10 have to be dropped.
  const std::string before90 = std::string(100, 'a');
  // "needle" takes 6 of the 600 characters, which leaves room for 594 of these 700.
  const std::string long_tail(700, 'z');
  struct Case {
    std::string name, text, query, want;
  };
  const std::vector<Case> cases = {
      {"found near the start", "Khách hỏi GIÁ ship", "giá", "Khách hỏi GIÁ ship"},
      {"90 characters before", before90 + "needle", "NEEDLE", std::string(90, 'a') + "needle"},
      {"600 characters from the start of the excerpt", "needle" + long_tail, "needle",
       "needle" + std::string(594, 'z')},
      // 95 two-byte letters before: the excerpt keeps 90 of them whole.
      {"counted in characters, not bytes", [] {
         // Of these 95 letters the first 5 fall away and 90 stay before the match.
         std::string s;
         for (int i = 0; i < 95; ++i) s += "ệ";
         return s + "X";
       }(),
       "x",
       [] {
         std::string s;
         for (int i = 0; i < 90; ++i) s += "ệ";
         return s + "X";
       }()},
      {"Unicode case mapping on both sides", "ĐƠN HÀNG số 7", "đơn hàng", "ĐƠN HÀNG số 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The search ignores case, but the excerpt is cut from the original text: the query "giá"
    // finds and returns "GIÁ".
    EXPECT_EQ(searchExcerpt(c.text, c.query), c.want);
  }
}

TEST(ProjectSearchExcerpt, WithoutAnOccurrenceCutsTo900BytesOnACharacterBoundary) {
  std::string text = std::string(899, 'a') + "ế" + "tail";  // the 3-byte letter crosses byte 900
  // The letter takes bytes 900 to 902, so a cut at 900 would split it. The excerpt therefore ends
  // before it, at 899 bytes.
  EXPECT_EQ(searchExcerpt(text, "nothing"), std::string(899, 'a'));
  EXPECT_EQ(searchExcerpt("short", "nothing"), "short");
}

TEST(ProjectMetricStats, MeanMedianAndNearestRank95) {
  struct Case {
    std::vector<double> values;
    int64_t samples;
    double mean, p50, p95;
  };
  std::vector<double> twenty;
  // Filled from 20 down to 1, so the result is right only if the values get sorted.
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  // An even number of samples takes the mean of the middle two, as in (2 + 3) / 2 = 2.5. The 95th
  // percentile is the value at rank ceil(0.95 n): rank 19 of 20 gives 19, rank 4 of 4 gives 4, and
  // rank 3 of 3 gives 9.
  const std::vector<Case> cases = {
      {{4, 1, 3, 2}, 4, 2.5, 2.5, 4},
      {twenty, 20, 10.5, 10.5, 19},
      {{7}, 1, 7, 7, 7},
      {{1, 2, 9}, 3, 4, 2, 9},
  };
  for (const Case& c : cases) {
    MetricStats s = metricStats(c.values);
    EXPECT_EQ(s.samples, c.samples);
    EXPECT_DOUBLE_EQ(s.mean, c.mean);
    EXPECT_DOUBLE_EQ(s.p50, c.p50);
    EXPECT_DOUBLE_EQ(s.p95, c.p95);
  }
  EXPECT_EQ(metricStats({}).samples, 0);
}

// The total is passed in and not computed, so a test can tell a total that was read from one that
// was summed. The fixed 50 reasoning tokens should not show up in any expected count.
std::string codexLine(int64_t input, int64_t cached, int64_t output, int64_t total) {
  return json{{"timestamp", "2026-03-05T08:00:00Z"},
              {"type", "event_msg"},
              {"payload",
               {{"type", "token_count"},
                {"info",
                 {{"total_token_usage",
                   {{"input_tokens", input},
                    {"cached_input_tokens", cached},
                    {"output_tokens", output},
                    {"reasoning_output_tokens", 50},
                    {"total_tokens", total}}}}}}}}
             .dump() +
         "\n";
}

// These lines carry no total, so the expected totals below are the sums of the four counts.
std::string claudeLine(const std::string& id, int64_t in, int64_t out, int64_t cr, int64_t cw, bool side = false,
                       const std::string& type = "assistant") {
  return json{{"type", type},
              {"isSidechain", side},
              {"message",
               {{"id", id},
                {"usage",
                 {{"input_tokens", in},
                  {"output_tokens", out},
                  {"cache_read_input_tokens", cr},
                  {"cache_creation_input_tokens", cw}}}}}}
             .dump() +
         "\n";
}

void expectCounts(const UsageScan& s, ProjectTokenCounts want) {
  // Stops this helper before an empty optional is dereferenced. It returns only from the helper;
  // the calling test goes on.
  ASSERT_TRUE(s.tokens.has_value());
  EXPECT_EQ(s.tokens->input, want.input);
  EXPECT_EQ(s.tokens->output, want.output);
  EXPECT_EQ(s.tokens->cache_read, want.cache_read);
  EXPECT_EQ(s.tokens->cache_write, want.cache_write);
  EXPECT_EQ(s.tokens->total, want.total);
}

TEST(ProjectUsageScan, CodexTakesTheLastTokenCountWithCacheTakenOutOfInput) {
  const Ctx ctx = background();
  // Unmarked lines are never decoded: the broken one leaves the result whole.
  const std::string data = codexLine(10, 0, 1, 11) + "{not json at all\n" + codexLine(1000, 400, 200, 1200);
  UsageScan s = scanCodexUsage(data, ctx);
  // Only the last record counts, and the first is not added to it. Input is 1000 - 400 = 600, with
  // the 400 cached tokens reported as cache_read.
  expectCounts(s, {600, 200, 400, 0, 1200});
  EXPECT_FALSE(s.partial);

  struct Case {
    std::string name, data;
    bool partial;
    bool counted;
  };
  // partial and counted are separate results. Cached above input would give 100 - 200, a negative
  // count, so the record is refused and the scan marked partial. A null info is a complete record
  // of zeros. In the last case the marker text is only part of a message, and the payload type
  // decides.
  const std::vector<Case> cases = {
      {"cached above input", codexLine(100, 200, 1, 1), true, false},
      {"negative count", codexLine(-1, 0, 1, 1), true, false},
      {"marked line that does not decode", "{\"type\":\"token_count\", broken\n", true, false},
      {"no info counts as zeros",
       json{{"payload", {{"type", "token_count"}, {"info", nullptr}}}}.dump() + "\n", false, true},
      {"other payloads pass", json{{"payload", {{"type", "agent_message"}, {"message", "\"token_count\""}}}}.dump(),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageScan r = scanCodexUsage(c.data, ctx);
    EXPECT_EQ(r.partial, c.partial);
    EXPECT_EQ(r.tokens.has_value(), c.counted);
  }
}

TEST(ProjectUsageScan, ClaudeCountsEachMainChainMessageOnceWithItsLastUsage) {
  const Ctx ctx = background();
  const std::string data = claudeLine("msg_1", 5, 1, 0, 0) + claudeLine("msg_1", 5, 7, 0, 0) +
                           claudeLine("msg_1", 10, 20, 30, 40) +           // the message's last line counts
                           claudeLine("msg_side", 1000, 1000, 0, 0, true) +  // a side chain
                           claudeLine("msg_user", 1000, 0, 0, 0, false, "user") + claudeLine("msg_2", 1, 2, 3, 4);
  UsageScan s = scanClaudeUsage(data, ctx);
  // msg_1 gives its last usage 10, 20, 30, 40 and msg_2 adds 1, 2, 3, 4, which makes 11, 22, 33,
  // 44 and 110 in total. The 1000s on the side chain and user lines would stand out if they were
  // counted.
  expectCounts(s, {11, 22, 33, 44, 110});
  EXPECT_FALSE(s.partial);

  // A line without an id can't be checked for repeats, so it is left out and the scan marked
  // partial, while the next message still counts.
  UsageScan no_id = scanClaudeUsage(claudeLine("", 1, 1, 1, 1) + claudeLine("msg_3", 1, 1, 1, 1), ctx);
  expectCounts(no_id, {1, 1, 1, 1, 4});
  EXPECT_TRUE(no_id.partial);

  // A line over 2 MiB ends the read: what follows it is not counted.
  const std::string huge = "{\"pad\":\"" + std::string(kUsageLineMax + 10, 'x') + "\"}\n";
  UsageScan cut = scanClaudeUsage(claudeLine("msg_a", 1, 0, 0, 0) + huge + claudeLine("msg_b", 100, 0, 0, 0), ctx);
  // msg_a, read before the long line, keeps its count; the 100 of msg_b is missing.
  expectCounts(cut, {1, 0, 0, 0, 1});
  EXPECT_TRUE(cut.partial);

  // Without any usage the counts are unset, not zero, so a caller must check before reading them.
  EXPECT_FALSE(scanClaudeUsage("{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\n", ctx).tokens.has_value());
}

TEST(ProjectUsageScan, ClaudeStopsAt20000MessageIDs) {
  const Ctx ctx = background();
  // 20,001 short assistant lines, each with its own message id.
  std::string data;
  // The bound is inclusive, which makes one id more than the limit. Each message has one input
  // token, so the input count equals the number of messages taken.
  for (size_t i = 0; i <= kUsageMessageIDsMax; ++i)
    data += "{\"type\":\"assistant\",\"message\":{\"id\":\"m" + std::to_string(i) +
            "\",\"usage\":{\"input_tokens\":1}}}\n";
  UsageScan s = scanClaudeUsage(data, ctx);
  expectCounts(s, {20000, 0, 0, 0, 20000});
  EXPECT_TRUE(s.partial);
}

TEST(ProjectUsageScan, AnEndedContextGivesNoCounts) {
  auto [ctx, cancel] = withCancel(background());
  // Cancelled before the scan starts, so even a valid line yields no counts, and the result is
  // marked both cancelled and partial.
  cancel();
  UsageScan s = scanClaudeUsage(claudeLine("msg_1", 1, 1, 1, 1), ctx);
  EXPECT_TRUE(s.cancelled);
  EXPECT_TRUE(s.partial);
  EXPECT_FALSE(s.tokens.has_value());
}

TEST(ProjectConversationID, OnlyOnePlainFileNameElement) {
  // The accepted ids hold only hex digits and dashes. In the second loop the expected value is
  // false for every entry but "*", which passes as a single name element; separators, a colon, dot
  // names and the empty text are refused.
  for (std::string_view ok : {"5b0e7c44-1f2a-4d3b-8c9e-a1b2c3d4e5f6", "019a7f3e"}) EXPECT_TRUE(plainConversationID(ok));
  for (std::string_view bad : {"", ".", "..", "../x", "a/b", "a\\b", "c:x", "*"})
    EXPECT_EQ(plainConversationID(bad), std::string_view(bad) == "*") << bad;
}

}  // namespace
}  // namespace tv::projects::insights_test
