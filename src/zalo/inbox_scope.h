// The routing rules as the rest of the daemon reads them, and the Inbox
// scope of one agent session: the rules that forward conversations to it,
// the one account slot they name and that slot's Zalo account. The
// scheduler checks a schedule's Zalo destination against it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "store/zalo_inbox.h"
#include "zalo/rules.h"
#include "zalo/wire.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

// Every stored rule in stored order, a blank account slot made "default".
// A failing read ("zca: đọc quy tắc chuyển tiếp") and a value that is no
// JSON list of rules ("zca: quy tắc chuyển tiếp không đọc được") are logged
// at ERROR and give no rules; a missing or blank value gives none silently.
std::vector<ZcaRule> zcaAllRules(store::Store& st, Logger& log);

// The Zalo account a slot's bridge is logged into now; "" when it is not
// (or has no bridge). Until bridges run in this daemon, always "".
using ZcaLiveAccount = std::function<std::string(std::string_view slot)>;

struct WorkbenchZaloInboxScope {
  std::string accountID;  // empty: the scope matches nothing
  std::string sessionID;
  std::vector<ZcaRule> rules;

  // The scope's account received the message and one of its rules forwards
  // that thread (listed among `groups` for a group, `all_dm` for a direct chat).
  bool matchesForwardingSource(const store::ZaloInboxMessage& m) const;
  // The scope has an account and one of its rules lists the group (entries
  // and the id compared trimmed).
  bool matchesConfiguredGroup(std::string_view group_id) const;
};

// The scopes of the global view: one per configured slot that some rule
// names and that has an account id, in the order the rules first name the
// slots, each with that slot's rules in stored order.
std::vector<WorkbenchZaloInboxScope> workbenchZaloInboxConfiguredScopes(store::Store& st, Logger& log,
                                                                        const ZcaLiveAccount& live);

// The scope of chat `sid`, with the scoped flag (false only for a blank id).
// Rules naming two slots: "session đang được gắn với nhiều tài khoản Zalo".
Result<std::pair<WorkbenchZaloInboxScope, bool>> workbenchZaloInboxScopeFor(store::Store& st, Logger& log,
                                                                            const ZcaLiveAccount& live,
                                                                            std::string_view sid);

// The slot logged into (or, without a live login, last known with) that
// account id; "" when none.
std::string zcaSlotForAccountID(store::Store& st, const ZcaLiveAccount& live, std::string_view account_id);

}  // namespace tv::zalo
