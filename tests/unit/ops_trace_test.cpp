// Operation traces over a real store and real transcript files: the start
// cursor of each kind of session, finalisation once the transcript has grown
// by complete lines, the reconciliation order that lets no trace starve, and
// the view the console shows for every state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "base/text.h"
#include "daemon/ops_sources.h"
#include "ops/trace.h"
#include "session/claude_transcripts.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::ops {
namespace {

namespace fs = std::filesystem;

// Drives operations through their traces over transcript files written in a temporary folder.
// Beginning a trace stores a byte offset in the transcript, settling the operation makes the trace
// ready to be closed, and finalisation, called directly or by a reconcile pass, stores the end
// offset; the view then reads the turns between the two. Operations with no trace fall back to the
// session's recent turns. This helper pastes the text into JSON unescaped, so it must hold no
// quotes or backslashes, and ends the line with a newline, since only complete lines count.
std::string traceClaudeLine(std::string_view role, const std::string& text) {
  return fmt::format(R"({{"type":"{}","message":{{"content":"{}"}}}})", role, text) + "\n";
}

// Points the transcript readers at the fixture's directory through environment variables. Sessions
// and files share cwd_ and conv_, which is how a reader gets from a session row to its transcript.
class OpsTraces : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ::setenv("CLAUDE_CONFIG_DIR", dir_.join("claude").c_str(), 1);
    ::setenv("CODEX_HOME", dir_.join("codex").c_str(), 1);
    // Uses the daemon's own readers, so locating and parsing the files is tested along with the
    // trace logic.
    traces_ = std::make_unique<OperationTraces>(*store_, log_.logger, daemon::opsTraceReaders());
  }
  // The variables belong to the whole process; left set, they would point later tests at this
  // test's directory.
  void TearDown() override {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
  }

  // The folder name is derived from the working directory, so a session must be stored with cwd_
  // for its transcript to be found here.
  std::string claudeFile(const std::string& conv) const {
    return dir_.join("claude/projects/" + session::claudeTranscriptDir(cwd_) + "/" + conv + ".jsonl");
  }
  // The date in the path is fixed, so finding the file cannot depend on the day the test runs; the
  // conversation id ends the file name.
  std::string codexFile(const std::string& conv) const {
    return dir_.join("codex/sessions/2026/03/04/rollout-2026-03-04T10-00-00-" + conv + ".jsonl");
  }
  static void append(const std::string& path, const std::string& text) { test::appendFile(path, text); }
  // Offsets are counted in bytes, so the size of a file that ends in a newline is the offset just
  // past its last complete line.
  static int64_t sizeOf(const std::string& path) { return static_cast<int64_t>(fs::file_size(path)); }

  void addSession(const std::string& sid, const std::string& agent, const std::string& conv) {
    store::Session s = test::sessionRow(sid, "demo", "idle");
    s.agent = agent;
    s.cwd = cwd_;
    // This field carries the conversation id for every agent, Codex included.
    s.claude_session_id = conv;
    ASSERT_OK(store::Sessions(*store_).AddSession(s));
  }
  // A queued operation of batch `batch` on session `sid`.
  std::string addOp(const std::string& batch, const std::string& sid, const std::string& agent = "") {
    store::Operation op;
    op.id = store::OperationID("zalo_batch", batch);
    op.source_kind = "zalo_batch";
    op.source_id = batch;
    op.sid = sid;
    op.agent = agent;
    op.input = "câu hỏi";
    // Ensuring a batch that already exists succeeds as well, so a test can call addOp again just
    // to get the id back.
    auto got = store::Operations(*store_).EnsureOperation(op);
    EXPECT_TRUE(got.has_value());
    return op.id;
  }
  // Settles in the store directly, so no finalisation is queued: the test has to call
  // finalizeOperationTrace or reconcilePass itself.
  void settle(const std::string& id) {
    ASSERT_OK(store::Operations(*store_).SettleOperation(id, "completed", "sent", "", Time::now()));
  }
  store::OperationTrace trace(const std::string& id) {
    auto t = store::Operations(*store_).OperationTrace(id);
    EXPECT_TRUE(t.has_value());
    return t ? *t : store::OperationTrace{};
  }
  // Reads the operation again each time, so the view is built from the stored row and not from a
  // copy taken before it was settled.
  OperationTraceView view(const std::string& id) {
    auto op = store::Operations(*store_).Operation(id);
    EXPECT_TRUE(op.has_value());
    return traces_->operationTraceView(*op);
  }

  // Declared before traces_ and so destroyed after it, which keeps the logger there as long as the
  // traces use it.
  test::CapturedLog log_;
  std::unique_ptr<OperationTraces> traces_;
  std::string cwd_ = "/home/an/shop";
  const std::string conv_ = "0f5c2a1e-7d3b-4e6a-9c8d-112233445566";
};

TEST_F(OpsTraces, AGrownTranscriptIsExactUpToItsLastCompleteLine) {
  addSession("1001", "claude-code", conv_);
  const std::string path = claudeFile(conv_);
  // These turns lie before the start offset and must not show up in the view later.
  append(path, traceClaudeLine("user", "earlier") + traceClaudeLine("assistant", "earlier answer"));
  const int64_t start = sizeOf(path);
  const std::string id = addOp("b1", "1001");
  traces_->beginOperationTrace(id, "1001");
  store::OperationTrace begun = trace(id);
  EXPECT_EQ(begun.state, "pending");
  EXPECT_EQ(begun.start_offset, start);
  EXPECT_EQ(begun.adapter, "claude-code");
  EXPECT_EQ(begun.conversation_id, conv_);

  // The batch prompt and the answers to it, then a turn of the operator's
  // own, then a line still being written.
  append(path, traceClaudeLine("user", "[Tin gom #7 từ nhóm Shop]") + traceClaudeLine("assistant", "trả lời lô") +
                   traceClaudeLine("user", "  kiểm tra đơn  ") + traceClaudeLine("assistant", "đã kiểm"));
  // The expected end offset: taken before the unfinished line is added, so that line must stay
  // outside the trace.
  const int64_t complete = sizeOf(path);
  append(path, R"({"type":"assistant","message":{"content":"chưa xo)");

  // Not settled yet: the pass leaves it.
  traces_->reconcilePass();
  EXPECT_EQ(trace(id).state, "pending");
  settle(id);
  // The same call as before now closes the trace, since the operation has been settled in between.
  traces_->reconcilePass();
  store::OperationTrace done = trace(id);
  EXPECT_EQ(done.state, "exact");
  EXPECT_EQ(done.end_offset, complete);
  EXPECT_EQ(done.reason, "");

  OperationTraceView v = view(id);
  EXPECT_EQ(v.mode, "exact");
  EXPECT_EQ(v.label, "Hội thoại của Lô");
  EXPECT_EQ(v.reason, "");
  // Four complete lines follow the start offset, but the batch prompt with its "[Tin gom #7"
  // heading and the answer to it are left out. What remains is the operator's own turn, trimmed,
  // and its answer.
  ASSERT_EQ(v.turns.size(), 2u);
  EXPECT_EQ(v.turns[0].role, "user");
  EXPECT_EQ(v.turns[0].text, "kiểm tra đơn");
  EXPECT_EQ(v.turns[1].role, "agent");
  EXPECT_EQ(v.turns[1].text, "đã kiểm");

  // The transcript goes away: the stored marks stay, the view says why.
  fs::remove(path);
  // The turns are not stored with the trace but read from the file for each view, so removing the
  // file changes the mode while the stored end offset stays.
  v = view(id);
  EXPECT_EQ(v.mode, "unavailable");
  EXPECT_EQ(v.reason, "Không đọc được khúc transcript đã lưu; tệp có thể đã bị dọn hoặc thay thế.");
  EXPECT_EQ(trace(id).end_offset, complete);
}

TEST_F(OpsTraces, ACodexRolloutIsTracedToo) {
  addSession("1002", "codex", conv_);
  const std::string path = codexFile(conv_);
  // The first line is already there when the trace begins, so the start offset is its length and
  // not 0.
  append(path, R"({"type":"session_meta","payload":{"id":"x"}})"
               "\n");
  const std::string id = addOp("b2", "1002");
  traces_->beginOperationTrace(id, "1002");
  EXPECT_EQ(trace(id).start_offset, sizeOf(path));
  append(path, R"({"type":"event_msg","payload":{"type":"user_message","message":"giá bao nhiêu"}})"
               "\n"
               R"({"type":"event_msg","payload":{"type":"agent_message","message":"50k"}})"
               "\n");
  settle(id);
  // Finalises this one operation by id, with no reconcile pass involved.
  traces_->finalizeOperationTrace(id);
  OperationTraceView v = view(id);
  EXPECT_EQ(v.mode, "exact");
  ASSERT_EQ(v.turns.size(), 2u);
  EXPECT_EQ(v.turns[0].role, "user");
  EXPECT_EQ(v.turns[1].text, "50k");
}

TEST_F(OpsTraces, ATraceThatHasNotGrownStaysPending) {
  addSession("1003", "claude-code", conv_);
  // The start offset falls after the first line, not after "partial", because an unfinished line
  // does not count.
  append(claudeFile(conv_), traceClaudeLine("user", "x") + "partial");
  const std::string id = addOp("b3", "1003");
  traces_->beginOperationTrace(id, "1003");
  settle(id);
  // The file grows in bytes but gains no newline, so the last complete line still ends at the
  // start offset and there is nothing to close.
  append(claudeFile(conv_), " still partial");
  traces_->reconcilePass();
  // Closing it directly must come to the same result as the pass: pending, not unavailable, so
  // that a later attempt can still succeed.
  traces_->finalizeOperationTrace(id);
  EXPECT_EQ(trace(id).state, "pending");
  OperationTraceView v = view(id);
  EXPECT_EQ(v.mode, "pending");
  EXPECT_EQ(v.label, "Trace hội thoại đang chờ chốt");
  EXPECT_EQ(v.reason, "Đang chờ transcript gốc ghi đủ một lượt hoàn chỉnh.");
  EXPECT_TRUE(v.turns.empty());
}

TEST_F(OpsTraces, TracesThatNeverGrowDoNotStarveTheOnesBehindThem) {
  addSession("1004", "claude-code", conv_);
  const std::string path = claudeFile(conv_);
  append(path, traceClaudeLine("user", "a") + traceClaudeLine("assistant", "b"));
  const int64_t size = sizeOf(path);
  const Time base = Time::now().utc();
  store::Operations ops(*store_);
  // Writes the trace straight to the store, because beginOperationTrace would choose the start
  // offset and update time itself. The times lie in the past, 1000 seconds before base plus the
  // given seconds: stuck00 at -1000, stuck59 at -941, "behind" at -900.
  auto pendingTrace = [&](const std::string& id, int64_t start, int seconds) {
    store::OperationTrace t;
    t.operation_id = id;
    t.adapter = "claude-code";
    t.conversation_id = conv_;
    t.cwd = cwd_;
    t.start_offset = start;
    t.updated_at = Time::fromUnix(base.unix() - 1000 + seconds);
    ASSERT_OK(ops.BeginOperationTrace(t));
  };
  for (int i = 0; i < 60; ++i) {
    std::string id = addOp(fmt::format("stuck{:02}", i), "1004");
    pendingTrace(id, size, i);  // the transcript never grows past these
    settle(id);
  }
  const std::string behind = addOp("behind", "1004");
  pendingTrace(behind, 0, 100);  // oldest update last: 61st in the order
  settle(behind);

  // The first pass takes stuck00 to stuck49, so "behind" is not reached.
  traces_->reconcilePass();
  EXPECT_EQ(trace(behind).state, "pending");  // at most 50 per pass, oldest first
  // The second pass gets to "behind" only if the fifty already tried have moved to the back of the
  // order. It then takes stuck50 to stuck59 and "behind" as the eleventh; without the move the
  // same fifty would come up each time.
  traces_->reconcilePass();
  EXPECT_EQ(trace(behind).state, "exact");
  // Started at 0, this trace covers the whole file, while the stuck ones started at its end.
  EXPECT_EQ(trace(behind).end_offset, size);
  // The stuck ones keep coming round.
  auto left = ops.PendingTerminalOperationTraces(100);
  ASSERT_OK(left);
  // The sixty stuck traces are still listed, and "behind" has left the list because it is exact.
  EXPECT_EQ(left->size(), 60u);
  for (int pass = 0; pass < 3; ++pass) traces_->reconcilePass();
  EXPECT_EQ(trace(addOp("stuck59", "1004")).state, "pending");
  // A transcript that has not grown is an expected state, so repeated passes must not fill the log
  // with warnings.
  EXPECT_EQ(log_.text().find("level=WARN"), std::string::npos) << log_.text();
}

TEST_F(OpsTraces, TheStartRecordOfEachKindOfSession) {
  // The trailing "half" has no newline, so the expected cursor is the length of the first line
  // alone.
  append(claudeFile(conv_), traceClaudeLine("user", "a") + "half");
  struct Case {
    std::string name, agent, conv;
    std::string state, reason;
    std::optional<int64_t> start;
  };
  const int64_t complete = static_cast<int64_t>(traceClaudeLine("user", "a").size());
  // Only an agent without a reader is unsupported; a blank conversation id or an unreadable
  // transcript stays pending. The id "../../x" gets the same answer as a transcript that does not
  // exist. The last case has blanks around a valid id, which must be trimmed before the file is
  // looked up.
  const std::vector<Case> cases = {
      {"another agent", "opencode", conv_, "unsupported", "Agent này chưa có bộ đọc transcript chuẩn.", std::nullopt},
      {"no conversation yet", "claude-code", "  ", "pending",
       "Agent chưa ghi mã hội thoại; sẽ thử chốt trace sau lượt đầu tiên.", std::nullopt},
      {"no transcript", "claude-code", "99999999-0000-4000-8000-000000000000", "pending",
       "Chưa đọc được transcript gốc; sẽ thử lại khi agent ghi xong.", std::nullopt},
      {"a conversation id that is no plain name", "claude-code", "../../x", "pending",
       "Chưa đọc được transcript gốc; sẽ thử lại khi agent ghi xong.", std::nullopt},
      {"a readable transcript", "claude-code", " " + conv_ + " ", "pending", "", complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is never added to the store: the cursor is worked out from the session handed in.
    store::Session s = test::sessionRow("1005", "demo", "idle");
    s.agent = c.agent;
    s.cwd = cwd_;
    s.claude_session_id = c.conv;
    store::OperationTrace t = traces_->captureOperationTraceCursor(s);
    EXPECT_EQ(t.state, c.state);
    EXPECT_EQ(t.reason, c.reason);
    // Compared as optionals, so "no cursor" is kept apart from a cursor at offset 0.
    EXPECT_EQ(t.start_offset, c.start);
    EXPECT_EQ(t.adapter, c.agent);
    // Adapter and conversation id are recorded in every case, even when no cursor could be taken.
    EXPECT_EQ(t.conversation_id, trimmed(c.conv));
  }
}

TEST_F(OpsTraces, UnavailableAndUnsupportedTraces) {
  addSession("1006", "hermes", "c1");
  addSession("1007", "claude-code", "");
  // Another agent: unsupported at begin.
  const std::string other = addOp("o1", "1006");
  traces_->beginOperationTrace(other, "1006");
  EXPECT_EQ(view(other).mode, "unsupported");
  EXPECT_EQ(view(other).label, "Trace hội thoại không được hỗ trợ");
  // An isolated run: unavailable, and finalisation leaves it so.
  const std::string isolated = addOp("o2", "1007");
  // The reason given here is what the view shows, and finalising the settled operation must not
  // replace it.
  traces_->markOperationTraceUnavailable(isolated, "Lượt lịch chạy tách phiên nên không có transcript session.");
  settle(isolated);
  traces_->finalizeOperationTrace(isolated);
  EXPECT_EQ(view(isolated).mode, "unavailable");
  EXPECT_EQ(view(isolated).reason, "Lượt lịch chạy tách phiên nên không có transcript session.");
  // No start cursor: finalisation makes it unavailable.
  const std::string nostart = addOp("o3", "1007");
  // The session has no conversation id, so the trace is pending without a start offset. Once the
  // operation is settled the start can no longer be known, and finalisation turns pending into
  // unavailable with a reason of its own.
  traces_->beginOperationTrace(nostart, "1007");
  EXPECT_EQ(view(nostart).reason, "Agent chưa ghi mã hội thoại; sẽ thử chốt trace sau lượt đầu tiên.");
  settle(nostart);
  traces_->finalizeOperationTrace(nostart);
  EXPECT_EQ(trace(nostart).state, "unavailable");
  EXPECT_EQ(view(nostart).reason, "Không chụp được mốc đầu của transcript trước khi Lô chạy.");
  // A session that cannot be read.
  const std::string gone = addOp("o4", "4040");
  // No session 4040 was added; the trace is still written, so the view can give the reason.
  traces_->beginOperationTrace(gone, "4040");
  EXPECT_EQ(view(gone).reason, "Không đọc được session để chụp mốc transcript.");
  // A state the code does not know.
  const std::string bogus = addOp("o5", "1007");
  // This call is there to create the trace row, which the SQL below then puts into an unknown
  // state.
  traces_->markOperationTraceUnavailable(bogus, "x");
  exec("UPDATE operation_trace SET state = 'bogus' WHERE operation_id = '" + bogus + "'");
  EXPECT_EQ(view(bogus).mode, "unavailable");
  EXPECT_EQ(view(bogus).reason, "Trace lưu trạng thái không hợp lệ.");
}

TEST_F(OpsTraces, OperationsWithoutATraceShowTheSessionsRecentConversation) {
  std::string lines;
  // Even numbers are user turns and odd ones the agent's, from t0 to t14.
  for (int i = 0; i < 15; ++i) lines += traceClaudeLine(i % 2 ? "assistant" : "user", fmt::format("t{}", i));
  // A blank turn at the very end: it must be dropped without using up one of the recent turns.
  lines += traceClaudeLine("user", "   ");
  append(claudeFile(conv_), lines);
  addSession("1010", "claude-code", conv_);
  addSession("1011", "hermes", "c");
  addSession("1012", "codex", "");
  addSession("1013", "claude-code", "77777777-0000-4000-8000-000000000000");
  struct Case {
    std::string name, sid, agent, mode, reason;
  };
  // No trace is begun for any of these, so the view has to go by the operation and its session. In
  // the first case the agent named by the operation counts, although session 1010 itself has a
  // readable transcript; where the operation names none, the session's agent decides.
  const std::vector<Case> cases = {
      {"the operation names another agent", "1010", "hermes", "unsupported", "Agent này chưa có bộ đọc transcript chuẩn."},
      {"no session id", "", "", "unavailable", "Lô lịch sử không lưu session để đọc context."},
      {"the session is gone", "4041", "", "unavailable", "Session của Lô lịch sử không còn tồn tại."},
      {"the session's agent has no reader", "1011", "", "unsupported", "Agent này chưa có bộ đọc transcript chuẩn."},
      {"no conversation id", "1012", "", "unavailable", "Session chưa ghi mã hội thoại gốc."},
      {"an unreadable transcript", "1013", "", "unavailable", "Không đọc được transcript gốc của session này."},
      {"the recent turns", "1010", "claude-code", "session_context", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new batch name for each case, since reusing one would return the earlier operation with
    // its old session and agent.
    OperationTraceView v = view(addOp(fmt::format("old{}", n++), c.sid, c.agent));
    EXPECT_EQ(v.mode, c.mode);
    EXPECT_EQ(v.reason, c.reason);
    if (c.mode != "session_context") {
      EXPECT_TRUE(v.turns.empty());
      continue;
    }
    EXPECT_EQ(v.label, "Hội thoại gần đây của session — context tham khảo");
    // Stops here on a wrong size, because front(), back() and the index below need the turns. From
    // t3 to t14 there are 12, so the blank turn was removed before the limit was applied.
    ASSERT_EQ(v.turns.size(), kSessionContextTurns);
    EXPECT_EQ(v.turns.front().text, "t3");
    EXPECT_EQ(v.turns.front().role, "agent");
    EXPECT_EQ(v.turns.back().text, "t14");
    EXPECT_EQ(v.turns[1].role, "user");
  }
}

TEST(OpsTraceTurns, MaterialTurnsBecomeTraceTurns) {
  TraceMaterial m;
  m.turns = {{"người", " hỏi "}, {"agent", "đáp"}, {"người", "  "}, {"agent", "\n tiếp \n"}};
  // A limit of 0 means no limit: all turns come back except the blank one.
  auto all = operationTraceTurnsFromMaterial(0, m);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].role, "user");
  EXPECT_EQ(all[0].text, "hỏi");
  EXPECT_EQ(all[2].text, "tiếp");
  // The limit counts the turns left after blank ones are dropped. Counting the blank one would
  // have left only the last turn here.
  auto last = operationTraceTurnsFromMaterial(2, m);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].text, "đáp");
  EXPECT_EQ(operationTraceTurnsFromMaterial(5, m).size(), 3u);
}

}  // namespace
}  // namespace tv::ops
