// The usage readers over files written the way the agents write them:
// Claude Code's cached figures in its configuration file, Codex's token
// events in a rollout, and the newest rollout of an account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "ipc/codec.h"
#include "session/agent_usage.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::session {
namespace {

using usage_json = nlohmann::ordered_json;

// Each case writes a configuration file and compares the whole encoded reply, so a field that
// should be left out fails the test just as a wrong value does.
TEST(ClaudeUsageFile, LimitsListWinsWindowsFallBackTypesAreChecked) {
  struct Case {
    std::string name, file;
    std::string want;  // the reply's JSON; "" when the file must not decode
  };
  // In the first case the list says 37 and the five-hour window 10, and the reply has 37. An empty
  // list counts as no list, and the windows then come out five-hour first whatever their order in
  // the file. A missing cache is a valid reply with a note, while a wrong type, such as 37.5 for
  // an integer percent, is an error and is not rounded.
  const std::vector<Case> cases = {
      {"the limits list wins over the windows",
       R"({"numStartups":3,"cachedUsageUtilization":{"fetchedAtMs":1735689600000,"utilization":{
          "five_hour":{"utilization":10,"resets_at":"2025-01-01T05:00:00Z"},
          "limits":[{"kind":"session","percent":37,"severity":"warning","resets_at":"2025-01-01T05:00:00Z",
                     "scope":{"model":{"display_name":"Opus"}}},
                    {"kind":"weekly_all","percent":5,"scope":{}}]}}})",
       R"({"agent":"claude-code","has_data":true,"fetched_at_ms":1735689600000,"limits":[{"kind":"session","percent":37,"severity":"warning","resets_at":"2025-01-01T05:00:00Z","scope":"Opus"},{"kind":"weekly_all","percent":5}]})"},
      {"the five-hour and seven-day windows when there is no list",
       R"({"cachedUsageUtilization":{"fetchedAtMs":5,"utilization":{
          "seven_day":{"utilization":60,"resets_at":"2025-01-08T00:00:00Z"},
          "five_hour":{"utilization":12},"limits":[]}}})",
       R"({"agent":"claude-code","has_data":true,"fetched_at_ms":5,"limits":[{"kind":"session","percent":12},{"kind":"weekly_all","percent":60,"resets_at":"2025-01-08T00:00:00Z"}]})"},
      {"no cache yet", R"({"userID":"x","projects":{}})",
       R"({"agent":"claude-code","has_data":false,"note":"Claude Code chưa ghi số hạn mức nào vào cache. Chạy một lượt chat rồi mở lại."})"},
      {"a cache without windows", R"({"cachedUsageUtilization":{"fetchedAtMs":9,"utilization":{}}})",
       R"({"agent":"claude-code","has_data":false,"fetched_at_ms":9,"note":"Claude Code chưa ghi số hạn mức nào vào cache. Chạy một lượt chat rồi mở lại."})"},
      {"a fraction for the integer percent",
       R"({"cachedUsageUtilization":{"utilization":{"limits":[{"kind":"session","percent":37.5}]}}})", ""},
      {"a fraction for a window's utilization",
       R"({"cachedUsageUtilization":{"utilization":{"five_hour":{"utilization":0.5}}}})", ""},
      {"a text where an object is declared", R"({"cachedUsageUtilization":"soon"})", ""},
      {"no JSON at all", "{not json", ""},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.join("claude.json");
    test::writeFile(path, c.file);
    auto u = readClaudeUsage(path);
    // An undecodable file must give an error that names the path. Only the start is compared,
    // because the rest is the decoder's own wording.
    if (c.want.empty()) {
      ASSERT_FALSE(u.has_value());
      EXPECT_TRUE(u.error().message().starts_with("giải mã " + path + ": ")) << u.error().message();
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(ipc::encode(*u), c.want);
  }
  // A file that cannot be read has another prefix than one that cannot be decoded, so the two
  // failures stay distinguishable in the message.
  auto missing = readClaudeUsage(dir.join("absent.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("đọc " + dir.join("absent.json"))) << missing.error().message();
}

TEST(ClaudeUsageFile, EveryReadSeesTheFileAsItIsNow) {
  test::TempDir dir;
  const std::string path = dir.join(".claude.json");
  test::writeFile(path, R"({"cachedUsageUtilization":{"utilization":{"five_hour":{"utilization":1}}}})");
  auto first = readClaudeUsage(path);
  ASSERT_TRUE(first.has_value());
  // The new content has the same length as the old and follows at once, so neither the size nor a
  // modification time in whole seconds would reveal the change. A reader that kept its first
  // result would return 1 here.
  test::writeFile(path, R"({"cachedUsageUtilization":{"utilization":{"five_hour":{"utilization":2}}}})");
  auto second = readClaudeUsage(path);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->limits.size(), 1u);
  EXPECT_EQ(second->limits[0].percent, 2);
}

// A token event as Codex writes it into a rollout.
std::string tokenEvent(const std::string& ts, const usage_json& rate, const usage_json& info = nullptr) {
  // A call without info writes "info":null, not a missing key. The event comes back as a single
  // line without a line end; callers add the one they want to test.
  usage_json payload = {{"type", "token_count"}};
  payload["info"] = info;
  payload["rate_limits"] = rate;
  return usage_json{{"timestamp", ts}, {"type", "event_msg"}, {"payload", payload}}.dump();
}

TEST(CodexUsageRollout, TheLastTokenEventWins) {
  // The five totals differ from each other and from the last turn's 700, so a mixed-up field shows
  // in the reply.
  const usage_json info = {{"total_token_usage",
                      {{"input_tokens", 1200}, {"cached_input_tokens", 200}, {"output_tokens", 300},
                       {"reasoning_output_tokens", 40}, {"total_tokens", 1500}}},
                     {"last_token_usage", {{"total_tokens", 700}}},
                     {"model_context_window", 272000}};
  const usage_json both = {{"plan_type", "plus"},
                     {"credits", {{"balance", "12.50"}}},
                     {"primary", {{"used_percent", 10.0}, {"window_minutes", 300}, {"resets_at", 1735700000}}},
                     {"secondary", {{"used_percent", 3.0}, {"window_minutes", 10080}, {"resets_at", 1736200000}}}};
  // Differs from the event above in plan, lacks the credits and the secondary window, and has a
  // reset time of 0, so anything carried over from an earlier event becomes visible.
  const usage_json primaryOnly = {{"plan_type", "pro"},
                            {"primary", {{"used_percent", 42.5}, {"window_minutes", 300}, {"resets_at", 0}}}};
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string want;  // "" when nothing is found
  };
  // Times are converted in both directions: 00:00:01.250Z becomes 1735689601250 ms, and reset
  // 1735700000, which is 10400 seconds after midnight, becomes 02:53:20Z. In the second case the
  // later event replaces the earlier one whole: its null info gives zero tokens, and the credits
  // and context window disappear. In the third, the words token_count inside a chat message, a
  // text for a number, an unreadable timestamp and a cut-off line all leave the first event
  // standing.
  const std::vector<Case> cases = {
      {"one event with both windows",
       {R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"x"}})",
        tokenEvent("2025-01-01T00:00:01.250Z", both, info)},
       R"({"agent":"codex","has_data":true,"fetched_at_ms":1735689601250,"limits":[{"kind":"session","percent":10,"resets_at":"2025-01-01T02:53:20Z"},{"kind":"weekly_all","percent":3,"resets_at":"2025-01-06T21:46:40Z"}],"tokens":{"input":1200,"cached":200,"output":300,"reasoning":40,"total":1500},"last_total":700,"context_window":272000,"credits":"12.50","plan_type":"plus"})"},
      {"a later event without a secondary window drops it; 42.5 rounds up; resets_at 0 left out",
       {tokenEvent("2025-01-01T00:00:01Z", both, info), tokenEvent("2025-01-01T00:00:02Z", primaryOnly)},
       R"({"agent":"codex","has_data":true,"fetched_at_ms":1735689602000,"limits":[{"kind":"session","percent":43}],"tokens":{"input":0,"cached":0,"output":0,"reasoning":0,"total":0},"plan_type":"pro"})"},
      {"lines that are no token event, or do not decode, change nothing",
       {tokenEvent("2025-01-01T00:00:01Z", primaryOnly),
        R"({"timestamp":"2025-01-01T00:00:03Z","type":"event_msg","payload":{"type":"agent_message","message":"about \"token_count\""}})",
        R"({"timestamp":"2025-01-01T00:00:04Z","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":"a lot"}}}})",
        R"({"timestamp":"yesterday","payload":{"type":"token_count"}})", "{\"token_count\": trunc"},
       R"({"agent":"codex","has_data":true,"fetched_at_ms":1735689601000,"limits":[{"kind":"session","percent":43}],"tokens":{"input":0,"cached":0,"output":0,"reasoning":0,"total":0},"plan_type":"pro"})"},
      {"no token event at all",
       {R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})"}, ""},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const auto& l : c.lines) text += l + "\n";
    const std::string path = dir.join("rollout.jsonl");
    test::writeFile(path, text);
    auto u = readCodexUsage(path);
    // A rollout without a usable event gives no value at all, unlike the Claude reader, which
    // answers with has_data false and a note.
    if (c.want.empty()) {
      EXPECT_FALSE(u.has_value());
      continue;
    }
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(ipc::encode(*u), c.want);
  }
  // A missing file and an empty path end the same way as a rollout without events.
  EXPECT_FALSE(readCodexUsage(dir.join("absent.jsonl")).has_value());
  EXPECT_FALSE(readCodexUsage("").has_value());
}

TEST(CodexUsageRollout, LinesWithCarriageReturnsLastLineAndTheLineLimit) {
  test::TempDir dir;
  const usage_json rate = {{"primary", {{"used_percent", 1.0}}}};
  // The two rates differ only in the percent, so the 1 or 2 read back tells which event was the
  // last one taken.
  const usage_json later = {{"primary", {{"used_percent", 2.0}}}};
  const std::string path = dir.join("r.jsonl");
  // CR LF line ends, and a last line without its line feed.
  test::writeFile(path, tokenEvent("2025-01-01T00:00:01Z", rate) + "\r\n" + tokenEvent("2025-01-01T00:00:02Z", later));
  // The first line still has its carriage return once it is split at the line feed. Getting 2
  // shows that the unterminated last line is taken as well, as it may be the newest event.
  auto u = readCodexUsage(path);
  ASSERT_TRUE(u.has_value());
  ASSERT_EQ(u->usage.limits.size(), 1u);
  EXPECT_EQ(u->usage.limits[0].percent, 2);

  // A line past 8 MiB ends the reading: what came before it counts, what
  // comes after it is not read.
  std::string big = tokenEvent("2025-01-01T00:00:01Z", rate) + "\n";
  // Sixteen bytes over the limit. The filler is no JSON, but it is the length that matters: a
  // short undecodable line would only be skipped.
  big += std::string(kMaxUsageLine + 16, 'x') + "\n";
  big += tokenEvent("2025-01-01T00:00:02Z", later) + "\n";
  test::writeFile(path, big);
  u = readCodexUsage(path);
  ASSERT_TRUE(u.has_value());
  // If the long line were skipped and reading went on, the later event would give 2.
  EXPECT_EQ(u->usage.limits[0].percent, 1);

  // A long line is read whole across several buffer fills.
  std::string padded = tokenEvent("2025-01-01T00:00:05Z", later);
  // Inserted right after the opening brace, so the line stays a valid object with pad as its first
  // key. The filler is 5 MiB / 4 = 1310720 bytes, well under the 8 MiB limit, and it pushes the
  // fields that matter to the end of the line.
  padded.insert(1, "\"pad\":\"" + std::string((5u << 20) / 4, 'p') + "\",");
  test::writeFile(path, tokenEvent("2025-01-01T00:00:01Z", rate) + "\n" + padded + "\n");
  u = readCodexUsage(path);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->usage.limits[0].percent, 2);
  // The time 00:00:05 belongs to the padded event, so its timestamp was decoded along with the
  // percent.
  EXPECT_EQ(u->usage.fetched_at_ms, 1735689605000);
}

// Checks the conversion of a single window directly, without a rollout file around it.
TEST(CodexUsageRollout, WindowRoundsHalfUpAndShowsResetsInUTC) {
  struct Case {
    double used;
    int64_t resets;
    int64_t want_percent;
    std::string want_resets;
  };
  // 42.5 gives 43 and 0.5 gives 1, where rounding half to even would give 42 and 0; 99.49 stays at
  // 99, so a window does not look used up early. A reset time of 0 or below means none and gives
  // an empty text, while 1 is already a real time.
  const std::vector<Case> cases = {
      {42.5, 0, 43, ""},  {42.4, -5, 42, ""}, {0.5, 1, 1, "1970-01-01T00:00:01Z"},
      {99.49, 1735689600, 99, "2025-01-01T00:00:00Z"}, {100, 0, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    // The window is 300 minutes long, yet the kind stays weekly_all: it is taken from the argument
    // and not worked out from the length.
    UsageLimit l = codexWindowToLimit("weekly_all", {c.used, 300, c.resets});
    EXPECT_EQ(l.kind, "weekly_all");
    EXPECT_EQ(l.percent, c.want_percent);
    EXPECT_EQ(l.resets_at, c.want_resets);
    // A Codex window has neither of these, so they stay empty, and the encoded replies above leave
    // them out.
    EXPECT_EQ(l.severity, "");
    EXPECT_EQ(l.scope, "");
  }
}

TEST(CodexUsageRollout, AccountFiguresComeFromTheNewestRolloutWithoutItsTokens) {
  test::TempDir dir;
  const std::string root = dir.join("sessions");
  // Old and new refer to the modification times set below, not to the dates in the file names:
  // new_rate goes into the file dated the first of January.
  const usage_json old_rate = {{"plan_type", "plus"}, {"primary", {{"used_percent", 5.0}}}};
  const usage_json new_rate = {{"plan_type", "pro"}, {"credits", {{"balance", "3"}}}, {"primary", {{"used_percent", 77.0}}}};
  // Present in both rollouts, so the missing token figures in the account reply are a choice of
  // codexAccountUsage and not a gap in the data.
  const usage_json info = {{"total_token_usage", {{"total_tokens", 9}}}, {"last_token_usage", {{"total_tokens", 4}}}};
  const std::string a = root + "/2025/01/01/rollout-2025-01-01T00-00-00-aaaa.jsonl";
  const std::string b = root + "/2025/01/02/rollout-2025-01-02T00-00-00-bbbb.jsonl";
  test::writeFile(a, tokenEvent("2025-01-01T00:00:00Z", new_rate, info) + "\n");
  test::writeFile(b, tokenEvent("2025-01-02T00:00:00Z", old_rate, info) + "\n");
  // Neither an empty rollout nor a file of another name counts, however new.
  test::writeFile(root + "/2025/01/03/rollout-2025-01-03T00-00-00-cccc.jsonl", "");
  test::writeFile(root + "/2025/01/03/notes.jsonl", tokenEvent("2025-01-03T00:00:00Z", old_rate) + "\n");
  test::writeFile(root + "/2025/rollout-shallow.jsonl", tokenEvent("2025-01-03T00:00:00Z", old_rate) + "\n");
  // Sets access and modification time in whole seconds. The assertion leaves only this lambda when
  // it fails; the test itself goes on.
  auto touch = [](const std::string& p, time_t t) {
    struct utimbuf times {t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
  };
  // The file with the earlier date in its name gets the later modification time, so a choice by
  // name alone would pick b.
  touch(a, 2000000000);
  touch(b, 1900000000);
  EXPECT_EQ(newestCodexRollout(root), a);
  // The reply has the limit, credits and plan of a, but neither its 9 total tokens nor the 4 of
  // the last turn, as those belong to one chat and not to the account. The fetch time is the
  // event's own timestamp, not the modification time set above.
  auto u = codexAccountUsage(root);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(ipc::encode(*u),
            R"({"agent":"codex","has_data":true,"fetched_at_ms":1735689600000,"limits":[{"kind":"session","percent":77}],"credits":"3","plan_type":"pro"})");
  // On equal times the first in name order.
  touch(b, 2000000000);
  EXPECT_EQ(newestCodexRollout(root), a);
  // A root that does not exist is no failure of its own: the search returns an empty path, and the
  // account reader gives no value.
  EXPECT_EQ(newestCodexRollout(dir.join("nowhere")), "");
  EXPECT_FALSE(codexAccountUsage(dir.join("nowhere")).has_value());
}

}  // namespace
}  // namespace tv::session
