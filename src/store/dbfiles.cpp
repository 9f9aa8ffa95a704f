#include "store/dbfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ownfile.h"

namespace tv::store {

Error prepareDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string file = path + suffix;
    if (Error e = refuseLink(file); !e.ok()) return e;
    // The database is created here when missing; its companions only by
    // SQLite, with the database's mode.
    int flags = *suffix ? O_RDONLY : O_RDONLY | O_CREAT;
    auto fd = openOwnFile(file, flags);
    if (!fd) {
      if (*suffix && fd.error().is(ErrNotExist)) continue;
      return fd.error();
    }
    struct stat st {};
    Error err;
    if (::fstat(*fd, &st) == 0 && (st.st_mode & 0777) != 0600 && ::fchmod(*fd, 0600) != 0)
      err = Error::withCause(fmt::format("chmod {}: {}", file, errnoError()), errnoError());
    ::close(*fd);
    if (!err.ok()) return err;
  }
  return Error();
}

}  // namespace tv::store
