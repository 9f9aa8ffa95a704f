// The durable queue through which finished Zalo conversations reach the
// long-term memory: events (zalo_memory_event), one per source batch and
// stream (project, account, thread), and the jobs that claim windows of them
// (zalo_memory_job), at most one pending job per stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

class Store;

struct ZaloMemoryLine {
  std::string role;  // "user" or "bot"
  std::string who;
  std::string text;
};

struct ZaloMemoryEvent {
  int64_t id = 0;
  std::string source_key;
  std::string project;
  std::string account_id;
  std::string thread_id;
  std::string rule_id;
  std::string sid;
  std::vector<ZaloMemoryLine> lines;
  std::string job_id;  // empty while unassigned
  Time created_at;
};

struct ZaloMemoryJob {
  std::string id;  // "zmem-" and 24 hex digits
  std::string project;
  std::string account_id;
  std::string thread_id;
  std::string sid;
  int64_t first_event_id = 0;
  int64_t last_event_id = 0;
  int64_t event_count = 0;
  std::string status;  // "pending", "done" or "abandoned"
  int64_t attempts = 0;
  std::string last_error;
  std::vector<ZaloMemoryEvent> events;  // ascending id
  Time created_at;
  Time updated_at;
};

// Result of EnqueueZaloMemoryEvent.
struct ZaloMemoryEnqueued {
  bool inserted = false;
  std::optional<ZaloMemoryJob> job;  // the job this call claimed
};

// Claim windows: 0 never claims, -1 claims every unassigned event of the
// stream, n > 0 the n oldest and only once n wait; other negatives never claim.
inline constexpr int64_t kZaloMemoryClaimAll = -1;

// "zmem-" and the first 12 bytes, in hex, of SHA-256 over project, account,
// thread and the window's first and last event ids, NUL-separated.
std::string zaloMemoryJobID(std::string_view project, std::string_view account_id, std::string_view thread_id,
                            int64_t first_event_id, int64_t last_event_id);

// The table group of Zalo memory events and jobs: a light view over a store's
// connection that holds only the store, made where it is used
// (`store::ZaloMemory(st).Method(...)`). Each method takes the connection for
// its whole run (see store.h).
class ZaloMemory {
 public:
  explicit ZaloMemory(Store& st) : st_(st) {}

  // Memory events and jobs. Job ids are trimmed; see ZaloMemoryEnqueued for
  // the claim window.

  // Stores the cleaned event once per source key and stream and, when the
  // event is new, the stream has no pending job and the window allows,
  // claims a window as a new pending job (returned with its events).
  Result<struct ZaloMemoryEnqueued> EnqueueZaloMemoryEvent(struct ZaloMemoryEvent ev, int64_t window);
  // Marks the job done (a done job stays as it is) and, with a positive
  // window, claims the stream's next window. ErrNotFound bare when absent.
  Result<std::optional<struct ZaloMemoryJob>> CompleteZaloMemoryJob(std::string_view job_id, int64_t window);
  // Counts a failed attempt of a pending job; ErrNotFound bare otherwise.
  Error FailZaloMemoryJob(std::string_view job_id, std::string_view failure);
  // Abandons a pending job with `reason` stored whole; anything else is left alone.
  Error AbandonZaloMemoryJob(std::string_view job_id, std::string_view reason);
  // The job with its events; ErrNotFound bare when absent.
  Result<struct ZaloMemoryJob> ZaloMemoryJob(std::string_view job_id);
  // Every pending job, oldest claim first, with its events.
  Result<std::vector<struct ZaloMemoryJob>> PendingZaloMemoryJobs();

 private:
  Store& st_;
};

}  // namespace tv::store

namespace tv::ipc {
template <> const RecordDesc& describe<store::ZaloMemoryLine>();
template <> const RecordDesc& describe<store::ZaloMemoryEvent>();
template <> const RecordDesc& describe<store::ZaloMemoryJob>();
}  // namespace tv::ipc
