/*
 * Counts how many sessions hold each conversation id and answers whether a session other than the
 * asking one holds it. Public calls lock, load the store's rows on first use, then read or change
 * the map by session and the counts together. A change builds a new count map and swaps the
 * pointer, so a ClaimedIDs handed out earlier keeps the state it was taken from.
 */
#include "session/claimed.h"

#include "store/sessions.h"
#include "store/store.h"

namespace tv::session {

ClaimedIDs::ClaimedIDs(std::initializer_list<std::string> ids) {
  auto h = std::make_shared<Holders>();
  for (const auto& id : ids) ++(*h)[id];
  holders_ = std::move(h);
}

bool ClaimedIDs::contains(std::string_view id) const {
  auto it = holders_->find(id);
  if (it == holders_->end()) return false;
  // The session's own hold is discounted: an own id with count 1 is not claimed, with count 2 it
  // is. Any other id needs just one holder.
  return it->second > (!own_.empty() && id == own_ ? 1 : 0);
}

std::set<std::string> ClaimedIDs::ids() const {
  std::set<std::string> out;
  for (const auto& [id, n] : *holders_)
    if (contains(id)) out.insert(id);
  return out;
}

ClaimedConversations::ClaimedConversations(store::Store* st, std::shared_ptr<Logger> logger)
    : st_(st),
      logger_(logger ? std::move(logger) : Logger::discard()),
      holders_(std::make_shared<const ClaimedIDs::Holders>()) {}

void ClaimedConversations::loadLocked() {
  if (loaded_) return;
  // Set before the read, so a failed read is logged once and not repeated; the counts then start
  // empty.
  loaded_ = true;
  if (!st_) return;
  auto rows = store::Sessions(*st_).AgentIDs();
  if (!rows) {
    logger_->warn("đọc danh sách session để lọc id đã nhận thất bại", {kv("err", rows.error())});
    return;
  }
  auto holders = std::make_shared<ClaimedIDs::Holders>();
  for (auto& [sid, conv] : *rows) {
    if (conv.empty()) continue;
    ++(*holders)[conv];
    by_session_.insert_or_assign(std::move(sid), std::move(conv));
  }
  holders_ = std::move(holders);
  ++version_;
}

// Moves one session's hold to conv and keeps both maps in step; the caller holds mu_ and has
// loaded. Setting the same id, or clearing one that was never set, leaves the version alone.
void ClaimedConversations::setLocked(std::string_view sid, std::string_view conv) {
  auto it = by_session_.find(sid);
  if (it != by_session_.end() && it->second == conv) return;
  if (it == by_session_.end() && conv.empty()) return;
  auto holders = std::make_shared<ClaimedIDs::Holders>(*holders_);
  if (it != by_session_.end()) {
    // An id whose last holder leaves is erased, so moving a session from A (count 1) to B drops A
    // and raises B by one.
    if (auto h = holders->find(it->second); h != holders->end() && --h->second <= 0) holders->erase(h);
    if (conv.empty()) {
      by_session_.erase(it);
    } else {
      it->second = std::string(conv);
    }
  } else {
    by_session_.emplace(std::string(sid), std::string(conv));
  }
  if (!conv.empty()) ++(*holders)[std::string(conv)];
  holders_ = std::move(holders);
  ++version_;
}

ClaimedIDs ClaimedConversations::heldByOthers(std::string_view sid) {
  std::lock_guard<std::mutex> g(mu_);
  loadLocked();
  auto own = by_session_.find(sid);
  return ClaimedIDs(holders_, own == by_session_.end() ? std::string() : own->second);
}

void ClaimedConversations::hold(std::string_view sid, std::string_view conv) {
  std::lock_guard<std::mutex> g(mu_);
  loadLocked();
  setLocked(sid, conv);
}

void ClaimedConversations::release(std::string_view sid) { hold(sid, ""); }

// The check and the recording happen under one lock, so two sessions racing for the same id cannot
// both get it.
bool ClaimedConversations::claim(std::string_view sid, std::string_view conv, std::string* previous) {
  std::lock_guard<std::mutex> g(mu_);
  loadLocked();
  auto own = by_session_.find(sid);
  const bool mine = own != by_session_.end() && own->second == conv;
  // A session that already holds conv succeeds even when another one shares it.
  if (!mine && holders_->contains(conv)) return false;
  // Copied before setLocked, which overwrites or erases the entry own points to.
  if (previous) *previous = own != by_session_.end() ? own->second : std::string();
  setLocked(sid, conv);
  return true;
}

uint64_t ClaimedConversations::version() {
  std::lock_guard<std::mutex> g(mu_);
  loadLocked();
  return version_;
}

}  // namespace tv::session
