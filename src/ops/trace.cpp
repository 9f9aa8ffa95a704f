/*
 * Ties an operation to the stretch of agent transcript written while it ran. Beginning a trace
 * stores the transcript's current offset as the start; finalising reads the offset again and
 * stores it as the end once it has grown. Finalisation is reached for one id or through the
 * reconciliation passes, which page over pending rows with the cursor after_. For display, the
 * stored slice is read back, or, where no trace row exists, recent turns of the session stand in.
 * The readers may be left empty, in which case nothing can be read and the callers fall back to a
 * reason text.
 */
#include "ops/trace.h"

#include <utility>

#include "base/text.h"
#include "session/claude_transcripts.h"
#include "store/store.h"

namespace tv::ops {

namespace {

constexpr std::string_view kTraceNoReader = "Agent này chưa có bộ đọc transcript chuẩn.";

std::string_view traceViewLabel(std::string_view mode) {
  if (mode == "exact") return "Hội thoại của Lô";
  if (mode == "session_context") return "Hội thoại gần đây của session — context tham khảo";
  if (mode == "pending") return "Trace hội thoại đang chờ chốt";
  if (mode == "unsupported") return "Trace hội thoại không được hỗ trợ";
  return "Trace hội thoại chưa khả dụng";
}

// The label is derived from the mode, so the two can't disagree; a mode without a label of its own
// reads as not available.
OperationTraceView traceViewOf(std::string_view mode, std::string reason,
                               std::vector<store::OperationTraceTurn> turns = {}) {
  return {std::string(mode), std::string(traceViewLabel(mode)), std::move(reason), std::move(turns)};
}

}  // namespace

bool traceAdapterSupported(std::string_view adapter) { return adapter == "claude-code" || adapter == "codex"; }

std::vector<store::OperationTraceTurn> operationTraceTurnsFromMaterial(size_t n, const TraceMaterial& material) {
  std::vector<store::OperationTraceTurn> out;
  for (const TraceTurn& t : material.turns) {
    std::string text = trimmed(t.text);
    if (text.empty()) continue;
    // Any role other than "agent" is shown as "user".
    out.push_back({t.role == "agent" ? "agent" : "user", std::move(text)});
  }
  // Keeps the newest n turns, counted after blank ones are dropped: 12 turns with n = 10 lose the
  // first two. Zero means no limit, and the size test keeps the subtraction from reaching before
  // the beginning.
  if (n > 0 && out.size() > n) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(n));
  return out;
}

OperationTraces::OperationTraces(store::Store& st, std::shared_ptr<Logger> log, TraceReaders readers)
    : st_(st), log_(std::move(log)), readers_(std::move(readers)) {}

std::optional<TraceMaterial> OperationTraces::operationTraceMaterial(std::string_view adapter, const std::string& cwd,
                                                                     const std::string& conv) const {
  // The conversation id comes from the session row, which agent hooks fill:
  // it reaches no path unless it is one plain file-name element.
  if (!traceAdapterSupported(adapter) || !session::plainPathElement(conv) || !readers_.material) return std::nullopt;
  return readers_.material(adapter, cwd, conv);
}

// Fills a trace row from the session without writing it. A supported agent yields "pending" even
// when no offset could be read; start_offset then stays unset and reason says why, and
// finalizeTrace later turns such a row into "unavailable".
store::OperationTrace OperationTraces::operationTraceCursor(const store::Session& session) const {
  store::OperationTrace t;
  t.adapter = session.agent;
  t.conversation_id = trimmed(session.claude_session_id);
  t.cwd = session.cwd;
  t.state = "pending";
  if (!traceAdapterSupported(session.agent)) {
    t.state = "unsupported";
    t.reason = std::string(kTraceNoReader);
    return t;
  }
  if (t.conversation_id.empty()) {
    t.reason = "Agent chưa ghi mã hội thoại; sẽ thử chốt trace sau lượt đầu tiên.";
    return t;
  }
  std::optional<int64_t> cursor;
  // The same path guard as in operationTraceMaterial, needed again because this reader is called
  // directly.
  if (session::plainPathElement(t.conversation_id) && readers_.cursor)
    cursor = readers_.cursor(t.adapter, t.cwd, t.conversation_id);
  if (!cursor) {
    t.reason = "Chưa đọc được transcript gốc; sẽ thử lại khi agent ghi xong.";
    return t;
  }
  t.start_offset = *cursor;
  return t;
}

store::OperationTrace OperationTraces::captureOperationTraceCursor(const store::Session& session) const {
  return operationTraceCursor(session);
}

void OperationTraces::beginOperationTrace(std::string_view operation_id, std::string_view sid) {
  if (trimSpace(operation_id).empty()) return;
  auto session = store::Sessions(st_).Session(trimSpace(sid));
  if (!session) {
    markOperationTraceUnavailable(operation_id, "Không đọc được session để chụp mốc transcript.");
    return;
  }
  // The offset is taken at this moment, so the call belongs before the operation's turn is
  // written; anything already in the transcript falls outside the slice.
  store::OperationTrace t = captureOperationTraceCursor(*session);
  t.operation_id = trimmed(operation_id);
  if (Error err = store::Operations(st_).BeginOperationTrace(t); !err.ok())
    log_->warn("operations: không ghi được mốc đầu trace", {kv("operation", t.operation_id), kv("err", err)});
}

void OperationTraces::markOperationTraceUnavailable(std::string_view operation_id, std::string_view reason) {
  std::string id = trimmed(operation_id);
  if (id.empty()) return;
  store::OperationTrace t;
  t.operation_id = id;
  t.state = "unavailable";
  t.reason = std::string(reason);
  store::Operations ops(st_);
  // Two writes in this order: the row is begun with the unavailable state, then marked with it. If
  // the first fails the second is skipped, and a not-found answer to the second is not worth a
  // warning.
  if (Error err = ops.BeginOperationTrace(t); !err.ok()) {
    log_->warn("operations: không ghi được trace unavailable", {kv("operation", id), kv("err", err)});
    return;
  }
  if (Error err = ops.MarkOperationTrace(id, "unavailable", reason); !err.ok() && !err.is(store::ErrNotFound))
    log_->warn("operations: không đánh dấu được trace unavailable", {kv("operation", id), kv("err", err)});
}

void OperationTraces::finalizeOperationTrace(std::string_view operation_id) {
  std::string id = trimmed(operation_id);
  if (id.empty()) return;
  auto t = store::Operations(st_).OperationTrace(id);
  // A trace that can't be read is left as it is, without a log line.
  if (t) finalizeTrace(*t);
}

void OperationTraces::finalizeTrace(const store::OperationTrace& t) {
  // Settled rows are left alone, so finalising the same operation twice does no harm.
  if (t.state != "pending") return;
  // Without a start there is no slice to cut, and waiting can't supply one, so the row leaves the
  // pending state here.
  if (!t.start_offset || trimSpace(t.conversation_id).empty()) {
    markOperationTraceUnavailable(t.operation_id, "Không chụp được mốc đầu của transcript trước khi Lô chạy.");
    return;
  }
  std::optional<int64_t> cursor;
  if (traceAdapterSupported(t.adapter) && session::plainPathElement(t.conversation_id) && readers_.cursor)
    cursor = readers_.cursor(t.adapter, t.cwd, t.conversation_id);
  // With a start of 1200, a cursor of 1200 waits for a later pass, while 1500 is stored as the end
  // and gives the slice 1200 to 1500.
  if (!cursor || *cursor <= *t.start_offset) return;  // nothing complete written yet: stays pending
  // The store sets the end only on a row still pending with this start, so
  // a row read a moment ago is as good as one read now.
  Error err = store::Operations(st_).FinalizeOperationTrace(t.operation_id, t.conversation_id, *cursor);
  if (!err.ok() && !err.is(store::ErrNotFound))
    log_->warn("operations: không chốt được trace transcript", {kv("operation", t.operation_id), kv("err", err)});
}

void OperationTraces::reconcilePass() {
  // Guards after_ and keeps two passes from overlapping. finalizeOperationTrace doesn't take this
  // lock.
  std::lock_guard<std::mutex> lock(pass_mu_);
  auto pending = store::Operations(st_).PendingTerminalOperationTracesAfter(after_, kReconcileBatch);
  if (!pending) {
    // after_ is unchanged on a failed read, so the next pass asks for the same page.
    log_->warn("operations: không đọc được trace pending", {kv("err", pending.error())});
    return;
  }
  // An empty page means the end was reached; the next pass starts over and meets the rows that
  // stayed pending.
  if (pending->empty()) after_.reset();
  for (const store::OperationTrace& t : *pending) {
    finalizeTrace(t);
    // Advances past a row even if it is still pending. Otherwise a full batch of traces that can't
    // be finished yet would be read again on each pass and hold back those behind it.
    after_ = store::Operations::TraceCursor{t.updated_at, t.operation_id};
  }
}

void OperationTraces::reconcilePendingOperationTraces(const Ctx& ctx) {
  // The pass comes before the wait, so pending traces are tried at once, and one pass runs even if
  // the context has already ended.
  do {
    reconcilePass();
  } while (!ctx->waitFor(kReconcileEvery));
}

// A non-empty reason in the result means failure; the caller tests that, not the turns, since a
// readable slice may hold nothing but blank text.
OperationTraces::Turns OperationTraces::operationTraceTurns(const store::OperationTrace& trace) const {
  if (!trace.start_offset || !trace.end_offset || *trace.start_offset >= *trace.end_offset)
    return {{}, "Trace chưa có hai mốc transcript hợp lệ."};
  if (!traceAdapterSupported(trace.adapter)) return {{}, std::string(kTraceNoReader)};
  std::optional<TraceMaterial> m;
  if (session::plainPathElement(trace.conversation_id) && readers_.slice)
    m = readers_.slice(trace.adapter, trace.cwd, trace.conversation_id, *trace.start_offset, *trace.end_offset);
  if (!m) return {{}, "Không đọc được khúc transcript đã lưu; tệp có thể đã bị dọn hoặc thay thế."};
  // Zero keeps the whole slice, because the two offsets already bound it.
  return {operationTraceTurnsFromMaterial(0, *m), ""};
}

OperationTraceView OperationTraces::operationTraceView(const store::Operation& op) const {
  auto t = store::Operations(st_).OperationTrace(op.id);
  if (t) {
    if (t->state == "exact") {
      Turns turns = operationTraceTurns(*t);
      // An exact trace whose transcript can't be read is shown as unavailable, but the stored row
      // stays exact, so a later view may succeed.
      if (!turns.reason.empty()) return traceViewOf("unavailable", std::move(turns.reason));
      return traceViewOf("exact", "", std::move(turns.turns));
    }
    if (t->state == "pending") {
      std::string reason = t->reason.empty() ? "Đang chờ transcript gốc ghi đủ một lượt hoàn chỉnh." : t->reason;
      return traceViewOf("pending", std::move(reason));
    }
    if (t->state == "unavailable" || t->state == "unsupported") return traceViewOf(t->state, t->reason);
    return traceViewOf("unavailable", "Trace lưu trạng thái không hợp lệ.");
  }
  // Just a missing row may go on to the session fallback; a read failure must not pass for an
  // operation without a trace.
  if (!t.error().is(store::ErrNotFound)) return traceViewOf("unavailable", "Không đọc được trace của Lô này.");

  // No trace: an operation from before traces, or whose trace never began.
  if (!op.agent.empty() && !traceAdapterSupported(op.agent)) return traceViewOf("unsupported", std::string(kTraceNoReader));
  if (trimSpace(op.sid).empty()) return traceViewOf("unavailable", "Lô lịch sử không lưu session để đọc context.");
  auto session = store::Sessions(st_).Session(trimSpace(op.sid));
  if (!session) return traceViewOf("unavailable", "Session của Lô lịch sử không còn tồn tại.");
  // Checked again on the session's agent, since op.agent may be empty or differ from it.
  if (!traceAdapterSupported(session->agent)) return traceViewOf("unsupported", std::string(kTraceNoReader));
  std::string conv = trimmed(session->claude_session_id);
  if (conv.empty()) return traceViewOf("unavailable", "Session chưa ghi mã hội thoại gốc.");
  // This reads the conversation as a whole and keeps its last kSessionContextTurns turns, which
  // may not belong to this operation; hence the separate mode and its label as reference context.
  if (auto m = operationTraceMaterial(session->agent, session->cwd, conv))
    return traceViewOf("session_context", "", operationTraceTurnsFromMaterial(kSessionContextTurns, *m));
  return traceViewOf("unavailable", "Không đọc được transcript gốc của session này.");
}

}  // namespace tv::ops
