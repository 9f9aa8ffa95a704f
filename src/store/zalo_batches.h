// Rows of zalo_batch: the inbox messages of one thread handed to one agent
// session as one turn. Each batch is also an operation, "zalo_batch:<id>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::store {

inline constexpr std::string_view kZaloBatchSourceKind = "zalo_batch";

struct ZaloBatch {
  std::string id;
  std::string sid;
  std::string slot_id;
  std::string account_id;
  std::string thread_id;
  std::vector<std::string> msg_ids;
  // The operation's input; carried to the operation, never stored in the row.
  std::string input;
  std::string state;  // "open" or "done"
  int64_t sent = 0;
  Time created_at;
  Time done_at;  // zero while open
};

// Result of the start-up settlement of open batches. `err` is the first
// failure met; the counts cover the batches settled before and after it.
struct ZaloBatchSettlement {
  int64_t closed = 0;
  int64_t inbox_settled = 0;
  Error err;
};

}  // namespace tv::store
