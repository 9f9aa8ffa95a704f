// The guard between the daemon's own Zalo accounts: a message that one slot
// sent and another slot receives is dropped, so two slots in one group never
// answer each other. A sibling's message is recognised by its id (every sent
// id is kept ten minutes with its slot, the outbox) or by its sender uid as
// the receiving slot sees it (pairs learned from id matches and from
// background global-id lookups, kept in the settings under
// "zalo.zca.sibling_uids.v1").
//
// Locks: the outbox's, the learned pairs', the resolver's and the log-once
// set's are each held alone; the learned pairs' lock is held across their
// one-time load and every write of their document.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "ipc/codec.h"
#include "zalo/runner.h"
#include "zalo/wire.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

inline constexpr std::string_view kZcaSiblingUIDsKey = "zalo.zca.sibling_uids.v1";
inline constexpr std::chrono::seconds kZcaOutboxLife{600};
inline constexpr std::chrono::hours kZcaSiblingNegativeLife{1};
inline constexpr std::ptrdiff_t kZcaSiblingLookups = 8;

// One learned pair of the stored document.
struct ZcaSiblingUIDEntry {
  std::string recv_slot;
  std::string from_uid;
  std::string send_slot;
};

struct ZcaSiblingUIDRegistry {
  int64_t version = 1;
  std::vector<ZcaSiblingUIDEntry> entries;
};

// What the guard reaches of the bridges.
struct ZcaSiblingDeps {
  store::Store* store = nullptr;
  std::shared_ptr<Logger> log;
  Ctx base_ctx;  // the lookups run under a child of it
  // The slot's runner ("default" included); none for an invalid slot.
  std::function<std::shared_ptr<ZcaRunner>(std::string_view slot)> runner_of;
  // The non-default slots that have a runner, in any order.
  std::function<std::vector<std::string>()> hub_slots;
  // The outbox's and the negative answers' clock; empty: the steady clock.
  std::function<Clock::time_point()> clock;
};

// A sibling's message: the slot that sent it and how it was recognised
// ("msg_id" or "uid"); no value for anybody else's.
struct ZcaSiblingVerdict {
  std::string slot;
  std::string rule;
};

class ZcaSiblingGuard {
 public:
  explicit ZcaSiblingGuard(ZcaSiblingDeps deps);
  // Ends the running lookups (stop()).
  ~ZcaSiblingGuard();
  ZcaSiblingGuard(const ZcaSiblingGuard&) = delete;
  ZcaSiblingGuard& operator=(const ZcaSiblingGuard&) = delete;

  // The outbox: a sent message id (trimmed; blank ignored) and its slot.
  void note(std::string_view msg_id, std::string_view slot);
  std::optional<std::string> senderOf(std::string_view msg_id);

  // Whether the message (received on its slot) is another slot's; a match by
  // id teaches the pair (receiving slot, sender uid).
  std::optional<ZcaSiblingVerdict> siblingVerdictFor(const ZcaMessage& m);
  // The drop's log line: WARN the first time for (slot, sibling slot,
  // thread), INFO after.
  void logSiblingDecision(const ZcaSiblingVerdict& v, const ZcaMessage& m);
  // Starts a background global-id lookup for a sender not yet recognised,
  // unless one runs for it, a recent lookup found no slot, or 8 run already.
  void maybeResolveZcaSiblingIdentity(const ZcaMessage& m);
  // The slot other than `leave_out` whose logged-in account has that global id.
  std::optional<std::string> zcaSlotForGlobalID(std::string_view global_id, std::string_view leave_out);
  // Forgets every "no slot" answer (any granted login).
  void clearZcaSiblingNegativeCache();
  // The lookups running now.
  std::size_t lookupsInFlight();

  // The learned pairs.
  void learnZcaSiblingUID(std::string_view recv_slot, std::string_view from_uid, std::string_view send_slot);
  std::optional<std::string> zcaSiblingSenderFor(std::string_view recv_slot, std::string_view from_uid);
  // The slot logged into another account: the pairs naming it as sender go.
  void invalidateZcaSiblingUIDsFor(std::string_view slot);
  // The slot was deleted: the pairs naming it on either side go.
  void purgeZcaSiblingUIDsForDeletedSlot(std::string_view slot);

  // Cancels and joins the lookups.
  void stop();

 private:
  Clock::time_point now() const;
  void resolveZcaSiblingIdentity(const std::string& recv_slot, const std::string& uid, const std::string& key);
  void ensureLoadedLocked();
  ZcaSiblingUIDRegistry snapshotLocked() const;
  Error persistZcaSiblingUIDsLocked();
  // Removes the pairs `drop` picks; true when any went.
  bool removePairsLocked(const std::function<bool(const std::string& recv, const std::string& send)>& drop);

  ZcaSiblingDeps deps_;
  std::shared_ptr<Logger> log_;

  struct OutboxEntry {
    std::string slot;
    Clock::time_point at;
  };
  std::mutex outbox_mu_;  // guards outbox_
  std::map<std::string, OutboxEntry, std::less<>> outbox_;

  std::mutex uids_mu_;  // guards uids_, loaded_ and the stored document's writes
  std::map<std::string, std::string, std::less<>> uids_;  // recv slot NUL uid -> send slot
  bool loaded_ = false;

  std::mutex resolver_mu_;  // guards in_flight_, negative_
  std::set<std::string, std::less<>> in_flight_;
  std::map<std::string, Clock::time_point, std::less<>> negative_;
  std::counting_semaphore<kZcaSiblingLookups> tokens_{kZcaSiblingLookups};

  std::mutex warn_mu_;  // guards warned_
  std::set<std::string, std::less<>> warned_;

  Tasks tasks_;  // the lookups
};

}  // namespace tv::zalo

namespace tv::ipc {
template <>
const RecordDesc& describe<zalo::ZcaSiblingUIDEntry>();
template <>
const RecordDesc& describe<zalo::ZcaSiblingUIDRegistry>();
}  // namespace tv::ipc
