/*
 * Records the progress of Zalo batches and schedule runs as operations in the store. Each method
 * derives the operation's id from a source kind and the batch or run id, so separate calls about
 * one batch or run meet at the same row and the tracker keeps no state between them. The Zalo
 * methods start, annotate and settle a row, while the schedule path also creates its own in
 * startScheduleOperation. Both settle methods end by handing the id to finalize_, so the trace is
 * closed only after the settle was tried.
 */
#include "ops/tracking.h"

#include <utility>

#include "base/text.h"
#include "store/operations.h"
#include "store/store.h"

namespace tv::ops {

namespace {

constexpr std::string_view kZaloBatch = "zalo_batch";
// Goes into both the id and the row's source_kind, so that a run's later calls, which know only
// the run id, rebuild the id the row was created under.
constexpr std::string_view kScheduleRun = "schedule_run";

bool trackingSettled(const Error& err) { return err.is(store::ErrOperationSettled); }
// Passed over quietly by the coverage, settle and recovery steps, which may name an operation that
// has no row; the start and reply steps do log it.
bool trackingMissing(const Error& err) { return err.is(store::ErrNotFound); }

}  // namespace

std::string_view kbCoverageEventKind(std::string_view outcome) {
  if (outcome == "dry") return "kb_dry";
  if (outcome == "served") return "kb_served";
  if (outcome == "noterms") return "kb_noterms";
  return "kb_novault";
}

// For the three kept names the result is a view of the caller's own string, so it must not outlive
// `status`; "completed" is a literal.
std::string_view scheduleRunTerminalState(std::string_view status) {
  if (status == "failed" || status == "skipped" || status == "interrupted") return status;
  return "completed";
}

OperationTracker::OperationTracker(store::Store& st, std::shared_ptr<Logger> log, TraceFinalizationQueue finalize,
                                   KBDeliveryHook kb_delivery)
    : st_(st), log_(std::move(log)), finalize_(std::move(finalize)), kb_delivery_(std::move(kb_delivery)) {}

void OperationTracker::startZaloOperation(std::string_view batch_id) {
  Error err = store::Operations(st_).StartOperation(store::OperationID(kZaloBatch, batch_id), Time::now().utc());
  if (!err.ok() && !trackingSettled(err))
    log_->warn("operations: không đánh dấu lô Zalo đang chạy", {kv("lo", trimmed(batch_id)), kv("err", err)});
}

void OperationTracker::recordZaloOperationReply(std::string_view batch_id, std::string_view text) {
  Error err = store::Operations(st_).AddOperationEvent(store::OperationID(kZaloBatch, batch_id), "reply_sent", text,
                                                       Time::now().utc());
  if (!err.ok() && !trackingSettled(err))
    log_->warn("operations: không ghi được câu Zalo đã gửi", {kv("lo", trimmed(batch_id)), kv("err", err)});
}

void OperationTracker::recordZaloKBCoverage(std::string_view batch_id, const kb::KBZcaAudit& audit) {
  if (trimSpace(batch_id).empty()) return;
  // The hook runs before the ledger write and whatever its result, so the read evidence is
  // delivered even when the event cannot be stored.
  if (kb_delivery_) kb_delivery_(trimSpace(batch_id), "prepared", "", audit);
  Error err = store::Operations(st_).AddOperationEvent(store::OperationID(kZaloBatch, batch_id),
                                                       kbCoverageEventKind(audit.outcome), audit.detail(),
                                                       Time::now().utc());
  if (!err.ok() && !trackingSettled(err) && !trackingMissing(err))
    log_->warn("operations: không ghi được dấu tra kho Zalo", {kv("lo", trimmed(batch_id)), kv("err", err)});
}

void OperationTracker::settleZaloOperation(std::string_view batch_id, std::string_view state,
                                           std::string_view outcome, std::string_view detail) {
  const std::string id = store::OperationID(kZaloBatch, batch_id);
  Error err = store::Operations(st_).SettleOperation(id, state, outcome, detail, Time::now().utc());
  if (!err.ok() && !trackingSettled(err) && !trackingMissing(err)) {
    log_->warn("operations: không chốt được lô Zalo", {kv("lo", trimmed(batch_id)), kv("err", err)});
    return;
  }
  // Also reached when the ledger answers that the operation is settled or missing, so finalize_
  // can be called more than once for one id; only another error skips it.
  if (finalize_) finalize_(id);
}

void OperationTracker::startScheduleOperation(const store::ScheduleJob& job, const store::ScheduleRun& run) {
  store::Operation op;
  op.id = store::OperationID(kScheduleRun, run.id);
  op.source_kind = std::string(kScheduleRun);
  op.source_id = run.id;
  op.sid = job.target_sid;
  op.project = job.target_project;
  op.agent = job.target_agent;
  op.title = "Lịch: " + job.name;
  op.input = job.prompt;
  // The row is dated from the run's own start, while the start mark below takes the current time.
  op.created_at = run.started_at;
  store::Operations ops(st_);
  auto ensured = ops.EnsureOperation(std::move(op));
  // Without a row there is nothing to start, so a failure here ends the step with one log line
  // instead of two.
  if (!ensured) {
    log_->warn("operations: không mở được lượt lịch", {kv("job", job.id), kv("run", run.id), kv("err", ensured.error())});
    return;
  }
  Error err = ops.StartOperation(ensured->id, Time::now().utc());
  if (!err.ok() && !trackingSettled(err))
    log_->warn("operations: không đánh dấu lượt lịch đang chạy", {kv("job", job.id), kv("run", run.id), kv("err", err)});
}

void OperationTracker::settleScheduleOperation(std::string_view run_id, std::string_view status,
                                               std::string_view result, std::string_view error_text, const Time& at) {
  const std::string id = store::OperationID(kScheduleRun, run_id);
  const std::string_view state = scheduleRunTerminalState(status);
  // Status "failed" gives state "failed" and the error text as detail; a status such as "ok"
  // becomes "completed" and takes the result. The state is also passed as the outcome.
  const std::string_view detail = state == "completed" ? result : error_text;
  Error err = store::Operations(st_).SettleOperation(id, state, state, detail, at);
  if (!err.ok() && !trackingSettled(err) && !trackingMissing(err)) {
    log_->warn("operations: không chốt được lượt lịch", {kv("run", trimmed(run_id)), kv("err", err)});
    return;
  }
  if (finalize_) finalize_(id);
}

void OperationTracker::recoverScheduleOperation(std::string_view run_id, const Time& at) {
  const std::string id = store::OperationID(kScheduleRun, run_id);
  // The event goes in before the settle because a settled operation can refuse new events. A
  // failure here is at most logged, and the run is still settled below.
  Error err = store::Operations(st_).AddOperationEvent(id, "recovered", kRecoveredRunDetail, at);
  if (!err.ok() && !trackingSettled(err) && !trackingMissing(err))
    log_->warn("operations: không ghi được recovery của lượt lịch", {kv("run", trimmed(run_id)), kv("err", err)});
  // "interrupted" keeps its name as a state, so the settle reads its detail from the error text;
  // that is why the explanation is passed there and the result is empty.
  settleScheduleOperation(run_id, "interrupted", "", kRecoveredRunDetail, at);
}

}  // namespace tv::ops
