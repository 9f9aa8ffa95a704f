// The operations ledger's routes and background work: the filtered list
// (GET /operations), one operation with its events, knowledge-base
// evidence, trace and decision summary (GET /operations/{id}), the health
// cards (GET /operations/health), and the reconciliation of pending traces
// (at once, then every 15 s). It owns the tracking steps the Zalo pipeline
// and the scheduler call, and the tasks of queued trace finalisations.
// Nothing here writes but those steps and the traces.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "ops/health.h"
#include "ops/trace.h"
#include "ops/tracking.h"
#include "ops/wire.h"
#include "store/operations.h"

namespace tv::store {
class Store;
}

namespace tv::ops {

struct OpsDeps {
  store::Store* store = nullptr;
  std::shared_ptr<Logger> log;
  Ctx base_ctx;  // the daemon context; queued finalisations run under it
  TraceReaders readers;
  HealthSources health;
  KBDeliveryHook kb_delivery;  // empty: the delivery record goes nowhere
};

// The list filter of a request's query (first values, trimmed): the 400
// texts "kb_outcome không hợp lệ", "created_after không hợp lệ" and
// "limit không hợp lệ" / "offset không hợp lệ"; an absent or empty limit is 50.
Result<store::OperationFilter> operationFilterFromQuery(const std::function<std::string(std::string_view)>& query);

class OpsFeature final : public http::Feature {
 public:
  explicit OpsFeature(OpsDeps deps);
  ~OpsFeature() override;

  std::string_view name() const override { return "operations"; }
  Error routes(http::Routes& routes) override;
  // Starts the reconciliation of pending traces.
  void start(Tasks& tasks) override;
  // Ends the queued finalisations.
  void stop() override;

  Error handleOperationsList(http::Exchange& ex);
  Error handleOperationGet(http::Exchange& ex);
  Error handleOperationsHealth(http::Exchange& ex);

  // Copies the session's name and status, and its agent and project where
  // the operation has none, when the session row can still be read.
  void enrichOperationSession(store::Operation& op) const;
  OperationsHealth operationsHealth() const;

  OperationTracker& tracker() { return tracker_; }
  OperationTraces& traces() { return traces_; }

 private:
  // Runs the finalisation of one trace on a task of its own.
  void queueOperationTraceFinalization(std::string_view operation_id);

  store::Store& st_;
  std::shared_ptr<Logger> log_;
  HealthSources health_;
  OperationTraces traces_;
  Tasks finalizers_;
  OperationTracker tracker_;
};

}  // namespace tv::ops
