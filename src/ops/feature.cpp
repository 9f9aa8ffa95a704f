/*
 * Serves the operations ledger over HTTP and runs the work that completes conversation traces.
 * Requests are parsed into a store filter or an id, the rows read are enriched from their session,
 * and the reply is written as JSON. Trace work arrives two ways: the tracker's callback queues one
 * finalisation on finalizers_, and start() puts the periodic reconciliation on the caller's tasks.
 * Both use traces_, so those tasks have to end before the object is destroyed.
 */
#include "ops/feature.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "ops/decision.h"
#include "store/kb_reads.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::ops {

namespace {

bool opsKBOutcome(std::string_view v) {
  return v == "dry" || v == "served" || v == "noterms" || v == "novault" || v == "unreachable";
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> opsInteger(std::string_view v) {
  // from_chars accepts a leading minus but no plus, so one plus is taken off first: "+5" gives 5,
  // while "++5" and a lone "+" are refused.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end check refuses trailing text, as in "10x", where parsing stops at the x; a number too
  // large for int64_t sets ec.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<store::OperationFilter> operationFilterFromQuery(const std::function<std::string(std::string_view)>& query) {
  auto value = [&](std::string_view key) { return trimmed(query(key)); };
  store::OperationFilter f;
  f.source_kind = value("source_kind");
  f.state = value("state");
  f.kb_outcome = value("kb_outcome");
  if (!f.kb_outcome.empty() && !opsKBOutcome(f.kb_outcome)) return fail(http::clientError(400, "kb_outcome không hợp lệ"));
  if (std::string after = value("created_after"); !after.empty()) {
    auto t = parseRFC3339(after);
    if (!t) return fail(http::clientError(400, "created_after không hợp lệ"));
    // Normalised to UTC, so 2024-01-01T07:00:00+07:00 filters from 2024-01-01T00:00:00Z.
    f.created_after = t->utc();
  }
  f.sid = value("sid");
  f.project = value("project");
  f.limit = 50;
  if (std::string limit = value("limit"); !limit.empty()) {
    auto n = opsInteger(limit);
    // Out-of-range limits are refused, not clamped: 1 and 100 pass, 0 and 101 give a 400.
    if (!n || *n < 1 || *n > 100) return fail(http::clientError(400, "limit không hợp lệ"));
    f.limit = *n;
  }
  if (std::string offset = value("offset"); !offset.empty()) {
    auto n = opsInteger(offset);
    if (!n || *n < 0) return fail(http::clientError(400, "offset không hợp lệ"));
    f.offset = *n;
  }
  return f;
}

// deps.store must not be null and has to outlive the feature, which keeps a reference. The
// tracker's callback captures this and reaches finalizers_ and traces_; both are declared before
// tracker_, so they are built before it and destroyed after it. Keep that member order.
OpsFeature::OpsFeature(OpsDeps deps)
    : st_(*deps.store),
      log_(deps.log),
      health_(std::move(deps.health)),
      traces_(*deps.store, deps.log, std::move(deps.readers)),
      finalizers_(deps.base_ctx ? deps.base_ctx : background()),
      tracker_(*deps.store, deps.log,
               [this](std::string_view id) { queueOperationTraceFinalization(id); }, std::move(deps.kb_delivery)) {}

// Runs before the members are destroyed, because queued tasks still use traces_. After an earlier
// stop() this is a second call on the same Tasks.
OpsFeature::~OpsFeature() { finalizers_.stop(); }

Error OpsFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<OpsFeature> kRoutes[] = {
      {"GET /operations", "handleOperationsList", &OpsFeature::handleOperationsList},
      {"GET /operations/health", "handleOperationsHealth", &OpsFeature::handleOperationsHealth},
      {"GET /operations/{id}", "handleOperationGet", &OpsFeature::handleOperationGet},
  };
  return routes.add(this, kRoutes);
}

// A failure to start is logged and does not stop the daemon's start. The loop runs on the caller's
// tasks, which stop() below does not end.
void OpsFeature::start(Tasks& tasks) {
  Error err = tasks.run("operation traces", [this](const Ctx& ctx) { traces_.reconcilePendingOperationTraces(ctx); });
  if (!err.ok()) log_->warn("operations: start trace reconciliation", {kv("err", err)});
}

void OpsFeature::stop() { finalizers_.stop(); }

void OpsFeature::queueOperationTraceFinalization(std::string_view operation_id) {
  // The task may run after the caller's view is gone, so it captures its own copy of the id.
  std::string id = trimmed(operation_id);
  if (id.empty()) return;
  // After stop nothing starts; the reconciliation of the next daemon takes it.
  (void)finalizers_.run("trace finalize", [this, id](const Ctx&) { traces_.finalizeOperationTrace(id); });
}

void OpsFeature::enrichOperationSession(store::Operation& op) const {
  if (trimSpace(op.sid).empty()) return;
  auto s = store::Sessions(st_).Session(trimSpace(op.sid));
  // A session that can't be read is no error here; the operation keeps the values it had.
  if (!s) return;
  op.session_name = s->name;
  op.session_status = s->status;
  if (op.agent.empty()) op.agent = s->agent;
  if (op.project.empty()) op.project = s->project;
}

OperationsHealth OpsFeature::operationsHealth() const { return ops::operationsHealth(st_, health_); }

Error OpsFeature::handleOperationsList(http::Exchange& ex) {
  auto filter = operationFilterFromQuery([&ex](std::string_view key) { return ex.queryValue(key); });
  // A bad query goes back to the caller as an error, whereas a store failure is logged and
  // answered here, then returned as an empty Error because the response is already written.
  if (!filter) return filter.error();
  auto page = store::Operations(st_).List(*filter);
  if (!page) {
    log_->error("list operations", {kv("err", page.error())});
    ex.writeErr(500, "không đọc được sổ vận hành");
    return Error();
  }
  OperationListReply reply;
  reply.total = page->total;
  if (!page->operations.empty()) {
    reply.operations.emplace();
    for (store::Operation& op : page->operations) {
      enrichOperationSession(op);
      // The list leaves out the input text; the single-operation route keeps it.
      op.input.clear();
      reply.operations->push_back(std::move(op));
    }
  }
  ex.writeJSON(200, ipc::toJSON(reply));
  return Error();
}

Error OpsFeature::handleOperationGet(http::Exchange& ex) {
  const std::string id = trimmed(ex.pathValue("id"));
  store::Operations ops(st_);
  // A blank id takes the not-found path without a store read, so it gets the same 404 as an
  // unknown one.
  Result<store::Operation> op = id.empty() ? Result<store::Operation>(fail(store::ErrNotFound)) : ops.Operation(id);
  if (!op) {
    if (op.error().is(store::ErrNotFound)) return http::clientError(404, "không thấy việc vận hành");
    log_->error("get operation", {kv("id", id), kv("err", op.error())});
    ex.writeErr(500, "không đọc được việc vận hành");
    return Error();
  }
  auto events = ops.OperationEvents(op->id);
  if (!events) {
    log_->error("get operation events", {kv("id", id), kv("err", events.error())});
    ex.writeErr(500, "không đọc được nhật ký việc");
    return Error();
  }
  // Has to precede the trace and the summary: operationTraceView looks at op.agent, which may be
  // filled in here, and the summary names the session by session_name.
  enrichOperationSession(*op);
  OperationDetail detail;
  // Unlike the events above, unreadable evidence does not fail the request; the reply carries a
  // message in its place.
  if (auto reads = store::KbReads(st_).KBReads("", op->id); reads) {
    detail.kb_reads = std::move(*reads);
  } else {
    log_->warn("operations: không đọc được bằng chứng KB", {kv("id", id), kv("err", reads.error())});
    detail.kb_reads_error = "Không đọc được bằng chứng KB. Thử đọc lại.";
  }
  detail.trace = traces_.operationTraceView(*op);
  detail.decision_summary = operationDecisionSummary(*op, *events);
  // The moves come last, since the trace view and the decision summary still read the operation
  // and its events.
  detail.events = std::move(*events);
  detail.operation = std::move(*op);
  ex.writeJSON(200, ipc::toJSON(detail));
  return Error();
}

Error OpsFeature::handleOperationsHealth(http::Exchange& ex) {
  ex.writeJSON(200, ipc::toJSON(operationsHealth()));
  return Error();
}

}  // namespace tv::ops
