#include <gtest/gtest.h>

#include "agent/profile.h"
#include "support/assert_ok.h"

namespace tv::agent {
namespace {

const char* kUUID = "0f8e4a1c-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

Profile builtIn(const std::string& name) { return BuiltIn().at(name); }

TEST(AgentProfile, TableHoldsTheFiveProfilesWithTheirDefaults) {
  auto t = BuiltIn();
  ASSERT_EQ(t.size(), 5u);
  for (const auto& [name, p] : t) {
    SCOPED_TRACE(name);
    EXPECT_EQ(p.Name, name);
    EXPECT_TRUE(p.BracketedPaste);
    EXPECT_EQ(p.Cols, 120);
    EXPECT_EQ(p.Rows, name == "yarrowgate" ? 30 : 32);
    EXPECT_EQ(p.SubmitDelay, Millis(250));
    EXPECT_EQ(p.IdleThreshold, Millis(2000));
    EXPECT_EQ(p.MaxTurn, name == "yarrowgate" ? Millis(180000) : Millis(900000));
    EXPECT_EQ(p.StopHook, name == "claude-code");
  }
  EXPECT_EQ(t.at("claude-code").Binary, "claude");
  EXPECT_EQ(t.at("yarrowgate").Binary, "tellvane");
  EXPECT_EQ(t.at("claude-code").EnvStrip.size(), 9u);
  EXPECT_EQ(t.at("codex").PromptPatterns.size(), 6u);
  EXPECT_EQ(t.at("claude-code").PromptPatterns.size(), 4u);
  EXPECT_EQ(t.at("hermes").PromptPatterns.size(), 2u);
}

// The built-in agent marks every answer it tried; the last mark of a turn's
// raw output tells whether it could answer. Other agents mark nothing.
TEST(AgentProfile, ATurnNotAnsweredIsTheBuiltInAgentsOwnMark) {
  const std::string ok(kAnsweredMark), no(kNotAnsweredMark);
  const Profile y = builtIn("yarrowgate");
  const struct {
    std::string raw;
    bool failed;
  } cases[] = {
      {"", false},
      {"● yarrowgate: xong\r\n" + ok + "\r\n› ", false},
      {"✕ chưa có khoá API\r\n" + no + "\r\n› ", true},
      {"✕ a\r\n" + no + "● b\r\n" + ok, false},  // a later prompt of the same turn was answered
      {"● a\r\n" + ok + "✕ b\r\n" + no, true},
      {"✕ lệnh lạ\r\n", false},  // words alone are no mark
  };
  for (const auto& c : cases) EXPECT_EQ(y.TurnNotAnswered(c.raw), c.failed) << c.raw;
  EXPECT_FALSE(builtIn("claude-code").TurnNotAnswered(no));
}

TEST(AgentProfile, ChangingOneRowOrCopyLeavesOthersAlone) {
  auto t = BuiltIn();
  t.at("claude-code").PromptPatterns.push_back(compilePattern("extra"));
  EXPECT_EQ(t.at("codex").PromptPatterns.size(), 6u);
  EXPECT_EQ(BuiltIn().at("claude-code").PromptPatterns.size(), 4u);

  Profile safe = t.at("claude-code");
  safe.SkipPermissionArgs.clear();
  auto argv = safe.InteractiveArgv(kUUID, {});
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"--session-id", kUUID}));
  EXPECT_EQ(t.at("claude-code").SkipPermissionArgs.size(), 1u);
}

TEST(AgentProfile, ArgumentLists) {
  struct Case {
    std::string profile;
    bool resume;
    std::string id;
    std::vector<std::string> extras;
    std::vector<std::string> want;  // empty: expect failure
    std::string err;
  };
  const std::vector<Case> cases = {
      {"claude-code", false, kUUID, {}, {"/bin/claude", "--session-id", kUUID, "--dangerously-skip-permissions"}, ""},
      {"claude-code", false, "nope", {}, {}, "session id \"nope\" không đúng dạng của agent \"claude-code\""},
      {"claude-code", true, kUUID, {"--settings", "{}"},
       {"/bin/claude", "--resume", kUUID, "--dangerously-skip-permissions", "--settings", "{}"}, ""},
      {"codex", false, "", {"-c", "x=1"}, {"/bin/claude", "--dangerously-bypass-approvals-and-sandbox", "-c", "x=1"}, ""},
      {"codex", true, kUUID, {}, {"/bin/claude", "resume", kUUID, "--dangerously-bypass-approvals-and-sandbox"}, ""},
      {"opencode", false, "", {}, {"/bin/claude", "--model", "opencode/muse-spark-1.3-contributor-free", "--auto"}, ""},
      {"opencode", true, "ses_0123456789abcdefXYZ", {},
       {"/bin/claude", "--session", "ses_0123456789abcdefXYZ", "--auto"}, ""},
      {"opencode", true, "ses_short", {}, {}, "session id \"ses_short\" không đúng dạng của agent \"opencode\""},
      {"yarrowgate", true, "anything", {}, {"/bin/claude", "yarrowgate"}, ""},
      {"hermes", false, kUUID, {}, {"/bin/claude", "chat", "-c", kUUID, "--create-if-missing", "--yolo"}, ""},
      // An extra argument with the placeholder is substituted and checked too.
      {"opencode", false, "bad id", {"--x={SID}"}, {}, "session id \"bad id\" không đúng dạng của agent \"opencode\""},
      {"hermes", false, kUUID, {"{SID}.json"}, {"/bin/claude", "chat", "-c", kUUID, "--create-if-missing", "--yolo",
                                                 std::string(kUUID) + ".json"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + (c.resume ? " resume " : " fresh ") + c.id);
    Profile p = builtIn(c.profile);
    auto got = c.resume ? p.ResumeCmdline("/bin/claude", c.id, c.extras) : p.Cmdline("/bin/claude", c.id, c.extras);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AgentProfile, ResumeAndHeadlessFailures) {
  Profile p = builtIn("codex");
  p.ResumeArgs.clear();
  auto r = p.ResumeInteractiveArgv(kUUID, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agent \"codex\" has no ResumeArgs: it cannot re-enter a session");

  auto h = builtIn("codex").HeadlessConfinedArgv(kUUID);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(ErrNoConfinedArgs));
  EXPECT_EQ(h.error().message(), "profile chưa khai cờ hàng rào cho lượt headless: codex");

  auto c = builtIn("claude-code").HeadlessConfinedArgv(kUUID);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (std::vector<std::string>{"-p", "--session-id", kUUID, "--restricted"}));
  auto w = builtIn("codex").HeadlessWriteArgv("");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<std::string>{"exec", "--sandbox", "workspace-write"}));
}

TEST(AgentProfile, InstructionChannels) {
  auto codex = builtIn("codex").InstructionArgs("use <b> & \"q\"\n\u2028");
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(codex[0], "-c");
  EXPECT_EQ(codex[1], "developer_instructions=\"use \\u003cb\\u003e \\u0026 \\\"q\\\"\\n\\u2028\"");
  EXPECT_EQ(builtIn("codex").InstructionArgs("bad \xff"), (std::vector<std::string>{"-c", "developer_instructions=\"bad \\ufffd\""}));
  EXPECT_EQ(builtIn("claude-code").InstructionArgs("a <b>"),
            (std::vector<std::string>{"--append-system-prompt", "a <b>"}));
  EXPECT_TRUE(builtIn("opencode").InstructionArgs("x").empty());
  EXPECT_TRUE(builtIn("hermes").InstructionArgs("x").empty());
  EXPECT_TRUE(builtIn("claude-code").InstructionArgs("").empty());
  EXPECT_TRUE(builtIn("codex").HasInstructionChannel());
  EXPECT_FALSE(builtIn("opencode").HasInstructionChannel());
  EXPECT_TRUE(builtIn("opencode").HasInstructionFile());
}

TEST(AgentProfile, InstructionFileEntryIsValidJSONForAnyPath) {
  Profile o = builtIn("opencode");
  EXPECT_EQ(o.InstructionFileEnvEntry("/home/u/brief/1234.md"),
            R"(OPENCODE_CONFIG_CONTENT={"instructions":["/home/u/brief/1234.md"]})");
  // Quotes and backslashes are legal in POSIX names: escaped, not rewritten.
  std::string entry = o.InstructionFileEnvEntry("/tmp/a\"b\\c.md");
  EXPECT_EQ(entry, R"(OPENCODE_CONFIG_CONTENT={"instructions":["/tmp/a\"b\\c.md"]})");
  auto doc = nlohmann::json::parse(entry.substr(entry.find('=') + 1));
  EXPECT_EQ(doc["instructions"][0], "/tmp/a\"b\\c.md");
  EXPECT_EQ(o.InstructionFileEnvEntry(""), "");
  EXPECT_EQ(builtIn("codex").InstructionFileEnvEntry("/x"), "");
}

TEST(AgentProfile, SeedPrompt) {
  EXPECT_EQ(builtIn("hermes").SeedPromptArgv("hi {SID}"), (std::vector<std::string>{"-q", "hi {SID}"}));
  EXPECT_TRUE(builtIn("hermes").SeedPromptArgv("").empty());
  EXPECT_TRUE(builtIn("codex").SeedPromptArgv("hi").empty());
}

TEST(AgentProfile, Environment) {
  std::vector<std::string> env = {"PATH=/bin", "claudecode=1", "no_color=1", "Tellvane_App_Handoff=x",
                                  "=C:=C:\\", "JUSTTEXT", "TERM=dumb", "colorterm=no", "HOME=/h"};
  auto claude = builtIn("claude-code").InteractiveEnv(env);
  EXPECT_EQ(claude, (std::vector<std::string>{"PATH=/bin", "=C:=C:\\", "JUSTTEXT", "HOME=/h",
                                              "TERM=xterm-256color", "COLORTERM=truecolor"}));
  auto codex = builtIn("codex").Env(env);
  EXPECT_EQ(codex, (std::vector<std::string>{"PATH=/bin", "claudecode=1", "=C:=C:\\", "JUSTTEXT", "TERM=dumb",
                                             "colorterm=no", "HOME=/h"}));
}

}  // namespace
}  // namespace tv::agent
