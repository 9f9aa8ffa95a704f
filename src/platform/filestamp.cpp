/*
 * Turns one stat of a path into a FileStamp; the modification time becomes a single nanosecond
 * count, so 2 s and 5 ns give 2000000005.
 */
#include "platform/filestamp.h"

#include <sys/stat.h>

namespace tv::platform {

Result<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(pathError("stat", path));
  }
  FileStamp s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace tv::platform
