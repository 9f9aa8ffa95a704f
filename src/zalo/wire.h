// The wire records of the Zalo feature: the groups that only the HTTP API
// carries, one incoming message as the bridge reports it, a routing rule as
// the settings keep it, and the session queue's rows; the records the store
// keeps are in store/. Each record's field list, in key order, is in wire.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/timefmt.h"
#include "ipc/codec.h"
#include "ipc/records.h"
#include "store/zalo_contacts.h"

namespace tv::zalo {

// One group as served (the command line reads only `id` and `name`).
struct ZaloZcaGroup {
  std::string id;
  std::string name;
  int64_t total = 0;  // the member count Zalo reports
  std::string avatar;
};

// One member of a group as served.
struct ZcaMember {
  std::string uid;
  std::string name;
  std::string avatar;
};

// The reply of GET /zalo/zca/groups/{group}/members.
struct ZcaMemberList {
  std::vector<ZcaMember> members;
};

// The reply of GET /zalo/zca/groups.
struct ZaloZcaGroupList {
  std::optional<std::vector<ZaloZcaGroup>> groups;
};

struct ZaloPendingMember {
  std::string uid;
  std::string name;
  std::string avatar;
};

struct ZaloPendingMembers {
  std::string group_id;
  std::optional<std::vector<ZaloPendingMember>> members;
};

struct ZaloPendingReviewRequest {
  ipc::StringList members;
  std::optional<bool> approve;  // null is refused by the daemon
};

struct ZaloPendingReview {
  std::string group_id;
  bool approve = false;
  std::optional<ipc::CountMap> results;
};

// One incoming Zalo message, through the whole pipeline. The wire fields
// are the bridge's "msg" and "history" events; the fields after them are the
// daemon's own and never on the wire.
struct ZcaMessage {
  std::string msg_id;      // Zalo's id (the bridge falls back to the client or global id)
  std::string cli_msg_id;  // with msg_id, what reacting to, undoing or deleting it needs
  std::string from_uid;
  bool is_group = false;
  std::string thread_id;  // the group's id, or the other person's user id
  std::string d_name;
  std::string group_name;
  std::string text;
  std::string media_url;
  std::string media_kind;  // Zalo's message type name as received
  std::string media_title;
  std::string source_at;  // key created_at: Zalo's time stamp, history events only

  std::string media_path;  // the downloaded file
  std::string media_type;  // its detected type
  int64_t media_size = 0;
  std::string media_error;
  std::string attachment_handle;  // stands for the saved file in the gateway agent's prompts
  bool hide_media_path = false;
  std::string slot_id;     // the account slot whose bridge reported it; "" is "default"
  std::string account_id;  // the receiving account
  Time received_at;        // when the daemon received it
  bool replayed = false;   // rebuilt from a pending inbox row
};

// Zalo's type name of a plain text message ("webchat"): it names no media.
inline constexpr std::string_view kZcaTextMessageType = "webchat";

// The media kind a message's type name gives: the name as it stands, or ""
// for the text type (an older bridge passed it on with every text message,
// and rows it stored keep it).
inline std::string_view zcaMediaKind(std::string_view type) {
  return trimSpace(type) == kZcaTextMessageType ? std::string_view() : type;
}

// Whether a message (or a stored row of one) carries media: a link, a saved
// file, a title or a media kind.
template <class M>
bool zcaCarriesMedia(const M& m) {
  return !m.media_url.empty() || !m.media_path.empty() || !m.media_title.empty() || !zcaMediaKind(m.media_kind).empty();
}

// The daemon's first reading of every line the bridge writes; keys a line
// does not carry stay empty, other keys are ignored.
struct ZcaEvent {
  std::string t;  // the kind
  std::string image;
  std::string url;
  std::string account_id;
  std::string account_name;
  std::string account_avatar;
  std::string global_id;
  std::string id;  // a command reply's id
  std::string msg;
};

// A "self" event: a message written by the account itself.
struct ZcaSelfEvent {
  std::string thread_id;
  std::string msg_id;
  std::string cli_msg_id;
  std::string text;
};

// A "group_name" event: Zalo named a group the bridge had no name for.
struct ZcaGroupNameEvent {
  std::string group_id;
  std::string name;
};

// Command replies, as their callers read them (after `t`).
struct ZcaGroupEntry {
  std::string id;
  std::string name;
  int64_t total = 0;
  std::string avatar;
};
struct ZcaGroupsReply {
  std::vector<ZcaGroupEntry> groups;
};

struct ZcaMemberEntry {
  std::string id;
  std::string d_name;
  std::string zalo_name;
  std::string avatar;
};
struct ZcaMembersReply {
  std::vector<ZcaMemberEntry> members;
};

// A friend has the four public fields of a stored contact.
struct ZcaFriendsReply {
  std::vector<store::ZaloUser> friends;
};

struct ZcaPendingMembersReply {
  std::vector<ZaloPendingMember> members;
};

// "review_pending_members": Zalo's status per user id.
struct ZcaReviewReply {
  ipc::CountMap results;
};

struct ZcaUserInfoReply {
  std::string uid;
  std::string global_id;
  std::string username;
};

// "sent"; the bundle keys only after a send with a hand-off ZIP.
struct ZcaSentReply {
  std::string msg_id;
  std::string bundle_sha256;
  std::vector<std::string> attachment_msg_ids;
};

// Every "*_error" reply: `code` for "delete_error" ("invalid", "not_admin",
// "rejected", "unconfirmed"); `partial_sent` with the ids for a send whose
// text went out but whose ZIP was not confirmed.
struct ZcaErrorReply {
  std::string msg;
  std::string code;
  bool partial_sent = false;
  std::string msg_id;
  std::vector<std::string> attachment_msg_ids;
};

// A routing rule: which chats of a slot go to which session, and how their
// batches are shaped. All rules of all slots are one JSON array in the
// settings.
struct ZcaRule {
  std::string id;
  std::string account_slot;  // "" means "default"
  std::string filter_script;
  bool all_dm = false;
  std::vector<std::string> groups;
  std::string session;  // the target session id
  int64_t debounce_sec = 0;
  std::string template_text;  // key "template"
  std::string role;
  std::string tone;
  std::string goal;
  std::string workflow;
  std::string forbidden;
  std::vector<std::string> kb_scopes;
};

// One message of a row of the session queue.
struct ZcaQueueMessage {
  std::string name;
  std::string text;
  std::string media_url;
  std::string media_kind;
  Time received_at;
};

// One row of the session queue: an open batch, or a conversation still
// being merged (no batch id, `merging`).
struct ZcaQueueBatch {
  std::string batch_id;
  std::string thread_id;
  std::string title;
  bool is_group = false;
  Time created_at;
  Time merge_until;  // always written; zero for open batches
  bool merging = false;
  int64_t sent = 0;
  std::vector<ZcaQueueMessage> messages;
};

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZaloZcaGroup>();
template <>
const RecordDesc& describe<zalo::ZaloZcaGroupList>();
template <>
const RecordDesc& describe<zalo::ZcaMember>();
template <>
const RecordDesc& describe<zalo::ZcaMemberList>();
template <>
const RecordDesc& describe<zalo::ZaloPendingMember>();
template <>
const RecordDesc& describe<zalo::ZaloPendingMembers>();
template <>
const RecordDesc& describe<zalo::ZaloPendingReviewRequest>();
template <>
const RecordDesc& describe<zalo::ZaloPendingReview>();
template <>
const RecordDesc& describe<zalo::ZcaMessage>();
template <>
const RecordDesc& describe<zalo::ZcaEvent>();
template <>
const RecordDesc& describe<zalo::ZcaSelfEvent>();
template <>
const RecordDesc& describe<zalo::ZcaGroupNameEvent>();
template <>
const RecordDesc& describe<zalo::ZcaGroupEntry>();
template <>
const RecordDesc& describe<zalo::ZcaGroupsReply>();
template <>
const RecordDesc& describe<zalo::ZcaMemberEntry>();
template <>
const RecordDesc& describe<zalo::ZcaMembersReply>();
template <>
const RecordDesc& describe<zalo::ZcaFriendsReply>();
template <>
const RecordDesc& describe<zalo::ZcaPendingMembersReply>();
template <>
const RecordDesc& describe<zalo::ZcaReviewReply>();
template <>
const RecordDesc& describe<zalo::ZcaUserInfoReply>();
template <>
const RecordDesc& describe<zalo::ZcaSentReply>();
template <>
const RecordDesc& describe<zalo::ZcaErrorReply>();
template <>
const RecordDesc& describe<zalo::ZcaRule>();
template <>
const RecordDesc& describe<zalo::ZcaQueueMessage>();
template <>
const RecordDesc& describe<zalo::ZcaQueueBatch>();

}  // namespace tv::ipc
