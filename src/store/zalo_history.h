// The short verbatim history of each Zalo conversation (zalo_history): the
// newest 200 lines of every account and thread.
#pragma once

#include <string>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

// One line of a conversation, as the wire record carries it.
struct ZaloHistory {
  std::string account_id;
  std::string thread_id;
  std::string source_msg_id;  // set for a customer's line; empty for the bot's
  std::string role;           // "user" or "bot"
  std::string who;
  std::string text;
  Time created_at;
};

inline constexpr int64_t kZaloHistoryKeep = 200;

}  // namespace tv::store

namespace tv::ipc {
template <> const RecordDesc& describe<store::ZaloHistory>();
}  // namespace tv::ipc
