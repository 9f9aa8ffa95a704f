// The bubble view's own rules: how material turns pair into questions and
// answers, what a session of each kind answers before any file is read, and
// the older Codex rollout form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/profile.h"
#include "ipc/codec.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "transcripts/bubble.h"

namespace tv::transcripts {
namespace {

using json = nlohmann::ordered_json;

// Checks bubble turns at three levels: pairing plain material turns, answering a session row as
// encoded JSON, and reading a Codex rollout from disk. The rollout test sends what the reader
// returns through pairBubbleTurns, the function the first tests call directly, so a change in
// pairing shows in both. Answers decided without a transcript are compared as complete JSON, which
// pins key order, flags and the Vietnamese reasons together.
const std::string kQ(kHumanRole);
const std::string kA(kAgentRole);

// A prompt opens a new turn even when the one before it has no answer, so q1, q2, a2 gives {q1,
// ""} and {q2, a2}. An answer joins the latest turn, or one with an empty question when no prompt
// came first.
TEST(BubbleTurns, PromptsOpenTurnsAnswersJoinThem) {
  struct Case {
    std::string name;
    std::vector<MemTurn> in;
    std::vector<SessionBubbleTurn> want;
  };
  const std::vector<Case> cases = {
      {"an answer before any prompt", {{kA, "hello"}, {kQ, "q1"}, {kA, "a1"}}, {{"", "hello"}, {"q1", "a1"}}},
      {"two prompts in a row", {{kQ, "q1"}, {kQ, "q2"}, {kA, "a2"}}, {{"q1", ""}, {"q2", "a2"}}},
      {"three answers joined by blank lines",
       {{kQ, "q"}, {kA, "one"}, {kA, "two"}, {kA, "three"}},
       {{"q", "one\n\ntwo\n\nthree"}}},
      {"answers before a prompt join the prompt-less turn", {{kA, "a"}, {kA, "b"}}, {{"", "a\n\nb"}}},
      {"blank texts and other roles are skipped",
       {{kQ, "  "}, {"system", "x"}, {kQ, " q "}, {kA, "\n"}, {kA, " a "}},
       {{"q", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairBubbleTurns(c.in, kBubbleTurns), c.want);
  }
}

TEST(BubbleTurns, OnlyTheLastFortyTurnsAreKept) {
  std::vector<MemTurn> in;
  // One pair more than the limit of 40, so exactly the oldest is dropped and the front becomes q2.
  for (int i = 1; i <= 41; ++i) {
    in.push_back({kQ, "q" + std::to_string(i)});
    in.push_back({kA, "a" + std::to_string(i)});
  }
  auto out = pairBubbleTurns(in, kBubbleTurns);
  ASSERT_EQ(out.size(), 40u);
  EXPECT_EQ(out.front(), (SessionBubbleTurn{"q2", "a2"}));
  EXPECT_EQ(out.back(), (SessionBubbleTurn{"q41", "a41"}));
  // A limit of 0 means no limit: all 41 turns come back.
  EXPECT_EQ(pairBubbleTurns(in, 0).size(), 41u);
}

// Builds the smallest row these tests need. The id is what the gateway test expects to be asked
// for, and an empty conv means the agent has not recorded a conversation yet.
store::Session bubbleRow(const std::string& agent, const std::string& status, const std::string& conv = "") {
  store::Session s;
  s.id = "1234";
  s.agent = agent;
  s.status = status;
  s.claude_session_id = conv;
  s.cwd = "/nowhere/work";
  return s;
}

TEST(BubbleAnswer, StatusReaderAndConversationDecideBeforeAnyRead) {
  // There is no chat reader here. The gateway case must therefore answer with a reason instead of
  // calling the empty function, which would throw.
  BubbleSources src{nullptr, agent::BuiltIn()};
  struct Case {
    std::string name;
    store::Session row;
    std::string want;
  };
  // The cases follow the order of the decisions: no reader for the agent, then a blank
  // conversation id ("  " counts as blank), then an id that leads to no transcript. An unusable id
  // gets the same reason as an unreadable transcript, not the one for a missing id. Among these
  // rows waiting is true only for "running", and waiting_input only for "waiting-input".
  const std::vector<Case> cases = {
      {"an agent without a reader", bubbleRow("aider", "idle"),
       R"({"ok":true,"supported":false,"agent":"aider","status":"idle","waiting":false,"waiting_input":false,"turns":[],"reason":"Agent này chưa có bộ đọc transcript chuẩn; về CLI để xem màn hình gốc."})"},
      {"a Codex session before its conversation is known", bubbleRow("codex", "running", "  "),
       R"({"ok":true,"supported":true,"agent":"codex","status":"running","waiting":true,"waiting_input":false,"turns":[],"reason":"Agent chưa ghi mã hội thoại; Bubble sẽ tự có lịch sử sau lượt trả lời đầu tiên."})"},
      {"an OpenCode session likewise, waiting for input", bubbleRow("opencode", "waiting-input"),
       R"({"ok":true,"supported":true,"agent":"opencode","status":"waiting-input","waiting":false,"waiting_input":true,"turns":[],"reason":"Agent chưa ghi mã hội thoại; Bubble sẽ tự có lịch sử sau lượt trả lời đầu tiên."})"},
      {"a Codex id that is no conversation id never names a file",
       bubbleRow("codex", "idle", "../../etc/passwd"),
       R"({"ok":true,"supported":true,"agent":"codex","status":"idle","waiting":false,"waiting_input":false,"turns":[],"reason":"Chưa đọc được transcript của phiên này; Bubble sẽ thử lại khi agent ghi xong lượt."})"},
      {"a Claude Code id with a glob in it likewise",
       bubbleRow("claude-code", "exited", "*"),
       R"({"ok":true,"supported":true,"agent":"claude-code","status":"exited","waiting":false,"waiting_input":false,"turns":[],"reason":"Chưa đọc được transcript của phiên này; Bubble sẽ thử lại khi agent ghi xong lượt."})"},
      {"a gateway session without a chat file", bubbleRow("yarrowgate", "idle"),
       R"({"ok":true,"supported":true,"agent":"yarrowgate","status":"idle","waiting":false,"waiting_input":false,"turns":[],"reason":"Chưa đọc được transcript của phiên này; Bubble sẽ thử lại khi agent ghi xong lượt."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ipc::encode(sessionBubble(c.row, src)), c.want);
  }
}

TEST(BubbleAnswer, GatewaySessionsReadTheirChatMessages) {
  std::string asked;
  BubbleSources src{[&](const std::string& sid) -> std::optional<std::vector<BubbleChatMessage>> {
                      asked = sid;
                      return std::vector<BubbleChatMessage>{
                          {"system", "be brief"}, {"user", "hỏi"}, {"assistant", "đáp"}, {"tool", "x"}};
                    },
                    agent::BuiltIn()};
  SessionBubble b = sessionBubble(bubbleRow("yarrowgate", "idle"), src);
  // The chat is looked up by the row's own id; the conversation id is empty here and does not stop
  // the answer.
  EXPECT_EQ(asked, "1234");
  EXPECT_EQ(b.reason, "");
  // The system and tool messages are dropped, so four messages leave one pair.
  EXPECT_EQ(b.turns, (std::vector<SessionBubbleTurn>{{"hỏi", "đáp"}}));
}

TEST(BubbleCodex, OlderRolloutsAreReadFromTheirResponseItems) {
  // Wraps content in one response_item line. Content is taken as any JSON value so that a case can
  // pass a plain string where a list belongs.
  auto item = [](const std::string& role, const json& content) {
    return json{{"timestamp", "2025-01-01T00:00:00Z"},
                {"type", "response_item"},
                {"payload", {{"type", "message"}, {"role", role}, {"content", content}}}}
        .dump();
  };
  test::TempDir dir;
  const std::string path = dir.join("rollout.jsonl");
  std::string text;
  // Just two items give turns. The environment context, the developer role, the reasoning item,
  // the content that is no list and the broken JSON are passed over without failing the read. In
  // the long user item the blank part and the image part fall out, and the rest is trimmed and
  // joined as "first line\nsecond line".
  for (const std::string& l : {
           json{{"type", "session_meta"}, {"payload", {{"id", "x"}}}}.dump(),
           item("user", json::array({{{"type", "input_text"}, {"text", "<environment_context>cwd</environment_context>"}}})),
           item("developer", json::array({{{"type", "input_text"}, {"text", "rules"}}})),
           item("user", json::array({{{"type", "input_text"}, {"text", "  first line "}},
                                     {{"type", "input_image"}, {"text", "ignored"}},
                                     {{"type", "input_text"}, {"text", " "}},
                                     {{"type", "input_text"}, {"text", "second line"}}})),
           json{{"type", "response_item"}, {"payload", {{"type", "reasoning"}, {"role", "assistant"}}}}.dump(),
           item("assistant", json::array({{{"type", "output_text"}, {"text", "the answer"}}})),
           item("assistant", "not a list"),
           std::string("{\"type\":\"response_item\", broken"),
       })
    text += l + "\n";
  test::writeFile(path, text);
  auto m = readCodexBubbleMaterial(path, "x");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(pairBubbleTurns(m->turns, kBubbleTurns),
            (std::vector<SessionBubbleTurn>{{"first line\nsecond line", "the answer"}}));

  // With message events the newer form is read, and the older lines are not.
  text += json{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "new q"}}}}.dump() + "\n";
  // The file now holds the old lines plus one user_message event. That single event switches the
  // whole read, so "the answer" is gone and "new q" stands without an answer.
  test::writeFile(path, text);
  m = readCodexBubbleMaterial(path, "x");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(pairBubbleTurns(m->turns, kBubbleTurns), (std::vector<SessionBubbleTurn>{{"new q", ""}}));

  // A missing file and an empty path give no material at all, which callers can tell from a
  // transcript without turns.
  EXPECT_FALSE(readCodexBubbleMaterial(dir.join("absent.jsonl"), "x").has_value());
  EXPECT_FALSE(readCodexBubbleMaterial("", "x").has_value());
  // The tag counts at the start of the text, after leading blanks; further inside, a person may
  // simply be writing about it.
  EXPECT_TRUE(codexLegacyGeneratedContext("  <skills_instructions> a"));
  EXPECT_TRUE(codexLegacyGeneratedContext("<developer>x"));
  EXPECT_FALSE(codexLegacyGeneratedContext("see <developer>"));
}

}  // namespace
}  // namespace tv::transcripts
