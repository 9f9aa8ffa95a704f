// The prompt rules a live session puts around each prompt: full texts on
// every prompt or every n-th, smart numbered rules, and plans that count
// only once committed.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "session/prompt_rules.h"

namespace tv::session {
namespace {

// Sends prompts p1..pN through a reminder and returns what each became.
std::vector<std::string> runPrompts(PromptReminder& r, const std::vector<PromptInjection>& injs) {
  std::vector<std::string> out;
  for (size_t i = 0; i < injs.size(); ++i) {
    InjectionPlan p = r.plan(injs[i], "p" + std::to_string(i + 1));
    out.push_back(p.text);
    r.commit(p);
  }
  return out;
}

TEST(PromptReminder, SmartPeriod) {
  int n = 0;
  PromptReminder r([&] { return std::optional<std::string>(std::string("ID00") + char('A' + n++)); });
  PromptInjection inj{"P", "S", 3, true};
  std::vector<PromptInjection> injs(7, inj);
  std::vector<std::string> got = runPrompts(r, injs);
  std::string full1 = "---\nRule ID00A: P\n\np1\n\n---\nRule ID00B: S";
  EXPECT_EQ(got[0], full1);
  EXPECT_EQ(got[1], "(Follow Rule ID00A)\n\np2\n\n(Follow Rule ID00B)");
  EXPECT_EQ(got[2], "(Follow Rule ID00A)\n\np3\n\n(Follow Rule ID00B)");
  EXPECT_EQ(got[3], "---\nRule ID00A: P\n\np4\n\n---\nRule ID00B: S");
  EXPECT_EQ(got[4], "(Follow Rule ID00A)\n\np5\n\n(Follow Rule ID00B)");
  EXPECT_EQ(got[6], "---\nRule ID00A: P\n\np7\n\n---\nRule ID00B: S");

  // A changed prefix is sent in full at once, under a new id; the suffix
  // keeps its id but is introduced again.
  InjectionPlan p = r.plan(PromptInjection{"P2", "S", 3, true}, "q");
  EXPECT_EQ(p.text, "---\nRule ID00C: P2\n\nq\n\n---\nRule ID00B: S");
  r.commit(p);
  p = r.plan(PromptInjection{"P2", "S", 3, true}, "q2");
  EXPECT_EQ(p.text, "(Follow Rule ID00C)\n\nq2\n\n(Follow Rule ID00B)");
}

TEST(PromptReminder, NotSmartPeriod) {
  PromptReminder r;
  std::vector<PromptInjection> injs(4, PromptInjection{"P", "", 3, false});
  injs[1].prefix = "changed";  // waits for the next due full send
  injs[2].prefix = "changed";
  injs[3].prefix = "changed";
  EXPECT_EQ(runPrompts(r, injs), (std::vector<std::string>{"P\n\np1", "p2", "p3", "changed\n\np4"}));
}

TEST(PromptReminder, EveryPromptAndNothing) {
  PromptReminder r;
  for (int64_t every : {0, 1}) {
    std::vector<std::string> got = runPrompts(r, std::vector<PromptInjection>(3, PromptInjection{"A", "Z", every, true}));
    EXPECT_EQ(got, (std::vector<std::string>{"A\n\np1\n\nZ", "A\n\np2\n\nZ", "A\n\np3\n\nZ"}));
  }
  EXPECT_EQ(runPrompts(r, {PromptInjection{}}), (std::vector<std::string>{"p1"}));
}

TEST(PromptReminder, FailedSubmissionCountsNothing) {
  PromptReminder r;
  PromptInjection inj{"P", "", 3, true};
  InjectionPlan first = r.plan(inj, "x");  // never committed
  ASSERT_TRUE(first.full);
  InjectionPlan again = r.plan(inj, "x");
  EXPECT_TRUE(again.full);
  EXPECT_EQ(again.text, first.text);
  r.commit(again);
  EXPECT_FALSE(r.plan(inj, "y").full);
  EXPECT_TRUE(RE2::FullMatch(r.prefixRuleID(), "[A-Z0-9]{5}")) << r.prefixRuleID();
}

TEST(PromptReminder, IdsDifferAndFallBack) {
  PromptReminder same([] { return std::optional<std::string>("AAAAA"); });
  same.plan(PromptInjection{"P", "S", 2, true}, "x");
  EXPECT_EQ(same.prefixRuleID(), "AAAAA");
  EXPECT_EQ(same.suffixRuleID(), "RULE1");  // the random draw kept colliding
  PromptReminder broken([] { return std::optional<std::string>(); });
  broken.plan(PromptInjection{"P", "S", 2, true}, "x");
  EXPECT_EQ(broken.prefixRuleID(), "RULE1");
  EXPECT_EQ(broken.suffixRuleID(), "RULE2");
  broken.plan(PromptInjection{"P'", "S", 2, true}, "x");
  EXPECT_EQ(broken.prefixRuleID(), "RULE3");
}

// An edited rule's new id differs from the id it had, whatever the draw
// gives: a repeated draw is drawn again, and the fallback names skip it too.
TEST(PromptReminder, AnEditedRuleNeverKeepsItsPreviousID) {
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> draws;  // the last one repeats
    std::string first, edited;
  } cases[] = {
      {"the draw repeats the previous id once", {"AAAAA", "AAAAA", "BBBBB"}, "AAAAA", "BBBBB"},
      {"the draw always repeats it", {"AAAAA"}, "AAAAA", "RULE1"},
      {"the random source fails", {std::nullopt}, "RULE1", "RULE2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t next = 0;
    PromptReminder r([&] { return c.draws[std::min(next++, c.draws.size() - 1)]; });
    r.commit(r.plan(PromptInjection{"P", "", 2, true}, "x"));
    ASSERT_EQ(r.prefixRuleID(), c.first);
    InjectionPlan p = r.plan(PromptInjection{"P edited", "", 2, true}, "y");
    EXPECT_EQ(r.prefixRuleID(), c.edited);
    EXPECT_EQ(p.text, "---\nRule " + c.edited + ": P edited\n\ny");
  }
}

// Prompt by prompt: the injection in force, whether the prompt was
// delivered (committed), and the text planned for it. Rule ids are drawn
// in turn as ID00A, ID00B, ...
TEST(PromptReminder, PlansPromptByPrompt) {
  struct Step {
    PromptInjection inj;
    bool delivered;
    std::string want;
  };
  const PromptInjection smart2{"P", "", 2, true};
  const PromptInjection plain2{"P", "S", 2, false};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"no tuning", {{{}, true, "p1"}, {{"", "", 3, true}, true, "p2"}}},
      {"every 0 is every prompt", {{{"P", "", 0, false}, true, "P\n\np1"}, {{"P", "", 0, false}, true, "P\n\np2"}}},
      {"smart, every 2",
       {{smart2, true, "---\nRule ID00A: P\n\np1"},
        {smart2, true, "(Follow Rule ID00A)\n\np2"},
        {smart2, true, "---\nRule ID00A: P\n\np3"}}},
      {"plain, every 2", {{plain2, true, "P\n\np1\n\nS"}, {plain2, true, "p2"}, {plain2, true, "P\n\np3\n\nS"}}},
      {"an edited prefix is new and full at once",
       {{smart2, true, "---\nRule ID00A: P\n\np1"},
        {{"Q", "", 2, true}, true, "---\nRule ID00B: Q\n\np2"},
        {{"Q", "", 2, true}, true, "(Follow Rule ID00B)\n\np3"}}},
      {"a removed prefix leaves the prompt alone",
       {{smart2, true, "---\nRule ID00A: P\n\np1"}, {{"", "", 2, true}, true, "p2"}}},
      {"an undelivered prompt is planned again as if never tried",
       {{smart2, false, "---\nRule ID00A: P\n\np1"},
        {smart2, true, "---\nRule ID00A: P\n\np2"},
        {smart2, false, "(Follow Rule ID00A)\n\np3"},
        {smart2, true, "(Follow Rule ID00A)\n\np4"},
        {smart2, true, "---\nRule ID00A: P\n\np5"}}},
  };
  for (const auto& c : cases) {
    int n = 0;
    PromptReminder r([&] { return std::optional<std::string>(std::string("ID00") + char('A' + n++)); });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      InjectionPlan plan = r.plan(c.steps[i].inj, "p" + std::to_string(i + 1));
      EXPECT_EQ(plan.text, c.steps[i].want) << c.name << ", prompt " << i + 1;
      if (c.steps[i].delivered) r.commit(plan);
    }
  }
}

TEST(PromptReminder, WrapPromptParts) {
  struct Case {
    const char *prefix, *prompt, *suffix, *want;
  } cases[] = {
      {"", "p", "", "p"}, {"A", "p", "", "A\n\np"}, {"", "p", "Z", "p\n\nZ"}, {"A", "", "Z", "A\n\n\n\nZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapPromptParts(c.prefix, c.prompt, c.suffix), c.want) << c.want;
}

}  // namespace
}  // namespace tv::session
