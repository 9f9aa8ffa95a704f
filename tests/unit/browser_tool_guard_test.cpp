// The Facebook-group guard over the tool calls of a turn.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/tool_guard.h"

namespace tv::browser {
namespace {

using json = nlohmann::json;

// The table compares the whole sentence, so a change of wording in the guard has to be made here
// too.
const std::string kBashRefusal =
    "Lượt Facebook Group này phải gọi Browser Bridge TellVane, không chạy TRU/KEB/hollowpane.";

// The skill goes in as the call wrote it: " TRU " keeps its blanks and capitals in the message,
// although the guard matches it without regard to either.
std::string skillRefusal(const std::string& skill) {
  return "Lượt Facebook Group này phải dùng Browser Bridge TellVane; không dùng global skill " + skill + ".";
}

TEST(FacebookGroupPostsTool, Table) {
  struct Case {
    const char* name;
    std::string tool;
    json input;
    std::string reason;  // empty: allowed
  };
  // "trumpet" passes although it begins with tru, while keb is caught in the middle of
  // "my-KEB-tool". The Read case shows that the same text, tru.exe, is no ground for refusal under
  // another tool.
  const std::vector<Case> cases = {
      {"the TRU skill, blanks and capitals", " skill ", {{"skill", " TRU "}}, skillRefusal(" TRU ")},
      {"hollowpane", "Skill", {{"skill", "HollowPane"}}, skillRefusal("HollowPane")},
      {"a skill naming keb", "SKILL", {{"skill", "my-KEB-tool"}}, skillRefusal("my-KEB-tool")},
      {"another skill", "Skill", {{"skill", "trumpet"}}, ""},
      {"a skill that is no text", "Skill", {{"skill", 3}}, ""},
      {"the TRU program", "Bash", {{"command", "C:/bin/TRU.EXE post"}}, kBashRefusal},
      {"its KEB command", " bash", {{"command", "tru keb list"}}, kBashRefusal},
      {"the skill folder", "Bash", {{"command", "cat ~/.claude/skills/tru/SKILL.md"}}, kBashRefusal},
      {"hollowpane in a command", "Bash", {{"command", "npx HOLLOWPANE"}}, kBashRefusal},
      {"an ordinary command", "Bash", {{"command", "ls -la"}}, ""},
      {"other tools", "Read", {{"file_path", "tru.exe"}}, ""},
      {"no input", "Bash", json(), ""},
  };
  for (const auto& c : cases) {
    ToolVerdict v = facebookGroupPostsToolAllowed(c.tool, c.input);
    // An empty reason decides both checks: the call must be allowed and the verdict must carry no
    // text.
    EXPECT_EQ(v.allowed, c.reason.empty()) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace tv::browser
