// Session activity's own rules: the usage-limit scan, the one-line excerpt
// and the row made from a bubble (which turn it digests, when a usage note
// is given, which reason stands).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "ipc/codec.h"
#include "transcripts/activity.h"

namespace tv::transcripts {
namespace {

// `n` counts copies, not bytes: 1480 copies of "ế" are 1480 code points but 4440 bytes.
std::string activityTestRepeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ActivityUsageLimit, FindsThePhraseOnlyAtTheStartOfOneOfTheLastEightLines) {
  const std::string filler = "line\n";
  struct Case {
    std::string name, reply, want;
  };
  // Letter case and leading blanks do not matter for the match, but the note keeps the line's own
  // spelling without the blanks around it. The final newline starts no further line: the phrase
  // plus seven fillers makes eight lines and is found, with eight fillers it is ninth from the end
  // and missed.
  const std::vector<Case> cases = {
      {"capital first letter, more words", "Done.\nYou've hit your usage limit. Try again at 5pm.\n",
       "You've hit your usage limit. Try again at 5pm."},
      {"each phrase", "you've hit your weekly limit", "you've hit your weekly limit"},
      {"daily", "  YOU'VE HIT YOUR DAILY LIMIT  ", "YOU'VE HIT YOUR DAILY LIMIT"},
      {"plain limit", "x\nyou've hit your limit · resets 3am", "you've hit your limit · resets 3am"},
      {"reached", "Usage limit reached for today", "Usage limit reached for today"},
      {"the last line wins when several match", "usage limit reached A\nusage limit reached B",
       "usage limit reached B"},
      {"the eighth line from the end", "usage limit reached\n" + activityTestRepeat(filler, 7),
       "usage limit reached"},
      {"the ninth line from the end", "usage limit reached\n" + activityTestRepeat(filler, 8), ""},
      {"in the middle of a line", "Sorry, you've hit your usage limit", ""},
      {"typographic apostrophe", "You\u2019ve hit your usage limit", ""},
      {"nothing", "All tests pass.", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(observedUsageLimit(c.reply), c.want);
  }
}

TEST(ActivityUsageLimit, ReadsTheLast1500CodePointsAndCutsTheNoteTo300) {
  // The trailing blank counts: the phrase is 20 code points, and 1480 more make 1500.
  const std::string phrase = "usage limit reached ";
  // 1500 code points in all: the scan sees the phrase, the note is its first 300.
  const std::string fits = phrase + activityTestRepeat("ế", 1480);
  ASSERT_EQ(runeCount(fits), 1500u);
  const std::string note = observedUsageLimit(fits);
  // That is the phrase and 280 letters. At three bytes a letter, a cut by bytes would give another
  // count.
  EXPECT_EQ(runeCount(note), 300u);
  EXPECT_TRUE(note.starts_with(phrase));
  // One more: the scan starts past the phrase's first letter.
  EXPECT_EQ(observedUsageLimit(fits + "ế"), "");
}

TEST(ActivityExcerpt, FoldsToOneLineAndKeepsTheLast200CodePoints) {
  const std::string exact = activityTestRepeat("ạ", 199) + "b";
  struct Case {
    std::string name, reply, want;
  };
  // Literals such as "\x01" "b" are split because a hex escape would swallow a following "b" or
  // "c". The mark put in front of a cut text is not part of the 200. In the last case 203 code
  // points fold to exactly 200, so nothing is cut.
  const std::vector<Case> cases = {
      {"white space of every kind folds to one blank", "  Đã\tsửa\n\nxong\u3000\u2003rồi\u00a0 ", "Đã sửa xong rồi"},
      {"controls become blanks", "a\x01" "b\x7f" "c\u0085d\u009fe", "a b c d e"},
      {"invalid bytes become U+FFFD", "a\xff" "b\xc2", "a\uFFFDb\uFFFD"},
      {"exactly 200 code points stay whole", exact, exact},
      {"201 are cut from the front", "Z" + exact, "\u2026" + exact},
      {"folding comes before the count", "x   " + activityTestRepeat("ạ", 196) + "  y",
       "x " + activityTestRepeat("ạ", 196) + " y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(activityExcerpt(c.reply), c.want);
  }
}

// Agent, folder and conversation id make up the identity that goes into a row's revision; only the
// status varies between calls.
store::Session activityTestSession(std::string status) {
  store::Session s;
  s.id = "1001";
  s.agent = "codex";
  s.cwd = "/w";
  s.claude_session_id = "conv";
  s.status = std::move(status);
  return s;
}

TEST(ActivityRow, DigestsTheLatestAnsweredTurn) {
  const std::string limit = "answer\nYou've hit your usage limit, back at 9";
  SessionBubble b;
  b.supported = true;
  // The second answer is white space only and counts as none. The first one ends in a usage-limit
  // line, but a limit met in an earlier turn says nothing about now, so it gives no note.
  b.turns = {{"q1", "first answer\n" + std::string("usage limit reached")}, {"q2", "  \n "}};
  // The last turn has no answer: the earlier one is digested, without a note.
  SessionActivity row = sessionActivityRow("1001", activityTestSession("waiting-input"), b);
  EXPECT_EQ(row.excerpt, "first answer usage limit reached");
  // The length is given because the identity contains zero bytes: 5 + 1 + 2 + 1 + 4 = 13. Without
  // it the string would end after "codex". The revision is taken from the answer as written, not
  // from the folded excerpt.
  EXPECT_EQ(row.revision,
            activityRevision(std::string("codex\0/w\0conv", 13), "q1", "first answer\nusage limit reached"));
  EXPECT_FALSE(row.usage_limited);
  EXPECT_EQ(row.usage_note, "");
  EXPECT_EQ(row.reason, "");

  b.turns.push_back({"q3", limit});
  // Now the last turn has an answer and the session waits for input; the note needs both.
  row = sessionActivityRow("1001", activityTestSession("waiting-input"), b);
  EXPECT_TRUE(row.usage_limited);
  EXPECT_EQ(row.usage_note, "You've hit your usage limit, back at 9");
  // The status is compared exactly, so the capital letter in the last one is enough to lose the
  // note.
  for (const char* status : {"idle", "running", "Waiting-input"}) {
    row = sessionActivityRow("1001", activityTestSession(status), b);
    EXPECT_FALSE(row.usage_limited) << status;
    EXPECT_EQ(row.usage_note, "") << status;
  }
  // Any change of identity gives another revision of the same turn.
  store::Session moved = activityTestSession("idle");
  // `row` comes from the loop's last status, but the status is not part of the revision, so the
  // folder alone makes the difference.
  moved.cwd = "/w2";
  EXPECT_NE(sessionActivityRow("1001", moved, b).revision, row.revision);
  EXPECT_EQ(row.revision.size(), 64u);
}

TEST(ActivityRow, ReasonsAndTheirKeys) {
  // Three bubbles without a turn to digest: an agent that is not supported, a conversation that
  // could not be read, and one that was read but has no answer yet.
  SessionBubble unsupported;
  unsupported.reason = "bubble's own words";
  SessionBubble unread = unsupported;
  unread.supported = true;
  SessionBubble empty;
  empty.supported = true;
  const store::Session s = activityTestSession("idle");
  // The bubble's own reason never shows; it only separates "not read" from "no answer yet", and
  // fixed words take its place. Fields with nothing to say, the false usage flag among them, are
  // left out of the JSON.
  EXPECT_EQ(ipc::toJSON(sessionActivityRow("1011", s, unsupported)).dump(),
            R"({"id":"1011","reason":"Agent này chưa hỗ trợ xem lời trả lời gần nhất.","supported":false})");
  EXPECT_EQ(ipc::toJSON(sessionActivityRow("1011", s, unread)).dump(),
            R"({"id":"1011","reason":"Chưa đọc được hội thoại gốc của phiên này.","supported":true})");
  EXPECT_EQ(ipc::toJSON(sessionActivityRow("1011", s, empty)).dump(),
            R"({"id":"1011","reason":"Chưa có lời trả lời trong transcript gốc.","supported":true})");
}

}  // namespace
}  // namespace tv::transcripts
