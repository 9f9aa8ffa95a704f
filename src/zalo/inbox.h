// The road of an incoming Zalo message before routing: the per-conversation
// ingress queues (the messages of one conversation reach the routing step one
// at a time, in arrival order; different conversations run in parallel), and
// the durable inbox over store::ZaloInbox: admission with the in-flight set,
// settling and releasing of rows, their media columns, the replay of an
// account's pending rows at login and the pending sweep with its per-run
// try counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "zalo/runner.h"
#include "zalo/takeover.h"
#include "zalo/turn_book.h"
#include "zalo/wire.h"

namespace tv::store {
class Store;
struct ZaloInboxMessage;
}

namespace tv::zalo {

// One message handed to the next step of its road.
using ZcaDeliver = std::function<void(ZcaMessage m)>;

// Keys joined with NUL bytes: the conversation (slot, "default" when blank;
// account; thread), the message (conversation key, message id) and the
// sweep's retry key (account, message id).
std::string zcaThreadKey(const ZcaMessage& m);
std::string zcaMessageKey(const ZcaMessage& m);
std::string zcaRetryKey(std::string_view account_id, std::string_view msg_id);

// The inbox row of a message: its ids, sender, names, text and media.
store::ZaloInboxMessage zcaInboxRow(const ZcaMessage& m);

// One drain task per conversation with queued messages, on `tasks`.
class ZcaIngressDispatcher {
 public:
  explicit ZcaIngressDispatcher(Tasks& tasks) : tasks_(tasks) {}
  // Queues a copy of `m` behind its conversation's earlier messages; starts
  // the drain task when the conversation had none queued. Never blocks on
  // delivery. A queue keeps the step it was created with.
  void enqueue(ZcaDeliver deliver, ZcaMessage m);

 private:
  struct Queue {
    std::vector<ZcaMessage> messages;  // front first
    ZcaDeliver deliver;
  };
  void drain(const std::string& key);

  Tasks& tasks_;
  std::mutex mu_;  // guards queues_
  std::map<std::string, Queue> queues_;
};

// How often the sweep re-enqueued each pending message in this run.
class ZcaPendingRetry {
 public:
  // Grants (and counts) a try while fewer than `limit` were granted.
  bool charge(const std::string& key, int64_t limit);
  // Drops the counters of `account`'s messages not in `keep`.
  void forget(std::string_view account, const std::set<std::string>& keep);
  int64_t count(std::string_view account, std::string_view msg_id);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> tries_;
};

// Sweep tries per message and daemon run.
inline constexpr int64_t kZcaPendingTries = 5;
// The pending sweep's period; its first run is one period after start.
inline constexpr std::chrono::milliseconds kZcaPendingSweepPeriod = std::chrono::seconds(60);
// Rows read per account by a replay.
inline constexpr int64_t kZcaPendingReadLimit = 1000;

struct ZcaInboxDeps {
  store::Store* store = nullptr;  // none: messages pass unrecorded
  std::shared_ptr<Logger> log;
  Tasks* tasks = nullptr;  // the drain tasks
  // The routing step every replay enqueues with.
  ZcaDeliver route;
  // The runner of a slot ("default" included); none for an unknown slot.
  std::function<std::shared_ptr<ZcaRunner>(std::string_view slot)> runner_of;
  // The slots of the account hub besides "default".
  std::function<std::vector<std::string>()> hub_slots;
  // An Inbox change of one conversation; may be empty.
  std::function<void(std::string_view account_id, std::string_view thread_id, bool is_group)> publish;
  // The stored rules in stored order; empty: none.
  std::function<std::vector<ZcaRule>()> rules;
  // The media download of a message for the session of `rule`; may be empty.
  std::function<void(ZcaMessage& m, const ZcaRule& rule)> prepare_media;
};

class ZcaInbox {
 public:
  explicit ZcaInbox(ZcaInboxDeps deps);

  ZcaIngressDispatcher& ingress() { return ingress_; }
  // Queues `m` for the routing step.
  void enqueue(ZcaMessage m);

  // True: route the message on. False: already settled ("done" or "human",
  // logged) or already in flight in this process.
  bool admit(const ZcaMessage& m);
  // Copies the media fields into the message's row.
  void cacheMedia(const ZcaMessage& m);
  // The media step of a history message for the first rule covering its
  // conversation, then cacheMedia; nothing when no rule covers it.
  void cacheHistoricalMedia(ZcaMessage m);
  // Settles the rows to `state` and forgets their in-flight marks; a group
  // whose write failed stays marked, so that no replay answers it twice.
  void completeAs(const std::vector<ZcaMessage>& msgs, std::string_view state);
  // Forgets the in-flight marks; the rows stay as they are.
  void release(const std::vector<ZcaMessage>& msgs);
  // A batch that ended unclosed: released when nothing was sent, else "done".
  void settleFailedTurn(const ZcaTurn& turn);
  // The settle callbacks of the takeover hold.
  ZaloInboxSettlement settlement();

  // Replays every pending row of `account` through the ingress.
  void recover(const std::string& slot, const std::string& account);
  // One sweep over "default" and the hub's slots with a logged-in bridge.
  void sweep();
  // The charged pending rows of `account`, rebuilt as replayed messages.
  std::vector<ZcaMessage> pendingToRetry(const std::string& slot, const std::string& account);
  // Sweeps every `period` (the first after one period) until `ctx` ends.
  void watch(const Ctx& ctx, std::chrono::milliseconds period);
  ZcaPendingRetry& retries() { return retries_; }

 private:
  void publish(std::string_view account, std::string_view thread, bool is_group) const;

  ZcaInboxDeps deps_;
  std::shared_ptr<Logger> log_;
  ZcaIngressDispatcher ingress_;
  ZcaPendingRetry retries_;
  std::mutex active_mu_;
  std::set<std::string> active_;  // message keys in flight
};

}  // namespace tv::zalo
