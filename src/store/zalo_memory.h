// The durable queue through which finished Zalo conversations reach the
// long-term memory: events (zalo_memory_event), one per source batch and
// stream (project, account, thread), and the jobs that claim windows of them
// (zalo_memory_job), at most one pending job per stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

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

}  // namespace tv::store

namespace tv::ipc {
template <> const RecordDesc& describe<store::ZaloMemoryLine>();
template <> const RecordDesc& describe<store::ZaloMemoryEvent>();
template <> const RecordDesc& describe<store::ZaloMemoryJob>();
}  // namespace tv::ipc
