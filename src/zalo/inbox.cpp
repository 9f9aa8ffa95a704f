/*
 * Takes Zalo messages from arrival to a final state, with a stored row per message so that
 * unfinished ones can be picked up again. enqueue puts a message on its conversation's queue,
 * which one task drains in order into the routing callback; admit records it and refuses
 * duplicates; completeAs or release ends its time in work. recover and sweep rebuild messages from
 * pending rows and send them through the same queue. The active set, the retry counts and the
 * queues each have their own mutex.
 */
#include "zalo/inbox.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "store/store.h"
#include "store/zalo_inbox.h"
#include "zalo/groups.h"

namespace tv::zalo {

namespace {

// Separates the parts of a key, so that "a" with "bc" and "ab" with "c" stay different keys.
constexpr char kNul = '\0';

std::string slotOf(const ZcaMessage& m) { return m.slot_id.empty() ? std::string("default") : m.slot_id; }

// Without both ids a message can be neither stored as a row nor marked active, so the bookkeeping
// below skips it.
bool keyed(const ZcaMessage& m) { return !m.account_id.empty() && !m.msg_id.empty(); }

// A pending row as the message routing sees again. The media kind and title
// come back with it, so a link card stays a card and the row keeps them; the
// path, type and size are derived again by routing.
ZcaMessage rebuiltFromRow(const std::string& slot, const store::ZaloInboxMessage& row) {
  ZcaMessage m;
  m.msg_id = row.msg_id;
  m.cli_msg_id = row.cli_msg_id;
  m.from_uid = row.from_uid;
  m.is_group = row.is_group;
  m.thread_id = row.thread_id;
  m.d_name = row.d_name;
  m.group_name = row.group_name;
  m.text = row.text;
  m.media_url = row.media_url;
  m.media_kind = row.media_kind;
  m.media_title = row.media_title;
  m.slot_id = slot;
  m.account_id = row.account_id;
  // The row's creation time stands in for the receive time, so a message taken up again keeps its
  // age instead of looking new.
  m.received_at = row.created_at;
  m.replayed = true;
  return m;
}

// One conversation's share of a mixed list; ids and messages run in parallel.
struct InboxGroup {
  std::string account_id;
  std::string thread_id;
  std::vector<std::string> ids;
  std::vector<ZcaMessage> messages;
};

// The store changes state per conversation, so a list is split by slot, account and thread first.
// Order within a conversation is kept.
std::map<std::string, InboxGroup> groupZcaInboxMessages(const std::vector<ZcaMessage>& msgs) {
  std::map<std::string, InboxGroup> groups;
  for (const ZcaMessage& m : msgs) {
    if (!keyed(m)) continue;
    InboxGroup& g = groups[zcaThreadKey(m)];
    g.account_id = m.account_id;
    g.thread_id = m.thread_id;
    g.ids.push_back(m.msg_id);
    g.messages.push_back(m);
  }
  return groups;
}

}  // namespace

// A blank slot and "default" give the same key, so both share one queue.
std::string zcaThreadKey(const ZcaMessage& m) {
  std::string k = slotOf(m);
  k += kNul;
  k += m.account_id;
  k += kNul;
  k += m.thread_id;
  return k;
}

// Leaves out the cached path, type and size, which cacheMedia writes once the file has been
// prepared.
store::ZaloInboxMessage zcaInboxRow(const ZcaMessage& m) {
  store::ZaloInboxMessage row;
  row.account_id = m.account_id;
  row.thread_id = m.thread_id;
  row.msg_id = m.msg_id;
  row.cli_msg_id = m.cli_msg_id;
  row.from_uid = m.from_uid;
  row.is_group = m.is_group;
  row.d_name = m.d_name;
  row.group_name = m.group_name;
  // A name Zalo gave while the message waited in the queue.
  if (m.is_group && trimSpace(row.group_name).empty() && !m.thread_id.empty()) {
    std::vector<ZaloZcaGroup> known = lookupZcaGroupNamesFor(m.slot_id, {m.thread_id});
    if (!known.empty()) row.group_name = known.front().name;
  }
  row.text = m.text;
  row.media_url = m.media_url;
  row.media_kind = m.media_kind;
  row.media_title = m.media_title;
  return row;
}

std::string zcaMessageKey(const ZcaMessage& m) {
  std::string k = zcaThreadKey(m);
  k += kNul;
  k += m.msg_id;
  return k;
}

// Holds neither slot nor thread, and begins with the account so that forget can select one
// account's counts by prefix.
std::string zcaRetryKey(std::string_view account_id, std::string_view msg_id) {
  std::string k(account_id);
  k += kNul;
  k += msg_id;
  return k;
}

// The first message of a conversation creates the queue and starts its task; later ones only
// append, and the deliver callback given with them is dropped in favour of the first.
void ZcaIngressDispatcher::enqueue(ZcaDeliver deliver, ZcaMessage m) {
  std::string key = zcaThreadKey(m);
  {
    // An entry in queues_ means a drain is running or about to start. The lock is released before
    // the task is started, since drain takes the same mutex.
    std::lock_guard<std::mutex> lk(mu_);
    auto it = queues_.find(key);
    if (it != queues_.end()) {
      it->second.messages.push_back(std::move(m));
      return;
    }
    Queue q;
    q.messages.push_back(std::move(m));
    q.deliver = std::move(deliver);
    queues_.emplace(key, std::move(q));
  }
  Error e = tasks_.run("zca ingress", [this, key](const Ctx&) { drain(key); });
  if (!e.ok()) {
    // Stopping: nothing drains any more; the rows stay for the next daemon.
    std::lock_guard<std::mutex> lk(mu_);
    queues_.erase(key);
  }
}

// Delivers one message at a time, which keeps a conversation in order while other conversations
// proceed in their own tasks.
void ZcaIngressDispatcher::drain(const std::string& key) {
  for (;;) {
    ZcaMessage m;
    ZcaDeliver deliver;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = queues_.find(key);
      if (it == queues_.end()) return;
      // Finding the queue empty and erasing it happen under one lock. An enqueue therefore either
      // appends before this check or finds no entry and starts a new task, and no message is left
      // without a drain.
      if (it->second.messages.empty() || tasks_.ctx()->done()) {
        queues_.erase(it);
        return;
      }
      m = std::move(it->second.messages.front());
      it->second.messages.erase(it->second.messages.begin());
      deliver = it->second.deliver;
    }
    // Called without the lock, so a slow delivery does not hold up enqueue for this or other
    // conversations.
    if (deliver) deliver(std::move(m));
  }
}

// Counts a try only when it is granted. With a limit of 3, calls one to three return true and the
// fourth returns false, leaving the count at 3.
bool ZcaPendingRetry::charge(const std::string& key, int64_t limit) {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t& n = tries_[key];
  if (n >= limit) return false;
  ++n;
  return true;
}

// Drops the counts of messages that are no longer pending, so the map does not grow for ever. The
// NUL in the prefix keeps account "12" from matching keys of "123".
void ZcaPendingRetry::forget(std::string_view account, const std::set<std::string>& keep) {
  std::string prefix(account);
  prefix += kNul;
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = tries_.begin(); it != tries_.end();) {
    if (it->first.starts_with(prefix) && !keep.contains(it->first))
      it = tries_.erase(it);
    else
      ++it;
  }
}

int64_t ZcaPendingRetry::count(std::string_view account, std::string_view msg_id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tries_.find(zcaRetryKey(account, msg_id));
  return it == tries_.end() ? 0 : it->second;
}

// deps_.tasks must be set, as it is dereferenced here, and the task group has to outlive the
// inbox.
ZcaInbox::ZcaInbox(ZcaInboxDeps deps)
    : deps_(std::move(deps)), log_(deps_.log ? deps_.log : Logger::discard()), ingress_(*deps_.tasks) {}

void ZcaInbox::enqueue(ZcaMessage m) { ingress_.enqueue(deps_.route, std::move(m)); }

void ZcaInbox::publish(std::string_view account, std::string_view thread, bool is_group) const {
  if (deps_.publish) deps_.publish(account, thread, is_group);
}

// True means the message should be handled now. A message without ids, or an inbox without a
// store, passes unchecked, because there is nothing to compare it with.
bool ZcaInbox::admit(const ZcaMessage& m) {
  if (!deps_.store || trimmed(m.account_id).empty() || trimmed(m.msg_id).empty()) return true;
  store::ZaloInboxMessage row = zcaInboxRow(m);
  auto put = store::ZaloInbox(*deps_.store).EnqueueZaloInboxMessage(std::move(row));
  if (!put) {
    log_->warn("zca inbox: không ghi được dấu nhận, vẫn chuyển tin",
               {kv("account", m.account_id), kv("thread", m.thread_id), kv("msg", m.msg_id), kv("err", put.error())});
    // A storage error does not lose the message: it goes on without an active mark, so a second
    // copy would not be recognised.
    return true;
  }
  if (put->finished) {
    log_->info("zca inbox: bỏ tin đã hoàn tất", {kv("account", m.account_id), kv("thread", m.thread_id), kv("msg", m.msg_id)});
    return false;
  }
  if (put->inserted) publish(m.account_id, m.thread_id, m.is_group);
  std::lock_guard<std::mutex> lk(active_mu_);
  // insert reports false when the message is already in work, for instance when a sweep reads its
  // row while the first copy is still being answered. The mark stays until completeAs or release.
  return active_.insert(zcaMessageKey(m)).second;
}

void ZcaInbox::cacheMedia(const ZcaMessage& m) {
  if (!deps_.store || m.account_id.empty() || m.msg_id.empty()) return;
  if (!zcaCarriesMedia(m)) return;
  store::ZaloInboxMedia media{m.media_url, m.media_kind, m.media_title, m.media_path, m.media_type, m.media_size};
  Error e = store::ZaloInbox(*deps_.store).UpdateZaloInboxMessageMedia(m.account_id, m.thread_id, m.msg_id, media);
  if (!e.ok()) {
    log_->warn("zca inbox: không cập nhật cache media",
               {kv("account", m.account_id), kv("thread", m.thread_id), kv("msg", m.msg_id), kv("err", e)});
    return;
  }
  publish(m.account_id, m.thread_id, m.is_group);
}

// Works on its own copy, which prepare_media gets before cacheMedia stores the result. The first
// rule covering the conversation is used and the rest are not tried: a group must be listed by its
// thread id, a direct chat needs all_dm.
void ZcaInbox::cacheHistoricalMedia(ZcaMessage m) {
  if (trimmed(m.media_url).empty() || !deps_.rules || !deps_.prepare_media) return;
  const std::string slot = slotOf(m);
  for (const ZcaRule& r : deps_.rules()) {
    if (r.account_slot != slot) continue;
    bool covers = m.is_group ? std::find(r.groups.begin(), r.groups.end(), m.thread_id) != r.groups.end() : r.all_dm;
    if (!covers) continue;
    deps_.prepare_media(m, r);
    cacheMedia(m);
    return;
  }
}

void ZcaInbox::completeAs(const std::vector<ZcaMessage>& msgs, std::string_view state) {
  for (auto& [key, g] : groupZcaInboxMessages(msgs)) {
    if (deps_.store) {
      Error e = store::ZaloInbox(*deps_.store).MarkZaloInboxMessagesState(g.account_id, g.thread_id, g.ids, state);
      if (!e.ok()) {
        log_->warn("zca inbox: không chốt được tin", {kv("account", g.account_id), kv("thread", g.thread_id), kv("err", e)});
        // The active marks of this conversation stay, so admit keeps refusing its messages; the
        // other conversations are still settled.
        continue;
      }
    }
    std::lock_guard<std::mutex> lk(active_mu_);
    for (const ZcaMessage& m : g.messages) active_.erase(zcaMessageKey(m));
  }
}

// Leaves the rows untouched and only clears the marks, so a message still pending can be admitted
// again.
void ZcaInbox::release(const std::vector<ZcaMessage>& msgs) {
  std::lock_guard<std::mutex> lk(active_mu_);
  for (const ZcaMessage& m : msgs)
    if (keyed(m)) active_.erase(zcaMessageKey(m));
}

// Decides by what the customer has already seen. With nothing sent the turn can be repeated; after
// even one sent reply the messages are closed as done, because another try could send that reply
// twice.
void ZcaInbox::settleFailedTurn(const ZcaTurn& turn) {
  int64_t sent = 0;
  {
    std::lock_guard<std::mutex> lk(turn.mu);
    sent = turn.sent;
  }
  if (sent <= 0)
    release(turn.msgs);
  else
    completeAs(turn.msgs, store::kZaloInboxDone);
}

// The callbacks capture this inbox, so they must not be called after it is destroyed.
ZaloInboxSettlement ZcaInbox::settlement() {
  ZaloInboxSettlement s;
  s.complete = [this](const std::vector<ZcaMessage>& msgs, std::string_view state) { completeAs(msgs, state); };
  s.release = [this](const std::vector<ZcaMessage>& msgs) { release(msgs); };
  return s;
}

// Queues an account's pending rows without charging a try, unlike pendingToRetry.
void ZcaInbox::recover(const std::string& slot, const std::string& account) {
  if (!deps_.store || trimmed(account).empty()) return;
  auto rows = store::ZaloInbox(*deps_.store).PendingZaloInboxMessages(account, kZcaPendingReadLimit);
  if (!rows) {
    log_->warn("zca inbox: không đọc được hàng chờ", {kv("account", account), kv("err", rows.error())});
    return;
  }
  for (const store::ZaloInboxMessage& row : *rows) enqueue(rebuiltFromRow(slot, row));
}

std::vector<ZcaMessage> ZcaInbox::pendingToRetry(const std::string& slot, const std::string& account) {
  std::vector<ZcaMessage> out;
  if (!deps_.store || trimmed(account).empty()) return out;
  auto rows = store::ZaloInbox(*deps_.store).PendingZaloInboxMessages(account, kZcaPendingReadLimit);
  if (!rows) {
    log_->warn("zca: không đọc được hàng chờ để thử lại", {kv("account", account), kv("err", rows.error())});
    return out;
  }
  std::set<std::string> keep;
  for (const store::ZaloInboxMessage& row : *rows) {
    std::string key = zcaRetryKey(row.account_id, row.msg_id);
    // Remembered even when the tries are used up; otherwise forget would erase the count and the
    // next sweep would start over from zero.
    keep.insert(key);
    if (retries_.charge(key, kZcaPendingTries)) out.push_back(rebuiltFromRow(slot, row));
  }
  retries_.forget(account, keep);
  return out;
}

// Counts pending rows first, so an idle inbox costs one query and no walk through the slots.
void ZcaInbox::sweep() {
  if (!deps_.store) return;
  auto pending = store::ZaloInbox(*deps_.store).CountZaloInboxByState(store::kZaloInboxPending);
  if (!pending) {
    log_->warn("zca: không đếm được hàng chờ", {kv("err", pending.error())});
    return;
  }
  if (*pending == 0) return;
  // The default slot is added by hand and skipped in the hub's list, so its rows are not queued
  // twice.
  std::vector<std::string> slots{"default"};
  if (deps_.hub_slots)
    for (std::string& s : deps_.hub_slots())
      if (s != "default") slots.push_back(std::move(s));
  for (const std::string& slot : slots) {
    std::shared_ptr<ZcaRunner> runner = deps_.runner_of ? deps_.runner_of(slot) : nullptr;
    if (!runner) continue;
    std::string account = trimmed(runner->snapshot().account_id);
    // Rows are looked up by account, so a slot whose runner reports none has nothing to retry yet.
    if (account.empty()) continue;
    std::vector<ZcaMessage> msgs = pendingToRetry(slot, account);
    if (msgs.empty()) continue;
    log_->info("zca: thử lại tin còn trong hàng chờ",
               {kv("slot", slot), kv("account", account), kv("tin", static_cast<int64_t>(msgs.size()))});
    for (ZcaMessage& m : msgs) enqueue(std::move(m));
  }
}

void ZcaInbox::watch(const Ctx& ctx, std::chrono::milliseconds period) {
  while (!ctx->waitFor(period)) sweep();
}

}  // namespace tv::zalo
