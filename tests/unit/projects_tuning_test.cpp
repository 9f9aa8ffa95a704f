/*
 * Checks the text put around a prompt in three steps: cleaning the stored tuning, choosing between
 * the session's and the project's, and wrapping the prompt with the chosen prefix and suffix. A
 * text and its on switch are stored apart, so a text can be kept while it is off.
 */
#include <gtest/gtest.h>

#include "projects/tuning.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace tv::projects {
namespace {

// pon and son are the on switches of the prefix and the suffix.
store::PromptTuning tuning(std::string prefix, bool pon, std::string suffix, bool son, int64_t every = 0,
                         bool smart = true) {
  return store::PromptTuning{std::move(prefix), pon, std::move(suffix), son, every, smart};
}

TEST(PromptTuning, Clean) {
  struct Case {
    int64_t in, want;
  } cases[] = {{-5, 0}, {0, 0}, {3, 3}, {100, 100}, {250, 100}};
  // The reminder interval is held within 0 to 100: -5 becomes 0 and 250 becomes 100.
  for (const auto& c : cases) EXPECT_EQ(cleanPromptTuning(tuning("", false, "", false, c.in)).remind_every, c.want);
  // The prefix is trimmed although it is switched off, and the switches pass through unchanged.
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
  // One blank line separates each part that is present, and the prompt itself is not trimmed. In
  // the last row its own newline is followed by the two of the separator, which makes three. The
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  for (const auto& c : cases) EXPECT_EQ((PromptInjection{c.prefix, c.suffix, 0, false}.wrap(c.prompt)), c.want);
}

TEST(PromptTuning, Choice) {
  store::Project project;
  project.tuning = tuning("proj prefix", true, "proj suffix", true, 3, true);
  store::Session own;
  own.tuning = tuning("", true, "ignored", false, 5, false);
  store::Session follows;
  // Both switches are off, so this session falls back to the project's tuning and its own interval
  // of 9 is ignored too.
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
  // A text whose switch is off is left out even though the project's tuning is still the one
  // chosen.
  project.tuning.prompt_prefix_on = false;
  EXPECT_EQ(chooseInjection(std::nullopt, project).prefix, "");
}

}  // namespace
}  // namespace tv::projects
