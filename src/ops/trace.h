// Operation traces: where in the agent's own conversation file an
// operation's work was written. At the start the transcript's cursor (the
// offset just past its last complete line) is stored; once the operation has
// settled the cursor is taken again, and the bytes between the two are the
// operation's slice, read again whenever it is shown. Only Claude Code and
// Codex transcripts have readers. Every step is best effort: failures are
// logged at WARN and never reach the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "ops/wire.h"
#include "store/operations.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::ops {

// One turn as a transcript reader gives it: role "agent", or the human's.
struct TraceTurn {
  std::string role;
  std::string text;
};

// The turns read from a transcript and the offset just past the last
// complete line read.
struct TraceMaterial {
  std::vector<TraceTurn> turns;
  int64_t cursor = 0;
};

// The transcript readers, by adapter ("claude-code" or "codex"); each answers
// nullopt for another adapter and for a transcript that cannot be read.
struct TraceReaders {
  // The cursor of the whole transcript.
  std::function<std::optional<int64_t>(std::string_view adapter, const std::string& cwd, const std::string& conv)>
      cursor;
  // Every turn of the whole transcript, with its cursor.
  std::function<std::optional<TraceMaterial>(std::string_view adapter, const std::string& cwd,
                                             const std::string& conv)>
      material;
  // The turns of the bytes [start, end).
  std::function<std::optional<TraceMaterial>(std::string_view adapter, const std::string& cwd,
                                             const std::string& conv, int64_t start, int64_t end)>
      slice;
};

inline constexpr int64_t kReconcileBatch = 50;
inline constexpr std::chrono::seconds kReconcileEvery{15};
// Turns of a session's recent conversation shown when there is no trace.
inline constexpr size_t kSessionContextTurns = 12;

// Trace turns of the material: role "agent" for the agent's, "user" for the
// others, texts trimmed, empty ones dropped; the last `n` when n > 0.
std::vector<store::OperationTraceTurn> operationTraceTurnsFromMaterial(size_t n, const TraceMaterial& material);

// True for the adapters that have a transcript reader.
bool traceAdapterSupported(std::string_view adapter);

class OperationTraces {
 public:
  OperationTraces(store::Store& st, std::shared_ptr<Logger> log, TraceReaders readers);

  // The whole transcript of the conversation (nullopt: unreadable or no reader).
  std::optional<TraceMaterial> operationTraceMaterial(std::string_view adapter, const std::string& cwd,
                                                      const std::string& conv) const;
  // The start record of a trace for the session.
  store::OperationTrace operationTraceCursor(const store::Session& session) const;
  // The one entry point through which a start cursor is taken.
  store::OperationTrace captureOperationTraceCursor(const store::Session& session) const;

  // Stores the start record for the operation unless it has a trace.
  void beginOperationTrace(std::string_view operation_id, std::string_view sid);
  // Marks the trace unavailable (creating it when missing); an exact trace
  // stays exact.
  void markOperationTraceUnavailable(std::string_view operation_id, std::string_view reason);
  // Takes the end cursor of a pending trace of a settled operation.
  void finalizeOperationTrace(std::string_view operation_id);

  // One reconciliation pass: at most 50 pending traces of settled
  // operations, beginning after the last one the previous pass examined and
  // wrapping at the end, so traces that never grow cannot keep the rest out.
  void reconcilePass();
  // A pass at once, then every 15 s until `ctx` ends.
  void reconcilePendingOperationTraces(const Ctx& ctx);

  // The turns between the stored cursors of an exact trace, or the reason
  // there are none.
  struct Turns {
    std::vector<store::OperationTraceTurn> turns;
    std::string reason;
  };
  Turns operationTraceTurns(const store::OperationTrace& trace) const;
  // What the console shows of the operation's conversation; never fails.
  OperationTraceView operationTraceView(const store::Operation& op) const;

 private:
  // Finalisation of a trace row already read.
  void finalizeTrace(const store::OperationTrace& trace);

  store::Store& st_;
  std::shared_ptr<Logger> log_;
  TraceReaders readers_;
  std::mutex pass_mu_;  // guards after_; one pass at a time
  std::optional<store::Operations::TraceCursor> after_;
};

}  // namespace tv::ops
