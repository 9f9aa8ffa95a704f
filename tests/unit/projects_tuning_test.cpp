#include <gtest/gtest.h>
#include <re2/re2.h>

#include "projects/tuning.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace tv::projects {
namespace {

store::PromptTuning tuning(std::string prefix, bool pon, std::string suffix, bool son, int64_t every = 0,
                         bool smart = true) {
  return store::PromptTuning{std::move(prefix), pon, std::move(suffix), son, every, smart};
}

TEST(PromptTuning, Clean) {
  struct Case {
    int64_t in, want;
  } cases[] = {{-5, 0}, {0, 0}, {3, 3}, {100, 100}, {250, 100}};
  for (const auto& c : cases) EXPECT_EQ(cleanPromptTuning(tuning("", false, "", false, c.in)).remind_every, c.want);
  store::PromptTuning t = cleanPromptTuning(tuning("  keep rules \n", false, "\tend ", true, 2, false));
  EXPECT_EQ(t.prompt_prefix, "keep rules");
  EXPECT_FALSE(t.prompt_prefix_on);
  EXPECT_EQ(t.prompt_suffix, "end");
  EXPECT_TRUE(t.prompt_suffix_on);
  EXPECT_FALSE(t.smart_remind);
}

TEST(PromptTuning, WrapLayout) {
  struct Case {
    std::string prefix, suffix, prompt, want;
  } cases[] = {
      {"A", "Z", "p", "A\n\np\n\nZ"},
      {"P", "", "do it", "P\n\ndo it"},
      {"", "S", "do it", "do it\n\nS"},
      {"", "", "  raw \n", "  raw \n"},
      {"A", "Z", " keep  spaces \n", "A\n\n keep  spaces \n\n\nZ"},
  };
  for (const auto& c : cases) EXPECT_EQ((PromptInjection{c.prefix, c.suffix, 0, false}.wrap(c.prompt)), c.want);
}

TEST(PromptTuning, Choice) {
  store::Project project;
  project.tuning = tuning("proj prefix", true, "proj suffix", true, 3, true);
  store::Session own;
  own.tuning = tuning("", true, "ignored", false, 5, false);
  store::Session follows;
  follows.tuning = tuning("session text", false, "session suffix", false, 9, false);
  struct Case {
    std::optional<store::Session> session;
    std::optional<store::Project> project;
    PromptInjection want;
  } cases[] = {
      // A switch on makes the session's own tuning win, even when it is empty.
      {own, project, PromptInjection{"", "", 5, false}},
      {follows, project, PromptInjection{"proj prefix", "proj suffix", 3, true}},
      {std::nullopt, project, PromptInjection{"proj prefix", "proj suffix", 3, true}},
      {follows, std::nullopt, PromptInjection{}},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseInjection(c.session, c.project), c.want);
  project.tuning.prompt_prefix_on = false;
  EXPECT_EQ(chooseInjection(std::nullopt, project).prefix, "");
}

// Sends prompts p1..pN through a reminder and returns what each became.
std::vector<std::string> run(PromptReminder& r, const std::vector<PromptInjection>& injs) {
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
  std::vector<std::string> got = run(r, injs);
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
  EXPECT_EQ(run(r, injs), (std::vector<std::string>{"P\n\np1", "p2", "p3", "changed\n\np4"}));
}

TEST(PromptReminder, EveryPromptAndNothing) {
  PromptReminder r;
  for (int64_t every : {0, 1}) {
    std::vector<std::string> got = run(r, std::vector<PromptInjection>(3, PromptInjection{"A", "Z", every, true}));
    EXPECT_EQ(got, (std::vector<std::string>{"A\n\np1\n\nZ", "A\n\np2\n\nZ", "A\n\np3\n\nZ"}));
  }
  EXPECT_EQ(run(r, {PromptInjection{}}), (std::vector<std::string>{"p1"}));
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

}  // namespace
}  // namespace tv::projects
