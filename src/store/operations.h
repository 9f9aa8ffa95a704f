// The operations ledger: one operation_item row per tracked piece of work
// (a Zalo batch, a schedule run) with its append-only operation_event log,
// and the operation_trace row that ties an operation to its slice of the
// agent's transcript. An operation is settled once; every later start, event
// or settlement is refused with ErrOperationSettled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

// One tracked piece of work of the operations ledger.
struct Operation {
  std::string id;
  std::string source_kind;  // "zalo_batch" or "schedule_run"
  std::string source_id;
  std::string sid;
  std::string project;
  std::string agent;
  std::string title;
  std::string input;
  std::string state;  // "queued", "running", then one of the terminal states
  std::string outcome;
  std::string last_error;
  Time created_at;
  std::optional<Time> started_at;
  std::optional<Time> settled_at;
  std::string session_name;    // not stored; filled by the daemon from the session row
  std::string session_status;  // likewise
};

struct OperationEvent {
  int64_t id = 0;
  std::string operation_id;
  std::string kind;
  std::string detail;
  Time created_at;
};

// The list filter; empty fields do not filter.
struct OperationFilter {
  std::string source_kind;
  std::string state;
  std::string kb_outcome;  // "dry", "served", "noterms", "novault", "unreachable"
  std::optional<Time> created_after;
  std::string sid;
  std::string project;
  int64_t limit = 0;
  int64_t offset = 0;
};

// One page of the list; total counts every matching row.
struct OperationList {
  std::vector<Operation> operations;
  int64_t total = 0;
};

// One conversation turn of an operation's transcript slice.
struct OperationTraceTurn {
  std::string role;  // "agent" or "user"
  std::string text;
};

}  // namespace tv::store

namespace tv::ipc {

template <>
const RecordDesc& describe<store::Operation>();
template <>
const RecordDesc& describe<store::OperationEvent>();
template <>
const RecordDesc& describe<store::OperationFilter>();
template <>
const RecordDesc& describe<store::OperationList>();
template <>
const RecordDesc& describe<store::OperationTraceTurn>();

}  // namespace tv::ipc

namespace tv::store {

// Sentinel errors of the group, compared by identity through any wrapping.
extern const Error ErrOperationSettled;  // "operation is already settled"

class Store;

class Db;
class Tx;

inline constexpr size_t kOperationDetailMax = 1200;  // code points

// The trimmed source kind, ":" and the trimmed source id.
std::string OperationID(std::string_view source_kind, std::string_view source_id);
// True exactly for "completed", "failed", "skipped" and "interrupted".
bool terminalOperationState(std::string_view state);
// The event kind written when an operation settles in `state` (its own name);
// "invalid terminal operation state %q" for any other value.
Result<std::string> operationEventForState(std::string_view state);
// Trimmed, invalid UTF-8 runs replaced by U+FFFD, cut to 1200 code points + "…".
std::string cleanOperationDetail(std::string_view text);

// The ledger's writers on a connection whose store lock the caller holds and
// on which no transaction is open; each runs in a transaction of its own.
// Store's public methods of the same names lock and call these, so that other
// table groups (the Zalo batches) can record operations from inside their own
// operations.
Result<store::Operation> ensureOperationLocked(Db& db, store::Operation op);
Error startOperationLocked(Db& db, std::string_view id, const Time& at);
Error addOperationEventLocked(Db& db, std::string_view id, std::string_view kind, std::string_view detail,
                              const Time& at);
Error settleOperationLocked(Db& db, std::string_view id, std::string_view state, std::string_view outcome,
                            std::string_view detail, const Time& at);

// Reads the operation `id` (trimmed; "operation id is required" when empty)
// and runs `step` with the open transaction and the row; commits only when
// the step succeeds and returns the step's error unchanged otherwise.
using OpenOperationStep = std::function<Error(Tx& tx, const store::Operation& op)>;
Error withOpenOperation(Db& db, std::string_view id, const OpenOperationStep& step);
// Appends one event inside an open transaction ("operation event kind is
// required" for a blank kind).
Error insertOperationEvent(Tx& tx, std::string_view id, std::string_view kind, std::string_view detail,
                           const Time& at);

// The transcript slice of one operation.
struct OperationTrace {
  std::string operation_id;
  std::string adapter;          // transcript reader: "claude-code", "codex", or the agent's name
  std::string conversation_id;  // the agent's conversation at the start (may be empty)
  std::string cwd;
  std::optional<int64_t> start_offset;  // absent: no start boundary taken
  std::optional<int64_t> end_offset;    // absent until exact
  std::string state;                    // "pending", "exact", "unavailable", "unsupported"
  std::string reason;
  Time updated_at;
};

// The table group of the operations ledger and its traces: a light view over a
// store's connection that holds only the store, made where it is used
// (`store::Operations(st).Method(...)`). Each method takes the connection for
// its whole run (see store.h).
class Operations {
 public:
  explicit Operations(Store& st) : st_(st) {}

  // Creates the operation, "queued" with a "created" event, unless one exists
  // for its source kind and source id; returns the stored row either way.
  Result<store::Operation> EnsureOperation(store::Operation op);
  // "queued" to "running" with a "started" event; a running one is left alone.
  Error StartOperation(std::string_view id, const Time& at);
  // Appends an event to an open operation.
  Error AddOperationEvent(std::string_view id, std::string_view kind, std::string_view detail, const Time& at);
  // Moves an open operation to a terminal state with its event. Start, event
  // and settle of a settled operation fail with ErrOperationSettled, unwrapped;
  // a missing one with ErrNotFound in "operation %s: %w".
  Error SettleOperation(std::string_view id, std::string_view state, std::string_view outcome,
                        std::string_view detail, const Time& at);
  Result<store::Operation> Operation(std::string_view id);
  // Every event of the operation, oldest first.
  Result<std::vector<store::OperationEvent>> OperationEvents(std::string_view id);
  // One page: running first, then queued, then settled; newest first within.
  Result<store::OperationList> List(const store::OperationFilter& filter);

  // Creates the trace unless the operation has one (the first begin wins).
  Error BeginOperationTrace(struct OperationTrace trace);
  // Makes a pending trace with a start offset and the same conversation exact.
  Error FinalizeOperationTrace(std::string_view operation_id, std::string_view conversation_id, int64_t end_offset);
  // Records why a trace cannot be exact ("unavailable", "unsupported"); an
  // exact trace is left unchanged.
  Error MarkOperationTrace(std::string_view operation_id, std::string_view state, std::string_view reason);
  Result<struct OperationTrace> OperationTrace(std::string_view operation_id);
  // Pending traces whose operation is settled, oldest update first.
  Result<std::vector<struct OperationTrace>> PendingTerminalOperationTraces(int64_t limit);
  // The same order, taken round-robin: first the traces after `after` (its
  // updated_at, then operation id), then from the start of the order up to
  // and including `after`, at most `limit` (outside 1..100: 50) together.
  // Without `after` it is PendingTerminalOperationTraces.
  struct TraceCursor {
    Time updated_at;
    std::string operation_id;
  };
  Result<std::vector<struct OperationTrace>> PendingTerminalOperationTracesAfter(const std::optional<TraceCursor>& after,
                                                                                 int64_t limit);

 private:
  Store& st_;
};

}  // namespace tv::store
