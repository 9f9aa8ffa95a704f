#include "base/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace tv {

Error closeFile(FilePtr& f) {
  if (!f) return Error();
  std::FILE* raw = f.release();
  if (std::fclose(raw) != 0) return errnoError();
  return Error();
}

bool sameOpenFile(std::FILE* a, std::FILE* b) {
  if (!a || !b) return false;
  struct stat sa{}, sb{};
  if (::fstat(fileno(a), &sa) != 0 || ::fstat(fileno(b), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace tv
