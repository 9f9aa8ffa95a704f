// An agent's answer to an open Zalo batch: the batch id is its only
// credential, carried as a bearer. The request, what an answer gives, and
// the steps of the reply path that other features own (the coordinator's
// gate and send lock, the hand-off guard and receipt, the moderation delete
// and the memory journal), each one optional.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ipc/codec.h"
#include "zalo/mentions.h"
#include "zalo/wire.h"

namespace tv::zalo {

struct ZcaTurn;

// Whether the Authorization header is exactly "Bearer " followed by the
// batch id, byte for byte (nothing trimmed), compared in constant time.
bool zcaReplyBearerValid(std::string_view authorization, std::string_view batch_id);

// The body of POST /zalo/zca/reply and of the session queue's action.
struct ZcaReplyRequest {
  std::string batch_id;
  std::string action;
  std::string message;
  std::vector<ZcaReplyMention> mentions;
  std::string icon;
  std::string msg_id;
  std::string reason;
};

// The body of the direct send routes; `thread_id` is a user id for a direct
// chat, a group id with `group`.
struct ZcaSendRequest {
  std::string thread_id;
  std::string message;
  bool group = false;
  std::vector<ZcaReplyMention> mentions;
};

// What one reply action did. On success `status` is 0 and at most one of
// `reacted`, `deleted` and (`sent` or `closed`) is set; on failure `err` is
// set and `status` is the HTTP status to answer with.
struct ZcaReplyResult {
  int64_t sent = 0;
  bool closed = false;
  std::string reacted;
  std::string deleted;
  int64_t ledger_id = 0;
  int status = 0;
  Error err;
};

// What the moderation delete gave: the deleted message's id and its entry
// in the deletion ledger, or the status and error to answer with.
struct ZcaDeleteOutcome {
  std::string deleted;
  int64_t ledger_id = 0;
  int status = 0;
  Error err;
};

inline constexpr std::string_view kZcaDeleteUnsupported = "chưa hỗ trợ xoá tin";

// The reply path's steps that belong to other features. Each may be left
// empty: the coordinator then allows every batch and locks nothing, no
// hand-off rides on a reply, a delete answers 503 "chưa hỗ trợ xoá tin" and
// nothing is queued for the memory journal.
struct ZcaReplyDoors {
  // Whether the batch's session may still answer these messages.
  std::function<bool(std::string_view sid, const std::vector<ZcaMessage>& msgs)> coordinator_allowed;
  // The coordinator's send lock for the batch: the step that frees it.
  std::function<Result<std::function<void()>>(const ZcaTurn& batch)> coordinator_lock;
  // The hand-off bundle to attach to this sentence, if any.
  std::function<Result<std::optional<nlohmann::json>>(const ZcaTurn& batch, std::string_view text)> prepare_handoff;
  // The hand-off's delivery receipt after a sent sentence.
  std::function<void(const ZcaTurn& batch, std::string_view text, std::string_view reply)> record_handoff;
  std::function<ZcaDeleteOutcome(const ZcaTurn& batch, std::string_view msg_id, std::string_view reason)>
      delete_message;
  // After a batch closed with "done".
  std::function<void(const ZcaTurn& batch)> enqueue_memory;
};

// `text` as a double-quoted JSON string.
std::string zcaQuoted(std::string_view text);

}  // namespace tv::zalo

namespace tv::ipc {
template <>
const RecordDesc& describe<zalo::ZcaReplyMention>();
template <>
const RecordDesc& describe<zalo::ZcaReplyRequest>();
template <>
const RecordDesc& describe<zalo::ZcaSendRequest>();
}  // namespace tv::ipc
