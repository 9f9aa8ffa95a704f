// The database file under an open store. Before a write is committed (one
// stat per write transaction, in SQLite's commit hook) the guard checks that
// the path still names the file the store opened and that nobody else wrote
// over its bytes: a database moved or copied over tellvane.db while the
// daemon runs would otherwise take writes that are acknowledged and then
// gone (they went into a file that no longer has the name, or under a
// content that is not theirs), and its log (-wal) would later be replayed
// onto the other file and damage it. Once the file is found replaced every
// later write is refused with the same error; reads go on.
//
// Only SQLite's checkpoints write the database file itself while in WAL
// mode; the guard runs them (in place of SQLite's own automatic checkpoint,
// at the same 1000 pages) and takes the file's new stamp after each, so
// that its own writes never read as another program's. Another connection
// to the same file (a command beside the daemon) may checkpoint too: that
// moves the log's marks in the shared index (<path>-shm), which a program
// that writes over the file leaves alone, so a changed file whose log was
// checkpointed meanwhile is taken as the store's own and stamped again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/filestamp.h"

struct sqlite3;

namespace tv::store {

class Db;

// A database file replaced while the store had it open; compared by
// identity through any wrapping.
extern const Error ErrStoreReplaced;  // "database was replaced while in use"

// What a caller whose write was refused is told: the refusal's own text,
// which names the file, what happened and the way out. Carried by the
// refusal (Error::as<StoreRefusal>), so that layers which wrap it can still
// answer with it.
struct StoreRefusal {
  std::string text;
};

// "database <path> was replaced while the daemon had it open (<what>):
// writes are refused, so that none is acknowledged and then lost; restart
// the daemon to work on the file now at that path, or put the daemon's own
// file back and restart it", carrying ErrStoreReplaced and a StoreRefusal.
Error replacedStoreError(const std::string& path, std::string_view what);

class FileGuard {
 public:
  // Guards `path`, whose file is the one the connection opened, as it
  // stands now (`stamp`).
  FileGuard(std::string path, platform::FileStamp stamp);
  // Closes its descriptor of the shared index: only once the connection is
  // closed (see shm_fd_).
  ~FileGuard();
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;

  // Sets the commit and WAL hooks on the connection; the guard must outlive
  // it (or clear them with uninstall).
  void install(sqlite3* db);
  void uninstall(sqlite3* db);

  // After a statement, under the connection's lock: when the file was just
  // found replaced, keeps the connection's log off the file now at the
  // path (a moved file gets its log written back into it and the log
  // emptied; a file written over keeps its content, and the log is set
  // aside beside it as <path>-wal.replaced-<unix seconds>), then tells
  // `onReplaced` once.
  void settle(Db& db);

  // The refusal once the file was found replaced, else success.
  const Error& refusal() const { return refusal_; }

  // Told once, with the refusal and what was done with the log.
  std::function<void(const Error& refusal, const std::string& log_note)> onReplaced;

 private:
  enum class Found { Nothing, Moved, Rewritten };
  static int commitHook(void* self);
  static int walHook(void* self, sqlite3* db, const char* name, int pages);
  // Compares the path with the stamp; on a difference sets refusal_.
  void check();

  // How far the log was checkpointed, as the shared index says.
  struct CheckpointMark {
    uint32_t backfilled = 0;  // frames of the log written into the file
    uint32_t salt[2] = {0, 0};  // changes whenever the log starts over
    bool operator==(const CheckpointMark&) const = default;
  };
  CheckpointMark checkpointMark() const;
  void restamp(const platform::FileStamp& now);

  std::string path_;
  platform::FileStamp stamp_;
  CheckpointMark mark_;
  // <path>-shm, opened once and read with pread. Never opened and closed
  // again while the connection lives: closing any descriptor of a file
  // drops every POSIX lock the process holds on it, SQLite's locks of the
  // shared index included, and another process would then take the index
  // for a stale one and rebuild it under this connection's mapping.
  int shm_fd_ = -1;
  Error refusal_;
  Found pending_ = Found::Nothing;  // found by the hook, not yet settled
};

// Hands the commit hook's refusal to the error that SQLite's refused commit
// comes back as (on the same thread, right after). sqlite.cpp takes it.
void setCommitRefusal(Error refusal);
Error takeCommitRefusal();

}  // namespace tv::store
