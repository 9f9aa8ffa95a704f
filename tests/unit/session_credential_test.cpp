// Credential-failure verdicts and the folder-trust warning, with the built-in
// profiles and the screens the agents print.
#include <gtest/gtest.h>

#include <cstdio>

#include "agent/profile.h"
#include "agent/turn.h"
#include "base/text.h"
#include "session/credential.h"
#include "session/live.h"
#include "store/sessions.h"
#include "support/agent_screens.h"
#include "support/captured_log.h"

namespace tv::session {
namespace {

// Kept with its colour codes and line ending, as it would come from a terminal; the note taken
// from it must have neither.
const std::string kCodexFailure =
    "\x1b[31m■ Your access token could not be refreshed. Error loading configuration: please log in again.\x1b[0m\r\n";

using test::CapturedLog;

// Recording and showing are separate steps: note() stores the verdict under the session's id, and
// annotate() later copies it to the rows whose session is no longer live.
TEST(CredentialVerdicts, FailedLoginOnScreenMakesAVerdictShownOnceNotLive) {
  auto profiles = agent::BuiltIn();
  CapturedLog log;
  CredentialVerdicts v;
  EXPECT_TRUE(v.note("1234", profiles.at("codex"), false, "banner\r\n" + kCodexFailure, log.logger.get()));
  auto got = v.verdictFor("1234");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->agent, "codex");
  EXPECT_EQ(got->note,
            "■ Your access token could not be refreshed. Error loading configuration: please log in again.");
  EXPECT_NE(log.text().find("phiên chết vì agent không đăng nhập được"), std::string::npos);
  EXPECT_NE(log.text().find("trich_duoc_nguyen_van=true"), std::string::npos);

  // Both rows have the same id, so the answer of the liveness callback is all that sets them
  // apart.
  std::vector<store::Session> rows(2);
  rows[0].id = "1234";
  rows[1].id = "1234";
  // The counter makes the callback answer false for the first row and true for the second; mutable
  // is needed because the lambda changes its own copy of n.
  v.annotate(rows, [&, n = 0](std::string_view) mutable { return n++ == 1; });
  EXPECT_TRUE(rows[0].credential_failure);
  EXPECT_EQ(rows[0].credential_note, got->note);
  EXPECT_FALSE(rows[1].credential_failure);  // still live: no verdict shown
  EXPECT_EQ(rows[1].credential_note, "");
}

TEST(CredentialVerdicts, NoVerdictWithoutAMatchingScreen) {
  auto profiles = agent::BuiltIn();
  struct Case {
    const char* name;
    const char* profile;
    bool stopping;
    std::string tail;
  };
  // Each case takes away one condition for a verdict. The third prints only part of the failure
  // text, and one matching pattern is not enough for this profile.
  const Case cases[] = {
      {"being stopped", "codex", true, kCodexFailure},
      {"profile without patterns", "hermes", false, kCodexFailure},
      {"only one of two patterns", "codex", false, "Your access token could not be refreshed\r\n"},
      {"empty tail", "codex", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialVerdicts v;
    // A null logger is accepted, here and in the tests below.
    EXPECT_FALSE(v.note("1234", profiles.at(c.profile), c.stopping, c.tail, nullptr));
    EXPECT_FALSE(v.verdictFor("1234"));
  }
}

TEST(CredentialVerdicts, ForgettingAndTheCapOfSixtyFour) {
  auto codex = agent::BuiltIn().at("codex");
  // Same patterns under another name, so both profiles match the same screen and differ only when
  // forgotten by agent.
  auto other = codex;
  other.Name = "other";
  CredentialVerdicts v;
  // Stores ids 1000 to 1064, one more than fit. Even ids belong to "codex" and odd ones to
  // "other", which the removal by agent relies on below.
  for (int i = 0; i < 65; ++i) v.note(std::to_string(1000 + i), i % 2 ? other : codex, false, kCodexFailure, nullptr);
  EXPECT_FALSE(v.verdictFor("1000"));  // the oldest went
  for (int i = 1; i < 65; ++i) EXPECT_TRUE(v.verdictFor(std::to_string(1000 + i))) << i;

  // A new verdict for an id replaces the old one and counts as the newest.
  v.note("1001", other, false, kCodexFailure, nullptr);
  // Sixty-four are held again, so this one pushes out the oldest. As 1001 was just renewed, that
  // is 1002.
  v.note("2000", codex, false, kCodexFailure, nullptr);
  EXPECT_TRUE(v.verdictFor("1001"));
  EXPECT_FALSE(v.verdictFor("1002"));

  v.forget("1003");
  EXPECT_FALSE(v.verdictFor("1003"));
  // Removes every verdict of that agent: 1001 and 1005 go, while 1004 and 2000 belong to "codex"
  // and stay.
  v.forgetAgent("other");
  EXPECT_FALSE(v.verdictFor("1001"));
  EXPECT_FALSE(v.verdictFor("1005"));
  EXPECT_TRUE(v.verdictFor("1004"));
  EXPECT_TRUE(v.verdictFor("2000"));
}

// The screen must fit the profile it is checked with. The first three calls each miss one
// condition and must log nothing, so that the text read afterwards comes from the fourth call
// alone.
TEST(TrustPromptNote, WarnsAtTheAgentsFolderTrustQuestion) {
  auto profiles = agent::BuiltIn();
  const std::string screen =
      "Trust this folder?\r\n\r\n❯ 1. Yes, I trust this folder\r\n  2. No, exit\r\n\r\nenter to confirm · esc to cancel\r\n";
  CapturedLog log;
  EXPECT_FALSE(noteTrustPrompt("1234", "web", profiles.at("codex"), false, screen, log.logger.get()));
  EXPECT_FALSE(noteTrustPrompt("1234", "web", profiles.at("claude-code"), true, screen, log.logger.get()));
  EXPECT_FALSE(noteTrustPrompt("1234", "web", profiles.at("claude-code"), false, "Welcome\r\n", log.logger.get()));
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(noteTrustPrompt("1234", "web", profiles.at("claude-code"), false, screen, log.logger.get()));
  std::string text = log.text();
  EXPECT_NE(text.find("KHÔNG chạy lượt nào"), std::string::npos);
  EXPECT_NE(text.find("du_an=web"), std::string::npos);
  EXPECT_NE(text.find("Yes, I trust this folder"), std::string::npos);

  // Codex's own trust screen: the same warning, with Codex's answer.
  const std::string codexScreen =
      "Folder access\r\n\r\nTrust this folder? Codex can read, edit, and run files here. Continue only if you trust "
      "these files.\r\n\r\n› 1. Trust and continue\r\n  2. Back to Agent Command Center\r\n";
  CapturedLog codexLog;
  // The reverse of the first check above: this screen means nothing to the other agent's profile.
  EXPECT_FALSE(noteTrustPrompt("1235", "web", profiles.at("claude-code"), false, codexScreen, codexLog.logger.get()));
  EXPECT_TRUE(noteTrustPrompt("1235", "web", profiles.at("codex"), false, codexScreen, codexLog.logger.get()));
  text = codexLog.text();
  EXPECT_NE(text.find("KHÔNG chạy lượt nào"), std::string::npos) << text;
  EXPECT_NE(text.find("agent=codex"), std::string::npos) << text;
  EXPECT_NE(text.find("Trust and continue"), std::string::npos) << text;
}

// The session's last output as the reader keeps it: the last kMatchTailBytes
// (or `limit`), fed in chunks as they come.
std::string keptTail(const std::string& output, size_t limit = Live::kMatchTailBytes) {
  std::string tail;
  // The tail is trimmed after each piece, not once at the end. Steps of 1000 bytes may also split
  // a character between two pieces, as reads from a terminal can.
  for (size_t at = 0; at < output.size(); at += 1000) agent::appendTail(tail, output.substr(at, 1000), limit);
  return tail;
}

TEST(ExitNotes, TheLastLineThatCarriesWords) {
  struct Case {
    const char* name;
    std::string tail, want;
  };
  // Links, boxes, braille art, a lone prompt sign and a spinner frame with a number do not count
  // as words, so the search goes up past them. In "a boxed link" it passes the border and the link
  // and stops at the "fatal:" line. If nothing is left, the result is empty.
  const Case cases[] = {
      {"claude cannot connect, a link last", test::claudeCannotConnectScreen(), test::kClaudeCannotConnectNote},
      {"codex sign-in, braille art and a link below the failure", keptTail(test::codexSignInScreen(4)),
       test::kCodexSignInNote},
      {"claude run as root",
       "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\r\n",
       "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons"},
      {"a prompt sign after the error", "error: unexpected argument '--yolo' found\r\n\r\n\x1b[2m›\x1b[0m ",
       "error: unexpected argument '--yolo' found"},
      {"a boxed link", "fatal: config.toml is invalid\r\n│ https://example.com/docs/config │\r\n╰──────╯\r\n",
       "fatal: config.toml is invalid"},
      {"a spinner frame last", "Loading configuration failed\r\n\x1b[36m⠋\x1b[0m 3\r\n", "Loading configuration failed"},
      {"nothing but art", "╭──╮\r\n│⣿⣷│\r\n╰──╯\r\nwww.example.com\r\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastMeaningfulLine(c.tail), c.want) << c.name;
}

TEST(ExitNotes, AnAgentsCauseLineOverTheNotesBelowIt) {
  // With these patterns a matching line wins over later ones; the test above reads the same screen
  // without them and gets the note printed last.
  const auto causes = agent::BuiltIn().at("claude-code").ExitCausePatterns;
  // Claude Code that cannot reach its service: the cause, not the note on
  // supported countries printed last.
  EXPECT_EQ(lastMeaningfulLine(test::claudeCannotConnectScreen(), causes),
            "Failed to connect to api.anthropic.com: ERR_BAD_REQUEST");
  // No cause line on the screen: the last line that carries words.
  EXPECT_EQ(lastMeaningfulLine("Loading configuration failed\r\n\x1b[36m⠋\x1b[0m 3\r\n", causes),
            "Loading configuration failed");
}

// A cut that falls inside a character moves past it: no note begins with
// half a braille character, whichever byte the kept tail would start at.
TEST(ExitNotes, TailsAndNotesAreWholeCharacters) {
  auto profiles = agent::BuiltIn();
  // Codex's first-run menu under its braille animation, drawn row by row.
  std::string screen = test::codexSignInScreen(4) + "\x1b[22;3H> 1. Sign in with ChatGPT\x1b[23;3H  2. Sign in with Device Code";
  // Guards the test itself: if no limit cut inside a character, the checks in the loop would pass
  // without proving anything.
  bool cutInside = false;
  // A braille character takes three bytes in UTF-8, so three neighbouring limits inside such art
  // start at each of its bytes once.
  for (size_t limit = Live::kMatchTailBytes; limit < Live::kMatchTailBytes + 3; ++limit) {
    SCOPED_TRACE(limit);
    // In UTF-8 a byte of the form 10xxxxxx continues a character. "⣿" is E2 A3 BF, and a tail that
    // started at A3 or BF would begin inside it.
    cutInside = cutInside || (static_cast<unsigned char>(screen[screen.size() - limit]) & 0xC0) == 0x80;
    std::string tail = keptTail(screen, limit);
    EXPECT_LE(tail.size(), limit);
    // At most three bytes may be dropped, since a UTF-8 character has no more than three bytes
    // after its first.
    EXPECT_GE(tail.size(), limit - 3);
    EXPECT_TRUE(validUTF8(tail));
    CredentialVerdicts v;
    // Has to be an ASSERT, because the next line reads the verdict without checking that there is
    // one.
    ASSERT_TRUE(v.note("1234", profiles.at("codex"), false, tail, nullptr));
    std::string note = v.verdictFor("1234")->note;
    EXPECT_FALSE(note.empty());
    EXPECT_TRUE(validUTF8(note)) << note;
    EXPECT_TRUE(validUTF8(lastMeaningfulLine(tail)));
  }
  EXPECT_TRUE(cutInside) << "no limit cut inside a character; the case shows nothing";
}

}  // namespace
}  // namespace tv::session
