// What a file on disk is and when its bytes last changed, read cheaply (one
// stat): to tell that a path no longer names a file held open (it was moved,
// replaced by another file or removed), or that another program rewrote it
// in place.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tv::platform {

struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // last change of the content

  // The same file (device and inode), whatever its content.
  bool sameFile(const FileStamp& o) const { return dev == o.dev && ino == o.ino; }
  // The same file with the same size and content time.
  bool sameContent(const FileStamp& o) const { return sameFile(o) && size == o.size && mtime_ns == o.mtime_ns; }
};

// The stamp of the file `path` names (links followed); fails with the
// system's error ("stat <path>: ..."), ErrNotExist for a missing file.
Result<FileStamp> fileStamp(const std::string& path);

}  // namespace tv::platform
