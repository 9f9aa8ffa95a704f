/*
 * Detects messages that one of the daemon's own Zalo slots sent and another slot received, so that
 * the slots do not answer each other in a loop. note records outgoing message ids, and
 * siblingVerdictFor checks an incoming message against them and then against learned uid pairs.
 * When neither settles it, maybeResolveZcaSiblingIdentity can look the sender up in the background
 * and teach the guard a new pair. Outbox, pairs, lookup state and warnings each have their own
 * mutex; the pairs are also saved in the store.
 */
#include "zalo/sibling.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/settings.h"
#include "store/store.h"
#include "zalo/accounts.h"

namespace tv::ipc {

// These names are the format of the registry kept in the settings store, so renaming one would
// stop pairs saved earlier from being read back.
template <>
const RecordDesc& describe<zalo::ZcaSiblingUIDEntry>() {
  using R = zalo::ZcaSiblingUIDEntry;
  static const RecordDesc d("zcaSiblingUIDEntry", {field<&R::recv_slot>("recv_slot"),
                                                   field<&R::from_uid>("from_uid"),
                                                   field<&R::send_slot>("send_slot")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaSiblingUIDRegistry>() {
  using R = zalo::ZcaSiblingUIDRegistry;
  static const RecordDesc d("zcaSiblingUIDRegistry",
                            {field<&R::version>("version"), list<&R::entries>("entries")});
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

namespace {

constexpr auto kSiblingUserInfoWait = std::chrono::seconds(15);

// Receiving slot, NUL, sender uid (trimmed); "" when either is blank.
std::string siblingKey(std::string_view recv_slot, std::string_view uid) {
  std::string u = trimmed(uid);
  if (recv_slot.empty() || u.empty()) return "";
  std::string key(recv_slot);
  // The character is appended on its own because the string literal "\0" would add nothing.
  // snapshotLocked and recvSlotOf cut at the first NUL, so a slot id must not contain one.
  key += '\0';
  key += u;
  return key;
}

std::string recvSlotOf(const std::string& key) { return key.substr(0, key.find('\0')); }

// The receiving slot of a message; the router's "default" when empty.
std::string slotOfMessage(const ZcaMessage& m) { return m.slot_id.empty() ? std::string(kDefaultZcaSlot) : m.slot_id; }

}  // namespace

// Members are initialised in the order of their declaration, so deps_ has to be declared before
// log_ and tasks_, which read from it. Without a logger or base context, a discarding logger and
// the background context are used.
ZcaSiblingGuard::ZcaSiblingGuard(ZcaSiblingDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.log ? deps_.log : Logger::discard()),
      tasks_(deps_.base_ctx ? deps_.base_ctx : background()) {}

// Lookup tasks use this object, so they are stopped before its maps and mutexes are destroyed.
ZcaSiblingGuard::~ZcaSiblingGuard() { stop(); }

void ZcaSiblingGuard::stop() { tasks_.stop(); }

Clock::time_point ZcaSiblingGuard::now() const { return deps_.clock ? deps_.clock() : Clock::now(); }

void ZcaSiblingGuard::note(std::string_view msg_id, std::string_view slot) {
  std::string id = trimmed(msg_id);
  if (id.empty()) return;
  const Clock::time_point t = now();
  std::lock_guard<std::mutex> g(outbox_mu_);
  // Each note also drops the expired entries, which keeps the outbox to ids sent within
  // kZcaOutboxLife without a separate timer.
  std::erase_if(outbox_, [&](const auto& e) { return t - e.second.at > kZcaOutboxLife; });
  outbox_[id] = OutboxEntry{std::string(slot), t};
}

std::optional<std::string> ZcaSiblingGuard::senderOf(std::string_view msg_id) {
  std::string id = trimmed(msg_id);
  if (id.empty()) return std::nullopt;
  const Clock::time_point t = now();
  std::lock_guard<std::mutex> g(outbox_mu_);
  auto it = outbox_.find(id);
  if (it == outbox_.end()) return std::nullopt;
  // An entry can expire with no later note to sweep it, so its age is checked here as well.
  if (t - it->second.at > kZcaOutboxLife) {
    outbox_.erase(it);
    return std::nullopt;
  }
  return it->second.slot;
}

// A message id is the direct proof and is tried first. If slot A sent id 77 and slot B receives it
// from uid 9, the verdict is A by "msg_id", and B with uid 9 is learned as A. A later message from
// uid 9 on B is then caught by "uid" even when its id is not in the outbox. A sender equal to the
// receiving slot is no sibling and gives no verdict.
std::optional<ZcaSiblingVerdict> ZcaSiblingGuard::siblingVerdictFor(const ZcaMessage& m) {
  const std::string recv = slotOfMessage(m);
  if (auto sender = senderOf(m.msg_id); sender && *sender != recv) {
    learnZcaSiblingUID(recv, m.from_uid, *sender);
    return ZcaSiblingVerdict{*sender, "msg_id"};
  }
  if (auto sender = zcaSiblingSenderFor(recv, m.from_uid); sender && *sender != recv)
    return ZcaSiblingVerdict{*sender, "uid"};
  return std::nullopt;
}

// The first drop for a given receiving slot, sibling slot and thread is logged as a warning,
// repeats as info, so a busy thread does not flood the log with warnings.
void ZcaSiblingGuard::logSiblingDecision(const ZcaSiblingVerdict& v, const ZcaMessage& m) {
  std::string key = slotOfMessage(m);
  key += '\0';
  key += v.slot;
  key += '\0';
  key += m.thread_id;
  bool first;
  {
    std::lock_guard<std::mutex> g(warn_mu_);
    first = warned_.insert(std::move(key)).second;
  }
  std::vector<LogAttr> attrs{kv("slot", slotOfMessage(m)), kv("sibling_slot", v.slot), kv("thread", m.thread_id),
                             kv("from_uid", m.from_uid), kv("rule", v.rule), kv("msg", m.msg_id)};
  constexpr std::string_view text = "zca: bỏ tin vì đây là câu chính daemon đã gửi, tránh vòng lặp anh em";
  log_->log(first ? LogLevel::Warn : LogLevel::Info, text, attrs);
}

// Starts at most one lookup per receiving slot and uid. From the insert into in_flight_ on, the
// lookup owns a key and a token, and both must be given back exactly once: by
// resolveZcaSiblingIdentity at its end, or here if the task does not start.
void ZcaSiblingGuard::maybeResolveZcaSiblingIdentity(const ZcaMessage& m) {
  std::string uid = trimmed(m.from_uid);
  std::string slot = slotOfMessage(m);
  std::string key = siblingKey(slot, uid);
  if (key.empty()) return;
  {
    std::lock_guard<std::mutex> g(resolver_mu_);
    if (auto it = negative_.find(key); it != negative_.end() && it->second > now()) return;
    if (in_flight_.contains(key)) return;
    if (!tokens_.try_acquire()) return;  // skipped, not queued
    in_flight_.insert(key);
  }
  // run is called with resolver_mu_ released, because the task takes that mutex itself when it
  // finishes.
  Error e = tasks_.run("zca sibling lookup", [this, slot, uid, key](const Ctx&) {
    resolveZcaSiblingIdentity(slot, uid, key);
  });
  if (!e.ok()) {
    std::lock_guard<std::mutex> g(resolver_mu_);
    in_flight_.erase(key);
    tokens_.release();
  }
}

void ZcaSiblingGuard::resolveZcaSiblingIdentity(const std::string& recv_slot, const std::string& uid,
                                               const std::string& key) {
  bool no_slot = false;
  // The lookup sits in a lambda so that its early returns still reach the cleanup below.
  [&] {
    std::shared_ptr<ZcaRunner> runner = deps_.runner_of ? deps_.runner_of(recv_slot) : nullptr;
    if (!runner) return;
    auto raw = runner->ask("userinfo", nlohmann::json{{"uid", uid}}, kSiblingUserInfoWait);
    if (!raw) return;
    auto ev = ipc::decode<ZcaEvent>(*raw);
    if (!ev || ev->t != "userinfo") return;
    std::string gid = trimmed(ev->global_id);
    if (gid.empty()) return;
    if (auto slot = zcaSlotForGlobalID(gid, recv_slot)) {
      learnZcaSiblingUID(recv_slot, uid, *slot);
      return;
    }
    // Only a full answer that matches no other slot is remembered as negative. A missing runner, a
    // failed ask or an empty global id leaves no mark, so a later message may try again.
    no_slot = true;
  }();
  std::lock_guard<std::mutex> g(resolver_mu_);
  if (no_slot) negative_[key] = now() + kZcaSiblingNegativeLife;
  in_flight_.erase(key);
  tokens_.release();
}

// Compares the global id with that of each running slot. leave_out is the receiving slot, which
// cannot be its own sibling. The default slot is added by hand; a repeat of it from hub_slots only
// costs a second check.
std::optional<std::string> ZcaSiblingGuard::zcaSlotForGlobalID(std::string_view global_id,
                                                               std::string_view leave_out) {
  std::string gid = trimmed(global_id);
  if (gid.empty() || !deps_.runner_of) return std::nullopt;
  std::vector<std::string> candidates{std::string(kDefaultZcaSlot)};
  if (deps_.hub_slots)
    for (std::string& s : deps_.hub_slots()) candidates.push_back(std::move(s));
  for (const std::string& slot : candidates) {
    if (slot == leave_out) continue;
    std::shared_ptr<ZcaRunner> r = deps_.runner_of(slot);
    if (r && r->snapshot().global_id == gid) return slot;
  }
  return std::nullopt;
}

// Lets uids that matched no slot be asked about again before their time is up, which matters once
// another account has signed in.
void ZcaSiblingGuard::clearZcaSiblingNegativeCache() {
  std::lock_guard<std::mutex> g(resolver_mu_);
  negative_.clear();
}

std::size_t ZcaSiblingGuard::lookupsInFlight() {
  std::lock_guard<std::mutex> g(resolver_mu_);
  return in_flight_.size();
}

// The caller holds uids_mu_. Loading waits for the first use of the pairs, and without a store
// they live in memory only.
void ZcaSiblingGuard::ensureLoadedLocked() {
  if (loaded_) return;
  loaded_ = true;  // a failed load is not tried again
  if (!deps_.store) return;
  auto value = store::Settings(*deps_.store).Setting(kZcaSiblingUIDsKey, "");
  if (!value) {
    log_->warn("zca: không đọc được ánh xạ uid anh em đã học, coi như chưa học gì", {kv("err", value.error())});
    return;
  }
  if (trimSpace(*value).empty()) return;
  auto doc = ipc::decode<ZcaSiblingUIDRegistry>(*value);
  if (!doc) {
    log_->warn("zca: ánh xạ uid anh em đã học hỏng, coi như chưa học gì", {kv("err", doc.error())});
    return;
  }
  for (const ZcaSiblingUIDEntry& e : doc->entries) {
    std::string send = trimmed(e.send_slot);
    std::string key = siblingKey(e.recv_slot, e.from_uid);
    // Entries with a blank slot or uid are skipped singly, so the rest still load. If a key
    // appears twice, the later entry wins.
    if (key.empty() || send.empty()) continue;
    uids_[key] = std::move(send);
  }
}

ZcaSiblingUIDRegistry ZcaSiblingGuard::snapshotLocked() const {
  ZcaSiblingUIDRegistry doc;
  for (const auto& [key, send] : uids_) {
    std::size_t nul = key.find('\0');
    doc.entries.push_back({key.substr(0, nul), key.substr(nul + 1), send});
  }
  return doc;
}

// Writes the whole map, not a difference. The caller holds uids_mu_ and has checked deps_.store,
// which is dereferenced here.
Error ZcaSiblingGuard::persistZcaSiblingUIDsLocked() {
  std::string text;
  try {
    text = ipc::encode(snapshotLocked());
  } catch (const std::exception& ex) {
    return Error(std::string("encode Zalo sibling uid registry: ") + ex.what());
  }
  return store::Settings(*deps_.store).SetSetting(kZcaSiblingUIDsKey, text);
}

void ZcaSiblingGuard::learnZcaSiblingUID(std::string_view recv_slot, std::string_view from_uid,
                                         std::string_view send_slot) {
  std::string key = siblingKey(recv_slot, from_uid);
  if (key.empty() || send_slot.empty()) return;
  std::lock_guard<std::mutex> g(uids_mu_);
  ensureLoadedLocked();
  // A pair that is already known returns before the write, so repeated messages from the same
  // sibling do not touch the store.
  if (auto it = uids_.find(key); it != uids_.end() && it->second == send_slot) return;
  // Memory is updated before the store, so a failed save still leaves the pair in force for this
  // run.
  uids_[key] = std::string(send_slot);
  if (!deps_.store) return;
  if (Error e = persistZcaSiblingUIDsLocked(); !e.ok())
    log_->warn(
        "zca: ghi ánh xạ uid anh em học được thất bại, vẫn chặn đúng trong RAM nhưng sẽ mất sau khi khởi động lại",
        {kv("recv_slot", std::string(recv_slot)), kv("from_uid", std::string(from_uid)),
         kv("send_slot", std::string(send_slot)), kv("err", e)});
}

std::optional<std::string> ZcaSiblingGuard::zcaSiblingSenderFor(std::string_view recv_slot,
                                                                std::string_view from_uid) {
  std::string key = siblingKey(recv_slot, from_uid);
  if (key.empty()) return std::nullopt;
  std::lock_guard<std::mutex> g(uids_mu_);
  ensureLoadedLocked();
  auto it = uids_.find(key);
  if (it == uids_.end()) return std::nullopt;
  return it->second;
}

// Loads first, so pairs that are so far only in the store are removed too. The result tells the
// callers whether anything changed and a save is needed.
bool ZcaSiblingGuard::removePairsLocked(
    const std::function<bool(const std::string& recv, const std::string& send)>& drop) {
  ensureLoadedLocked();
  std::size_t n = std::erase_if(uids_, [&](const auto& e) { return drop(recvSlotOf(e.first), e.second); });
  return n > 0;
}

// Drops the pairs that name this slot as the sender, since its uid as seen by others belonged to
// the previous account. Pairs in which it receives stay.
void ZcaSiblingGuard::invalidateZcaSiblingUIDsFor(std::string_view slot) {
  if (slot.empty()) return;
  std::lock_guard<std::mutex> g(uids_mu_);
  if (!removePairsLocked([&](const std::string&, const std::string& send) { return send == slot; })) return;
  if (!deps_.store) return;
  if (Error e = persistZcaSiblingUIDsLocked(); !e.ok())
    log_->warn("zca: xoá ánh xạ uid anh em cũ của slot vừa đổi tài khoản thất bại trên đĩa (RAM đã sạch)",
               {kv("slot", std::string(slot)), kv("err", e)});
}

// A deleted slot can neither send nor receive, so pairs with it on either side go.
void ZcaSiblingGuard::purgeZcaSiblingUIDsForDeletedSlot(std::string_view slot) {
  if (slot.empty()) return;
  std::lock_guard<std::mutex> g(uids_mu_);
  if (!removePairsLocked(
          [&](const std::string& recv, const std::string& send) { return send == slot || recv == slot; }))
    return;
  if (!deps_.store) return;
  if (Error e = persistZcaSiblingUIDsLocked(); !e.ok())
    log_->warn("zca: xoá ánh xạ uid anh em của slot vừa bị xoá tài khoản thất bại trên đĩa (RAM đã sạch)",
               {kv("slot", std::string(slot)), kv("err", e)});
}

}  // namespace tv::zalo
