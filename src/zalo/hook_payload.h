// What a rule's Python hook is given on standard input: the batch (or the
// one incoming message), the rule, the names of its groups, and how to reach
// the daemon back; each phase's caller adds its own member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/codec.h"
#include "zalo/wire.h"

namespace tv::zalo {

struct ZcaHookMsg {
  std::string id;
  std::string nick;
  std::string zalo_uid;
  std::string text;
};

struct ZcaHookBatch {
  std::string thread_id;  // of the first message, as the next three
  bool is_group = false;
  std::string group;
  std::string nick;
  std::vector<std::string> msg_ids;
  std::string text;  // every message's text, one line feed between two
  std::vector<ZcaHookMsg> messages;
};

struct ZcaHookRule {
  std::string id;
  std::string account_slot;  // "default" for a blank one
  std::string session;
  std::vector<std::string> groups;
  bool all_dm = false;
  int64_t debounce_sec = 0;
};

struct ZcaHookTools {
  std::string send_url;
  std::string groups_url;
  std::string token_file;
};

// The incoming message of "on_message".
struct ZcaHookMsg2 {
  std::string id;
  std::string thread_id;
  bool is_group = false;
  std::string group;
  std::string nick;
  std::string zalo_uid;
  std::string text;
  std::string media_url;
  std::string media_kind;
  std::string media_title;
  std::string media_path;
  std::string media_type;
  int64_t media_size = 0;
  std::string media_error;
};

// What "on_sent" saw go out.
struct ZcaHookSent {
  std::string thread_id;
  bool is_group = false;
  std::string message;
};

struct ZcaHookPayload {
  std::string phase;
  ZcaHookBatch batch;
  ZcaHookRule rule;
  std::vector<ZaloZcaGroup> rule_groups;
  ZcaHookTools tools;
  std::string default_prompt;  // "before"
  std::string default_reply;   // "after"
  std::optional<ZcaHookMsg2> message;
  std::optional<ZcaHookSent> sent;
};

// The payload of a phase without its own member: the batch from `messages`
// (the first gives the conversation), the rule, its groups as the
// group-name cache knows them, and the send and group-list addresses of the
// rule's slot on this daemon's port (the send address carries the first
// message's receive time as source_at when it has one) with the token file.
ZcaHookPayload hookPayload(std::string_view phase, const std::vector<ZcaMessage>& messages, const ZcaRule& rule,
                           int port, std::string_view daemon_home);
// The incoming message as "on_message" gives it.
ZcaHookMsg2 zcaHookMessage(const ZcaMessage& m);

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZcaHookMsg>();
template <>
const RecordDesc& describe<zalo::ZcaHookBatch>();
template <>
const RecordDesc& describe<zalo::ZcaHookRule>();
template <>
const RecordDesc& describe<zalo::ZcaHookTools>();
template <>
const RecordDesc& describe<zalo::ZcaHookMsg2>();
template <>
const RecordDesc& describe<zalo::ZcaHookSent>();
template <>
const RecordDesc& describe<zalo::ZcaHookPayload>();

}  // namespace tv::ipc
