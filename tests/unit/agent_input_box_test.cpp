// The agents' input boxes as their pinned releases drew them (Claude Code
// 2.1.353 and Codex 0.177.3 in a pseudo console of 120 × 32, a draft typed
// without Enter, erased, typed after an answer and during a turn;
// tests/fixtures/screens), read as the daemon reads them before it types.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/input_box.h"
#include "agent/screen.h"
#include "agent/terminal_text.h"
#include "agent/turn.h"

namespace tv::agent {
namespace {

std::string inputScreenFile(const std::string& name) {
  std::ifstream f(std::string(TV_SOURCE_DIR) + "/tests/fixtures/screens/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using State = InputBoxReading::State;

TEST(InputBox, TheRealAgentsBoxesReadAsTheyShow) {
  struct Case {
    const char* agent;
    const char* file;
    State state;
    std::string text;
  };
  const Case cases[] = {
      {"claude-code", "claude-2.1.353-input-empty.bin", State::kEmpty, ""},
      {"claude-code", "claude-2.1.353-input-draft.bin", State::kHoldsText, "DRAFT2 mine"},
      {"claude-code", "claude-2.1.353-input-cleared.bin", State::kEmpty, ""},
      // The prompt answered stands above as "❯ hello": history, not the box.
      {"claude-code", "claude-2.1.353-input-after-answer.bin", State::kEmpty, ""},
      {"claude-code", "claude-2.1.353-input-draft-after-answer.bin", State::kHoldsText, "HANDPARTY half"},
      {"claude-code", "claude-2.1.353-input-empty-in-turn.bin", State::kEmpty, ""},
      {"claude-code", "claude-2.1.353-input-draft-in-turn.bin", State::kHoldsText, "DRAFT typed mid"},
      // Codex's empty composer shows its placeholder.
      {"codex", "codex-0.177.3-input-empty.bin", State::kEmpty, ""},
      {"codex", "codex-0.177.3-input-draft.bin", State::kHoldsText, "DRAFTX2 mine"},
      {"codex", "codex-0.177.3-input-cleared.bin", State::kEmpty, ""},
      {"codex", "codex-0.177.3-input-after-answer.bin", State::kEmpty, ""},
      {"codex", "codex-0.177.3-input-draft-after-answer.bin", State::kHoldsText, "HANDPARTY half"},
      // A screen with no box on it (a start-up dialog) is not read.
      {"claude-code", "claude-2.1.353-bypass-warning-no-exit.bin", State::kUnread, ""},
  };
  const auto profiles = BuiltIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = inputScreenFile(c.file);
    ASSERT_FALSE(bytes.empty());
    const Profile& p = profiles.at(c.agent);
    const InputBoxReading r = InputBoxOn(bytes, p, 120, 32);
    EXPECT_EQ(r.state, c.state) << renderFinalScreen(bytes, 120, 32);
    EXPECT_EQ(r.text, c.text);
    // A profile that cannot read its box reads nothing on the same screen.
    Profile blind = p;
    blind.Input = {};
    EXPECT_EQ(InputBoxOn(bytes, blind, 120, 32).state, State::kUnread);
  }
}

TEST(InputBox, OnlyARowUnderARuleLedByTheSignIsTheBox) {
  const InputBox box{{"❯", ">"}, {"Ask anything"}};
  std::string line;
  for (int i = 0; i < 40; ++i) line += "─";
  struct Case {
    const char* name;
    std::string screen;
    State state;
    std::string text;
  };
  const Case cases[] = {
      {"sign alone", line + "\n❯\n" + line + "\n", State::kEmpty, ""},
      {"placeholder", line + "\n❯ Ask anything\n" + line + "\n", State::kEmpty, ""},
      {"earlier releases' framed box", "╭" + line + "╮\n│ > half typed   │\n╰" + line + "╯\n", State::kHoldsText,
       "half typed"},
      {"rows down to the lower rule", line + "\n❯ first line\n  second line\n" + line + "\n  hints\n",
       State::kHoldsText, "first line\nsecond line"},
      // Without its lower rule the rows below are the agent's hints.
      {"no lower rule", line + "\n❯\n  ? for shortcuts\n", State::kEmpty, ""},
      {"echo of a prompt in the history only", "❯ hello\n\n● answer\n", State::kUnread, ""},
      {"the lowest box counts", line + "\n❯ old\n" + line + "\n" + line + "\n❯\n" + line + "\n", State::kEmpty, ""},
      {"another sign's text", line + "\n❯x\n" + line + "\n", State::kUnread, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InputBoxReading r = ReadInputBox(c.screen, box);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.text, c.text);
  }
}

// Codex 0.177 marks its state before it draws the composer that takes
// input: its start-up's bytes hold the mark "idle" by the time its ready
// screen shows, which is all the daemon waits for before it types.
TEST(InputBox, CodexMarksItsStateBeforeItsComposerTakesInput) {
  const std::string bytes = inputScreenFile("codex-0.177.3-input-empty.bin");
  const Profile p = BuiltIn().at("codex");
  const std::string normal = NormalizeForMatch(bytes);
  ASSERT_TRUE(matches(p.ReadyScreenPattern, normal));
  // The bytes up to the first ready screen.
  size_t ready = 0;
  while (ready < bytes.size() && !matches(p.ReadyScreenPattern, NormalizeForMatch(bytes.substr(0, ready)))) ready += 16;
  ASSERT_LT(ready, bytes.size() + 16);
  EXPECT_EQ(StateMarks(p.StateMarkApp).feed(bytes.substr(0, ready)), std::optional<std::string>("idle"));
}

}  // namespace
}  // namespace tv::agent
