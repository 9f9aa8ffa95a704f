// The wire records of the operations routes: the detail of one operation
// with its trace view and decision summary, the list reply, and the health
// report. The ledger's own rows (Operation, OperationEvent, the filter and
// the trace turn) are the store's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"
#include "store/kb_reads.h"
#include "store/operations.h"

namespace tv::ops {

// What the console shows of an operation's slice of the agent's conversation.
struct OperationTraceView {
  std::string mode;  // "exact", "session_context", "pending", "unavailable", "unsupported"
  std::string label;
  std::string reason;
  std::vector<store::OperationTraceTurn> turns;  // always present
};

struct OperationAnalysisView {
  std::string state;  // "observed" or "unavailable"
  std::string summary;
  std::vector<std::string> evidence;  // never empty
};

struct OperationDecisionView {
  std::string state;  // "observed" or "unavailable"
  std::string action;
  std::string reason;
  int64_t reply_count = 0;
  std::string last_reply;
};

struct OperationDecisionSummary {
  OperationAnalysisView analysis;
  OperationDecisionView decision;
  std::string disclaimer;
};

struct OperationDetail {
  std::optional<std::vector<store::KBRead>> kb_reads;  // null when they could not be read
  std::string kb_reads_error;
  store::Operation operation;
  std::vector<store::OperationEvent> events;
  OperationTraceView trace;
  OperationDecisionSummary decision_summary;
};

// GET /operations: a page without rows carries "operations": null.
struct OperationListReply {
  std::optional<std::vector<store::Operation>> operations;
  int64_t total = 0;
};

struct OperationHealthComponent {
  std::string code;
  std::string name;
  std::string state;  // "ok", "warn", "error"
  std::string summary;
  std::string link;
};

struct OperationsHealth {
  Time at;
  std::vector<OperationHealthComponent> components;
};

}  // namespace tv::ops

namespace tv::ipc {

template <>
const RecordDesc& describe<ops::OperationTraceView>();
template <>
const RecordDesc& describe<ops::OperationAnalysisView>();
template <>
const RecordDesc& describe<ops::OperationDecisionView>();
template <>
const RecordDesc& describe<ops::OperationDecisionSummary>();
template <>
const RecordDesc& describe<ops::OperationDetail>();
template <>
const RecordDesc& describe<ops::OperationListReply>();
template <>
const RecordDesc& describe<ops::OperationHealthComponent>();
template <>
const RecordDesc& describe<ops::OperationsHealth>();

}  // namespace tv::ipc
