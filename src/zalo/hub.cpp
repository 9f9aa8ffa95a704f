/*
 * Keeps one runner per extra slot and a two-way record of which slot holds which Zalo account. One
 * mutex covers all the maps, and claims are checked and changed under a single lock, so two slots
 * cannot both win the same account. The two identity maps mirror each other, so a change to one
 * needs the matching change to the other.
 */
#include "zalo/hub.h"

#include "base/text.h"
#include "zalo/accounts.h"

namespace tv::zalo {

std::shared_ptr<ZcaRunner> ZcaAccountHub::runner(std::string_view slot) {
  if (!validZcaSlot(slot) || slot == kDefaultZcaSlot) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  auto it = runners_.find(slot);
  if (it == runners_.end()) it = runners_.emplace(std::string(slot), std::make_shared<ZcaRunner>()).first;
  return it->second;
}

// Claiming the same account again from its own slot succeeds. When slot A holds 1 and claims 2,
// the entry for 1 is erased before 2 is written, which leaves 1 free for another slot.
std::pair<std::string, bool> ZcaAccountHub::claimIdentity(std::string_view slot, std::string_view account_id) {
  std::string id = trimmed(account_id);
  if (!validZcaSlot(slot) || id.empty()) return {"", false};
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = account_owner_.find(id); it != account_owner_.end() && it->second != slot) return {it->second, false};
  if (auto held = slot_identity_.find(slot); held != slot_identity_.end() && held->second != id)
    account_owner_.erase(held->second);
  account_owner_[id] = std::string(slot);
  slot_identity_[std::string(slot)] = id;
  return {std::string(slot), true};
}

// The caller must already hold mu_; locking again here would deadlock, as std::mutex is not
// recursive.
void ZcaAccountHub::releaseLocked(const std::string& slot) {
  auto held = slot_identity_.find(slot);
  if (held == slot_identity_.end()) return;
  if (auto owner = account_owner_.find(held->second); owner != account_owner_.end() && owner->second == slot)
    account_owner_.erase(owner);
  slot_identity_.erase(held);
}

void ZcaAccountHub::releaseIdentity(std::string_view slot) {
  std::lock_guard<std::mutex> g(mu_);
  releaseLocked(std::string(slot));
}

std::string ZcaAccountHub::slotForIdentity(std::string_view account_id) const {
  std::string id = trimmed(account_id);
  std::lock_guard<std::mutex> g(mu_);
  auto it = account_owner_.find(id);
  return it == account_owner_.end() ? "" : it->second;
}

std::string ZcaAccountHub::identityOf(std::string_view slot) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = slot_identity_.find(slot);
  return it == slot_identity_.end() ? "" : it->second;
}

std::vector<std::string> ZcaAccountHub::slots() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [slot, r] : runners_) out.push_back(slot);
  return out;
}

void ZcaAccountHub::remove(std::string_view slot) {
  std::lock_guard<std::mutex> g(mu_);
  releaseLocked(std::string(slot));
  // Drops only the hub's reference: code still holding the shared pointer keeps the runner alive.
  if (auto it = runners_.find(slot); it != runners_.end()) runners_.erase(it);
}

}  // namespace tv::zalo
