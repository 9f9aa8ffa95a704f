// The naming rules of projects, and the check of a project's working
// folder. Pure functions apart from the folder's stat.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::projects {

inline constexpr size_t kMaxProjectNameRunes = 64;

// The name trimmed of surrounding white space, or the first rule it breaks:
// empty, longer than 64 code points, "." or "..", a slash or backslash, a
// hidden (control or format) character.
Result<std::string> cleanProjectName(std::string_view name);

// A project folder must be absolute ("path must be absolute") and an existing
// folder ("path %q is not an existing directory", with the path as sent). For
// the second refusal `stat_failure` receives the reason, for the caller's log.
Error checkProjectPath(const std::string& path, Error* stat_failure = nullptr);

}  // namespace tv::projects
