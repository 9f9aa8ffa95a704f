/*
 * Reads the stored forwarding rules and reduces them to Inbox scopes, which pair a Zalo account id
 * with the rules that apply to it. Rules come in through zcaAllRules, and their slot is looked up
 * among the configured accounts to find the account id. The two matching methods then test
 * messages and groups against the finished scope. No state is kept between calls.
 */
#include "zalo/inbox_scope.h"

#include <algorithm>

#include "base/text.h"
#include "store/settings.h"
#include "store/store.h"
#include "zalo/accounts.h"

namespace tv::zalo {

namespace {

std::string ruleSlot(std::string_view slot) {
  std::string s = trimmed(slot);
  return s.empty() ? std::string(kDefaultZcaSlot) : s;
}

// The slot's account: its bridge's login, else the one it last remembered.
std::string slotAccountID(const ZcaAccount& slot, const ZcaLiveAccount& live) {
  // An empty `live` function is allowed and counts as no login, so the remembered id decides.
  std::string id = live ? trimmed(live(slot.id)) : std::string();
  return id.empty() ? trimmed(slot.last_account_id) : id;
}

// A failed read of the accounts looks the same as having none: callers then find no slot and give
// empty results instead of an error.
std::vector<ZcaAccount> configuredSlots(store::Store& st) {
  auto slots = zcaAccountsForHealth(st);
  return slots ? std::move(*slots) : std::vector<ZcaAccount>{};
}

}  // namespace

std::vector<ZcaRule> zcaAllRules(store::Store& st, Logger& log) {
  auto value = zcaRulesSetting(st);
  if (!value) {
    log.error("zca: đọc quy tắc chuyển tiếp", {kv("err", value.error())});
    return {};
  }
  auto rules = decodeZcaRules(*value);
  if (!rules) {
    log.error("zca: quy tắc chuyển tiếp không đọc được", {kv("err", rules.error())});
    return {};
  }
  for (ZcaRule& r : *rules)
    if (trimSpace(r.account_slot).empty()) r.account_slot = std::string(kDefaultZcaSlot);
  return std::move(*rules);
}

bool WorkbenchZaloInboxScope::matchesForwardingSource(const store::ZaloInboxMessage& m) const {
  const std::string_view account = trimSpace(accountID);
  // Only the scope's account id is trimmed here. The message's account and thread ids must match
  // exactly, whereas matchesConfiguredGroup trims both sides.
  if (account.empty() || m.account_id != account) return false;
  for (const ZcaRule& r : rules) {
    if (m.is_group) {
      for (const std::string& g : r.groups)
        if (g == m.thread_id) return true;
    } else if (r.all_dm) {
      return true;
    }
  }
  return false;
}

bool WorkbenchZaloInboxScope::matchesConfiguredGroup(std::string_view group_id) const {
  const std::string_view id = trimSpace(group_id);
  if (id.empty() || trimSpace(accountID).empty()) return false;
  for (const ZcaRule& r : rules)
    for (const std::string& g : r.groups)
      if (trimSpace(g) == id) return true;
  return false;
}

std::vector<WorkbenchZaloInboxScope> workbenchZaloInboxConfiguredScopes(store::Store& st, Logger& log,
                                                                        const ZcaLiveAccount& live) {
  std::vector<std::pair<std::string, std::vector<ZcaRule>>> by_slot;
  for (ZcaRule& r : zcaAllRules(st, log)) {
    std::string s = ruleSlot(r.account_slot);
    // A linear search over a vector, not a map, keeps the slots in first-named order: rules for
    // slots b, a, b give b with two rules, then a with one.
    auto it = std::find_if(by_slot.begin(), by_slot.end(), [&](const auto& e) { return e.first == s; });
    if (it == by_slot.end()) it = by_slot.insert(by_slot.end(), {std::move(s), {}});
    it->second.push_back(std::move(r));
  }
  const std::vector<ZcaAccount> slots = configuredSlots(st);
  std::vector<WorkbenchZaloInboxScope> out;
  for (auto& [slot, rules] : by_slot) {
    auto a = std::find_if(slots.begin(), slots.end(), [&](const ZcaAccount& x) { return x.id == slot; });
    if (a == slots.end()) continue;
    std::string account = slotAccountID(*a, live);
    if (account.empty()) continue;
    out.push_back({std::move(account), "", std::move(rules)});
  }
  return out;
}

Result<std::pair<WorkbenchZaloInboxScope, bool>> workbenchZaloInboxScopeFor(store::Store& st, Logger& log,
                                                                            const ZcaLiveAccount& live,
                                                                            std::string_view sid) {
  const std::string id = trimmed(sid);
  if (id.empty()) return std::pair{WorkbenchZaloInboxScope{}, false};
  std::vector<ZcaRule> matching;
  std::string slot;
  for (ZcaRule& r : zcaAllRules(st, log)) {
    if (trimSpace(r.session) != id) continue;
    std::string s = ruleSlot(r.account_slot);
    // `slot` is empty only before the first match, because ruleSlot returns no empty string. A
    // blank slot and "default" therefore agree, while "default" and "work" fail.
    if (!slot.empty() && s != slot) return fail(Error("session đang được gắn với nhiều tài khoản Zalo"));
    slot = std::move(s);
    matching.push_back(std::move(r));
  }
  // No rule names the session. The true flag tells this apart from a blank id, and the empty
  // account makes the scope match nothing.
  if (matching.empty()) return std::pair{WorkbenchZaloInboxScope{}, true};
  for (const ZcaAccount& a : configuredSlots(st)) {
    if (a.id != slot) continue;
    return std::pair{WorkbenchZaloInboxScope{slotAccountID(a, live), id, std::move(matching)}, true};
  }
  return std::pair{WorkbenchZaloInboxScope{}, true};
}

std::string zcaSlotForAccountID(store::Store& st, const ZcaLiveAccount& live, std::string_view account_id) {
  const std::string want = trimmed(account_id);
  // Without this check a blank id would equal the trimmed id of the first slot that has no login
  // or no remembered account.
  if (want.empty()) return {};
  std::vector<ZcaAccount> slots = configuredSlots(st);
  // A live login wins over a remembered one.
  if (live)
    for (const ZcaAccount& a : slots)
      if (trimmed(live(a.id)) == want) return a.id;
  for (const ZcaAccount& a : slots)
    if (trimmed(a.last_account_id) == want) return a.id;
  return {};
}

}  // namespace tv::zalo
