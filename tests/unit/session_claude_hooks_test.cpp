// What Claude Code's hooks are built on: the settings document given at
// launch, UUIDs in every textual form, the hook body reader and the
// constant-time capability check.
#include <gtest/gtest.h>

#include "http/handler.h"
#include "session/claude_hooks.h"
#include "session/hook_auth.h"
#include "session/launch_env.h"

namespace tv::session {
namespace {

std::string hookJSON(const std::string& url) {
  return R"([{"hooks":[{"type":"http","url":")" + url +
         R"(","timeout":5,"headers":{"Authorization":"Bearer $TELLVANE_STOP_HOOK_TOKEN"},)"
         R"("allowedEnvVars":["TELLVANE_STOP_HOOK_TOKEN"]}]}])";
}

std::string settingsFor(const std::string& base, const std::string& seg) {
  const std::string u = base + "/hooks/claude/";
  return R"({"hooks":{"PostCompact":)" + hookJSON(u + "postcompact/" + seg) + R"(,"PreCompact":)" +
         hookJSON(u + "precompact/" + seg) + R"(,"PreToolUse":)" + hookJSON(u + "pretool/" + seg) +
         R"(,"SessionStart":)" + hookJSON(u + "sessionstart/" + seg) + R"(,"Stop":)" + hookJSON(u + "stop/" + seg) +
         R"(,"UserPromptSubmit":)" + hookJSON(u + "prompt/" + seg) + "}}";
}

TEST(ClaudeHookSettings, ByteExactForPortAndSession) {
  struct Case {
    const char* sid;
    const char* segment;
  } cases[] = {
      {"1234", "1234"},
      {"a b/c?d;e,f%", "a%20b%2Fc%3Fd%3Be%2Cf%25"},
      {"x$&+:=@-_.~", "x$\\u0026+:=@-_.~"},  // kept, and "&" written as JSON writes it for HTML
      {"é\"", "%C3%A9%22"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(claudeHookSettingsJSON("http://127.0.0.1:8770", c.sid), settingsFor("http://127.0.0.1:8770", c.segment))
        << c.sid;
  // The stop hook of session 1234 on port 8770, as the agent reads it.
  EXPECT_NE(claudeHookSettingsJSON("http://127.0.0.1:8770", "1234").find(R"("url":"http://127.0.0.1:8770/hooks/claude/stop/1234")"),
            std::string::npos);
}

TEST(ParseUUID, EveryTextualForm) {
  const std::string canon = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {canon, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"0F8FAD5BD9CB469FA16570867728950E", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"abc", false},
      {"", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},     // one digit short
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},   // one too many
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},    // hyphen misplaced
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},    // not hex
      {"{0f8fad5bd9cb469fa16570867728950e}", false},      // braces hold the hyphenated form only
      {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", false},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
  };
  for (const auto& c : cases) {
    auto got = parseUUID(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok && got) {
      EXPECT_EQ(*got, canon) << c.in;
    }
  }
  // A drawn id is its own canonical form.
  auto drawn = newUUID();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(parseUUID(*drawn), *drawn);
}

TEST(ClaudeHookEvent, ReadsOneObjectAndIgnoresTheRest) {
  const std::string bad = "invalid Stop hook payload";
  struct Case {
    std::string body;
    std::string want_error;  // empty: accepted
    ClaudeHookEvent want;
  } cases[] = {
      {R"({"session_id":"s","hook_event_name":"Stop","prompt_id":"p","prompt":"hi","trigger":"t","source":"o"})",
       "",
       {"s", "Stop", "p", "hi", "t", "o"}},
      {R"({"hook_event_name":"Stop","cwd":"/x","stop_hook_active":false,"extra":{"deep":[1,2]}})", "",
       {"", "Stop", "", "", "", ""}},
      {R"({"prompt_id":null})", "", {}},
      {"  {}  \n", "", {}},
      {R"({"a":1}{"b":2})", bad, {}},
      {R"({"a":1} x)", bad, {}},
      {R"({"prompt_id":5})", bad, {}},
      {R"({"prompt":["x"]})", bad, {}},
      {R"(["Stop"])", bad, {}},
      {R"("Stop")", bad, {}},
      {R"({"a":)", bad, {}},
      {"", bad, {}},
      {"{\"prompt\":\"\xff\"}", bad, {}},
      {R"({"prompt":")" + std::string(kHookBodyLimit - 13, 'x') + R"("})", "", {"", "", "", std::string(kHookBodyLimit - 13, 'x'), "", ""}},
      {R"({"prompt":")" + std::string(kHookBodyLimit - 12, 'x') + R"("})", bad, {}},
  };
  for (const auto& c : cases) {
    auto got = parseClaudeHookEvent(c.body, "Stop");
    const std::string label = c.body.substr(0, 60);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.want_error) << label;
      ASSERT_NE(got.error().as<http::Status>(), nullptr) << label;
      EXPECT_EQ(got.error().as<http::Status>()->code, 400) << label;
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().message();
    EXPECT_EQ(got->session_id, c.want.session_id) << label;
    EXPECT_EQ(got->hook_event_name, c.want.hook_event_name) << label;
    EXPECT_EQ(got->prompt_id, c.want.prompt_id) << label;
    EXPECT_EQ(got->prompt, c.want.prompt) << label;
    EXPECT_EQ(got->trigger, c.want.trigger) << label;
    EXPECT_EQ(got->source, c.want.source) << label;
  }
}

// Claude Code counts a context's length as JavaScript does: in UTF-16 code
// units, so a character past the Basic Multilingual Plane counts two.
TEST(ClaudePromptContext, LengthInUTF16UnitsAndOnlyThePartsThere) {
  const struct {
    const char* text;
    size_t units;
  } lengths[] = {{"", 0}, {"abc", 3}, {"ệ", 1}, {"tiếng Việt", 10}, {"😀", 2}, {"a😀ệ", 4}};
  for (const auto& c : lengths) EXPECT_EQ(utf16Length(c.text), c.units) << c.text;

  const std::string lead = claudePromptContext("", "");
  EXPECT_EQ(lead.find("[TRƯỚC"), std::string::npos);
  EXPECT_EQ(claudePromptContext("A", ""), lead + "\n\n[TRƯỚC prompt của người dùng]\nA");
  EXPECT_EQ(claudePromptContext("", "B"), lead + "\n\n[SAU prompt của người dùng]\nB");
  EXPECT_EQ(claudePromptContext("A", "B"),
            lead + "\n\n[TRƯỚC prompt của người dùng]\nA\n\n[SAU prompt của người dùng]\nB");
}

// The rules a Claude Code session can be given whole: the context of a new
// session's first prompt, the longest they ever make, within the limit.
TEST(ClaudeRulesFit, TheFirstPromptsContextAgainstTheLimit) {
  const size_t around = utf16Length(claudePromptContext("x", "y")) - 2;
  const size_t room = kAdditionalContextLimit - around;  // for prefix and suffix together
  auto astral = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "😀";
    return s;
  };
  const struct {
    const char* name;
    PromptInjection inj;
    size_t len;  // 0: no rules
  } cases[] = {
      {"none", {}, 0},
      {"prefix alone, just within",
       {std::string(kAdditionalContextLimit - utf16Length(claudePromptContext("x", "")) + 1, 'p'), "", 0, false},
       kAdditionalContextLimit},
      {"both, just within", {std::string(room / 2, 'p'), std::string(room - room / 2, 's'), 0, false},
       kAdditionalContextLimit},
      {"both, one over", {std::string(room / 2, 'p'), std::string(room - room / 2 + 1, 's'), 0, false},
       kAdditionalContextLimit + 1},
      // Reminders every 3 prompts, smart: the first names each rule.
      {"smart names each rule", {std::string(room / 2, 'p'), std::string(room - room / 2, 's'), 3, true},
       kAdditionalContextLimit + 2 * std::string("---\nRule RULE1: ").size()},
      // Plain reminders every 3 prompts send the texts as they are.
      {"plain reminders", {std::string(room / 2, 'p'), std::string(room - room / 2, 's'), 3, false},
       kAdditionalContextLimit},
      {"past the plane counts two", {std::string(room - 2, 'p'), astral(1), 0, false}, kAdditionalContextLimit},
      {"and two of them pass", {std::string(room - 2, 'p'), astral(2), 0, false}, kAdditionalContextLimit + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claudeRulesContextLength(c.inj), c.len);
    Error e = checkClaudeRulesFit(c.inj);
    EXPECT_EQ(e.ok(), c.len <= kAdditionalContextLimit) << e.message();
    // What the route refuses to store, a prompt typed by hand goes without.
    EXPECT_EQ(handTypedRulesLeftOut(c.inj, false).parts.empty(), e.ok());
    if (e.ok()) continue;
    ASSERT_TRUE(e.as<http::Status>());
    EXPECT_EQ(e.as<http::Status>()->code, 400);
    EXPECT_NE(e.message().find(fmt::format("là {} ký tự (đơn vị UTF-16), quá trần 10000", c.len)), std::string::npos)
        << e.message();
  }
}

// The session row's account of rules too long to go with a prompt typed by
// hand: the parts there, whose they are, their length and what to cut.
TEST(ClaudeRulesLeftOut, NamesThePartsWhoseAndHowMuchToCut) {
  const std::string over(kAdditionalContextLimit, 'x');
  const struct {
    const char* name;
    PromptInjection inj;
    bool project;
    std::vector<std::string> parts;
    const char* says;
  } cases[] = {
      {"within", {"p", "s", 0, false}, false, {}, ""},
      {"the session's prefix", {over, "", 0, false}, false, {"prefix"}, "không kèm prefix của phiên: "},
      {"the project's suffix", {"", over, 0, false}, true, {"suffix"}, "không kèm suffix của dự án: "},
      {"both", {over, "s", 0, false}, false, {"prefix", "suffix"}, "không kèm prefix và suffix của phiên: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RulesLeftOut left = handTypedRulesLeftOut(c.inj, c.project);
    EXPECT_EQ(left.parts, c.parts);
    if (c.parts.empty()) {
      EXPECT_EQ(left.note, "");
      continue;
    }
    const size_t len = claudeRulesContextLength(c.inj);
    EXPECT_NE(left.note.find(c.says), std::string::npos) << left.note;
    EXPECT_NE(left.note.find(fmt::format("là {} ký tự (đơn vị UTF-16), quá trần 10000 ký tự", len)), std::string::npos)
        << left.note;
    EXPECT_NE(left.note.find(fmt::format("bớt ít nhất {} ký tự", len - kAdditionalContextLimit)), std::string::npos)
        << left.note;
  }
}

TEST(HookCapability, MatchesOnlyTheWholeValue) {
  const std::string cap(64, 'a');
  struct Case {
    std::string capability, presented;
    bool want;
  } cases[] = {
      {cap, cap, true},
      {cap, cap + "a", false},
      {cap, cap.substr(1), false},
      {cap, std::string(63, 'a') + "b", false},
      {cap, "", false},
      {"", "", false},  // a session without a capability opens nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(hookCapabilityMatches(c.capability, c.presented), c.want) << c.presented.size();
}

}  // namespace
}  // namespace tv::session
