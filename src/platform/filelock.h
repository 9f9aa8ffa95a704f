// Exclusive byte-range locks between processes: open file description (OFD)
// locks, held by the open file rather than the process, so that another
// descriptor of the same process does not share or drop them, and released by
// the kernel when the last descriptor closes (also when the process dies).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tv::platform {

// "the file is locked by another process": the range is held elsewhere.
extern const Error errLockViolation;

// Opens `path` for reading and writing, creating it with `mode` when missing;
// the descriptor is close-on-exec. A link at `path` is refused.
Result<int> openLockFile(const std::string& path, mode_t mode);

// Takes an exclusive lock on [offset, offset+len) without waiting; fails with
// errLockViolation when another open file holds any of it.
Error tryLockRange(int fd, off_t offset, off_t len);
Error unlockRange(int fd, off_t offset, off_t len);

// A folder opened for locking as a whole (flock, which unlike fcntl locks
// needs no descriptor open for writing); close-on-exec.
Result<int> openFolderForLock(const std::string& path);
// An exclusive lock on the whole open file, without waiting; errLockViolation
// when another open file holds it. Released by unlockWhole or the last close.
Error tryLockWhole(int fd);
Error unlockWhole(int fd);

}  // namespace tv::platform
