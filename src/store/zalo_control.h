// Operator takeover of Zalo threads (zalo_control, zalo_control_event) and
// the ledger of moderation deletes (zalo_deletion) with its limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

// Sentinel errors of the group, compared by identity through any wrapping.
extern const Error ErrZaloDeletionDone;  // "tin này đã được xoá trước đó"
extern const Error ErrZaloDeletionUnsettled;  // "tin này đang có một lượt xoá chưa rõ kết quả; ngườ..."

class Store;

// The takeover state of a thread; the zero value stands for a thread without
// a row (bot control).
struct ZaloControl {
  bool human = false;
  Time changed_at;
  Time taken_at;
};

// "pending", "deleted", "failed" or "unknown".
using ZaloDeletionState = std::string;

inline constexpr std::string_view kZaloDeletionPending = "pending";
inline constexpr std::string_view kZaloDeletionDeleted = "deleted";
inline constexpr std::string_view kZaloDeletionFailed = "failed";
inline constexpr std::string_view kZaloDeletionUnknown = "unknown";

struct ZaloDeletion {
  int64_t id = 0;
  std::string account_id;
  std::string slot_id;
  std::string thread_id;
  std::string msg_id;
  std::string cli_msg_id;
  std::string from_uid;
  std::string from_name;
  std::string group_name;
  std::string batch_id;
  std::string sid;
  std::string reason;
  std::string text;
  std::string media_url;
  std::string media_kind;
  std::string media_title;
  std::string media_path;
  std::string media_type;
  int64_t media_size = 0;
  std::string evidence_path;
  std::string evidence_sha256;
  Time message_at;  // zero when unknown
  ZaloDeletionState state;
  std::string error;
  Time created_at;
  Time updated_at;
};

// At most `max` reservations within `window`, in the thread or the account.
struct ZaloDeletionLimit {
  int64_t max = 0;
  std::chrono::nanoseconds window{0};
  bool per_thread = false;
};

// Payload of the error a reservation over a limit returns (read it back with
// err.as<ZaloDeletionLimitError>()).
struct ZaloDeletionLimitError {
  ZaloDeletionLimit limit;
  int64_t count = 0;  // rows inside the window
  Time retry_at;      // UTC; from then on one more reservation passes
  std::string message() const;
};

// The table group of Zalo operator takeover and the deletion ledger: a light
// view over a store's connection that holds only the store, made where it is
// used (`store::ZaloControls(st).Method(...)`). Each method takes the
// connection for its whole run (see store.h).
class ZaloControls {
 public:
  explicit ZaloControls(Store& st) : st_(st) {}

  // Operator takeover and the deletion ledger. Stamps are fixed-form text.

  // The thread's takeover state (ids used as given); the zero value without a row.
  Result<struct ZaloControl> ZaloControl(std::string_view account_id, std::string_view thread_id);
  // Switches the thread to `human` unless it is so already (then nothing is
  // written). A switch logs an event and hands the thread's "pending" inbox
  // messages stamped up to now to the operator ("human"), in one transaction.
  Result<struct ZaloControl> SetZaloControl(std::string_view account_id, std::string_view thread_id, bool human);
  // Reserves a deletion as "pending" after the guard (ErrZaloDeletionDone,
  // ErrZaloDeletionUnsettled) and the limits in list order (an error with a
  // ZaloDeletionLimitError payload), all in one transaction; the new row id.
  Result<int64_t> ReserveZaloDeletion(struct ZaloDeletion d, const std::vector<struct ZaloDeletionLimit>& limits,
                                      const Time& now);
  // ErrNotFound bare when no row has the id.
  Error AttachZaloDeletionEvidence(int64_t id, std::string_view path, std::string_view sha256, const Time& now);
  // `state` is "deleted", "failed" or "unknown"; ErrNotFound bare for a missing row.
  Error FinishZaloDeletion(int64_t id, std::string_view state, std::string_view error, const Time& now);
  // Whether a batch of the thread handed to `sid` at or after `since` (zero:
  // any time) held the message id.
  Result<bool> ZaloMessageDeliveredToSession(std::string_view account_id, std::string_view thread_id,
                                             std::string_view sid, std::string_view msg_id, const Time& since);
  // Up to 10 threads of the account whose inbox holds the message id, in text order.
  Result<std::vector<std::string>> ZaloInboxThreadsOfMessage(std::string_view account_id, std::string_view msg_id);

 private:
  Store& st_;
};

}  // namespace tv::store

namespace tv::ipc {
template <> const RecordDesc& describe<store::ZaloControl>();
}  // namespace tv::ipc
