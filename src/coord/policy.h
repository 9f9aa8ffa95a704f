// The coordinator's checks of what the operator and the agents hand it: the
// Zalo command binding and the alert recipient, the verified Zalo source of
// a task, and the cleaning of a coordinator's cancel reason.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "coord/book.h"

namespace tv::store {
class Store;
}

namespace tv::coord {

// What the checks need of the Zalo account slots.
struct CoordinatorZaloSlots {
  // Whether the text is a well-formed slot id.
  std::function<bool(std::string_view slot)> valid_slot;
  // The account id a registered slot must be logged in as (its bridge's live
  // account when it has one, else the last one it logged in as); none for a
  // slot that is not registered.
  std::function<Result<std::optional<std::string>>(std::string_view slot)> expected_account;
};

// 1 to 64 bytes, every one an ASCII digit.
bool isZaloID(std::string_view s);

// The binding as it is stored: a disabled one empty, texts trimmed, senders
// trimmed without repeats. Errors are the operator's texts.
Result<CoordinatorZaloPolicy> cleanCoordinatorZalo(const CoordinatorZaloPolicy& in, const CoordinatorZaloSlots& slots);
// The alert policy as it is stored; the recipient must be a Zalo id other
// than the bot's and pass the binding check as a one-to-one chat.
Result<CoordinatorAlertPolicy> cleanCoordinatorAlerts(const CoordinatorAlertPolicy& in,
                                                      const CoordinatorZaloSlots& slots);

// One incoming message as the binding test sees it.
struct CoordinatorZaloMessage {
  std::string slot;
  std::string account_id;
  std::string thread_id;
  bool is_group = false;
  std::string from_uid;
};
// Whether an enabled binding admits the message: same slot, account, chat
// and group flag, a listed sender, and an account id at all.
bool coordinatorZaloAllows(const std::optional<CoordinatorZaloPolicy>& policy, const CoordinatorZaloMessage& m);

// The source of a task from the batch `batch_id` of the config's session:
// every message of it still admitted by the config's binding.
Result<CoordinatorZaloSource> coordinatorZaloSourceFor(store::Store& st, const CoordinatorConfig& cfg,
                                                       std::string_view batch_id);

// A coordinator's reason cleaned for its cancel note: controls become
// spaces, format characters go, white space runs become one space, trailing
// spaces, full stops and semicolons go, and beyond 300 code points the first
// 299 stay with "…".
std::string coordinatorCancelReason(std::string_view text);
// The note a coordinator's cancellation writes.
std::string coordinatorSessionCancelNote(std::string_view sid, std::string_view reason);
inline constexpr std::string_view kOperatorCancelNote =
    "Người vận hành hủy trong sổ; không dừng tiến trình hay thu hồi thao tác đã thực hiện";

}  // namespace tv::coord
