#include <gtest/gtest.h>

#include "agent/screen.h"
#include "support/assert_ok.h"

namespace tv::agent {
namespace {

Profile builtInProfile(const std::string& name) { return BuiltIn().at(name); }

TEST(AgentScreen, StripANSI) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"\x1b[1;32mgreen\x1b[0m", "green"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]2;title\x1b\\after", "after"},
      {"\x1b=keypad\x1b(Bcharset", "\x1b=keypad\x1b(Bcharset"},  // other escapes stay
      {"lone \x1b", "lone \x1b"},
      {"\x1b]0;never ended", "\x1b]0;never ended"},
      {"\xff\x1b[2J\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripANSI(c.in), c.want) << c.in;
}

TEST(AgentScreen, NormalizeForMatch) {
  EXPECT_EQ(NormalizeForMatch("Do you want\xc2\xa0to"), "doyouwantto");
  EXPECT_EQ(NormalizeForMatch("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(NormalizeForMatch("\x1b[1mÉTÉ\x1b[0m\r\n\t\u3000X"), "étéx");
  EXPECT_EQ(NormalizeForMatch("\x1b[5C Enter \x1b[31m to\x1b[0m\x1b[2;5H  CONFIRM"), "entertoconfirm");
}

TEST(AgentScreen, EncodePrompt) {
  Profile p = builtInProfile("codex");
  std::string enc = EncodePrompt("a\x1b[31mb\nc", p);
  EXPECT_EQ(enc, "\x1b[200~a[31mb\nc\x1b[201~");
  EXPECT_EQ(enc.size(), std::string("a[31mb\nc").size() + 12);
  p.BracketedPaste = false;
  EXPECT_EQ(EncodePrompt("x\x1by", p), "xy");
}

TEST(AgentScreen, SendWritesPromptThenCarriageReturn) {
  Profile p = builtInProfile("claude-code");
  p.SubmitDelay = Millis(1);
  std::vector<std::string> writes;
  Writer ok = [&](std::string_view b) {
    writes.emplace_back(b);
    return Error();
  };
  EXPECT_OK(Send(ok, "hi", p));
  EXPECT_EQ(writes, (std::vector<std::string>{"\x1b[200~hi\x1b[201~", "\r"}));

  int calls = 0;
  Writer failFirst = [&](std::string_view) {
    ++calls;
    return Error("boom");
  };
  EXPECT_EQ(Send(failFirst, "hi", p).message(), "write prompt: boom");
  EXPECT_EQ(calls, 1);
  calls = 0;
  Writer failSecond = [&](std::string_view) { return ++calls == 2 ? Error("gone") : Error(); };
  EXPECT_EQ(Send(failSecond, "hi", p).message(), "submit prompt: gone");
}

TEST(AgentScreen, CredentialFailure) {
  Profile codex = builtInProfile("codex");
  struct Case {
    std::string out;
    bool failed;
    std::string note;
  };
  std::string longLine = "could not be refreshed; error loading configuration " + std::string(300, 'z');
  const std::vector<Case> cases = {
      {"\x1b[31m■ Token could not be refreshed. Error loading configuration\x1b[0m\r\n", true,
       "■ Token could not be refreshed. Error loading configuration"},
      {"Error loading configuration, token could not be refreshed", true,
       "Error loading configuration, token could not be refreshed"},
      {"could not be refreshed\nerror loading configuration\n", true, "could not be refreshed"},
      {"A could not be refreshed, error loading configuration\nB: could not be refreshed, error loading configuration",
       true, "B: could not be refreshed, error loading configuration"},
      {"could not be refreshed only", false, ""},
      {longLine, true, std::string(longLine.substr(0, 240)) + "…"},
  };
  for (const auto& c : cases) {
    auto v = CredentialFailure(c.out, codex);
    EXPECT_EQ(v.failed, c.failed) << c.out;
    EXPECT_EQ(v.note, c.note) << c.out;
  }
  EXPECT_FALSE(CredentialFailure(cases[0].out, builtInProfile("claude-code")).failed);
}

TEST(AgentScreen, TrustPromptOnlyForClaude) {
  // Claude Code 2.1's trust screen, and the older one that asked a "Quick
  // safety check" over the same answer.
  const std::string current =
      "\x1b[1mTrust this folder?\x1b[22m\r\n\r\n /work/demo\r\n\r\n"
      "\x1b[36m❯ 1. Yes, I trust this folder\x1b[39m\r\n   2. No, exit\r\n\r\n enter to confirm · esc to cancel\r\n";
  const std::string older = "Quick safety check: is this a project you trust?\r\n❯ 1. Yes, I trust this folder\r\n";
  struct Case {
    const char* name;
    std::string screen;
    const char* profile;
    bool want;
  };
  const Case cases[] = {
      {"current screen", current, "claude-code", true},
      {"older screen", older, "claude-code", true},
      {"another agent", current, "codex", false},
      {"the title alone", "Trust this folder?\r\n", "claude-code", false},
      {"the answer alone", "Yes, I trust this folder and its repository\r\n", "claude-code", false},
      {"the older title alone", "Quick safety check", "claude-code", false},
      {"nothing", "", "claude-code", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TrustPrompt(c.screen, builtInProfile(c.profile)), c.want) << c.name;
}

TEST(AgentScreen, PromptPatternTablePerProfile) {
  // What each profile's prompt patterns take for "waiting for input".
  struct Case {
    std::string profile, screen;
    bool waiting;
  };
  const std::vector<Case> cases = {
      {"claude-code", "Do you want to proceed?\r\n\x1b[36m❯ 1. Yes\x1b[0m", true},
      {"claude-code", "Press Enter to confirm", true},
      {"claude-code", "Esc to cancel", true},
      {"claude-code", "● All done. Anything else?", false},
      {"codex", "Do you trust the files in this folder?", true},
      {"codex", "Trust this folder? Codex can read, edit, and run files here. Continue only if you trust these files.", true},
      {"codex", "› 1. Yes, continue", true},
      {"codex", "› write a test", false},
      {"opencode", "Do you want to continue? Enter to confirm", false},
      {"hermes", "Set up a provider now? [Y/n]", true},
      {"hermes", "Select by number, Enter to confirm", true},
      {"hermes", "hermes> ", false},
      {"yarrowgate", "Do you want to proceed?", false},
  };
  for (const auto& c : cases) {
    Profile p = builtInProfile(c.profile);
    std::string text = NormalizeForMatch(c.screen);
    bool any = false;
    for (const auto& pat : p.PromptPatterns) any = any || matches(pat, text);
    EXPECT_EQ(any, c.waiting) << c.profile << ": " << c.screen;
  }
  Profile codex = builtInProfile("codex");
  EXPECT_TRUE(matches(codex.ReadyPattern,
                      NormalizeForMatch("Unrecognized command '/tellvane-ready-probe'. Type \"/\" for a list")));
  EXPECT_TRUE(matches(codex.PasteAckPattern, NormalizeForMatch("[Pasted Content 5000 chars]")));
  EXPECT_FALSE(matches(codex.PasteAckPattern, NormalizeForMatch("[Pasted Content chars]")));
}

}  // namespace
}  // namespace tv::agent
