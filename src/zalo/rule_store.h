// Saving the routing rules: the checks of one slot's rule list, the
// normalisation and id assignment of the whole stored list, and the one lock
// every read-modify-write of "zalo.zca.rules" holds, so saves for two slots
// at once keep both. Also the rule for hook files: a rule's Python hook must
// be a private regular file inside the folder "zalo-hooks" of the daemon's
// home, since the daemon runs it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "zalo/wire.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

inline constexpr size_t kZcaPerBatchTextMax = 20000;  // code points
inline constexpr int64_t kZcaDebounceCap = 600;
inline constexpr std::string_view kZcaHooksFolder = "zalo-hooks";

// Held by every read-modify-write of the stored rules.
std::mutex& zcaRulesMu();

// `cleanKBScopes` without the scope "shared" (so an empty list stays empty).
Result<std::vector<std::string>> cleanRuleKBScopes(const std::vector<std::string>& scopes);

// The group guide and the template, counted in code points after trimming.
size_t zcaGuideLen(const ZcaRule& r);
size_t zcaPerBatchTextLen(const ZcaRule& r);

// The hook folder of a daemon home: <home>/zalo-hooks.
std::string zcaHooksDir(std::string_view daemon_home);
// Made (mode 0700, also when it exists) at start.
Error ensureZcaHooksDir(std::string_view daemon_home);
// "" when `path` may be run as a hook, else the refusal shown to the
// operator: not absolute, no regular file (or a link), outside the hook
// folder or reached through a link, or writable by others than its owner.
std::string zcaHookFileProblem(std::string_view daemon_home, std::string_view path);

// The checks and normalisation of a slot's rules before a save, in order;
// the first refusal's text is the 400 reply.
Result<std::vector<ZcaRule>> checkZcaRulesForSave(std::vector<ZcaRule> rules, std::string_view daemon_home);

// The rules of one slot (exact match, a blank slot read as "default").
std::vector<ZcaRule> zcaRulesOfSlot(const std::vector<ZcaRule>& all, std::string_view slot);

// Validates, normalises and stores the complete list; the caller holds
// zcaRulesMu. Nothing is stored when a rule fails.
Error saveAllZcaRules(store::Store& st, std::vector<ZcaRule> rules);
// Replaces the rules of one slot, keeping the others in stored order, under
// zcaRulesMu. A rule sent without a hook file keeps the one of the stored
// rule with its id (copied into `rules`). A stored list that cannot be read
// fails the save.
Error saveZcaRulesFor(store::Store& st, std::string_view slot, std::vector<ZcaRule>& rules);

}  // namespace tv::zalo
