#include "zalo/inbox_scope.h"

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
  std::string id = live ? trimmed(live(slot.id)) : std::string();
  return id.empty() ? trimmed(slot.last_account_id) : id;
}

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
    if (!slot.empty() && s != slot) return fail(Error("session đang được gắn với nhiều tài khoản Zalo"));
    slot = std::move(s);
    matching.push_back(std::move(r));
  }
  if (matching.empty()) return std::pair{WorkbenchZaloInboxScope{}, true};
  for (const ZcaAccount& a : configuredSlots(st)) {
    if (a.id != slot) continue;
    return std::pair{WorkbenchZaloInboxScope{slotAccountID(a, live), id, std::move(matching)}, true};
  }
  return std::pair{WorkbenchZaloInboxScope{}, true};
}

std::string zcaSlotForAccountID(store::Store& st, const ZcaLiveAccount& live, std::string_view account_id) {
  const std::string want = trimmed(account_id);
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

ZaloTextSender bridgelessZaloTextSender(store::Store& st) {
  return [&st](const Ctx&, const ZaloTextMessage& m) -> Error {
    bool found = false;
    for (const ZcaAccount& a : configuredSlots(st)) found = found || a.id == m.slot;
    if (!found) return Error("không tìm thấy tài khoản Zalo");
    if (trimSpace(m.thread_id).empty() || trimSpace(m.text).empty()) return Error("cần cả thread_id và message");
    // No bridge runs, so no slot is logged into the account it should be.
    return Error("tài khoản Zalo đã đổi hoặc không còn khả dụng");
  };
}

}  // namespace tv::zalo
