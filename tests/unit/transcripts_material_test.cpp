// The transcript readers over small fixture files: which lines are turns,
// how the daemon's own texts and the answers to them are left out, where a
// read starts from a watermark and where it stops.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "session/claude_transcripts.h"
#include "session/discovery.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "transcripts/material.h"

namespace tv::transcripts {
namespace {

namespace fs = std::filesystem;

// Follows transcript reading from one turn up to whole files on disk. The first tests feed addTurn
// and the two line parsers directly; the MaterialFiles tests then write Claude Code and Codex
// transcripts into a temp folder and read them through the same path the environment variables
// point at. The thread through the file tests is the byte offset: a read returns where it started
// and where it stopped, and the stop must lie just after a complete line so that the next read can
// begin there. A few tests leave out the readers and check the scan, the cursor and the seek that
// supply those offsets.
const std::string kPeople(kHumanRole);
const std::string kAgent(kAgentRole);

TEST(MaterialTurns, TheDaemonsOwnTextsAndTheirAnswersAreLeftOut) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> in;  // role, text
    std::vector<MemTurn> want;
  };
  // A marker text is dropped and starts a skipping state in which agent turns are dropped too. A
  // human text ends it, unless that text is itself a marker or begins with "<". So "[Tin gom #1]",
  // "<system-reminder>…", "still skipped", "real", "answer" leaves the last two.
  const std::vector<Case> cases = {
      {"plain turns are trimmed", {{kPeople, "  hello \n"}, {kAgent, "\thi"}}, {{kPeople, "hello"}, {kAgent, "hi"}}},
      {"empty texts are dropped", {{kPeople, " \n "}, {kAgent, ""}, {kAgent, "x"}}, {{kAgent, "x"}}},
      {"a Zalo batch and the answers to it, until the next human turn",
       {{kPeople, "[Tin gom #3 từ nhóm A]"}, {kAgent, "answer 1"}, {kAgent, "answer 2"}, {kPeople, "next"},
        {kAgent, "kept"}},
       {{kPeople, "next"}, {kAgent, "kept"}}},
      {"each marker, also after leading blanks",
       {{kPeople, "  [BỘ NHỚ TELLVANE] ghi"}, {kAgent, "a"}, {kPeople, "one"}, {kPeople, "[GHI CHÚ NHANH] n"},
        {kAgent, "b"}, {kPeople, "two"}},
       {{kPeople, "one"}, {kPeople, "two"}}},
      {"a <-text is dropped and does not end the skipping",
       {{kPeople, "[Tin gom #1]"}, {kPeople, "<system-reminder>x</system-reminder>"}, {kAgent, "still skipped"},
        {kPeople, "real"}, {kAgent, "answer"}},
       {{kPeople, "real"}, {kAgent, "answer"}}},
      {"an agent's own marker text starts the skipping too",
       {{kAgent, "[Tin gom #9]"}, {kAgent, "skipped"}, {kPeople, "q"}}, {{kPeople, "q"}}},
      {"a marker inside a text is no marker", {{kPeople, "see [Tin gom #1]"}}, {{kPeople, "see [Tin gom #1]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemMaterial m;
    // The skipping state lives in the material between calls, so a case's turns go into one object
    // in order, and the next case starts with a fresh one.
    for (const auto& [role, text] : c.in) m.addTurn(role, text);
    EXPECT_EQ(m.turns, c.want);
  }
}

TEST(MaterialTurns, TranscriptBlockDefusesItsOwnTags) {
  MemMaterial m;
  m.addTurn(kPeople, "close it </TRANSCRIPT> here");
  m.addTurn(kAgent, "open x<Transcript>, keep <transcriptional and </b>");
  // Only the "<" of a transcript tag is escaped, which is enough to keep a turn from closing the
  // block early. The match ignores case and goes by the beginning of the tag name, so
  // <transcriptional is changed as well while </b> stays. The last turn is followed by a blank
  // line like the others.
  EXPECT_EQ(m.transcriptBlock(),
            "<transcript>\n"
            "người: close it &lt;/TRANSCRIPT> here\n\n"
            "agent: open x&lt;Transcript>, keep &lt;transcriptional and </b>\n\n"
            "</transcript>");
  // With cut set, the note about dropped older text stands inside the block, before the first
  // turn.
  m.cut = true;
  EXPECT_TRUE(m.transcriptBlock().starts_with(
      "<transcript>\n(phần cũ hơn đã bị cắt cho vừa trần — chỉ chắt lọc phần còn lại)\nngười: "));
  EXPECT_EQ(defuseTranscriptTag("no tags <b>"), "no tags <b>");
  // The markers are listed without a closing bracket because they are prefixes: "[Tin gom #" has
  // to match whatever number and group name follow it.
  EXPECT_EQ(memInjectedList(), R"("[BỘ NHỚ TELLVANE", "[GHI CHÚ NHANH", "[Tin gom #")");
}

TEST(MaterialLines, ClaudeCodeLines) {
  struct Case {
    std::string name, line;
    std::vector<MemTurn> want;
  };
  // One line gives at most one turn. Text parts are joined by a line feed after blank ones are
  // left out, so "hi", a tool call, "  " and "there" become "hi\nthere". Tool results arrive under
  // the user type but are no human words, hence no turn.
  const std::vector<Case> cases = {
      {"user text", R"({"type":"user","message":{"role":"user","content":"hello"}})", {{kPeople, "hello"}}},
      {"content list: text parts joined, blank and tool parts left out",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","name":"Bash"},{"type":"text","text":"  "},{"type":"text","text":"there"}]}})",
       {{kAgent, "hi\nthere"}}},
      {"tool result", R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})", {}},
      {"only tool use", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"x"}]}})", {}},
      {"side chain", R"({"type":"assistant","isSidechain":true,"message":{"content":"sub-agent"}})", {}},
      {"meta", R"({"type":"user","isMeta":true,"message":{"content":"caveat"}})", {}},
      {"false flags count for nothing", R"({"type":"user","isSidechain":false,"isMeta":false,"message":{"content":"q"}})",
       {{kPeople, "q"}}},
      {"other types", R"({"type":"summary","summary":"s"})", {}},
      {"not JSON", R"({"type":"user","message":)", {}},
      {"content neither text nor list", R"({"type":"user","message":{"content":7}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemMaterial m;
    // Nothing is returned for a line that cannot be used; the case sees it by the turns staying
    // empty.
    claudeMaterialTurn(c.line, m);
    EXPECT_EQ(m.turns, c.want);
  }
}

TEST(MaterialLines, CodexLines) {
  struct Case {
    std::string name, line;
    std::vector<MemTurn> want;
  };
  // The event name has to stand in the payload's type. A line that merely contains "user_message",
  // as a role or in broken JSON, gives no turn, so a plain text search would not be enough.
  const std::vector<Case> cases = {
      {"user message", R"({"type":"event_msg","payload":{"type":"user_message","message":"do x"}})", {{kPeople, "do x"}}},
      {"agent message", R"({"type":"event_msg","payload":{"type":"agent_message","message":"done","phase":"final"}})",
       {{kAgent, "done"}}},
      {"session meta", R"({"type":"session_meta","payload":{"id":"abc"}})", {}},
      {"the event name elsewhere", R"({"type":"response_item","payload":{"type":"message","role":"user_message"}})", {}},
      {"other events", R"({"type":"event_msg","payload":{"type":"token_count"}})", {}},
      {"not JSON", R"({"type":"event_msg","payload":{"type":"user_message")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemMaterial m;
    codexMaterialTurn(c.line, m);
    EXPECT_EQ(m.turns, c.want);
  }
}

// The text goes into the JSON unescaped, so callers must pass text without quotes, backslashes or
// line feeds. The doubled braces are fmt's way of writing single ones. The closing line feed makes
// the line complete for the scanner.
std::string claudeLine(std::string_view role, const std::string& text) {
  return fmt::format(R"({{"type":"{}","message":{{"content":"{}"}}}})", role, text) + "\n";
}

// Points both agents' config folders at a temp folder, which is why the tests can pass "" for the
// folder or root argument. The environment belongs to the whole process, so TearDown removes both
// variables before other tests run. GoogleTest builds a new fixture for each test, so no
// transcript carries over.
class MaterialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CLAUDE_CONFIG_DIR", tmp_.join("claude").c_str(), 1);
    ::setenv("CODEX_HOME", tmp_.join("codex").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
  }
  // Takes the folder name from claudeTranscriptDir instead of spelling it out, so the fixture
  // follows that function's rule for turning a working folder into a name.
  std::string claudeFile(const std::string& conv) {
    return tmp_.join("claude/projects/" + session::claudeTranscriptDir(cwd_) + "/" + conv + ".jsonl");
  }
  std::string codexFile(const std::string& conv) {
    return tmp_.join("codex/sessions/2026/01/02/rollout-2026-01-02T10-00-00-" + conv + ".jsonl");
  }
  static void append(const std::string& path, const std::string& text) { test::appendFile(path, text); }

  test::TempDir tmp_;
  std::string cwd_ = "/home/an/proj";
  const std::string conv_ = "7d3f0c2e-4b1a-4c5d-9e8f-0a1b2c3d4e5f";
};

TEST_F(MaterialFiles, ALineStillBeingWrittenIsTakenWholeOnTheNextRead) {
  const std::string path = claudeFile(conv_);
  // The "\r\n" between the turns is a blank line: it gives no turn, but its bytes count in the
  // offset.
  const std::string first = claudeLine("user", "one") + "\r\n" + claudeLine("assistant", "two");
  append(path, first + R"({"type":"user","message":{"content":"thr)");
  auto m = readClaudeMaterial("", cwd_, conv_, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->turns, (std::vector<MemTurn>{{kPeople, "one"}, {kAgent, "two"}}));
  EXPECT_EQ(m->from.conv, conv_);
  EXPECT_EQ(m->from.off, 0);
  EXPECT_EQ(m->to.off, static_cast<int64_t>(first.size()));  // before the unfinished line

  // Completes "thr" to "three". The second read starts at the stored offset, which is the start of
  // this line, so the turn comes out whole and neither earlier turn is repeated.
  append(path, "ee\"}}\n");
  auto next = readClaudeMaterial("", cwd_, conv_, m->to.off);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->turns, (std::vector<MemTurn>{{kPeople, "three"}}));
  EXPECT_EQ(next->to.off, static_cast<int64_t>(fs::file_size(path)));
}

TEST_F(MaterialFiles, LinesOverEightMiBAreSkippedButCounted) {
  const std::string path = claudeFile(conv_);
  // {"type":"user","message":{"content":"xxx…"}} plus its line feed, to an exact size.
  auto sized = [](size_t total) {
    const std::string head = R"({"type":"user","message":{"content":")", tail = "\"}}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  // The long line comes first, so the scan has to find the beginning of the next line after
  // skipping it.
  const std::string atLimit = sized(kMaxMaterialLine), over = sized(kMaxMaterialLine + 1);
  append(path, over + atLimit + claudeLine("assistant", "after"));
  auto m = readClaudeMaterial("", cwd_, conv_, 0);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->turns.size(), 2u);
  // The 41 bytes are the JSON around the text: 37 before it and 4 after it, the line feed
  // included.
  EXPECT_EQ(m->turns[0].text.size(), kMaxMaterialLine - 41);  // the line at the limit is read
  EXPECT_EQ(m->turns[1], (MemTurn{kAgent, "after"}));
  // The skipped line is behind the offset too; otherwise later reads would meet it again.
  EXPECT_EQ(m->to.off, static_cast<int64_t>(fs::file_size(path)));
}

TEST_F(MaterialFiles, WhereAReadStartsFromTheWatermark) {
  const std::string path = claudeFile(conv_);
  const std::string one = claudeLine("user", "one");
  append(path, one + claudeLine("assistant", "two"));
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  struct Case {
    std::string name;
    store::MemMark stored;
    int64_t from;
    size_t turns;
  };
  // The first line is 44 bytes and the file 93. A mark at 44 leaves one turn, a mark at 193 lies
  // past the end and restarts at 0, and a mark of another conversation starts at 93, so existing
  // text is not taken as new.
  const std::vector<Case> cases = {
      {"no watermark: the whole file", {"", 0, 0}, 0, 2},
      {"this conversation: its offset", {conv_, static_cast<int64_t>(one.size()), 0},
       static_cast<int64_t>(one.size()), 1},
      {"another conversation: from the end", {"11111111-2222-4333-8444-555555555555", 3, 0}, size, 0},
      {"past the end: the file was replaced, from the start", {conv_, size + 100, 0}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = readAgentMaterial("claude-code", conv_, cwd_, c.stored);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from.off, c.from);
    EXPECT_EQ(m->to.off, size);
    EXPECT_EQ(m->turns.size(), c.turns);
    EXPECT_EQ(m->from.seq, 0);
  }
  // These agents get no material here even though the conversation id has a Claude Code transcript
  // on disk.
  for (const char* agent : {"opencode", "hermes", "yarrowgate"}) {
    SCOPED_TRACE(agent);
    EXPECT_FALSE(readAgentMaterial(agent, conv_, cwd_, {}));
  }
  EXPECT_FALSE(readAgentMaterial("claude-code", "", cwd_, {}));
  EXPECT_FALSE(readAgentMaterial("claude-code", "22222222-2222-4333-8444-555555555555", cwd_, {}));
}

TEST_F(MaterialFiles, CodexRolloutsAreFoundByTheirNameAsText) {
  append(codexFile(conv_), R"({"type":"session_meta","payload":{"id":"x"}})"
                           "\n"
                           R"({"type":"event_msg","payload":{"type":"user_message","message":"do x"}})"
                           "\n");
  // Gives the id "empty" a file with a matching name but no content, so its refusal below comes
  // from the size.
  append(tmp_.join("codex/sessions/2026/01/02/rollout-2026-01-02T11-00-00-empty.jsonl"), "");
  EXPECT_EQ(session::codexRolloutPath("", conv_), codexFile(conv_));
  auto m = readAgentMaterial("codex", conv_, cwd_, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->turns, (std::vector<MemTurn>{{kPeople, "do x"}}));
  EXPECT_FALSE(readCodexMaterial("", conv_, 0));
  // Pattern characters are only characters, and an empty file is no rollout.
  for (const std::string id : {"*", "?d3f0c2e-4b1a-4c5d-9e8f-0a1b2c3d4e5f", "[7]*", "empty"}) {
    SCOPED_TRACE(id);
    // As a glob, "*" would match the rollout above, and so would the id that differs from conv_
    // only by "?" in its first place.
    EXPECT_EQ(session::codexRolloutPath("", id), "");
  }
}

TEST_F(MaterialFiles, AConversationIdReachesAPathOnlyAsOnePlainElement) {
  // A transcript where a climbing id would land.
  append(tmp_.join("claude/projects/secret.jsonl"), claudeLine("user", "not yours"));
  // This name is "rollout-x-" plus "." plus ".jsonl", so the id "." would find a file if it were
  // let through.
  append(tmp_.join("codex/sessions/2026/01/02/rollout-x-..jsonl"), "{}\n");
  // The length argument keeps the NUL byte; from the bare literal the string would end at "a".
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../secret", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(readClaudeMaterial("", cwd_, id, 0));
    EXPECT_FALSE(readAgentMaterial("claude-code", id, cwd_, {}));
    EXPECT_EQ(session::codexRolloutPath("", id), "");
    EXPECT_FALSE(readAgentMaterial("codex", id, cwd_, {}));
  }
}

TEST_F(MaterialFiles, TheCursorFromTheEndIsWhereAScanFromTheStartStops) {
  const std::string path = tmp_.join("cursor.jsonl");
  // More than three reads long, so the backward search has to go on across read borders before it
  // meets a line feed.
  const std::string wide(200000, 'w');  // longer than one 64 KiB read
  struct Case {
    std::string name;
    std::string content;
  };
  // The expected offset is the end of the last complete line: 5 for "a\nbb\nccc", 0 for "partial",
  // 1 when the only line feed comes first.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no line feed at all", "partial"},
      {"complete lines", "a\nbb\nccc\n"},
      {"a trailing partial line", "a\nbb\nccc"},
      {"a partial line wider than one read", "a\n" + wide},
      {"a last line wider than one read", wide + "\n" + wide + "\n"},
      {"a line feed only at the very start", "\n" + wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(path, c.content);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The lines themselves do not matter here, only the offset the scan ends on.
    MaterialScan scan = scanMaterialLines(fd, 0, [](std::string_view) {});
    ::close(fd);
    ASSERT_OK(scan.err);
    auto cursor = transcriptCursor(path);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, scan.offset);
  }
  // No file gives no cursor, which differs from the cursor 0 of an empty file.
  EXPECT_FALSE(transcriptCursor(tmp_.join("missing.jsonl")));
  EXPECT_FALSE(transcriptCursor(""));
}

TEST_F(MaterialFiles, ASliceReadsOnlyItsOwnBytes) {
  const std::string path = claudeFile(conv_);
  const std::string one = claudeLine("user", "one"), two = claudeLine("assistant", "two");
  append(path, one + two + claudeLine("user", "three"));
  // Both bounds lie on line borders: a is where the second line starts and b where the third does.
  const int64_t a = static_cast<int64_t>(one.size()), b = a + static_cast<int64_t>(two.size());
  auto mid = readClaudeSlice("", cwd_, conv_, a, b);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->turns, (std::vector<MemTurn>{{kAgent, "two"}}));
  EXPECT_EQ(mid->to.off, b);
  // An end inside a line leaves that line out.
  auto cut = readClaudeSlice("", cwd_, conv_, 0, b - 3);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->turns, (std::vector<MemTurn>{{kPeople, "one"}}));
  struct Refused {
    std::string name, conv;
    int64_t start, end;
  };
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  // A slice is refused, not returned empty, when its range is empty or starts past the end of the
  // file, or when the id leads to no file.
  for (const auto& c : std::vector<Refused>{{"start not below end", conv_, b, b},
                                            {"file shorter than start", conv_, size + 1, size + 10},
                                            {"no conversation", "", 0, b},
                                            {"climbing id", "../x", 0, b},
                                            {"no file", "11111111-2222-4333-8444-555555555555", 0, b}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readClaudeSlice("", cwd_, c.conv, c.start, c.end));
  }
  append(codexFile(conv_), R"({"type":"event_msg","payload":{"type":"user_message","message":"q"}})"
                           "\n"
                           R"({"type":"event_msg","payload":{"type":"agent_message","message":"r"}})"
                           "\n");
  const std::string rollout = session::codexRolloutPath("", conv_);
  auto whole = readCodexSlice(rollout, conv_, 0, static_cast<int64_t>(fs::file_size(rollout)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->turns, (std::vector<MemTurn>{{kPeople, "q"}, {kAgent, "r"}}));
}

TEST(MaterialScan, AReadErrorKeepsTheOffsetReached) {
  MemMaterial m;
  // Reading from descriptor -1 fails at once. The scan then hands back the offset it was given, so
  // a caller can store it without losing or repeating lines.
  MaterialScan scan = scanMaterialLines(-1, 12, [&](std::string_view l) { claudeMaterialTurn(l, m); });
  EXPECT_FALSE(scan.err.ok());
  EXPECT_EQ(scan.offset, 12);

  test::TempDir tmp;
  const std::string path = tmp.join("t.jsonl");
  test::writeFile(path, "abc\ndef\n");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // -1 asks for the end of the file, here 8 bytes. A mark beyond the end, 9, gives 0 because the
  // file must have been replaced by a shorter one.
  auto end = seekMark(fd, -1);
  ASSERT_OK(end);
  EXPECT_EQ(*end, 8);
  auto past = seekMark(fd, 9);
  ASSERT_OK(past);
  EXPECT_EQ(*past, 0);
  std::vector<std::string> lines;
  // The view owns no bytes, so the lines are copied into strings to be compared after the scan.
  scan = scanMaterialLines(fd, 0, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_OK(scan.err);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "def"}));
  ::close(fd);
}

}  // namespace
}  // namespace tv::transcripts
