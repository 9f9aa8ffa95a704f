// The prompt preset library: the starter presets, the role form and the
// checks every saved library passes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "presets/wire.h"

namespace tv::presets {

inline constexpr int64_t kMaxPresets = 20;
inline constexpr std::string_view kPresetsKey = "prompt.presets";
inline constexpr std::string_view kRoleLead = "Mày là Agent chuyên trách đầu việc:";

// A fresh copy of the eight rows of the role form.
std::vector<RoleField> roleForm();
// The library offered while nothing has been saved.
std::vector<PromptPreset> defaultPromptPresets();

// The values of the role form's keys, trimmed and cut to 900 code points;
// other keys dropped. Empty when nothing is left.
std::map<std::string, std::string> cleanRoleFields(const std::map<std::string, std::string>& in);
// The role-assignment text of the filled fields, "" when none is filled.
std::string roleText(const std::map<std::string, std::string>& fields);
// The library as it is stored, or the refusal (its text is the 400 reply).
Result<std::vector<PromptPreset>> cleanPromptPresets(const std::vector<PromptPreset>& in);

}  // namespace tv::presets
