// Rows of the durable Zalo inbox (zalo_inbox_message): every received
// message once, keyed by (account_id, thread_id, msg_id).
#pragma once

#include <cstdint>
#include <string>

#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::store {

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

}  // namespace tv::store
