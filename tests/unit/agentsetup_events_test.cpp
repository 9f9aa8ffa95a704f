// The three executor stream readers over fixture streams: collected text,
// progress lines in order, the abnormal-end verdicts, lines that are no
// event, and the line-length limit.
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentsetup/events.h"

namespace tv::agentsetup {
namespace {

// One row of a reader table: the scan function to run, the raw stream it reads and what must come
// out. Naming the function per row lets the three readers share one runner and one set of checks.
struct StreamCase {
  std::string label;
  ScanFn scan;
  std::string stream;
  std::string want_text;
  std::vector<std::string> want_progress;
  std::string want_err;  // "" for none; else the error's whole text
};

// Runs each row from a fresh reader and a fresh progress list, so nothing carries over between
// rows. The checks are EXPECT, not ASSERT: a failing row is reported under its label and the rows
// after it still run.
void runStreamCases(const std::vector<StreamCase>& cases) {
  for (const auto& c : cases) {
    std::vector<std::string> progress;
    // The callback stores lines as they arrive, so the comparison below fixes their order and
    // number as well as their wording.
    ScanResult r = c.scan(stringReader(c.stream), [&](const std::string& l) { progress.push_back(l); });
    EXPECT_EQ(r.text, c.want_text) << c.label;
    EXPECT_EQ(progress, c.want_progress) << c.label;
    // An expected error must match the whole message and also be of the ErrExecutorAbnormal kind.
    // A row therefore cannot describe a plain read error; ReadErrorEndsWithTheTextSoFar covers
    // that.
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.err.ok()) << c.label << ": " << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.want_err) << c.label;
      EXPECT_TRUE(r.err.is(ErrExecutorAbnormal)) << c.label;
    }
  }
}

// Builds one OpenCode text event. dump() adds the quotes and turns line feeds into \n escapes, so
// a text of several lines still takes up one line of the stream.
std::string ocText(const std::string& text) {
  return R"({"type":"text","part":{"type":"text","text":)" + nlohmann::json(text).dump() + "}}\n";
}

TEST(ExecutorEvents, OpenCode) {
  const std::string plan = R"(TELLVANE_PLAN=[{"name":"tải","sec":5}])";
  // Each accepted text event adds its text plus one line feed. Progress gets its first line and
  // any later marker line, trimmed: "Bắt đầu", "rồi", "   TELLVANE_STEP=1  " gives two lines, and
  // "rồi" is left out. For finish reasons the last non-empty one decides, so stop, unknown, ""
  // fails with unknown, while unknown, stop passes.
  runStreamCases({
      {"empty stream", ScanEvents, "", "", {}, ""},
      {"plan marker first, then text",
       ScanEvents,
       ocText(plan + "\nĐang cài"),
       plan + "\nĐang cài\n",
       {plan},
       ""},
      {"step marker on the third line, indented",
       ScanEvents,
       ocText("Bắt đầu\nrồi\n   TELLVANE_STEP=1  "),
       "Bắt đầu\nrồi\n   TELLVANE_STEP=1  \n",
       {"Bắt đầu", "TELLVANE_STEP=1"},
       ""},
      {"tool lines: title first, then command, then the bare name",
       ScanEvents,
       R"({"type":"tool_use","part":{"tool":"bash","state":{"title":"cài\nthêm","input":{"command":"curl x"}}}})"
       "\n"
       R"({"type":"tool_use","part":{"tool":"bash","state":{"input":{"command":"sh install.sh\nmore"}}}})"
       "\n"
       R"({"type":"tool_use","part":{"state":{}}})"
       "\n",
       "",
       {"bash: cài", "bash: sh install.sh", "tool"},
       ""},
      {"last finish reason unknown",
       ScanEvents,
       R"({"type":"step_finish","part":{"reason":"stop"}})"
       "\n"
       R"({"type":"step_finish","part":{"reason":"unknown"}})"
       "\n"
       R"({"type":"step_finish","part":{"reason":""}})",
       "",
       {},
       "executor kết thúc bất thường: reason=unknown"},
      {"an earlier unknown is overtaken",
       ScanEvents,
       R"({"type":"step_finish","part":{"reason":"unknown"}})"
       "\n"
       R"({"type":"step_finish","part":{"reason":"stop"}})"
       "\n",
       "",
       {},
       ""},
      {"lines that are no event",
       ScanEvents,
       "not json\n[1,2]\n{\"type\":\"text\",\"part\":{\"text\":5}}\n{\"type\":\"text\",\"part\":\"x\"}\n"
       "{\"type\":\"text\"} trailing\n" +
           ocText("kept"),
       "kept\n",
       {"kept"},
       ""},
      {"keys in another case, null fields, CR line ends",
       ScanEvents,
       "{\"TYPE\":\"text\",\"Part\":{\"Text\":\"hoa\",\"state\":null}}\r\n",
       "hoa\n",
       {"hoa"},
       ""},
  });
}

TEST(ExecutorEvents, ClaudeCode) {
  // An empty text element adds neither text nor progress, and a tool's description is preferred to
  // its command, hence "Bash: liệt kê" and not "Bash: ls". Unlike OpenCode's finish reason, a
  // failed result sticks: the success that follows does not clear it. A result without a subtype
  // puts "is_error" in the message.
  runStreamCases({
      {"text and tool elements in order, result text unused",
       ScanClaudeEvents,
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"Xin chào\nhai"},)"
       R"({"type":"tool_use","name":"Bash","input":{"command":"ls","description":"liệt kê\nthêm"}},)"
       R"({"type":"tool_use","input":{"command":"pwd"}},{"type":"text","text":""}]}})"
       "\n"
       R"({"type":"result","subtype":"success","is_error":false,"result":"done text"})"
       "\n",
       "Xin chào\nhai\n",
       {"Xin chào", "Bash: liệt kê", "tool: pwd"},
       ""},
      {"is_error with subtype success",
       ScanClaudeEvents,
       R"({"type":"result","subtype":"success","is_error":true})",
       "",
       {},
       "executor kết thúc bất thường: subtype=success"},
      {"another subtype without is_error",
       ScanClaudeEvents,
       R"({"type":"result","subtype":"error_max_turns","is_error":false})",
       "",
       {},
       "executor kết thúc bất thường: subtype=error_max_turns"},
      {"is_error without subtype; a later success keeps the failure",
       ScanClaudeEvents,
       R"({"type":"result","is_error":true})"
       "\n"
       R"({"type":"result","subtype":"success"})"
       "\n",
       "",
       {},
       "executor kết thúc bất thường: subtype=is_error"},
      {"wrong types are no event",
       ScanClaudeEvents,
       R"({"type":"result","is_error":"yes"})"
       "\n"
       R"({"type":"assistant","message":{"content":{"type":"text"}}})"
       "\n"
       R"({"type":"assistant","message":{"content":["text"]}})"
       "\n",
       "",
       {},
       ""},
  });
}

TEST(ExecutorEvents, Codex) {
  // The cut leaves 119 letters and the first byte of "ệ". That lone byte is replaced by U+FFFD,
  // whose three bytes are EF BF BD, so the expected command part is 122 bytes long. The "shell: "
  // prefix does not count towards the 120.
  const std::string longCmd = std::string(119, 'a') + "ệ tail";  // "ệ" spans bytes 120 to 122
  // The agent message is taken from both its started and its completed event, so it appears twice.
  // A command with an id is reported once, on its first event; without an id nothing links the two
  // events and each gives its own "shell" line. A failure with no message falls back to the
  // event's type, "turn.failed" or "error".
  runStreamCases({
      {"message on both item events, one line per command id",
       ScanCodexEvents,
       R"({"type":"item.started","item":{"id":"m1","type":"agent_message","text":"Đang cài"}})"
       "\n"
       R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"Đang cài"}})"
       "\n"
       R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"  sh x.sh \nnext"}})"
       "\n"
       R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"sh x.sh","status":"completed"}})"
       "\n"
       R"({"type":"item.started","item":{"type":"command_execution","command":""}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"command_execution","command":""}})"
       "\n",
       "Đang cài\nĐang cài\n",
       {"Đang cài", "Đang cài", "shell: sh x.sh", "shell", "shell"},
       ""},
      {"a long command is cut at byte 120 and stays valid UTF-8",
       ScanCodexEvents,
       R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":")" + longCmd + "\"}}\n",
       "",
       {"shell: " + std::string(119, 'a') + "\xEF\xBF\xBD"},
       ""},
      {"error then turn.failed: the last reason",
       ScanCodexEvents,
       R"({"type":"error","message":"reconnecting"})"
       "\n"
       R"({"type":"turn.failed","error":{"message":"quota"}})"
       "\n",
       "",
       {},
       "executor kết thúc bất thường: quota"},
      {"empty reasons",
       ScanCodexEvents,
       R"({"type":"turn.failed"})"
       "\n",
       "",
       {},
       "executor kết thúc bất thường: turn.failed"},
      {"empty error message",
       ScanCodexEvents,
       R"({"type":"error"})",
       "",
       {},
       "executor kết thúc bất thường: error"},
      {"a message that is an object is no event",
       ScanCodexEvents,
       R"({"type":"error","message":{"text":"x"}})"
       "\n",
       "",
       {},
       ""},
  });
}

TEST(ExecutorEvents, LineLimit) {
  // A complete line one byte over 4 MiB is skipped whole; the next line is read.
  const std::string head = R"({"type":"text","part":{"text":")";
  // Closes the string and both objects that head opens. Head is 31 bytes and this is 3, so a line
  // of exactly n bytes needs n - 34 bytes of filler.
  const std::string tail = "\"}}";
  // The filler here is kMaxEventLine - 33 bytes, which makes the line one byte too long. The
  // assertion below guards this sum, since a wrong length would leave the limit itself untested.
  std::string over = head + std::string(kMaxEventLine + 1 - head.size() - tail.size(), 'y') + tail;
  ASSERT_EQ(over.size(), kMaxEventLine + 1);
  // Exactly at the limit, and still read: the limit is inclusive and does not count the line feed.
  std::string at = head + std::string(kMaxEventLine - head.size() - tail.size(), 'z') + tail;
  std::vector<std::string> progress;
  // Long line, line at the limit, short line: the reader has to find the start of the next event
  // after dropping the first.
  ScanResult r = ScanEvents(stringReader(over + "\n" + at + "\n" + ocText("after")),
                            [&](const std::string& l) { progress.push_back(l); });
  ASSERT_TRUE(r.err.ok());
  // Only the z run and "after" remain. The dropped line leaves no text, no progress line and no
  // error.
  EXPECT_EQ(r.text, std::string(at.size() - head.size() - tail.size(), 'z') + "\nafter\n");
  EXPECT_EQ(progress.size(), 2u);

  // A last line without a line feed is decoded whatever its length.
  r = ScanEvents(stringReader(ocText("a") + over), nullptr);
  // The y run is present this time, although the line has the same length as the one dropped
  // above; the difference is the missing line feed. The null callback also shows that progress is
  // optional.
  EXPECT_EQ(r.text, "a\n" + std::string(over.size() - head.size() - tail.size(), 'y') + "\n");
}

// A failing read must come back as its own error, apart from the abnormal-end verdicts, and must
// not discard text already collected.
TEST(ExecutorEvents, ReadErrorEndsWithTheTextSoFar) {
  // Shared with the lambda by reference, so it keeps counting from one scan to the next until it
  // is set back by hand.
  int calls = 0;
  const std::string first = ocText("part one");
  ReadFn broken = [&](char* buf, size_t cap) -> Result<size_t> {
    // The first call delivers one complete event and each later call fails.
    if (calls++ == 0) {
      std::memcpy(buf, first.data(), std::min(cap, first.size()));
      return first.size();
    }
    return fail(Error("disk gone"));
  };
  ScanResult r = ScanCodexEvents(broken, nullptr);
  EXPECT_EQ(r.err.message(), "disk gone");
  // The counter has moved past zero, so this scan fails on its very first read, before any data.
  r = ScanEvents(broken, nullptr);
  EXPECT_EQ(r.err.message(), "disk gone");
  // Makes the next scan receive the event again before the failure, which the check on the kept
  // text depends on.
  calls = 0;
  r = ScanEvents(broken, nullptr);
  EXPECT_EQ(r.text, "part one\n");
  EXPECT_FALSE(r.err.is(ErrExecutorAbnormal));
}

}  // namespace
}  // namespace tv::agentsetup
