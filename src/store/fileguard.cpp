#include "store/fileguard.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>
#include <ctime>

#include "store/sqlite.h"

namespace tv::store {

const Error ErrStoreReplaced = Error::sentinel("database was replaced while in use");

namespace {

// SQLite's own automatic checkpoint starts at this many pages in the log.
constexpr int kCheckpointPages = 1000;

thread_local Error commit_refusal;

}  // namespace

void setCommitRefusal(Error refusal) { commit_refusal = std::move(refusal); }

Error takeCommitRefusal() { return std::exchange(commit_refusal, Error()); }

Error replacedStoreError(const std::string& path, std::string_view what) {
  std::string text = fmt::format(
      "database {} was replaced while the daemon had it open ({}): writes are refused, so that none is "
      "acknowledged and then lost; restart the daemon to work on the file now at that path, or put the "
      "daemon's own file back and restart it",
      path, what);
  return Error::withPayload(text, StoreRefusal{text}, ErrStoreReplaced);
}

FileGuard::FileGuard(std::string path, platform::FileStamp stamp) : path_(std::move(path)), stamp_(stamp) {
  shm_fd_ = ::open((path_ + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  mark_ = checkpointMark();
}

FileGuard::~FileGuard() {
  if (shm_fd_ >= 0) ::close(shm_fd_);
}

// The wal-index header at the start of <path>-shm, in the machine's byte
// order: the log's salts at bytes 32-39 of its first copy, and the
// checkpoint information after the two copies of 48 bytes, whose first word
// (byte 96) counts the frames written back into the database. Unreadable:
// all zero, which any later checkpoint differs from.
FileGuard::CheckpointMark FileGuard::checkpointMark() const {
  CheckpointMark m;
  char head[100];
  if (shm_fd_ < 0 || ::pread(shm_fd_, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return m;
  std::memcpy(&m.salt[0], head + 32, sizeof(uint32_t));
  std::memcpy(&m.salt[1], head + 36, sizeof(uint32_t));
  std::memcpy(&m.backfilled, head + 96, sizeof(uint32_t));
  return m;
}

void FileGuard::restamp(const platform::FileStamp& now) {
  stamp_ = now;
  mark_ = checkpointMark();
}

void FileGuard::install(sqlite3* db) {
  sqlite3_commit_hook(db, &FileGuard::commitHook, this);
  // Takes the place of sqlite3_wal_autocheckpoint's hook.
  sqlite3_wal_hook(db, &FileGuard::walHook, this);
}

void FileGuard::uninstall(sqlite3* db) {
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_wal_autocheckpoint(db, kCheckpointPages);
}

void FileGuard::check() {
  auto now = platform::fileStamp(path_);
  if (!now) {
    refusal_ = replacedStoreError(path_, "it cannot be found there any more: " + now.error().message());
    pending_ = Found::Moved;
  } else if (!now->sameFile(stamp_)) {
    refusal_ = replacedStoreError(path_, "another file now has its name");
    pending_ = Found::Moved;
  } else if (!now->sameContent(stamp_)) {
    // Another connection's checkpoint writes the file and moves the log's
    // marks; a copy over the file moves none of them.
    if (checkpointMark() != mark_) {
      restamp(*now);
      return;
    }
    refusal_ = replacedStoreError(path_, "another program wrote over its content");
    pending_ = Found::Rewritten;
  }
}

int FileGuard::commitHook(void* self) {
  auto* g = static_cast<FileGuard*>(self);
  if (g->refusal_.ok()) g->check();
  if (g->refusal_.ok()) return 0;
  // A non-zero answer turns the commit into a rollback.
  setCommitRefusal(g->refusal_);
  return 1;
}

int FileGuard::walHook(void* self, sqlite3* db, const char* name, int pages) {
  auto* g = static_cast<FileGuard*>(self);
  if (pages < kCheckpointPages || !g->refusal_.ok()) return SQLITE_OK;
  // What SQLite's automatic checkpoint does; a busy reader only delays it.
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // The file's new size and time are the store's own doing.
  if (auto now = platform::fileStamp(g->path_); now && now->sameFile(g->stamp_)) g->restamp(*now);
  return SQLITE_OK;
}

void FileGuard::settle(Db& db) {
  if (pending_ == Found::Nothing) return;
  const Found found = std::exchange(pending_, Found::Nothing);
  std::string note;
  if (found == Found::Moved) {
    // The log belongs to the file the connection still has open: written
    // back into it and emptied, it cannot be replayed onto the file that
    // now has the name.
    if (Error e = db.execScript("PRAGMA wal_checkpoint(TRUNCATE)"); e.ok())
      note = "the log was written back into the daemon's own file and emptied";
    else
      note = "writing the log back into the daemon's own file failed: " + e.message();
  } else {
    // The content now under the name is someone else's: the connection's
    // log must never be written into it, neither at close nor by the next
    // daemon, which would replay a log it found beside the file.
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const std::string wal = path_ + "-wal";
    const std::string kept = fmt::format("{}.replaced-{}", wal, static_cast<long long>(std::time(nullptr)));
    if (std::rename(wal.c_str(), kept.c_str()) == 0)
      note = "the daemon's log was set aside as " + kept;
    else
      note = "setting the daemon's log " + wal + " aside failed: " + errnoError().message();
  }
  if (onReplaced) onReplaced(refusal_, note);
}

}  // namespace tv::store
