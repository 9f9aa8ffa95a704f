// The memory texts of a launch: the paragraph of the launch instruction, the
// introduction and the seed prompt that carries it.
#include <gtest/gtest.h>

#include "agent/profile.h"
#include "base/text.h"
#include "session/launch_text.h"
#include "session/safe_mode.h"
#include "store/mem_topics.h"

namespace tv::session {
namespace {

const std::string kBase = "http://127.0.0.1:8770";

TEST(LaunchMemoryText, BlankAddressOrSessionGivesNoMemoryText) {
  for (auto [base, sid] : {std::pair{"", "1234"}, {"  ", "1234"}, {"http://127.0.0.1:8770", " "}}) {
    EXPECT_EQ(memIntroPrompt(base, sid), "") << base << "|" << sid;
    EXPECT_EQ(memIntroTurn(base, sid), "") << base << "|" << sid;
  }
  auto p = agent::BuiltIn();
  EXPECT_EQ(launchInstructionText("1234", p.at("claude-code"), {"x"}, false, ""), "x");
}

TEST(LaunchMemoryText, ParagraphIsOneLineBetweenSafeBlockAndCodexTag) {
  const std::string para = memIntroPrompt(kBase + "/", "1234");
  EXPECT_EQ(para, memIntroPrompt(kBase, "1234"));
  EXPECT_EQ(para.find('\n'), std::string::npos);
  EXPECT_NE(para.find("GET " + kBase + "/hooks/memory/entries/$TELLVANE_SESSION_ID?find=<chữ cần tìm> và GET " +
                      kBase + "/hooks/memory/tree/$TELLVANE_SESSION_ID (cửa /tree in kèm bảng tra đầy đủ), cả hai "
                              "kèm header 'Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN'. "),
            std::string::npos);
  EXPECT_NE(para.find("Trả lời dựa trên bản ghi đọc được và nêu rõ #id; tra không ra thì nói thẳng là bộ nhớ chưa có. "),
            std::string::npos);
  EXPECT_NE(para.find("GET " + kBase + "/hooks/kb/query/$TELLVANE_SESSION_ID?q="), std::string::npos);
  EXPECT_TRUE(para.ends_with(" " + store::quickNoteBrief()));

  auto p = agent::BuiltIn();
  struct Case {
    std::string agent;
    bool safe;
    std::string want;
  } cases[] = {
      {"claude-code", true, safeModeLaunchBlock() + " " + para + " skills"},
      {"claude-code", false, para + " skills"},
      {"codex", true, para + " [TellVane session 1234] skills"},
      {"codex", false, para + " [TellVane session 1234] skills"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(launchInstructionText("1234", p.at(c.agent), {" skills "}, c.safe, kBase), c.want) << c.agent << c.safe;
  EXPECT_EQ(launchInstructionArgs("1234", p.at("claude-code"), {}, false, kBase),
            (std::vector<std::string>{"--append-system-prompt", para}));
}

TEST(LaunchMemoryText, IntroductionOpensWithTheMarkerAndEndsWithTheDoors) {
  const std::string intro = memIntroTurn(kBase, "1234");
  auto lines = split(intro, "\n");
  const std::string doors = store::memDoorsText(kBase, "1234");
  // 12 lines of its own, then the door list (23 lines).
  ASSERT_EQ(lines.size(), 12u + 23u) << intro;
  EXPECT_EQ(lines[0], "[BỘ NHỚ TELLVANE] Dự án này có BỘ NHỚ DÀI HẠN: những trao đổi đã chốt của các cuộc chat");
  for (size_t blank : {2, 7}) EXPECT_EQ(lines[blank], "") << blank;
  EXPECT_TRUE(lines[11].starts_with("Khi cần tài liệu nghiệp vụ, tra Knowledge Base bằng GET " + kBase));
  EXPECT_TRUE(intro.ends_with(doors));
}

TEST(LaunchMemoryText, SeedPromptOnlyForProfilesWithoutInstructionArguments) {
  auto p = agent::BuiltIn();
  EXPECT_EQ(seedIntroArgs(kBase, "1234", p.at("hermes")),
            (std::vector<std::string>{"-q", memIntroTurn(kBase, "1234")}));
  for (const char* agent : {"claude-code", "codex", "opencode", "yarrowgate"})
    EXPECT_TRUE(seedIntroArgs(kBase, "1234", p.at(agent)).empty()) << agent;
  EXPECT_TRUE(launchInstructionArgs("1234", p.at("hermes"), {"x"}, false, kBase).empty());
  for (const char* agent : {"claude-code", "codex", "opencode", "hermes", "yarrowgate"})
    EXPECT_FALSE(lacksLaunchChannel(p.at(agent))) << agent;
}

}  // namespace
}  // namespace tv::session
