// The account hub: the runners of the non-default slots (the default slot's
// runner is the bridges' own) and the identity claims that keep two slots
// from running one Zalo account at once. The claims live in memory only: a
// daemon starts with none.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zalo/runner.h"

namespace tv::zalo {

class ZcaAccountHub {
 public:
  // The slot's runner, made empty on first use; none for an invalid slot and
  // for "default".
  std::shared_ptr<ZcaRunner> runner(std::string_view slot);
  // Claims the Zalo account for the slot: refused (with the owning slot) when
  // another slot holds it, and for an invalid slot or a blank id (owner "").
  // A slot that held another account gives that one up.
  std::pair<std::string, bool> claimIdentity(std::string_view slot, std::string_view account_id);
  void releaseIdentity(std::string_view slot);
  // The slot holding that (trimmed) account id now; "" when none.
  std::string slotForIdentity(std::string_view account_id) const;
  // The account id the slot holds now; "" when none.
  std::string identityOf(std::string_view slot) const;
  // The slots that have a runner, in no particular order.
  std::vector<std::string> slots() const;
  // Releases the slot's claim and drops its runner.
  void remove(std::string_view slot);

 private:
  void releaseLocked(const std::string& slot);

  mutable std::mutex mu_;  // guards the three maps
  std::map<std::string, std::shared_ptr<ZcaRunner>, std::less<>> runners_;
  std::map<std::string, std::string, std::less<>> account_owner_;  // Zalo account id -> slot
  std::map<std::string, std::string, std::less<>> slot_identity_;  // slot -> Zalo account id
};

}  // namespace tv::zalo
