// Operator takeover of Zalo threads (zalo_control, zalo_control_event) and
// the ledger of moderation deletes (zalo_deletion) with its limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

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

// A duration as Go prints it: "10m0s", "24h0m0s", "1.5s", "250ms", "0s".
std::string goDuration(std::chrono::nanoseconds d);

}  // namespace tv::store

namespace tv::ipc {
template <> const RecordDesc& describe<store::ZaloControl>();
}  // namespace tv::ipc
