// Rows of zalo_batch: the inbox messages of one thread handed to one agent
// session as one turn. Each batch is also an operation, "zalo_batch:<id>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::store {

class Store;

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

// The table group of the Zalo reply batches: a light view over a store's
// connection that holds only the store, made where it is used
// (`store::ZaloBatches(st).Method(...)`). Each method takes the connection for
// its whole run (see store.h).
class ZaloBatches {
 public:
  explicit ZaloBatches(Store& st) : st_(st) {}

  // Batches. Batch ids are used as given (not trimmed) except where noted.

  // Writes the batch "open" with sent 0 (replacing a row of the same id),
  // then ensures its "zalo_batch" operation, with the session's project and
  // agent when the session exists; an existing operation is left as it is.
  // The two writes share no transaction. A blank id is refused.
  Error OpenZaloBatch(const struct ZaloBatch& batch);
  // Run once at daemon start, before anything else uses the store: settles
  // every batch a previous run left open. A batch that sent a reply gets its
  // inbox messages marked "done" (when that fails the batch stays open for a
  // later pass); its operation is ensured, gets "recovered" and is settled
  // "interrupted" ("sent" or "no_reply"); then the batch is closed. Open
  // operations of batches already done are settled the same way. One
  // batch's failure never stops the others; the first one is returned.
  struct ZaloBatchSettlement SettleOpenZaloBatches();

  // Counts one sent reply of an open batch; a done or missing batch is left alone.
  Error MarkZaloBatchSent(std::string_view batch_id);
  // Closes an open batch (done_at now); a done or missing batch is left alone.
  Error CloseZaloBatch(std::string_view batch_id);
  // The batch row with its id list as stored; a missing row gives ErrNoRows.
  Result<struct ZaloBatch> ZaloBatch(std::string_view batch_id);
  // The newest batch of the thread whose id list holds the message id as a
  // whole element; nothing when there is none.
  Result<std::optional<struct ZaloBatch>> ZaloBatchForInboxMessage(std::string_view account_id,
                                                                   std::string_view thread_id,
                                                                   std::string_view msg_id);
  // Open batches opened before `opened_before`, oldest first.
  Result<std::vector<struct ZaloBatch>> StaleOpenZaloBatches(const Time& opened_before);

 private:
  Store& st_;
};

}  // namespace tv::store
