// Opening a file below a confined root (rooted.h) with the caller's own open
// flags: the folder that holds it is reached without ".." or links, and a
// link at the file's own name is refused too.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"
#include "platform/rooted.h"

namespace tv::platform {

// open(2) of `rel` below `root` with `flags` (close-on-exec and no-follow
// added) and, for a created file, `mode` less the umask.
Result<DirFd> openFileBeneath(const Root& root, std::string_view rel, int flags, mode_t mode);

}  // namespace tv::platform
