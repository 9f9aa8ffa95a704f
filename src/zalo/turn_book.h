// The turn book: the daemon's in-memory register of open Zalo batches and
// of one gate per agent session. A batch is open from `begin` until `end`;
// while it is in the book its id is the agent's reply capability, and its
// vision ticket and attachment handles can each be claimed once. Nothing
// survives a batch's end or a daemon restart (the store's open batches are
// settled at start).
//
// Locks: the book's lock (mu_) guards the open batches, the sequence, the
// gates and their counts, and every batch's vision claim; each batch's own
// lock guards its sent count, replies and attachment claims. The book's lock
// is taken first; nothing takes them the other way round. A gate's slot has
// a lock of its own, never held with the book's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "zalo/wire.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

// The places at one session's gate.
inline constexpr int kZcaGatePlaces = 20;

// "L" + 32 hex digits from 16 random bytes; without random bytes "L" + the
// first 16 bytes of SHA-256 over "<unix ns>:<seq>", in hex.
std::string newZcaTurnID(int64_t seq, const RandomSource& random = secureRandom);
// 32 hex digits from 16 random bytes; "" without random bytes.
std::string newZcaVisionTicket(const RandomSource& random = secureRandom);
// "A" + 32 hex digits from 16 random bytes; "" without random bytes.
std::string newZcaAttachmentHandle(const RandomSource& random = secureRandom);
// 24 hex digits from 12 random bytes; without them a memory batch id of the
// source "zca" (store::newMemBatchID("zca", 1)).
std::string newZcaMemoryFallback(const RandomSource& random = secureRandom);

// One open batch. Everything but the fields under `mu` is written by `begin`
// and, right after it and before anyone else sees the batch, by delivery
// (slot_id, account_id).
struct ZcaTurn {
  std::string id;  // the reply capability
  int64_t seq = 0;
  Time created_at;
  ZcaRule rule;  // rule.session is the target session
  std::vector<ZcaMessage> msgs;  // never empty
  std::string thread_id;
  bool is_group = false;
  std::string slot_id;
  std::string account_id;
  std::string memory_fallback;
  std::string vision_ticket;  // "" when no random bytes could be drawn
  std::vector<std::string> attachment_handles;  // one per message, "" for none

  // Closed once, by close(); delivery, a pump's cancellation and the pacing
  // pause wake on it.
  Event done;
  void close() { done.set(); }
  // The handle of message `index`, "" out of range.
  std::string attachmentHandle(size_t index) const;

  mutable std::mutex mu;  // guards sent, replies, attachment_claimed, finished
  int64_t sent = 0;
  bool finished = false;  // the close has begun (done, skip or a dropped batch)
  std::vector<std::string> replies;
  std::map<std::string, bool> attachment_claimed;

 private:
  friend class ZcaTurnBook;
  bool vision_claimed_ = false;  // under the book's lock
};

// What claiming an attachment handle gives: a copy of its message and the
// batch's conversation.
struct ZcaAttachmentClaim {
  ZcaMessage message;
  std::string account_id;
  std::string thread_id;
};

class ZcaTurnBook {
 public:
  ZcaTurnBook() = default;
  ZcaTurnBook(const ZcaTurnBook&) = delete;
  ZcaTurnBook& operator=(const ZcaTurnBook&) = delete;

  // Opens a batch of `messages` (at least one) formed by `rule`.
  std::shared_ptr<ZcaTurn> begin(std::vector<ZcaMessage> messages, const ZcaRule& rule);
  // The open batch with exactly this id.
  std::shared_ptr<ZcaTurn> get(std::string_view id) const;
  // Removes the batch; an unknown id is ignored.
  void end(std::string_view id);
  // Whether an open batch targets exactly this session id (no trimming).
  bool hasOpenForSession(std::string_view sid) const;
  // The open batches of a session (ids compared trimmed), oldest first.
  std::vector<ZcaQueueBatch> queueForSession(std::string_view sid) const;
  // One-time claims, for the session the batch targets only.
  std::shared_ptr<ZcaTurn> claimVision(std::string_view ticket, std::string_view sid);
  std::optional<ZcaAttachmentClaim> claimAttachment(std::string_view handle, std::string_view sid);

  // The gate: `admit` takes one of the session's 20 places (false when
  // none is free) and `discharge` gives it back; `enter` takes a place and
  // then the gate's one slot, waiting for it (false at once when no place
  // is free, or when `ctx` ends while it waits, the place given back);
  // `leave` gives back the slot (if held) and a place. Counts never go
  // below 0.
  bool admit(const std::string& sid);
  void discharge(const std::string& sid);
  bool enter(const std::string& sid, const Ctx& ctx = background());
  void leave(const std::string& sid);
  // Places taken at the session's gate.
  int queued(const std::string& sid) const;

  // Test seam: the random source of ids, tickets and handles.
  RandomSource random = secureRandom;

 private:
  struct SessionGate {
    int queued = 0;  // under the book's lock
    std::mutex slot_mu;  // guards token
    std::condition_variable slot_cv;
    bool token = false;
  };
  std::shared_ptr<SessionGate> gateLocked(const std::string& sid);

  mutable std::mutex mu_;  // guards open_, seq_, gates_ and every gate's queued
  std::map<std::string, std::shared_ptr<ZcaTurn>, std::less<>> open_;
  int64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<SessionGate>, std::less<>> gates_;
};

// Removes the batch from the book and closes it in the store (when there is
// one); a store failure is logged at WARN "zca: không đóng được lô trên đĩa"
// and the batch is gone from the book all the same. The batch's done signal
// is left as it is.
void endZcaTurn(ZcaTurnBook& book, store::Store* st, Logger& logger, const ZcaTurn& batch);

}  // namespace tv::zalo
