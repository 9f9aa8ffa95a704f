// Records of the memory write ledger: write jobs, the per-session counter row
// (prompt counter, source mark, chat switch, branch permissions), compaction
// marks and the transcript slice of each write batch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv {
class Logger;
}  // namespace tv

namespace tv::store {

class Store;

// Job states.
inline constexpr std::string_view kMemJobOwed = "owed";
inline constexpr std::string_view kMemJobRun = "run";
inline constexpr std::string_view kMemJobOK = "ok";
inline constexpr std::string_view kMemJobLost = "lost";
inline constexpr std::string_view kMemJobFail = "fail";

// Writers.
inline constexpr std::string_view kMemWriterSession = "session";
inline constexpr std::string_view kMemWriterLLM = "llm";
inline constexpr std::string_view kMemWriterAgent = "agent";

// One mem_write_job row. Times that do not parse read as the zero time.
struct MemWriteJob {
  std::string batch;
  std::string sid;
  std::string writer;
  std::string writer_agent;
  std::string why;
  std::string state;
  std::string steps;  // steps_json text
  int64_t attempts = 0;
  std::string last_error;
  Time next_retry_at;
  Time started_at;
  Time updated_at;
};

// The source mark of a session: how far its agent's transcript was written
// into memory.
struct MemMark {
  std::string conv;
  int64_t off = 0;
  int64_t seq = 0;
};

// The latest context compaction of a session's agent conversation.
struct MemCompact {
  std::string sid;
  std::string conv;
  Time at;
  int64_t off = 0;
};

// The transcript slice that one write batch covers.
struct MemChatBatch {
  std::string batch;
  std::string sid;
  std::string conv;
  std::string cwd;
  int64_t first_off = 0;
  int64_t last_off = 0;
  std::string source_digest;
};

// Branch id → "r" or "rw"; the single entry "*" → "cam-het" allows no branch.
using MemBranchPerms = std::map<std::string, std::string>;

// The map that allows no branch at all: what a damaged stored map reads as.
MemBranchPerms memPermsDenyAll();

// The table group of memory write jobs, counters and chat batches: a light view
// over a store's connection that holds only the store, made where it is used
// (`store::MemJobs(st).Method(...)`). Each method takes the connection for its
// whole run (see store.h).
class MemJobs {
 public:
  explicit MemJobs(Store& st) : st_(st) {}

  // Write jobs. Batch and session ids are trimmed first. A refused state
  // change or a missing row gives ErrNotFound unwrapped.
  //
  // Creates a session job in "owed"; an existing batch is left unchanged and
  // an empty batch id does nothing. Error: "lập sổ đợt ghi: %w".
  Error CreateMemWriteJob(const MemWriteJob& job);
  // Creates or reopens a daemon writer's job in "run" (attempts + 1, steps,
  // error and retry time cleared, started_at kept). Error: "mở sổ đợt ghi: %w".
  Error OpenMemWriteJob(const MemWriteJob& job);
  // "owed", "lost" or "fail" to "run", attempts + 1. Error: "bắt đầu đợt ghi: %w".
  Error StartMemWriteJob(std::string_view batch);
  // "owed", "run" or "lost" to "fail" with the trimmed reason.
  // Error: "đánh dấu đợt ghi hỏng: %w".
  Error FailMemWriteJob(std::string_view batch, std::string_view reason);
  // "owed", "lost" or "fail" to "owed"; attempts and last error stay.
  // Error: "xếp lại đợt ghi: %w".
  Error QueueMemWriteJob(std::string_view batch);
  // Sets state and steps (untrimmed) whatever the current state; a missing
  // batch is no error. Error: "đóng sổ đợt ghi: %w".
  Error CloseMemWriteJob(std::string_view batch, std::string_view state, std::string_view steps);
  // In one transaction: a "run" job of this session becomes "ok", the
  // session's counter goes to 0 and its source mark to the batch's slice end;
  // true. An "ok" job: false, nothing changes. Another session's job, a
  // missing job or slice: ErrNotFound. Any other state fails.
  Result<bool> CompleteSessionMemWriteJob(std::string_view batch, std::string_view sid);
  // At start-up: every job in "run" becomes "lost"; `lost` receives them
  // (state "lost", no updated_at). When only the final update fails, `lost`
  // is filled and the error returned with it.
  Error RecoverMemWriteJobs(std::vector<MemWriteJob>& lost);
  // Session jobs in "owed" or "lost", oldest update first (on the instant), then batch id.
  Result<std::vector<MemWriteJob>> PendingSessionMemWriteJobs();
  // The session's outstanding session job: by state run, owed, lost, fail,
  // others; then the latest update; then batch id. ErrNotFound when none.
  Result<MemWriteJob> CurrentSessionMemWriteJob(std::string_view sid);
  // The job of that batch; ErrNotFound when no row has it, any other failure
  // wrapped ("đọc đợt ghi %s: %w").
  Result<MemWriteJob> MemWriteJobRow(std::string_view batch);

  // Per-session counter row (mem_counter). Each writer inserts a missing row
  // and otherwise changes only its own columns.
  //
  // 0 for an empty id or a missing row. Error: "read mem counter %s: %w".
  Result<int64_t> MemCount(std::string_view sid);
  // Adds one (a new row starts at 1) and returns the new count in the same
  // statement. An empty id fails ("mem counter: sid rỗng").
  Result<int64_t> BumpMemCount(std::string_view sid);
  // Count back to 0; an empty id does nothing. Error: "reset mem counter %s: %w".
  Error ResetMemCount(std::string_view sid);
  // The source mark; empty for an empty id or a missing row.
  Result<MemMark> MemSourceMark(std::string_view sid);
  // Moves the source mark (conversation id stored untrimmed).
  Error SetMemSourceMark(std::string_view sid, const MemMark& mark);

  // Compaction marks (mem_compact): the latest one per session.
  //
  // Inserts or replaces; a zero time means now. Error: "ghi dấu nén ngữ cảnh: %w".
  Error MarkMemCompact(const MemCompact& mark);
  // ErrNotFound for an empty id or no mark. Error: "đọc dấu nén ngữ cảnh: %w".
  Result<MemCompact> MemCompactMark(std::string_view sid);
  // Error: "xoá dấu nén ngữ cảnh: %w".
  Error ClearMemCompact(std::string_view sid);

  // Transcript slices (mem_chat_batch). A slice whose digest is stored is
  // frozen: later writes for the batch change nothing.
  // Error: "ghi khúc nhật ký của đợt chắt: %w".
  Error SetMemChatBatch(std::string_view batch, std::string_view sid, std::string_view conv, std::string_view cwd,
                        int64_t first_off, int64_t last_off, std::string_view digest);
  // ErrNotFound for an empty id or no row. Error: "đọc khúc nhật ký của đợt chắt: %w".
  Result<store::MemChatBatch> MemChatBatch(std::string_view batch);

  // Per-session memory switches, kept in the counter row.
  //
  // Whether memory capture is off; false for an empty id or no row.
  Result<bool> MemChatOff(std::string_view sid);
  Error SetMemChatOff(std::string_view sid, bool off);
  // The branch permission map; none for an empty id, no row, blank text or
  // an empty object. A stored text that is not a JSON object of texts fails
  // closed: it is logged and read as memPermsDenyAll().
  Result<std::optional<std::map<std::string, std::string>>> MemChatPerms(std::string_view sid,
                                                                         const std::shared_ptr<Logger>& log);
  // Stores the map as a JSON object with sorted keys; an empty map clears it.
  Error SetMemChatPerms(std::string_view sid, const std::map<std::string, std::string>& perms);

 private:
  Store& st_;
};

}  // namespace tv::store
