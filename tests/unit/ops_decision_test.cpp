// The decision summary of an operation from its recorded fields and events
// only: which events decide, where the state stands in, the reply count, and
// the evidence of the knowledge-base lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/decision.h"

namespace tv::ops {
namespace {

// Builds operations and event lists by hand and compares the summary derived from them, with no
// store and no clock. The first test covers the decision, which comes from the last event of a
// deciding kind or, without one, from the operation's state. The second covers the analysis, which
// names the session and collects the details of knowledge-base events. Both are tables of cases,
// and the two builders fill only the fields the summaries read.
store::OperationEvent decisionEvent(std::string kind, std::string detail = "") {
  store::OperationEvent ev;
  ev.kind = std::move(kind);
  ev.detail = std::move(detail);
  return ev;
}

// The input defaults to some text because a blank one makes the analysis unavailable; only the
// case about that passes blanks.
store::Operation decisionOp(std::string state, std::string last_error = "", std::string input = "a question") {
  store::Operation op;
  op.id = "zalo_batch:b1";
  op.state = std::move(state);
  op.last_error = std::move(last_error);
  op.input = std::move(input);
  return op;
}

TEST(OperationDecision, TheLastDecidingEventOrElseTheState) {
  struct Case {
    std::string name;
    store::Operation op;
    std::vector<store::OperationEvent> events;
    // In order: state, action, reason, number of replies, last reply.
    OperationDecisionView want;
  };
  // The reason is the deciding event's trimmed detail. Failed and interrupted fall back to
  // last_error when that detail is empty, while completed stays without a reason even if
  // last_error is set. In the case with recovered and then completed, the earlier "why" must not
  // survive. Blank replies still count: three were sent, but the last one is blank, so "second" is
  // shown. With an unknown state and no deciding event the view is unavailable.
  const std::vector<Case> cases = {
      {"running with only created and started: the state decides",
       decisionOp("running"),
       {decisionEvent("created"), decisionEvent("started")},
       {"observed", "Đang xử lý", "", 0, ""}},
      {"failed without a state event: its last_error is the reason",
       decisionOp("failed", "  pump broke  "),
       {decisionEvent("created")},
       {"observed", "Dừng vì lỗi", "pump broke", 0, ""}},
      {"the failed event's own detail wins over last_error",
       decisionOp("failed", "stored"),
       {decisionEvent("created"), decisionEvent("failed", " from event ")},
       {"observed", "Dừng vì lỗi", "from event", 0, ""}},
      {"a recovered run reads as interrupted with the interruption's detail",
       decisionOp("interrupted", "daemon đã dừng khi lượt này đang chạy"),
       {decisionEvent("created"), decisionEvent("started"),
        decisionEvent("recovered", "daemon đã dừng khi lượt này đang chạy"),
        decisionEvent("interrupted", "daemon đã dừng khi lượt này đang chạy")},
       {"observed", "Bị gián đoạn", "daemon đã dừng khi lượt này đang chạy", 0, ""}},
      {"a later deciding event with no detail clears the earlier reason; completed takes no last_error",
       decisionOp("completed", "ignored"),
       {decisionEvent("recovered", "why"), decisionEvent("completed")},
       {"observed", "Hoàn tất", "", 0, ""}},
      {"an interrupted event without detail falls back to last_error",
       decisionOp("interrupted", "session đích thoát giữa lô"),
       {decisionEvent("interrupted")},
       {"observed", "Bị gián đoạn", "session đích thoát giữa lô", 0, ""}},
      {"three replies: the count and the last non-empty one",
       decisionOp("completed"),
       {decisionEvent("reply_sent", "first"), decisionEvent("reply_sent", " second "), decisionEvent("reply_sent", "  "),
        decisionEvent("completed")},
       {"observed", "Hoàn tất", "", 3, "second"}},
      {"an unknown state and no deciding event: nothing recorded",
       decisionOp("weird"),
       {decisionEvent("created"), decisionEvent("kb_dry", "x")},
       {"unavailable", "Chưa có quyết định được ghi nhận.", "", 0, ""}},
      {"queued with no events", decisionOp("queued"), {}, {"observed", "Đang chờ xử lý", "", 0, ""}},
      {"skipped", decisionOp("skipped"), {decisionEvent("skipped", "busy")}, {"observed", "Bỏ qua", "busy", 0, ""}},
  };
  // Fields are compared one by one, so a failure names the field, and the trace names the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationDecisionView got = operationDecisionView(c.op, c.events);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.action, c.want.action);
    EXPECT_EQ(got.reason, c.want.reason);
    EXPECT_EQ(got.reply_count, c.want.reply_count);
    EXPECT_EQ(got.last_reply, c.want.last_reply);
  }
}

TEST(OperationDecision, AnalysisAndEvidence) {
  struct Case {
    std::string name;
    store::Operation op;
    std::vector<store::OperationEvent> events;
    // The state of the analysis, not of the operation; it tells whether there was an input to
    // describe.
    std::string state, summary;
    std::vector<std::string> evidence;
  };
  // Has both a name and an id, to show that the name wins. The padding shows that labels are
  // trimmed.
  store::Operation named = decisionOp("running");
  named.session_name = "  Hỗ trợ  ";
  named.sid = "1234";
  // Without a name the id becomes the label, trimmed in the same way.
  store::Operation bySid = decisionOp("running");
  bySid.sid = " 1234 ";
  // Evidence keeps the order of the events and skips those with an empty detail. A reply between
  // two lookups is left out, so the result is d, n, v, s. With no lookup events at all, one fixed
  // sentence stands in, so the list is not empty. A missing input affects only the state and the
  // summary, and the evidence is still gathered.
  const std::vector<Case> cases = {
      {"no input: unavailable, the evidence still listed",
       decisionOp("completed", "", "  "),
       {decisionEvent("kb_served", " Kho tri thức đã đưa sẵn "), decisionEvent("kb_novault", "")},
       "unavailable",
       "Lô không lưu nội dung đầu vào.",
       {"Kho tri thức đã đưa sẵn"}},
      {"the session name labels the session", named, {}, "observed",
       "Yêu cầu đã tiếp nhận vào session Hỗ trợ.", {"Lô không ghi nhận bước tra kho."}},
      {"else the session id", bySid, {}, "observed", "Yêu cầu đã tiếp nhận vào session 1234.",
       {"Lô không ghi nhận bước tra kho."}},
      {"else a fixed word; every knowledge-base kind in event order",
       decisionOp("completed"),
       {decisionEvent("kb_dry", "d"), decisionEvent("reply_sent", "r"), decisionEvent("kb_noterms", "n"),
        decisionEvent("kb_novault", "v"), decisionEvent("kb_served", "s")},
       "observed",
       "Yêu cầu đã tiếp nhận vào session đã chọn.",
       {"d", "n", "v", "s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationDecisionSummary got = operationDecisionSummary(c.op, c.events);
    EXPECT_EQ(got.analysis.state, c.state);
    EXPECT_EQ(got.analysis.summary, c.summary);
    EXPECT_EQ(got.analysis.evidence, c.evidence);
    // The same text is expected in each case, also when the analysis is unavailable.
    EXPECT_EQ(got.disclaimer, "Tóm tắt từ dữ liệu vận hành đã ghi; không phải suy luận nội bộ của agent.");
  }
}

}  // namespace
}  // namespace tv::ops
