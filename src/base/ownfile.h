// Opening the files of a home folder: never through a link someone planted,
// never blocking on a FIFO put where a file belongs.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tv {

// Opens `path` without following a link in its last component and without
// blocking on a FIFO: `flags` gain O_NOFOLLOW, O_NONBLOCK (cleared again once
// open), O_NOCTTY and O_CLOEXEC. A link is refused with a text that names the
// path; the caller owns the descriptor.
Result<int> openNoFollow(const std::string& path, int flags, mode_t mode = 0600);

// The same, and only a regular file of this process's effective user: for
// the files of a home folder.
Result<int> openOwnFile(const std::string& path, int flags, mode_t mode = 0600);

// Fails when `path` is a symbolic link; a missing path passes.
Error refuseLink(const std::string& path);

}  // namespace tv
