// Turns of the real agents, as their pinned releases drew them in a
// pseudo console (tests/fixtures/screens: Codex 0.177.3 and Claude Code
// 2.1.353 against the fake provider, the bytes as read), judged as the
// daemon judges a turn: how it ends, whether it shows a failed sign-in and
// with which line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/screen.h"
#include "agent/terminal_text.h"
#include "agent/turn.h"

namespace tv::agent {
namespace {
namespace captured {

std::string screenFile(const std::string& name) {
  std::ifstream f(std::string(TV_SOURCE_DIR) + "/tests/fixtures/screens/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Chunk chunk(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The turn's bytes in chunks of `size`, so that marks and characters are cut
// between chunks as a reader cuts them.
TurnEnd judge(const std::string& bytes, const Profile& p, size_t size) {
  ChunkQueue q(bytes.size() / size + 2);
  for (size_t at = 0; at < bytes.size(); at += size) EXPECT_TRUE(q.tryPush(chunk(bytes.substr(at, size))));
  return AwaitTurn(background(), q, nullptr, {}, p);
}

Profile fast(const std::string& name) {
  Profile p = BuiltIn().at(name);
  p.IdleThreshold = Millis(100);
  return p;
}

TEST(CapturedTurns, CodexTurnsEndByItsOwnMarks) {
  struct Case {
    const char* name;
    const char* file;
    std::string reason, state;
    bool signedOut;
    std::string note;
  };
  const Case cases[] = {
      // A refused key: five reconnects, then the failure under its "error" mark.
      {"refused key", "codex-0.177.3-401-turn.bin", "idle", "error", true,
       "■ unexpected status 401 Unauthorized: invalid api key, url: http://127.0.0.1:44915/v1/responses"},
      // "› 1. first step…", Codex's echo of the prompt, is no menu of its.
      {"prompt that begins with a numbered step", "codex-0.177.3-numbered-prompt-turn.bin", "idle", "done", false, ""},
  };
  for (const Case& c : cases) {
    const std::string bytes = screenFile(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    for (size_t size : {size_t(7), size_t(4096)}) {
      SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(size));
      TurnEnd end = judge(bytes, fast("codex"), size);
      EXPECT_EQ(end.reason, c.reason);
      EXPECT_EQ(end.state, c.state);
    }
    SCOPED_TRACE(c.name);
    // The last 4096 bytes, as the session keeps them.
    CredentialVerdict v = CredentialFailure(bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 4096)),
                                            BuiltIn().at("codex"));
    EXPECT_EQ(v.failed, c.signedOut);
    EXPECT_EQ(v.note, c.note);
  }
  // Without the marks (a release that sends none) the echo reads as Codex's
  // menu, as it always did: the marks decide where they come.
  Profile unmarked = fast("codex");
  unmarked.StateMarkApp.clear();
  EXPECT_EQ(judge(screenFile("codex-0.177.3-numbered-prompt-turn.bin"), unmarked, 4096).reason, "waiting-input");
}

// A refused key is read from the first retry line, as a verdict that is not
// the agent's last word while the line is on its screen, and as its last
// word once "Invalid API key" is; a try answered after the retries is none.
TEST(CapturedTurns, ClaudeCodeRefusedKeyIsReadFromItsFirstRetryAndItsLastLine) {
  const Profile claude = BuiltIn().at("claude-code");
  struct Case {
    const char* name;
    const char* file;
    std::string note;
    bool failed, retrying;
  };
  const Case cases[] = {
      // Two seconds into the turn; ten retries over three minutes follow.
      {"first retry of the refused key", "claude-2.1.353-401-first-refusal.bin",
       "✻ 401 invalid x-api-key · retrying in 3s · attempt 3/10", true, true},
      // "Invalid API key" is drawn over the last retry's longer line.
      {"the turn's end", "claude-2.1.353-401-turn.bin", "Invalid API key · Fix external API key", true, false},
      // Refused three times, answered at the fourth try: the answer is drawn
      // over the retry line, whose bytes are still in the tail.
      {"answered after three refusals", "claude-2.1.353-401-recovered-turn.bin", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = screenFile(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    const std::string tail = bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 4096));
    CredentialVerdict v = CredentialFailure(tail, claude);
    EXPECT_EQ(v.failed, c.failed);
    EXPECT_EQ(v.retrying, c.retrying);
    EXPECT_EQ(v.note, c.note);
  }
  const std::string recovered = screenFile("claude-2.1.353-401-recovered-turn.bin");
  ASSERT_NE(NormalizeForMatch(recovered).find("401invalidx-api-key"), std::string::npos) << "the retry was drawn";
  // Wherever the kept tail begins, the note is the line as the screen shows
  // it at the end, not the retry text it was drawn over.
  const std::string turn = screenFile("claude-2.1.353-401-turn.bin");
  for (size_t keep = 600; keep <= 4096; keep += 97) {
    SCOPED_TRACE(keep);
    CredentialVerdict v = CredentialFailure(turn.substr(turn.size() - keep), claude);
    EXPECT_TRUE(v.failed);
    EXPECT_FALSE(v.retrying);
    EXPECT_EQ(v.note, "Invalid API key · Fix external API key");
  }
  // The retries of another failure are none of a sign-in.
  EXPECT_FALSE(CredentialFailure("✻ API error · retrying in 1s · attempt 1/10", claude).failed);
}

TEST(CapturedTurns, StateMarksAreReadWhereverTheChunksCutThem) {
  const std::string marks = "a\x1b]7501;state=working:app=codex\x1b\\b\x1b]7501;state=blocked:approval:app=codex\x07"
                            "\x1b]7501;state=done:app=other\x1b\\\x1b]0;title\x07";
  for (size_t size = 1; size <= marks.size(); ++size) {
    SCOPED_TRACE(size);
    StateMarks reader("codex");
    std::vector<std::string> seen;
    for (size_t at = 0; at < marks.size(); at += size)
      if (auto st = reader.feed(marks.substr(at, size))) seen.push_back(*st);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "blocked:approval");
  }
  StateMarks reader("codex");
  EXPECT_FALSE(reader.feed("\x1b]7501;state=working:app=codex").has_value());
  EXPECT_EQ(reader.feed("\x1b\\").value_or(""), "working");
}

TEST(CapturedTurns, MarkedTurnsEndAtTheirMarkNotAtSilence) {
  Profile p = fast("codex");
  p.IdleThreshold = Millis(300);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string reason;
  };
  const Case cases[] = {
      {"asks", {"\x1b]7501;state=working:app=codex\x1b\\", "Allow? › 1. Yes", "\x1b]7501;state=blocked:exec:app=codex\x1b\\"},
       "waiting-input"},
      // An answer quoting Codex's trust question is an answer.
      {"answer quoting the trust question",
       {"\x1b]7501;state=working:app=codex\x1b\\", "• Codex asks: Do you trust the files in this folder? › 1. Yes",
        "\x1b]7501;state=done:app=codex\x1b\\"},
       "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkQueue q(8);
    for (const auto& s : c.chunks) ASSERT_TRUE(q.tryPush(chunk(s)));
    const auto start = Clock::now();
    EXPECT_EQ(AwaitTurn(background(), q, nullptr, {}, p).reason, c.reason);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(290));  // before the silence
  }
  // Working and silent: the turn goes on until its limit.
  p.MaxTurn = Millis(900);
  ChunkQueue q(8);
  ASSERT_TRUE(q.tryPush(chunk("\x1b]7501;state=working:app=codex\x1b\\")));
  EXPECT_EQ(AwaitTurn(background(), q, nullptr, {}, p).reason, "timeout");
}

TEST(CapturedTurns, AnEndedAgentsScreenIsReadAsTheTerminalShowsIt) {
  // Claude Code's Bypass Permissions warning, answered "No, exit": it ends
  // without a word more, its last line the dialog's hint.
  const std::string bytes = screenFile("claude-2.1.353-bypass-warning-no-exit.bin");
  ASSERT_FALSE(bytes.empty());
  const Profile claude = BuiltIn().at("claude-code");
  const StartupDialog* d = StartupDialogOn(bytes, claude);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->exitChoice, "No, exit");
  // A line drawn over a longer one shows the new text alone.
  EXPECT_EQ(renderFinalScreen("attempt 10/10 retrying\r\x1b[KInvalid key\r\n"), "Invalid key\n");
}

}  // namespace captured
}  // namespace
}  // namespace tv::agent
