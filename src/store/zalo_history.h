// The short verbatim history of each Zalo conversation (zalo_history): the
// newest 200 lines of every account and thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

class Store;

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

// The table group of the Zalo conversation history: a light view over a store's
// connection that holds only the store, made where it is used
// (`store::ZaloHistories(st).Method(...)`). Each method takes the connection
// for its whole run (see store.h).
class ZaloHistories {
 public:
  explicit ZaloHistories(Store& st) : st_(st) {}

  // Conversation history.

  // Adds one line (a blank text adds nothing; the role must be "user" or
  // "bot"; a text over 600 code points keeps 600 and "…"), once per source
  // message id of a thread, then trims the thread to its newest 200 lines.
  Error AddZaloHistory(const struct ZaloHistory& line);
  // The newest `lines` lines of the account and thread, oldest first.
  Result<std::vector<ZaloHistory>> ZaloHistoryFor(std::string_view account_id, std::string_view thread_id,
                                                  int64_t lines);

 private:
  Store& st_;
};

}  // namespace tv::store

namespace tv::ipc {
template <> const RecordDesc& describe<store::ZaloHistory>();
}  // namespace tv::ipc
