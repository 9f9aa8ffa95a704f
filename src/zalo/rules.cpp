/*
 * Reads the stored rule list in separate steps: fetch the raw setting, bound its size, decode it.
 */
#include "zalo/rules.h"

#include "base/text.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::zalo {

Result<std::vector<ZcaRule>> decodeZcaRules(std::string_view value) {
  if (trimSpace(value).empty()) return std::vector<ZcaRule>{};
  auto rules = ipc::decodeList<ZcaRule>(value);
  if (!rules) return fail(wrap(rules.error(), "decode Zalo rules"));
  return rules;
}

Result<std::vector<ZcaRule>> zcaRulesFromSetting(std::string_view value) {
  // Checked before decoding, so an oversized value is never parsed; exactly kZcaRulesMax bytes
  // still passes.
  if (value.size() > kZcaRulesMax) return fail(Error("Zalo rules are larger than 2 MiB"));
  return decodeZcaRules(value);
}

Result<std::string> zcaRulesSetting(store::Store& st) { return store::Settings(st).Setting(kZcaRulesKey, ""); }

}  // namespace tv::zalo
