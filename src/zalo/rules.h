// The routing rules as the settings keep them ("zalo.zca.rules": one JSON
// list of every slot's rules), read only.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zalo/wire.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

inline constexpr std::string_view kZcaRulesKey = "zalo.zca.rules";
// A stored rule list longer than this is not read.
inline constexpr size_t kZcaRulesMax = 2u << 20;

// The rules of a stored value: none when it is blank; an error for a value
// that is no JSON list of rules. A rule without a slot keeps "" (the default
// slot).
Result<std::vector<ZcaRule>> decodeZcaRules(std::string_view value);

// The same for a reader that bounds what it reads: a value over 2 MiB is an
// error too.
Result<std::vector<ZcaRule>> zcaRulesFromSetting(std::string_view value);

// The stored value itself ("" when absent); a failing read is an error.
Result<std::string> zcaRulesSetting(store::Store& st);

}  // namespace tv::zalo
