/*
 * Guards the database's files before SQLite touches them: one check refuses an emptied database in
 * a home that still has transcripts, another refuses links and makes the three files private. The
 * lost-store check has to run first, since the preparation creates a missing database as an empty
 * file, which that check would then refuse. Both damage errors share one way out and one sentinel
 * cause.
 */
#include "store/dbfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ownfile.h"

namespace tv::store {

const Error ErrStoreDamaged = Error::sentinel("database is damaged");

namespace {
constexpr std::string_view kStoreWayOut =
    "restore it from its backup, or move it aside with its -wal and -shm files to start with an empty store";
}

Error damagedStoreError(const std::string& path, std::string_view detail) {
  return Error::withCause(fmt::format("database {} is damaged ({}): {}", path, detail, kStoreWayOut), ErrStoreDamaged);
}

Error prepareDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string file = path + suffix;
    if (Error e = refuseLink(file); !e.ok()) return e;
    // The database is created here when missing; its companions only by
    // SQLite, with the database's mode.
    int flags = *suffix ? O_RDONLY : O_RDONLY | O_CREAT;
    auto fd = openOwnFile(file, flags);
    if (!fd) {
      // A companion that does not exist is normal and skipped; the database itself is opened with
      // O_CREAT, so its failure is returned.
      if (*suffix && fd.error().is(ErrNotExist)) continue;
      return fd.error();
    }
    struct stat st {};
    Error err;
    if (::fstat(*fd, &st) == 0 && (st.st_mode & 0777) != 0600 && ::fchmod(*fd, 0600) != 0)
      err = Error::withCause(fmt::format("chmod {}: {}", file, errnoError()), errnoError());
    ::close(*fd);
    // Checked only after the close, so a failed chmod does not leak the descriptor.
    if (!err.ok()) return err;
  }
  return Error();
}

Error refuseLostStore(const std::string& path, const std::function<int64_t()>& countTranscripts, Logger& log) {
  struct stat st {};
  // lstat looks at a link itself, so a link passes here as no regular file and is left for
  // prepareDatabaseFiles to refuse.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::withCause(fmt::format("stat {}: {}", path, errnoError()), errnoError());
    if (const int64_t transcripts = countTranscripts(); transcripts > 0)
      log.warn("new empty database in a home with session transcripts", {kv("path", path), kv("transcripts", transcripts)});
    return Error();
  }
  // SQLite reads a file without a byte as a new database, whatever a -wal
  // beside it holds.
  if (!S_ISREG(st.st_mode) || st.st_size > 0) return Error();
  // With 0 bytes and 3 transcripts the store counts as lost; with 0 transcripts the empty file is
  // accepted as a new one.
  const int64_t transcripts = countTranscripts();
  if (transcripts <= 0) return Error();
  return lostStoreError(path, "is empty (0 bytes)", transcripts);
}

Error lostStoreError(const std::string& path, std::string_view what, int64_t transcripts) {
  return Error::withCause(fmt::format("database {} {} while the home holds {} session transcripts: "
                                      "the store was lost; {}",
                                      path, what, transcripts, kStoreWayOut),
                          ErrStoreDamaged);
}

}  // namespace tv::store
