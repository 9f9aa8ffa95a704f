// Whether a user other than this process's effective user (or root) could
// change what a path names before it is opened or run: the file itself, and
// every folder on the way to it, links followed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace tv::platform {

// The first place, walking from "/" to the file, where another user can
// change what the path leads to.
struct OtherWriter {
  enum class Why {
    kOwner,       // it belongs to that user (`owner`)
    kWritable,    // group or others may write the file
    kOpenFolder,  // group or others may write the folder, which has no sticky bit
  };
  Why why = Why::kOwner;
  std::string path;  // the file or folder at fault, as reached (links resolved)
  bool folder = false;
  uid_t owner = 0;
  gid_t group = 0;
  // kWritable, kOpenFolder: only the group's members may write, not every
  // user (mode 0020 without 0002).
  bool group_only = false;
};

struct PathWriters {
  std::string real;  // the path with every link resolved
  std::optional<OtherWriter> other;
};

// Walks the absolute `path` one name at a time the way the kernel resolves
// it (at most 40 links), checking each folder a name is looked up in, each
// link's folder included, and the file at the end: each must belong to this
// user or to root, and a folder that group or others may write must have its
// sticky bit; the file must not be writable by group or others. Fails when a
// name on the way cannot be read or is missing (the error names it).
Result<PathWriters> pathWriters(const std::string& path);

// The name of group `gid`; "gid <n>" when the system has no such group.
std::string groupName(gid_t gid);

}  // namespace tv::platform
