// Rows of the durable Zalo inbox (zalo_inbox_message): every received
// message once, keyed by (account_id, thread_id, msg_id).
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

// "pending", "history", "done", "human" or "sibling"; not checked by the store.
using ZaloInboxState = std::string;

inline constexpr std::string_view kZaloInboxPending = "pending";
inline constexpr std::string_view kZaloInboxHistory = "history";
inline constexpr std::string_view kZaloInboxDone = "done";
inline constexpr std::string_view kZaloInboxHuman = "human";
inline constexpr std::string_view kZaloInboxSibling = "sibling";

struct ZaloInboxMessage {
  int64_t id = 0;
  std::string account_id;
  std::string thread_id;
  std::string msg_id;
  std::string from_uid;
  bool is_group = false;
  std::string d_name;
  std::string group_name;
  std::string text;
  std::string media_url;
  std::string media_kind;
  std::string media_title;
  std::string media_path;
  std::string media_type;
  int64_t media_size = 0;
  std::string cli_msg_id;
  ZaloInboxState state;
  Time created_at;
  Time updated_at;
};

// Result of EnqueueZaloInboxMessage.
struct ZaloInboxEnqueued {
  bool inserted = false;
  // The row already existed in "done" or "human": the caller drops the message.
  bool finished = false;
};

// The cached copy of a message's attachment, as UpdateZaloInboxMessageMedia stores it.
struct ZaloInboxMedia {
  std::string url;
  std::string kind;
  std::string title;
  std::string path;
  std::string type;
  int64_t size = 0;
};

// A thread's newest inbox row, in short: its key and time, and the time of
// the thread's last history line in the order ZaloHistoryFor reads them
// (the zero time without one).
struct ZaloInboxThreadHead {
  int64_t id = 0;
  std::string thread_id;
  std::string msg_id;
  bool is_group = false;
  Time created_at;
  Time history_at;
};

// Trims the three ids (all required), trims and cuts the text fields to their
// limits, clamps a negative media size to 0 and fills a zero created_at with
// now. Error "Zalo inbox requires account, thread and message id" leaves the
// other fields untouched.
Error normalizeZaloInboxMessage(ZaloInboxMessage& m);

class Row;

// The column list of every whole-row read, in the order the decoder scans.
inline constexpr std::string_view kInboxColumns =
    "id, account_id, thread_id, msg_id, cli_msg_id, from_uid, is_group, d_name, group_name, text, media_url, "
    "media_kind, media_title, media_path, media_type, media_size, state, created_at, updated_at";

// Decodes a row selected with kInboxColumns; a time that does not parse is
// left as the zero time. Error: "scan Zalo inbox message: %w".
Result<ZaloInboxMessage> scanZaloInboxMessage(const Row& row);

// The table group of the Zalo inbox: a light view over a store's connection
// that holds only the store, made where it is used
// (`store::ZaloInbox(st).Method(...)`). Each method takes the connection for
// its whole run (see store.h).
class ZaloInbox {
 public:
  explicit ZaloInbox(Store& st) : st_(st) {}

  // Inbox. Ids are trimmed; texts are cut to their limits in code points.
  // created_at is short-form text: orderings and comparisons go by instant.

  // Writes the message as "pending" unless its (account, thread, msg id) is
  // stored; a stored row is never changed. `finished` when that row is "done"
  // or "human". A stored key whose row then vanished gives ErrNotFound bare.
  Result<struct ZaloInboxEnqueued> EnqueueZaloInboxMessage(struct ZaloInboxMessage m);
  // The same insert as "history"; false when the key was already stored.
  Result<bool> RecordZaloInboxHistoryMessage(ZaloInboxMessage m);
  // Sets the media columns of a stored message; ErrNotFound bare when absent.
  Error UpdateZaloInboxMessageMedia(std::string_view account_id, std::string_view thread_id, std::string_view msg_id,
                                    const struct ZaloInboxMedia& media);
  // Gives the group messages of one thread that were stored without a group
  // name the name (cut to its limit); returns how many it named. A blank
  // account, thread or name names nothing.
  Result<int64_t> NameZaloInboxGroup(std::string_view account_id, std::string_view thread_id, std::string_view name);
  // Sets the state of the listed messages of one thread in one transaction.
  // An empty state fails; a blank account, thread or empty list does nothing.
  Error MarkZaloInboxMessagesState(std::string_view account_id, std::string_view thread_id,
                                   const std::vector<std::string>& msg_ids, std::string_view state);
  Result<int64_t> CountZaloInboxByState(std::string_view state);
  // "pending" rows of the account by id; limit 1000 when <= 0, at most 5000.
  Result<std::vector<ZaloInboxMessage>> PendingZaloInboxMessages(std::string_view account_id, int64_t limit);
  // Newest rows of every account; limit 1..50, else 50.
  Result<std::vector<ZaloInboxMessage>> RecentZaloInboxMessages(int64_t limit);
  // The newest `limit` (at most 5000) rows of one thread, oldest first.
  Result<std::vector<ZaloInboxMessage>> ZaloInboxConversationMessages(std::string_view account_id,
                                                                      std::string_view thread_id, int64_t limit);
  // The newest row of every thread of the account, newest first.
  Result<std::vector<ZaloInboxMessage>> ZaloInboxConversationHeadsForAccount(std::string_view account_id);
  // The same heads in the same order with only what a list needs to pick and
  // order its page (see ZaloInboxThreadHead), from the indexes in one query.
  Result<std::vector<struct ZaloInboxThreadHead>> ZaloInboxThreadHeadsForAccount(std::string_view account_id);
  // The newest row of a thread; nothing when there is none.
  Result<std::optional<ZaloInboxMessage>> LatestZaloInboxMessage(std::string_view account_id,
                                                                 std::string_view thread_id);
  Result<std::optional<ZaloInboxMessage>> ZaloInboxMessageFor(std::string_view account_id,
                                                              std::string_view thread_id, std::string_view msg_id);

 private:
  Store& st_;
};

}  // namespace tv::store
