// Paths typed on the command line, made absolute before they go to the daemon.
#pragma once

#include <string>

#include "base/error.h"

namespace tv::cli {

// `p` made absolute against the current folder and lexically cleaned (no
// symbolic links resolved, nothing required to exist).
Result<std::string> absolutePath(const std::string& p);

}  // namespace tv::cli
