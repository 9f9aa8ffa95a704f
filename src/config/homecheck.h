// Who may write in the home folder. Whoever can write there can plant links
// or swap the token and the database under the daemon, so a home (and its
// logs folder) must be this user's own and closed to group and others.
#pragma once

#include <string>

#include "base/error.h"

namespace tv::config {

// Fails, naming the command that fixes it, when `dir` is no folder of this
// process's effective user or is writable by group or others; the same for
// `dir`/logs when it exists, which must also be no link.
Error checkHomeSafe(const std::string& dir);

}  // namespace tv::config
