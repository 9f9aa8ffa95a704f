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

// The screens the agents show before their first prompt, as the start-up
// watch judges them: a dialog that waits for a person (named), a sign-in
// screen (not signed in instead), or nothing to note.
TEST(AgentScreen, StartupDialogsPerProfile) {
  // Codex 0.177 in a folder it does not trust, each row placed by a cursor move.
  const std::string codexTrust =
      "\x1b[2J\x1b[1;3H\x1b[1mFolder access\x1b[0m\x1b[3;3HTrust this folder? Codex can read, edit, and run files "
      "here, subject to your permission settings.\x1b[4;3HFolder settings can run code automatically, even without "
      "a model request. Continue only if you\x1b[5;3Htrust these files. Your trust decision will be saved."
      "\x1b[7;1H\x1b[36m› 1. Trust and continue\x1b[0m\x1b[8;3H2. Back to Agent Command Center"
      "\x1b[10;3HPress enter to continue\x1b[7;3H";
  const std::string codexOlderTrust =
      "Do you trust the files in this folder?\r\n› 1. Yes, allow Codex to work in this folder without asking for "
      "approval\r\n  2. No, ask me to approve edits and commands\r\n";
  const std::string claudeBypass =
      "\x1b[1;31mWARNING: Claude Code running in Bypass Permissions mode\x1b[0m\r\n\r\nIn Bypass Permissions mode, "
      "Claude Code will not ask for your approval before running potentially dangerous commands.\r\n\r\nBy "
      "proceeding, you accept all responsibility for actions taken while running in Bypass Permissions mode.\r\n\r\n"
      "\x1b[36m❯ 1. No, exit\x1b[0m\r\n  2. Yes, I accept\r\n\r\nEnter to confirm · Esc to cancel\r\n";
  const std::string claudeTrust =
      "\x1b[1mTrust this folder?\x1b[22m\r\n\r\n /work/demo\r\n\r\n"
      "\x1b[36m❯ 1. Yes, I trust this folder\x1b[39m\r\n   2. No, exit\r\n\r\n enter to confirm · esc to cancel\r\n";
  const std::string codexSignIn =
      "\x1b[4;3HWelcome to Codex, OpenAI's command-line coding agent\x1b[8;3H> 1. Sign in with ChatGPT"
      "\x1b[11;3H2. Sign in with Device Code\x1b[17;3HPress enter to continue";
  // Questions an agent asks during a turn: waiting for input, no start-up dialog.
  const std::string claudeQuestion = "Do you want to proceed?\r\n❯ 1. Yes\r\n  2. No\r\n\r\nEsc to cancel";
  const std::string codexApproval =
      "Would you like to run the following command?\r\n› 1. Yes, proceed (y)\r\n  2. No (esc)\r\n";
  const std::string composer = "› \r\n  ? for shortcuts · 100% context left\r\n";
  struct Case {
    const char* name;
    const char* profile;
    std::string screen;
    std::string dialog;  // the title; empty: none
    bool trust, signedOut, waiting;
  };
  const Case cases[] = {
      {"codex folder trust", "codex", codexTrust, "Trust this folder?", true, false, true},
      {"codex folder trust, older", "codex", codexOlderTrust, "Trust this folder?", true, false, true},
      {"claude bypass warning", "claude-code", claudeBypass, "WARNING: Claude Code running in Bypass Permissions mode",
       false, false, true},
      {"claude folder trust", "claude-code", claudeTrust, "Trust this folder?", true, false, true},
      {"codex sign-in menu", "codex", codexSignIn, "", false, true, false},
      {"claude question in a turn", "claude-code", claudeQuestion, "", false, false, true},
      {"codex approval in a turn", "codex", codexApproval, "", false, false, true},
      {"codex composer", "codex", composer, "", false, false, false},
      {"claude's trust screen to codex", "codex", claudeTrust, "", false, false, true},
      {"codex's trust screen to claude", "claude-code", codexTrust, "", false, false, false},
      {"claude's warning to hermes", "hermes", claudeBypass, "", false, false, false},
      {"nothing", "codex", "", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Profile p = builtInProfile(c.profile);
    const StartupDialog* d = StartupDialogOn(c.screen, p);
    EXPECT_EQ(d ? d->title : "", c.dialog);
    EXPECT_EQ(TrustPrompt(c.screen, p), c.trust);
    EXPECT_EQ(CredentialFailure(c.screen, p).failed, c.signedOut);
    // The status the screen gets is the prompt patterns' as before.
    bool waiting = false;
    for (const Pattern& pat : p.PromptPatterns) waiting = waiting || matches(pat, NormalizeForMatch(c.screen));
    EXPECT_EQ(waiting, c.waiting);
    // None of these shows the composer that ends a dialog, but the composer.
    const bool shown = p.ReadyScreenPattern && matches(p.ReadyScreenPattern, NormalizeForMatch(c.screen));
    EXPECT_EQ(shown, std::string(c.name) == "codex composer");
  }
}

// What the agent shows last decides: a dialog answered before its prompt
// screen was drawn, or quoted in the history a resumed conversation redraws
// above it, is no dialog and asks nothing; one drawn after the prompt is.
TEST(AgentScreen, OnlyWhatTheAgentShowsLastIsJudged) {
  const std::string claudeBypass =
      "\x1b[1;31mWARNING: Claude Code running in Bypass Permissions mode\x1b[0m\r\n\r\n"
      "\x1b[36m❯ 1. No, exit\x1b[0m\r\n  2. Yes, I accept\r\n\r\nEnter to confirm · Esc to cancel\r\n";
  const std::string claudeTrust =
      "Trust this folder?\r\n❯ 1. Yes, I trust this folder\r\n   2. No, exit\r\n enter to confirm\r\n";
  const std::string claudePrompt = "\x1b[2m────────\x1b[0m\r\n❯ \r\n────────\r\n  ? for shortcuts\r\n";
  // A model answer that quotes both dialogs, redrawn as history.
  const std::string claudeHistory =
      "● The screens read \"Trust this folder?\" and \"❯ 1. Yes, I trust this folder\", then \"WARNING: Claude "
      "Code running in Bypass Permissions mode\" over \"2. Yes, I accept\" (Enter to confirm).\r\n";
  const std::string codexHistory =
      "• Codex asked \"Trust this folder? … Continue only if you trust these files\" over \"› 1. Trust and "
      "continue\"; older ones asked \"Do you trust the files in this folder?\"\r\n";
  const std::string codexComposer = "› \r\n  ← for agents · ? for shortcuts · 100% context left\r\n";
  struct Case {
    const char* name;
    const char* profile;
    std::string screen;
    std::string dialog;  // the title; empty: none
    bool asks;
  };
  const Case cases[] = {
      {"warning shown", "claude-code", claudeBypass, "WARNING: Claude Code running in Bypass Permissions mode", true},
      {"warning answered, prompt drawn", "claude-code", claudeBypass + claudePrompt, "", false},
      {"prompt drawn, then the warning", "claude-code", claudePrompt + claudeBypass,
       "WARNING: Claude Code running in Bypass Permissions mode", true},
      {"trust answered, prompt drawn", "claude-code", claudeTrust + claudePrompt, "", false},
      {"history quoting both dialogs", "claude-code", claudeHistory + claudePrompt, "", false},
      {"codex history quoting its trust screen", "codex", codexHistory + codexComposer, "", false},
      {"codex history, no composer yet", "codex", codexHistory, "Trust this folder?", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Profile p = builtInProfile(c.profile);
    const StartupDialog* d = StartupDialogShown(c.screen, p);
    EXPECT_EQ(d ? d->title : "", c.dialog);
    EXPECT_EQ(TrustPrompt(c.screen, p), d && d->folderTrust);
    EXPECT_EQ(AsksShown(c.screen, p), c.asks);
    // The whole output still holds the dialog's words.
    EXPECT_NE(StartupDialogOn(c.screen, p), nullptr);
  }
  // A profile that names no prompt screen judges all of it.
  const Profile hermes = builtInProfile("hermes");
  EXPECT_EQ(ShownLast("Set up a provider now? [Y/n]", hermes), "setupaprovidernow?[y/n]");
  EXPECT_TRUE(AsksShown("Set up a provider now? [Y/n]", hermes));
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
