// The steps through which the Zalo pipeline and the scheduler open, start,
// annotate and settle their operations. Every step is best effort: it never
// reports to its caller and never blocks the work it records; a failure is
// logged at WARN and the work goes on. An operation already settled is
// expected (a batch may be closed from several places, the first settle
// wins) and is never logged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/timefmt.h"
#include "kb/audit.h"
#include "store/schedules.h"

namespace tv::store {
class Store;
}

namespace tv::ops {

// Where the knowledge base takes the read evidence of a batch's
// pre-retrieval (batch id, delivery "prepared", the delivered text, empty
// here, and the whole audit). Left empty it does nothing.
using KBDeliveryHook = std::function<void(std::string_view batch_id, std::string_view delivery,
                                          std::string_view delivered, const kb::KBZcaAudit& audit)>;
// Starts the trace finalisation of an operation on a task of its own.
using TraceFinalizationQueue = std::function<void(std::string_view operation_id)>;

// The event kind of a pre-retrieval outcome: kb_dry, kb_served, kb_noterms,
// and kb_novault for "novault", "unreachable" and anything else.
std::string_view kbCoverageEventKind(std::string_view outcome);
// The terminal state of a schedule run's final status: "failed", "skipped"
// and "interrupted" keep their name, every other status is "completed".
std::string_view scheduleRunTerminalState(std::string_view status);

inline constexpr std::string_view kRecoveredRunDetail = "daemon đã dừng khi lượt này đang chạy";

class OperationTracker {
 public:
  OperationTracker(store::Store& st, std::shared_ptr<Logger> log, TraceFinalizationQueue finalize,
                   KBDeliveryHook kb_delivery = {});

  // Zalo batches, by batch id.
  void startZaloOperation(std::string_view batch_id);
  void recordZaloOperationReply(std::string_view batch_id, std::string_view text);
  void recordZaloKBCoverage(std::string_view batch_id, const kb::KBZcaAudit& audit);
  void settleZaloOperation(std::string_view batch_id, std::string_view state, std::string_view outcome,
                           std::string_view detail);

  // Schedule runs.
  void startScheduleOperation(const store::ScheduleJob& job, const store::ScheduleRun& run);
  void settleScheduleOperation(std::string_view run_id, std::string_view status, std::string_view result,
                               std::string_view error_text, const Time& at);
  void recoverScheduleOperation(std::string_view run_id, const Time& at);

 private:
  store::Store& st_;
  std::shared_ptr<Logger> log_;
  TraceFinalizationQueue finalize_;
  KBDeliveryHook kb_delivery_;
};

}  // namespace tv::ops
